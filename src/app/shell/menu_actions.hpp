#pragma once
// What the application's menu items do when they are chosen, and the flag that tells whether the
// application's Quit took the place of the shell's own. The view switches and the log toggle do nothing
// natively: they send events the main page acts on.
#include <string_view>

#include "app/state/app_state.hpp"

namespace morva {

// Routes a menu event by its item identifier; identifiers that are not the application's are left to the
// shell.
void on_menu_event(const AppHandle& app, std::string_view id);

// Writes the "[menu …]" line, then sends "show-view" with the view word to every window.
void show_view(const AppHandle& app, std::string_view view);
// Writes the "[menu …]" line, then sends "toggle-log" to every window.
void toggle_log(const AppHandle& app);

// Set by the menu builder when the application's Quit replaced a predefined one; false at start.
void set_menu_replaced(bool replaced);
bool menu_replaced();

}  // namespace morva

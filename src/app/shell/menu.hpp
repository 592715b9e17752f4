#pragma once
// The application's menu as data: its own items with their accelerators, how they join the shell's
// default menu (Quit takes the place of a predefined Quit, the view switches join a View menu), the walk
// that finds items and accelerators, and the action a menu event's identifier asks for. The shell turns
// the described menu into widgets and carries out the action.
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva {

// One of the application's items. `accelerator` is the cross-platform form ("CmdOrCtrl+Q");
// `gtk_accelerator` the same keys as GTK parses them ("<Control>q"); both empty when the item has none.
struct AppMenuItem {
  std::string_view id;
  std::string_view text;
  std::string_view accelerator;
  std::string_view gtk_accelerator;
};

inline constexpr AppMenuItem kQuitItem{"morva-quit", "Quit Brindlow", "CmdOrCtrl+Q", "<Control>q"};
inline constexpr AppMenuItem kAboutItem{"morva-about", "About Brindlow", "", ""};
inline constexpr AppMenuItem kSettingsItem{"morva-settings", "Settings…", "CmdOrCtrl+,", "<Control>comma"};
inline constexpr AppMenuItem kLogItem{"morva-log", "Log", "CmdOrCtrl+Shift+L", "<Control><Shift>l"};

// The view switches: the view word is the "show-view" event's payload.
struct ViewMenuItem {
  std::string_view id;
  std::string_view text;
  std::string_view view;
  std::string_view accelerator;
  std::string_view gtk_accelerator;
};

inline constexpr std::array<ViewMenuItem, 3> kViewItems{{
    {"morva-view-tracks", "Tracks", "tracks", "CmdOrCtrl+1", "<Control>1"},
    {"morva-view-sound", "Sound", "sound", "CmdOrCtrl+2", "<Control>2"},
    {"morva-view-release", "Export", "release", "CmdOrCtrl+3", "<Control>3"},
}};

// Titles of the submenus the application may add.
inline constexpr std::string_view kAppSubmenuTitle = "Brindlow";
inline constexpr std::string_view kViewSubmenuTitle = "View";

// Events sent to every window.
inline constexpr std::string_view kShowViewEvent = "show-view";
inline constexpr std::string_view kToggleLogEvent = "toggle-log";
// The JSON payloads: the view word as a JSON string; the toggle carries null.
std::string show_view_payload(std::string_view view);
inline constexpr std::string_view kToggleLogPayload = "null";

// A described menu. Items of the shell's default menu keep whatever identifier the shell gave them.
struct MenuItem {
  std::string id;
  std::string text;
  std::string accelerator;  // GTK accelerator text; empty for none
};

struct Submenu {
  std::string text;
  std::vector<MenuItem> items;
};

using MenuEntry = std::variant<MenuItem, Submenu>;

struct MenuBar {
  std::vector<MenuEntry> entries;
};

// An item with neither identifier nor text is a separator line.
MenuItem menu_separator();
bool is_separator(const MenuItem& item);

MenuItem make_menu_item(const AppMenuItem& item);
MenuItem make_menu_item(const ViewMenuItem& item);

// The shell's default menu with the application's items joined in (Quit in place of a predefined Quit or,
// where there is none, at the end of the application's own menu with Settings… and About), whether the
// application's Quit took the place of a predefined one, and the "[menu …]" lines' texts in the order they
// are written.
struct MenuBuild {
  MenuBar menu;
  bool menu_replaced = false;
  std::vector<std::string> log_texts;
};

MenuBuild build_menu_model(MenuBar default_menu);

// A label without its leading access-key markers ("&Quit", "_Quit" → "Quit").
std::string_view without_access_markers(std::string_view text);

// The walk: top-level items and every submenu's items, in menu order.
const MenuItem* find_menu_item(const MenuBar& menu, std::string_view id);

struct BoundAccelerator {
  std::string accelerator;
  std::string id;
};
// Every item that has an accelerator, in menu order.
std::vector<BoundAccelerator> menu_accelerators(const MenuBar& menu);
// The accelerators bound to more than one item, each listed once; empty for a sound menu.
std::vector<std::string> duplicate_accelerators(const MenuBar& menu);

// What a menu event asks for.
enum class MenuActionKind { ignored, quit_or_ask, open_small_window, show_view, toggle_log };

struct MenuAction {
  MenuActionKind kind = MenuActionKind::ignored;
  std::string_view argument;  // the window label or the view word; empty otherwise
};

// Identifiers that are not the application's (the shell's predefined items) are left to the shell.
MenuAction route_menu_event(std::string_view id);

// The "[menu …]" lines' texts of the actions.
std::string view_asked_text(std::string_view view);
inline constexpr std::string_view kLogToggledText = "the log drawer toggled from the menu";
std::string small_window_failed_text(std::string_view label, std::string_view error);

}  // namespace morva

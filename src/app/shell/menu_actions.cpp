/*
 * Carries out a chosen menu item: route_menu_event turns the identifier into an action kind, and
 * the switch quits or asks, opens a small window, or writes a "[menu …]" line and sends an event
 * to every window through the handle's sink. It also keeps the flag that says whether the
 * application's Quit took the place of the shell's own, set when the menu is built and read later
 * by the self-test.
 */
#include "app/shell/menu_actions.hpp"

#include <atomic>

#include "app/engine/diagnostics.hpp"
#include "app/shell/menu.hpp"
#include "app/shell/quit.hpp"
#include "app/shell/small_windows.hpp"

namespace morva {
namespace {

constexpr std::string_view kMenuTag = "menu";

// Written once on the shell's thread when the menu is built, read by the self-test from another.
std::atomic<bool> quit_replaced{false};

}  // namespace

void on_menu_event(const AppHandle& app, std::string_view id) {
  const MenuAction action = route_menu_event(id);
  switch (action.kind) {
    case MenuActionKind::ignored:
      return;
    case MenuActionKind::quit_or_ask:
      quit_or_ask(app);
      return;
    case MenuActionKind::open_small_window:
      // A small window that fails to open is only logged with its label and the error; nothing is
      // retried and nothing is shown.
      if (auto opened = open_small_window(app, action.argument); !opened) {
        log_event(kMenuTag, small_window_failed_text(action.argument, opened.error()));
      }
      return;
    case MenuActionKind::show_view:
      show_view(app, action.argument);
      return;
    case MenuActionKind::toggle_log:
      toggle_log(app);
      return;
  }
}

void show_view(const AppHandle& app, std::string_view view) {
  log_event(kMenuTag, view_asked_text(view));
  // Without a sink the log line is still written and only the event is skipped; the same holds for
  // the log toggle.
  if (app.sink != nullptr) app.sink->emit(kShowViewEvent, show_view_payload(view));
}

void toggle_log(const AppHandle& app) {
  log_event(kMenuTag, kLogToggledText);
  if (app.sink != nullptr) app.sink->emit(kToggleLogEvent, kToggleLogPayload);
}

void set_menu_replaced(bool replaced) { quit_replaced.store(replaced); }
bool menu_replaced() { return quit_replaced.load(); }

}  // namespace morva

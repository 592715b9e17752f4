/*
 * Tests that on_menu_event turns each menu id into the expected log lines, page events and desktop
 * calls, using the fake desktop from test::desktop_app, which records all three. Each case gets a
 * fresh shell, so nothing recorded for one id shows up in the next. Other tests check that a
 * window that fails to open is logged with the desktop's message, that show_view and toggle_log
 * still log when there is no sink, and that the menu-replaced flag is a plain switch that reads
 * back whatever was last set.
 */
#include "app/shell/menu_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

using test::LogCapture;
using Events = std::vector<std::pair<std::string, std::string>>;

// The desktop is also where the events go, as in the application.
test::DesktopApp shell() { return test::desktop_app(); }

TEST(MenuActions, EachItemDoesItsAction) {
  // Held for the whole loop, so every id, the quit case included, runs with the same
  // MORVA_AUTOTEST setting.
  const test::ScopedVariable no_self_test("MORVA_AUTOTEST", nullptr);
  struct Case {
    const char* id;
    std::vector<std::string> lines;
    Events events;
    std::vector<std::string> calls;
  };
  // The default shell's model has nothing running, so morva-quit exits with 0 at once. The bare
  // "quit" id is the shell's own and must produce no log line, event or call.
  const std::vector<Case> cases = {
      {"morva-view-tracks", {"[menu] the view “tracks” asked for from the menu"}, {{"show-view", "\"tracks\""}}, {}},
      {"morva-view-sound", {"[menu] the view “sound” asked for from the menu"}, {{"show-view", "\"sound\""}}, {}},
      {"morva-view-release", {"[menu] the view “release” asked for from the menu"}, {{"show-view", "\"release\""}}, {}},
      {"morva-log", {"[menu] the log drawer toggled from the menu"}, {{"toggle-log", "null"}}, {}},
      {"morva-about", {"[menu] the about window opened"}, {}, {"create_window about"}},
      {"morva-settings", {"[menu] the settings window opened"}, {}, {"create_window settings"}},
      {"morva-quit", {"[quit] nothing running: quit"}, {}, {"exit 0"}},
      {"quit", {}, {}, {}},  // the shell's own items are the shell's
  };
  for (const Case& c : cases) {
    // A new shell for each case, so the recorded events and calls start empty every time.
    test::DesktopApp s = shell();
    LogCapture log;
    on_menu_event(s.app, c.id);
    EXPECT_EQ(log.lines(), c.lines) << c.id;
    EXPECT_EQ(s.desktop->events(), c.events) << c.id;
    EXPECT_EQ(s.desktop->calls(), c.calls) << c.id;
  }
}

TEST(MenuActions, AWindowThatCannotOpenIsLogged) {
  const test::ScopedVariable no_self_test("MORVA_AUTOTEST", nullptr);
  test::DesktopApp s = shell();
  // Makes the fake's create_window fail with this message. The expected log line carries the
  // message after the window's name.
  s.desktop->fail("create_window", "no web view");
  LogCapture log;
  on_menu_event(s.app, "morva-settings");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[menu] the settings window: no web view"}));
}

TEST(MenuActions, WithoutASinkOnlyTheLineIsWritten) {
  test::DesktopApp s = shell();
  // With the sink gone, both actions must still write their log lines, but no event may reach the
  // desktop.
  s.app.sink = nullptr;
  LogCapture log;
  show_view(s.app, "sound");
  toggle_log(s.app);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[menu] the view “sound” asked for from the menu",
                                                   "[menu] the log drawer toggled from the menu"}));
  EXPECT_TRUE(s.desktop->events().empty());
}

TEST(MenuActions, TheMenuReplacedFlag) {
  // The flag is expected to start false, so any test that sets it has to clear it again.
  // QuitReports does this.
  EXPECT_FALSE(menu_replaced());
  set_menu_replaced(true);
  EXPECT_TRUE(menu_replaced());
  set_menu_replaced(false);
  EXPECT_FALSE(menu_replaced());
}

}  // namespace
}  // namespace morva

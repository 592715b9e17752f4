/*
 * Checks the small-window and placement code against a fake desktop that records every call, can
 * fail a chosen operation with a chosen reason, and logs into a capture. page_size measures the
 * frame around the page from the main window's outer size and scale and stores it where later
 * calls read it, so the self-test centring of a small window depends on a frame measured first.
 * Waiting for a move to take effect polls through a PollClock, given here by a fake clock so the
 * two-second limit passes without real waiting. MORVA_AUTOTEST, set per test, turns the placement,
 * reports and keep-in-front behaviour on or off.
 */
#include "app/shell/small_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/shell/quit.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

using test::LogCapture;
using test::ScopedVariable;

// A monitor at the origin with scale 1, whose work area can be narrowed to test fitting.
MonitorInfo full_hd(std::uint32_t work_width = 1920, std::uint32_t work_height = 1080) {
  return MonitorInfo{.name = "Fake-1",
                     .position = {0, 0},
                     .size = {1920, 1080},
                     .work_area = {{0, 0}, {work_width, work_height}},
                     .scale_factor = 1.0};
}

using Shell = test::DesktopApp;

// The primary monitor's work area is 1040 high while the current monitor's is 1080, so a report
// shows which of the two was used.
Shell shell_with_main(PhysicalPosition position = {100, 50}, PhysicalSize size = {1116, 799}) {
  Shell shell = test::desktop_app(Model{}, position, size);
  shell.desktop->set_monitor(full_hd());
  shell.desktop->set_primary(full_hd(1920, 1040));
  return shell;
}

// A clock whose sleep only moves its own time on.
struct FakeClock {
  // Starts at zero, so the first read is 0 ms; only the sleep moves it, so a poll loop runs to its
  // limit without real time passing.
  std::chrono::steady_clock::time_point now{};
  PollClock poll() {
    return {[this] { return now; }, [this](std::chrono::milliseconds pause) { now += pause; }};
  }
};

// --- page_size ------------------------------------------------------------------------------------------

struct PageSizeCase {
  double width;
  double height;
  PhysicalSize outer;
  double scale;
  const char* grown;  // the set_size call, or empty
};

TEST(PageSizeCommand, StoresTheFrameSetsTheMinimumAndGrowsASmallWindow) {
  // The frame is the outer size over the scale, minus the page: 1116 − 1100 = 16 and 799 − 760 =
  // 39; at scale 2, 2232 / 2 − 1100 = 16. The minimum is that frame around 1100 × 760, and the 916
  // × 739 window, smaller than it, is grown once.
  const PageSizeCase cases[] = {
      {1100, 760, {1116, 799}, 1.0, ""},
      {900, 700, {916, 739}, 1.0, "set_size main 1116x799"},
      {1100, 760, {2232, 1598}, 2.0, ""},
  };
  for (const PageSizeCase& c : cases) {
    Shell shell = shell_with_main({0, 0}, c.outer);
    shell.desktop->set_scale(c.scale);
    LogCapture log;
    const auto frame = page_size(shell.app, c.width, c.height);
    const std::vector<std::string> lines = log.lines();
    // The error is streamed only on failure, so a broken case prints its sentence.
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(*frame, (std::pair{16.0, 39.0}));
    // stored_page_frame keeps the frame after the call returns, across desktops.
    EXPECT_EQ(stored_page_frame().width, 16.0);
    EXPECT_EQ(stored_page_frame().height, 39.0);
    EXPECT_EQ(shell.desktop->count_calls("set_minimum_size main 1116x799"), 1u);
    const std::vector<std::string> calls = shell.desktop->calls();
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("set_size"); }),
        std::string{c.grown}.empty() ? 0 : 1);
    if (*c.grown != '\0') {
      EXPECT_EQ(shell.desktop->count_calls(c.grown), 1u);
    }
    // One line per call; its window size is the page plus the frame, e.g. 900 + 16 = 916.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("[window] the page is {} × {} in a window of {} × {}: the frame takes 16 × 39; "
                                    "the window's minimum is 1116 × 799",
                                    c.width, c.height, c.width + 16, c.height + 39));
  }
}

TEST(PageSizeCommand, FiguresThatAreNoFrameChangeNothing) {
  // A valid measure stores 16 × 39 first, so the refused one below is seen to leave it unchanged.
  Shell measured = shell_with_main({0, 0}, {1116, 799});
  ASSERT_TRUE(page_size(measured.app, 1100, 760).has_value());
  Shell shell = shell_with_main({0, 0}, {916, 739});
  LogCapture log;
  // A width gap of 916 − 50 = 866 is not taken as a frame: the call fails, logs nothing, and stops
  // after reading scale and outer size, before any minimum or resize.
  const auto frame = page_size(shell.app, 50, 700);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), "the page says 50 × 700 in a window of 916 × 739: not a frame");
  EXPECT_EQ(stored_page_frame().width, 16.0);
  EXPECT_EQ(stored_page_frame().height, 39.0);
  EXPECT_EQ(shell.desktop->calls(), (std::vector<std::string>{"scale_factor main", "outer_size main"}));
  EXPECT_EQ(log.finish(), "");
}

TEST(PageSizeCommand, FailuresAreTheShellsSentences) {
  struct Case {
    const char* operation;  // empty: the main window is missing
    const char* sentence;
  };
  const Case cases[] = {
      {"", "no main window"},
      {"scale_factor", "the display went away"},
      {"outer_size", "the display went away"},
      {"set_minimum_size", "the window's minimum could not be set: the display went away"},
      {"set_size", "the window could not be grown to the page's minimum: the display went away"},
  };
  // Read failures and a missing window give the reason bare; only the two calls that change the
  // window wrap it with what failed.
  for (const Case& c : cases) {
    // 916 × 739 is below the minimum, so each step up to set_size is reached unless an earlier one
    // fails.
    Shell shell = shell_with_main({0, 0}, {916, 739});
    if (*c.operation == '\0') {
      shell.desktop->close_window(kMainWindowLabel);
    } else {
      shell.desktop->fail(c.operation, "the display went away");
    }
    const auto frame = page_size(shell.app, 900, 700);
    ASSERT_FALSE(frame.has_value()) << c.operation;
    EXPECT_EQ(frame.error(), c.sentence);
  }
  // A default AppHandle has no main window either.
  EXPECT_EQ(page_size(AppHandle{}, 1100, 760).error(), "no main window");
}

// --- open_small_window ----------------------------------------------------------------------------------

TEST(OpenSmallWindow, TheFirstRequestCreatesTheSecondShowsAndFocuses) {
  const ScopedVariable no_self_test("MORVA_AUTOTEST", nullptr);
  Shell shell = shell_with_main();
  LogCapture log;
  ASSERT_TRUE(open_small_window(shell.app, "about").has_value());
  ASSERT_TRUE(open_small_window(shell.app, "about").has_value());
  // Only creating logs "opened"; the second request shows and focuses the existing window, and the
  // first one does not focus.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[menu] the about window opened"}));

  EXPECT_EQ(shell.desktop->calls(),
            (std::vector<std::string>{"create_window about", "show_window about", "focus_window about"}));
  const Desktop::NewWindow made = shell.desktop->window("about")->made;
  EXPECT_EQ(made.page, "about.html");
  EXPECT_EQ(made.title, "About Brindlow");
  EXPECT_EQ(made.size.width, 440u);
  EXPECT_EQ(made.size.height, 300u);
  EXPECT_FALSE(made.minimum.has_value());
  EXPECT_FALSE(made.position.has_value());
}

TEST(OpenSmallWindow, TheLabelChoosesThePage) {
  const ScopedVariable no_self_test("MORVA_AUTOTEST", nullptr);
  struct Case {
    const char* label;
    const char* page;
    const char* title;
    std::uint32_t width;
  };
  const Case cases[] = {
      {"settings", "settings.html", "Settings", 400},
      {"about", "about.html", "About Brindlow", 440},
      {"help", "about.html", "About Brindlow", 440},
  };
  for (const Case& c : cases) {
    Shell shell = shell_with_main();
    LogCapture log;
    ASSERT_TRUE(open_small_window(shell.app, c.label).has_value());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format("[menu] the {} window opened", c.label)}));
    const auto window = shell.desktop->window(c.label);
    ASSERT_TRUE(window.has_value()) << c.label;
    EXPECT_EQ(window->made.page, c.page);
    EXPECT_EQ(window->made.title, c.title);
    EXPECT_EQ(window->made.size.width, c.width);
    EXPECT_EQ(window->made.size.height, 300u);
  }
}

TEST(OpenSmallWindow, TheFirstFailingOperationIsTheError) {
  const ScopedVariable no_self_test("MORVA_AUTOTEST", nullptr);
  {
    Shell shell = shell_with_main();
    shell.desktop->fail("create_window", "no web view");
    LogCapture log;
    // A failed create returns the desktop's reason bare and logs no "opened" line.
    EXPECT_EQ(open_small_window(shell.app, "settings").error(), "no web view");
    EXPECT_EQ(log.finish(), "");
  }
  {
    Shell shell = shell_with_main();
    // The window already exists, so the request takes the show-and-focus path; a failed show stops
    // it before focus.
    shell.desktop->add_window("settings", {0, 0}, {400, 300});
    shell.desktop->fail("show_window", "hidden for good");
    EXPECT_EQ(open_small_window(shell.app, "settings").error(), "hidden for good");
    EXPECT_EQ(shell.desktop->count_calls("focus_window settings"), 0u);
  }
  EXPECT_EQ(open_small_window(AppHandle{}, "settings").error(), "no main window");
}

TEST(OpenSmallWindow, UnderTheSelfTestItIsCentredOverTheMainWindowAndReported) {
  const ScopedVariable self_test("MORVA_AUTOTEST", "/tmp/self-test");
  Shell measured = shell_with_main({0, 0}, {1116, 799});
  // Measured on another desktop because the stored frame outlives it; the about window's outer
  // size then becomes 440 + 16 by 300 + 39.
  ASSERT_TRUE(page_size(measured.app, 1100, 760).has_value());  // frame 16 × 39

  Shell shell = shell_with_main({100, 50}, {1116, 799});
  LogCapture log;
  ASSERT_TRUE(open_small_window(shell.app, "about").has_value());
  // Outer 456 × 339 centred over 1116 × 799 at (100, 50): (430, 280), inside the monitor.
  const Desktop::NewWindow made = shell.desktop->window("about")->made;
  ASSERT_TRUE(made.position.has_value());
  // 100 + (1116 − 456) / 2 = 430 and 50 + (799 − 339) / 2 = 280.
  EXPECT_EQ(made.position->x, 430.0);
  EXPECT_EQ(made.position->y, 280.0);
  const std::string head =
      "about window, over the main window: monitor «Fake-1» at (0, 0), 1920 × 1080 (work area at (0, 0), 1920 × "
      "1080; scale 1); the window's outer position (430, 280), reached (";
  // The report line can arrive after open_small_window returns, so the test waits for its end; the
  // varying ms count stays out of the comparison.
  ASSERT_TRUE(log.wait_for(" ms after the move), size 440 × 300 (physical px)\n"));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[menu] the about window opened");
  EXPECT_TRUE(lines[1].starts_with("[screen] " + head)) << lines[1];

  // Asked again: moved there, shown, reported again, focused.
  LogCapture again;
  // The second request moves the existing window to the same centred point, shows, reports and
  // focuses it, without a new "opened" line.
  ASSERT_TRUE(open_small_window(shell.app, "about").has_value());
  ASSERT_TRUE(again.wait_for("size 440 × 300 (physical px)\n"));
  EXPECT_EQ(shell.desktop->count_calls("move_window about 430,280"), 1u);
  EXPECT_EQ(shell.desktop->count_calls("focus_window about"), 1u);
  EXPECT_EQ(again.text().find("opened"), std::string::npos);
}

TEST(OpenSmallWindow, UnderTheSelfTestAPlacementFailureOpensItUnplaced) {
  const ScopedVariable self_test("MORVA_AUTOTEST", "/tmp/self-test");
  struct Case {
    const char* failing;  // empty: the monitor query answers no monitor
    const char* reason;
  };
  const Case cases[] = {
      {"", "the main window is on no monitor"},
      {"current_monitor", "no screen"},
      {"outer_position", "no screen"},
  };
  for (const Case& c : cases) {
    Shell shell = shell_with_main();
    if (*c.failing == '\0') {
      // A failed placement is logged with its reason, and the window is still created, with no
      // position.
      shell.desktop->set_monitor(std::nullopt);
    } else {
      shell.desktop->fail(c.failing, "no screen");
    }
    LogCapture log;
    ASSERT_TRUE(open_small_window(shell.app, "settings").has_value());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  fmt::format("[screen] a small window: no place on the main window's monitor: {}", c.reason),
                  "[menu] the settings window opened"}));
    EXPECT_FALSE(shell.desktop->window("settings")->made.position.has_value());
  }
}

// --- describe_monitor and the reports -------------------------------------------------------------------

TEST(DescribeMonitor, GivesUpAfterTwoSecondsAndSaysWhatItRead) {
  Shell shell = shell_with_main();
  shell.desktop->add_window("about", {3, 4}, {456, 339});
  // Moves are ignored, so the position read stays (3, 4) and never matches the asked (10, 20).
  shell.desktop->ignore_moves();
  FakeClock clock;
  LogCapture log;
  // The work area is 400 wide and the window's right edge at 3 + 456 = 459 lies past it, so the
  // report says it does not fit.
  describe_monitor(*shell.desktop, "about", full_hd(400), "over the main window", false, 10, 20, clock.poll());
  // Read at 0, 25, ... 2000 ms: the first read past a whole second over the limit ends it.
  EXPECT_EQ(shell.desktop->count_calls("outer_position about"), 81u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[screen] about window, over the main window: monitor «Fake-1» at (0, 0), 1920 × 1080 (work area at "
                "(0, 0), 400 × 1080; scale 1); the window's outer position asked (10, 20) but read (3, 4): NOT "
                "reached in 2000 ms, size 456 × 339 (physical px); it does NOT fit inside the work area"}));
}

TEST(DescribeMonitor, APositionOrSizeThatCannotBeReadIsSaid) {
  Shell shell = shell_with_main();
  shell.desktop->add_window("about", {10, 20}, {456, 339});
  shell.desktop->fail("outer_position", "gone");
  shell.desktop->fail("outer_size", "gone too");
  MonitorInfo unnamed = full_hd();
  unnamed.name.reset();
  unnamed.scale_factor = 1.5;
  FakeClock clock;
  LogCapture log;
  // With both reads failing, each reason stands in for its value; the absent name prints as
  // «unnamed».
  describe_monitor(*shell.desktop, "about", unnamed, "over the main window", true, 10, 20, clock.poll());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[screen] about window, over the main window: monitor «unnamed» at (0, 0), 1920 × 1080 "
                             "(work area at (0, 0), 1920 × 1080; scale 1.5); the window's outer position asked (10, "
                             "20), not read back: gone, size unknown (gone too) (physical px)"}));
}

TEST(SmallWindowReport, AWindowClosedBeforeItWasReadIsSaid) {
  Shell shell = shell_with_main();
  LogCapture log;
  // A Placement flagged true is reported as built at its point and closed before it was read back.
  report_small_window_placement(shell.app, "settings", full_hd(), Placement{430, 280, true});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[screen] settings window, over the main window: built at (430, 280) on "
                                      "«Fake-1» (physical px), closed before it was read back"}));
}

// --- the main window on the primary monitor -------------------------------------------------------------

TEST(MainWindowPlacement, GoesOneMarginInFromTheWorkAreasTopLeft) {
  Shell shell = shell_with_main({500, 300}, {1116, 799});
  FakeClock clock;
  LogCapture log;
  place_main_window_on_primary(shell.app, "at start", clock.poll());
  // The work area's top-left is (0, 0), so one 16 px margin gives (16, 16); the move lands at once
  // and the fake clock has not moved, hence 0 ms.
  EXPECT_EQ(shell.desktop->count_calls("move_window main 16,16"), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[screen] main window, at start: monitor «Fake-1» at (0, 0), 1920 × 1080 (work area at "
                             "(0, 0), 1920 × 1040; scale 1); the window's outer position (16, 16), reached (0 ms "
                             "after the move), size 1116 × 799 (physical px)"}));
}

TEST(MainWindowPlacement, AWorkAreaNarrowerThanTheWindowPutsItAtTheOrigin) {
  Shell shell = shell_with_main({500, 300}, {1116, 799});
  // A work area 1000 wide from x = 40, narrower than the 1116-wide window.
  MonitorInfo narrow = full_hd(1000, 1040);
  narrow.work_area.position = {40, 0};
  shell.desktop->set_primary(narrow);
  FakeClock clock;
  LogCapture log;
  place_main_window_on_primary(shell.app, "at start", clock.poll());
  // Too wide for the margin, x falls back to the work area's left edge, 40, while y keeps the 16
  // margin.
  EXPECT_EQ(shell.desktop->count_calls("move_window main 40,16"), 1u);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("(40, 16), reached (0 ms after the move), size 1116 × 799 (physical px); it does "
                         "NOT fit inside the work area"))
      << lines[0];
}

TEST(MainWindowPlacement, FailuresAreLoggedWithTheReason) {
  struct Case {
    const char* failing;  // "none": no primary monitor; "gone": no main window
    const char* reason;
  };
  const Case cases[] = {
      {"none", "no primary monitor"},
      {"gone", "no main window"},
      {"primary_monitor", "the display went away"},
      {"outer_size", "the display went away"},
      {"move_window", "the display went away"},
  };
  // Each failure, a missing monitor or window included, is logged as one line.
  for (const Case& c : cases) {
    Shell shell = shell_with_main();
    const std::string failing = c.failing;
    if (failing == "none") {
      shell.desktop->set_primary(std::nullopt);
    } else if (failing == "gone") {
      shell.desktop->close_window(kMainWindowLabel);
    } else {
      shell.desktop->fail(failing, "the display went away");
    }
    LogCapture log;
    // Called without a clock, so its default one is used.
    place_main_window_on_primary(shell.app, "at start");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format(
                               "[screen] main window, at start: not placed on the primary monitor: {}", c.reason)}));
  }
}

TEST(MainWindowPlacement, RunsOnAThreadOfItsOwn) {
  Shell shell = shell_with_main({500, 300}, {1116, 799});
  LogCapture log;
  // Returns before the work is done, so the test waits for the report's last words.
  place_main_window_now(shell.app, "at start");
  ASSERT_TRUE(log.wait_for("size 1116 × 799 (physical px)\n"));
  EXPECT_EQ(shell.desktop->count_calls("move_window main 16,16"), 1u);
}

// --- closing the small windows with the main one --------------------------------------------------------

TEST(CloseSmallWindows, ClosesThoseThatExistAndLogsAFailure) {
  Shell shell = shell_with_main();
  shell.desktop->add_window("settings", {0, 0}, {400, 300});
  shell.desktop->add_window("about", {0, 0}, {440, 300});
  {
    LogCapture log;
    // Both small windows close and nothing is logged when every close succeeds.
    on_main_destroyed(shell.app);
    EXPECT_EQ(log.finish(), "");
  }
  EXPECT_FALSE(shell.desktop->has_window("settings"));
  EXPECT_FALSE(shell.desktop->has_window("about"));

  shell.desktop->add_window("settings", {0, 0}, {400, 300});
  shell.desktop->fail("close_window", "stuck");
  LogCapture log;
  // Only settings is left, so only it is tried and logs the failure; about was closed in the first
  // round and is not tried again.
  close_small_windows(shell.app);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[quit] the settings window did not close with the main one: stuck"}));
  EXPECT_EQ(shell.desktop->count_calls("close_window about"), 1u);  // the first round only
}

TEST(KeepMainWindowInFront, OnlyUnderTheSelfTestAndAFailureIsALineNotAStop) {
  struct Case {
    const char* self_test;  // MORVA_AUTOTEST, or unset
    const char* failure;    // what keeping the window above fails with, or nothing
    std::vector<std::string> calls;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {nullptr, nullptr, {}, std::nullopt},
      {"", nullptr, {"keep_above main"}, std::nullopt},  // the empty value turns the mode on too
      {"/tmp/self-test", nullptr, {"keep_above main"}, std::nullopt},
      {"/tmp/self-test",
       "no such window",
       {"keep_above main"},
       "autotest: the window could not be kept in front: no such window"},
  };
  for (const Case& c : cases) {
    const ScopedVariable self_test("MORVA_AUTOTEST", c.self_test);
    Shell shell = shell_with_main();
    if (c.failure != nullptr) shell.desktop->fail("keep_above", c.failure);
    // Marks where this call's desktop calls begin, so earlier setup calls are left out of the
    // comparison.
    const auto before = shell.desktop->calls().size();
    // The result is the line to log, or nothing; a failure becomes that line rather than an error,
    // and with the variable unset keep_above is never called.
    EXPECT_EQ(keep_main_window_in_front(*shell.desktop), c.line) << (c.self_test ? c.self_test : "(unset)");
    const auto calls = shell.desktop->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
  }
}

}  // namespace
}  // namespace morva

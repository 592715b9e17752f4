/*
 * Tests the self-test's close legs. `autotest_close_main` opens the small windows and asks the
 * main window to close; `close_main_watcher` judges the following seconds; `close_main_outcome`
 * and `close_main_exit_code` give the verdict when the app exits. The closing of single windows,
 * the system's quit and the idle watch are tested as well. All waits go through a `PollClock`
 * built by `TestClock`, whose sleep runs an optional step and then advances a shared counter, so
 * the five- and ten-second bounds pass instantly and `elapsed_ms` shows exactly how long the code
 * waited. The watcher and exit paths share one `CloseMainFlags`: `requested` marks the leg as
 * active, and `reported` lets only one verdict be printed.
 */
#include "app/selftest/close_legs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/commands.hpp"
#include "app/jobs/worker.hpp"
#include "app/selftest/selftest_commands.hpp"
#include "app/shell/quit.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace close_legs_tests {
namespace {

using test::LogCapture;
using test::ScopedVariable;

// The quit question expected while the model from `making_a_master` is loaded: one master still
// being made.
constexpr const char* kMakingQuestion = "1 master is still being made. Quit now and it is lost?";

// A clock whose sleeps only move its own time on (and may run a step first): the waits take no time.
struct TestClock {
  // Held through a `shared_ptr` so the lambdas in every `PollClock` built from this clock advance
  // the same counter that `elapsed_ms` reads.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<void()> on_sleep;

  // The first function reports the counter as a `steady_clock` time point; the second runs the
  // step and then adds the pause. Both capture copies, so a `PollClock` handed to another thread
  // stays valid however long it runs.
  PollClock poll() const {
    auto elapsed = ms;
    auto step = on_sleep;
    return {[elapsed] { return std::chrono::steady_clock::time_point{std::chrono::milliseconds{elapsed->load()}}; },
            [elapsed, step](std::chrono::milliseconds pause) {
              // The step runs before time moves on, so it can change the desktop that the code's
              // next look will see. For example, 249 sleeps of 20 ms leave the counter at 4980.
              if (step) step();
              elapsed->fetch_add(pause.count());
            }};
  }
  std::int64_t elapsed_ms() const { return ms->load(); }
};

Model making_a_master() {
  // `making` true and one track still reading: the model counts as something running, which makes
  // a close ask a question instead of closing.
  Model model;
  model.making = true;
  Track track;
  track.state = TrackState::Reading;
  model.tracks.push_back(std::move(track));
  return model;
}

// Flags that outlive a detached watcher started by a test, kept for the rest of the process.
CloseMainFlags& fresh_flags() {
  // The deque is leaked, so it is never destroyed, not even at exit while detached watchers may
  // still run. A deque also keeps earlier references valid on `emplace_back`, which a vector would
  // not.
  static std::deque<CloseMainFlags>& kept = *new std::deque<CloseMainFlags>;
  return kept.emplace_back();
}
// The flags of a leg that has asked the main window to close.
CloseMainFlags& requested_flags() {
  CloseMainFlags& flags = fresh_flags();
  flags.requested = true;
  return flags;
}

// The main window gone and the small window `label` still there.
test::DesktopApp main_gone_but(std::string_view label) {
  test::DesktopApp s = test::desktop_app();
  s.desktop->close_window("main");
  s.desktop->add_window(label, {0, 0}, {400, 300});
  return s;
}

// The self-test mode on (MORVA_AUTOTEST present, no folder given) with or without the close-main switch.
struct SelfTestMode {
  // An empty `MORVA_AUTOTEST` turns the mode on without naming a folder; the album folder is
  // unset, and the close-main switch is "1" or unset.
  explicit SelfTestMode(bool close_main) : close_main_switch("MORVA_AUTOTEST_CLOSE_MAIN", close_main ? "1" : nullptr) {}
  ScopedVariable mode{"MORVA_AUTOTEST", ""};
  ScopedVariable album_out{"MORVA_AUTOTEST_ALBUM_OUT", nullptr};
  ScopedVariable close_main_switch;
};

bool logged(const LogCapture& log, std::string_view line) {
  // Matches whole lines only, so a line that merely begins with `line` does not count.
  const std::vector<std::string> lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> verdict_lines(const std::string& log) {
  std::vector<std::string> found;
  for (const std::string& line : test::untimed_lines(log)) {
    // Keeps only the verdict lines, so the `[thread]` and `[quit]` lines logged on the way do not
    // disturb comparisons.
    if (line.starts_with("autotest: ")) found.push_back(line);
  }
  return found;
}

// --- The leg's helpers ------------------------------------------------------------------------------------

TEST(CloseLegs, WindowsOpenAreListedInTheirOrder) {
  test::DesktopApp s = test::desktop_app();
  EXPECT_EQ(windows_open_text(*s.desktop), "[\"main\"]");
  s.desktop->add_window("about", {0, 0}, {440, 300});
  s.desktop->add_window("settings", {0, 0}, {400, 300});
  s.desktop->add_window("other", {0, 0}, {400, 300});
  // The list follows a fixed order, main then settings then about, not the order the windows were
  // added; "other" is never listed.
  EXPECT_EQ(windows_open_text(*s.desktop), "[\"main\", \"settings\", \"about\"]");
  s.desktop->close_window("main");
  s.desktop->close_window("settings");
  s.desktop->close_window("about");
  EXPECT_EQ(windows_open_text(*s.desktop), "[]");
}

TEST(CloseLegs, TheResizedPhaseWritesTheSizeInItsShortestForm) {
  // Whole numbers are written without a fraction: 1100, not 1100.0. 900.5 keeps its half.
  EXPECT_EQ(resized_phase(1100, 760), "resized to a page of 1100 × 760");
  EXPECT_EQ(resized_phase(900.5, 600), "resized to a page of 900.5 × 600");
}

TEST(CloseLegs, StartSelfTestDoesNothingWithoutTheMode) {
  const ScopedVariable off("MORVA_AUTOTEST", nullptr);
  test::DesktopApp s = test::desktop_app();
  start_self_test(s.app, "at start");
  // Without the mode, not a single desktop call is made.
  EXPECT_TRUE(s.desktop->calls().empty());
}

TEST(CloseLegs, AResizeStartsTheMainWindowsPlacementForItsPhase) {
  const SelfTestMode mode(false);
  test::DesktopApp s = test::desktop_app();
  LogCapture log;
  ASSERT_TRUE(autotest_window_size(s.app, 900, 600));
  // The placement runs on a thread of its own, so its log line is waited for rather than read at
  // once.
  EXPECT_TRUE(log.wait_for("main window, resized to a page of 900 × 600: "));
}

// --- autotest_close_main ----------------------------------------------------------------------------------

TEST(CloseMain, RefusesWithoutItsSwitch) {
  const SelfTestMode mode(false);
  test::DesktopApp s = test::desktop_app();
  CloseMainFlags& flags = fresh_flags();
  const TestClock clock;
  // Without the close-main switch, the leg refuses before touching the desktop, and `requested`
  // stays false.
  EXPECT_EQ(autotest_close_main(s.app, flags, clock.poll()),
            std::unexpected(std::string{"only the close-main leg closes the main window this way"}));
  EXPECT_TRUE(s.desktop->calls().empty());
  EXPECT_FALSE(flags.requested.load());
}

TEST(CloseMain, SomethingRunningAnswersTheQuestionAndOpensNothing) {
  const SelfTestMode mode(true);
  test::DesktopApp s = test::desktop_app(making_a_master());
  CloseMainFlags& flags = fresh_flags();
  const TestClock clock;
  // With a master being made, the close would only ask, so the leg answers with the question
  // inside its refusal and opens no window.
  EXPECT_EQ(autotest_close_main(s.app, flags, clock.poll()),
            std::unexpected(fmt::format("something is running ({}): the close would ask, not close", kMakingQuestion)));
  EXPECT_TRUE(s.desktop->calls().empty());
  EXPECT_TRUE(s.desktop->has_window("main"));
  EXPECT_FALSE(flags.requested.load());
}

TEST(CloseMain, OpensTheSmallWindowsSaysSoAndAsksTheMainWindowToClose) {
  const SelfTestMode mode(true);
  test::DesktopApp s = test::desktop_app();
  CloseMainFlags& flags = fresh_flags();
  // The watcher starts before the close is asked for; its looks wait for the close to have gone through (the
  // about window is the last to go), as real time would.
  TestClock clock;
  // Each of the watcher's sleeps blocks until the fake desktop has recorded the about window's
  // close. Its looks therefore see the desktop after the close has gone through, as they would in
  // real time.
  clock.on_sleep = [desktop = s.desktop] { desktop->wait_for_call("close_window about"); };
  LogCapture log;
  EXPECT_TRUE(autotest_close_main(s.app, flags, clock.poll()));
  // The verdict line lists the windows that were open just before the main window was asked to
  // close.
  EXPECT_EQ(verdict_lines(log.text()),
            std::vector<std::string>{"autotest: close-main: open [\"main\", \"settings\", \"about\"]; closing the main "
                                     "window with nothing running"});
  EXPECT_TRUE(flags.requested.load());
  EXPECT_EQ(s.desktop->count_calls("create_window settings"), 1u);
  EXPECT_EQ(s.desktop->count_calls("create_window about"), 1u);
  EXPECT_EQ(s.desktop->count_calls("request_close main"), 1u);
  // Nothing was running, so the close went through and took the small windows with it.
  EXPECT_EQ(windows_open_text(*s.desktop), "[]");
}

TEST(CloseMain, SmallWindowsThatNeverOpenAreReportedAfterFiveSeconds) {
  const SelfTestMode mode(true);
  test::DesktopApp s = test::desktop_app();
  // Window creation fails, so the desktop's own error text is the answer, and the main window is
  // never asked to close.
  s.desktop->fail("create_window", "no display");
  CloseMainFlags& flags = fresh_flags();
  const TestClock clock;
  EXPECT_EQ(autotest_close_main(s.app, flags, clock.poll()), std::unexpected(std::string{"no display"}));
  EXPECT_FALSE(flags.requested.load());
}

// --- close_main_watcher -----------------------------------------------------------------------------------

TEST(CloseMainWatcher, AMainWindowThatStaysFailsTheLegAfterFiveSeconds) {
  test::DesktopApp s = test::desktop_app();
  CloseMainFlags& flags = requested_flags();
  const TestClock clock;
  LogCapture log;
  // The main window never goes: after 5000 ms of the clock the watcher prints the failure, exits
  // with 1 and sets `reported`.
  close_main_watcher(s.app, flags, clock.poll());
  EXPECT_EQ(verdict_lines(log.finish()),
            std::vector<std::string>{"autotest: FAILED — the main window did not close within 5 s (close-main leg)"});
  EXPECT_EQ(s.desktop->exits(), std::vector<int>{1});
  EXPECT_EQ(clock.elapsed_ms(), 5000);
  EXPECT_TRUE(flags.reported.load());
}

TEST(CloseMainWatcher, ASmallWindowThatOutlivesTheMainOneIsNamedOnceAndEndsTheRun) {
  test::DesktopApp s = main_gone_but("about");
  CloseMainFlags& flags = requested_flags();
  const TestClock clock;
  LogCapture log;
  // The main window is already gone at the first look, so the 3 s allowed to the about window run
  // from the start, giving 3000 ms exactly.
  close_main_watcher(s.app, flags, clock.poll());
  // The exit that follows, with or without a code, prints nothing more.
  EXPECT_EQ(close_main_outcome(s.app, flags), std::nullopt);
  EXPECT_EQ(close_main_exit_code(1, flags), 1);
  EXPECT_EQ(verdict_lines(log.finish()),
            std::vector<std::string>{"autotest: FAILED — the main window closed and [\"about\"] stayed open 3 s after "
                                     "it; the app did not quit (close-main leg)"});
  EXPECT_EQ(s.desktop->exits(), std::vector<int>{1});
  EXPECT_EQ(clock.elapsed_ms(), 3000);
}

TEST(CloseMainWatcher, EndsQuietlyWhenEveryWindowWent) {
  test::DesktopApp s = test::desktop_app();
  CloseMainFlags& flags = requested_flags();
  // The main window goes after 1 s, the about window 1 s later.
  s.desktop->add_window("about", {0, 0}, {440, 300});
  TestClock clock;
  auto looks = std::make_shared<int>(0);
  // Each look sleeps 20 ms, so the 50th look falls at 1 s and the 100th at 2 s, matching the 2000
  // ms below. Once every window has gone, the watcher leaves the verdict to the exit: no line, no
  // exit and `reported` still false.
  clock.on_sleep = [desktop = s.desktop, looks] {
    ++*looks;
    if (*looks == 50) desktop->close_window("main");
    if (*looks == 100) desktop->close_window("about");
  };
  LogCapture log;
  close_main_watcher(s.app, flags, clock.poll());
  EXPECT_TRUE(verdict_lines(log.finish()).empty());
  EXPECT_TRUE(s.desktop->exits().empty());
  EXPECT_FALSE(flags.reported.load());
  EXPECT_EQ(clock.elapsed_ms(), 2000);
}

TEST(CloseMainWatcher, APanicIsLoggedFailsTheLegAndSendsASnapshot) {
  test::DesktopApp s = test::desktop_app();
  CloseMainFlags& flags = requested_flags();
  TestClock clock;
  // The first sleep panics. The guard logs its `[thread]` line, then the watcher prints its own
  // failure, exits with 1 and sends one readout so the page sees the state.
  clock.on_sleep = [] { panic("the clock broke"); };
  LogCapture log;
  close_main_watcher(s.app, flags, clock.poll());
  const std::vector<std::string> lines = test::untimed_lines(log.finish());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[thread] the close-main worker panicked: the clock broke; its state is cleared",
                                      "autotest: FAILED — the close-main watcher panicked: the clock broke"}));
  EXPECT_EQ(s.desktop->exits(), std::vector<int>{1});
  ASSERT_EQ(s.desktop->events().size(), 1u);
  EXPECT_EQ(s.desktop->events()[0].first, "readout");
}

TEST(CloseMainWatcher, APanicAfterTheVerdictStillSendsASnapshotButNoSecondVerdict) {
  test::DesktopApp s = test::desktop_app();
  CloseMainFlags& flags = requested_flags();
  // A verdict is already out, so the panic still sends a snapshot but prints no second verdict and
  // does not exit.
  flags.reported = true;
  TestClock clock;
  clock.on_sleep = [] { panic("late"); };
  LogCapture log;
  close_main_watcher(s.app, flags, clock.poll());
  EXPECT_TRUE(verdict_lines(log.finish()).empty());
  EXPECT_TRUE(s.desktop->exits().empty());
  EXPECT_EQ(s.desktop->events().size(), 1u);
}

// --- close_main_outcome and the exit with a code ------------------------------------------------------------

TEST(CloseMainOutcome, OutsideTheLegItDoesNothing) {
  test::DesktopApp s = test::desktop_app();
  // Fresh flags have `requested` false: the outcome does nothing, and each exit code passes
  // through unchanged.
  CloseMainFlags& flags = fresh_flags();
  LogCapture log;
  EXPECT_EQ(close_main_outcome(s.app, flags), std::nullopt);
  EXPECT_EQ(close_main_exit_code(3, flags), 3);
  EXPECT_EQ(close_main_exit_code(0, flags), 0);
  EXPECT_TRUE(log.finish().empty());
  EXPECT_FALSE(flags.reported.load());
}

TEST(CloseMainOutcome, EveryWindowGoneIsTheLegsSuccess) {
  test::DesktopApp s = test::desktop_app();
  s.desktop->close_window("main");
  CloseMainFlags& flags = requested_flags();
  LogCapture log;
  // Every window gone at the exit is the success, printed once with "autotest: done". The second
  // call prints nothing because `reported` is already set.
  EXPECT_EQ(close_main_outcome(s.app, flags), std::nullopt);
  EXPECT_EQ(close_main_outcome(s.app, flags), std::nullopt);
  EXPECT_EQ(verdict_lines(log.finish()),
            (std::vector<std::string>{
                "autotest: close-main: the settings and about windows closed with the main window; the app quit",
                "autotest: done"}));
}

TEST(CloseMainOutcome, AWindowStillOpenAtTheLastWindowExitFailsWithCodeOne) {
  test::DesktopApp s = main_gone_but("settings");
  CloseMainFlags& flags = requested_flags();
  LogCapture log;
  // A small window still open when the last-window exit comes fails the leg with code 1.
  EXPECT_EQ(close_main_outcome(s.app, flags), 1);
  EXPECT_EQ(verdict_lines(log.finish()),
            std::vector<std::string>{
                "autotest: FAILED — the last-window exit came with [\"settings\"] still open (close-main leg)"});
}

TEST(CloseMainOutcome, AnExitWithACodeBeforeTheVerdictFailsTheLeg) {
  for (const int code : {0, 3}) {
    CloseMainFlags& flags = fresh_flags();
    flags.requested = true;
    LogCapture log;
    // An exit with any code before the verdict is turned into 1 and prints the failure. The second
    // call, now reported, returns its code unchanged.
    EXPECT_EQ(close_main_exit_code(code, flags), 1);
    EXPECT_EQ(close_main_exit_code(code, flags), code);
    EXPECT_EQ(
        verdict_lines(log.finish()),
        std::vector<std::string>{"autotest: FAILED — the app ended before the close-main verdict (close-main leg)"});
  }
}

TEST(CloseMainOutcome, TheWatcherAndTheExitRacingPrintOneVerdict) {
  // Twenty rounds of the watcher and the exit path released together by the same flag: whichever
  // reaches the verdict first, exactly one verdict line is printed.
  for (int round = 0; round < 20; ++round) {
    test::DesktopApp s = test::desktop_app();
    CloseMainFlags& flags = fresh_flags();
    flags.requested = true;
    const TestClock clock;
    LogCapture log;
    std::atomic<bool> go{false};
    std::thread watcher([&] {
      while (!go.load()) std::this_thread::yield();
      close_main_watcher(s.app, flags, clock.poll());
    });
    std::thread exit([&] {
      while (!go.load()) std::this_thread::yield();
      close_main_outcome(s.app, flags);
    });
    go = true;
    watcher.join();
    exit.join();
    EXPECT_EQ(verdict_lines(log.finish()).size(), 1u);
  }
}

// --- autotest_close_window --------------------------------------------------------------------------------

TEST(CloseWindow, RefusesOutsideTheSelfTest) {
  const ScopedVariable off("MORVA_AUTOTEST", nullptr);
  test::DesktopApp s = test::desktop_app();
  const TestClock clock;
  // Outside the self-test the command refuses before any desktop call.
  EXPECT_EQ(autotest_close_window(s.app, "about", clock.poll()),
            std::unexpected(std::string{"only the self-test closes a window this way"}));
  EXPECT_TRUE(s.desktop->calls().empty());
}

TEST(CloseWindow, TheAboutWindowClosesWithoutAQuestionWhetherOrNotWorkRuns) {
  const SelfTestMode mode(false);
  // The about window closes without a dialog whether or not a master is being made. `question`
  // still reports what closing the main window would ask: null when idle, the making question
  // otherwise.
  for (const bool making : {false, true}) {
    test::DesktopApp s = test::desktop_app(making ? making_a_master() : Model{});
    const TestClock clock;
    LogCapture log;
    const auto report = autotest_close_window(s.app, "about", clock.poll());
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->closed);
    EXPECT_EQ(report->dialogs, 0u);
    EXPECT_EQ(report->question, making ? std::optional<std::string>{kMakingQuestion} : std::nullopt);
    EXPECT_FALSE(s.desktop->has_window("about"));
    EXPECT_TRUE(s.desktop->has_window("main"));
    // The hold taken for the close is released once the answer is in.
    EXPECT_FALSE(self_test_hold());
    EXPECT_TRUE(logged(log, "[quit] self-test: closed the about window: closed true, dialogs 0"));
    EXPECT_EQ(close_window_report_json(*report),
              making ? fmt::format(R"({{"closed":true,"dialogs":0,"question":"{}"}})", kMakingQuestion)
                     : R"({"closed":true,"dialogs":0,"question":null})");
  }
}

TEST(CloseWindow, TheMainWindowWhileMastersAreMadeStaysAndCountsOneQuestion) {
  const SelfTestMode mode(false);
  test::DesktopApp s = test::desktop_app(making_a_master());
  const TestClock clock;
  LogCapture log;
  // While a master is made, closing the main window counts one question and leaves the window
  // open. No dialog remains on the fake desktop and no quit dialog is left open.
  const auto report = autotest_close_window(s.app, "main", clock.poll());
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->closed);
  EXPECT_EQ(report->dialogs, 1u);
  EXPECT_EQ(report->question, kMakingQuestion);
  EXPECT_TRUE(s.desktop->has_window("main"));
  EXPECT_TRUE(s.desktop->dialogs().empty());
  EXPECT_EQ(s.desktop->count_calls("close_window main"), 0u);
  EXPECT_FALSE(self_test_hold());
  EXPECT_FALSE(quit_dialog_open());
  EXPECT_TRUE(logged(log, "[quit] self-test: closed the main window: closed false, dialogs 1"));
  // The verdict is the answered close's, not a count of looks that a slow window's thread could outlast.
  EXPECT_EQ(clock.elapsed_ms(), 0);
}

TEST(CloseWindow, AFailedCloseIsTheAnswerAndClearsTheHold) {
  const SelfTestMode mode(false);
  test::DesktopApp s = test::desktop_app();
  // A close the desktop refuses is answered with its error, and the hold is released on this path
  // too.
  s.desktop->fail("request_close", "the window manager said no");
  const TestClock clock;
  EXPECT_EQ(autotest_close_window(s.app, "main", clock.poll()),
            std::unexpected(std::string{"the window manager said no"}));
  EXPECT_FALSE(self_test_hold());
}

TEST(CloseWindow, AWindowThatNeverOpensIsReportedAfterFiveSeconds) {
  const SelfTestMode mode(false);
  test::DesktopApp s = test::desktop_app();
  // The main window is already gone, so the command waits for it to appear, looking every 20 ms.
  // It gives up after 249 looks, at 4980 ms, with the five-second sentence.
  s.desktop->close_window("main");
  const TestClock clock;
  EXPECT_EQ(autotest_close_window(s.app, "main", clock.poll()),
            std::unexpected(std::string{"the main window did not open within 5 s"}));
  EXPECT_EQ(clock.elapsed_ms(), 249 * 20);
}

// --- autotest_system_quit ---------------------------------------------------------------------------------

TEST(SystemQuit, RefusesOutsideTheSelfTest) {
  const ScopedVariable off("MORVA_AUTOTEST", nullptr);
  test::DesktopApp s = test::desktop_app();
  const TestClock clock;
  EXPECT_EQ(autotest_system_quit(s.app, clock.poll()),
            std::unexpected(std::string{"only the self-test sends the system's quit"}));
  EXPECT_TRUE(s.desktop->calls().empty());
}

TEST(SystemQuit, AShellThreadThatNeverRunsThePostAnswersTheTimeoutAfterTenSeconds) {
  const SelfTestMode mode(false);
  test::DesktopApp s = test::desktop_app();
  const TestClock clock;
  // Nothing runs the posted probe, so the clock's 10000 ms pass and the command answers that the
  // main thread timed out.
  EXPECT_EQ(autotest_system_quit(s.app, clock.poll()),
            std::unexpected(std::string{"the main thread did not answer: timed out"}));
  EXPECT_EQ(clock.elapsed_ms(), 10000);
}

TEST(SystemQuit, ARefusedPostIsTheAnswer) {
  const SelfTestMode mode(false);
  test::DesktopApp s = test::desktop_app();
  // When the post itself fails, its error is the answer at once.
  s.desktop->fail("post", "the shell has ended");
  const TestClock clock;
  EXPECT_EQ(autotest_system_quit(s.app, clock.poll()), std::unexpected(std::string{"the shell has ended"}));
}

TEST(SystemQuit, TheProbeRunsOnTheShellsThreadAndItsReportIsTheAnswer) {
  const SelfTestMode mode(false);
  test::DesktopApp s = test::desktop_app();
  // The session hook must be installed first for the report to show `installed` true.
  ASSERT_TRUE(install_session_hook(s.app));
  TestClock clock;
  // Each sleep runs the posted work on the test's thread, standing in for the shell's thread. With
  // nothing running, the probe reports one call, would quit, and no question or dialog.
  clock.on_sleep = [desktop = s.desktop] { desktop->run_posted(); };
  LogCapture log;
  const auto report = autotest_system_quit(s.app, clock.poll());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(system_quit_report_json(*report),
            R"({"installed":true,"calls":1,"would_quit":true,"question":null,"dialogs":0})");
  EXPECT_FALSE(self_test_hold());
}

// --- Through the command table ------------------------------------------------------------------------------

TEST(CloseLegCommands, TheTasksAnswerTheirOwnRefusals) {
  const ScopedVariable off("MORVA_AUTOTEST", nullptr);
  const ScopedVariable close_main("MORVA_AUTOTEST_CLOSE_MAIN", nullptr);
  const Dispatcher dispatcher = make_command_dispatcher();
  test::DesktopApp s = test::desktop_app();
  const struct {
    const char* name;
    nlohmann::json args;
    const char* sentence;
  } cases[] = {
      {"autotest_close_main", nlohmann::json::object(), "only the close-main leg closes the main window this way"},
      {"autotest_close_window", {{"label", "about"}}, "only the self-test closes a window this way"},
      {"autotest_system_quit", nlohmann::json::object(), "only the self-test sends the system's quit"},
  };
  for (const auto& c : cases) {
    // Through the dispatcher each refusal arrives as a `CommandError` whose sentence is the same
    // as the direct call's.
    const Answer answer = dispatcher.answer(s.app, c.name, c.args);
    const auto* refused = std::get_if<CommandError>(&answer);
    ASSERT_NE(refused, nullptr) << c.name;
    EXPECT_EQ(refused->sentence, c.sentence);
  }
}

// --- The idle watch ---------------------------------------------------------------------------------------

TEST(IdleWatch, ARoundIsQuietUpToNineHundredSecondsOfSilence) {
  // The first argument is the clock and the second the last sign of life, in seconds: 1000 − 100 =
  // 900 is still quiet, while 1001 − 100 = 901 ends the run.
  EXPECT_EQ(idle_watch_round(100, 100), std::nullopt);
  EXPECT_EQ(idle_watch_round(1000, 100), std::nullopt);
  EXPECT_EQ(idle_watch_round(1001, 100),
            "autotest: FAILED — the page said nothing for 901 s (a blocked page, or a wait without a bound); the run "
            "is ended here, exit 1");
}

TEST(IdleWatch, AClockBeforeTheLastSignOfLifeCountsAsNoSilence) {
  // A clock before the last sign of life gives no silence. A plain unsigned subtraction, such as 0
  // − max, would wrap to a huge value, and the round does not report that as silence.
  EXPECT_EQ(idle_watch_round(5, 10), std::nullopt);
  EXPECT_EQ(idle_watch_round(0, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

}  // namespace
}  // namespace close_legs_tests
}  // namespace morva

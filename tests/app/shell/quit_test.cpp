/*
 * Tests the quit path. quit_question turns the model's making and exporting flags, track states
 * and made count into the sentence shown before quitting, or no sentence when nothing would be
 * lost. quit_or_ask and on_main_close_requested show at most one dialog at a time, and the session
 * hook holds back or lets go the system's session end. Models are built with model_of and handed
 * to test::desktop_app. Its fake desktop records dialogs, exits, posted work and calls, so tests
 * answer dialogs and run posted work by hand. Several tests hold the state's lock to show that
 * answers come from the model as it stood when the lock was last released. The self-test hold and
 * the menu-replaced flag are set through free functions rather than on a shell, so tests restore
 * them before they end.
 */
#include "app/shell/quit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/menu_actions.hpp"
#include "support/fake_desktop.hpp"
#include "support/lasting_app.hpp"
#include "support/log_capture.hpp"

namespace morva {
namespace {

using test::LogCapture;

constexpr const char* kExportQuestion = "The export is still writing. Quit and leave it unfinished?";
constexpr const char* kOneTrackQuestion = "1 master is still being made. Quit now and it is lost?";

// Each track is default apart from its state. made_count is set directly rather than worked out
// from Done tracks.
Model model_of(bool making, std::vector<TrackState> states, std::uint64_t made, bool exporting) {
  Model model;
  model.making = making;
  model.made_count = made;
  model.exporting = exporting;
  for (const TrackState state : states) {
    Track track;
    track.state = state;
    model.tracks.push_back(std::move(track));
  }
  return model;
}

Model nothing_running() { return Model{}; }
Model making_one() { return model_of(true, {TrackState::Reading, TrackState::Queued}, 0, false); }
Model exporting() { return model_of(false, {TrackState::Done}, 0, true); }

using Shell = test::DesktopApp;

Shell shell_with(Model model) { return test::desktop_app(std::move(model)); }

// The self-test hold for the scope.
struct HeldBySelfTest {
  // The destructor clears the hold even when an ASSERT ends the test early, so the hold does not
  // leak into later tests.
  HeldBySelfTest() { set_self_test_hold(true); }
  ~HeldBySelfTest() { set_self_test_hold(false); }
};

// --- The question ---------------------------------------------------------------------------------------

TEST(QuitQuestion, TheWorkToLoseChoosesTheSentence) {
  using enum TrackState;
  struct Case {
    Model model;
    std::optional<std::string> question;
  };
  // Only Reading and Analysing tracks count as still being made; Queued, Failed and Done do not.
  // For example, Reading, Done, Done, Failed, Queued with made 2 gives "1 master", and the 2 comes
  // from made_count. With making false nothing is asked. An export takes precedence over a make. A
  // make with every track Done gets the last-step sentence.
  const std::vector<Case> cases = {
      {nothing_running(), std::nullopt},
      {model_of(false, {Analysing, Reading}, 0, false), std::nullopt},  // a load, not a make
      {making_one(), kOneTrackQuestion},
      {model_of(true, {Analysing, Analysing, Done}, 1, false),
       "2 masters are still being made. Quit now and those 2 are lost, and so is the 1 already made?"},
      {model_of(true, {Reading, Done, Done, Failed, Queued}, 2, false),
       "1 master is still being made. Quit now and it is lost, and so are the 2 already made?"},
      {model_of(true, {Analysing}, 0, true), kExportQuestion},
      {model_of(true, {Done, Done}, 2, false),
       "The masters are still being made — the last step, choosing the release level. Quit now and every master "
       "is lost?"},
  };
  for (const Case& c : cases) {
    Shell shell = shell_with(c.model);
    EXPECT_EQ(quit_question(*shell.state), c.question);
  }
}

// The model's changes count once its lock is let go; nothing else makes them count.
TEST(QuitQuestion, FollowsEachChangeOnceTheLockIsLetGo) {
  Shell shell = shell_with(nothing_running());
  struct Step {
    void (*change)(Model&);
    std::optional<std::string> question;
  };
  const Step steps[] = {
      {[](Model& m) { m = making_one(); }, kOneTrackQuestion},
      {[](Model& m) {
         m.tracks[0].state = TrackState::Done;
         m.made_count = 1;
       },
       "The masters are still being made — the last step, choosing the release level. Quit now and every master "
       "is lost?"},
      {[](Model& m) { m.exporting = true; }, kExportQuestion},
      {[](Model& m) { m = nothing_running(); }, std::nullopt},
  };
  for (const Step& step : steps) {
    // The lock guard is a temporary, so it is released at the end of this statement, before the
    // question is asked.
    step.change(*shell.state->lock());
    EXPECT_EQ(quit_question(*shell.state), step.question);
  }
}

// A job holding the state through a long step does not hold up the question: the window's thread asks it on
// every close. It answers for the model as it stood when the lock was last let go.
TEST(QuitQuestion, IsAnsweredWhileAJobHoldsTheState) {
  // The question is asked on another thread while this thread holds the lock. Being ready within
  // the bound proves the answer did not wait for it.
  Shell shell = shell_with(making_one());
  // Generous: an answer that has to wait for the lock never comes while it is held.
  constexpr std::chrono::seconds kAnswerBound{60};
  std::future<std::optional<std::string>> asked;
  {
    auto held = shell.state->lock();
    held->making = false;  // half way through the job's change
    asked = std::async(std::launch::async, [&shell] { return quit_question(*shell.state); });
    ASSERT_EQ(asked.wait_for(kAnswerBound), std::future_status::ready) << "the question waited for the lock";
  }
  // The held change (making false) is not seen, so the answer is still the one-track question.
  // Once the block has released the lock, the change counts and nothing is asked.
  EXPECT_EQ(asked.get(), kOneTrackQuestion);
  EXPECT_EQ(quit_question(*shell.state), std::nullopt);
}

// The self-test's report is asked on the window's thread too: it answers while a job holds the state, with the
// question and the states of the model as it stood when the lock was last let go.
TEST(QuitQuestion, TheReportIsAnsweredWhileAJobHoldsTheState) {
  // The report keys are question, menu_replaced, then states. The states are lower-case names in
  // track order, taken from the model as last released.
  Shell shell = shell_with(model_of(true, {TrackState::Analysing, TrackState::Queued}, 0, false));
  // Generous: an answer that has to wait for the lock never comes while it is held.
  constexpr std::chrono::seconds kAnswerBound{60};
  std::future<std::string> asked;
  {
    auto held = shell.state->lock();
    held->tracks[0].state = TrackState::Done;  // half way through the job's change
    held->made_count = 1;
    asked = std::async(std::launch::async,
                       [&shell] { return quit_question_report_json(quit_question_report(*shell.state)); });
    ASSERT_EQ(asked.wait_for(kAnswerBound), std::future_status::ready) << "the report waited for the lock";
  }
  EXPECT_EQ(asked.get(), std::string{R"({"question":")"} + kOneTrackQuestion +
                             R"(","menu_replaced":false,"states":["analysing","queued"]})");
  EXPECT_EQ(quit_question_report_json(quit_question_report(*shell.state)),
            R"({"question":"The masters are still being made — the last step, choosing the release level. Quit now )"
            R"(and every master is lost?","menu_replaced":false,"states":["done","queued"]})");
}

// --- quit_or_ask ----------------------------------------------------------------------------------------

TEST(QuitOrAsk, NothingRunningQuitsAtOnceWithoutADialog) {
  Shell shell = shell_with(nothing_running());
  LogCapture log;
  quit_or_ask(shell.app);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[quit] nothing running: quit"}));
  // Quitting with nothing running exits with code 0 and shows no dialog.
  EXPECT_EQ(shell.desktop->exits(), (std::vector<int>{0}));
  EXPECT_TRUE(shell.desktop->dialogs().empty());
}

TEST(QuitOrAsk, OneDialogAtATimeAndItsAnswers) {
  Shell shell = shell_with(making_one());
  const std::uint32_t asked_before = quit_questions_asked();
  LogCapture log;
  quit_or_ask(shell.app);
  // The dialog is still open, so this call shows nothing, logs nothing and is not counted in
  // quit_questions_asked.
  quit_or_ask(shell.app);  // Ctrl+Q again while the dialog is open: dropped without a word
  ASSERT_EQ(shell.desktop->dialogs().size(), 1u);
  EXPECT_EQ(shell.desktop->dialogs()[0].title, "Quit Brindlow?");
  EXPECT_EQ(shell.desktop->dialogs()[0].text, kOneTrackQuestion);
  EXPECT_TRUE(quit_dialog_open());
  EXPECT_EQ(quit_questions_asked() - asked_before, 1u);

  // Answering false keeps going: no exit, and the make is left running.
  shell.desktop->answer_dialog(false);
  EXPECT_FALSE(quit_dialog_open());
  EXPECT_TRUE(shell.desktop->exits().empty());
  EXPECT_TRUE(shell.state->lock()->making);

  quit_or_ask(shell.app);
  ASSERT_EQ(shell.desktop->dialogs().size(), 2u);
  shell.desktop->answer_dialog(true);
  EXPECT_FALSE(quit_dialog_open());
  EXPECT_EQ(shell.desktop->exits(), (std::vector<int>{0}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             std::string{"[quit] asked: "} + kOneTrackQuestion,
                             "[quit] answer: keep going",
                             std::string{"[quit] asked: "} + kOneTrackQuestion,
                             "[quit] answer: quit",
                         }));
}

// While the dialog stands the make goes on: its counts follow the work, and once nothing would be lost the last
// question stays as it was shown.
TEST(QuitOrAsk, TheDialogsCountsFollowTheWorkWhileItStands) {
  using enum TrackState;
  // Reading, Queued, Queued, Queued with nothing made: one master is in progress.
  Shell shell = shell_with(model_of(true, {Reading, Queued, Queued, Queued}, 0, false));
  LogCapture log;
  quit_or_ask(shell.app);
  ASSERT_EQ(shell.desktop->dialogs().size(), 1u);
  ASSERT_EQ(shell.desktop->dialogs()[0].text, kOneTrackQuestion);
  struct Step {
    void (*change)(Model&);
    std::string shown;
  };
  const std::string three_made =
      "1 master is still being made. Quit now and it is lost, and so are the 3 already made?";
  // The shown text is worked out again after each change. Step one: Analysing and Reading with 1
  // made. Step two: 1 in progress with 3 made. Step three has nothing running; instead of dropping
  // the text, the dialog keeps the last question.
  const Step steps[] = {
      {[](Model& m) {
         m.tracks[0].state = Done;
         m.tracks[1].state = Analysing;
         m.tracks[2].state = Reading;
         m.made_count = 1;
       },
       "2 masters are still being made. Quit now and those 2 are lost, and so is the 1 already made?"},
      {[](Model& m) {
         m.tracks[1].state = Done;
         m.tracks[2].state = Done;
         m.tracks[3].state = Analysing;
         m.made_count = 3;
       },
       three_made},
      {[](Model& m) { m = nothing_running(); }, three_made},
  };
  for (const Step& step : steps) {
    step.change(*shell.state->lock());
    EXPECT_EQ(shell.desktop->follow_dialog(), step.shown);
  }
  EXPECT_EQ(shell.desktop->dialogs().size(), 1u);
  // Closing the dialog leaves quit_dialog_open() false for the tests that follow.
  shell.desktop->answer_dialog(false);
}

// Under the hold the question is counted and logged, but no dialog is shown and none is marked
// open.
TEST(QuitOrAsk, TheSelfTestHoldCountsTheQuestionButShowsNoDialog) {
  Shell shell = shell_with(exporting());
  const std::uint32_t asked_before = quit_questions_asked();
  const HeldBySelfTest held;
  LogCapture log;
  quit_or_ask(shell.app);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string{"[quit] asked: "} + kExportQuestion,
                                                   "[quit] self-test: the dialog is not shown"}));
  EXPECT_TRUE(shell.desktop->dialogs().empty());
  EXPECT_FALSE(quit_dialog_open());
  EXPECT_EQ(quit_questions_asked() - asked_before, 1u);
}

TEST(QuitOrAsk, WithoutAWindowNothingHappens) {
  test::LastingApp lasting = test::lasting_app(making_one());
  LogCapture log;
  // With the handle's third field null, nothing is logged and no dialog opens, even though a make
  // is running.
  quit_or_ask(AppHandle{&lasting.state, &lasting.sink, nullptr});
  EXPECT_EQ(log.finish(), "");
  EXPECT_FALSE(quit_dialog_open());
}

// --- the main window's close ----------------------------------------------------------------------------

TEST(MainWindowClose, DuringAMakeTheWindowStaysAndTheDialogShows) {
  Shell shell = shell_with(making_one());
  LogCapture log;
  // Returning false keeps the window open while the dialog is shown. Answering "keep going" leaves
  // the window, the make and the process as they were.
  EXPECT_FALSE(on_main_close_requested(shell.app));
  ASSERT_EQ(shell.desktop->dialogs().size(), 1u);
  shell.desktop->answer_dialog(false);  // "Keep going"
  EXPECT_TRUE(shell.desktop->has_window(kMainWindowLabel));
  EXPECT_TRUE(shell.state->lock()->making);
  EXPECT_TRUE(shell.desktop->exits().empty());
}

TEST(MainWindowClose, WithNothingToLoseTheCloseGoesOn) {
  Shell shell = shell_with(nothing_running());
  LogCapture log;
  // Returning true lets the close go on, with no dialog and no log line.
  EXPECT_TRUE(on_main_close_requested(shell.app));
  EXPECT_TRUE(shell.desktop->dialogs().empty());
  EXPECT_EQ(log.finish(), "");
}

// --- the session end ------------------------------------------------------------------------------------

TEST(SessionHook, InstalledOnceOnTheMainWindow) {
  Shell shell = shell_with(nothing_running());
  ASSERT_TRUE(install_session_hook(shell.app).has_value());
  // A second install succeeds without calling the desktop again.
  ASSERT_TRUE(install_session_hook(shell.app).has_value());
  EXPECT_EQ(shell.desktop->count_calls("install_session_hook"), 1u);
  EXPECT_TRUE(shell.desktop->session_hook_installed());

  Shell refused = shell_with(nothing_running());
  refused.desktop->fail("install_session_hook", "no session manager");
  // The desktop's failure message is passed through as the error.
  EXPECT_EQ(install_session_hook(refused.app).error(), "no session manager");

  Shell windowless = shell_with(nothing_running());
  windowless.desktop->close_window(kMainWindowLabel);
  // A closed main window and an empty AppHandle both fail with the same message.
  EXPECT_EQ(install_session_hook(windowless.app).error(), "there is no main window");
  EXPECT_EQ(install_session_hook(AppHandle{}).error(), "there is no main window");
}

TEST(SessionHook, NothingRunningLetsTheSessionEnd) {
  Shell shell = shell_with(nothing_running());
  ASSERT_TRUE(install_session_hook(shell.app).has_value());
  const std::uint32_t calls_before = session_end_calls();
  LogCapture log;
  // Nothing running: the query agrees, releases the session end once and posts nothing. Each query
  // is counted in session_end_calls.
  EXPECT_EQ(shell.desktop->query_session_end(), true);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[quit] the system asked to end the session; nothing running: end"}));
  EXPECT_EQ(shell.desktop->count_calls("release_session_end"), 1u);
  EXPECT_EQ(shell.desktop->run_posted(), 0u);
  EXPECT_TRUE(shell.desktop->dialogs().empty());
  EXPECT_EQ(session_end_calls() - calls_before, 1u);
}

TEST(SessionHook, DuringAnExportTheEndIsHeldAndTheQuestionQueued) {
  Shell shell = shell_with(exporting());
  ASSERT_TRUE(install_session_hook(shell.app).has_value());
  LogCapture log;
  // The query refuses, gives the question as the reason, and shows no dialog from inside the
  // query. The question is posted instead, and run_posted shows it.
  EXPECT_EQ(shell.desktop->query_session_end(), false);
  EXPECT_EQ(shell.desktop->session_end_reason(), kExportQuestion);
  EXPECT_TRUE(shell.desktop->dialogs().empty());  // not from inside the query

  EXPECT_EQ(shell.desktop->run_posted(), 1u);
  ASSERT_EQ(shell.desktop->dialogs().size(), 1u);
  EXPECT_EQ(shell.desktop->dialogs()[0].text, kExportQuestion);
  // A second query while the dialog is open refuses again; its quit request is dropped.
  EXPECT_EQ(shell.desktop->query_session_end(), false);
  EXPECT_EQ(shell.desktop->run_posted(), 1u);
  EXPECT_EQ(shell.desktop->dialogs().size(), 1u);
  shell.desktop->answer_dialog(false);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[quit] the system asked to end the session (log-off, restart or shutdown): held",
                             std::string{"[quit] asked: "} + kExportQuestion,
                             "[quit] the system asked to end the session (log-off, restart or shutdown): held",
                             "[quit] answer: keep going",
                         }));
}

TEST(SessionHook, AReasonOrAQueueThatFailsIsLoggedAndTheEndStillRefused) {
  Shell shell = shell_with(exporting());
  ASSERT_TRUE(install_session_hook(shell.app).has_value());
  shell.desktop->fail("hold_session_end", "inhibit refused");
  shell.desktop->fail("post", "the loop has ended");
  LogCapture log;
  // Both failures are logged in order after "held". The end is still refused, and no dialog
  // appears because the question was never posted.
  EXPECT_EQ(shell.desktop->query_session_end(), false);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[quit] the system asked to end the session (log-off, restart or shutdown): held",
                             "[quit] the reason was not given to the session manager: inhibit refused",
                             "[quit] the question was not queued: the loop has ended",
                         }));
  EXPECT_TRUE(shell.desktop->dialogs().empty());
}

TEST(SessionHook, TheSelfTestHoldNeverLetsTheSessionEnd) {
  Shell shell = shell_with(nothing_running());
  ASSERT_TRUE(install_session_hook(shell.app).has_value());
  const HeldBySelfTest held;
  LogCapture log;
  // Nothing would be lost, but the hold still refuses: release_session_end is not called and there
  // is no exit.
  EXPECT_EQ(shell.desktop->query_session_end(), false);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[quit] the system asked to end the session; nothing running: "
                                                   "would end (self-test: held)"}));
  EXPECT_EQ(shell.desktop->count_calls("release_session_end"), 0u);
  EXPECT_TRUE(shell.desktop->exits().empty());
}

// --- the probe and the records --------------------------------------------------------------------------

TEST(ProbeSessionHook, ReportsWhatTheHookAnsweredAcrossTheProbe) {
  {
    Shell shell = shell_with(nothing_running());
    // Without an installed hook, the probe reports no calls and would_quit false.
    EXPECT_EQ(system_quit_report_json(probe_session_hook(shell.app)),
              R"({"installed":false,"calls":0,"would_quit":false,"question":null,"dialogs":0})");
  }
  {
    Shell shell = shell_with(nothing_running());
    ASSERT_TRUE(install_session_hook(shell.app).has_value());
    shell.desktop->close_window(kMainWindowLabel);
    // Once the main window is gone, the probe no longer reports the hook as installed.
    EXPECT_FALSE(probe_session_hook(shell.app).installed);
  }
  {
    Shell shell = shell_with(nothing_running());
    ASSERT_TRUE(install_session_hook(shell.app).has_value());
    LogCapture log;
    EXPECT_EQ(system_quit_report_json(probe_session_hook(shell.app)),
              R"({"installed":true,"calls":1,"would_quit":true,"question":null,"dialogs":0})");
    // The probe reports that the session would end, but nothing exits.
    EXPECT_TRUE(shell.desktop->exits().empty());
  }
  {
    Shell shell = shell_with(exporting());
    ASSERT_TRUE(install_session_hook(shell.app).has_value());
    LogCapture log;
    const SystemQuitReport report = probe_session_hook(shell.app);
    // The report counts one dialog, yet the fake shows none and has nothing left to run, and both
    // the self-test hold and the open-dialog flag are off afterwards.
    EXPECT_EQ(system_quit_report_json(report),
              std::string{R"({"installed":true,"calls":1,"would_quit":false,"question":")"} + kExportQuestion +
                  R"(","dialogs":1})");
    EXPECT_TRUE(shell.desktop->dialogs().empty());
    EXPECT_EQ(shell.desktop->run_posted(), 0u);
    EXPECT_FALSE(self_test_hold());
    EXPECT_FALSE(quit_dialog_open());
  }
}

TEST(QuitReports, KeysInTheirOrder) {
  // The keys stay in the order closed, dialogs, question. An absent question is written as null.
  EXPECT_EQ(close_window_report_json({.closed = false, .dialogs = 1, .question = kExportQuestion}),
            std::string{R"({"closed":false,"dialogs":1,"question":")"} + kExportQuestion + R"("})");
  EXPECT_EQ(close_window_report_json({.closed = true, .dialogs = 0, .question = std::nullopt}),
            R"({"closed":true,"dialogs":0,"question":null})");

  Shell shell = shell_with(model_of(true, {TrackState::Done, TrackState::Analysing, TrackState::Queued}, 1, false));
  // The flag is read when the report is built, and it is cleared right after so later tests see
  // false.
  set_menu_replaced(true);
  const QuitQuestionReport report = quit_question_report(*shell.state);
  set_menu_replaced(false);
  EXPECT_EQ(quit_question_report_json(report),
            R"({"question":"1 master is still being made. Quit now and it is lost, and so is the 1 already made?",)"
            R"("menu_replaced":true,"states":["done","analysing","queued"]})");
  // An empty report gives null, false and an empty states list.
  EXPECT_EQ(quit_question_report_json({}), R"({"question":null,"menu_replaced":false,"states":[]})");
}

}  // namespace
}  // namespace morva

/*
 * Joins every road to the application's end in one routine: quit_or_ask ends at once when
 * quit_question finds nothing at stake, and otherwise shows a single dialog whose answer may end
 * the application. The main window's close and the session-end hook both lead into quit_or_ask;
 * the hook holds the session end and queues the question on the shell's thread. File-scope atomics
 * hold the open-dialog flag, the self-test hold and two counters, and the last session-end answer
 * is kept under its own mutex so that probe_session_hook can read what the hook decided. The
 * report functions turn these records into JSON field by field.
 */
#include "app/shell/quit.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "app/engine/busy_words.hpp"
#include "app/engine/diagnostics.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/small_windows.hpp"
#include "app/state/json_fields.hpp"

namespace morva {
namespace {

constexpr std::string_view kQuitTag = "quit";
constexpr int kQuitExitCode = 0;

constexpr std::string_view kNothingRunningText = "nothing running: quit";
constexpr std::string_view kDialogHeldText = "self-test: the dialog is not shown";
constexpr std::string_view kSessionEndHeldBySelfTestText =
    "the system asked to end the session; nothing running: would end (self-test: held)";
constexpr std::string_view kSessionEndAllowedText = "the system asked to end the session; nothing running: end";
constexpr std::string_view kSessionEndHeldText =
    "the system asked to end the session (log-off, restart or shutdown): held";

// Set by the one caller that gets through to the dialog, and cleared by the answer callback or
// when the self-test holds the dialog back.
std::atomic<bool> dialog_open{false};
std::atomic<std::uint32_t> questions_asked{0};
std::atomic<std::uint32_t> session_end_queries{0};
std::atomic<bool> hold{false};

// The last session-end query the hook answered. Its own mutex, never held together with the state lock.
struct SessionEndRecord {
  // Whether the hook answered since the record was last reset; a default record tells the probe
  // that no query reached the hook.
  bool asked = false;
  std::optional<std::string> question;
  bool would_quit = false;
};

// Function-local statics are created on first use, so the mutex and the record exist before any
// thread calls them.
std::mutex& session_end_mutex() {
  static std::mutex mutex;
  return mutex;
}
SessionEndRecord& last_session_end() {
  static SessionEndRecord record;
  return record;
}

void remember_session_end(SessionEndRecord record) {
  std::lock_guard lock(session_end_mutex());
  last_session_end() = std::move(record);
}

SessionEndRecord recalled_session_end() {
  std::lock_guard lock(session_end_mutex());
  return last_session_end();
}

}  // namespace

namespace {

std::optional<std::string> question_for(const WorkAtStake& work) {
  return quit_dialog_text(work.making, work.in_progress, work.made, work.exporting);
}

}  // namespace

std::optional<std::string> quit_question(AppState& state) { return question_for(state.published_work_at_stake()); }

void quit_or_ask(const AppHandle& app) {
  // With no desktop or no state the request is dropped without a log line.
  if (app.desktop == nullptr || app.state == nullptr) return;
  const std::optional<std::string> question = quit_question(*app.state);
  if (!question) {
    log_event(kQuitTag, kNothingRunningText);
    app.desktop->exit(kQuitExitCode);
    return;
  }
  // One dialog at a time, whoever asks: the exchange lets exactly one caller through.
  if (dialog_open.exchange(true)) return;
  log_event(kQuitTag, fmt::format("asked: {}", *question));
  questions_asked.fetch_add(1);
  if (hold.load()) {
    log_event(kQuitTag, kDialogHeldText);
    // Clearing the flag here lets the next request through, since no callback will ever clear it.
    dialog_open.store(false);
    return;
  }
  Desktop* desktop = app.desktop;
  AppState* state = app.state;
  // The first lambda runs on the answer and clears the flag before it may exit; the second lets
  // the shown text be asked for again while the dialog stands.
  desktop->ask(
      kQuitDialogTitle, *question,
      [desktop](bool quit) {
        dialog_open.store(false);
        log_event(kQuitTag, fmt::format("answer: {}", quit ? "quit" : "keep going"));
        if (quit) desktop->exit(kQuitExitCode);
      },
      // The counts follow the work while the question stands; once nothing would be lost the last question
      // stays as it was shown.
      [state] { return quit_question(*state); });
}

bool on_main_close_requested(const AppHandle& app) {
  // The close goes on at once when there is no state or nothing is at stake; otherwise the window
  // stays and the dialog is asked for.
  if (app.state == nullptr || !quit_question(*app.state)) return true;
  quit_or_ask(app);
  return false;
}

void on_main_destroyed(const AppHandle& app) { close_small_windows(app); }

std::expected<void, std::string> install_session_hook(const AppHandle& app) {
  if (app.desktop == nullptr || !app.desktop->has_window(kMainWindowLabel)) {
    return std::unexpected(std::string{kNoMainWindowForHook});
  }
  // A hook that is already installed is kept, and the call counts as success without installing
  // this handle's.
  if (app.desktop->session_hook_installed()) return {};
  return app.desktop->install_session_hook([app] { return on_session_end_query(app); });
}

bool on_session_end_query(const AppHandle& app) {
  if (app.desktop == nullptr || app.state == nullptr) return true;
  const std::optional<std::string> question = quit_question(*app.state);
  // The record is stored before the counter is raised, so a probe that sees the new count also
  // finds this answer.
  remember_session_end({.asked = true, .question = question, .would_quit = !question});
  session_end_queries.fetch_add(1);

  if (!question) {
    // With nothing at stake the self-test hold still refuses the end and only logs what would have
    // happened, so that the probe never ends the session.
    if (hold.load()) {
      log_event(kQuitTag, kSessionEndHeldBySelfTestText);
      return false;
    }
    log_event(kQuitTag, kSessionEndAllowedText);
    app.desktop->release_session_end();
    return true;
  }

  log_event(kQuitTag, kSessionEndHeldText);
  // When the reason cannot be passed to the session manager, that is only logged; the end is still
  // held and the question still asked.
  if (auto held = app.desktop->hold_session_end(*question); !held) {
    log_event(kQuitTag, fmt::format("the reason was not given to the session manager: {}", held.error()));
  }
  // Under the hold quit_or_ask runs right away, so the probe sees its question counted and its log
  // line written before it reads them; otherwise it is posted to the shell's thread, and a failed
  // post is only logged.
  if (hold.load()) {
    quit_or_ask(app);
  } else if (auto queued = app.desktop->post([app] { quit_or_ask(app); }); !queued) {
    log_event(kQuitTag, fmt::format("the question was not queued: {}", queued.error()));
  }
  return false;
}

void set_self_test_hold(bool held) { hold.store(held); }
bool self_test_hold() { return hold.load(); }
std::uint32_t quit_questions_asked() { return questions_asked.load(); }
std::uint32_t session_end_calls() { return session_end_queries.load(); }
bool quit_dialog_open() { return dialog_open.load(); }

QuitQuestionReport quit_question_report(AppState& state) {
  QuitQuestionReport report;
  // The flag is read from its atomic, separately from the published copy below.
  report.menu_replaced = menu_replaced();
  // The question and the states from one published copy, read at one instant without the state lock: the
  // report never waits for a job that holds it.
  const PublishedWork published = state.published_work();
  report.question = question_for(published.work);
  // States are turned into words in the copy's track order, one word per track.
  for (const TrackState track : published.states) report.states.push_back(track_state_word(track));
  return report;
}

namespace {

constexpr std::array kQuitQuestionFields{
    json_field<&QuitQuestionReport::question>("question"),
    json_field<&QuitQuestionReport::menu_replaced>("menu_replaced"),
    json_field<&QuitQuestionReport::states>("states"),
};

constexpr std::array kCloseWindowFields{
    json_field<&CloseWindowReport::closed>("closed"),
    json_field<&CloseWindowReport::dialogs>("dialogs"),
    json_field<&CloseWindowReport::question>("question"),
};

constexpr std::array kSystemQuitFields{
    json_field<&SystemQuitReport::installed>("installed"),   json_field<&SystemQuitReport::calls>("calls"),
    json_field<&SystemQuitReport::would_quit>("would_quit"), json_field<&SystemQuitReport::question>("question"),
    json_field<&SystemQuitReport::dialogs>("dialogs"),
};

}  // namespace

std::string quit_question_report_json(const QuitQuestionReport& report) {
  return fields_json(report, kQuitQuestionFields);
}

std::string close_window_report_json(const CloseWindowReport& report) {
  return fields_json(report, kCloseWindowFields);
}

std::string system_quit_report_json(const SystemQuitReport& report) { return fields_json(report, kSystemQuitFields); }

SystemQuitReport probe_session_hook(const AppHandle& app) {
  SystemQuitReport report;
  // Installed only when the main window exists and its desktop reports a hook.
  report.installed = has_window(app, kMainWindowLabel) && app.desktop->session_hook_installed();
  const std::uint32_t calls_before = session_end_calls();
  const std::uint32_t dialogs_before = quit_questions_asked();
  // Resetting the record first means a probe in which the hook was never called reports would_quit
  // false and a null question.
  remember_session_end({});
  if (report.installed) {
    // The hold stays set only across the query, so its refusal and the held-back dialog touch
    // nothing beyond this probe.
    set_self_test_hold(true);
    app.desktop->query_session_end();
    set_self_test_hold(false);
  }
  const SessionEndRecord record = recalled_session_end();
  // Counter differences across the probe give only what this query did, whatever earlier queries
  // and questions counted.
  report.calls = session_end_calls() - calls_before;
  report.dialogs = quit_questions_asked() - dialogs_before;
  report.would_quit = record.asked && record.would_quit;
  report.question = record.asked ? record.question : std::nullopt;
  return report;
}

}  // namespace morva

#pragma once
// The one road to the end of the application while work may be running: the menu's Quit, a close of the
// main window and the session's end all ask the same question, in one dialog at a time, and end the
// application at once when nothing would be lost. Also the records the self-test inspects those roads with.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"

namespace morva {

// The question to ask before quitting, or none when nothing would be lost, worded by quit_dialog_text from
// the work at stake as the model stood when its lock was last let go: it never waits for a job that holds
// the lock, so the window's thread can always ask it.
std::optional<std::string> quit_question(AppState& state);

// Quits at once (exit code 0) when nothing would be lost; otherwise shows the quit dialog unless one is
// already open (a request while it is open is dropped without a word) or the self-test holds it back.
// Without a window there is nothing to ask with and nothing to end: it does nothing.
void quit_or_ask(const AppHandle& app);

inline constexpr std::string_view kQuitDialogTitle = "Quit Brindlow?";

// The main window's close: answers whether the close may go on. With work to lose the window stays and
// the quit dialog is asked for instead.
bool on_main_close_requested(const AppHandle& app);
// The main window is gone: the small windows go with it.
void on_main_destroyed(const AppHandle& app);

// Installs the hook that answers the session manager's "may the session end?" with the quit question.
// The first handle installed on a window's desktop is the one the hook keeps.
std::expected<void, std::string> install_session_hook(const AppHandle& app);
inline constexpr std::string_view kNoMainWindowForHook = "there is no main window";

// The hook's answer to a session-end query: true lets the session end. With work to lose the end is held
// with the question as the reason shown to the user, and the quit routine is queued on the shell's thread.
bool on_session_end_query(const AppHandle& app);

// Self-test controls and readings. While the hold is set no quit dialog is shown and the session end is
// never allowed.
void set_self_test_hold(bool hold);
bool self_test_hold();
// Questions accepted by the quit routine (shown, or held back by the self-test).
std::uint32_t quit_questions_asked();
// Session-end queries the hook answered.
std::uint32_t session_end_calls();
bool quit_dialog_open();

// Records of the self-test's quit checks; a question is null in JSON when there is none.
struct QuitQuestionReport {
  std::optional<std::string> question;
  bool menu_replaced = false;
  std::vector<std::string_view> states;  // one state word per track, in list order
};

struct CloseWindowReport {
  bool closed = false;
  std::uint32_t dialogs = 0;
  std::optional<std::string> question;
};

struct SystemQuitReport {
  bool installed = false;
  std::uint32_t calls = 0;
  bool would_quit = false;
  std::optional<std::string> question;
  std::uint32_t dialogs = 0;
};

// The question, the menu-replaced flag and the tracks' states as the model stood when its lock was last let
// go, question and states read at one instant; it never waits for the state lock.
QuitQuestionReport quit_question_report(AppState& state);

std::string quit_question_report_json(const QuitQuestionReport& report);
std::string close_window_report_json(const CloseWindowReport& report);
std::string system_quit_report_json(const SystemQuitReport& report);

// Asks the installed hook as the session manager would, with the self-test hold set so that nothing ends
// and no dialog shows, and reports what it answered and counted across the probe.
SystemQuitReport probe_session_hook(const AppHandle& app);

}  // namespace morva

#pragma once
// How a self-test run proves the way the window ends, and how it is kept from hanging: the close-main leg
// (the main window closed as a person closes it, a watcher for the two ways the end can fail to come and
// the verdict at the application's exit), the close of one window with what the close asked, the system's
// end-of-session query sent to the window, the idle watch that ends a run whose page went silent, and the
// main window's placement on the primary monitor for the run. Verdicts are "autotest: …" lines on
// standard error.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/quit.hpp"
#include "app/shell/small_windows.hpp"
#include "app/state/app_state.hpp"

namespace morva {

inline constexpr std::string_view kCloseMainWorker = "close-main";
inline constexpr std::string_view kIdleWatchWorker = "idle watch";

// The close-main leg's two flags; each only ever goes from false to true. The process keeps one pair
// (`close_main_flags`); tests make their own.
struct CloseMainFlags {
  // Set just before the leg asks the main window to close.
  std::atomic<bool> requested{false};
  // Claimed, by an exchange, by whoever prints the leg's verdict first: it is printed exactly once.
  std::atomic<bool> reported{false};
};
CloseMainFlags& close_main_flags();

// The labels of the main, settings and about windows that exist, in that order, as
// ["main", "settings", "about"].
std::string windows_open_text(Desktop& desktop);

// Under the self-test (MORVA_AUTOTEST present), places the main window on the primary monitor on a thread
// of its own, `phase` naming the moment in its "[screen …]" line; nothing otherwise.
void start_self_test(const AppHandle& app, std::string phase);
// The phase named after the self-test resized the page to width × height.
std::string resized_phase(double width, double height);

// Closes the main window as a person would, after opening the settings and about windows, and starts the
// watcher; refuses unless MORVA_AUTOTEST_CLOSE_MAIN is given and nothing is running. `clock` paces the
// waits here and in the watcher.
std::expected<void, std::string> autotest_close_main(const AppHandle& app, CloseMainFlags& flags = close_main_flags(),
                                                     const PollClock& clock = real_poll_clock());

// The watcher's body: the main window must go within 5 s and every window within 3 s after it. A failure
// prints the leg's verdict (unless one was printed) and asks the application to exit with code 1.
void close_main_watcher(const AppHandle& app, CloseMainFlags& flags, const PollClock& clock = real_poll_clock());
// Starts the watcher on a thread of its own under the worker guard.
void start_close_main_watcher(const AppHandle& app, CloseMainFlags& flags, const PollClock& clock = real_poll_clock());

// At the application's exit without a code (its last window closed): the leg's verdict, when the leg
// asked for the close and none was printed. Answers the exit code to record: 1 when a window was still
// open, else none.
std::optional<int> close_main_outcome(const AppHandle& app, CloseMainFlags& flags = close_main_flags());
// At an exit that carries `code`: a close-main leg that printed no verdict yet has been cut short, which
// is a failure (code 1) and is said so; otherwise `code` stands.
int close_main_exit_code(int code, CloseMainFlags& flags = close_main_flags());

// Closes window `label` as a person would (opening a small one first) and reports whether it went, how
// many quit questions the close raised and the quit question of the moment.
std::expected<CloseWindowReport, std::string> autotest_close_window(const AppHandle& app, const std::string& label,
                                                                    const PollClock& clock = real_poll_clock());

// Runs the session hook's probe on the shell's thread and waits up to 10 s for its report.
std::expected<SystemQuitReport, std::string> autotest_system_quit(const AppHandle& app,
                                                                  const PollClock& clock = real_poll_clock());

// How long the page may say nothing before the idle watch ends the run.
inline constexpr std::uint64_t kIdleBoundSeconds = 900;
// One round of the idle watch, with the page's last sign of life and now on the same monotonic clock
// (whole seconds): the failure line's text when the page has been silent for more than 900 s, else none.
// A `now` before `last` counts as no silence.
std::optional<std::string> idle_watch_round(std::uint64_t now, std::uint64_t last);
// The idle watch's loop: a round every 30 s; a failure is written and ends the process with code 1 at
// once, without the shell's shutdown. Never returns.
[[noreturn]] void idle_watch();
// Starts the idle watch on a detached thread.
void start_idle_watch();

}  // namespace morva

#pragma once
// The window system as the application's own code sees it: labelled windows with their sizes and
// monitors, the quit dialog, the clipboard, links, the session end and the end of the process. The
// desktop shell implements it over GTK; tests fake it. Every call may come from any thread: the
// implementation carries window work to the thread that owns the windows.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/windows.hpp"
#include "app/state/app_state.hpp"

namespace morva {

// Window operations answer nothing or the shell's error text.
using ShellDone = std::expected<void, std::string>;

class Desktop : public EventSink {
 public:
  // What a new window is built from: its label, its page, title, logical size and minimum, and, when
  // the caller computed one, its logical position (otherwise the shell places it).
  struct NewWindow {
    std::string label;
    std::string page;
    std::string title;
    LogicalSize size;
    std::optional<LogicalSize> minimum;
    std::optional<LogicalPosition> position;
  };

  virtual bool has_window(std::string_view label) = 0;
  virtual ShellDone create_window(const NewWindow& window) = 0;
  virtual ShellDone show_window(std::string_view label) = 0;
  virtual ShellDone focus_window(std::string_view label) = 0;
  // Destroys the window outright: no close handler runs.
  virtual ShellDone close_window(std::string_view label) = 0;
  // Asks the window to close as a person closing it does: its close handler runs first (the main
  // window's keeps it open while work would be lost). Returns once the close is answered: the window has
  // gone, or its handler kept it.
  virtual ShellDone request_close(std::string_view label) = 0;
  // Holds the window above the others.
  virtual ShellDone keep_above(std::string_view label) = 0;

  // Geometry, physical pixels unless said otherwise.
  virtual std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size(std::string_view label) = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
  virtual ShellDone move_window(std::string_view label, PhysicalPosition position) = 0;
  virtual ShellDone set_size(std::string_view label, double logical_width, double logical_height) = 0;
  virtual ShellDone set_minimum_size(std::string_view label, double logical_width, double logical_height) = 0;
  // The monitor a window is on, or the primary one; none when the display names none.
  virtual std::expected<std::optional<MonitorInfo>, std::string> current_monitor(std::string_view label) = 0;
  virtual std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() = 0;

  // A warning message dialog with the buttons "Quit" (the confirming one) and "Keep going". Returns at
  // once; `answer` runs later, once, on the shell's thread, with true only for "Quit". While the dialog
  // stands the shell asks `follow` again and again, on its thread, and shows the text it answers in place of
  // `text` (none keeps the text shown): the question tells the work as it is, not as it was when asked.
  virtual void ask(std::string_view title, std::string_view text, std::function<void(bool quit)> answer,
                   std::function<std::optional<std::string>()> follow) = 0;

  virtual ShellDone copy_to_clipboard(std::string_view text) = 0;
  // --- What the self-test reads back and changes of the windows ---
  // The clipboard's text as it is now, read while this process may still own it; the shell's error when
  // there is no clipboard or it holds nothing that reads as text.
  virtual std::expected<std::string, std::string> clipboard_text() = 0;
  virtual ShellDone hide_window(std::string_view label) = 0;
  virtual std::expected<bool, std::string> window_visible(std::string_view label) = 0;
  // Hands a link (web or mail) to the desktop's default program; the program is not waited for.
  virtual ShellDone open_uri(std::string_view uri) = 0;

  // The session end: `on_query_end` runs on the shell's thread each time the session manager asks
  // whether the session may end (log-off, restart, shutdown) and answers true to let it end. While
  // it refuses, the end is held with a reason shown to the user; `release_session_end` lets it go.
  virtual ShellDone install_session_hook(std::function<bool()> on_query_end) = 0;
  virtual bool session_hook_installed() = 0;
  virtual ShellDone hold_session_end(std::string_view reason) = 0;
  virtual void release_session_end() = 0;
  // Asks the session hook now, as the session manager would, and answers what the hook answered;
  // none when no hook is installed. Runs on the shell's thread.
  virtual std::optional<bool> query_session_end() = 0;

  // Runs `work` later on the shell's thread.
  virtual ShellDone post(std::function<void()> work) = 0;

  // Ends the application; the process exits with `code`.
  virtual void exit(int code) = 0;

  // --- Window pictures ---
  // Writes what the window's page shows into a PNG file at `path`, waiting for it a bounded time; the
  // shell's or the system's error text when it could not.
  virtual ShellDone capture_window(std::string_view label, std::string_view path) = 0;
};

// Whether the application shows a window of that label; never without a desktop (on the command line).
inline bool has_window(const AppHandle& app, std::string_view label) {
  return app.desktop != nullptr && app.desktop->has_window(label);
}

}  // namespace morva

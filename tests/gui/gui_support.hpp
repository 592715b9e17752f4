#pragma once
// The window tests run the desktop application in a child process on the test's own X display (the
// test program runs under xvfb-run), drive it with keys and script, and read its log and exit status.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/shell/gtk/gtk_desktop.hpp"
#include "app/shell/gtk/run_desktop.hpp"

namespace morva::gui {

// The bounds of the window tests' waits. A quiet machine shows a page in about two seconds; a loaded
// two-core one has taken over twenty, so every bound is minutes: a wait ends as soon as its condition holds.
inline constexpr std::chrono::seconds kWindowPatience{300};
inline constexpr std::chrono::seconds kRunPatience{900};
// A web process may take many seconds to start on a loaded machine, a make a minute or more.
inline constexpr std::chrono::minutes kPageBound{3};
inline constexpr std::chrono::minutes kMakeBound{5};

// A child process running the application; its standard error (the log) goes to a file.
class Child {
 public:
  Child(std::function<int()> body, const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status; none when the child had not ended within `timeout` (it is then killed, and the log
  // says what was waited for).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // The log so far.
  std::string log() const;
  // Waits until the log holds `text`; after `timeout`, a failure naming the line waited for.
  testing::AssertionResult wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::optional<int> status_;
};

// run_desktop with the hooks, as the body of a Child.
std::function<int()> desktop_body(DesktopTestHooks hooks, std::vector<std::string> args = {});

// Runs `fn` once the window's page has finished loading.
void when_loaded(GtkDesktop& desktop, std::string_view label, std::function<void()> fn);
// Runs an async JavaScript function body in a window's page and hands its result, as a string, to `done`
// (an exception's message prefixed with "error: ").
void run_script(GtkDesktop& desktop, std::string_view label, std::string_view body,
                std::function<void(std::string)> done);

// The start of a page script that waits: `sleep` and `until` (a test polled until it holds or `ms` pass).
inline constexpr std::string_view kPageUntil = R"JS(
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test, ms) => {
    const end = performance.now() + ms;
    while (!test() && performance.now() < end) await sleep(50);
    return Boolean(test());
  };
)JS";

// Loads each page key (a name under "app://ui/") in a view of its own and hands over, as JSON text, each
// key's status, content type and bytes.
void load_each(GtkDesktop& desktop, std::vector<std::string> keys, std::function<void(std::string)> done);

// Writes a line to the log (standard error) at once.
void say(std::string_view line);

// The window id of the first window with exactly this title, waiting up to `timeout` (then none, and a line
// on the standard error names the window waited for).
std::optional<std::string> find_window(std::string_view title, std::chrono::milliseconds timeout);

// The log file of the window test `name`, in build/gui-logs/ (made when missing).
std::filesystem::path page_log_path(std::string_view name);
// The rest of the line after the first `marker` in `log`; empty when the marker is not there.
std::string line_after(const std::string& log, std::string_view marker);
// The web processes the application with this process id started (the kernel cuts their name to 15
// characters); each is killed as a crash would end it. Answers how many there were.
std::size_t kill_web_processes(const std::string& pid);

// The file choosers open over the main window: the visible ones, in the order GTK lists its windows. Called
// on the main loop.
std::vector<GtkWindow*> open_choosers();

}  // namespace morva::gui

#pragma once
// A desktop without a screen, for tests of the shell's logic: windows are entries with a position and a
// size, the monitors are what the test scripts, every call is recorded, an operation can be told to fail,
// the quit dialog keeps its answer callback for the test to call, and posted work waits in a queue the
// test runs. Safe to call from several threads (the placement reports run on their own).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shell/desktop.hpp"
#include "app/shell/quit.hpp"
#include "support/lasting_app.hpp"

namespace morva::test {

class FakeDesktop : public Desktop {
 public:
  struct Window {
    PhysicalPosition position;
    PhysicalSize size;
    NewWindow made;
  };

  struct Dialog {
    std::string title;
    std::string text;
    std::function<void(bool)> answer;
    std::function<std::optional<std::string>()> follow;
  };

  // --- Scripting (before or between calls) --------------------------------------------------------------

  // A window that exists from the start (the main one, or a small one already open).
  void add_window(std::string_view label, PhysicalPosition position, PhysicalSize size) {
    std::lock_guard lock(mutex_);
    NewWindow made{.label = std::string{label}, .page = {}, .title = {}, .size = {}, .minimum = {}, .position = {}};
    windows_[std::string{label}] = Window{position, size, std::move(made)};
  }
  void set_monitor(std::optional<MonitorInfo> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = std::move(monitor);
  }
  void set_primary(std::optional<MonitorInfo> monitor) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(monitor);
  }
  void set_scale(double scale) {
    std::lock_guard lock(mutex_);
    scale_ = scale;
  }
  // Moves are recorded but the window stays where it is (a window manager that ignores them).
  void ignore_moves() {
    std::lock_guard lock(mutex_);
    ignore_moves_ = true;
  }
  // What runs when a window is asked to close as a person closes it (request_close): `may_close` answers
  // whether the window may go, `destroyed` runs after it went. Without them every such close goes through.
  void set_close_handlers(std::function<bool(std::string_view)> may_close,
                          std::function<void(std::string_view)> destroyed) {
    std::lock_guard lock(mutex_);
    may_close_ = std::move(may_close);
    destroyed_ = std::move(destroyed);
  }
  // The named operation ("create_window", "focus_window", "outer_position", ...) fails with `error`.
  void fail(std::string_view operation, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[std::string{operation}] = std::move(error);
  }

  // --- Reading what happened ----------------------------------------------------------------------------

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count_calls(std::string_view call) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const std::string& made : calls_) n += made == call ? 1 : 0;
    return n;
  }
  // Waits until a call equal to `call` has been made; false only after a generous bound.
  bool wait_for_call(std::string_view call) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds{120}, [&] {
      for (const std::string& made : calls_) {
        if (made == call) return true;
      }
      return false;
    });
  }
  std::optional<Window> window(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(std::string{label});
    if (found == windows_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<Dialog> dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  // The last dialog's text after the shell has asked its `follow` once more, as a standing dialog does.
  std::string follow_dialog() {
    std::lock_guard lock(mutex_);
    Dialog& shown = dialogs_.back();
    if (shown.follow) {
      if (std::optional<std::string> now = shown.follow()) shown.text = std::move(*now);
    }
    return shown.text;
  }
  // Answers the last dialog shown, as the user would.
  void answer_dialog(bool quit) {
    std::function<void(bool)> answer;
    {
      std::lock_guard lock(mutex_);
      answer = dialogs_.back().answer;
    }
    answer(quit);
  }
  // Runs the posted work, in order, as the shell's thread would; answers how many ran.
  std::size_t run_posted() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return ran;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
      ++ran;
    }
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::string clipboard() {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::optional<std::string> session_end_reason() {
    std::lock_guard lock(mutex_);
    return session_end_reason_;
  }

  // --- Desktop ------------------------------------------------------------------------------------------

  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string{event}, std::string{payload});
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string{label});
  }
  ShellDone create_window(const NewWindow& window) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("create_window", window.label)) return *failed;
    PhysicalPosition position;
    if (window.position) {
      position = {static_cast<std::int32_t>(window.position->x * scale_),
                  static_cast<std::int32_t>(window.position->y * scale_)};
    }
    const PhysicalSize size{static_cast<std::uint32_t>(window.size.width * scale_),
                            static_cast<std::uint32_t>(window.size.height * scale_)};
    windows_[window.label] = Window{position, size, window};
    return {};
  }
  ShellDone show_window(std::string_view label) override { return simple("show_window", label); }
  ShellDone focus_window(std::string_view label) override { return simple("focus_window", label); }
  ShellDone close_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("close_window", label)) return *failed;
    windows_.erase(std::string{label});
    return {};
  }
  // The handlers run without the fake's lock, as the shell runs them on its thread: they call back in.
  ShellDone request_close(std::string_view label) override {
    std::function<bool(std::string_view)> may_close;
    std::function<void(std::string_view)> destroyed;
    {
      std::lock_guard lock(mutex_);
      if (auto failed = record("request_close", label)) return *failed;
      if (find(label) == nullptr) return std::unexpected(fmt::format("no window {}", label));
      may_close = may_close_;
      destroyed = destroyed_;
    }
    if (may_close && !may_close(label)) return {};
    {
      std::lock_guard lock(mutex_);
      windows_.erase(std::string{label});
    }
    if (destroyed) destroyed(label);
    return {};
  }
  ShellDone keep_above(std::string_view label) override { return simple("keep_above", label); }

  std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) override {
    return read_window("outer_position", label, &Window::position);
  }
  std::expected<PhysicalSize, std::string> outer_size(std::string_view label) override {
    return read_window("outer_size", label, &Window::size);
  }
  std::expected<double, std::string> scale_factor(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("scale_factor", label)) return std::unexpected(failed->error());
    return scale_;
  }
  ShellDone move_window(std::string_view label, PhysicalPosition position) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("move_window", fmt::format("{} {},{}", label, position.x, position.y))) return *failed;
    Window* window = find(label);
    if (window == nullptr) return std::unexpected(fmt::format("no window {}", label));
    if (!ignore_moves_) window->position = position;
    return {};
  }
  ShellDone set_size(std::string_view label, double logical_width, double logical_height) override {
    return simple("set_size", fmt::format("{} {}x{}", label, logical_width, logical_height));
  }
  ShellDone set_minimum_size(std::string_view label, double logical_width, double logical_height) override {
    return simple("set_minimum_size", fmt::format("{} {}x{}", label, logical_width, logical_height));
  }
  std::expected<std::optional<MonitorInfo>, std::string> current_monitor(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("current_monitor", label)) return std::unexpected(failed->error());
    return monitor_;
  }
  std::expected<std::optional<MonitorInfo>, std::string> primary_monitor() override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("primary_monitor", "")) return std::unexpected(failed->error());
    return primary_;
  }

  void ask(std::string_view title, std::string_view text, std::function<void(bool quit)> answer,
           std::function<std::optional<std::string>()> follow) override {
    std::lock_guard lock(mutex_);
    record("ask", "");
    dialogs_.push_back({std::string{title}, std::string{text}, std::move(answer), std::move(follow)});
  }

  ShellDone copy_to_clipboard(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("copy_to_clipboard", "")) return *failed;
    clipboard_ = std::string{text};
    return {};
  }
  // What the self-test reads back and changes of the windows: a hidden window stays listed, not visible.
  std::expected<std::string, std::string> clipboard_text() override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("clipboard_text", "")) return std::unexpected(failed->error());
    return clipboard_;
  }
  ShellDone hide_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("hide_window", label)) return *failed;
    if (find(label) == nullptr) return std::unexpected(fmt::format("no window {}", label));
    hidden_.insert(std::string{label});
    return {};
  }
  std::expected<bool, std::string> window_visible(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("window_visible", label)) return std::unexpected(failed->error());
    if (find(label) == nullptr) return std::unexpected(fmt::format("no window {}", label));
    return !hidden_.contains(std::string{label});
  }
  ShellDone open_uri(std::string_view uri) override { return simple("open_uri", uri); }

  ShellDone install_session_hook(std::function<bool()> on_query_end) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("install_session_hook", "")) return *failed;
    hook_ = std::move(on_query_end);
    return {};
  }
  bool session_hook_installed() override {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(hook_);
  }
  ShellDone hold_session_end(std::string_view reason) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("hold_session_end", reason)) return *failed;
    session_end_reason_ = std::string{reason};
    return {};
  }
  void release_session_end() override {
    std::lock_guard lock(mutex_);
    record("release_session_end", "");
    session_end_reason_.reset();
  }
  std::optional<bool> query_session_end() override {
    std::function<bool()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (!hook) return std::nullopt;
    return hook();
  }

  ShellDone post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("post", "")) return *failed;
    posted_.push_back(std::move(work));
    return {};
  }

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    record("exit", std::to_string(code));
    exits_.push_back(code);
  }

 private:
  // Records "operation argument" and answers the scripted failure, if any. The mutex is held.
  std::optional<ShellDone> record(std::string_view operation, std::string_view argument) {
    calls_.push_back(argument.empty() ? std::string{operation} : fmt::format("{} {}", operation, argument));
    changed_.notify_all();
    const auto failure = failures_.find(std::string{operation});
    if (failure == failures_.end()) return std::nullopt;
    return ShellDone{std::unexpected(failure->second)};
  }
  ShellDone simple(std::string_view operation, std::string_view argument) {
    std::lock_guard lock(mutex_);
    if (auto failed = record(operation, argument)) return *failed;
    return {};
  }
  template <class Field>
  std::expected<Field, std::string> read_window(std::string_view operation, std::string_view label,
                                                Field Window::*field) {
    std::lock_guard lock(mutex_);
    if (auto failed = record(operation, label)) return std::unexpected(failed->error());
    const Window* window = find(label);
    if (window == nullptr) return std::unexpected(fmt::format("no window {}", label));
    return window->*field;
  }
  Window* find(std::string_view label) {
    const auto found = windows_.find(std::string{label});
    return found == windows_.end() ? nullptr : &found->second;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Window> windows_;
  std::optional<MonitorInfo> monitor_;
  std::optional<MonitorInfo> primary_;
  double scale_ = 1.0;
  bool ignore_moves_ = false;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  std::vector<Dialog> dialogs_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<int> exits_;
  std::string clipboard_;
  std::set<std::string> hidden_;  // windows hidden by the self-test
  std::function<bool()> hook_;
  std::optional<std::string> session_end_reason_;
  std::function<bool(std::string_view)> may_close_;
  std::function<void(std::string_view)> destroyed_;

  // --- Window pictures ---
 public:
  // Writes a stand-in picture (the text "picture of {label}") unless told to fail ("capture_window").
  ShellDone capture_window(std::string_view label, std::string_view path) override {
    std::lock_guard lock(mutex_);
    if (auto failed = record("capture_window", fmt::format("{} {}", label, path))) return *failed;
    if (find(label) == nullptr) return std::unexpected(fmt::format("no window {}", label));
    std::ofstream(std::string{path}, std::ios::binary) << "picture of " << label;
    return {};
  }
};

// An application over a fresh fake desktop that is also its event sink, with a main window, and a state
// holding `model`. Everything lives until the process ends: a detached placement report may still be
// reading the desktop after its test has seen what it waited for.
struct DesktopApp {
  FakeDesktop* desktop = nullptr;
  AppState* state = nullptr;
  AppHandle app;
};

inline DesktopApp desktop_app(Model model = Model{}, PhysicalPosition main_position = {0, 0},
                              PhysicalSize main_size = {1116, 799}) {
  static std::mutex& mutex = *new std::mutex;
  static std::vector<std::unique_ptr<FakeDesktop>>& kept = *new std::vector<std::unique_ptr<FakeDesktop>>;
  FakeDesktop* desktop = nullptr;
  {
    std::lock_guard lock(mutex);
    desktop = kept.emplace_back(std::make_unique<FakeDesktop>()).get();
  }
  LastingApp lasting = lasting_app(std::move(model));
  desktop->add_window(kMainWindowLabel, main_position, main_size);
  const AppHandle app{&lasting.state, desktop, desktop};
  // The main window's close and destruction run the shell's own handlers, as the GTK shell wires them.
  desktop->set_close_handlers(
      [app](std::string_view label) { return label != kMainWindowLabel || on_main_close_requested(app); },
      [app](std::string_view label) {
        if (label == kMainWindowLabel) on_main_destroyed(app);
      });
  return {desktop, &lasting.state, app};
}

}  // namespace morva::test

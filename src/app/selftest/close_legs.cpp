#include "app/selftest/close_legs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/jobs/worker.hpp"
#include "app/selftest/switches.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/page_log.hpp"
#include "app/state/snapshot.hpp"

namespace morva {
namespace {

constexpr std::string_view kQuitTag = "quit";
constexpr std::string_view kPageTag = "page";
constexpr int kFailedExitCode = 1;

// Every wait of the legs looks at the windows in steps of 20 ms.
constexpr std::chrono::milliseconds kLookStep{20};
// 5 s of looks for the small windows to open and for the main window to go (the first look at once).
constexpr int kOpenLooks = 251;
constexpr int kMainGoneLooks = 251;
// 3 s more for every window to go after the main one.
constexpr int kAllGoneLooks = 151;
// 5 s for the window a close is asked of to exist.
constexpr int kCloseWindowOpenLooks = 250;
// How long the session probe on the shell's thread may take.
constexpr std::chrono::seconds kProbeWait{10};

constexpr std::chrono::seconds kIdleRound{30};

constexpr std::array<std::string_view, 3> kLegWindows{kMainWindowLabel, kSettingsWindowLabel, kAboutWindowLabel};

constexpr std::string_view kChannelTimedOut = "timed out";
constexpr std::string_view kChannelClosed = "closed without a value";

// Looks up to `looks` times, one step apart, until `seen` holds; answers whether it did.
bool look_until(int looks, const PollClock& clock, const std::function<bool()>& seen) {
  for (int look = 0; look < looks; ++look) {
    if (seen()) return true;
    if (look + 1 < looks) clock.sleep(kLookStep);
  }
  return false;
}

bool all_leg_windows_open(const AppHandle& app) {
  for (const std::string_view label : kLegWindows) {
    if (!has_window(app, label)) return false;
  }
  return true;
}

bool no_leg_window_open(const AppHandle& app) {
  for (const std::string_view label : kLegWindows) {
    if (has_window(app, label)) return false;
  }
  return true;
}

std::string windows_open(const AppHandle& app) {
  if (app.desktop == nullptr) return "[]";
  return windows_open_text(*app.desktop);
}

// The leg's verdict when it failed, printed only by whoever claims it first; that one also ends the run.
void fail_close_main(const AppHandle& app, CloseMainFlags& flags, std::string_view line) {
  if (flags.reported.exchange(true)) return;
  log_plain(line);
  if (app.desktop != nullptr) app.desktop->exit(kFailedExitCode);
}

// The self-test's hold on the quit question for one close, cleared however the close ends.
struct HeldForTheClose {
  HeldForTheClose() { set_self_test_hold(true); }
  ~HeldForTheClose() { set_self_test_hold(false); }
  HeldForTheClose(const HeldForTheClose&) = delete;
  HeldForTheClose& operator=(const HeldForTheClose&) = delete;
};

// The one-slot channel the session probe answers through. The sender's end closes when the posted work
// is dropped, run or not, so a shell that throws the work away is told apart from a slow one.
struct ProbeSlot {
  std::mutex mutex;
  std::optional<SystemQuitReport> report;
  bool sender_gone = false;
};

struct ProbeSender {
  std::shared_ptr<ProbeSlot> slot;
  explicit ProbeSender(std::shared_ptr<ProbeSlot> to) : slot(std::move(to)) {}
  ProbeSender(const ProbeSender&) = delete;
  ProbeSender& operator=(const ProbeSender&) = delete;
  ~ProbeSender() {
    std::lock_guard lock(slot->mutex);
    slot->sender_gone = true;
  }
  void send(SystemQuitReport report) {
    std::lock_guard lock(slot->mutex);
    slot->report = std::move(report);
  }
};

// Writes the line and ends the process with code 1 at once: no window closes, no handler runs.
[[noreturn]] void end_run_now(std::string_view line) {
  log_event(kPageTag, line);
  std::fflush(stderr);
  std::_Exit(kFailedExitCode);
}

}  // namespace

CloseMainFlags& close_main_flags() {
  static CloseMainFlags flags;
  return flags;
}

std::string windows_open_text(Desktop& desktop) {
  std::string text = "[";
  for (const std::string_view label : kLegWindows) {
    if (!desktop.has_window(label)) continue;
    if (text.size() > 1) text += ", ";
    text += fmt::format("\"{}\"", label);
  }
  return text + "]";
}

void start_self_test(const AppHandle& app, std::string phase) {
  if (!self_test_mode()) return;
  place_main_window_now(app, std::move(phase));
}

std::string resized_phase(double width, double height) {
  return fmt::format("resized to a page of {} × {}", width, height);
}

// --- The close-main leg -----------------------------------------------------------------------------------

std::expected<void, std::string> autotest_close_main(const AppHandle& app, CloseMainFlags& flags,
                                                     const PollClock& clock) {
  if (!variable_given(kSelfTestCloseMainVariable)) {
    return std::unexpected(std::string{"only the close-main leg closes the main window this way"});
  }
  if (auto question = quit_question(*app.state)) {
    return std::unexpected(fmt::format("something is running ({}): the close would ask, not close", *question));
  }
  for (const std::string_view label : {kSettingsWindowLabel, kAboutWindowLabel}) {
    if (auto opened = open_small_window(app, label); !opened) return opened;
  }
  if (!look_until(kOpenLooks, clock, [&] { return all_leg_windows_open(app); })) {
    return std::unexpected(fmt::format("the small windows did not open within 5 s: open {}", windows_open(app)));
  }
  if (!has_window(app, kMainWindowLabel)) return std::unexpected(std::string{"the main window is not there"});
  log_plain(
      fmt::format("autotest: close-main: open {}; closing the main window with nothing running", windows_open(app)));
  flags.requested.store(true);
  start_close_main_watcher(app, flags, clock);
  return app.desktop->request_close(kMainWindowLabel);
}

void close_main_watcher(const AppHandle& app, CloseMainFlags& flags, const PollClock& clock) {
  run_guarded(
      kCloseMainWorker,
      [&] {
        if (!look_until(kMainGoneLooks, clock, [&] { return !has_window(app, kMainWindowLabel); })) {
          fail_close_main(app, flags, "autotest: FAILED — the main window did not close within 5 s (close-main leg)");
          return;
        }
        if (look_until(kAllGoneLooks, clock, [&] { return no_leg_window_open(app); })) return;
        fail_close_main(app, flags,
                        fmt::format("autotest: FAILED — the main window closed and {} stayed open 3 s after it; the "
                                    "app did not quit (close-main leg)",
                                    windows_open(app)));
      },
      [&](const std::string& message) {
        fail_close_main(app, flags, fmt::format("autotest: FAILED — the close-main watcher panicked: {}", message));
        emit_readout(app);
      });
}

void start_close_main_watcher(const AppHandle& app, CloseMainFlags& flags, const PollClock& clock) {
  spawn_detached([app, &flags, clock] { close_main_watcher(app, flags, clock); });
}

std::optional<int> close_main_outcome(const AppHandle& app, CloseMainFlags& flags) {
  if (!flags.requested.load() || flags.reported.exchange(true)) return std::nullopt;
  const bool any_open = std::any_of(kLegWindows.begin(), kLegWindows.end(),
                                    [&](std::string_view label) { return has_window(app, label); });
  if (any_open) {
    log_plain(fmt::format("autotest: FAILED — the last-window exit came with {} still open (close-main leg)",
                          windows_open(app)));
    return kFailedExitCode;
  }
  log_plain("autotest: close-main: the settings and about windows closed with the main window; the app quit");
  log_plain("autotest: done");
  return std::nullopt;
}

int close_main_exit_code(int code, CloseMainFlags& flags) {
  // The leg asked for the close but something ended the run with a code before either verdict: without
  // this the run could end 0 with no verdict at all.
  if (!flags.requested.load() || flags.reported.exchange(true)) return code;
  log_plain("autotest: FAILED — the app ended before the close-main verdict (close-main leg)");
  return kFailedExitCode;
}

// --- Closing one window -----------------------------------------------------------------------------------

std::expected<CloseWindowReport, std::string> autotest_close_window(const AppHandle& app, const std::string& label,
                                                                    const PollClock& clock) {
  if (!self_test_mode()) return std::unexpected(std::string{"only the self-test closes a window this way"});
  if (label != kMainWindowLabel) {
    if (auto opened = open_small_window(app, label); !opened) return std::unexpected(std::move(opened.error()));
  }
  if (!look_until(kCloseWindowOpenLooks, clock, [&] { return has_window(app, label); })) {
    return std::unexpected(fmt::format("the {} window did not open within 5 s", label));
  }
  CloseWindowReport report;
  report.question = quit_question(*app.state);

  const std::uint32_t dialogs_before = quit_questions_asked();
  {
    const HeldForTheClose hold;
    // The close is answered when the call returns: whether the window went is known then, however long the
    // window's thread took to get to it.
    if (auto asked = app.desktop->request_close(label); !asked) return std::unexpected(std::move(asked.error()));
    report.closed = !has_window(app, label);
  }
  report.dialogs = quit_questions_asked() - dialogs_before;

  // A small window that stayed would sit over the rest of the run.
  if (!report.closed && label != kMainWindowLabel) {
    if (auto closed = app.desktop->close_window(label); !closed) {
      log_event(kQuitTag, fmt::format("self-test: the {} window could not be destroyed: {}", label, closed.error()));
    }
  }
  log_event(kQuitTag, fmt::format("self-test: closed the {} window: closed {}, dialogs {}", label, report.closed,
                                  report.dialogs));
  return report;
}

// --- The system's quit ------------------------------------------------------------------------------------

std::expected<SystemQuitReport, std::string> autotest_system_quit(const AppHandle& app, const PollClock& clock) {
  if (!self_test_mode()) return std::unexpected(std::string{"only the self-test sends the system's quit"});
  const auto not_answered = [](std::string_view words) {
    return std::unexpected(fmt::format("the main thread did not answer: {}", words));
  };
  // Without a shell there is no thread to take the probe: as a sender dropped unheard.
  if (app.desktop == nullptr) return not_answered(kChannelClosed);
  auto slot = std::make_shared<ProbeSlot>();
  {
    auto sender = std::make_shared<ProbeSender>(slot);
    if (auto posted = app.desktop->post([app, sender] { sender->send(probe_session_hook(app)); }); !posted) {
      return std::unexpected(std::move(posted.error()));
    }
  }
  const auto deadline = clock.now() + kProbeWait;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->report) return *slot->report;
      if (slot->sender_gone) return not_answered(kChannelClosed);
    }
    if (clock.now() >= deadline) return not_answered(kChannelTimedOut);
    clock.sleep(kLookStep);
  }
}

// --- The idle watch ---------------------------------------------------------------------------------------

std::optional<std::string> idle_watch_round(std::uint64_t now, std::uint64_t last) {
  const std::uint64_t silent = now > last ? now - last : 0;
  if (silent <= kIdleBoundSeconds) return std::nullopt;
  return fmt::format(
      "autotest: FAILED — the page said nothing for {} s (a blocked page, or a wait without a bound); the run is "
      "ended here, exit 1",
      silent);
}

void idle_watch() {
  run_guarded(
      kIdleWatchWorker,
      [] {
        for (;;) {
          std::this_thread::sleep_for(kIdleRound);
          if (auto failed = idle_watch_round(sign_of_life_seconds(), page_sign_of_life())) end_run_now(*failed);
        }
      },
      [](const std::string&) {
        end_run_now("autotest: FAILED — the idle watch panicked; the run has no bound, exit 1");
      });
  // The loop only leaves through a panic, whose handler ends the process.
  std::_Exit(kFailedExitCode);
}

void start_idle_watch() { spawn_detached(idle_watch); }

}  // namespace morva

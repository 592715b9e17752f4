/*
 * Carries out the window work on the Desktop: opening or re-showing small windows, turning the
 * page's viewport report into the main window's minimum, and the self-test's placements with their
 * read-back lines. The placement numbers come from windows.hpp; this file fetches monitors,
 * positions and sizes and makes the move, create, show and focus calls. The measured frame lives
 * in two atomics written by page_size and read by stored_page_frame, possibly from the detached
 * threads that place and report windows.
 */
#include "app/shell/small_windows.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/jobs/worker.hpp"
#include "app/shell/desktop.hpp"
#include "app/state/self_test_switches.hpp"

namespace morva {
namespace {

constexpr std::string_view kScreenTag = "screen";
constexpr std::string_view kWindowTag = "window";
constexpr std::string_view kMenuTag = "menu";
constexpr std::string_view kQuitTag = "quit";
constexpr std::string_view kSmallPlacementWorker = "small window placement";
constexpr std::string_view kMainPlacementWorker = "main window placement";

// The frame `page_size` measured, logical px. Written by the page's command, read by the self-test's
// placements; the two halves may be read from different measurements, which only shifts a placement.
std::atomic<double> frame_width{0.0};
std::atomic<double> frame_height{0.0};

// Where a window goes and the monitor it was placed on.
struct MonitorPlacement {
  MonitorInfo monitor;
  Placement placement;
};

// Gathers what place_small_window needs from the main window (its monitor, outer position and
// outer size) and stops at the first that cannot be read; a monitor query that succeeds but finds
// no monitor is its own failure.
std::expected<MonitorPlacement, std::string> place_over_main_window(Desktop& desktop, const WindowConfig& window) {
  if (!desktop.has_window(kMainWindowLabel)) return std::unexpected(std::string{kNoMainWindow});
  auto monitor = desktop.current_monitor(kMainWindowLabel);
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  if (!*monitor) return std::unexpected(std::string{kMainWindowOnNoMonitor});
  const auto main_position = desktop.outer_position(kMainWindowLabel);
  if (!main_position) return std::unexpected(main_position.error());
  const auto main_size = desktop.outer_size(kMainWindowLabel);
  if (!main_size) return std::unexpected(main_size.error());
  return MonitorPlacement{**monitor,
                          place_small_window(window, **monitor, stored_page_frame(), *main_position, *main_size)};
}

void start_small_window_report(const AppHandle& app, std::string_view label, const MonitorPlacement& placed) {
  // The thread may outlive this call and the caller's label, so the lambda keeps its own copies of
  // the handle, of the label as a string and of the placement.
  spawn_detached([app, label = std::string{label}, placed] {
    run_guarded(kSmallPlacementWorker,
                [&] { report_small_window_placement(app, label, placed.monitor, placed.placement); }, {});
  });
}

std::expected<void, std::string> show_existing(Desktop& desktop, const AppHandle& app, std::string_view label,
                                               const std::optional<MonitorPlacement>& placed) {
  // The move comes before the show, so a placed window appears at its new place; a failed move or
  // show is answered as is and nothing after it runs.
  if (placed) {
    const PhysicalPosition position{placed->placement.x, placed->placement.y};
    if (auto moved = desktop.move_window(label, position); !moved) return moved;
  }
  if (auto shown = desktop.show_window(label); !shown) return shown;
  // The report starts only once the window is shown, and the focus result is the command's answer.
  if (placed) start_small_window_report(app, label, *placed);
  return desktop.focus_window(label);
}

std::expected<void, std::string> create_small(Desktop& desktop, const AppHandle& app, std::string_view label,
                                              const WindowConfig& window,
                                              const std::optional<MonitorPlacement>& placed) {
  Desktop::NewWindow made{.label = std::string{label},
                          .page = std::string{window.page},
                          .title = std::string{window.title},
                          .size = window.size,
                          .minimum = std::nullopt,
                          .position = std::nullopt};
  // The creation takes a logical position, so the physical placement is divided by the monitor's
  // scale; without a placement no position is given.
  if (placed) made.position = logical_position(placed->placement, placed->monitor.scale_factor);
  if (auto created = desktop.create_window(made); !created) return created;
  // Logged only for a new window; re-showing an existing one writes no opened line.
  log_event(kMenuTag, window_opened_text(label));
  if (placed) start_small_window_report(app, label, *placed);
  return {};
}

}  // namespace

std::expected<void, std::string> open_small_window(const AppHandle& app, std::string_view label) {
  if (app.desktop == nullptr) return std::unexpected(std::string{kNoMainWindow});
  Desktop& desktop = *app.desktop;
  // Looked up before the existence check because the self-test placement needs the window's size
  // even when it is only re-shown.
  const WindowConfig& window = small_window_config(label);

  // Only the self-test places small windows itself: its screenshots need them over the main window.
  std::optional<MonitorPlacement> placed;
  if (self_test_mode_on()) {
    auto over_main = place_over_main_window(desktop, window);
    if (over_main) {
      placed = std::move(*over_main);
    } else {
      // A placement failure does not stop the open: placed stays empty and the window opens with
      // no move and no report.
      log_event(kScreenTag, small_window_unplaced_text(over_main.error()));
    }
  }

  if (desktop.has_window(label)) return show_existing(desktop, app, label, placed);
  return create_small(desktop, app, label, window, placed);
}

PageFrame stored_page_frame() {
  return {frame_width.load(std::memory_order_relaxed), frame_height.load(std::memory_order_relaxed)};
}

std::expected<std::pair<double, double>, std::string> page_size(const AppHandle& app, double width, double height) {
  if (app.desktop == nullptr || !app.desktop->has_window(kMainWindowLabel)) {
    return std::unexpected(std::string{kNoMainWindow});
  }
  Desktop& desktop = *app.desktop;
  const auto scale = desktop.scale_factor(kMainWindowLabel);
  if (!scale) return std::unexpected(scale.error());
  const auto outer = desktop.outer_size(kMainWindowLabel);
  if (!outer) return std::unexpected(outer.error());
  const auto outcome = measure_page_frame(width, height, *outer, *scale);
  if (!outcome) return std::unexpected(outcome.error());

  // Stored before the minimum is set, so the frame is kept even when the Desktop then refuses the
  // minimum or the growth.
  frame_width.store(outcome->frame.width, std::memory_order_relaxed);
  frame_height.store(outcome->frame.height, std::memory_order_relaxed);
  if (auto set = desktop.set_minimum_size(kMainWindowLabel, outcome->minimum_width, outcome->minimum_height); !set) {
    return std::unexpected(minimum_not_set_sentence(set.error()));
  }
  if (outcome->grow_to) {
    if (auto grown = desktop.set_size(kMainWindowLabel, outcome->grow_to->width, outcome->grow_to->height); !grown) {
      return std::unexpected(window_not_grown_sentence(grown.error()));
    }
  }
  log_event(kWindowTag, page_size_text(width, height, *outcome));
  // Answers the frame, not the viewport: a page of 1100 × 790 in a window of 1100 × 820 logical
  // answers [0, 30].
  return std::pair{outcome->frame.width, outcome->frame.height};
}

PollClock real_poll_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

void describe_monitor(Desktop& desktop, std::string_view label, const MonitorInfo& monitor, std::string_view how,
                      bool fits, std::int32_t x, std::int32_t y, const PollClock& clock) {
  // Elapsed time is measured after each read, so the reached text counts the read that found the
  // position.
  const auto started = clock.now();
  std::string position_text;
  for (;;) {
    const auto read = desktop.outer_position(label);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
    // A failed read is not final: it is retried like a wrong position until the give-up point.
    if (read && read->x == x && read->y == y) {
      position_text = position_reached_text(x, y, elapsed);
      break;
    }
    if (placement_poll_gives_up(elapsed)) {
      // On giving up, the last read decides the text: a wrong position is quoted, a read error is
      // named.
      position_text = read ? position_not_reached_text(x, y, *read) : position_not_read_text(x, y, read.error());
      break;
    }
    // With a test clock whose sleep adds exactly 25 ms and no other time passing, reads happen at
    // 0, 25, …, 2000 ms: 81 reads before giving up.
    clock.sleep(kPlacementPollInterval);
  }
  const std::string size_text = outer_size_text(desktop.outer_size(label));
  log_event(kScreenTag, screen_text(label, how, monitor, position_text, size_text, fits));
}

void report_small_window_placement(const AppHandle& app, std::string_view label, const MonitorInfo& monitor,
                                   const Placement& placement, const PollClock& clock) {
  // The window can be closed between the open and this thread running; then only the built
  // placement is logged.
  if (app.desktop == nullptr || !app.desktop->has_window(label)) {
    log_event(kScreenTag, small_window_closed_text(label, placement, monitor));
    return;
  }
  describe_monitor(*app.desktop, label, monitor, kOverMainWindow, placement.fits, placement.x, placement.y, clock);
}

void place_main_window_on_primary(const AppHandle& app, std::string_view reason, const PollClock& clock) {
  // Every failure before and including the move lands in one expected, so a single log line
  // reports it whichever step failed.
  const auto placed = [&]() -> std::expected<MonitorPlacement, std::string> {
    if (app.desktop == nullptr || !app.desktop->has_window(kMainWindowLabel)) {
      return std::unexpected(std::string{kNoMainWindow});
    }
    Desktop& desktop = *app.desktop;
    auto primary = desktop.primary_monitor();
    if (!primary) return std::unexpected(std::move(primary.error()));
    if (!*primary) return std::unexpected(std::string{kNoPrimaryMonitor});
    const auto outer = desktop.outer_size(kMainWindowLabel);
    if (!outer) return std::unexpected(outer.error());
    // The wanted point is the work area's origin, which place_window moves in by the margin when
    // the window fits.
    const Placement placement = place_main_window(*outer, **primary);
    if (auto moved = desktop.move_window(kMainWindowLabel, {placement.x, placement.y}); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    return MonitorPlacement{**primary, placement};
  }();
  if (!placed) {
    log_event(kScreenTag, main_window_unplaced_text(reason, placed.error()));
    return;
  }
  // placed holds a value only when the lambda found the desktop set, so the handle's desktop is
  // present here.
  describe_monitor(*app.desktop, kMainWindowLabel, placed->monitor, reason, placed->placement.fits, placed->placement.x,
                   placed->placement.y, clock);
}

void place_main_window_now(const AppHandle& app, std::string reason) {
  spawn_detached([app, reason = std::move(reason)] {
    run_guarded(kMainPlacementWorker, [&] { place_main_window_on_primary(app, reason); }, {});
  });
}

std::optional<std::string> keep_main_window_in_front(Desktop& desktop) {
  if (!self_test_mode_on()) return std::nullopt;
  if (auto kept = desktop.keep_above(kMainWindowLabel); !kept) {
    return fmt::format("autotest: the window could not be kept in front: {}", kept.error());
  }
  return std::nullopt;
}

void close_small_windows(const AppHandle& app) {
  if (app.desktop == nullptr) return;
  // Each label is tried in turn; a failed close is logged and the next label is still tried.
  for (const std::string_view label : {kSettingsWindowLabel, kAboutWindowLabel}) {
    if (!app.desktop->has_window(label)) continue;
    if (auto closed = app.desktop->close_window(label); !closed) {
      log_event(kQuitTag, small_window_not_closed_text(label, closed.error()));
    }
  }
}

}  // namespace morva

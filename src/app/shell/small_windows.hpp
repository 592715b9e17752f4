#pragma once
// The windows at work: opening or re-showing the settings and about windows, the main page's report of
// its viewport (which sets the main window's minimum), the self-test's placements with the "[screen …]"
// line that says where a window landed, and closing the small windows when the main one goes. The
// arithmetic and the texts are in windows.hpp; this file makes the calls on the Desktop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/windows.hpp"
#include "app/state/app_state.hpp"

namespace morva {

// Opens the small window `label` ("settings" shows the settings page, any other label the about page),
// or shows and focuses it when it exists. Under the self-test it is placed centred over the main window
// (a failure to place it is logged and the window opens where the shell puts it).
std::expected<void, std::string> open_small_window(const AppHandle& app, std::string_view label);

// The frame the main page last measured (logical px; 0 × 0 until `page_size` first succeeds). Shared by
// every thread; a stale read only shifts a self-test placement.
PageFrame stored_page_frame();

// The main page's viewport (logical px): stores the frame round it, sets the main window's minimum so
// the page never gets below its own, grows the window when it already is below, and answers the frame
// as [width, height].
std::expected<std::pair<double, double>, std::string> page_size(const AppHandle& app, double width, double height);

// The clock the placement report polls with: a test gives one whose sleep only moves its time on.
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
PollClock real_poll_clock();

// Waits for the window `label` to reach (x, y) (physical), polling every 25 ms and giving up after
// about 2 s, then writes the "[screen …]" line: the monitor, the position reached or not, the size.
void describe_monitor(Desktop& desktop, std::string_view label, const MonitorInfo& monitor, std::string_view how,
                      bool fits, std::int32_t x, std::int32_t y, const PollClock& clock = real_poll_clock());

// The small window's placement report, as the detached report thread runs it: the "[screen …]" line,
// or the "closed before it was read back" line when the window is gone.
void report_small_window_placement(const AppHandle& app, std::string_view label, const MonitorInfo& monitor,
                                   const Placement& placement, const PollClock& clock = real_poll_clock());

// The self-test's main-window placement: the main window at the top-left of the primary monitor's work
// area, then its "[screen …]" line with `reason` as the how-text. `place_main_window_now` runs it on a
// detached thread under the worker guard; `place_main_window_on_primary` is its body.
void place_main_window_now(const AppHandle& app, std::string reason);
void place_main_window_on_primary(const AppHandle& app, std::string_view reason,
                                  const PollClock& clock = real_poll_clock());

// Under the self-test the main window stays in front of every other window; nothing otherwise. The answer is
// the line to write on standard error when that fails (the start goes on), or nothing.
std::optional<std::string> keep_main_window_in_front(Desktop& desktop);

// When the main window is destroyed: closes the settings and about windows that exist, logging a failure.
void close_small_windows(const AppHandle& app);

}  // namespace morva

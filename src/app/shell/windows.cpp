/*
 * Computes where windows go and what the main page's viewport implies, with no window calls:
 * per-axis clamping into a work area with a scale-dependent margin, sizes and centring in wide
 * integers that saturate instead of wrapping, the frame check that turns a viewport into a minimum
 * and an optional growth, and the texts of the log lines and error sentences. place_small_window
 * and place_main_window both end in place_window, which applies place_axis to each axis.
 */
#include "app/shell/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morva {
namespace {

// The margin kept between a window and the work area's edges, in logical pixels.
constexpr double kPlacementMarginLogical = 16.0;
// A window's position is read back until more than this many whole seconds have passed.
constexpr std::chrono::seconds kPlacementPollLimit{1};
// The time the "NOT reached" text names: the poll stops within the second after its limit.
constexpr std::chrono::milliseconds kPlacementGiveUpReported{2000};

// The page's figures are a frame only when the page is at least this large (logical)...
constexpr double kFrameMinimumPage = 100.0;
// ...and the window is larger than the page by no more than this on each axis.
constexpr double kFrameLargest = 200.0;
// The page asks to grow the window when its viewport is below the minimum by more than half a pixel.
constexpr double kGrowTolerance = 0.5;

// Clamps into the int32 range before narrowing, so a 64-bit value outside it gives the nearest
// end, not a wrapped number.
std::int32_t saturate_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Nearest integer, half away from zero, saturating; not-a-number gives 0.
std::int64_t round_saturating_i64(double value) {
  const double rounded = std::round(value);
  // std::round keeps NaN as NaN, so it is caught after rounding; infinities fall to the limit
  // checks below.
  if (std::isnan(rounded)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself equals INT64_MIN and passes to the cast; only values below it saturate, and 1e19
  // gives INT64_MAX above.
  if (rounded < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::uint32_t round_saturating_u32(double value) {
  const std::int64_t rounded = round_saturating_i64(value);
  // Negative results clamp to 0: -3.2 rounds to -3 and gives 0.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(rounded, 0, std::numeric_limits<std::uint32_t>::max()));
}

struct AxisPlacement {
  std::int32_t coordinate;
  bool fits;
};

AxisPlacement place_axis(std::int32_t origin, std::uint32_t work_length, std::uint32_t window_length,
                         std::int32_t wanted, std::int64_t margin) {
  // Signed slack, so a window longer than the work area shows as negative rather than wrapping the
  // unsigned difference.
  const std::int64_t slack = static_cast<std::int64_t>(work_length) - static_cast<std::int64_t>(window_length);
  if (slack < 0) return {origin, false};
  // The inset never exceeds half the slack, so lowest ≤ highest: work 1920, window 440, margin 16
  // give slack 1480 and the range [16, 1464] from origin 0, while a slack of 20 pins the window at
  // origin + 10, centred.
  const std::int64_t inset = std::min(slack / 2, margin);
  const std::int64_t lowest = origin + inset;
  const std::int64_t highest = origin + slack - inset;
  return {saturate_i32(std::clamp<std::int64_t>(wanted, lowest, highest)), true};
}

std::string_view monitor_name(const MonitorInfo& monitor) {
  // A monitor without a name shows as unnamed in the log lines.
  return monitor.name ? std::string_view{*monitor.name} : std::string_view{"unnamed"};
}

}  // namespace

const WindowConfig& small_window_config(std::string_view label) {
  return label == kSettingsWindowLabel ? kSettingsWindow : kAboutWindow;
}

Placement place_window(std::uint32_t width, std::uint32_t height, const MonitorInfo& monitor, std::int32_t wanted_x,
                       std::int32_t wanted_y) {
  // A negative or unreadable scale would give a negative margin and let the window hang outside the
  // work area while it counts as fitting; no margin at all is the sound reading of it.
  const std::int64_t margin =
      std::max<std::int64_t>(round_saturating_i64(monitor.scale_factor * kPlacementMarginLogical), 0);
  const WorkArea& area = monitor.work_area;
  const AxisPlacement x = place_axis(area.position.x, area.size.width, width, wanted_x, margin);
  const AxisPlacement y = place_axis(area.position.y, area.size.height, height, wanted_y, margin);
  // fits needs both axes; each axis still gets its own coordinate when the other does not fit.
  return {x.coordinate, y.coordinate, x.fits && y.fits};
}

PhysicalSize small_window_outer_size(const WindowConfig& window, double scale_factor, PageFrame frame) {
  // The frame is added in logical px before scaling and the product is rounded once: a 400 × 300
  // page with a 2 × 34 frame at scale 1.25 gives 502.5 → 503 and 417.5 → 418.
  return {round_saturating_u32(scale_factor * (window.size.width + frame.width)),
          round_saturating_u32(scale_factor * (window.size.height + frame.height))};
}

PhysicalPosition centred_over(PhysicalPosition main_position, PhysicalSize main_size, PhysicalSize outer) {
  // Wide arithmetic, so that absurd sizes saturate instead of wrapping; division truncates toward zero.
  const std::int64_t dx = (static_cast<std::int64_t>(main_size.width) - outer.width) / 2;
  const std::int64_t dy = (static_cast<std::int64_t>(main_size.height) - outer.height) / 2;
  return {saturate_i32(main_position.x + dx), saturate_i32(main_position.y + dy)};
}

Placement place_small_window(const WindowConfig& window, const MonitorInfo& monitor, PageFrame frame,
                             PhysicalPosition main_position, PhysicalSize main_size) {
  const PhysicalSize outer = small_window_outer_size(window, monitor.scale_factor, frame);
  const PhysicalPosition wanted = centred_over(main_position, main_size, outer);
  // The centred point is only the wanted one; place_window then keeps it inside the monitor's work
  // area.
  return place_window(outer.width, outer.height, monitor, wanted.x, wanted.y);
}

Placement place_main_window(PhysicalSize outer, const MonitorInfo& primary) {
  const PhysicalPosition origin = primary.work_area.position;
  // Asking for the origin itself lets place_axis's lower bound move the window in by the inset.
  return place_window(outer.width, outer.height, primary, origin.x, origin.y);
}

LogicalPosition logical_position(const Placement& placement, double scale_factor) {
  return {placement.x / scale_factor, placement.y / scale_factor};
}

std::expected<PageSizeOutcome, std::string> measure_page_frame(double page_width, double page_height,
                                                               PhysicalSize outer, double scale_factor) {
  // kMainWindow's minimum is set, so this is its 1100 × 760 logical.
  const LogicalSize page_minimum = *kMainWindow.minimum;
  PageSizeOutcome outcome;
  // The outer size is brought to logical px to be compared with the page's figures: 2200 × 1640 at
  // scale 2 is 1100 × 820.
  outcome.outer_width = outer.width / scale_factor;
  outcome.outer_height = outer.height / scale_factor;
  outcome.frame = {outcome.outer_width - page_width, outcome.outer_height - page_height};
  // Both page axes must be at least 100 and each frame axis within [0, 200]; otherwise the figures
  // are refused as not describing a frame.
  const bool is_frame = page_width >= kFrameMinimumPage && page_height >= kFrameMinimumPage &&
                        outcome.frame.width >= 0.0 && outcome.frame.width <= kFrameLargest &&
                        outcome.frame.height >= 0.0 && outcome.frame.height <= kFrameLargest;
  if (!is_frame) {
    return std::unexpected(fmt::format("the page says {} × {} in a window of {} × {}: not a frame", page_width,
                                       page_height, outcome.outer_width, outcome.outer_height));
  }
  const double minimum_width = page_minimum.width;
  const double minimum_height = page_minimum.height;
  // The window's minimum is the page minimum plus the frame: 1100 × 760 plus a 0 × 30 frame gives
  // 1100 × 790.
  outcome.minimum_width = minimum_width + outcome.frame.width;
  outcome.minimum_height = minimum_height + outcome.frame.height;
  // A page of 1000 × 700 with a 0 × 30 frame is below 1099.5, so grow_to becomes 1100 × 790; an
  // axis already past its minimum keeps its page size plus frame.
  if (page_width < minimum_width - kGrowTolerance || page_height < minimum_height - kGrowTolerance) {
    outcome.grow_to = PageFrame{std::max(page_width, minimum_width) + outcome.frame.width,
                                std::max(page_height, minimum_height) + outcome.frame.height};
  }
  return outcome;
}

std::string page_size_text(double page_width, double page_height, const PageSizeOutcome& outcome) {
  return fmt::format(
      "the page is {} × {} in a window of {} × {}: the frame takes {} × {}; the window's minimum is {} × {}",
      page_width, page_height, outcome.outer_width, outcome.outer_height, outcome.frame.width, outcome.frame.height,
      outcome.minimum_width, outcome.minimum_height);
}

std::string minimum_not_set_sentence(std::string_view error) {
  return fmt::format("the window's minimum could not be set: {}", error);
}

std::string window_not_grown_sentence(std::string_view error) {
  return fmt::format("the window could not be grown to the page's minimum: {}", error);
}

bool placement_poll_gives_up(std::chrono::milliseconds elapsed) {
  // Compares whole seconds: 1999 ms truncates to 1 and goes on, 2000 ms is 2 and gives up.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) > kPlacementPollLimit;
}

std::string position_reached_text(std::int32_t x, std::int32_t y, std::chrono::milliseconds after_move) {
  return fmt::format("({}, {}), reached ({} ms after the move)", x, y, after_move.count());
}

std::string position_not_reached_text(std::int32_t x, std::int32_t y, PhysicalPosition read) {
  // Names the fixed 2000 ms, not the time the poll measured.
  return fmt::format("asked ({}, {}) but read ({}, {}): NOT reached in {} ms", x, y, read.x, read.y,
                     kPlacementGiveUpReported.count());
}

std::string position_not_read_text(std::int32_t x, std::int32_t y, std::string_view error) {
  return fmt::format("asked ({}, {}), not read back: {}", x, y, error);
}

std::string outer_size_text(const std::expected<PhysicalSize, std::string>& outer) {
  if (!outer) return fmt::format("unknown ({})", outer.error());
  return fmt::format("{} × {}", outer->width, outer->height);
}

std::string screen_text(std::string_view label, std::string_view how, const MonitorInfo& monitor,
                        std::string_view position_text, std::string_view size_text, bool fits) {
  const WorkArea& area = monitor.work_area;
  // The closing clause is empty when the window fits.
  return fmt::format(
      "{} window, {}: monitor «{}» at ({}, {}), {} × {} (work area at ({}, {}), {} × {}; scale {}); the window's "
      "outer position {}, size {} (physical px){}",
      label, how, monitor_name(monitor), monitor.position.x, monitor.position.y, monitor.size.width,
      monitor.size.height, area.position.x, area.position.y, area.size.width, area.size.height, monitor.scale_factor,
      position_text, size_text, fits ? "" : "; it does NOT fit inside the work area");
}

std::string small_window_closed_text(std::string_view label, const Placement& placement, const MonitorInfo& monitor) {
  return fmt::format("{} window, {}: built at ({}, {}) on «{}» (physical px), closed before it was read back", label,
                     kOverMainWindow, placement.x, placement.y, monitor_name(monitor));
}

std::string small_window_unplaced_text(std::string_view error) {
  return fmt::format("a small window: no place on the main window's monitor: {}", error);
}

std::string main_window_unplaced_text(std::string_view reason, std::string_view error) {
  return fmt::format("main window, {}: not placed on the primary monitor: {}", reason, error);
}

std::string window_opened_text(std::string_view label) { return fmt::format("the {} window opened", label); }

std::string small_window_not_closed_text(std::string_view label, std::string_view error) {
  return fmt::format("the {} window did not close with the main one: {}", label, error);
}

}  // namespace morva

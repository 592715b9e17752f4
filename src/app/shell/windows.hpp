#pragma once
// The application's three windows as data, and the arithmetic of where they go: the placement inside a
// monitor's work area, the small windows centred over the main one, the main window on the primary
// monitor, and the frame the main page measures so the window never shrinks below the page's minimum.
// Everything here is plain numbers; the shell does the window calls and writes the lines it words.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva {

struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One labelled window: the embedded page it shows, its title, its size and minimum in logical pixels.
struct WindowConfig {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  LogicalSize size;
  std::optional<LogicalSize> minimum;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSettingsWindowLabel = "settings";
inline constexpr std::string_view kAboutWindowLabel = "about";

inline constexpr WindowConfig kMainWindow{
    kMainWindowLabel, "index.html", "Brindlow", {1100, 792}, LogicalSize{1100, 760}};
inline constexpr WindowConfig kSettingsWindow{
    kSettingsWindowLabel, "settings.html", "Settings", {400, 300}, std::nullopt};
inline constexpr WindowConfig kAboutWindow{kAboutWindowLabel, "about.html", "About Brindlow", {440, 300}, std::nullopt};
inline constexpr std::array<WindowConfig, 3> kWindows{kMainWindow, kSettingsWindow, kAboutWindow};

// The small window opened for a label: "settings" is the settings page; any other label shows the
// about page (the window keeps the label it was asked for).
const WindowConfig& small_window_config(std::string_view label);

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WorkArea {
  PhysicalPosition position;
  PhysicalSize size;
};

// A monitor as the shell reports it (physical pixels).
struct MonitorInfo {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  WorkArea work_area;
  double scale_factor = 1.0;
};

// Where a window goes (physical pixels) and whether it fits inside the work area.
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool fits = false;
};

// Per axis: a window wider than the work area goes to the work area's origin; otherwise the wanted
// coordinate is kept at least a margin (16 logical px, at most half the slack) inside the work area.
Placement place_window(std::uint32_t width, std::uint32_t height, const MonitorInfo& monitor, std::int32_t wanted_x,
                       std::int32_t wanted_y);

// The frame `page_size` measured: how much larger the main window is than the page's viewport (logical).
struct PageFrame {
  double width = 0.0;
  double height = 0.0;
};

// The outer size (physical) a small window will have: its page size plus the main window's frame, scaled.
PhysicalSize small_window_outer_size(const WindowConfig& window, double scale_factor, PageFrame frame);

// The position that centres a window of `outer` over the main window.
PhysicalPosition centred_over(PhysicalPosition main_position, PhysicalSize main_size, PhysicalSize outer);

// A small window over the main window, kept inside the main window's monitor.
Placement place_small_window(const WindowConfig& window, const MonitorInfo& monitor, PageFrame frame,
                             PhysicalPosition main_position, PhysicalSize main_size);

// The main window at the top-left of the primary monitor's work area, one margin in when it fits.
Placement place_main_window(PhysicalSize outer, const MonitorInfo& primary);

// The logical position a window is created at from a physical placement.
struct LogicalPosition {
  double x = 0.0;
  double y = 0.0;
};
LogicalPosition logical_position(const Placement& placement, double scale_factor);

// What `page_size` does with the page's viewport in a window of a given outer size.
struct PageSizeOutcome {
  PageFrame frame;
  double outer_width = 0.0;  // logical
  double outer_height = 0.0;
  double minimum_width = 0.0;  // logical, frame included
  double minimum_height = 0.0;
  std::optional<PageFrame> grow_to;  // the window's new logical size, when the page is below its minimum
};

// Refuses, with the sentence the page shows, figures that cannot be a window's frame.
std::expected<PageSizeOutcome, std::string> measure_page_frame(double page_width, double page_height,
                                                               PhysicalSize outer, double scale_factor);

// The "[window …]" line's text for a measured frame.
std::string page_size_text(double page_width, double page_height, const PageSizeOutcome& outcome);

// Error sentences of the window routines.
inline constexpr std::string_view kNoMainWindow = "no main window";
inline constexpr std::string_view kMainWindowOnNoMonitor = "the main window is on no monitor";
inline constexpr std::string_view kNoPrimaryMonitor = "no primary monitor";
std::string minimum_not_set_sentence(std::string_view error);
std::string window_not_grown_sentence(std::string_view error);

// Reading a window's position back after a move: every 25 ms, giving up once more than a whole second
// has passed on the clock's whole seconds (so after 2 s).
inline constexpr std::chrono::milliseconds kPlacementPollInterval{25};
bool placement_poll_gives_up(std::chrono::milliseconds elapsed);

// The position part of the "[screen …]" line.
std::string position_reached_text(std::int32_t x, std::int32_t y, std::chrono::milliseconds after_move);
std::string position_not_reached_text(std::int32_t x, std::int32_t y, PhysicalPosition read);
std::string position_not_read_text(std::int32_t x, std::int32_t y, std::string_view error);
// The size part: "{w} × {h}" (physical), or "unknown ({error})".
std::string outer_size_text(const std::expected<PhysicalSize, std::string>& outer);

// The "[screen …]" line's text: where a window landed, on which monitor, and whether it fits.
std::string screen_text(std::string_view label, std::string_view how, const MonitorInfo& monitor,
                        std::string_view position_text, std::string_view size_text, bool fits);

inline constexpr std::string_view kOverMainWindow = "over the main window";
std::string small_window_closed_text(std::string_view label, const Placement& placement, const MonitorInfo& monitor);
std::string small_window_unplaced_text(std::string_view error);
std::string main_window_unplaced_text(std::string_view reason, std::string_view error);
std::string window_opened_text(std::string_view label);
std::string small_window_not_closed_text(std::string_view label, std::string_view error);

}  // namespace morva

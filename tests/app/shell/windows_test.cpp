/*
 * Tests for the window table and the geometry behind the app's windows. They cover where a window
 * lands on a monitor's work area with a margin that grows with the scale, and a small window's
 * outer size and its centring over the main window. They also cover how the page's measured size
 * gives the frame and the minimum, and the texts the screen log line is built from. Each function
 * under test takes plain values and a MonitorInfo built by the helper below, so no real display is
 * needed. A Placement carries both the position and whether the window fits the work area.
 */
#include "app/shell/windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace morva {
namespace {

using std::chrono::milliseconds;

// Builds a monitor whose work area covers the whole monitor. Tests that need panels overwrite
// work_area afterwards. The name is what screen_text prints between «».
MonitorInfo monitor_with_work_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                   double scale) {
  MonitorInfo monitor;
  monitor.name = "DP-1";
  monitor.position = {x, y};
  monitor.size = {width, height};
  monitor.work_area = {{x, y}, {width, height}};
  monitor.scale_factor = scale;
  return monitor;
}

// The table is checked by index, so its order matters: main, then settings, then about. Only the
// main window has a minimum size.
TEST(WindowTable, LabelsPagesTitlesAndSizes) {
  struct Expected {
    std::string_view label, page, title;
    std::uint32_t width, height;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> minimum;
  };
  const std::vector<Expected> expected = {
      {"main", "index.html", "Brindlow", 1100, 792, std::pair{1100u, 760u}},
      {"settings", "settings.html", "Settings", 400, 300, std::nullopt},
      {"about", "about.html", "About Brindlow", 440, 300, std::nullopt},
  };
  ASSERT_EQ(kWindows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].label);
    const WindowConfig& window = kWindows[i];
    EXPECT_EQ(window.label, expected[i].label);
    EXPECT_EQ(window.page, expected[i].page);
    EXPECT_EQ(window.title, expected[i].title);
    EXPECT_EQ(window.size.width, expected[i].width);
    EXPECT_EQ(window.size.height, expected[i].height);
    // ASSERT rather than EXPECT, so a minimum that is missing on one side is never dereferenced
    // below.
    ASSERT_EQ(window.minimum.has_value(), expected[i].minimum.has_value());
    if (window.minimum) {
      EXPECT_EQ(window.minimum->width, expected[i].minimum->first);
      EXPECT_EQ(window.minimum->height, expected[i].minimum->second);
    }
  }
}

// Matching is exact and case-sensitive. Only "settings" gets the settings page. Any other label,
// including "Settings" and the empty string, falls back to the about window's entry.
TEST(WindowTable, OnlySettingsShowsTheSettingsPage) {
  EXPECT_EQ(small_window_config("settings").page, "settings.html");
  EXPECT_EQ(small_window_config("about").page, "about.html");
  EXPECT_EQ(small_window_config("Settings").page, "about.html");
  EXPECT_EQ(small_window_config("whatever").title, "About Brindlow");
  EXPECT_EQ(small_window_config("").size.width, 440u);
}

// The margin is 16 × scale, rounded half away from zero: 16 at 1, 20 at 1.25, 24 at 1.5, 32 at 2,
// and 16.5 → 17 at 1.03125. Slack is work − window. A negative slack puts the window at the origin
// and fits is false. A slack below two margins centres it at origin + floor(slack / 2), so 100 +
// 10 / 2 = 105. Otherwise wanted is clamped to [origin + margin, origin + slack − margin]: slack
// 100 gives 16..84, and origin −1920 with slack 920 gives −1904..−1016. A negative or NaN scale
// gives no margin, so the range is 0..100.
TEST(PlaceWindow, PerAxisTable) {
  struct Case {
    const char* what;
    std::int32_t origin;
    std::uint32_t work, window;
    double scale;
    std::int32_t wanted, expected;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"wider than the work area goes to its origin", 0, 800, 1000, 1.0, 300, 0, false},
      {"wider than an offset work area", -1920, 800, 1000, 1.0, -1500, -1920, false},
      {"slack 10 with a margin of 24 is centred", 100, 1010, 1000, 1.5, -5000, 105, true},
      {"slack 10 centred from the right too", 100, 1010, 1000, 1.5, 5000, 105, true},
      {"slack 100, wanted far left: one margin in", 0, 1100, 1000, 1.0, -4000, 16, true},
      {"slack 100, wanted far right: one margin in", 0, 1100, 1000, 1.0, 4000, 84, true},
      {"a wanted position inside the margins is kept", 0, 1100, 1000, 1.0, 40, 40, true},
      {"exact fit: no slack, no margin", 50, 1000, 1000, 2.0, 900, 50, true},
      {"negative origin, wanted inside", -1920, 1920, 1000, 1.0, -1500, -1500, true},
      {"negative origin, wanted past the right margin", -1920, 1920, 1000, 1.0, -1000, -1016, true},
      {"negative origin, wanted left of it", -1920, 1920, 1000, 1.0, -3000, -1904, true},
      {"scale 1.25: margin 20", 0, 2000, 1000, 1.25, 0, 20, true},
      {"scale 2: margin 32", 0, 2000, 1000, 2.0, 0, 32, true},
      {"16.5 rounds half away from zero to 17", 0, 2000, 1000, 1.03125, 0, 17, true},
      {"odd slack: the half is floored", 0, 1011, 1000, 2.0, 0, 5, true},
      {"a negative scale keeps the window inside", 0, 1100, 1000, -1.0, -50, 0, true},
      {"an unreadable scale gives no margin", 0, 1100, 1000, std::nan(""), 4000, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same case on each axis, the other axis fitting comfortably.
    MonitorInfo on_x = monitor_with_work_area(c.origin, 0, c.work, 4000, c.scale);
    // The other axis puts 100 into 4000, so it always fits and the fits flag reflects only the
    // axis under test.
    const Placement px = place_window(c.window, 100, on_x, c.wanted, 0);
    EXPECT_EQ(px.x, c.expected);
    EXPECT_EQ(px.fits, c.fits);
    MonitorInfo on_y = monitor_with_work_area(0, c.origin, 4000, c.work, c.scale);
    const Placement py = place_window(100, c.window, on_y, 0, c.wanted);
    EXPECT_EQ(py.y, c.expected);
    EXPECT_EQ(py.fits, c.fits);
  }
}

// A window exactly the size of the work area fits. For the too-tall window, y goes to the origin
// while x keeps the wanted 500, which lies inside 16..904. The single fits flag is false as soon
// as one axis fails.
TEST(PlaceWindow, FitsOnlyWhenBothAxesFit) {
  const MonitorInfo monitor = monitor_with_work_area(0, 0, 1920, 1040, 1.0);
  EXPECT_TRUE(place_window(1920, 1040, monitor, 0, 0).fits);
  const Placement too_tall = place_window(1000, 1200, monitor, 500, 500);
  EXPECT_FALSE(too_tall.fits);
  EXPECT_EQ(too_tall.x, 500);
  EXPECT_EQ(too_tall.y, 0);
}

TEST(PlaceWindow, WorkAreaOffsetFromTheMonitor) {
  // A panel on the left and one on top: the work area starts inside the monitor.
  MonitorInfo monitor = monitor_with_work_area(1920, 0, 2560, 1440, 1.0);
  monitor.work_area = {{1990, 27}, {2490, 1413}};
  // The main window lands one margin inside the work area's corner, not the monitor's: 1990 + 16 =
  // 2006 and 27 + 16 = 43.
  const Placement placed = place_main_window({1100, 830}, monitor);
  EXPECT_EQ(placed.x, 2006);
  EXPECT_EQ(placed.y, 43);
  EXPECT_TRUE(placed.fits);
}

// 1100 × 830 exceeds 1024 × 768 on both axes, so both go to the origin and fits is false.
TEST(PlaceWindow, MainWindowLargerThanThePrimaryWorkArea) {
  const MonitorInfo primary = monitor_with_work_area(0, 0, 1024, 768, 1.0);
  const Placement placed = place_main_window({1100, 830}, primary);
  EXPECT_EQ(placed.x, 0);
  EXPECT_EQ(placed.y, 0);
  EXPECT_FALSE(placed.fits);
}

// Outer size is (page + frame) × scale, rounded half away from zero and clamped to the uint32
// range. The about page of 440 × 300 plus a 16 × 39 frame is 456 × 339. A negative product gives
// 0, and 400 × 1e300 gives the maximum.
TEST(SmallWindow, OuterSizeIsPagePlusFrameScaledAndRounded) {
  const PhysicalSize about = small_window_outer_size(kAboutWindow, 1.25, {16.0, 39.0});
  EXPECT_EQ(about.width, 570u);   // 456 × 1.25
  EXPECT_EQ(about.height, 424u);  // 339 × 1.25 = 423.75
  const PhysicalSize settings = small_window_outer_size(kSettingsWindow, 2.0, {});
  EXPECT_EQ(settings.width, 800u);
  EXPECT_EQ(settings.height, 600u);
  const PhysicalSize half = small_window_outer_size(kSettingsWindow, 1.0, {0.5, 0.5});
  EXPECT_EQ(half.width, 401u);  // half away from zero
  EXPECT_EQ(half.height, 301u);
  const PhysicalSize negative = small_window_outer_size(kSettingsWindow, -1.0, {});
  EXPECT_EQ(negative.width, 0u);
  const PhysicalSize huge = small_window_outer_size(kSettingsWindow, 1e300, {});
  EXPECT_EQ(huge.width, std::numeric_limits<std::uint32_t>::max());
}

// Each axis is main position + (main size − small size) / 2 in signed arithmetic that truncates:
// 100 + (1400 − 570) / 2 = 515 and 50 + (1000 − 424) / 2 = 338.
TEST(SmallWindow, CentredOverTheMainWindowTruncatingTowardZero) {
  EXPECT_EQ(centred_over({100, 50}, {1400, 1000}, {570, 424}).x, 515);
  EXPECT_EQ(centred_over({100, 50}, {1400, 1000}, {570, 424}).y, 338);
  // An odd negative difference: −3 / 2 is −1, not −2.
  EXPECT_EQ(centred_over({100, 50}, {400, 300}, {403, 303}).x, 99);
  EXPECT_EQ(centred_over({-2000, -10}, {1001, 801}, {400, 300}).x, -2000 + 300);
  // Absurd sizes saturate instead of wrapping.
  EXPECT_EQ(centred_over({std::numeric_limits<std::int32_t>::max(), 0}, {4'000'000'000u, 0}, {0, 0}).x,
            std::numeric_limits<std::int32_t>::max());
}

// At scale 1 with this frame, the settings window is 416 × 339 outside. Centred x is −2400 + (1116
// − 416) / 2 = −2050, left of the work area's −1920..0, so it is clamped to −1920 + 16. y is 100 +
// 230 = 330, which is already inside. logical_position then divides each coordinate by the scale.
TEST(SmallWindow, PlacedOverTheMainWindowOnItsMonitor) {
  const MonitorInfo monitor = monitor_with_work_area(-1920, 0, 1920, 1080, 1.0);
  // The main window hangs off the monitor's left edge: the small window is pulled one margin inside.
  const Placement placed = place_small_window(kSettingsWindow, monitor, {16.0, 39.0}, {-2400, 100}, {1116, 799});
  EXPECT_EQ(placed.x, -1904);
  EXPECT_EQ(placed.y, 100 + (799 - 339) / 2);
  EXPECT_TRUE(placed.fits);
  const LogicalPosition logical = logical_position({-1904, 330, true}, 2.0);
  EXPECT_EQ(logical.x, -952.0);
  EXPECT_EQ(logical.y, 165.0);
}

// The frame is outer / scale − page, and the minimum is the main page minimum of 1100 × 760 plus
// that frame, so 1116 × 799 in both cases. grow_to is set only when the page is below the minimum,
// and it then holds the minimum outer size.
TEST(PageSize, FrameAndMinimumWithAndWithoutGrowing) {
  struct Case {
    double page_width, page_height;
    PhysicalSize outer;
    bool grows;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {1100,
       760,
       {1116, 799},
       false,
       "the page is 1100 × 760 in a window of 1116 × 799: the frame takes 16 × 39; the window's minimum is 1116 × 799"},
      {900,
       700,
       {916, 739},
       true,
       "the page is 900 × 700 in a window of 916 × 739: the frame takes 16 × 39; the window's minimum is 1116 × 799"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto outcome = measure_page_frame(c.page_width, c.page_height, c.outer, 1.0);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->frame.width, 16.0);
    EXPECT_EQ(outcome->frame.height, 39.0);
    EXPECT_EQ(outcome->minimum_width, 1116.0);
    EXPECT_EQ(outcome->minimum_height, 799.0);
    EXPECT_EQ(outcome->grow_to.has_value(), c.grows);
    if (outcome->grow_to) {
      EXPECT_EQ(outcome->grow_to->width, 1116.0);
      EXPECT_EQ(outcome->grow_to->height, 799.0);
    }
    EXPECT_EQ(page_size_text(c.page_width, c.page_height, *outcome), c.text);
  }
}

// Only the height is short. The frame height is 798 − 759.4 = 38.6, so the target height is 760 +
// 38.6, while the width keeps the current 1316. The second call is exactly 0.5 below the minimum
// on both axes and does not grow.
TEST(PageSize, OneAxisBelowTheMinimumGrowsOnlyThatAxis) {
  const auto outcome = measure_page_frame(1300, 759.4, {1316, 798}, 1.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(outcome->grow_to.has_value());
  EXPECT_EQ(outcome->grow_to->width, 1316.0);
  EXPECT_NEAR(outcome->grow_to->height, 760.0 + 38.6, 1e-9);
  // Within half a pixel of the minimum counts as there.
  EXPECT_FALSE(measure_page_frame(1099.5, 759.5, {1116, 799}, 1.0)->grow_to.has_value());
}

// Physical sizes are divided by the scale before the page is subtracted: 2232 / 2 = 1116, 1395 /
// 1.25 = 1116 and 999 / 1.25 = 799.2.
TEST(PageSize, PhysicalSizeIsDividedByTheScale) {
  const auto outcome = measure_page_frame(1100, 760, {2232, 1598}, 2.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->outer_width, 1116.0);
  EXPECT_EQ(outcome->frame.height, 39.0);
  const auto fractional = measure_page_frame(1100, 760, {1395, 999}, 1.25);
  ASSERT_TRUE(fractional.has_value()) << fractional.error();
  EXPECT_EQ(fractional->outer_width, 1116.0);
  EXPECT_EQ(fractional->outer_height, 799.2);
}

// A frame outside 0..200 on either axis is refused, while exactly 200 passes. A zero scale and a
// NaN figure are refused too. So is a page 99.9 high, even though its frame would be only 16 ×
// 39.1.
TEST(PageSize, FiguresThatAreNotAFrameAreRefused) {
  EXPECT_EQ(measure_page_frame(50, 700, {1116, 799}, 1.0).error(),
            "the page says 50 × 700 in a window of 1116 × 799: not a frame");
  EXPECT_FALSE(measure_page_frame(700, 99.9, {716, 139}, 1.0).has_value());
  EXPECT_FALSE(measure_page_frame(1200, 760, {1116, 799}, 1.0).has_value());  // negative frame
  EXPECT_FALSE(measure_page_frame(900, 760, {1116, 799}, 1.0).has_value());   // frame 216 wide
  EXPECT_TRUE(measure_page_frame(916, 560, {1116, 760}, 1.0).has_value());    // frame 200 × 200 exactly
  EXPECT_FALSE(measure_page_frame(1100, 760, {1116, 799}, 0.0).has_value());  // no scale: an endless window
  EXPECT_FALSE(measure_page_frame(std::nan(""), 760, {1116, 799}, 1.0).has_value());
}

TEST(PageSize, ErrorSentences) {
  EXPECT_EQ(minimum_not_set_sentence("gone"), "the window's minimum could not be set: gone");
  EXPECT_EQ(window_not_grown_sentence("gone"), "the window could not be grown to the page's minimum: gone");
}

// Polling every 25 ms, the poll gives up once 2000 ms have passed and not a millisecond earlier.
TEST(ScreenLine, PollGivesUpAfterTwoWholeSeconds) {
  EXPECT_EQ(kPlacementPollInterval, milliseconds{25});
  EXPECT_FALSE(placement_poll_gives_up(milliseconds{0}));
  EXPECT_FALSE(placement_poll_gives_up(milliseconds{1999}));
  EXPECT_TRUE(placement_poll_gives_up(milliseconds{2000}));
}

// outer_size_text takes an expected size. Its error case prints "unknown" with the reason in
// brackets.
TEST(ScreenLine, PositionAndSizeTexts) {
  EXPECT_EQ(position_reached_text(16, -20, milliseconds{50}), "(16, -20), reached (50 ms after the move)");
  EXPECT_EQ(position_not_reached_text(16, 16, {0, 0}), "asked (16, 16) but read (0, 0): NOT reached in 2000 ms");
  EXPECT_EQ(position_not_read_text(16, 16, "no window"), "asked (16, 16), not read back: no window");
  EXPECT_EQ(outer_size_text(PhysicalSize{1116, 799}), "1116 × 799");
  EXPECT_EQ(outer_size_text(std::unexpected(std::string{"gone"})), "unknown (gone)");
}

// The NOT-fit clause is appended only when the last argument is false. A monitor without a name
// prints as «unnamed», and a scale of 2 prints with no decimals.
TEST(ScreenLine, WholeLineFittingAndNot) {
  MonitorInfo monitor = monitor_with_work_area(-1920, 0, 1920, 1080, 1.25);
  monitor.work_area = {{-1920, 32}, {1920, 1048}};
  EXPECT_EQ(screen_text("main", "at start", monitor, "(-1900, 52), reached (25 ms after the move)", "1116 × 799", true),
            "main window, at start: monitor «DP-1» at (-1920, 0), 1920 × 1080 (work area at (-1920, 32), 1920 × 1048; "
            "scale 1.25); the window's outer position (-1900, 52), reached (25 ms after the move), size 1116 × 799 "
            "(physical px)");
  monitor.name.reset();
  monitor.scale_factor = 2.0;
  EXPECT_EQ(
      screen_text("about", kOverMainWindow, monitor, "(0, 0), reached (0 ms after the move)", "2400 × 600", false),
      "about window, over the main window: monitor «unnamed» at (-1920, 0), 1920 × 1080 (work area at (-1920, "
      "32), 1920 × 1048; scale 2); the window's outer position (0, 0), reached (0 ms after the move), size "
      "2400 × 600 (physical px); it does NOT fit inside the work area");
}

// The remaining log sentences are fixed texts around a label, a position, a monitor name or a
// reason.
TEST(ScreenLine, OtherWindowTexts) {
  const MonitorInfo monitor = monitor_with_work_area(0, 0, 1920, 1080, 1.0);
  EXPECT_EQ(small_window_closed_text("about", {400, 300, true}, monitor),
            "about window, over the main window: built at (400, 300) on «DP-1» (physical px), closed before it was "
            "read back");
  EXPECT_EQ(small_window_unplaced_text(kNoMainWindow),
            "a small window: no place on the main window's monitor: no main window");
  EXPECT_EQ(main_window_unplaced_text("at start", kNoPrimaryMonitor),
            "main window, at start: not placed on the primary monitor: no primary monitor");
  EXPECT_EQ(window_opened_text("settings"), "the settings window opened");
  EXPECT_EQ(small_window_not_closed_text("about", "busy"), "the about window did not close with the main one: busy");
  EXPECT_EQ(kMainWindowOnNoMonitor, "the main window is on no monitor");
}

}  // namespace
}  // namespace morva

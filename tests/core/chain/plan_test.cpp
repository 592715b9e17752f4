/*
 * Tests the plain-data side of the chain plan: the user and debug text of each ChainError,
 * shortest_decimal round-tripping, and the equality helpers. same_settings compares every Settings
 * field exactly, counts -0.0 equal to 0.0, and makes any NaN unequal even to itself. same_stages
 * compares only the stage records. same_plan_as also compares gain, lookahead and settings, but
 * ignores the trailing report fields.
 */
#include "core/chain/plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/chain_fixtures.hpp"

namespace morva {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ChainError, MessagesToTheLetter) {
  struct Case {
    ChainError error;
    std::string message;
  };
  // Rates print as the shortest text that reads back to the same double, so 44100.0 prints as
  // 44100 while 22050.123456789 keeps every digit.
  const Case cases[] = {
      {{ChainError::EmptySelection{480, 480}}, "empty selection [480, 480)"},
      {{ChainError::OutOfRange{500000, 441000}}, "selection ends at frame 500000 of a 441000-frame file"},
      {{ChainError::WrongFile{441000, 44100.0}}, "the analysis is of a different file (441000 frames at 44100 Hz)"},
      {{ChainError::WrongFile{10, 44100.5}}, "the analysis is of a different file (10 frames at 44100.5 Hz)"},
      {{ChainError::WrongFile{10, 22050.123456789}},
       "the analysis is of a different file (10 frames at 22050.123456789 Hz)"},
      {{ChainError::WrongChannels{2, 1}}, "the analysis is of a 2-channel file and this buffer has 1"},
      {{ChainError::WrongRegion{{0, 48000}, {100, 200}}},
       "the region [100, 200) is not the window [0, 48000) this preview needs"},
      {{ChainError::NeedsAnalysis{"ceiling_dbtp"}},
       "`ceiling_dbtp` is not a replan input: changing it needs a new analysis"},
      {{ChainError::NonFiniteSample{1, 4410}}, "channel 2 holds a sample that is not a finite number at frame 4410"},
      {{ChainError::RateTooHigh{1536000.0}}, "a sample rate of 1536000 Hz is above the 768000 Hz this program masters"},
      {{ChainError::RateTooLow{1.0}}, "a sample rate of 1 Hz is below the 8000 Hz this program masters"},
      {{ChainError::RateTooLow{7999.5}}, "a sample rate of 7999.5 Hz is below the 8000 Hz this program masters"},
  };
  // Channel index 1 appears as "channel 2", so messages count channels from one.
  for (const Case& c : cases) EXPECT_EQ(describe_chain_error(c.error), c.message);
}

TEST(ChainError, DebugFormNamesTheVariantAndItsFields) {
  // In the debug form the first pair is want and the second got, while the user message prints got
  // first.
  EXPECT_EQ(debug_chain_error({ChainError::WrongRegion{{0, 48000}, {100, 200}}}),
            "WrongRegion { want: (0, 48000), got: (100, 200) }");
  EXPECT_EQ(debug_chain_error({ChainError::WrongFile{441000, 44100.0}}),
            "WrongFile { frames: 441000, sample_rate: 44100 }");
  EXPECT_EQ(debug_chain_error({ChainError::NeedsAnalysis{"lookahead_ms"}}),
            "NeedsAnalysis { field: \"lookahead_ms\" }");
}

TEST(ShortestDecimal, ReadsBackAsTheSameDouble) {
  // Covers integers, repeating binary fractions and very small values; each text must parse back
  // to the identical double.
  for (const double v : {44100.0, 48000.0, 0.1, 1.0 / 3.0, 96000.25, 1e-7, 123456789.0}) {
    const std::string text = shortest_decimal(v);
    EXPECT_EQ(std::stod(text), v) << text;
  }
  EXPECT_EQ(shortest_decimal(44100.0), "44100");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
}

// Every optional field is set, so each comparison below changes something that is present.
Settings full_settings() {
  Settings s;
  s.band_share_db = std::array<double, 3>{-3.0, -4.5, -9.0};
  s.low_band_width_db = -12.0;
  s.top_ratio_db = -8.0;
  s.match_reference = test::sloped_reference(-10.0, -1.0);
  s.lufs_i = -14.0;
  s.ceiling_dbtp = -1.0;
  s.match_amount = 0.5;
  s.shave_peaks = true;
  s.clip_when_needed = true;
  s.share_estimator = 1;
  return s;
}

// Every optional stage is filled, so each edit in EachStageRecordCounts alters a record that
// exists.
Plan full_plan() {
  Plan p;
  p.settings = full_settings();
  p.corrective_shelf = ShelfParams{kShelfFreqHz, kShelfQ, -2.0};
  p.match_eq_db = std::array<double, kThirdOctaveBands>{};
  p.low_band_width = WidthParams{150.0, -12.0, 220.0, 880.0};
  p.clipper = ClipperParams{-3.0, 2.0};
  p.multiband = MultibandParams{ShaverParams{-1.0, 1.5, 50.0, 10.0, 5.0}, 250.0, 2000.0, 1.0, -0.5, 2.0};
  p.lookahead_ms = 3.0;
  p.gain_db = 4.0;
  return p;
}

TEST(SameSettings, ExactEqualityOfEveryField) {
  const Settings a = full_settings();
  EXPECT_TRUE(same_settings(a, a));

  Settings no_reference = a;
  no_reference.match_reference.reset();
  EXPECT_FALSE(same_settings(a, no_reference));
  EXPECT_FALSE(same_settings(no_reference, a));

  Settings other_level = a;
  // A 1e-12 dB change in one reference level is enough, because comparison has no tolerance.
  other_level.match_reference->levels_db[29] += 1e-12;
  EXPECT_FALSE(same_settings(a, other_level));
  Settings other_selection = a;
  other_selection.match_reference->selection.fell_back = true;
  EXPECT_FALSE(same_settings(a, other_selection));

  Settings negative_zero = a, positive_zero = a;
  negative_zero.match_amount = -0.0;
  positive_zero.match_amount = 0.0;
  // -0.0 and 0.0 compare equal, as they do with ==.
  EXPECT_TRUE(same_settings(negative_zero, positive_zero));

  // A NaN anywhere makes the record unequal even to itself.
  Settings nan_lufs = a;
  nan_lufs.lufs_i = kNaN;
  EXPECT_FALSE(same_settings(nan_lufs, nan_lufs));
  Settings nan_share = a;
  (*nan_share.band_share_db)[1] = kNaN;
  EXPECT_FALSE(same_settings(nan_share, nan_share));
  Settings nan_width = a;
  nan_width.low_band_width_db = kNaN;
  EXPECT_FALSE(same_settings(nan_width, nan_width));

  Settings other_estimator = a;
  other_estimator.share_estimator = 0;
  EXPECT_FALSE(same_settings(a, other_estimator));
}

TEST(SamePlan, StagesIgnoreGainLookaheadAndTarget) {
  const Plan a = full_plan();
  EXPECT_TRUE(same_plan_as(a, a));
  // Gain, lookahead and target loudness are outside the stages, so same_stages holds while
  // same_plan_as fails.
  for (int which = 0; which < 3; ++which) {
    Plan b = a;
    if (which == 0) b.gain_db += 0.5;
    if (which == 1) b.lookahead_ms = 4.0;
    if (which == 2) b.settings.lufs_i = -9.0;
    EXPECT_TRUE(same_stages(a, b)) << which;
    EXPECT_FALSE(same_plan_as(a, b)) << which;
  }
  // The trailing report fields are never compared.
  Plan reported = a;
  // Report fields are ignored even when they hold NaN.
  reported.gain_points = {{1.0, -15.0}};
  reported.predicted_lufs = kNaN;
  reported.provisional = true;
  EXPECT_TRUE(same_plan_as(a, reported));

  Plan nan_plan = a;
  nan_plan.settings.ceiling_dbtp = kNaN;
  // A NaN in the settings makes a plan unequal to itself.
  EXPECT_FALSE(same_plan_as(nan_plan, nan_plan));
}

TEST(SamePlan, EachStageRecordCounts) {
  const Plan a = full_plan();
  std::vector<Plan> changed(7, a);
  changed[0].corrective_shelf.reset();
  // Removing the shaver and changing one of its release times each count as a difference on their
  // own.
  changed[1].multiband->shaver.reset();
  changed[2].multiband->shaver->release_high_ms = 6.0;
  changed[3].multiband->gain_mid_db = 0.0;
  (*changed[4].match_eq_db)[3] = 0.25;
  changed[5].low_band_width->release_ms = 900.0;
  // A NaN knee makes the clipper record unequal, as NaN does in settings.
  changed[6].clipper->knee_db = kNaN;
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_FALSE(same_stages(a, changed[i])) << i;
  EXPECT_FALSE(same_multiband(a.multiband, changed[1].multiband));
  // Two absent records count as equal; present against absent does not.
  EXPECT_TRUE(same_multiband(std::nullopt, std::nullopt));
  EXPECT_TRUE(same_reference(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_reference(a.settings.match_reference, std::nullopt));
}

}  // namespace
}  // namespace morva

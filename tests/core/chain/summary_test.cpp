/*
 * Checks the one-line text that plan_summary and plan_summary_with_profile build from Settings,
 * and the Settings that target_from_reference and target_from_reference_with_ceiling derive from a
 * reference Analysis. The summary tests pin the exact wording: rounding, explicit signs, the em
 * dash for absent bands, the four clip phrasings and the bracketed profile tail. The reference
 * tests trace how the loudness target is lowered when the reference peaks above the ceiling, which
 * fields each of the two forms sets, and that every unmeasurable analysis is refused with the same
 * sentence.
 */
#include "core/chain/summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chain_fixtures.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// Base settings with only loudness and ceiling set; the first test shows how every other field
// renders at its default: an em dash, "off" or "none".
Settings plain_settings() {
  Settings s;
  s.lufs_i = -14.0;
  s.ceiling_dbtp = -1.0;
  return s;
}

TEST(PlanSummary, SettingsWithNoOptionalParts) {
  // Without a profile the tail reads "[no profile: flags only]", set off by two spaces like every
  // tail.
  EXPECT_EQ(plan_summary_with_profile(plain_settings(), std::nullopt),
            "target: -14.0 LUFS, ceiling -1.0 dBTP, bands \u2014, shave off, clip off, width none, top none  "
            "[no profile: flags only]");
}

TEST(PlanSummary, EveryPartPresent) {
  Settings s = plain_settings();
  s.lufs_i = -9.5;
  // Shares print to two decimals with an explicit sign: -3.456 gives -3.46, 1.234 gives +1.23,
  // -0.5 gives -0.50.
  s.band_share_db = std::array<double, 3>{-3.456, 1.234, -0.5};
  s.share_estimator = 1;
  s.shave_peaks = true;
  s.clip_peaks = true;
  s.clip_when_needed = true;
  s.low_band_width_db = -12.3456;
  s.top_ratio_db = 2.5;
  ReferenceSpectrum reference;
  // The expected string lists 30 levels from -20.00 to -5.50 in 0.5 dB steps, one per band of the
  // reference spectrum.
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) reference.levels_db[b] = -20.0 + 0.5 * double(b);
  reference.selection.mode = SelectionMode::drop;
  reference.selection.selected_seconds = 33.33;
  s.match_reference = reference;
  // Renders as "50.0 %"; selected_seconds 33.33 renders as "33.3 s" and a limit scale of 0.99 as
  // "×0.99".
  s.match_amount = 0.5;
  s.match_limit_scale = 0.99;
  EXPECT_EQ(
      plan_summary_with_profile(s, std::string("Streaming")),
      "target: -9.5 LUFS, ceiling -1.0 dBTP, bands -3.46 / +1.23 / -0.50 (power sum, drop), shave on, "
      "clip on (needed), width -12.35 dB, top +2.50 dB, match 50.0 % of the reference's spectrum [-20.00 -19.50 "
      "-19.00 -18.50 -18.00 -17.50 -17.00 -16.50 -16.00 -15.50 -15.00 -14.50 -14.00 -13.50 -13.00 -12.50 -12.00 "
      "-11.50 -11.00 -10.50 -10.00 -9.50 -9.00 -8.50 -8.00 -7.50 -7.00 -6.50 -6.00 -5.50] measured on drop 33.3 s, "
      "limits \u00d70.99  [profile Streaming]");

  // At a scale of exactly 1.0 the limits clause disappears and the match part ends with the
  // measured duration; plan_summary puts the bare name in the tail as "[x]".
  s.match_limit_scale = 1.0;
  const std::string unscaled = plan_summary(s, "x");
  EXPECT_EQ(unscaled.find("limits"), std::string::npos);
  EXPECT_TRUE(unscaled.ends_with("measured on drop 33.3 s  [x]")) << unscaled;
}

TEST(PlanSummary, TheWordsOfEachPart) {
  Settings s = plain_settings();
  s.share_estimator = 1;
  // The estimator clause is printed even when there are no band shares to go with it.
  EXPECT_NE(plan_summary(s, "b").find("bands \u2014 (power sum, drop), "), std::string::npos);
  struct ClipCase {
    bool clip, needed;
    const char* words;
  };
  // clip_when_needed adds "(needed)" only when clipping is on; on its own it reads "clip when
  // needed".
  for (const ClipCase c : {ClipCase{true, true, "clip on (needed),"}, ClipCase{true, false, "clip on,"},
                           ClipCase{false, true, "clip when needed,"}, ClipCase{false, false, "clip off,"}}) {
    s.clip_peaks = c.clip;
    s.clip_when_needed = c.needed;
    EXPECT_NE(plan_summary(s, "b").find(c.words), std::string::npos) << c.words;
  }
  s.low_band_width_db = 0.0;
  // Zero prints as +0.00, and -0.004 rounds to -0.00 but keeps its minus sign.
  s.top_ratio_db = -0.004;
  EXPECT_NE(plan_summary(s, "b").find("width +0.00 dB, top -0.00 dB  [b]"), std::string::npos) << plan_summary(s, "b");
}

using test::reference_analysis;

TEST(ReferenceTargets, AReferenceThatPeaksAboveFullScale) {
  const Analysis a = reference_analysis(-8.2, 0.4);
  const auto own = target_from_reference(a);
  ASSERT_TRUE(own.has_value());
  EXPECT_DOUBLE_EQ(own->lufs_i, -8.6);
  EXPECT_EQ(own->ceiling_dbtp, 0.0);
  const auto ceiling = target_from_reference_with_ceiling(a, -1.0);
  ASSERT_TRUE(ceiling.has_value());
  EXPECT_DOUBLE_EQ(ceiling->lufs_i, -9.6);
  EXPECT_EQ(ceiling->ceiling_dbtp, -1.0);
}

TEST(ReferenceTargets, AReferenceBelowFullScaleKeepsItsLoudnessAndPeak) {
  const auto own = target_from_reference(reference_analysis(-10.0, -3.0));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->lufs_i, -10.0);
  EXPECT_EQ(own->ceiling_dbtp, -3.0);
  // Under a higher ceiling nothing is taken off either.
  EXPECT_EQ(target_from_reference_with_ceiling(reference_analysis(-10.0, -3.0), -1.0)->lufs_i, -10.0);
}

// Both forms share every field checked in the loop; they differ only in shave_peaks and
// clip_when_needed, which are on just in the form without a given ceiling.
TEST(ReferenceTargets, TheFieldsOfEachForm) {
  const Analysis a = reference_analysis(-11.0, -0.5);
  const Settings own = *target_from_reference(a);
  const Settings ceiling = *target_from_reference_with_ceiling(a, -1.0);
  for (const Settings* s : {&own, &ceiling}) {
    EXPECT_EQ(s->band_share_db, a.band_share_db);
    EXPECT_FALSE(s->low_band_width_db.has_value());
    EXPECT_FALSE(s->top_ratio_db.has_value());
    ASSERT_TRUE(s->match_reference.has_value());
    EXPECT_EQ(s->match_reference->levels_db, a.band_spectrum->levels_db);
    EXPECT_EQ(s->match_reference->selection.mode, SelectionMode::drop_widened);
    EXPECT_EQ(s->match_reference->selection.selected_seconds, 24.0);
    EXPECT_EQ(s->match_amount, 0.5);
    EXPECT_EQ(s->match_limit_scale, 1.0);
    EXPECT_FALSE(s->clip_peaks);
    EXPECT_EQ(s->share_estimator, 1);
  }
  EXPECT_TRUE(own.shave_peaks);
  EXPECT_TRUE(own.clip_when_needed);
  EXPECT_FALSE(ceiling.shave_peaks);
  EXPECT_FALSE(ceiling.clip_when_needed);
}

// A spectrum flagged short, or none at all, still gives settings (they are dereferenced), just
// without a match reference.
TEST(ReferenceTargets, AShortOrMissingSpectrumGivesNoMatch) {
  Analysis a = reference_analysis(-11.0, -0.5);
  a.band_spectrum->selection.is_short = true;
  a.band_spectrum->selection.mode = SelectionMode::whole;
  EXPECT_FALSE(target_from_reference(a)->match_reference.has_value());
  a.band_spectrum.reset();
  EXPECT_FALSE(target_from_reference_with_ceiling(a, -1.0)->match_reference.has_value());
}

// Five analyses are refused: a silent one, one without loudness, one without band shares, one with
// infinite loudness and one with a NaN peak. Both forms must report the same sentence for each of
// them.
TEST(ReferenceTargets, AnUnmeasurableReferenceIsRefused) {
  const std::string sentence = "the reference has no measurable loudness (silent, or shorter than one gating block)";
  // A silent buffer has no loudness and no spectrum.
  const Analysis silent = analyse(test::replicate(std::vector<double>(44100, 0.0), 44100.0, 2), one_thread_executor());
  ASSERT_FALSE(silent.lufs_i.has_value());
  std::vector<Analysis> refused = {silent, reference_analysis(-11.0, -0.5), reference_analysis(-11.0, -0.5),
                                   reference_analysis(std::numeric_limits<double>::infinity(), -0.5),
                                   reference_analysis(-11.0, std::numeric_limits<double>::quiet_NaN())};
  refused[1].lufs_i.reset();
  refused[2].band_share_db.reset();
  for (const Analysis& a : refused) {
    const auto own = target_from_reference(a);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().message(), sentence);
    const auto ceiling = target_from_reference_with_ceiling(a, -1.0);
    ASSERT_FALSE(ceiling.has_value());
    EXPECT_EQ(ceiling.error().message(), sentence);
  }
}

}  // namespace
}  // namespace morva

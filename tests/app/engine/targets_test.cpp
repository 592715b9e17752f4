/*
 * Checks how mastering targets are built and changed. It covers the parsing of profile and mode
 * words, the three profile presets, and build_target combining a mode, a profile and an optional
 * reference analysis. It also covers the user adjustments applied on top with their range checks,
 * the loudness control's bounds and advice, target equality, and the summary and source sentences.
 * Reference analyses come from the test helpers, either synthetic through reference_analysis or
 * measured from pink noise. Many checks compare whole targets with same_settings rather than field
 * by field.
 */
#include "app/engine/targets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/analysis/analysis.hpp"
#include "core/analysis/truepeak.hpp"
#include "core/chain/summary.hpp"
#include "support/chain_fixtures.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// Used to show that NaN adjustments count as changes and are refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The low, mid and high shares carried by all three presets, which differ instead in loudness,
// ceiling, width and peak handling.
constexpr std::array<double, 3> kPresetShares{-0.79, -9.53, -12.64};

using test::reference_analysis;

// A target that matches a reference spectrum, its match amount given.
Settings reference_target(double match_amount) {
  // The result is dereferenced unchecked, so this relies on the reference being measurable; only
  // the match amount is then replaced.
  Settings s = *target_from_reference(reference_analysis(-10.0, -1.0));
  s.match_amount = match_amount;
  return s;
}

TEST(Profiles, WordsParseBackExactly) {
  // Each word parses back to its value, for profiles and for target modes alike.
  for (const Profile p : {Profile::Streaming, Profile::Club, Profile::Vinyl}) {
    EXPECT_EQ(parse_profile(profile_word(p)), p);
  }
  for (const TargetMode m : {TargetMode::Profile, TargetMode::Reference, TargetMode::ProfileAndReference}) {
    EXPECT_EQ(parse_target_mode(target_mode_word(m)), m);
  }
}

TEST(Profiles, RefusalsQuoteTheWordUnchanged) {
  // Matching is exact and case-sensitive, with no trimming. The error quotes the word between
  // backticks exactly as given, a newline included.
  for (const std::string word : {"Club", " club", "club ", "", "none", "streaming\n"}) {
    const auto parsed = parse_profile(word);
    ASSERT_FALSE(parsed.has_value()) << word;
    EXPECT_EQ(parsed.error(), "profile: expected streaming, club or vinyl, got `" + word + "`");
  }
  for (const std::string word : {"Profile", " reference", "profile + reference", "both", ""}) {
    const auto parsed = parse_target_mode(word);
    ASSERT_FALSE(parsed.has_value()) << word;
    EXPECT_EQ(parsed.error(), "target mode: expected profile, reference or profile+reference, got `" + word + "`");
  }
}

TEST(Profiles, PresetsAndAdvice) {
  struct Case {
    Profile profile;
    std::optional<double> width;
    double lufs, ceiling, advice;
    bool shave, clip;
  };
  // Per profile the columns are width, loudness, ceiling, advice limit, then the shave and clip
  // flags. Only vinyl narrows the low end, and only club clips.
  const Case cases[] = {{Profile::Streaming, std::nullopt, -14.0, -1.0, -12.5, true, false},
                        {Profile::Club, std::nullopt, -9.0, -0.8, -10.0, true, true},
                        {Profile::Vinyl, -25.0, -13.7, -1.0, -12.7, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(profile_word(c.profile)));
    const Settings s = profile_preset(c.profile);
    EXPECT_EQ(s.band_share_db, kPresetShares);
    EXPECT_EQ(s.low_band_width_db, c.width);
    EXPECT_FALSE(s.top_ratio_db.has_value());
    EXPECT_FALSE(s.match_reference.has_value());
    EXPECT_EQ(s.lufs_i, c.lufs);
    EXPECT_EQ(s.ceiling_dbtp, c.ceiling);
    EXPECT_EQ(s.shave_peaks, c.shave);
    EXPECT_EQ(s.clip_peaks, c.clip);
    EXPECT_FALSE(s.clip_when_needed);
    EXPECT_EQ(s.share_estimator, 0);
    EXPECT_EQ(s.match_amount, 0.5);
    EXPECT_EQ(s.match_limit_scale, 1.0);
    EXPECT_EQ(advice_limit_lufs(c.profile), c.advice);
    // Profile mode is the preset, and does not look at a reference.
    const Analysis reference = reference_analysis(-8.0, 0.4);
    // In profile mode a missing and a present reference both give the preset unchanged.
    for (const Analysis* r : {static_cast<const Analysis*>(nullptr), &reference}) {
      const auto built = build_target(TargetMode::Profile, c.profile, r);
      ASSERT_TRUE(built.has_value());
      EXPECT_TRUE(same_settings(*built, s));
    }
  }
}

TEST(BuildTarget, AReferenceModeWithoutAReferenceIsRefused) {
  for (const TargetMode m : {TargetMode::Reference, TargetMode::ProfileAndReference}) {
    // The profile plays no part here: without an analysis, both reference modes fail with the same
    // message.
    const auto built = build_target(m, Profile::Club, nullptr);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "choose a reference track for this target");
  }
}

TEST(BuildTarget, AnUnmeasurableReferenceIsRefusedWithItsReason) {
  Analysis silent = reference_analysis(-10.0, -1.0);
  // Clearing the integrated loudness makes the reference unmeasurable, and the error prefixes that
  // reason with "reference: ".
  silent.lufs_i.reset();
  const std::string expected = "reference: " + ReferenceUnmeasurable{}.message();
  for (const TargetMode m : {TargetMode::Reference, TargetMode::ProfileAndReference}) {
    const auto built = build_target(m, Profile::Streaming, &silent);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), expected);
  }
}

TEST(BuildTarget, ReferenceModeIsTheReferenceTargetUnchanged) {
  const Analysis reference = reference_analysis(-8.2, 0.4);
  const auto built = build_target(TargetMode::Reference, Profile::Vinyl, &reference);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(same_settings(*built, *target_from_reference(reference)));
  // Reference mode leaves the clip decision to the chain, unlike the three profile presets.
  EXPECT_TRUE(built->clip_when_needed);
}

TEST(BuildTarget, ProfileAndReferenceTakesEachProfilesPeakHandling) {
  const Analysis reference = reference_analysis(-12.0, -3.0);
  struct Case {
    Profile profile;
    std::optional<double> width;
    double ceiling;
    bool shave, clip;
  };
  // Profile plus reference takes the loudness from the reference, and the ceiling, width, shave
  // and clip flags from the profile. In each case it decides the clip itself.
  for (const Case& c :
       {Case{Profile::Streaming, std::nullopt, -1.0, true, false}, Case{Profile::Club, std::nullopt, -0.8, true, true},
        Case{Profile::Vinyl, -25.0, -1.0, false, false}}) {
    SCOPED_TRACE(std::string(profile_word(c.profile)));
    const auto built = build_target(TargetMode::ProfileAndReference, c.profile, &reference);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->lufs_i, -12.0);  // the reference peaks under every ceiling: nothing taken off
    EXPECT_EQ(built->ceiling_dbtp, c.ceiling);
    EXPECT_EQ(built->low_band_width_db, c.width);
    EXPECT_EQ(built->shave_peaks, c.shave);
    EXPECT_EQ(built->clip_peaks, c.clip);
    EXPECT_FALSE(built->clip_when_needed);
  }
}

// A noise track set to peak at `true_peak_dbtp`, measured as a real reference would be.
Analysis measured_reference(double true_peak_dbtp) {
  // Eight seconds of pink noise copied to two channels at 44.1 kHz. The gain is the gap between
  // the wanted and the measured true peak, turned into an amplitude factor, so the scaled track
  // peaks at the wanted level.
  constexpr double kRate = 44100.0;
  AudioBuffer audio = test::replicate(test::pink_noise(0.1, kRate, 8.0, 7), kRate, 2);
  const double gain = test::db_amp(true_peak_dbtp - morva::true_peak_dbtp(audio.channels, kRate));
  for (auto& channel : audio.channels) {
    for (double& x : channel) x *= gain;
  }
  return analyse(audio, one_thread_executor());
}

TEST(BuildTarget, ClubWithAReferenceThatPeaksAboveFullScale) {
  // The same checks run on a synthetic and a measured reference, so the outcome does not depend on
  // how the analysis was produced.
  for (const Analysis& reference : {reference_analysis(-8.2, 0.4), measured_reference(0.4)}) {
    ASSERT_NEAR(reference.true_peak_dbtp, 0.4, 1e-6);
    ASSERT_TRUE(reference.lufs_i.has_value());
    const auto built = build_target(TargetMode::ProfileAndReference, Profile::Club, &reference);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->ceiling_dbtp, -0.8);
    EXPECT_TRUE(built->clip_peaks);
    EXPECT_TRUE(built->shave_peaks);
    EXPECT_FALSE(built->clip_when_needed);
    // Worked numbers: the reference peaks at +0.4 dBTP and the club ceiling is -0.8. The target
    // loudness is therefore lowered by the 0.4 - (-0.8) = 1.2 dB that the reference peak sits
    // above the ceiling.
    EXPECT_NEAR(built->lufs_i, *reference.lufs_i - 1.2, 1e-6);
    // The tone comes from the reference, the rest from the profile.
    EXPECT_EQ(built->band_share_db, reference.band_share_db);
    ASSERT_TRUE(reference.band_spectrum.has_value());
    ASSERT_FALSE(reference.band_spectrum->selection.is_short);
    ASSERT_TRUE(built->match_reference.has_value());
    EXPECT_EQ(built->match_reference->levels_db, reference.band_spectrum->levels_db);
    EXPECT_EQ(built->match_amount, 0.5);
    // A reference tone uses estimator 1 where the presets use 0; the low-end width and top ratio
    // stay unset.
    EXPECT_EQ(built->share_estimator, 1);
    EXPECT_FALSE(built->low_band_width_db.has_value());
    EXPECT_FALSE(built->top_ratio_db.has_value());
    EXPECT_EQ(built->match_limit_scale, 1.0);
  }
}

TEST(Adjustments, BandMovesAreClampedLoudnessIsNot) {
  const Settings preset = profile_preset(Profile::Streaming);
  // The fields are loudness, low, mid, high and match amount. Loudness moves freely: -14 + 5 = -9.
  // Band moves are clamped to ±3 dB, so +5 becomes +3 and -7 becomes -3, while 1.25 passes as it
  // is.
  const Settings moved = apply_adjustments(preset, Adjustments{5.0, 5.0, -7.0, 1.25, 0.3});
  EXPECT_EQ(moved.lufs_i, -9.0);
  EXPECT_EQ((*moved.band_share_db)[0], -0.79 + 3.0);
  EXPECT_EQ((*moved.band_share_db)[1], -9.53 - 3.0);
  EXPECT_EQ((*moved.band_share_db)[2], -12.64 + 1.25);
  // Without a reference to match the amount is kept as it was.
  EXPECT_EQ(moved.match_amount, 0.5);
  EXPECT_EQ(moved.ceiling_dbtp, preset.ceiling_dbtp);
  EXPECT_EQ(moved.shave_peaks, preset.shave_peaks);

  Settings no_shares = preset;
  no_shares.band_share_db.reset();
  // A target without shares stays without them; band moves create none.
  EXPECT_FALSE(apply_adjustments(no_shares, Adjustments{0.0, 1.0, 1.0, 1.0, 0.0}).band_share_db.has_value());
  // No adjustments change nothing.
  EXPECT_TRUE(same_settings(apply_adjustments(preset, no_adjustments()), preset));
}

TEST(Adjustments, MatchAmountRoundsToWholePercentsWithinRange) {
  struct Case {
    double base, amount, expected;
  };
  // The sum is clamped to 0..1 and rounded to a whole percent, halves away from zero. 0.5 + 0.005
  // gives 50.5 % and then 51 %, while 0.5 + 0.004 stays at 50 %.
  const Case cases[] = {
      {0.5, 0.7, 1.0}, {0.5, -0.8, 0.0},  {0.5, 0.125, 0.63},  // 62.5 % rounds away from zero
      {0.5, 0.0, 0.5}, {0.5, 0.004, 0.5}, {0.5, 0.005, 0.51}, {0.0, -0.125, 0.0}, {1.0, 0.0049, 1.0}, {0.3, 0.0, 0.3},
  };
  for (const Case& c : cases) {
    const Settings adjusted = apply_adjustments(reference_target(c.base), Adjustments{0, 0, 0, 0, c.amount});
    EXPECT_EQ(adjusted.match_amount, c.expected) << c.base << " + " << c.amount;
    // Clamping a negative sum must not leave a negative zero.
    EXPECT_FALSE(std::signbit(adjusted.match_amount));
  }
}

// Whatever apply_adjustments would cut to its range is refused with the range; what it takes as it is passes.
TEST(Adjustments, ControlsPastTheirRangeAreRefusedWithIt) {
  struct Case {
    Settings base;
    Adjustments controls;
    std::optional<std::string> refusal;
  };
  const Settings preset = profile_preset(Profile::Streaming);
  // Tone moves outside -3..+3 dB are refused, NaN included and printed as nan, and only the first
  // bad control is reported. The amount is checked after rounding to a whole percent: 0.5 + 0.504
  // is 100.4 %, which rounds to 100 and passes, while 0.5 + 0.51 is 101 % and is refused.
  const Case cases[] = {
      {preset, Adjustments{-20.0, 3.0, -3.0, 0.0, 0.0}, std::nullopt},  // the loudness has no limit
      {preset, Adjustments{0.0, 6.0, 0.0, 0.0, 0.0}, "low expects -3 to +3 dB, got 6"},
      {preset, Adjustments{0.0, 0.0, -3.25, 0.0, 0.0}, "mid expects -3 to +3 dB, got -3.25"},
      {preset, Adjustments{0.0, 0.0, 0.0, kNaN, 0.0}, "high expects -3 to +3 dB, got nan"},
      {preset, Adjustments{0.0, 4.0, 5.0, 0.0, 0.0}, "low expects -3 to +3 dB, got 4"},  // the first is told
      // Without a reference to match the amount is kept, not used: nothing cuts it.
      {preset, Adjustments{0.0, 0.0, 0.0, 0.0, 7.0}, std::nullopt},
      {reference_target(0.5), Adjustments{0.0, 0.0, 0.0, 0.0, 0.5}, std::nullopt},
      {reference_target(0.5), Adjustments{0.0, 0.0, 0.0, 0.0, 0.504}, std::nullopt},  // rounds to 100 %
      {reference_target(0.5), Adjustments{0.0, 0.0, 0.0, 0.0, 0.51}, "amount expects 0 to 100, got 101"},
      {reference_target(0.5), Adjustments{0.0, 0.0, 0.0, 0.0, -0.7}, "amount expects 0 to 100, got -20"},
  };
  for (const Case& c : cases) {
    const auto checked = check_adjustments(c.base, c.controls);
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), c.refusal)
        << c.controls.low_db << " " << c.controls.mid_db << " " << c.controls.high_db << " " << c.controls.amount;
  }
  // The same range message is built for a named control; -3.0 sits on the bound and is accepted.
  EXPECT_EQ(tone_change_refusal("--low", 6.0), "--low expects -3 to +3 dB, got 6");
  EXPECT_EQ(tone_change_refusal("--high", -3.0), std::nullopt);
}

TEST(Adjustments, AnyValueThatIsNotZeroIsAnAdjustment) {
  EXPECT_FALSE(has_adjustments(no_adjustments()));
  EXPECT_FALSE(has_adjustments(Adjustments{-0.0, -0.0, -0.0, -0.0, -0.0}));
  for (std::size_t field = 0; field < 5; ++field) {
    // Any value other than zero counts, a tiny 1e-300 and NaN included, while negative zero counts
    // as zero.
    for (const double value : {1e-300, -2.0, kNaN}) {
      Adjustments a;
      double* fields[] = {&a.loudness_db, &a.low_db, &a.mid_db, &a.high_db, &a.amount};
      *fields[field] = value;
      EXPECT_TRUE(has_adjustments(a)) << field << " " << value;
    }
  }
}

TEST(Adjustments, Descriptions) {
  const std::string unused = " (kept, not used by this target: it has no reference tone to match)";
  struct Case {
    Adjustments adjustments;
    bool match;
    std::string expected;
  };
  // Only nonzero fields are listed, in the order loudness, low, mid, high, match, joined by
  // commas. dB values get a sign and one decimal, and the match a signed whole percent; 0.04 still
  // prints, as +0.0, and 1.25 prints as +1.2. The unused suffix is added when the target has no
  // reference tone and the amount is nonzero.
  const Case cases[] = {
      {{0, 0, 2, 0, 0.05}, true, "mid +2.0 dB, match +5 %"},
      {{0, 0, 2, 0, 0.05}, false, "mid +2.0 dB, match +5 %" + unused},
      {{-0.0, -0.0, -0.0, -0.0, -0.0}, true, ""},
      {{1.25, -0.5, 0, 3, -0.2}, true, "loudness +1.2 dB, low -0.5 dB, high +3.0 dB, match -20 %"},
      {{-1.0, 0, 0, 0, 0}, false, "loudness -1.0 dB"},
      {{0, 0.04, 0, -0.04, 0}, false, "low +0.0 dB, high -0.0 dB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_adjustments(c.adjustments, c.match), c.expected);
  }
  // Gives the same text as describe_adjustments with the match in use.
  EXPECT_EQ(describe_adjustments_with_match(Adjustments{0, 0, 2, 0, 0.05}), "mid +2.0 dB, match +5 %");
}

TEST(LoudnessControl, BoundsAndAdvice) {
  Settings streaming = profile_preset(Profile::Streaming);
  struct Case {
    Settings settings;
    std::optional<Profile> profile;
    double low, high;
    std::optional<double> advice;
  };
  auto with_lufs = [](Settings s, double lufs) {
    s.lufs_i = lufs;
    return s;
  };
  // Raising one band share makes the settings differ from the preset, which removes the advice
  // cap.
  Settings moved_share = with_lufs(streaming, -12.0);
  (*moved_share.band_share_db)[1] += 1.0;
  const Settings vinyl = profile_preset(Profile::Vinyl);
  // The bounds run from 3 dB under the current loudness to 1.5 dB over it. While the settings
  // still equal the named profile's preset, the upper bound instead stops at the larger of the
  // current loudness and the advice limit. Advice is returned only when the loudness is above that
  // limit: streaming at -12 against -12.5 gets it, at -12.5 it does not.
  const Case cases[] = {
      {with_lufs(streaming, -12.0), Profile::Streaming, -15.0, -12.0, -12.5},
      {with_lufs(streaming, -13.0), Profile::Streaming, -16.0, -12.5, std::nullopt},
      {with_lufs(streaming, -12.5), Profile::Streaming, -15.5, -12.5, std::nullopt},
      // A target the controls moved in more than loudness is no longer the preset.
      {moved_share, Profile::Streaming, -15.0, -10.5, std::nullopt},
      // Without a profile, or under another profile's name.
      {with_lufs(streaming, -12.0), std::nullopt, -15.0, -10.5, std::nullopt},
      {with_lufs(streaming, -12.0), Profile::Vinyl, -15.0, -10.5, std::nullopt},
      {with_lufs(vinyl, -12.0), Profile::Vinyl, -15.0, -12.0, -12.7},
      {with_lufs(profile_preset(Profile::Club), -8.0), Profile::Club, -11.0, -8.0, -10.0},
      {reference_target(0.5), std::nullopt, -13.0, -8.5, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto [low, high] = loudness_bounds(c.settings, c.profile);
    EXPECT_DOUBLE_EQ(low, c.low) << c.settings.lufs_i;
    EXPECT_DOUBLE_EQ(high, c.high) << c.settings.lufs_i;
    EXPECT_EQ(louder_than_advice(c.settings, c.profile), c.advice) << c.settings.lufs_i;
  }
}

TEST(SameTarget, AClipDecisionOfAClipWhenNeededTargetIsNoChange) {
  const Settings a = reference_target(0.5);
  // The reference target leaves clipping to the chain.
  ASSERT_TRUE(a.clip_when_needed);
  Settings clipped = a;
  clipped.clip_peaks = true;
  // When both targets leave clipping to the chain, a differing clip_peaks is ignored in either
  // order, but a loudness change still counts.
  EXPECT_TRUE(same_target(a, clipped));
  EXPECT_TRUE(same_target(clipped, a));
  Settings louder = clipped;
  louder.lufs_i += 0.1;
  EXPECT_FALSE(same_target(a, louder));
  // Only when both leave the decision to the chain.
  Settings decided = clipped;
  decided.clip_when_needed = false;
  // Once one side no longer leaves the decision to the chain, the two targets differ.
  EXPECT_FALSE(same_target(a, decided));
  const Settings club = profile_preset(Profile::Club);
  Settings unclipped = club;
  unclipped.clip_peaks = false;
  EXPECT_FALSE(same_target(club, unclipped));
  EXPECT_TRUE(same_target(club, profile_preset(Profile::Club)));
  Settings nan = club;
  nan.lufs_i = kNaN;
  // A NaN loudness never compares equal, not even with itself.
  EXPECT_FALSE(same_target(nan, nan));
}

TEST(TargetWords, Summaries) {
  const Settings streaming = profile_preset(Profile::Streaming);
  // Loudness and ceiling print with one decimal and band shares with two. The peak flags show as
  // on or off, an absent width or top shows as none, and a bracketed tag names the profile or says
  // only the flags apply.
  EXPECT_EQ(target_summary(streaming, Profile::Streaming),
            "target: -14.0 LUFS, ceiling -1.0 dBTP, bands -0.79 / -9.53 / -12.64, shave on, clip off, width none, "
            "top none  [profile streaming]");
  EXPECT_EQ(target_summary(streaming, std::nullopt),
            "target: -14.0 LUFS, ceiling -1.0 dBTP, bands -0.79 / -9.53 / -12.64, shave on, clip off, width none, "
            "top none  [no profile: flags only]");
  const Settings reference = reference_target(0.5);
  // A reference target ignores the profile passed in and is summarised as the plan with the
  // reference mode tag.
  EXPECT_EQ(target_summary(reference, Profile::Club), plan_summary(reference, "reference mode"));
  EXPECT_TRUE(target_summary(reference, std::nullopt).ends_with("  [reference mode]"));
}

TEST(TargetWords, SourceSentences) {
  // Profile mode gives no source sentence, and neither reference mode gives one without a
  // reference name.
  EXPECT_EQ(target_source_sentence(TargetMode::Profile, Profile::Club, "mix.wav"), "");
  EXPECT_EQ(target_source_sentence(TargetMode::Reference, Profile::Club, std::nullopt), "");
  EXPECT_EQ(target_source_sentence(TargetMode::ProfileAndReference, Profile::Club, std::nullopt), "");
  EXPECT_EQ(target_source_sentence(TargetMode::Reference, Profile::Club, "ref.flac"),
            "From ref.flac: its loudness, its tone and its peak ceiling. The master is made loud by the limiter, and "
            "by the clipper only if the limiter cannot reach that loudness.");
  EXPECT_EQ(target_source_sentence(TargetMode::ProfileAndReference, Profile::Vinyl, "ref.flac"),
            "From ref.flac: its loudness and its tone. From vinyl: the peak ceiling and how the master is made loud.");
}

}  // namespace
}  // namespace morva

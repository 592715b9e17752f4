/*
 * Checks the plain sentences that explain a mastering plan and its results. plan_explanation
 * builds lines in a fixed order. First comes the loudness and ceiling line, then one tone line
 * chosen by the target mode, the profile, the reference name and whether a reference tone is
 * matched. Optional lines about clipping, the low end and the top end follow. Further tests cover
 * the words saying which part of each track the spectrum match used, the line comparing the landed
 * loudness with the target, and the note that a source may already be clipped.
 */
#include "app/engine/sentences.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace morva {
namespace {

// Each case starts here: -14 LUFS and a -1 dBTP ceiling, with every other field at the Settings
// default, which adds no clipping, width or top-end line.
Settings base_settings() {
  Settings s;
  s.lufs_i = -14.0;
  s.ceiling_dbtp = -1.0;
  return s;
}

// Adds an empty reference spectrum to match, so the tone line can report the amount as a
// percentage.
Settings with_reference(double amount) {
  Settings s = base_settings();
  s.match_reference = ReferenceSpectrum{};
  s.match_amount = amount;
  return s;
}

// The second line of the explanation.
std::string tone_of(const std::string& explanation) {
  // With no second newline, everything after the first is returned. With no newline at all, first
  // is npos, first + 1 wraps to 0, and the whole text comes back.
  const std::size_t first = explanation.find('\n');
  const std::size_t second = explanation.find('\n', first + 1);
  return explanation.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

TEST(PlanExplanation, LoudnessLineAndNothingElseForAPlainTarget) {
  Settings s = base_settings();
  // The first line uses one decimal: the stored -9.25 prints as -9.2 and -0.95 as -0.9.
  s.lufs_i = -9.25;
  s.ceiling_dbtp = -0.95;
  EXPECT_EQ(plan_explanation(s, TargetMode::Profile, Profile::Streaming, std::nullopt),
            "Loudness -9.2 LUFS \u00b7 peaks no higher than -0.9 dBTP\nTone: left as it is");
}

TEST(PlanExplanation, EveryToneLine) {
  struct Case {
    Settings settings;
    TargetMode mode;
    std::optional<Profile> profile;
    std::optional<std::string_view> name;
    std::string tone;
  };
  Settings shares = base_settings();
  // Setting band shares switches the profile tone line from "left as it is" to a set balance.
  shares.band_share_db = std::array<double, 3>{-3.0, -4.0, -9.0};
  // Profile mode never names the reference nor its match, even when the settings carry one.
  Settings shares_and_match = with_reference(0.5);
  shares_and_match.band_share_db = shares.band_share_db;
  // In profile mode the tone line needs shares, and it names the profile when one is given. In the
  // two reference modes it names the file if given, else "the reference", and adds the match
  // percent only when a reference spectrum is set. Reference mode also takes the peak ceiling;
  // profile plus reference does not.
  const std::vector<Case> cases = {
      {base_settings(), TargetMode::Profile, Profile::Club, "ref.wav", "Tone: left as it is"},
      {shares, TargetMode::Profile, Profile::Club, std::nullopt,
       "Tone: the balance of low, mid and high set by the club profile"},
      {shares, TargetMode::Profile, Profile::Streaming, std::nullopt,
       "Tone: the balance of low, mid and high set by the streaming profile"},
      {shares_and_match, TargetMode::Profile, Profile::Vinyl, "ref.wav",
       "Tone: the balance of low, mid and high set by the vinyl profile"},
      {shares, TargetMode::Profile, std::nullopt, std::nullopt, "Tone: a set balance of low, mid and high"},
      {with_reference(0.5), TargetMode::Reference, std::nullopt, "Song.wav",
       "Tone, loudness and the peak ceiling: from Song.wav (its detailed tone at 50 %)"},
      {base_settings(), TargetMode::Reference, std::nullopt, "Song.wav",
       "Tone, loudness and the peak ceiling: from Song.wav"},
      {with_reference(1.0), TargetMode::Reference, std::nullopt, std::nullopt,
       "Tone, loudness and the peak ceiling: from the reference (its detailed tone at 100 %)"},
      {base_settings(), TargetMode::Reference, std::nullopt, std::nullopt,
       "Tone, loudness and the peak ceiling: from the reference"},
      {with_reference(0.375), TargetMode::ProfileAndReference, Profile::Club, "Song.wav",
       "Tone and loudness: from Song.wav (its detailed tone at 38 %)"},
      {base_settings(), TargetMode::ProfileAndReference, Profile::Club, "Song.wav", "Tone and loudness: from Song.wav"},
      {with_reference(0.0), TargetMode::ProfileAndReference, Profile::Club, std::nullopt,
       "Tone and loudness: from the reference (its detailed tone at 0 %)"},
      {base_settings(), TargetMode::ProfileAndReference, std::nullopt, std::nullopt,
       "Tone and loudness: from the reference"},
  };
  for (const Case& c : cases) {
    const std::string text = plan_explanation(c.settings, c.mode, c.profile, c.name);
    EXPECT_EQ(tone_of(text), c.tone) << text;
    // Every case here has exactly two lines, since the base settings add no clipping or shaping
    // line.
    EXPECT_EQ(text.find('\n', text.find('\n') + 1), std::string::npos) << text;
  }
}

TEST(PlanExplanation, MatchPercentRoundsToWholeNumbers) {
  // Printed without decimals, halves to the even neighbour: 37.5 gives 38, 12.5 gives 12.
  const std::vector<std::pair<double, std::string>> cases = {{0.5, "50"},  {0.375, "38"}, {0.125, "12"},
                                                             {0.29, "29"}, {0.994, "99"}, {0.996, "100"}};
  // 0.994 and 0.996 fall on either side of 99.5 %, giving 99 and 100.
  for (const auto& [amount, percent] : cases) {
    EXPECT_EQ(tone_of(plan_explanation(with_reference(amount), TargetMode::Reference, std::nullopt, "r.wav")),
              "Tone, loudness and the peak ceiling: from r.wav (its detailed tone at " + percent + " %)");
  }
}

TEST(PlanExplanation, ClippingLines) {
  struct Case {
    double ceiling_dbtp;
    bool clip_when_needed;
    bool clip_peaks;
    std::vector<std::string> lines;
  };
  // With clip_when_needed set, the "only if" line appears whatever clip_peaks says. Without it,
  // clip_peaks alone gives the "before the limiter" line, and with neither flag there is no line.
  const std::string only_if = "Loud peaks are clipped only if the limiter cannot reach the loudness";
  // The ceiling warning shows only for ceilings above -1.0 dBTP and, in these cases, only together
  // with clip_when_needed. A ceiling of exactly -1.0, or any lower one, gets none.
  const std::vector<Case> cases = {
      {-0.5, true, false, {"ceiling -0.5 dBTP from the reference; a streaming encode may clip it", only_if}},
      {-0.5, true, true, {"ceiling -0.5 dBTP from the reference; a streaming encode may clip it", only_if}},
      {0.2, true, false, {"ceiling 0.2 dBTP from the reference; a streaming encode may clip it", only_if}},
      {-1.0, true, true, {only_if}},
      {-1.5, true, false, {only_if}},
      {-0.5, false, true, {"Loud peaks are clipped before the limiter"}},
      {-0.5, false, false, {}},
  };
  for (const Case& c : cases) {
    Settings s = base_settings();
    s.ceiling_dbtp = c.ceiling_dbtp;
    s.clip_when_needed = c.clip_when_needed;
    s.clip_peaks = c.clip_peaks;
    // The expected first line uses the same one-decimal format the explanation uses for the
    // ceiling.
    std::string expected =
        fmt::format("Loudness -14.0 LUFS \u00b7 peaks no higher than {:.1f} dBTP\n", c.ceiling_dbtp) +
        "Tone, loudness and the peak ceiling: from the reference";
    for (const std::string& line : c.lines) expected += "\n" + line;
    EXPECT_EQ(plan_explanation(s, TargetMode::Reference, std::nullopt, std::nullopt), expected);
  }
}

TEST(PlanExplanation, ClubPresetLikeTarget) {
  Settings s = base_settings();
  s.lufs_i = -8.0;
  s.ceiling_dbtp = -0.3;
  // After the tone line, clipping comes first, then the low end once a width is set.
  s.band_share_db = std::array<double, 3>{-2.0, -5.0, -10.0};
  s.clip_peaks = true;
  s.low_band_width_db = -12.0;
  EXPECT_EQ(plan_explanation(s, TargetMode::Profile, Profile::Club, std::nullopt),
            "Loudness -8.0 LUFS \u00b7 peaks no higher than -0.3 dBTP\n"
            "Tone: the balance of low, mid and high set by the club profile\n"
            "Loud peaks are clipped before the limiter\n"
            "The low end below 150 Hz is narrowed toward mono");
}

TEST(PlanExplanation, LowEndAndTopEndLinesInOrder) {
  const std::vector<std::pair<double, std::string>> tops = {
      {1.5, "+1.5"}, {-2.0, "-2.0"}, {0.0, "+0.0"}, {0.04, "+0.0"}, {-0.04, "-0.0"}};
  for (const auto& [top, word] : tops) {
    Settings s = base_settings();
    s.clip_peaks = true;
    s.low_band_width_db = -6.0;
    s.top_ratio_db = top;
    EXPECT_EQ(plan_explanation(s, TargetMode::Profile, std::nullopt, std::nullopt),
              "Loudness -14.0 LUFS \u00b7 peaks no higher than -1.0 dBTP\n"
              "Tone: left as it is\n"
              "Loud peaks are clipped before the limiter\n"
              "The low end below 150 Hz is narrowed toward mono\n"
              "The top end above 6 kHz is shaped (" +
                  word + " dB)");
  }
  Settings top_only = base_settings();
  // The top-end line appears on its own, without the clipping or low-end line; 0.75 prints as
  // +0.8.
  top_only.top_ratio_db = 0.75;
  EXPECT_EQ(plan_explanation(top_only, TargetMode::Profile, std::nullopt, std::nullopt),
            "Loudness -14.0 LUFS \u00b7 peaks no higher than -1.0 dBTP\n"
            "Tone: left as it is\n"
            "The top end above 6 kHz is shaped (+0.8 dB)");
}

// A loudest-part selection in drop mode lasting the given number of seconds.
SpectrumSelection part(double seconds) {
  SpectrumSelection s;
  s.mode = SelectionMode::drop;
  s.selected_seconds = seconds;
  return s;
}

// A whole-track selection. Its 123.4 seconds appear in no expected sentence, since whole-track
// wording prints no length.
SpectrumSelection whole(bool is_short, bool fell_back) {
  SpectrumSelection s;
  s.mode = SelectionMode::whole;
  s.selected_seconds = 123.4;
  s.is_short = is_short;
  s.fell_back = fell_back;
  return s;
}

TEST(LoudestPartWords, EveryPairOfSelections) {
  // A widened drop selection reads just like a plain one; 31.6 s rounds to 32.
  SpectrumSelection widened = part(31.6);
  widened.mode = SelectionMode::drop_widened;
  const SpectrumSelection plain = whole(false, false);
  const SpectrumSelection too_short = whole(true, false);
  const SpectrumSelection fell_back = whole(false, true);
  // Too short wins over fell back when both flags are set.
  const SpectrumSelection both_flags = whole(true, true);
  struct Case {
    SpectrumSelection mix, reference;
    std::string words;
  };
  // Lengths round to whole seconds: 20.4 gives 20 and 25.5 gives 26. When both sides are whole
  // tracks with the same reason, one shared reason is given. When their reasons differ, each side
  // names its own, and a side with no reason reads "the whole track".
  const std::vector<Case> cases = {
      {part(42.0), widened, "Matched on the loudest part: your mix 42 s, the reference 32 s"},
      {part(20.4), plain, "Matched on the loudest part of your mix, 20 s, and on the whole reference track"},
      {part(20.4), too_short,
       "Matched on the loudest part of your mix, 20 s, and on the whole reference track (the track is too short to "
       "pick a part)"},
      {part(20.4), fell_back,
       "Matched on the loudest part of your mix, 20 s, and on the whole reference track (its loudest part was under "
       "20 s)"},
      {plain, part(25.5), "Matched on the whole track of your mix, and on the loudest part of the reference, 26 s"},
      {fell_back, part(25.5),
       "Matched on the whole track of your mix (its loudest part was under 20 s), and on the loudest part of the "
       "reference, 26 s"},
      {both_flags, part(25.5),
       "Matched on the whole track of your mix (the track is too short to pick a part), and on the loudest part of "
       "the reference, 26 s"},
      {plain, plain, "Matched on the whole track, yours and the reference's"},
      {fell_back, fell_back,
       "Matched on the whole track, yours and the reference's (the loudest part was under 20 s "
       "on both)"},
      {too_short, both_flags,
       "Matched on the whole track, yours and the reference's (both are too short to pick a "
       "part)"},
      {too_short, fell_back,
       "Matched on the whole track, yours and the reference's (your mix: the track is too short to pick a part; the "
       "reference: its loudest part was under 20 s)"},
      {plain, fell_back,
       "Matched on the whole track, yours and the reference's (your mix: the whole track; the reference: its loudest "
       "part was under 20 s)"},
      {too_short, plain,
       "Matched on the whole track, yours and the reference's (your mix: the track is too short to pick a part; the "
       "reference: the whole track)"},
  };
  for (const Case& c : cases) EXPECT_EQ(loudest_part_words(c.mix, c.reference), c.words);
}

TEST(LoudnessOutcomeLine, ReachedShortOverAndUnmeasurable) {
  // A NaN landed figure reads like an absent one.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double target;
    std::optional<double> landed;
    bool reached;
    std::string line;
  };
  // The target prints with one decimal and the landed figure with two. The gap is the size of the
  // difference: -14.35 against -14.0 is short by 0.35 dB, and -13.5 is over by 0.50 dB. The
  // reached flag is taken as given, so -14.1 still reads reached, and without a figure the flag is
  // ignored.
  const std::vector<Case> cases = {
      {-14.0, -14.35, false, "target -14.0 LUFS, landed -14.35 LUFS — NOT reached, short by 0.35 dB"},
      {-14.0, -13.5, false, "target -14.0 LUFS, landed -13.50 LUFS — NOT reached, over by 0.50 dB"},
      // Equal figures the caller still calls not reached read "over".
      {-14.0, -14.0, false, "target -14.0 LUFS, landed -14.00 LUFS — NOT reached, over by 0.00 dB"},
      {-14.0, -14.1, true, "target -14.0 LUFS, landed -14.10 LUFS — reached"},
      {-9.0, -8.996, true, "target -9.0 LUFS, landed -9.00 LUFS — reached"},
      {-14.0, std::nullopt, false, "target -14.0 LUFS; loudness unmeasurable (silence?)"},
      {-14.0, std::nullopt, true, "target -14.0 LUFS; loudness unmeasurable (silence?)"},
      {-14.0, nan, false, "target -14.0 LUFS; loudness unmeasurable (silence?)"},
  };
  for (const Case& c : cases) EXPECT_EQ(loudness_outcome_line(c.target, c.landed, c.reached), c.line);
}

TEST(ClippedSourceNote, AtAndNearFullScale) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A note appears when the sample peak is at -0.1 dBFS or above, or the true peak is above 0.0
  // dBTP; -0.11 with exactly 0.0 gives none. Both peaks print with a sign and one decimal, so 0.01
  // reads +0.0.
  EXPECT_EQ(clipped_source_note(-0.1, -0.3),
            "reaches full scale: sample peak -0.1 dBFS, true peak -0.3 dBTP; the source may be clipped");
  EXPECT_EQ(clipped_source_note(0.0, 1.24),
            "reaches full scale: sample peak +0.0 dBFS, true peak +1.2 dBTP; the source may be clipped");
  EXPECT_EQ(clipped_source_note(-0.5, 0.01),
            "reaches full scale: sample peak -0.5 dBFS, true peak +0.0 dBTP; the source may be clipped");
  EXPECT_EQ(clipped_source_note(-0.11, 0.0), std::nullopt);
  EXPECT_EQ(clipped_source_note(-200.0, -200.0), std::nullopt);
  // NaN peaks give no note in each of these cases.
  EXPECT_EQ(clipped_source_note(nan, nan), std::nullopt);
  EXPECT_EQ(clipped_source_note(nan, -3.0), std::nullopt);
  EXPECT_EQ(clipped_source_note(-3.0, nan), std::nullopt);
}

}  // namespace
}  // namespace morva

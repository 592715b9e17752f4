/*
 * Checks replan, which turns changed settings on an already mastered track into a new plan without
 * a new analysis. A shared 20 s fixture is mastered once. Tests change one setting at a time and
 * check the refusal text, the plan's flags, and its predicted loudness against a full render
 * measured by an EBU R128 oracle. A threaded replan must match a single-threaded one exactly. The
 * gain-search helpers next_gain_guess and nearest_point are traced with small point lists, and
 * replan_refusal_text with each error variant.
 */
#include "core/chain/replan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/chain_fixtures.hpp"
#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

AudioBuffer music(double seconds, std::uint64_t seed) {
  // A beat every 0.5 s: the noise decays fast and an 80 Hz tone more slowly after each beat, over
  // a steady low layer.
  return test::noise_driven_mix(44100.0, seconds, 2, seed, 0.02, [](double t, double noise, double low) {
    const double beat = std::fmod(t, 0.5);
    return 0.2 * (0.4 * noise * std::exp(-beat * 20.0) + 3.0 * low +
                  0.5 * std::sin(kTwoPi * 80.0 * t) * std::exp(-beat * 6.0));
  });
}

Settings base_settings() {
  Settings s;
  s.band_share_db = std::array<double, 3>{-2.0, -5.0, -10.0};
  s.top_ratio_db = -9.0;
  s.low_band_width_db = -14.0;
  s.match_reference = test::sloped_reference(-11.0, -0.35);
  s.match_amount = 0.5;
  s.lufs_i = -12.0;
  s.ceiling_dbtp = -1.0;
  s.shave_peaks = true;
  s.share_estimator = 1;
  return s;
}

struct Fixture {
  // Members initialise in declaration order, so source exists before it is mastered.
  AudioBuffer source = music(20.0, 21);
  MasterResult made = *master_track_quietly(source, base_settings(), 3.0);
};

const Fixture& fixture() {
  // A function-local static, built on the first call and shared by every later test.
  static const Fixture f;
  return f;
}

std::string refusal(const MasteredTrack& track, const Settings& settings) {
  auto r = replan(track, settings);
  return r ? std::string("accepted") : describe_chain_error(r.error());
}

TEST(Replan, RefusesInTheFixedOrder) {
  const MasteredTrack& track = fixture().made.track;
  struct Case {
    const char* field;
    void (*change)(Settings&);
  };
  // Each case changes one setting that replan cannot absorb. The ceiling case also moves lufs_i,
  // yet the message still names ceiling_dbtp, so that field is checked before the loudness.
  const Case cases[] = {
      {"match_reference", [](Settings& s) { s.match_reference->levels_db[4] += 0.5; }},
      {"match_reference", [](Settings& s) { s.match_reference.reset(); }},
      {"match_limit_scale", [](Settings& s) { s.match_limit_scale = 0.5; }},
      {"share_estimator", [](Settings& s) { s.share_estimator = 0; }},
      {"ceiling_dbtp", [](Settings& s) { s.ceiling_dbtp = -2.0, s.lufs_i = -9.0; }},
      {"shave_peaks", [](Settings& s) { s.shave_peaks = false; }},
      {"clip_peaks", [](Settings& s) { s.clip_peaks = true; }},
      {"low_band_width_db", [](Settings& s) { s.low_band_width_db.reset(); }},
      {"top_ratio_db", [](Settings& s) { s.top_ratio_db = -8.0; }},
      {"clip_when_needed", [](Settings& s) { s.clip_when_needed = true; }},
      {"band_share_db", [](Settings& s) { s.band_share_db.reset(); }},
  };
  for (const Case& c : cases) {
    Settings s = track.settings;
    c.change(s);
    EXPECT_EQ(refusal(track, s), fmt::format("`{}` is not a replan input: changing it needs a new analysis", c.field));
  }
  // Without a kept trace even a pure match change is refused as the loudness.
  MasteredTrack no_trace = track;
  no_trace.trace.reset();
  Settings amount = track.settings;
  amount.match_amount = 0.8;
  // A match_amount change needs the kept trace; without it the change is reported under lufs_i.
  EXPECT_EQ(refusal(no_trace, amount), "`lufs_i` is not a replan input: changing it needs a new analysis");
  // Shares on a plan without a three-band stage.
  MasteredTrack no_bands = track;
  no_bands.plan.multiband.reset();
  Settings shares = track.settings;
  (*shares.band_share_db)[0] = -1.0;
  // band_share_db can be replanned only when the plan has a three-band stage.
  EXPECT_EQ(refusal(no_bands, shares), "`band_share_db` is not a replan input: changing it needs a new analysis");
}

TEST(Replan, NothingChangedGivesTheTrackItsOwnPlan) {
  const MasteredTrack& track = fixture().made.track;
  auto plan = replan(track, track.settings);
  ASSERT_TRUE(plan.has_value());
  // Unchanged settings give the same plan, not provisional, with a fresh trace and the track's own
  // search points.
  EXPECT_TRUE(same_plan_as(*plan, track.plan));
  EXPECT_FALSE(plan->provisional);
  EXPECT_FALSE(plan->stale_trace);
  EXPECT_EQ(plan->gain_points, track.search.gain_points);
  EXPECT_EQ(plan->reached, track.search.reached);
}

TEST(Replan, ClipChoiceIsKeptWhileTheChainDecidesIt) {
  const AudioBuffer& source = fixture().source;
  Settings settings = base_settings();
  settings.clip_when_needed = true;
  // -5 LUFS is past the limiter's reach, so clip_when_needed turns clip_peaks on in the stored
  // settings.
  settings.lufs_i = -5.0;  // out of the limiter's reach: the make switches the clipper on
  auto made = master_track_quietly(source, settings, 3.0);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->track.settings.clip_peaks);
  Settings asked = made->track.settings;
  // Asking for the clipper off at the same loudness keeps it on, since the chain chose it, and the
  // plan is final.
  asked.clip_peaks = false;
  auto plan = replan(made->track, asked);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->provisional);
  EXPECT_TRUE(plan->settings.clip_peaks);
  asked.lufs_i = -6.0;
  auto moved = replan(made->track, asked);
  ASSERT_TRUE(moved.has_value());
  // Moving the loudness means the clip choice must be made again, so the plan is marked
  // provisional.
  EXPECT_TRUE(moved->provisional);  // the chain decides the clipper again at the next render
}

// The replanned prediction against what a full render of the new plan measures.
void expect_prediction_holds(const Plan& plan, double tolerance) {
  const AudioBuffer master = render_with_plan(fixture().source, plan);
  const test::Ebur128Figures oracle = test::ebur128_measure(master.channels, 44100.0);
  ASSERT_TRUE(oracle.integrated.has_value());
  // A 0.5 LU tolerance, wider than the 0.2 LU to the target checked for the loudness change.
  EXPECT_NEAR(plan.predicted_lufs, *oracle.integrated, tolerance);
}

TEST(Replan, LoudnessBandAndMatchChangesPredictTheRender) {
  const MasteredTrack& track = fixture().made.track;

  Settings louder = track.settings;
  louder.lufs_i = -11.0;
  auto loud = replan(track, louder);
  ASSERT_TRUE(loud.has_value());
  EXPECT_TRUE(loud->reached);
  // A loudness-only change keeps the trace usable, so the plan is final.
  EXPECT_FALSE(loud->stale_trace);
  EXPECT_FALSE(loud->provisional);
  EXPECT_NEAR(loud->predicted_lufs, -11.0, 0.2);
  expect_prediction_holds(*loud, 0.5);

  Settings bands = track.settings;
  bands.band_share_db = std::array<double, 3>{-1.0, -6.0, -9.0};
  auto banded = replan(track, bands);
  ASSERT_TRUE(banded.has_value());
  // Moving the band shares changes the audio the limiter sees, so the trace is stale and the plan
  // provisional.
  EXPECT_TRUE(banded->stale_trace);
  EXPECT_TRUE(banded->provisional);
  EXPECT_FALSE(same_multiband(banded->multiband, track.plan.multiband));
  expect_prediction_holds(*banded, 0.5);

  Settings amount = track.settings;
  amount.match_amount = 1.0;
  auto matched = replan(track, amount);
  ASSERT_TRUE(matched.has_value());
  // A match change also makes the trace stale; the new curve carries the amount asked for.
  EXPECT_TRUE(matched->stale_trace);
  ASSERT_TRUE(matched->match_curve.has_value());
  EXPECT_EQ(matched->match_curve->amount, 1.0);
  expect_prediction_holds(*matched, 0.5);
}

// The gain law's replays run a stretch ahead of their meter on another thread: every point of the search, and
// so the plan, is that of one thread, for a louder and a quieter target, moved bands and a moved match.
TEST(Replan, ManyThreadsGiveThePlanOfOne) {
  const MasteredTrack& track = fixture().made.track;
  std::vector<Settings> asked(4, track.settings);
  asked[0].lufs_i = -11.0;
  asked[1].lufs_i = -14.5;
  asked[2].band_share_db = std::array<double, 3>{-1.0, -6.0, -9.0};
  asked[3].match_amount = 1.0;
  for (const Settings& settings : asked) {
    SCOPED_TRACE(settings.lufs_i);
    auto one = replan(track, settings);
    // Two threads that start the last task first, so any dependence on completion order would
    // change the result.
    test::ThreadPerTask many(2, test::ThreadPerTask::Start::last_first);
    auto parallel = replan(track, settings, many);
    ASSERT_TRUE(one && parallel);
    // More than one gain point means the search replayed the law, so the threaded path was used.
    ASSERT_GT(one->gain_points.size(), 1u);  // the law was replayed
    // Exact equality, not a tolerance: the threaded search must reproduce every point.
    EXPECT_EQ(parallel->gain_points, one->gain_points);
    EXPECT_EQ(parallel->gain_db, one->gain_db);
    EXPECT_EQ(parallel->predicted_lufs, one->predicted_lufs);
  }
}

TEST(NextGainGuess, SecantSteps) {
  using Points = std::vector<std::pair<double, double>>;
  EXPECT_FALSE(next_gain_guess({}, -10.0).has_value());
  // One point uses slope 1: 2 + (-10 - -12)/1 = 4.
  EXPECT_EQ(next_gain_guess(Points{{2.0, -12.0}}, -10.0), 4.0);                // slope 1 for one point
  // -10.05 is within 0.1 of the target, so there is no further guess.
  EXPECT_FALSE(next_gain_guess(Points{{2.0, -10.05}}, -10.0).has_value());     // within 0.1
  // The slope is (-13 - -14)/2 = 0.5; stepping from the last point, 2 + (-12 - -13)/0.5 = 4.
  EXPECT_EQ(next_gain_guess(Points{{0.0, -14.0}, {2.0, -13.0}}, -12.0), 4.0);  // slope 0.5
  // A slope of 0.1 ends the search instead of taking a long step.
  EXPECT_FALSE(next_gain_guess(Points{{0.0, -14.0}, {2.0, -13.8}}, -12.0));    // slope 0.1 stops
  // Slope 3 is capped at 1: 1 + (-10 - -11)/1 = 2.
  EXPECT_EQ(next_gain_guess(Points{{0.0, -14.0}, {1.0, -11.0}}, -10.0), 2.0);  // slope 3 taken as 1
  EXPECT_FALSE(next_gain_guess(Points{{1.0, -14.0}, {1.0, -14.0}}, -10.0));    // 0/0 stops
  // The same gain with a different loudness gives an infinite slope, capped at 1: 1 + 3 = 4.
  EXPECT_EQ(next_gain_guess(Points{{1.0, -14.0}, {1.0, -13.0}}, -10.0), 4.0);  // +inf capped at 1
  Points eight(8, {0.0, -20.0});
  // Eight points give no further guess.
  EXPECT_FALSE(next_gain_guess(eight, -10.0).has_value());
  // -10.15 and -9.85 are both 0.15 off the target; the tie goes to the earlier index.
  EXPECT_EQ(nearest_point(Points{{0, -10.15}, {1, -9.85}, {2, -10.3}}, -10.0, false), 0u);  // a tie: the earlier
  // A NaN loudness among the points gives no index.
  EXPECT_FALSE(nearest_point(Points{{0, -10.3}, {1, std::nan("")}}, -10.0, false).has_value());
  EXPECT_EQ(nearest_point(Points{{0, -10.5}, {1, -10.3}}, -10.0, true), 1u);
}

}  // namespace
TEST(ReplanRefusalText, NamesTheVariantAndItsFields) {
  struct Case {
    ChainError error;
    std::string text;
  };
  const Case cases[] = {
      {{ChainError::EmptySelection{7, 7}}, "EmptySelection { start: 7, end: 7 }"},
      {{ChainError::OutOfRange{200, 100}}, "OutOfRange { end: 200, frames: 100 }"},
      {{ChainError::WrongFile{441000, 44100.0}}, "WrongFile { frames: 441000, sample_rate: 44100.0 }"},
      {{ChainError::WrongFile{10, 22050.5}}, "WrongFile { frames: 10, sample_rate: 22050.5 }"},
      {{ChainError::WrongChannels{2, 1}}, "WrongChannels { want: 2, got: 1 }"},
      {{ChainError::WrongRegion{{0, 48000}, {100, 200}}}, "WrongRegion { want: (0, 48000), got: (100, 200) }"},
      {{ChainError::NeedsAnalysis{"lufs_i"}}, "NeedsAnalysis { field: \"lufs_i\" }"},
  };
  // The text names the variant and its fields in braces, quotes strings, and prints the rate with
  // a decimal point even when it is whole.
  for (const Case& c : cases) EXPECT_EQ(replan_refusal_text(c.error), c.text);
}

}  // namespace morva

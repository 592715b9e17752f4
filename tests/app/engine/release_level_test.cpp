/*
 * Tests the album-level search. choose_release_level steps down from the asked loudness in
 * tenth-decibel steps and asks every track's LevelEntry for a prediction at each level, with the
 * entry's offset added. It keeps the first level where the finite predictions span at most 1 dB
 * and no track failed. If no level holds, it evaluates the ask once more and sets nothing_holds.
 * evaluate_release_level scores a single level, counting failed, provisional and off-target
 * tracks; loudness_spread and the sentence builders turn that score into the reported spread, mean
 * and wording. Fake tracks record each level they are asked for, and the last test runs the search
 * through replanning of a really mastered track.
 */
#include "app/engine/release_level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/chain/replan.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A track that answers the same whatever the level, counting how often it is asked.
struct FakeTrack {
  double predicted_lufs = 0.0;
  LevelKind kind = LevelKind::planned;
  // The vector sits behind a shared_ptr because entry() copies the whole struct into its lambda,
  // so every copy pushes into the one vector the test reads.
  std::shared_ptr<std::vector<double>> asked = std::make_shared<std::vector<double>>();

  LevelEntry entry(double offset_db = 0.0) const {
    // Capturing *this by value means later changes to predicted_lufs or kind on the struct do not
    // reach an entry that was already made.
    return {[*this](double level) {
              asked->push_back(level);
              return LevelOutcome{predicted_lufs, kind};
            },
            offset_db};
  }
};

// A track that lands wherever it is asked to.
LevelEntry follows_the_level(double offset_db = 0.0) {
  // Predicts exactly the level it receives, offset included, so offset 1.5 asked at -14.0 reports
  // -12.5.
  return {[](double level) { return LevelOutcome{level, LevelKind::planned}; }, offset_db};
}

TEST(ReleaseLevel, SingleTrackHoldsAtTheAsk) {
  FakeTrack track{-14.25};
  const std::vector<LevelEntry> entries = {track.entry()};
  const ReleaseLevel level = choose_release_level(entries, -14.0);
  // The level holds at the ask, so the track is called once, with no offset added.
  EXPECT_EQ(*track.asked, std::vector<double>{-14.0});
  ASSERT_TRUE(level.spread_db.has_value());
  EXPECT_EQ(*level.spread_db, 0.0);
  // The mean is the track's own prediction while level_lufs stays at the ask; a lone finite
  // prediction gives a spread of 0.
  EXPECT_EQ(level.mean_lufs, -14.25);
  EXPECT_EQ(level.level_lufs, -14.0);
  EXPECT_EQ(level.asked_lufs, -14.0);
  EXPECT_EQ(level.missed_promise, 0u);
  EXPECT_TRUE(level.no_reduction);
  EXPECT_FALSE(level.nothing_holds);
  EXPECT_EQ(describe_release_level(level), "The album is set at -14.0 LUFS.");
}

TEST(ReleaseLevel, EmptyListNeverHolds) {
  // With no tracks there is nothing to measure, so the result has no spread or mean and its level
  // falls back to the ask.
  const ReleaseLevel level = choose_release_level({}, -11.0);
  EXPECT_TRUE(level.nothing_holds);
  EXPECT_FALSE(level.no_reduction);
  EXPECT_FALSE(level.spread_db.has_value());
  EXPECT_FALSE(level.mean_lufs.has_value());
  EXPECT_EQ(level.level_lufs, -11.0);
  EXPECT_EQ(level.asked_lufs, -11.0);
  EXPECT_EQ(level.missed_promise + level.unpredicted + level.provisional, 0u);
}

TEST(ReleaseLevel, SpreadOfExactlyOneDecibelHolds) {
  struct Case {
    double quiet_lufs;
    bool holds;
  };
  // -14.0 against -15.0 is a spread of exactly 1.0, which holds, and the tiny extra pushes it just
  // over. The fakes ignore the level, so a spread that fails at the ask fails at every step.
  for (const Case c : {Case{-15.0, true}, Case{-15.0000001, false}}) {
    FakeTrack loud{-14.0};
    FakeTrack quiet{c.quiet_lufs};
    const std::vector<LevelEntry> entries = {loud.entry(), quiet.entry()};
    const ReleaseLevel level = choose_release_level(entries, -14.0);
    EXPECT_EQ(level.nothing_holds, !c.holds) << c.quiet_lufs;
    EXPECT_EQ(level.no_reduction, c.holds);
    EXPECT_EQ(level.level_lufs, -14.0);
    // Held at once, or all 31 levels tried and the ask evaluated once more.
    EXPECT_EQ(loud.asked->size(), c.holds ? 1u : 32u);
    EXPECT_EQ(quiet.asked->size(), loud.asked->size());
  }
}

TEST(ReleaseLevel, TriesThirtyOneLevelsEachComputedFromTheAsk) {
  FakeTrack failing{-14.0, LevelKind::failed};
  const std::vector<LevelEntry> entries = {failing.entry()};
  const double asked = -9.3;
  choose_release_level(entries, asked);
  const std::vector<double>& levels = *failing.asked;
  // The 31 stepped levels plus the final evaluation of the ask.
  ASSERT_EQ(levels.size(), 32u);
  for (int i = 0; i < kLevelsTried; ++i) {
    // i × −0.1 + A: never a running sum of steps, which would drift.
    EXPECT_EQ(levels[i], static_cast<double>(i) * -0.1 + asked) << i;
    EXPECT_NEAR(levels[i], asked - i / 10.0, 1e-12);
  }
  // The last step sits 3 dB below the ask, which is the range named in the failure sentence.
  EXPECT_NEAR(levels[30], asked - 3.0, 1e-12);
  EXPECT_EQ(levels[31], asked);
}

TEST(ReleaseLevel, FailedTrackKeepsEveryLevelFromHolding) {
  FakeTrack planned{-14.0};
  FakeTrack failing{-14.0, LevelKind::failed};
  const std::vector<LevelEntry> entries = {planned.entry(), failing.entry()};
  const ReleaseLevel level = choose_release_level(entries, -14.0);
  // Every track is still asked at every level, even after one has failed.
  EXPECT_EQ(failing.asked->size(), 32u);
  EXPECT_EQ(planned.asked->size(), 32u);
  EXPECT_TRUE(level.nothing_holds);
  EXPECT_FALSE(level.no_reduction);
  // When nothing holds, the reported level falls back to the ask.
  EXPECT_EQ(level.level_lufs, -14.0);
  EXPECT_EQ(level.unpredicted, 1u);
  // The failed track's figure takes no part in the spread or the mean.
  EXPECT_EQ(level.spread_db, 0.0);
  EXPECT_EQ(level.mean_lufs, -14.0);
  EXPECT_EQ(describe_release_level(level),
            "No level within 3 dB of the -14.0 LUFS you asked for holds this album together.");
}

TEST(ReleaseLevel, FirstLevelThatHoldsIsKept) {
  // One track follows the level, the other cannot rise above -10.65: within 1 dB from -9.7 down.
  FakeTrack capped{-10.65, LevelKind::provisional};
  const std::vector<LevelEntry> entries = {follows_the_level(), capped.entry()};
  const ReleaseLevel level = choose_release_level(entries, -9.0);
  // Step 7 gives -9.7 with a spread of 0.95. At -9.6 the spread would be 1.05, so the search stops
  // on the eighth call.
  const double expected_level = 7.0 * -0.1 + -9.0;
  EXPECT_EQ(level.level_lufs, expected_level);
  EXPECT_EQ(capped.asked->size(), 8u);
  EXPECT_FALSE(level.no_reduction);
  EXPECT_FALSE(level.nothing_holds);
  EXPECT_EQ(level.unpredicted, 0u);
  EXPECT_EQ(level.provisional, 1u);
  EXPECT_EQ(level.missed_promise, 1u);  // the capped track, 0.95 dB under
  ASSERT_TRUE(level.spread_db.has_value());
  EXPECT_DOUBLE_EQ(*level.spread_db, expected_level + 10.65);
  // The mean is -10.175, printed as -10.2. It lies more than 0.3 from the level, so the sentence
  // gets its tail.
  EXPECT_DOUBLE_EQ(*level.mean_lufs, (expected_level + -10.65) / 2.0);
  EXPECT_EQ(describe_release_level(level),
            "The album is set at -9.7 LUFS (you asked for -9.0); the tracks land near -10.2 LUFS.");
}

TEST(ReleaseLevel, NonFinitePredictionKeepsTheLevelFromHolding) {
  FakeTrack plain{-14.0};
  FakeTrack odd{kNaN};
  const std::vector<LevelEntry> entries = {plain.entry(), odd.entry()};
  const ReleaseLevel at = evaluate_release_level(entries, -14.0);
  // The NaN blocks the spread but is not counted as failed; only LevelKind::failed adds to
  // unpredicted.
  EXPECT_FALSE(at.spread_db.has_value());
  EXPECT_EQ(at.unpredicted, 0u);
  EXPECT_TRUE(choose_release_level(entries, -14.0).nothing_holds);
}

TEST(ReleaseLevel, MissedPromiseIsStrictlyBeyondTheTolerance) {
  // At level 0 the distances are exact.
  const double just_over = std::nextafter(0.3, 1.0);
  FakeTrack a{0.3}, b{-0.3}, c{just_over}, d{-just_over}, e{5.0, LevelKind::failed};
  const std::vector<LevelEntry> entries = {a.entry(), b.entry(), c.entry(), d.entry(), e.entry()};
  const ReleaseLevel level = evaluate_release_level(entries, 0.0);
  // These are c and d, one step past 0.3. a and b at exactly 0.3 stay within, and the failed e is
  // not counted as missed although it is 5 dB off.
  EXPECT_EQ(level.missed_promise, 2u);
  EXPECT_EQ(level.unpredicted, 1u);
  EXPECT_EQ(level.level_lufs, 0.0);
  // Left for the search to fill.
  EXPECT_FALSE(level.no_reduction);
  EXPECT_FALSE(level.nothing_holds);
}

TEST(ReleaseLevel, CountsProvisionalPlans) {
  FakeTrack a{-14.0, LevelKind::provisional}, b{-14.2, LevelKind::provisional}, c{-14.1};
  const std::vector<LevelEntry> entries = {a.entry(), b.entry(), c.entry()};
  const ReleaseLevel level = choose_release_level(entries, -14.0);
  EXPECT_EQ(level.provisional, 2u);
  EXPECT_TRUE(level.no_reduction);
  // This is the mean of -14.0, -14.2 and -14.1; their spread of 0.2 holds at the ask.
  EXPECT_NEAR(*level.mean_lufs, -14.1, 1e-12);
}

TEST(ReleaseLevel, OffsetsAreAddedBeforeEachCall) {
  FakeTrack chosen{-14.0};
  FakeTrack other{-14.5};
  const std::vector<LevelEntry> entries = {chosen.entry(), other.entry(-2.0)};
  choose_release_level(entries, -14.0);
  // The level holds at the ask, so other is called once, at -14.0 plus -2.0.
  EXPECT_EQ(*other.asked, std::vector<double>{-16.0});

  const LevelHold held = level_holds(follows_the_level(1.5), -14.0);
  EXPECT_TRUE(held.holds);
  EXPECT_EQ(held.predicted_lufs, -12.5);
  FakeTrack failing{-3.0, LevelKind::failed};
  // level_holds adds the offset as well (-14.0 + -1.0 = -15.0), and a failed outcome does not
  // hold.
  EXPECT_FALSE(level_holds(failing.entry(-1.0), -14.0).holds);
  EXPECT_EQ(*failing.asked, std::vector<double>{-15.0});
}

TEST(LoudnessSpread, LargestMinusSmallest) {
  const std::vector<double> three = {-14.2, -13.1, -13.9};
  // -13.1 minus -14.2; the order of the input does not matter.
  EXPECT_DOUBLE_EQ(*loudness_spread(three), 1.1);
  EXPECT_EQ(loudness_spread(std::vector<double>{-9.0}), 0.0);
  EXPECT_FALSE(loudness_spread({}).has_value());
  EXPECT_FALSE(loudness_spread(std::vector<double>{-14.0, kNaN}).has_value());
  // Any NaN or infinity leaves the spread absent instead of passing through into the number.
  EXPECT_FALSE(loudness_spread(std::vector<double>{-14.0, -std::numeric_limits<double>::infinity()}).has_value());
}

TEST(ReleaseLevelSentence, WordsEveryCase) {
  struct Case {
    double asked, chosen;
    std::optional<double> mean;
    bool differ, nothing_holds;
    const char* sentence;
  };
  // The tail appears only when a mean is given and lies strictly more than 0.3 from the chosen
  // level, so -13.75 (0.25 away) gets none and -13.5 does. differ adds the asked level in
  // parentheses. nothing_holds switches to the failure wording and drops the parentheses even when
  // differ is set.
  const Case cases[] = {
      {-14.0, -14.0, std::nullopt, false, false, "The album is set at -14.0 LUFS."},
      {-14.0, -14.0, -13.75, false, false, "The album is set at -14.0 LUFS."},
      {-14.0, -14.0, -13.5, false, false, "The album is set at -14.0 LUFS; the tracks land near -13.5 LUFS."},
      // Exactly 0.3 from the level: no tail.
      {0.0, 0.0, 0.3, false, false, "The album is set at 0.0 LUFS."},
      {0.0, 0.0, std::nextafter(0.3, 1.0), false, false,
       "The album is set at 0.0 LUFS; the tracks land near 0.3 LUFS."},
      {-14.0, -14.7, -14.6, true, false, "The album is set at -14.7 LUFS (you asked for -14.0)."},
      {-9.0, -9.0, -17.04, false, true,
       "No level within 3 dB of the -9.0 LUFS you asked for holds this album together; the tracks land near -17.0 "
       "LUFS."},
      {-9.0, -9.0, std::nullopt, true, true,
       "No level within 3 dB of the -9.0 LUFS you asked for holds this album together."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(release_level_sentence(c.asked, c.chosen, c.mean, c.differ, c.nothing_holds), c.sentence);
}

TEST(ReleaseLevelSentence, LevelsDifferBeyondFiveHundredths) {
  ReleaseLevel level;
  level.asked_lufs = -14.0;
  // -14.04 is within 0.05 of the ask, so the sentence treats the two as the same level; -14.06 is
  // beyond it and adds the parentheses.
  level.level_lufs = -14.04;
  EXPECT_EQ(describe_release_level(level), "The album is set at -14.0 LUFS.");
  level.level_lufs = -14.06;
  EXPECT_EQ(describe_release_level(level), "The album is set at -14.1 LUFS (you asked for -14.0).");
  // Exactly 0.05 apart (both exact binary fractions of the same scale): the same level.
  level.asked_lufs = 0.5;
  level.level_lufs = 0.5 - 0.05;
  EXPECT_FALSE(std::abs(level.asked_lufs - level.level_lufs) > 0.05);
  EXPECT_EQ(describe_release_level(level), "The album is set at 0.5 LUFS.");
}

// The scan's outcome on a real made track: replanned at each level asked.
AudioBuffer short_mix() {
  // A noise burst restarts at each multiple of 0.5 in t and decays as exp(-20 times the time since
  // then). Three times the low input is added, and the sum is scaled by 0.2.
  return test::noise_driven_mix(44100.0, 6.0, 2, 7, 0.02, [](double t, double noise, double low) {
    const double beat = std::fmod(t, 0.5);
    return 0.2 * (0.4 * noise * std::exp(-beat * 20.0) + 3.0 * low);
  });
}

TEST(ReplanLevelOutcome, ReplansTheMadeTrackAtTheLevel) {
  Settings target;
  target.lufs_i = -14.0;
  target.ceiling_dbtp = -1.0;
  auto made = master_track_quietly(short_mix(), target, 3.0);
  // Stops the test if mastering produced no track, since the rest dereferences it.
  ASSERT_TRUE(made.has_value());
  // The track is held const behind a shared pointer because replan_level_outcome takes it that way
  // and the returned function is called many times.
  const auto track = std::make_shared<const MasteredTrack>(std::move(made->track));

  const auto outcome = replan_level_outcome(track, target);
  const LevelOutcome same = outcome(-14.0);
  EXPECT_EQ(same.kind, LevelKind::planned);
  // At the target's own level, the outcome matches a direct replan of the track with the same
  // settings.
  EXPECT_EQ(same.predicted_lufs, replan(*track, target)->predicted_lufs);
  EXPECT_NEAR(same.predicted_lufs, -14.0, 0.2);
  const LevelOutcome quieter = outcome(-16.5);
  EXPECT_NE(quieter.kind, LevelKind::failed);
  EXPECT_NEAR(quieter.predicted_lufs, -16.5, 0.2);
  // Called again, the same answer: the function keeps no state.
  EXPECT_EQ(outcome(-16.5).predicted_lufs, quieter.predicted_lufs);

  // The same outcome is used twice, once with a -0.5 dB offset, so the predictions sit about 0.5
  // apart. That is within 1 dB, so the level holds at the ask.
  const std::vector<LevelEntry> entries = {{outcome, 0.0}, {outcome, -0.5}};
  const ReleaseLevel level = choose_release_level(entries, -14.0);
  EXPECT_TRUE(level.no_reduction);
  EXPECT_EQ(level.unpredicted, 0u);
  EXPECT_NEAR(*level.spread_db, 0.5, 0.2);

  // Without the limiter trace a loudness change cannot be replanned: failed at every other level.
  auto untraced = std::make_shared<MasteredTrack>(*track);
  // The copy keeps everything but the limiter trace.
  untraced->trace.reset();
  EXPECT_EQ(replan_level_outcome(untraced, target)(-15.0).kind, LevelKind::failed);
  // A null track also yields a failed outcome.
  EXPECT_EQ(replan_level_outcome(nullptr, target)(-15.0).kind, LevelKind::failed);
}

}  // namespace
}  // namespace morva

/*
 * Tests plan_multiband, which turns a track and its Settings into an optional multiband stage.
 * Nothing is planned unless peak shaving or band shares are asked for, and silence gives no
 * shaver. The shaver threshold follows from the measured loudness. The three band gains come from
 * solve_band_gains over the chosen estimator's shares, with 250 and 2000 Hz crossovers. The last
 * test checks that running the work on several threads changes nothing.
 */
#include "core/chain/multiband_plan.hpp"

#include <gtest/gtest.h>

#include "core/chain/band_gains.hpp"
#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

constexpr double kRate = 44100.0;

// Pink noise per channel plus one 55 Hz sine added to both, so the channels share a correlated low
// end.
AudioBuffer music(double seconds) {
  std::vector<double> left = test::pink_noise(0.1, kRate, seconds, 1);
  std::vector<double> right = test::pink_noise(0.1, kRate, seconds, 2);
  const std::vector<double> bass = test::sine(55.0, 0.2, kRate, seconds);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] += bass[i];
    right[i] += bass[i];
  }
  return test::stereo(left, right, kRate);
}

// A loudness target of -9 LUFS and a -1 dBTP ceiling, both feeding the shaver threshold.
Settings target() {
  Settings s;
  s.lufs_i = -9.0;
  s.ceiling_dbtp = -1.0;
  return s;
}

TEST(PlanMultiband, NothingAskedNoStage) { EXPECT_FALSE(plan_multiband(music(3.0), target()).has_value()); }

TEST(PlanMultiband, ShavingASilentTrackWithoutSharesNoStage) {
  Settings s = target();
  s.shave_peaks = true;
  const AudioBuffer silence = test::replicate(std::vector<double>(3 * 44100, 0.0), kRate, 2);
  // Shaving alone on a silent track plans no stage.
  EXPECT_FALSE(plan_multiband(silence, s).has_value());
  // With band shares asked the stage stays, without a shaver.
  s.band_share_db = std::array<double, 3>{-3.0, -5.0, -9.0};
  const auto plan = plan_multiband(silence, s);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->params.shaver.has_value());
}

TEST(PlanMultiband, TheShaverSitsWhereTheGainCarriesTheCeiling) {
  Settings s = target();
  s.shave_peaks = true;
  const AudioBuffer audio = music(5.0);
  const auto plan = plan_multiband(audio, s);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->params.shaver.has_value());
  const ShaverParams& shaver = *plan->params.shaver;
  const auto oracle = test::ebur128_measure(audio.channels, kRate);
  ASSERT_TRUE(oracle.integrated.has_value());
  // The threshold is the integrated loudness plus the ceiling minus the target, within 0.01 dB of
  // an independent EBU R128 measurement; for example, -20 LUFS gives -20 + (-1) - (-9) = -12 dB.
  EXPECT_NEAR(shaver.threshold_db, *oracle.integrated + s.ceiling_dbtp - s.lufs_i, 0.01);
  // The window and the three per-band release times are fixed values.
  EXPECT_EQ(shaver.window_ms, 1.5);
  EXPECT_EQ(shaver.release_low_ms, 50.0);
  EXPECT_EQ(shaver.release_mid_ms, 10.0);
  EXPECT_EQ(shaver.release_high_ms, 5.0);
  // No band shares asked: the target is the measurement, so only the shaver acts.
  EXPECT_EQ(plan->params.crossover_low_hz, 250.0);
  EXPECT_EQ(plan->params.crossover_high_hz, 2000.0);
  EXPECT_EQ(plan->params.gain_low_db, 0.0);
  EXPECT_EQ(plan->params.gain_mid_db, 0.0);
  EXPECT_EQ(plan->params.gain_high_db, 0.0);
}

TEST(PlanMultiband, GainsAreSolvedFromTheChosenEstimatorsShares) {
  const AudioBuffer audio = music(6.0);
  for (const std::uint8_t estimator : {kShareEstimatorWelch, kShareEstimatorThirdOctave}) {
    Settings s = target();
    s.share_estimator = estimator;
    s.band_share_db = std::array<double, 3>{-6.0, -3.0, -5.0};
    const auto plan = plan_multiband(audio, s);
    ASSERT_TRUE(plan.has_value());
    const BandShareReport want = band_share(audio, 250.0, 2000.0, estimator);
    EXPECT_EQ(plan->shares.shares_db, want.shares_db);
    EXPECT_EQ(plan->shares.rms_db, want.rms_db);
    // The plan must reproduce this direct solve bit for bit, using the same shares and the same
    // third argument.
    const auto gains = solve_band_gains(want.shares_db, *s.band_share_db, 3.0);
    EXPECT_EQ(plan->params.gain_low_db, gains[0]);
    EXPECT_EQ(plan->params.gain_mid_db, gains[1]);
    EXPECT_EQ(plan->params.gain_high_db, gains[2]);
    EXPECT_FALSE(plan->params.shaver.has_value());
    EXPECT_NE(gains, (std::array<double, 3>{0.0, 0.0, 0.0}));

    // Asking for the shares it already has gives flat gains.
    s.band_share_db = want.shares_db;
    const auto flat = plan_multiband(audio, s);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->params.gain_low_db, 0.0);
    EXPECT_EQ(flat->params.gain_mid_db, 0.0);
    EXPECT_EQ(flat->params.gain_high_db, 0.0);
  }
}

// The loudness and the band measurement are made side by side: on many threads the plan is that of one, to the
// bit, for a shaver alone, shares alone by either estimator, both, and a silent track.
TEST(PlanMultiband, ManyThreadsGiveThePlanOfOne) {
  const AudioBuffer audio = music(4.0);
  const AudioBuffer silence = test::replicate(std::vector<double>(44100, 0.0), kRate, 2);
  struct Case {
    bool shave;
    bool shares;
    std::uint8_t estimator;
    const AudioBuffer* input;
  };
  for (const Case c :
       {Case{true, false, kShareEstimatorWelch, &audio}, Case{false, true, kShareEstimatorWelch, &audio},
        Case{true, true, kShareEstimatorThirdOctave, &audio}, Case{true, true, kShareEstimatorWelch, &silence}}) {
    Settings s = target();
    s.shave_peaks = c.shave;
    s.share_estimator = c.estimator;
    if (c.shares) s.band_share_db = std::array<double, 3>{-6.0, -3.0, -5.0};
    test::ThreadPerTask many(3);
    // one_thread_executor is the serial baseline; three worker threads must give bit-identical
    // shares, shaver threshold and gains.
    const auto one = plan_multiband(*c.input, s, one_thread_executor());
    const auto parallel = plan_multiband(*c.input, s, many);
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(parallel.has_value());
    EXPECT_EQ(parallel->shares.shares_db, one->shares.shares_db);
    EXPECT_EQ(parallel->shares.rms_db, one->shares.rms_db);
    EXPECT_EQ(parallel->shares.peak_db, one->shares.peak_db);
    EXPECT_EQ(parallel->shares.crest_db, one->shares.crest_db);
    EXPECT_EQ(parallel->params.shaver.has_value(), one->params.shaver.has_value());
    if (one->params.shaver) {
      EXPECT_EQ(parallel->params.shaver->threshold_db, one->params.shaver->threshold_db);
    }
    EXPECT_EQ(parallel->params.gain_low_db, one->params.gain_low_db);
    EXPECT_EQ(parallel->params.gain_mid_db, one->params.gain_mid_db);
    EXPECT_EQ(parallel->params.gain_high_db, one->params.gain_high_db);
  }
}

}  // namespace
}  // namespace morva

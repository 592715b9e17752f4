#include "core/chain/clipper_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/dsp/clipper.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

constexpr double kRate = 44100.0;

// Pink noise with a sparse train of clicks: peaks well above the body, as on a drum-heavy mix.
AudioBuffer peaky(double seconds, double click) {
  std::vector<double> left = test::pink_noise(0.1, kRate, seconds, 3);
  std::vector<double> right = test::pink_noise(0.1, kRate, seconds, 4);
  for (std::size_t i = 0; i < left.size(); i += 4410) {
    left[i] += click;
    right[i] -= click;
  }
  return test::stereo(left, right, kRate);
}

Settings clip_target(double lufs_i) {
  Settings s;
  s.lufs_i = lufs_i;
  s.ceiling_dbtp = -1.0;
  s.clip_peaks = true;
  return s;
}

TEST(PlanClipper, OnlyWhenAskedAndMeasurable) {
  const AudioBuffer audio = peaky(3.0, 0.8);
  Settings off = clip_target(-9.0);
  off.clip_peaks = false;
  EXPECT_FALSE(plan_clipper(audio, off).has_value());
  EXPECT_FALSE(plan_clipper(AudioBuffer{{}, kRate}, clip_target(-9.0)).has_value());
  EXPECT_FALSE(plan_clipper(test::replicate(std::vector<double>(44100, 0.0), kRate, 2), clip_target(-9.0)).has_value());
  // Shorter than one 400 ms gating block: no loudness, no clipper.
  EXPECT_FALSE(
      plan_clipper(test::replicate(test::sine(440.0, 0.5, kRate, 0.2), kRate, 2), clip_target(-9.0)).has_value());
}

TEST(PlanClipper, TheCeilingComesFromTheClippedCopysLoudness) {
  const AudioBuffer audio = peaky(6.0, 0.9);
  // A target 1 LU over the track puts the first ceiling 2.3 dB under full scale, above the floor.
  const double loudness = *test::ebur128_measure(audio.channels, kRate).integrated;
  const Settings s = clip_target(loudness + 1.0);
  const auto plan = plan_clipper(audio, s);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->knee_db, 2.0);

  // The same two steps with libebur128 measuring.
  double peak = 0.0;
  for (const auto& channel : audio.channels)
    for (double x : channel) peak = std::max(peak, std::fabs(x));
  const double floor_db = 20.0 * std::log10(peak) - 6.0;
  const double first = std::max(loudness + s.ceiling_dbtp - s.lufs_i - 0.3, floor_db);
  ASSERT_GT(first, floor_db);  // the loudness estimate, not the floor, sets the first ceiling
  AudioBuffer clipped = audio;
  SoftClipper clipper(ClipperParams{first, 2.0}, 2);
  std::vector<double*> pointers;
  clipper.process(planar_view(clipped.channels, pointers, 0, clipped.channels[0].size()));
  ASSERT_GT(clipper.frames_at_ceiling(), 0u);
  const double want =
      std::max(*test::ebur128_measure(clipped.channels, kRate).integrated + s.ceiling_dbtp - s.lufs_i - 0.3, floor_db);
  EXPECT_NEAR(plan->ceiling_db, want, 0.01);
  EXPECT_LT(plan->ceiling_db, first);  // clipping took loudness away
}

TEST(PlanClipper, NeverMoreThanSixDecibelsUnderTheSamplePeak) {
  // Full-scale peak; a target that would want the clipper at -10 dBFS gets it at -6 dBFS.
  AudioBuffer audio = test::replicate(test::sine(1000.0, 1.0, kRate, 3.0), kRate, 2);
  audio.channels[1][100] = -1.0;
  const double loudness = *test::ebur128_measure(audio.channels, kRate).integrated;
  Settings s = clip_target(0.0);
  s.lufs_i = loudness + s.ceiling_dbtp + 10.0 - 0.3;
  const auto plan = plan_clipper(audio, s);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->ceiling_db, -6.0);
}

}  // namespace
}  // namespace morva

/*
 * Tests Shaver, a look-ahead reducer over three band signals of the same channel count.
 * reference_shave states the expected behaviour plainly: one detector takes the peak of the
 * three-band sum across channels and the maximum over the last w + 1 peaks. Each band gets its own
 * reduction, rising with a shared attack and falling with its own release, capped at 6 dB. The
 * bands are output w frames late. The tests expect the real Shaver to match this bit for bit in
 * any block sizes, and check window rounding, pure delay below threshold, spike handling and
 * reset.
 */
#include "core/dsp/shaver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/units.hpp"
#include "support/blocks.hpp"

namespace morva {
namespace {

// The 1.5 ms window gives w = 66 at 44.1 kHz; releases are 50, 10 and 5 ms for low, mid and high.
ShaverParams shaver_params(double threshold_db) { return ShaverParams{threshold_db, 1.5, 50.0, 10.0, 5.0}; }

// Three bands of `channels` channels: noise with a few loud bursts, so the shaver both acts and rests.
std::array<test::Planar, 3> bursty_bands(std::size_t channels, std::size_t frames, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::array<test::Planar, 3> bands;
  for (auto& band : bands) {
    band.assign(channels, std::vector<double>(frames));
    for (auto& channel : band) {
      for (std::size_t i = 0; i < frames; ++i) {
        // Noise is 12× louder for frames 1500–1999 of every 3500, and on every 1999th frame.
        const bool burst = (i / 500) % 7 == 3 || i % 1999 == 0;
        channel[i] = noise(rng) * (burst ? 12.0 : 1.0);
      }
    }
  }
  return bands;
}

void shave(Shaver& shaver, std::array<test::Planar, 3>& bands, std::size_t start, std::size_t frames) {
  std::vector<double*> l, m, h;
  shaver.process(planar_view(bands[0], l, start, frames), planar_view(bands[1], m, start, frames),
                 planar_view(bands[2], h, start, frames));
}

// The shaver written out plainly: the window maximum by scanning the last w + 1 full-band peaks.
std::array<test::Planar, 3> reference_shave(const ShaverParams& p, double fs, std::array<test::Planar, 3> bands) {
  const std::size_t channels = bands[0].size();
  const std::size_t frames = bands[0][0].size();
  // For example, 1.5 ms at 44.1 kHz is 66.15 frames, rounded to 66. The max keeps the window at
  // least one frame.
  const std::size_t w = std::max<std::uint64_t>(round_to_frames(p.window_ms / 1000.0 * fs), 1);
  const double threshold = std::pow(10.0, p.threshold_db / 20.0);
  // One-pole coefficient with a time constant of w/8 frames, about 8.25 frames when w = 66.
  const double attack = 1.0 - std::exp(-1.0 / (static_cast<double>(w) * 0.125));
  // Release times are converted from ms to frames before forming the same kind of one-pole
  // coefficient.
  const double release[3] = {1.0 - std::exp(-1.0 / (p.release_low_ms / 1000.0 * fs)),
                             1.0 - std::exp(-1.0 / (p.release_mid_ms / 1000.0 * fs)),
                             1.0 - std::exp(-1.0 / (p.release_high_ms / 1000.0 * fs))};
  std::vector<double> peaks(frames);
  double r[3] = {0, 0, 0};
  std::array<test::Planar, 3> out = bands;
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      // The detector sees the largest absolute three-band sum over all channels, so one loud
      // channel drives the reduction for every channel.
      peaks[i] = std::max(peaks[i], std::fabs(bands[0][c][i] + bands[1][c][i] + bands[2][c][i]));
    }
    double window_max = 0.0;
    // The window runs from i − w to i inclusive, w + 1 peaks, clipped at the start.
    for (std::size_t j = i >= w ? i - w : 0; j <= i; ++j) window_max = std::max(window_max, peaks[j]);
    // A peak of 1.0 against a -10 dB threshold (0.316) needs 10 dB, which is capped to 6.
    const double needed = window_max > threshold ? std::min(20.0 * std::log10(window_max / threshold), 6.0) : 0.0;
    for (int b = 0; b < 3; ++b) {
      // The reduction moves towards the needed amount by the attack step when rising and by the
      // band's release step when falling.
      r[b] = r[b] + (needed - r[b]) * (r[b] < needed ? attack : release[b]);
      // Values under 1e-9 snap to zero, so at rest the output is an exact copy of the delayed
      // input.
      if (r[b] < 1e-9) r[b] = 0.0;
      for (std::size_t c = 0; c < channels; ++c) {
        // The output takes the input from w frames earlier; the first w frames are zero.
        const double old = i >= w ? bands[b][c][i - w] : 0.0;
        out[b][c][i] = r[b] > 0.0 ? old * std::pow(10.0, -r[b] / 20.0) : old;
      }
    }
  }
  return out;
}

TEST(Shaver, WindowIsRoundedAndAtLeastOneFrame) {
  struct Case {
    double window_ms, fs;
    std::size_t frames;
  };
  // At 1.5 ms, 48 kHz gives 72 frames, 8 kHz gives 12 and 96 kHz gives 144. Zero, negative and NaN
  // windows all fall back to 1 frame.
  const Case cases[] = {{1.5, 44100.0, 66},
                        {1.5, 48000.0, 72},
                        {1.5, 8000.0, 12},
                        {1.5, 96000.0, 144},
                        {0.0, 44100.0, 1},
                        {-3.0, 44100.0, 1},
                        {std::numeric_limits<double>::quiet_NaN(), 44100.0, 1}};
  for (const Case& c : cases) {
    ShaverParams p = shaver_params(-10.0);
    p.window_ms = c.window_ms;
    EXPECT_EQ(Shaver(p, c.fs, 2).latency_frames(), c.frames) << c.window_ms << " ms at " << c.fs;
  }
}

TEST(Shaver, MatchesAPlainWindowScanBitForBit) {
  for (const double fs : {44100.0, 8000.0}) {
    for (const std::size_t channels : {1u, 2u, 3u}) {
      const ShaverParams p = shaver_params(-12.0);
      auto bands = bursty_bands(channels, 20000, 3 + channels);
      const auto want = reference_shave(p, fs, bands);
      Shaver shaver(p, fs, channels);
      shave(shaver, bands, 0, 20000);
      for (int b = 0; b < 3; ++b) EXPECT_EQ(bands[b], want[b]) << "band " << b << ", " << channels << " channels";
    }
  }
}

TEST(Shaver, ShortWindowsInAnyBlocksMatchThePlainScan) {
  // Windows of one to three frames (the maximum runs over two to four), then the usual 66.
  for (const double window_ms : {0.1, 0.3, 0.4, 1.5}) {
    ShaverParams p = shaver_params(-12.0);
    p.window_ms = window_ms;
    const double fs = window_ms < 1.0 ? 8000.0 : 44100.0;
    auto bands = bursty_bands(2, 6000, 21);
    const auto want = reference_shave(p, fs, bands);
    Shaver shaver(p, fs, 2);
    std::size_t start = 0;
    for (const std::size_t n : test::random_blocks(6000, 150, 4)) {
      shave(shaver, bands, start, n);
      start += n;
    }
    for (int b = 0; b < 3; ++b) EXPECT_EQ(bands[b], want[b]) << "band " << b << ", window " << shaver.latency_frames();
  }
}

// A 0 dB threshold is above these impulses, at most 0.5, so each band is only delayed by 66
// frames: 5 → 71, 6 → 72, 7 → 73.
TEST(Shaver, BelowTheThresholdItOnlyDelaysByItsWindow) {
  Shaver shaver(shaver_params(0.0), 44100.0, 1);
  ASSERT_EQ(shaver.latency_frames(), 66u);
  std::array<test::Planar, 3> bands;
  for (auto& band : bands) band.assign(1, std::vector<double>(200, 0.0));
  bands[0][0][5] = 0.25;
  bands[1][0][6] = -0.5;
  bands[2][0][7] = 0.125;
  shave(shaver, bands, 0, 200);
  for (std::size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(bands[0][0][i], i == 71 ? 0.25 : 0.0) << i;
    EXPECT_EQ(bands[1][0][i], i == 72 ? -0.5 : 0.0) << i;
    EXPECT_EQ(bands[2][0][i], i == 73 ? 0.125 : 0.0) << i;
  }
}

TEST(Shaver, AnIsolatedSpikeIsCutAtMostSixDecibelsBeforeItLeaves) {
  // Full scale, 10 dB over a -10 dBFS threshold, in the mid band of one channel of two.
  const double fs = 44100.0;
  Shaver shaver(shaver_params(-10.0), fs, 2);
  // w is 66 here, so the spike leaves at frame 1066.
  const std::size_t w = shaver.latency_frames();
  const std::size_t spike = 1000;
  std::array<test::Planar, 3> bands;
  for (auto& band : bands) band.assign(2, std::vector<double>(4000, 0.0));
  bands[1][1][spike] = 1.0;
  double most = 0.0;
  for (std::size_t i = 0; i < 4000; ++i) {
    shave(shaver, bands, i, 1);
    // Processed one frame at a time so the reductions can be read after every frame.
    for (double r : shaver.reductions_db()) {
      EXPECT_GE(r, 0.0);
      most = std::max(most, r);
    }
    if (i < spike) {
      EXPECT_EQ(shaver.reductions_db()[1], 0.0);
    } else if (i == spike) {
      EXPECT_GT(shaver.reductions_db()[1], 0.0);  // the cut starts as the spike enters
    }
  }
  EXPECT_LE(most, kShaverMaxReductionDb);
  EXPECT_GT(most, 5.9);  // the attack of w/8 frames nearly reaches the full 6 dB within the window
  // The spike leaves scaled by the mid band's reduction at that frame, between 0 dB and the 6 dB
  // cap.
  const double out = bands[1][1][spike + w];
  EXPECT_LT(out, 1.0);
  EXPECT_GE(out, std::pow(10.0, -6.0 / 20.0));
  // Only the spike's delayed copy may be non-zero; everything else stays exactly silent.
  for (std::size_t i = 0; i < 4000; ++i) {
    if (i != spike + w) {
      EXPECT_EQ(bands[1][1][i], 0.0) << i;
    }
  }
}

// After reset(), a shaver that has processed other audio must behave like a newly built one: same
// delay line, same reductions.
TEST(Shaver, ResetGivesANewShaver) {
  const ShaverParams p = shaver_params(-12.0);
  const auto bands = bursty_bands(2, 5000, 9);
  Shaver fresh(p, 44100.0, 2);
  auto first = bands;
  shave(fresh, first, 0, 5000);
  Shaver used(p, 44100.0, 2);
  auto other = bursty_bands(2, 3000, 10);
  shave(used, other, 0, 3000);
  used.reset();
  auto second = bands;
  shave(used, second, 0, 5000);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace morva

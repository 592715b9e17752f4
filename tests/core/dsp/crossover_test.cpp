/*
 * Checks the three-way crossover built by design_crossover and run by split_bands and
 * Crossover::split. Each channel has nine biquads: two low-passes at f1 and an all-pass at f2 make
 * the low band, while two high-passes at f1 feed both two low-passes at f2 (mid) and two
 * high-passes at f2 (high). The tests compare the bands with scipy and require the summed bands to
 * have a flat magnitude. They also require bit-for-bit agreement with stepping the sections by
 * hand, independent per-channel state across blocks and interleaved calls, and identical bits at
 * every SIMD level. Output sizing, the bad-channel abort and the designed section layout are
 * checked as well.
 */
#include "core/dsp/crossover.hpp"

#include "core/analysis/spectrum.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/blocks.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// scipy's Butterworth sections cascaded as the crossover's three paths, the all-pass built from the
// low-pass poles; also the largest deviation from 1 of |FFT| of the summed bands.
constexpr const char* kSplitOracle = R"PY(
import sys, numpy as np
from scipy import signal
d, fs, f1, f2 = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
x = np.fromfile(d + '/x.raw')
lp1 = signal.butter(2, f1, 'lowpass', fs=fs, output='sos'); hp1 = signal.butter(2, f1, 'highpass', fs=fs, output='sos')
lp2 = signal.butter(2, f2, 'lowpass', fs=fs, output='sos'); hp2 = signal.butter(2, f2, 'highpass', fs=fs, output='sos')
a = lp2[0, 3:]; ap2 = np.array([[a[2], a[1], a[0], 1.0, a[1], a[2]]])
low = signal.sosfilt(np.vstack([lp1, lp1, ap2]), x)
hia = signal.sosfilt(np.vstack([hp1, hp1]), x)
mid = signal.sosfilt(np.vstack([lp2, lp2]), hia)
high = signal.sosfilt(np.vstack([hp2, hp2]), hia)
np.concatenate([low, mid, high]).tofile(d + '/bands.raw')
ours = np.fromfile(d + '/sum.raw')
print(repr(float(np.max(np.abs(np.abs(np.fft.rfft(ours)) - 1.0)))))
)PY";

TEST(SplitBands, AgreesWithScipyAndSumsToAFlatMagnitude) {
  struct Case {
    double fs, f1, f2;
  };
  for (const Case c : {Case{44100.0, 250.0, 2000.0}, Case{48000.0, 120.0, 5000.0}, Case{96000.0, 250.0, 2000.0}}) {
    SCOPED_TRACE(testing::Message() << c.f1 << "/" << c.f2 << " at " << c.fs);
    // Long enough for the 120 Hz sections to ring down far below 1e-9.
    std::vector<double> impulse(1 << 18, 0.0);
    impulse[0] = 1.0;
    Crossover crossover = design_crossover(c.fs, 1, c.f1, c.f2);
    std::vector<double> low, mid, high;
    // Arguments are the crossover, the channel index, the input, then the low, mid and high
    // outputs.
    split_bands(crossover, 0, impulse, low, mid, high);
    std::vector<double> sum(impulse.size());
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = low[i] + mid[i] + high[i];

    test::TempDir dir;
    test::write_f64(dir / "x.raw", impulse);
    test::write_f64(dir / "sum.raw", sum);
    const test::CommandResult run = test::run_python(
        kSplitOracle, {dir.path().string(), fmt::format("{}", c.fs), fmt::format("{}", c.f1), fmt::format("{}", c.f2)});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::vector<double> flatness = test::parse_numbers(run.output);
    ASSERT_EQ(flatness.size(), 1u);
    // The summed bands must stay within 1e-9 of unit magnitude at every bin, so the low band's
    // all-pass keeps its phase in line with the two upper bands.
    EXPECT_LT(flatness[0], 1e-9);

    const std::vector<double> bands = test::read_f64(dir / "bands.raw");
    // The oracle writes low, mid and high back to back, each as long as the impulse.
    ASSERT_EQ(bands.size(), 3 * impulse.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < impulse.size(); ++i) {
      worst = std::max({worst, std::fabs(low[i] - bands[i]), std::fabs(mid[i] - bands[impulse.size() + i]),
                        std::fabs(high[i] - bands[2 * impulse.size() + i])});
    }
    // Per sample, each band must agree with scipy to 1e-12.
    EXPECT_LT(worst, 1e-12);
  }
}

TEST(SplitBands, EqualsTheSectionsSteppedOneByOne) {
  // Noise, then an impulse whose tail decays through the flush threshold.
  const double fs = 44100.0;
  std::vector<double> x = test::white_noise(0.3, fs, 0.25, 4);
  x.push_back(1.0);
  x.resize(x.size() + 300000, 0.0);
  Crossover crossover = design_crossover(fs, 1, 250.0, 2000.0);
  // A copy of channel 0's sections before the split, stepped by hand: 0-1 low-pass f1, 2-3
  // high-pass f1, 4-5 low-pass f2, 6-7 high-pass f2, 8 the all-pass.
  std::array<Biquad, 9> s = crossover.channel(0).sections;
  std::vector<double> low, mid, high;
  split_bands(crossover, 0, x, low, mid, high);
  bool flushed = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double low_a = s[1].step(s[0].step(x[i]));
    // The f1 high-pass output feeds both the mid path and the high path.
    const double high_a = s[3].step(s[2].step(x[i]));
    ASSERT_EQ(low[i], s[8].step(low_a)) << i;
    ASSERT_EQ(mid[i], s[5].step(s[4].step(high_a))) << i;
    ASSERT_EQ(high[i], s[7].step(s[6].step(high_a))) << i;
    // True once a non-zero low output leaves the all-pass's stored output at zero, which shows the
    // flush fired.
    flushed = flushed || (low[i] != 0.0 && s[8].y1 == 0.0);
  }
  EXPECT_TRUE(flushed);
  // After the split, the crossover's own states match the hand-stepped copies, so split_bands
  // updates the crossover in place.
  for (int k = 0; k < 9; ++k) {
    const Biquad& a = crossover.channel(0).sections[k];
    EXPECT_EQ(a.x1, s[k].x1);
    EXPECT_EQ(a.x2, s[k].x2);
    EXPECT_EQ(a.y1, s[k].y1);
    EXPECT_EQ(a.y2, s[k].y2);
  }
}

TEST(SplitBands, BlockByBlockEqualsOnePassPerChannel) {
  const double fs = 44100.0;
  const std::vector<double> left = test::white_noise(0.3, fs, 0.5, 1);
  const std::vector<double> right = test::pink_noise(0.3, fs, 0.5, 2);
  Crossover whole = design_crossover(fs, 2, 250.0, 2000.0);
  Crossover blocks = whole;
  std::vector<double> wl, wm, wh;
  split_bands(whole, 1, right, wl, wm, wh);

  // Channel 0 in between must not disturb channel 1's state.
  std::vector<double> low, mid, high, all_low, all_mid, all_high;
  const std::span<const double> r(right);
  for (std::size_t start = 0; start < r.size(); start += 4000) {
    // Each call overwrites low, mid and high, so the blocks are appended to the running totals;
    // the 100-sample channel 0 call after each block must leave channel 1's state alone.
    split_bands(blocks, 1, r.subspan(start, std::min<std::size_t>(4000, r.size() - start)), low, mid, high);
    all_low.insert(all_low.end(), low.begin(), low.end());
    all_mid.insert(all_mid.end(), mid.begin(), mid.end());
    all_high.insert(all_high.end(), high.begin(), high.end());
    split_bands(blocks, 0, std::span<const double>(left).subspan(0, 100), low, mid, high);
  }
  EXPECT_EQ(all_low, wl);
  EXPECT_EQ(all_mid, wm);
  EXPECT_EQ(all_high, wh);
}

TEST(SplitBands, APlanarBlockSplitsEachChannelAsItsOwnCall) {
  const double fs = 48000.0;
  std::vector<std::vector<double>> input{test::white_noise(0.3, fs, 0.3, 11), test::pink_noise(0.3, fs, 0.3, 12)};
  const std::size_t n = input[0].size();
  Crossover by_block = design_crossover(fs, 2, 250.0, 2000.0);
  Crossover by_channel = by_block;
  std::vector<std::vector<double>> low(2, std::vector<double>(n)), mid = low, high = low;
  std::vector<double*> in_p, low_p, mid_p, high_p;
  // Outputs are preallocated to n frames, and the planar split must equal one split_bands call per
  // channel.
  by_block.split(planar_view(input, in_p, 0, n), planar_view(low, low_p, 0, n), planar_view(mid, mid_p, 0, n),
                 planar_view(high, high_p, 0, n));
  for (std::size_t c = 0; c < 2; ++c) {
    std::vector<double> l, m, h;
    split_bands(by_channel, c, input[c], l, m, h);
    EXPECT_EQ(low[c], l);
    EXPECT_EQ(mid[c], m);
    EXPECT_EQ(high[c], h);
  }
}

TEST(SplitBands, EveryLevelSplitsEachChannelAsItsOwnCall) {
  const double fs = 44100.0;
  // Three channels (a pair and one alone); the tiny one crosses zero in steps below the 1e-30 flush.
  std::vector<std::vector<double>> input{test::white_noise(0.3, fs, 0.2, 31), test::pink_noise(0.3, fs, 0.2, 32),
                                         test::white_noise(1e-27, fs, 0.2, 33)};
  for (auto& x : input) x.resize(x.size() + 5000, 0.0);
  const std::size_t n = input[0].size();
  const Crossover fresh = design_crossover(fs, 3, 250.0, 2000.0);
  std::vector<std::vector<double>> want_low(3), want_mid(3), want_high(3);
  for (std::size_t c = 0; c < 3; ++c) {
    // Each reference channel is split from its own fresh copy, so no state passes between
    // channels.
    Crossover by_channel = fresh;
    split_bands(by_channel, c, input[c], want_low[c], want_mid[c], want_high[c]);
  }
  for (const SimdLevel level : {SimdLevel::sse2, SimdLevel::avx, SimdLevel::avx512}) {
    Crossover crossover = fresh;
    std::vector<std::vector<double>> low(3, std::vector<double>(n)), mid = low, high = low;
    std::vector<double*> in_p, low_p, mid_p, high_p;
    std::size_t start = 0;
    // Irregular block sizes from test::random_blocks, the same sequence for every level.
    for (const std::size_t size : test::random_blocks(n, 300, 7)) {
      crossover.split(planar_view(input, in_p, start, size), planar_view(low, low_p, start, size),
                      planar_view(mid, mid_p, start, size), planar_view(high, high_p, start, size), level);
      start += size;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c << ", level " << static_cast<int>(level));
      // memcmp requires identical bits, signed zeros included, for every channel at every level.
      EXPECT_EQ(std::memcmp(low[c].data(), want_low[c].data(), n * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(mid[c].data(), want_mid[c].data(), n * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(high[c].data(), want_high[c].data(), n * sizeof(double)), 0);
    }
  }
}

TEST(SplitBands, OutputListsTakeTheInputsLength) {
  Crossover crossover = design_crossover(48000.0, 1, 250.0, 2000.0);
  std::vector<double> low(10, 9.0), mid, high(3, 9.0);
  const std::vector<double> x = {1.0, 0.0, 0.0, 0.0, 0.0};
  // Outputs are resized to the input's length whatever they held before, larger or smaller.
  split_bands(crossover, 0, x, low, mid, high);
  EXPECT_EQ(low.size(), 5u);
  EXPECT_EQ(mid.size(), 5u);
  EXPECT_EQ(high.size(), 5u);
  // An empty input leaves all three outputs empty.
  split_bands(crossover, 0, {}, low, mid, high);
  EXPECT_TRUE(low.empty() && mid.empty() && high.empty());
}

TEST(SplitBands, AChannelBeyondTheCrossoverIsAProgrammingError) {
  Crossover crossover = design_crossover(48000.0, 2, 250.0, 2000.0);
  std::vector<double> low, mid, high;
  const std::vector<double> x(4, 0.5);
  // Index 2 is past the two channels, so the call must abort.
  EXPECT_DEATH(split_bands(crossover, 2, x, low, mid, high), "");
}

TEST(DesignCrossover, NineSectionsPerChannelWithZeroStates) {
  const Crossover c = design_crossover(44100.0, 3, 250.0, 2000.0);
  ASSERT_EQ(c.channel_count(), 3u);
  const auto& s = c.channel(2).sections;
  const Biquad lp1 = design_low_pass(250.0, 44100.0), hp1 = design_high_pass(250.0, 44100.0);
  const Biquad lp2 = design_low_pass(2000.0, 44100.0), hp2 = design_high_pass(2000.0, 44100.0);
  const Biquad ap2 = design_all_pass(2000.0, 44100.0);
  // The expected order matches the index layout the hand-stepping test relies on.
  const Biquad want[9] = {lp1, lp1, hp1, hp1, lp2, lp2, hp2, hp2, ap2};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(s[i].b0, want[i].b0);
    EXPECT_EQ(s[i].b1, want[i].b1);
    EXPECT_EQ(s[i].a2, want[i].a2);
    // Only b0, b1 and a2 are compared per section, and the four states only through their sum.
    EXPECT_EQ(s[i].x1 + s[i].x2 + s[i].y1 + s[i].y2, 0.0);
  }
}

}  // namespace
}  // namespace morva

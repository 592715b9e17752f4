/*
 * Tests the three-band Multiband stage: a crossover at 250 Hz and 2000 Hz, per-band gains, and an
 * optional Shaver. Without a shaver the output is expected to equal the crossover bands scaled and
 * summed, with no latency. With one, the output is delayed by the shaver's window (66 frames at
 * 44.1 kHz), and finish() returns that many tail frames. run_aligned joins blocks and tail and
 * trims the delay, so staged and plain output can be compared sample for sample. Tests also cover
 * gain clamping, block-size and copy independence, and processing without allocation.
 */
#include "core/dsp/multiband.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/units.hpp"
#include "support/allocations.hpp"
#include "support/blocks.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

constexpr double kRate = 44100.0;

// When given a threshold, the shaver gets a 1.5 ms window and releases of 50, 10 and 5 ms. The
// crossover sits at 250 Hz and 2000 Hz, followed by the low, mid and high gains in that order.
MultibandParams band_params(double low, double mid, double high, std::optional<double> shave_threshold_db) {
  std::optional<ShaverParams> shaver;
  if (shave_threshold_db) shaver = ShaverParams{*shave_threshold_db, 1.5, 50.0, 10.0, 5.0};
  return MultibandParams{shaver, 250.0, 2000.0, low, mid, high};
}

// A few seconds of stereo material with loud transients every so often, so a shaver has work.
test::Planar material(double seconds, std::uint64_t seed) {
  std::vector<double> left = test::pink_noise(0.1, kRate, seconds, seed);
  std::vector<double> right = test::white_noise(0.08, kRate, seconds, seed + 1);
  const std::vector<double> tone = test::sine(80.0, 0.3, kRate, seconds);
  for (std::size_t i = 0; i < left.size(); ++i) {
    // A 0.6 hit for the first 40 frames of every 11025, a quarter second at 44.1 kHz, positive on
    // the left and negative on the right.
    const double hit = (i % 11025) < 40 ? 0.6 : 0.0;
    left[i] += tone[i] + hit;
    right[i] += 0.8 * tone[i] - hit;
  }
  return {left, right};
}

// The whole stage as the chain runs it: blocks, then the finish, the latency cut from the front.
test::Planar run_aligned(Multiband& processor, test::Planar audio, std::span<const std::size_t> sizes) {
  const std::size_t frames = audio[0].size();
  test::process_blocks(processor, audio, 0, sizes);
  const AudioBuffer tail = processor.finish();
  const std::size_t latency = tail.channels[0].size();
  for (std::size_t c = 0; c < audio.size(); ++c) {
    audio[c].insert(audio[c].end(), tail.channels[c].begin(), tail.channels[c].end());
    audio[c].erase(audio[c].begin(),
                   audio[c].begin() + static_cast<std::ptrdiff_t>(std::min(latency, audio[c].size())));
    audio[c].resize(frames);
  }
  return audio;
}

// Band gains are clamped to ±6 dB and written back into p. The latency is 0 without a shaver; with
// one it is round(1.5 ms × 44100) = round(66.15) = 66.
TEST(Multiband, ClampsTheBandGainsAndWritesThemBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MultibandParams p = band_params(7.5, -2.0, -9.0, std::nullopt);
  Multiband processor(p, kRate, 2);
  EXPECT_EQ(p.gain_low_db, 6.0);
  EXPECT_EQ(p.gain_mid_db, -2.0);
  EXPECT_EQ(p.gain_high_db, -6.0);
  EXPECT_EQ(processor.params().gain_low_db, 6.0);
  EXPECT_EQ(processor.latency_frames(), 0u);
  MultibandParams q = band_params(nan, 6.0, -6.0, -3.0);
  const Multiband with_shaver(q, kRate, 2);
  EXPECT_EQ(q.gain_low_db, 0.0);  // a NaN gain reads as a flat band
  EXPECT_EQ(q.gain_mid_db, 6.0);
  EXPECT_EQ(q.gain_high_db, -6.0);
  EXPECT_EQ(with_shaver.latency_frames(), 66u);
}

TEST(Multiband, WithoutAShaverItSumsTheScaledBands) {
  MultibandParams p = band_params(-3.0, 1.5, 4.0, std::nullopt);
  Multiband processor(p, kRate, 2);
  const test::Planar input = material(1.0, 5);
  test::Planar out = input;
  test::process_blocks(processor, out, 0, test::fixed_blocks(out[0].size(), 1000));
  Crossover crossover(kRate, 2, 250.0, 2000.0);
  const double gl = db_to_amplitude(-3.0), gm = db_to_amplitude(1.5), gh = db_to_amplitude(4.0);
  for (std::size_t c = 0; c < 2; ++c) {
    std::vector<double> low, mid, high;
    split_bands(crossover, c, input[c], low, mid, high);
    // Exact equality holds only if the stage scales each band and sums low, mid, high in this
    // order.
    for (std::size_t i = 0; i < low.size(); ++i) ASSERT_EQ(out[c][i], low[i] * gl + mid[i] * gm + high[i] * gh) << i;
  }
  // With no shaver, finish() yields two empty channels.
  EXPECT_EQ(processor.finish().channels, test::Planar(2));
}

TEST(Multiband, WithAShaverItSumsTheShavedBands) {
  MultibandParams p = band_params(2.0, 0.0, -1.0, -14.0);
  Multiband processor(p, kRate, 2);
  const test::Planar input = material(1.0, 6);
  const std::size_t n = input[0].size();
  test::Planar out = input;
  test::process_blocks(processor, out, 0, test::one_block(n));
  const AudioBuffer tail = processor.finish();
  ASSERT_EQ(tail.channels.size(), 2u);
  ASSERT_EQ(tail.channels[0].size(), 66u);
  EXPECT_EQ(tail.sample_rate, kRate);

  // The same by hand: split, scale, shave, sum; then 66 frames of silence through all of it.
  Crossover crossover(kRate, 2, 250.0, 2000.0);
  Shaver shaver(*p.shaver, kRate, 2);
  const double factors[3] = {db_to_amplitude(2.0), 1.0, db_to_amplitude(-1.0)};
  // The lambda captures crossover and shaver by reference, so its second call on 66 silent frames
  // continues their state, just as finish() continues the stage's.
  auto by_hand = [&](const test::Planar& x) {
    std::array<test::Planar, 3> bands;
    for (auto& band : bands) band.assign(2, {});
    for (std::size_t c = 0; c < 2; ++c) split_bands(crossover, c, x[c], bands[0][c], bands[1][c], bands[2][c]);
    for (int b = 0; b < 3; ++b)
      for (auto& channel : bands[b])
        for (double& v : channel) v *= factors[b];
    std::vector<double*> l, m, h;
    const std::size_t frames = x[0].size();
    shaver.process(planar_view(bands[0], l, 0, frames), planar_view(bands[1], m, 0, frames),
                   planar_view(bands[2], h, 0, frames));
    test::Planar y(2, std::vector<double>(frames));
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < frames; ++i) y[c][i] = bands[0][c][i] + bands[1][c][i] + bands[2][c][i];
    return y;
  };
  EXPECT_EQ(out, by_hand(input));
  EXPECT_EQ(tail.channels, by_hand(test::Planar(2, std::vector<double>(66, 0.0))));
  // The threshold is low enough for the shaver to act: the result is not the split-and-sum delayed.
  MultibandParams unshaved = band_params(2.0, 0.0, -1.0, std::nullopt);
  Multiband plain(unshaved, kRate, 2);
  test::Planar summed = input;
  test::process_blocks(plain, summed, 0, test::one_block(n));
  // The shaved output, shifted back by 66 frames, must differ from the unshaved sum, so the
  // shaver's gain really changed something.
  EXPECT_NE(std::vector<double>(out[0].begin() + 66, out[0].end()),
            std::vector<double>(summed[0].begin(), summed[0].end() - 66));
}

TEST(Multiband, AShaverAtRestOnlyDelaysTheAllPassSum) {
  // With the threshold far above the material, the aligned stage output is the split-and-sum itself.
  MultibandParams with = band_params(1.0, -1.0, 0.5, 40.0);
  MultibandParams without = band_params(1.0, -1.0, 0.5, std::nullopt);
  Multiband shaving(with, kRate, 2);
  Multiband plain(without, kRate, 2);
  const test::Planar input = material(1.5, 7);
  const auto sizes = test::fixed_blocks(input[0].size(), 44100);
  EXPECT_EQ(run_aligned(shaving, input, sizes), run_aligned(plain, input, sizes));
}

TEST(Multiband, BlockSizesAndCopiesDoNotChangeTheOutput) {
  const test::Planar input = material(4.0, 8);
  const std::size_t n = input[0].size();
  for (const std::optional<double> threshold : {std::optional<double>{}, std::optional<double>{-16.0}}) {
    SCOPED_TRACE(threshold ? "with a shaver" : "without a shaver");
    MultibandParams p = band_params(-2.0, 3.0, 1.0, threshold);
    const Multiband fresh(p, kRate, 2);
    // Checks that any block partition gives the same output as one block.
    test::expect_blocks_do_not_matter(fresh, input, 44100, 21, [](const Multiband&) { return 0; });
    // After its finish a processor is as new.
    Multiband used = fresh;
    const test::Planar want = run_aligned(used, input, test::one_block(n));
    EXPECT_EQ(run_aligned(used, input, test::fixed_blocks(n, 777)), want);
  }
}

TEST(Multiband, ProcessingAllocatesNothing) {
  MultibandParams p = band_params(-1.0, 2.0, -2.5, -16.0);
  Multiband processor(p, kRate, 2);
  test::Planar audio = material(2.0, 10);
  // Random block sizes, with the shaver active, must trigger no heap allocation during processing.
  EXPECT_EQ(test::allocations_while_processing(processor, audio, test::random_blocks(audio[0].size(), 30000, 5)), 0u);
}

TEST(Multiband, AWrongChannelCountIsAProgrammingError) {
  MultibandParams p = band_params(0.0, 0.0, 0.0, std::nullopt);
  Multiband processor(p, kRate, 2);
  test::Planar mono{std::vector<double>(100, 0.1)};
  std::vector<double*> pointers;
  // Unlike the MatchEq case, this death test is not inside the NDEBUG guard.
  EXPECT_DEATH(processor.process(planar_view(mono, pointers, 0, 100)), "");
}

}  // namespace
}  // namespace morva

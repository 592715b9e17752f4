#include "core/analysis/loudness.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using test::db_amp;

TEST(KWeightingDesign, MatchesTheStandardsCoefficientsAt48k) {
  // The coefficients BS.1770 tabulates for 48 kHz.
  const KWeighting k = design_k_weighting(48000.0);
  EXPECT_NEAR(k.shelf.b0, 1.53512485958697, 1e-12);
  EXPECT_NEAR(k.shelf.b1, -2.69169618940638, 1e-12);
  EXPECT_NEAR(k.shelf.b2, 1.19839281085285, 1e-12);
  EXPECT_NEAR(k.shelf.a1, -1.69065929318241, 1e-12);
  EXPECT_NEAR(k.shelf.a2, 0.73248077421585, 1e-12);
  EXPECT_EQ(k.high_pass.b0, 1.0);
  EXPECT_EQ(k.high_pass.b1, -2.0);
  EXPECT_EQ(k.high_pass.b2, 1.0);
  EXPECT_NEAR(k.high_pass.a1, -1.99004745483398, 1e-12);
  EXPECT_NEAR(k.high_pass.a2, 0.99007225036621, 1e-12);
}

TEST(GatingLengths, FollowTheRate) {
  EXPECT_EQ(gating_lengths(44100.0).block_len, 17640u);
  EXPECT_EQ(gating_lengths(44100.0).hop_len, 4410u);
  EXPECT_EQ(gating_lengths(48000.0).block_len, 19200u);
  EXPECT_EQ(gating_lengths(48000.0).hop_len, 4800u);
  EXPECT_EQ(gating_lengths(0.5).hop_len, 0u);
  EXPECT_EQ(gating_lengths(std::nan("")).block_len, 0u);
}

struct OracleCase {
  const char* name;
  AudioBuffer (*make)(double fs);
};

AudioBuffer stereo_sine(double fs) { return test::replicate(test::sine(1000.0, db_amp(-20.0), fs, 6.0), fs, 2); }
AudioBuffer stereo_pink(double fs) {
  return test::stereo(test::pink_noise(0.1, fs, 8.0, 1), test::pink_noise(0.07, fs, 8.0, 2), fs);
}
AudioBuffer mono_pink(double fs) { return test::replicate(test::pink_noise(0.2, fs, 5.0, 3), fs, 1); }
AudioBuffer tone_bursts(double fs) {
  std::vector<double> s;
  for (int i = 0; i < 6; ++i) {
    s = test::concat(s, test::sine(500.0 + 300.0 * i, db_amp(-12.0 - 3.0 * i), fs, 0.7));
    s = test::concat(s, std::vector<double>(static_cast<std::size_t>(0.5 * fs), 0.0));
  }
  return test::stereo(s, test::sine(2000.0, db_amp(-30.0), fs, static_cast<double>(s.size()) / fs), fs);
}
AudioBuffer quiet_passage(double fs) {
  // The quiet middle lies well under the relative gate and must not pull the result down.
  std::vector<double> s = test::pink_noise(0.2, fs, 5.0, 4);
  s = test::concat(s, test::pink_noise(0.002, fs, 5.0, 5));
  s = test::concat(s, test::pink_noise(0.2, fs, 5.0, 6));
  return test::replicate(s, fs, 2);
}

TEST(IntegratedLoudness, AgreesWithLibebur128) {
  const OracleCase cases[] = {{"stereo sine", stereo_sine},
                              {"stereo pink", stereo_pink},
                              {"mono pink", mono_pink},
                              {"tone bursts", tone_bursts},
                              {"quiet passage", quiet_passage}};
  for (double fs : {44100.0, 48000.0, 96000.0}) {
    for (const OracleCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << fs);
      const AudioBuffer b = c.make(fs);
      const auto ours = integrated_loudness(b.channels, b.sample_rate);
      const auto theirs = test::ebur128_measure(b.channels, b.sample_rate).integrated;
      ASSERT_TRUE(ours.has_value());
      ASSERT_TRUE(theirs.has_value());
      EXPECT_NEAR(*ours, *theirs, 0.001);
    }
  }
}

TEST(IntegratedLoudness, QuietPassageIsExcludedByTheRelativeGate) {
  const AudioBuffer loud_only = test::replicate(
      test::concat(test::pink_noise(0.2, 48000.0, 5.0, 4), test::pink_noise(0.2, 48000.0, 5.0, 6)), 48000.0, 2);
  const AudioBuffer with_quiet = quiet_passage(48000.0);
  // Ungated, a third of quiet would read 1.76 LU lower; only the few blocks that straddle an edge remain.
  EXPECT_NEAR(*integrated_loudness(with_quiet.channels, 48000.0), *integrated_loudness(loud_only.channels, 48000.0),
              0.2);
}

TEST(IntegratedLoudness, ReferenceSines) {
  struct Case {
    double fs, dbfs, expected;
    bool both_channels;
  };
  const Case cases[] = {
      {48000.0, -23.0, -23.0, true}, {48000.0, -33.0, -33.0, true}, {44100.0, -23.0, -23.0, true},
      {48000.0, 0.0, -3.01, false},  {48000.0, 0.0, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dbfs << " dBFS at " << c.fs);
    const double frequency = c.dbfs == 0.0 ? 997.0 : 1000.0;
    const std::vector<double> tone = test::sine(frequency, db_amp(c.dbfs), c.fs, 10.0);
    const AudioBuffer b =
        c.both_channels ? test::replicate(tone, c.fs, 2) : test::stereo(tone, std::vector<double>(tone.size()), c.fs);
    const auto lufs = integrated_loudness(b.channels, c.fs);
    ASSERT_TRUE(lufs.has_value());
    EXPECT_NEAR(*lufs, c.expected, 0.05);
    if (c.dbfs != 0.0) {
      EXPECT_EQ(std::round(*lufs * 10.0) / 10.0, c.expected);
    }
  }
}

TEST(IntegratedLoudness, SurroundChannelWeights) {
  const double fs = 48000.0;
  const std::vector<double> tone = test::sine(1000.0, db_amp(-20.0), fs, 3.0);
  const std::vector<double> silence(tone.size(), 0.0);
  const auto only = [&](std::size_t index, std::size_t count) {
    Channels channels(count, silence);
    channels[index] = tone;
    return integrated_loudness(channels, fs);
  };
  const double front = *only(0, 6);
  EXPECT_FALSE(only(3, 6).has_value());  // weight 0: nothing passes the gate
  EXPECT_NEAR(*only(4, 6) - front, 10.0 * std::log10(1.41), 1e-9);
  EXPECT_NEAR(*only(5, 6) - front, 10.0 * std::log10(1.41), 1e-9);
  EXPECT_NEAR(*only(3, 4) - front, 0.0, 1e-9);  // fewer than five channels: all weigh 1
  EXPECT_EQ(channel_weight(6, 8), 1.0);
}

TEST(IntegratedLoudness, NoneWhenUnmeasurable) {
  const double fs = 44100.0;
  const std::vector<double> tone = test::sine(1000.0, 0.5, fs, 3.0);
  EXPECT_FALSE(integrated_loudness({}, fs).has_value());
  EXPECT_FALSE(integrated_loudness({std::vector<double>(17639, 0.5)}, fs).has_value());   // under one block
  EXPECT_FALSE(integrated_loudness({std::vector<double>(fs * 3, 0.0)}, fs).has_value());  // silence
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    for (std::size_t at : {std::size_t{10}, tone.size() / 2, tone.size() - 5}) {
      SCOPED_TRACE(testing::Message() << bad << " at " << at);
      std::vector<double> glitch = tone;
      glitch[at] = bad;
      EXPECT_FALSE(integrated_loudness({tone, glitch}, fs).has_value());
    }
  }
}

TEST(IntegratedLoudness, AStretchMeasuresAsItsOwnBuffer) {
  const double fs = 44100.0;
  const Channels channels{test::pink_noise(0.2, fs, 6.0, 31), test::white_noise(0.05, fs, 6.0, 32),
                          test::pink_noise(0.1, fs, 6.0, 33)};
  LoudnessScratch scratch;  // reused across stretches, as the loudest-part search does
  for (const auto& [start, frames] : {std::pair<std::uint64_t, std::uint64_t>{0, 132300},
                                      {44100, 132300},
                                      {100001, 20000},
                                      {200000, 17639},
                                      {0, channels[0].size()}}) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      const Channels some(channels.begin(), channels.begin() + static_cast<std::ptrdiff_t>(count));
      Channels slice;
      for (const auto& channel : some) {
        slice.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(start),
                           channel.begin() + static_cast<std::ptrdiff_t>(start + frames));
      }
      EXPECT_EQ(integrated_loudness_of_span(some, start, frames, fs, scratch), integrated_loudness(slice, fs))
          << start << "+" << frames << " over " << count;
    }
  }
  Channels poisoned = channels;
  poisoned[1][50000] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(integrated_loudness_of_span(poisoned, 40000, 44100, fs, scratch).has_value());
  EXPECT_TRUE(integrated_loudness_of_span(poisoned, 60000, 44100, fs, scratch).has_value());
}

// Several window lengths from one pass give every power windowed_k_powers gives for each alone, bit for bit,
// whatever the lengths and steps (the ring of squares wraps many times over 30 s; small steps make it short);
// a sample that is not finite, wherever it is, gives none.
TEST(WindowedKPowersIfFinite, EqualsEachWindowedPowerOnItsOwn) {
  const double fs = 44100.0;
  const Channels pair{test::pink_noise(0.2, fs, 30.0, 41), test::white_noise(0.05, fs, 30.0, 42)};
  const Channels short_pair{test::pink_noise(0.2, fs, 3.0, 43), test::white_noise(0.05, fs, 3.0, 44)};
  const std::uint64_t frames = pair[0].size();
  const std::uint64_t short_frames = short_pair[0].size();
  struct Case {
    Channels channels;
    std::vector<PowerWindows> windows;
  };
  const std::vector<PowerWindows> gating = {{17640, 4410}, {132300, 44100}, {5000, 7919},
                                            {0, 10},       {10, 0},         {frames + 1, 1}};
  const std::vector<Case> cases = {
      {pair, gating},
      {pair, {{300, 7}, {17640, 4410}}},
      {Channels{pair[0]}, gating},
      {Channels{pair[0], pair[1], pair[0]}, gating},
      {short_pair, {{1000, 3}, {short_frames, 1}, {short_frames - 3, short_frames}, {1, 1}}},
  };
  const auto same_bits = [](const Channels& a, const Channels& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t c = 0; c < a.size(); ++c) {
      if (a[c].size() != b[c].size()) return false;
      for (std::size_t j = 0; j < a[c].size(); ++j)
        if (std::bit_cast<std::uint64_t>(a[c][j]) != std::bit_cast<std::uint64_t>(b[c][j])) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    const auto each = windowed_k_powers_if_finite(c.channels, fs, c.windows);
    ASSERT_TRUE(each.has_value());
    ASSERT_EQ(each->size(), c.windows.size());
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_TRUE(same_bits((*each)[i], windowed_k_powers(c.channels, fs, c.windows[i].window, c.windows[i].step)))
          << c.channels.size() << " channels, window " << c.windows[i].window << " step " << c.windows[i].step;
    }
  }
  for (const std::size_t at : {std::size_t{0}, frames / 2, frames - 1}) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
      Channels poisoned = pair;
      poisoned[1][at] = bad;
      EXPECT_FALSE(windowed_k_powers_if_finite(poisoned, fs, gating).has_value()) << at;
    }
  }
}

// A pair measured as it is written gives integrated_loudness's bits whatever steps the writing takes (one
// frame, a second, less than a block, past the end, none before the last); under a block, a quiet passage for
// the relative gate, and a sample that is not finite, before the last block or after it, as the whole does.
TEST(PairLoudnessAlongside, GivesTheWholeBuffersBits) {
  const double fs = 44100.0;
  std::vector<double> quiet_then_loud =
      test::concat(test::sine(300.0, 0.001, fs, 4.0), test::sine(300.0, 0.3, fs, 5.0));
  const Channels pair{test::pink_noise(0.2, fs, 12.0, 51), test::white_noise(0.05, fs, 12.0, 52)};
  const Channels under_block{std::vector<double>(17639, 0.5), std::vector<double>(17639, 0.25)};
  Channels nan_early = pair;
  nan_early[1][30000] = std::numeric_limits<double>::quiet_NaN();
  // Past the last block's end: 1000 frames beyond a whole number of hops.
  Channels infinite_in_tail = pair;
  for (auto& channel : infinite_in_tail) channel.resize(channel.size() + 1000, 0.1);
  infinite_in_tail[0].back() = std::numeric_limits<double>::infinity();
  const Channels gated{quiet_then_loud, quiet_then_loud};
  const std::vector<std::vector<std::uint64_t>> step_lists = {
      {}, {1, 2, 3, 17640, 17641, 44100}, {44100, 88200, 132300, 400000, 600000}, {100, 99, 5000000}};
  for (const Channels* channels :
       std::initializer_list<const Channels*>{&pair, &under_block, &nan_early, &infinite_in_tail, &gated}) {
    const std::uint64_t frames = (*channels)[0].size();
    const std::optional<double> whole = integrated_loudness(*channels, fs);
    for (const auto& steps : step_lists) {
      PairLoudnessAlongside alongside((*channels)[0].data(), (*channels)[1].data(), frames, fs);
      for (const std::uint64_t written : steps) alongside.advance(written);
      const std::optional<double> measured = alongside.finish();
      ASSERT_EQ(measured.has_value(), whole.has_value()) << frames << " frames, " << steps.size() << " steps";
      if (whole) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*measured), std::bit_cast<std::uint64_t>(*whole));
      }
    }
  }
}

TEST(GatedLoudness, NonFiniteBlockGivesNone) {
  // The meter path: a NaN reached the filter, so every block after it is NaN too.
  const Channels powers{{1e-3, 1e-3, std::nan(""), std::nan("")}};
  EXPECT_FALSE(gated_loudness(powers, 1).has_value());
  EXPECT_TRUE(gated_loudness(Channels{{1e-3, 1e-3}}, 1).has_value());
}

TEST(MomentaryCurve, PointsFollowTheBlocks) {
  const double fs = 44100.0;
  const std::vector<double> tone = test::sine(1000.0, db_amp(-20.0), fs, 2.0);
  const Channels channels{tone, tone};
  const auto curve = momentary_curve(channels, fs);
  const Channels powers = block_powers(channels, fs);
  ASSERT_EQ(curve.size(), 20u);  // ceil(88200 / 4410)
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(curve[i].has_value());
  for (std::size_t i = 3; i < curve.size(); ++i) {
    ASSERT_TRUE(curve[i].has_value()) << i;
    EXPECT_EQ(*curve[i], block_loudness(powers, i - 3, 2));
  }
}

TEST(MomentaryCurve, EdgeCases) {
  const double fs = 48000.0;
  EXPECT_TRUE(momentary_curve({}, fs).empty());
  EXPECT_TRUE(momentary_curve({std::vector<double>(48000, 0.1), std::vector<double>(47999, 0.1)}, fs).empty());
  EXPECT_TRUE(momentary_curve({std::vector<double>(10, 0.1)}, 0.5).empty());
  const auto silent = momentary_curve({std::vector<double>(96001, 0.0)}, fs);
  ASSERT_EQ(silent.size(), 21u);
  for (const auto& p : silent) EXPECT_FALSE(p.has_value());
  // The last point closes a block that would reach past the end.
  const auto partial = momentary_curve({test::sine(1000.0, 0.5, fs, 1.01)}, fs);
  ASSERT_EQ(partial.size(), 11u);
  EXPECT_TRUE(partial[9].has_value());
  EXPECT_FALSE(partial[10].has_value());
}

// Feeds the meter in calls of uneven length (single frames, short runs, runs past the meter's own and across
// its hops), so that blocks open and complete inside calls, at their ends and across them.
LoudnessMeter feed_all(const Channels& channels, double fs, std::size_t frames) {
  LoudnessMeter meter = new_loudness_meter(fs, channels.size());
  const std::size_t lengths[] = {1, 1, 7, 4410, 3000, 1, 1023, 1024, 1025, 9000, 2};
  std::vector<const double*> at(channels.size());
  std::size_t fed = 0;
  for (std::size_t k = 0; fed < frames; ++k) {
    const std::size_t n = std::min(lengths[k % std::size(lengths)], frames - fed);
    for (std::size_t c = 0; c < channels.size(); ++c) at[c] = channels[c].data() + fed;
    feed_loudness_meter(meter, at, n);
    fed += n;
  }
  return meter;
}

// Among the rates, one whose block is a little shorter than four hops (a frame between blocks falls in
// none) and one a little longer (five blocks hold some frames).
TEST(LoudnessMeter, BlocksEqualTheWholeBufferBitForBit) {
  for (double fs : {44100.0, 48000.0, 22050.0, 11025.0, 11022.5}) {
    SCOPED_TRACE(fs);
    const Channels channels{test::pink_noise(0.1, fs, 7.3, 11), test::sine(440.0, 0.3, fs, 7.3)};
    const LoudnessMeter meter = feed_all(channels, fs, channels[0].size());
    const Channels whole = block_powers(channels, fs);
    ASSERT_EQ(meter.blocks, whole);  // exact equality
    EXPECT_EQ(gated_loudness(meter.blocks, 2), integrated_loudness(channels, fs));
    // One channel, and three (a pair summed together, then one alone).
    for (const Channels& other : {Channels{channels[0]}, Channels{channels[0], channels[1], channels[0]}}) {
      EXPECT_EQ(feed_all(other, fs, other[0].size()).blocks, block_powers(other, fs)) << other.size();
    }
    // The curve rebuilt from the meter's blocks equals the whole-buffer curve.
    // Point i is the block that ends within its hop.
    const auto curve = momentary_curve(channels, fs);
    const auto [block_len, hop_len] = gating_lengths(fs);
    for (std::size_t i = 0; i < curve.size(); ++i) {
      const std::uint64_t end = (i + 1) * hop_len;
      if (end < block_len || (end - block_len) / hop_len >= meter.blocks[0].size()) continue;
      EXPECT_EQ(curve[i], std::optional<double>(block_loudness(meter.blocks, (end - block_len) / hop_len, 2)));
    }
  }
}

TEST(LoudnessMeter, CompletesBlocksOnTheHop) {
  const double fs = 44100.0;
  const Channels channels{std::vector<double>(30000, 0.25)};
  const auto g = gating_lengths(fs);
  EXPECT_EQ(feed_all(channels, fs, g.block_len - 1).blocks[0].size(), 0u);
  EXPECT_EQ(feed_all(channels, fs, g.block_len).blocks[0].size(), 1u);
  EXPECT_EQ(feed_all(channels, fs, g.block_len + g.hop_len - 1).blocks[0].size(), 1u);
  EXPECT_EQ(feed_all(channels, fs, g.block_len + g.hop_len).blocks[0].size(), 2u);
  LoudnessMeter still = new_loudness_meter(0.5, 1);
  const double frame[] = {0.5};
  const double* const at[] = {frame};
  feed_loudness_meter(still, at, 1);
  EXPECT_EQ(still.frames_fed, 0u);
}

}  // namespace
}  // namespace morva

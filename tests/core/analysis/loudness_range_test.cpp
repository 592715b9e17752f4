#include "core/analysis/loudness_range.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using test::db_amp;

// The measure written out in numpy/scipy: K-weighted window powers, the plain-mean gate, rounded indices.
constexpr const char* kRangeScript = R"(
import math, sys
import numpy as np
from scipy.signal import lfilter
fs = float(sys.argv[1])
channels = [np.fromfile(f, dtype='<f8') for f in sys.argv[3:]]

def k_weight(x):
    K = math.tan(5284.078578647628 / fs); Q = 0.7071752369554196
    Vh = 1.5848647011308556; Vb = 1.2587209302325617; a0 = 1 + K / Q + K * K
    y = lfilter([(Vh + Vb * K / Q + K * K) / a0, 2 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0],
                [1.0, 2 * (K * K - 1) / a0, (1 - K / Q + K * K) / a0], x)
    K = math.tan(119.8061151453059 / fs); Q = 0.5003270373238773; a0 = 1 + K / Q + K * K
    return lfilter([1.0, -2.0, 1.0], [1.0, 2 * (K * K - 1) / a0, (1 - K / Q + K * K) / a0], y)

def weight(i, n):
    if n < 5: return 1.0
    return {3: 0.0, 4: 1.41, 5: 1.41}.get(i, 1.0)

W, S = int(fs * 3), int(fs)
n = len(channels[0])
squares = [k_weight(c) ** 2 for c in channels]
values = []
s = 0
while s + W <= n:
    z = sum(weight(i, len(channels)) * q[s:s + W].sum() / W for i, q in enumerate(squares))
    if z > 0 and 10 * math.log10(z) - 0.691 > -70:
        values.append(10 * math.log10(z) - 0.691)
    s += S
result = float('nan')
if len(values) >= 5:
    gate = sum(values) / len(values) - 20
    kept = sorted(v for v in values if v > gate)
    if len(kept) >= 5:
        hi = math.floor((len(kept) - 1) * 0.95 + 0.5)
        lo = math.floor((len(kept) - 1) * 0.1 + 0.5)
        result = kept[hi] - kept[lo]
np.array([result], dtype='<f8').tofile(sys.argv[2])
)";

std::optional<double> python_range(const Channels& channels, double fs) {
  test::TempDir dir;
  std::vector<std::string> args = {std::to_string(fs), (dir / "out").string()};
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const auto path = dir / ("ch" + std::to_string(c));
    test::write_f64(path, channels[c]);
    args.push_back(path.string());
  }
  const auto result = test::run_python(kRangeScript, args);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const std::vector<double> out = test::read_f64(dir / "out");
  if (out.empty() || std::isnan(out[0])) return std::nullopt;
  return out[0];
}

// Pink noise whose level steps every `hold` seconds through `levels_db`.
std::vector<double> stepped_pink(double fs, const std::vector<double>& levels_db, double hold, std::uint64_t seed) {
  std::vector<double> out;
  for (std::size_t i = 0; i < levels_db.size(); ++i) {
    out = test::concat(out, test::pink_noise(db_amp(levels_db[i]), fs, hold, seed + i));
  }
  return out;
}

std::vector<double> tone_then_silence(double fs, double tone_seconds, double silence_seconds) {
  return test::concat(test::sine(1000.0, 0.5, fs, tone_seconds),
                      std::vector<double>(std::llround(silence_seconds * fs)));
}

// Every window lies within 20 LU of both the plain and the energy mean, so the two gates keep the same
// windows and the plain-mean gate makes no difference.
TEST(LoudnessRange, AgreesWithLibebur128WhereTheGatesAgree) {
  struct Case {
    const char* name;
    double fs;
    Channels channels;
  };
  const std::vector<double> moving = {-20, -14, -26, -18, -23, -12, -17, -25, -21, -15};
  const Case cases[] = {
      {"steady stereo pink 44.1k",
       44100.0,
       {test::pink_noise(0.1, 44100.0, 20.0, 1), test::pink_noise(0.08, 44100.0, 20.0, 2)}},
      {"steady stereo pink 48k",
       48000.0,
       {test::pink_noise(0.1, 48000.0, 20.0, 3), test::pink_noise(0.08, 48000.0, 20.0, 4)}},
      {"moving stereo 44.1k",
       44100.0,
       {stepped_pink(44100.0, moving, 4.0, 10), stepped_pink(44100.0, moving, 4.0, 30)}},
      {"moving stereo 48k", 48000.0, {stepped_pink(48000.0, moving, 4.0, 50), stepped_pink(48000.0, moving, 4.0, 70)}},
      {"moving mono 96k", 96000.0, {stepped_pink(96000.0, moving, 3.5, 90)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = loudness_range(c.channels, c.fs);
    const auto theirs = test::ebur128_measure(c.channels, c.fs).range;
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(theirs.has_value());
    EXPECT_NEAR(*ours, *theirs, 0.001);
  }
}

// 30 s at -30 dB, then 30 s at 0 dB. The plain mean of the windows is about -15 LUFS, so the gate at
// about -35 keeps the quiet half and the range is about 30 LU. libebur128 gates 20 LU under the
// energy mean (about -23 LUFS), drops the quiet half and reads almost nothing.
TEST(LoudnessRange, TwoLevelProgrammeGatesOnThePlainMean) {
  const double fs = 44100.0;
  const std::vector<double> tone =
      test::concat(test::sine(1000.0, db_amp(-30.0), fs, 30.0), test::sine(1000.0, 1.0, fs, 30.0));
  const Channels channels = {tone, tone};
  const auto ours = loudness_range(channels, fs);
  const auto expected = python_range(channels, fs);
  ASSERT_TRUE(ours.has_value());
  ASSERT_TRUE(expected.has_value());
  EXPECT_NEAR(*ours, *expected, 1e-9);
  EXPECT_NEAR(*ours, 30.0, 0.05);
  const auto theirs = test::ebur128_measure(channels, fs).range;
  ASSERT_TRUE(theirs.has_value());
  EXPECT_LT(*theirs, 1.0);
}

TEST(LoudnessRange, AgreesWithAPlainImplementation) {
  struct Case {
    const char* name;
    double fs;
    Channels channels;
  };
  // Halves at about -30 and -10 LUFS: the gate at -40 keeps every window and the range is close to 20.
  const std::vector<double> halves = stepped_pink(48000.0, {-30, -10}, 20.0, 7);
  // A long near-silent stretch that the gate cuts, with enough windows to exercise both percentiles.
  const std::vector<double> gap_levels = {-18, -22, -60, -60, -60, -16, -25, -19};
  const std::vector<double> with_gap = stepped_pink(44100.0, gap_levels, 5.0, 20);
  const std::vector<double> with_gap_48k = stepped_pink(48000.0, gap_levels, 5.0, 30);
  const Case cases[] = {
      {"halves", 48000.0, {halves, halves}},
      {"gap", 44100.0, {with_gap, stepped_pink(44100.0, {-20, -24, -62, -61, -65, -15, -26, -21}, 5.0, 40)}},
      {"five channels",
       48000.0,
       {halves, with_gap_48k, halves, with_gap_48k, test::pink_noise(0.05, 48000.0, 40.0, 9), halves}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = loudness_range(c.channels, c.fs);
    const auto expected = python_range(c.channels, c.fs);
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(expected.has_value());
    EXPECT_NEAR(*ours, *expected, 1e-9);
  }
  const auto halves_range = loudness_range({halves}, 48000.0);
  ASSERT_TRUE(halves_range.has_value());
  EXPECT_NEAR(*halves_range, 20.0, 0.5);
}

TEST(LoudnessRange, NeedsFiveWindowsAboveTheGates) {
  const double fs = 44100.0;
  struct Case {
    const char* name;
    std::vector<double> samples;
    double fs;
    bool present;
    double expected_lu;
  };
  const Case cases[] = {
      {"exactly 3 s", test::sine(1000.0, 0.5, fs, 3.0), fs, false, 0.0},
      {"7 s steady", test::sine(1000.0, 0.5, fs, 7.0), fs, true, 0.0},
      {"silence", std::vector<double>(static_cast<std::size_t>(20 * fs), 0.0), fs, false, 0.0},
      // Windows starting at 0 to 3 s touch the tone: four windows.
      {"4 s tone then silence", tone_then_silence(fs, 4.0, 10.0), fs, false, 0.0},
      // The last two windows hold 2 s and 1 s of tone: the range is 10·log10(3).
      {"5 s tone then silence", tone_then_silence(fs, 5.0, 10.0), fs, true, 4.771},
      // 44100.7 Hz: windows of 132302 frames stepped by 44100, both truncated.
      {"44100.7 Hz, 5 windows", test::sine(1000.0, 0.5, 44100.7, 308702.0 / 44100.7), 44100.7, true, 0.0},
      {"44100.7 Hz, a frame short", test::sine(1000.0, 0.5, 44100.7, 308701.0 / 44100.7), 44100.7, false, 0.0},
      {"44100 Hz, 5 windows", test::sine(1000.0, 0.5, fs, 308700.0 / fs), fs, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto range = loudness_range({c.samples, c.samples}, c.fs);
    ASSERT_EQ(range.has_value(), c.present);
    // Only the filters' start-up moves the first window off the tone's level.
    if (range) {
      EXPECT_NEAR(*range, c.expected_lu, 0.01);
    }
  }
  EXPECT_FALSE(loudness_range({}, fs).has_value());
}

TEST(LoudnessRange, RateBelowOneHertzIsNotMeasured) {
  // One-second steps would truncate to 0 frames.
  const std::vector<double> samples = test::pink_noise(0.1, 1.0, 1000.0, 1);
  for (double fs : {0.9, 0.0, -44100.0, std::nan("")}) {
    SCOPED_TRACE(fs);
    EXPECT_FALSE(loudness_range({samples}, fs).has_value());
  }
}

TEST(LoudnessRange, NonFiniteSampleIsNotMeasured) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::vector<double> samples = test::pink_noise(0.1, 44100.0, 20.0, 2);
    ASSERT_TRUE(loudness_range({samples}, 44100.0).has_value());
    samples[samples.size() / 2] = bad;
    EXPECT_FALSE(loudness_range({samples}, 44100.0).has_value());
  }
}

TEST(LoudnessRange, FourthOfFiveChannelsWeighsNothing) {
  const double fs = 48000.0;
  const std::vector<double> a = stepped_pink(fs, {-20, -25, -15}, 4.0, 1);
  Channels channels = {a, a, a, std::vector<double>(a.size(), 0.0), a};
  const auto without = loudness_range(channels, fs);
  channels[3] = stepped_pink(fs, {-5, -40, -10}, 4.0, 5);
  EXPECT_EQ(loudness_range(channels, fs), without);
}

TEST(LoudnessRange, ShorterChannelIsAProgrammingError) {
  const std::vector<double> a = test::pink_noise(0.1, 48000.0, 8.0, 1);
  EXPECT_THROW(loudness_range({a, std::vector<double>(a.begin(), a.end() - 1)}, 48000.0), std::logic_error);
}

// Both figures from one pass are those of the two measures taken one after the other, to the bit, for any
// channel count, length, rate and content; channels of unequal length go the two measures' own way.
TEST(IntegratedLoudnessAndRange, GivesEachMeasureToTheBit) {
  const auto bits = [](std::optional<double> v) -> std::optional<std::uint64_t> {
    if (!v) return std::nullopt;
    return std::bit_cast<std::uint64_t>(*v);
  };
  const std::vector<double> moving = {-20, -14, -26, -18, -60, -12, -17};
  const std::vector<double> a = stepped_pink(44100.0, moving, 4.0, 3);
  const std::vector<double> b = stepped_pink(44100.0, moving, 4.0, 13);
  std::vector<double> nan_inside = b;
  nan_inside[nan_inside.size() / 3] = std::nan("");
  std::vector<double> inf_last = b;
  inf_last.back() = std::numeric_limits<double>::infinity();
  const std::vector<double> odd = stepped_pink(44100.7, moving, 3.0, 23);
  struct Case {
    const char* name;
    double fs;
    Channels channels;
  };
  const Case cases[] = {
      {"stereo 28 s", 44100.0, {a, b}},
      {"stereo 28 s at 48 kHz", 48000.0, {a, b}},
      {"stereo at 44100.7 Hz", 44100.7, {odd, odd}},
      {"mono", 44100.0, {a}},
      {"three channels", 44100.0, {a, b, a}},
      {"2.5 s: no range", 44100.0, {test::sine(1000.0, 0.5, 44100.0, 2.5), test::sine(500.0, 0.5, 44100.0, 2.5)}},
      {"0.3 s: nothing", 44100.0, {test::sine(1000.0, 0.5, 44100.0, 0.3), test::sine(500.0, 0.5, 44100.0, 0.3)}},
      {"silence", 44100.0, {std::vector<double>(441000, 0.0), std::vector<double>(441000, 0.0)}},
      {"not a number inside", 44100.0, {a, nan_inside}},
      {"infinity last", 44100.0, {inf_last, a}},
      {"second channel longer", 44100.0, {std::vector<double>(a.begin(), a.end() - 100), b}},
      {"no channels", 44100.0, {}},
      {"rate under 1 Hz", 0.5, {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoudnessFigures figures = integrated_loudness_and_range(c.channels, c.fs);
    EXPECT_EQ(bits(figures.lufs_i), bits(integrated_loudness(c.channels, c.fs)));
    EXPECT_EQ(bits(figures.lra_lu), bits(loudness_range(c.channels, c.fs)));
  }
  EXPECT_THROW(integrated_loudness_and_range({a, std::vector<double>(a.begin(), a.end() - 1)}, 44100.0),
               std::logic_error);
}

}  // namespace
}  // namespace morva

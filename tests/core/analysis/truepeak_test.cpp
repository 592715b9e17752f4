/*
 * Checks the true-peak meter against plain references: a numpy interpolator built from the tap
 * formula, a C++ loop in tap order, known sines, and libebur128. Each channel is interpolated by a
 * 48-tap polyphase filter, with four phases at rates up to 48 kHz, two up to 96 kHz and none
 * above. Samples outside the channel count as zero. The peak is the largest magnitude over samples
 * and interpolated points. peak_envelope gives that maximum per bin of samples, and
 * raise_interpolated_peaks raises per-sample peaks in place for the limiter. Results must match
 * bit for bit across SIMD levels and executors.
 */
#include "core/analysis/truepeak.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/same_bits.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using test::db_amp;

constexpr double kPi = std::numbers::pi;
// The instruction sets each SIMD path is checked with.
constexpr SimdLevel kLevels[] = {SimdLevel::sse2, SimdLevel::avx, SimdLevel::avx512};

// The interpolator written out plainly in numpy: taps from the formula, samples outside the channel zero.
constexpr const char* kInterpolatorScript = R"(
import math, sys
import numpy as np
mode = sys.argv[1]

def taps(P):
    out = []
    for p in range(P):
        row = []
        for i in range(48):
            t = (i - 23) - p / P
            s = 1.0 if abs(t) < 1e-12 else math.sin(math.pi * t) / (math.pi * t)
            w = 0.42 - 0.5 * math.cos(2 * math.pi * i / 47) + 0.08 * math.cos(4 * math.pi * i / 47)
            row.append(w * s)
        total = sum(row)
        if abs(total) > 1e-12:
            row = [v / total for v in row]
        out.append(row)
    return np.array(out)

if mode == 'taps':
    np.asarray(taps(int(sys.argv[2])).ravel(), dtype='<f8').tofile(sys.argv[3])
else:
    x = np.fromfile(sys.argv[2], dtype='<f8')
    fs, B = float(sys.argv[3]), int(sys.argv[4])
    n = len(x)
    P = 4 if fs <= 48000 else 2
    env = np.zeros((n + B - 1) // B)
    for j in range(n):
        env[j // B] = max(env[j // B], abs(x[j]))
    padded = np.concatenate([np.zeros(23), x, np.zeros(24)])
    h = taps(P)
    for p in range(1, P):
        y = np.abs(np.correlate(padded, h[p], 'valid'))
        for j in range(n):
            env[j // B] = max(env[j // B], y[j])
    np.concatenate([[env.max()], env]).astype('<f8').tofile(sys.argv[5])
)";

// 127-tap Hann-windowed sinc low-pass over Gaussian noise: content only below `cutoff_hz`.
std::vector<double> band_limited_noise(double fs, double seconds, double cutoff_hz, double rms, std::uint64_t seed) {
  const std::vector<double> white = test::white_noise(1.0, fs, seconds, seed);
  constexpr int kHalf = 63;
  std::vector<double> h;
  for (int i = -kHalf; i <= kHalf; ++i) {
    // x scales the sinc so that its first zero falls fs / (2 × cutoff) samples out; the factor 2 ×
    // cutoff / fs on each tap gives roughly unit gain in the passband, and 0.5 + 0.5 cos(πi/64) is
    // a Hann window that reaches zero at i = ±64, just past the ends.
    const double x = 2.0 * cutoff_hz / fs * i;
    const double sinc = i == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    h.push_back(2.0 * cutoff_hz / fs * sinc * (0.5 + 0.5 * std::cos(kPi * i / (kHalf + 1))));
  }
  std::vector<double> out(white.size(), 0.0);
  double energy = 0.0;
  for (std::size_t j = 0; j < out.size(); ++j) {
    for (int k = 0; k < static_cast<int>(h.size()); ++k) {
      // Samples before the start or past the end count as zero.
      const long idx = static_cast<long>(j) + k - kHalf;
      if (idx >= 0 && idx < static_cast<long>(white.size())) out[j] += h[k] * white[idx];
    }
    energy += out[j] * out[j];
  }
  // Scales the output to the requested RMS over all samples, then fades 0.05 s at each end.
  const double scale = rms / std::sqrt(energy / static_cast<double>(out.size()));
  for (double& v : out) v *= scale;
  test::fade_edges(out, fs, 0.05);
  return out;
}

// Each phase p is a 48-tap sinc delayed by p / phases of a sample, under the window 0.42 − 0.5 cos
// + 0.08 cos over 47 steps, and normalised to sum to 1; the taps must match the numpy ones within
// 1e-15.
TEST(OversamplingTaps, MatchTheWindowedSincFormula) {
  for (std::size_t phases : {2u, 4u, 8u}) {
    SCOPED_TRACE(phases);
    test::TempDir dir;
    const auto result = test::run_python(kInterpolatorScript, {"taps", std::to_string(phases), (dir / "t").string()});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::vector<double> expected = test::read_f64(dir / "t");
    const OversamplingTaps taps = oversampling_taps(phases);
    ASSERT_EQ(taps.size(), phases);
    ASSERT_EQ(expected.size(), phases * kInterpolatorTaps);
    for (std::size_t p = 0; p < phases; ++p) {
      double sum = 0.0;
      for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
        EXPECT_NEAR(taps[p][i], expected[p * kInterpolatorTaps + i], 1e-15) << "phase " << p << " tap " << i;
        sum += taps[p][i];
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << "phase " << p;
    }
    // Phase 0 lands on the sample itself.
    EXPECT_NEAR(taps[0][23], 1.0, 1e-12);
  }
  // Zero phases give no taps.
  EXPECT_TRUE(oversampling_taps(0).empty());
}

// The numpy script pads 23 zeros before and 24 after, so outputs near both ends use only the taps
// that reach real samples; it writes the overall peak first, then one value per bin.
TEST(TruePeak, AgreesWithAPlainInterpolatorIncludingTheEdges) {
  std::vector<double> step(200, 1.0);  // full scale from the very first sample
  std::vector<double> short_burst = test::white_noise(0.5, 44100.0, 48.0 / 44100.0, 3);
  struct Case {
    const char* name;
    std::vector<double> samples;
    double fs;
    std::uint64_t bin;
  };
  // 96 kHz and 88.2 kHz use two phases and 44.1 and 48 kHz use four; a 48-sample channel is just
  // long enough to be interpolated.
  const Case cases[] = {
      {"white noise 44.1k", test::white_noise(0.3, 44100.0, 0.05, 1), 44100.0, 100},
      {"step 48k", step, 48000.0, 7},
      {"band-limited 96k", band_limited_noise(96000.0, 0.05, 30000.0, 0.3, 2), 96000.0, 441},
      {"48 samples 44.1k", short_burst, 44100.0, 5},
      {"sine 88.2k", test::sine(20000.0, 0.9, 88200.0, 0.02, 0.3), 88200.0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_f64(dir / "x", c.samples);
    const auto result = test::run_python(kInterpolatorScript, {"peak", (dir / "x").string(), std::to_string(c.fs),
                                                               std::to_string(c.bin), (dir / "out").string()});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::vector<double> expected = test::read_f64(dir / "out");
    EXPECT_NEAR(true_peak_channel(c.samples, c.fs), expected[0], 1e-12);
    const std::vector<double> envelope = peak_envelope(c.samples, c.fs, c.bin);
    // The script's output holds one extra leading value, the overall peak.
    ASSERT_EQ(envelope.size() + 1, expected.size());
    for (std::size_t b = 0; b < envelope.size(); ++b) EXPECT_NEAR(envelope[b], expected[b + 1], 1e-12) << "bin " << b;
  }
  // The step overshoots, but only through the taps that reach inside the channel.
  EXPECT_GT(true_peak_channel(step, 48000.0), 1.0);
}

// The interpolator as a plain loop, one dot product at a time in tap order: the measured peaks must
// match it bit for bit, whatever the grouping of the outputs.
double plain_true_peak(const std::vector<double>& x, std::size_t phases) {
  const OversamplingTaps taps = oversampling_taps(phases);
  double peak = 0.0;
  // Phase 0 is the sample itself, so the sample peak stands in for it and the loop starts at phase
  // 1.
  for (double v : x) peak = std::max(peak, std::fabs(v));
  for (std::size_t j = 0; j < x.size(); ++j) {
    for (std::size_t p = 1; p < phases; ++p) {
      double sum = 0.0;
      for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
        // Tap i of the output at sample j reaches sample j − 23 + i; taps that fall outside the
        // channel are skipped, as if those samples were zero.
        const long k = static_cast<long>(j) - 23 + static_cast<long>(i);
        if (k >= 0 && k < static_cast<long>(x.size())) sum += taps[p][i] * x[k];
      }
      peak = std::max(peak, std::fabs(sum));
    }
  }
  return peak;
}

TEST(TruePeak, EqualsThePlainLoopExactly) {
  // Lengths sit on and either side of 48 and 64, and each length seeds its own noise.
  for (std::size_t n : {48u, 49u, 63u, 64u, 65u, 100u, 1001u, 4099u}) {
    for (double fs : {44100.0, 96000.0}) {
      SCOPED_TRACE(testing::Message() << n << " samples at " << fs);
      std::vector<double> x = test::white_noise(0.3, fs, static_cast<double>(n) / fs, n);
      ASSERT_EQ(x.size(), n);
      // 44.1 kHz uses four phases, 96 kHz two.
      const double expected = plain_true_peak(x, fs <= 48000.0 ? 4 : 2);
      EXPECT_EQ(true_peak_channel(x, fs), expected);
      for (const SimdLevel level : kLevels) EXPECT_EQ(true_peak_channel(x, fs, level), expected);
      // The largest bin of the envelope must equal the same peak.
      const std::vector<double> bins = peak_envelope(x, fs, 37);
      EXPECT_EQ(*std::max_element(bins.begin(), bins.end()), expected);
    }
  }
}

// Per sample, for the limiter: every run length from the narrowest to beyond the widest block of outputs,
// starting anywhere, with raised entries kept and a not-a-number never winning, with every instruction set.
TEST(InterpolatedPeaks, EachSampleEqualsThePlainLoopExactly) {
  for (const SimdLevel level : kLevels) {
    for (std::size_t phases : {2u, 4u, 8u}) {
      const PhaseInterpolator interp(phases);
      const OversamplingTaps taps = oversampling_taps(phases);
      std::vector<double> x = test::white_noise(0.4, 44100.0, 200.0 / 44100.0, phases);
      // The NaN at sample 100 turns every output whose taps reach it into NaN; fabs(NaN) >
      // expected is false, so those outputs keep their earlier value.
      x[100] = std::nan("");
      // first is at least 23 and the range ends 24 samples before the end, so every tap lands
      // inside x and no padding is involved.
      for (std::size_t first : {23u, 24u, 31u}) {
        // Counts step by one up to 40, then by 13.
        for (std::size_t count = 0; count + first + 24 <= x.size(); count += count < 40 ? 1 : 13) {
          SCOPED_TRACE(testing::Message() << phases << " phases, " << count << " samples from " << first);
          std::vector<double> peaks(count);
          // Every fifth entry starts at 0.6, so some outputs must leave a larger existing entry
          // unchanged.
          for (std::size_t k = 0; k < count; ++k) peaks[k] = k % 5 == 0 ? 0.6 : 0.0;
          const std::vector<double> before = peaks;
          raise_interpolated_peaks(x, interp, first, first + count, peaks, level);
          for (std::size_t k = 0; k < count; ++k) {
            double expected = before[k];
            for (std::size_t p = 1; p < phases; ++p) {
              double sum = 0.0;
              // Summed in tap order with no bounds check, since the range keeps every tap inside
              // x.
              for (std::size_t i = 0; i < kInterpolatorTaps; ++i) sum += taps[p][i] * x[first + k - 23 + i];
              if (std::fabs(sum) > expected) expected = std::fabs(sum);
            }
            ASSERT_EQ(peaks[k], expected) << "sample " << first + k;
          }
        }
      }
    }
  }
}

// A sine faded in and out over 0.1 s must read its amplitude in dBTP within 0.03 dB, whatever its
// phase against the samples.
TEST(TruePeak, FadedSineReadsItsAmplitude) {
  struct Case {
    double fs, frequency, dbfs, phase;
  };
  const Case cases[] = {
      {44100.0, 44100.0 / 4, 0.0, kPi / 4},  {48000.0, 48000.0 / 4, -6.0, kPi / 4}, {44100.0, 997.0, -1.0, 0.3},
      {48000.0, 4700.0, -3.0, 1.1},          {44100.0, 4400.0, -0.5, 2.0},          {88200.0, 8000.0, -2.0, 0.7},
      {96000.0, 96000.0 / 4, -1.0, kPi / 4}, {96000.0, 9500.0, 0.0, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " Hz at " << c.fs);
    std::vector<double> tone = test::sine(c.frequency, db_amp(c.dbfs), c.fs, 1.0, c.phase);
    test::fade_edges(tone, c.fs, 0.1);
    // Two identical channels, so the result is that channel's peak.
    EXPECT_NEAR(true_peak_dbtp({tone, tone}, c.fs), c.dbfs, 0.03);
  }
}

// At a quarter of the rate with phase π/4, the samples fall at ±sin(π/4) ≈ 0.707, or −3.01 dB,
// while the crests lie half-way between samples.
TEST(TruePeak, QuarterRateSineAt45DegreesOvershootsItsSamples) {
  for (double fs : {44100.0, 48000.0}) {
    std::vector<double> tone = test::sine(fs / 4, 1.0, fs, 1.0, kPi / 4);
    test::fade_edges(tone, fs, 0.1);
    double sample_peak = 0.0;
    for (double v : tone) sample_peak = std::max(sample_peak, std::fabs(v));
    EXPECT_NEAR(20.0 * std::log10(sample_peak), -3.01, 0.01);
    EXPECT_NEAR(true_peak_dbtp({tone}, fs), 0.0, 0.03);
  }
}

// A quarter-rate sine whose crests fall a quarter of a sample after a sample needs four phases to be
// seen; with crests half-way between samples two phases suffice; above 96 kHz only the samples count.
TEST(TruePeak, OversamplingFactorFollowsTheRate) {
  struct Case {
    double fs, phase, expected_db;
  };
  // At phase 3π/8 the samples miss each crest by a quarter sample, so four phases hit it. Two
  // phases reach only the half-way point, π/8 past the crest: cos(π/8) ≈ 0.924, or −0.688 dB.
  // 48001 Hz and 88.2 kHz use two phases. 96001 Hz and up, and a NaN rate, use only the samples,
  // at −3.01 dB.
  const Case cases[] = {
      {44100.0, 3 * kPi / 8, 0.0},    {48000.0, 3 * kPi / 8, 0.0},    {48001.0, 3 * kPi / 8, -0.688},
      {88200.0, 3 * kPi / 8, -0.688}, {96000.0, kPi / 4, 0.0},        {96001.0, kPi / 4, -3.01},
      {192000.0, kPi / 4, -3.01},     {std::nan(""), kPi / 4, -3.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs << " Hz, phase " << c.phase);
    // A NaN rate cannot make a tone, so the tone is made at 48 kHz and only the measurement is
    // given NaN.
    const double fs = std::isnan(c.fs) ? 48000.0 : c.fs;
    std::vector<double> tone = test::sine(fs / 4, 1.0, fs, 0.5, c.phase);
    test::fade_edges(tone, fs, 0.05);
    EXPECT_NEAR(true_peak_dbtp({tone}, c.fs), c.expected_db, 0.03);
  }
}

TEST(TruePeak, BandLimitedNoiseAgreesWithLibebur128) {
  struct Case {
    double fs, cutoff_hz, tolerance_db;
  };
  // libebur128 interpolates with its own 49-tap Hann filter, four phases below 96 kHz and two from there:
  // at 88.2 kHz the phase counts differ.
  const Case cases[] = {{44100.0, 18000.0, 0.05},
                        {48000.0, 19000.0, 0.05},
                        {44100.0, 8000.0, 0.05},
                        {88200.0, 30000.0, 0.5},
                        {96000.0, 30000.0, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cutoff_hz << " Hz band at " << c.fs);
    const Channels channels = {band_limited_noise(c.fs, 3.0, c.cutoff_hz, 0.25, 11),
                               band_limited_noise(c.fs, 3.0, c.cutoff_hz, 0.2, 12)};
    const auto theirs = test::ebur128_measure(channels, c.fs).true_peak_db;
    ASSERT_TRUE(theirs.has_value());
    const double ours = true_peak_dbtp(channels, c.fs);
    EXPECT_NEAR(ours, *theirs, c.tolerance_db);
    // Records the signed difference in the test report.
    RecordProperty(
        "difference_db_" + std::to_string(static_cast<int>(c.fs)) + "_" + std::to_string(static_cast<int>(c.cutoff_hz)),
        std::to_string(ours - *theirs));
  }
}

TEST(TruePeak, ShortEmptyAndSilentInputs) {
  // No samples give 0, and no channels or silence give the floor of −200 dBTP.
  EXPECT_EQ(true_peak_channel({}, 48000.0), 0.0);
  EXPECT_EQ(true_peak_dbtp({}, 48000.0), -200.0);
  EXPECT_EQ(true_peak_dbtp({std::vector<double>(1000, 0.0), std::vector<double>(1000, 0.0)}, 48000.0), -200.0);
  // 47 samples of a quarter-rate sine at 45 degrees: the sample peak only, though the crests lie between.
  const std::vector<double> short_tone = test::sine(12000.0, 1.0, 48000.0, 47.0 / 48000.0, kPi / 4);
  ASSERT_EQ(short_tone.size(), 47u);
  double sample_peak = 0.0;
  for (double v : short_tone) sample_peak = std::max(sample_peak, std::fabs(v));
  EXPECT_EQ(true_peak_channel(short_tone, 48000.0), sample_peak);
  EXPECT_NEAR(sample_peak, std::sin(kPi / 4), 1e-12);
  const std::vector<double> longer_tone = test::sine(12000.0, 1.0, 48000.0, 48.0 / 48000.0, kPi / 4);
  // One more sample, 48 in all, lets the interpolator run and find the crests near 1.
  EXPECT_GT(true_peak_channel(longer_tone, 48000.0), 0.9);
}

TEST(TruePeak, NotANumberSamplesArePassedOverAndTheLoudestChannelWins) {
  // Both channels have 40 samples, fewer than the 48 taps, so only sample peaks count: the NaN is
  // passed over, the −0.5 sample gives 0.5, and the −0.8 channel is loudest.
  std::vector<double> quiet(40, 0.25);
  quiet[3] = std::nan("");
  quiet[7] = -0.5;
  EXPECT_EQ(true_peak_channel(quiet, 48000.0), 0.5);
  const std::vector<double> loud(40, -0.8);
  EXPECT_DOUBLE_EQ(true_peak_dbtp({quiet, loud, quiet}, 48000.0), 20.0 * std::log10(0.8));
}

TEST(TruePeak, EveryExecutorGivesTheBitsOfTheWholeChannels) {
  // Around the interpolator's length and the stretches of 65536 samples the channels are measured in; the
  // longer channels hold a crest between samples 65535 and 65536, across two stretches, and a NaN.
  constexpr std::size_t kStretch = 65536;
  const std::size_t lengths[] = {0, 1, 47, 48, kStretch - 1, kStretch, kStretch + 1, 3 * kStretch + 100};
  test::ThreadPerTask three(3), eight(8);
  test::ReversedExecutor reversed(4);
  Executor* executors[] = {&one_thread_executor(), &three, &eight, &reversed};
  for (const double rate : {44100.0, 96000.0, 192000.0}) {
    Channels all;
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << length);
      // Noise one sample longer than needed is cut to the exact length; the length also seeds it.
      std::vector<double> x = test::white_noise(0.1, rate, static_cast<double>(length + 1) / rate, length);
      x.resize(length);
      if (length > kStretch) {
        // Two equal samples at 0.9, one on each side of the boundary, overshoot between them at
        // rates that are interpolated.
        x[kStretch - 1] = 0.9;
        x[kStretch] = 0.9;
      }
      if (length > kStretch + 100) x[kStretch + 100] = std::nan("");  // beyond the crest's taps
      const Channels one{x};
      const double whole = true_peak_dbtp(one, rate);
      // Two equal samples overshoot between them wherever the rate is oversampled.
      if (length > kStretch && rate <= 96000.0) {
        EXPECT_GT(whole, 20.0 * std::log10(0.9));
      }
      for (Executor* executor : executors) EXPECT_TRUE(test::same_bits(true_peak_dbtp(one, rate, *executor), whole));
      all.push_back(std::move(x));
    }
    // All eight lengths together, measured as one multichannel set.
    const double whole = true_peak_dbtp(all, rate);
    for (Executor* executor : executors) EXPECT_TRUE(test::same_bits(true_peak_dbtp(all, rate, *executor), whole));
  }
  // The single-thread executor also returns the floor for no channels.
  EXPECT_EQ(true_peak_dbtp({}, 48000.0, one_thread_executor()), -200.0);
}

// A bin size of zero, or no samples, gives no bins. Ten samples are fewer than 48 taps, so bins of
// four take plain sample peaks: 0.2, 0.6, then 0.9 from the last, partial bin of two.
TEST(PeakEnvelope, BinsCoverTheSamples) {
  EXPECT_TRUE(peak_envelope(std::vector<double>(10, 1.0), 48000.0, 0).empty());
  EXPECT_TRUE(peak_envelope({}, 48000.0, 4).empty());
  const std::vector<double> ten = {0.1, -0.2, 0.0, 0.05, 0.3, 0.1, -0.6, 0.2, 0.0, -0.9};
  const std::vector<double> bins = peak_envelope(ten, 48000.0, 4);
  ASSERT_EQ(bins.size(), 3u);
  EXPECT_EQ(bins[0], 0.2);
  EXPECT_EQ(bins[1], 0.6);
  EXPECT_EQ(bins[2], 0.9);  // samples 8 and 9
}

// One second at 44.1 kHz in bins of 4410 samples makes 10 bins, and the largest must equal the
// channel's true peak exactly.
TEST(PeakEnvelope, LargestBinIsTheTruePeak) {
  const double fs = 44100.0;
  const std::vector<double> noise = band_limited_noise(fs, 1.0, 15000.0, 0.3, 5);
  const std::vector<double> bins = peak_envelope(noise, fs, 4410);
  ASSERT_EQ(bins.size(), 10u);
  double largest = 0.0;
  for (double b : bins) largest = std::max(largest, b);
  EXPECT_EQ(largest, true_peak_channel(noise, fs));
}

}  // namespace
}  // namespace morva

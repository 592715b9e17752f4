/*
 * Checks welch_psd, a one-sided Welch power spectrum built from periodic Hann segments with 50 %
 * overlap and each segment's mean removed. It is first compared with scipy run through a Python
 * helper. Hand-worked checks then cover bin count and spacing, the averaging of segments, the
 * level of a sine on a bin, and the empty result for unusable input. welch_psd_streamed pulls
 * samples in order through a callback that fills each span. welch_psd_read asks for ranges by
 * start frame on an executor. Both must give exactly the bits of the whole-signal call.
 */
#include "core/analysis/welch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/same_bits.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// scipy's Welch with the same definition: periodic Hann ('hann' is periodic in get_window), 50 %
// overlap, segment mean removed, one-sided power with the Nyquist bin of an even segment not doubled.
const char* kScipyWelch = R"(
import sys, numpy as np
from scipy.signal import welch
x = np.fromfile(sys.argv[1], '<f8'); fs = float(sys.argv[2]); m = min(len(x), int(sys.argv[3]))
f, p = welch(x, fs, window='hann', nperseg=m, noverlap=m // 2, detrend='constant', scaling='spectrum')
f.astype('<f8').tofile(sys.argv[4]); p.astype('<f8').tofile(sys.argv[5])
)";

// One oracle input: a label for failure messages, the samples and their rate.
struct OracleCase {
  const char* name;
  std::vector<double> samples;
  double sample_rate;
};

TEST(WelchPsd, MatchesScipy) {
  const double fs = 44100.0;
  // Seeded white noise plus a 3 kHz tone and a 0.2 offset; the segments' mean removal must take
  // the offset out as scipy's constant detrend does.
  std::vector<double> tone_in_noise = test::white_noise(0.01, fs, 3.0, 9);
  const std::vector<double> tone = test::sine(3000.0, 0.5, fs, 3.0);
  for (std::size_t i = 0; i < tone.size(); ++i) tone_in_noise[i] += tone[i] + 0.2;
  // 12288 samples make exactly two 8192-sample segments overlapping by 4096. 5000 and 4999 are
  // shorter than a segment, so the segment shrinks to the signal's length, once even and once odd.
  const OracleCase cases[] = {
      {"pink 10 s", test::pink_noise(0.2, fs, 10.0, 1), fs},
      {"tone in noise with offset", tone_in_noise, fs},
      {"one segment", test::white_noise(0.3, 48000.0, 8192.0 / 48000.0, 2), 48000.0},
      {"two segments", test::pink_noise(0.1, fs, 12288.0 / fs, 3), fs},
      {"direct transform, even", test::pink_noise(0.1, fs, 5000.0 / fs, 4), fs},
      {"direct transform, odd", test::white_noise(0.1, 8000.0, 4999.0 / 8000.0, 5), 8000.0},
      {"three samples", {0.5, -0.25, 0.125}, 96000.0},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_f64(dir / "x", c.samples);
    // The script takes the smaller of the signal length and 8192 as its segment, matching how
    // welch_psd shrinks the segment for short input.
    const auto r = test::run_python(kScipyWelch, {(dir / "x").string(), std::to_string(c.sample_rate), "8192",
                                                  (dir / "f").string(), (dir / "p").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<double> freqs = test::read_f64(dir / "f");
    const std::vector<double> power = test::read_f64(dir / "p");
    const WelchSpectrum s = welch_psd(c.samples, c.sample_rate, 8192);
    ASSERT_EQ(s.freqs.size(), freqs.size()) << c.name;
    ASSERT_EQ(s.power.size(), power.size()) << c.name;
    for (std::size_t k = 0; k < power.size(); ++k) {
      // The tolerance is 1e-9 of the oracle's value, so where that value is 0, as at the 0 Hz
      // frequency, equality is required.
      ASSERT_NEAR(s.freqs[k], freqs[k], 1e-9 * std::fabs(freqs[k])) << c.name << " bin " << k;
      ASSERT_NEAR(s.power[k], power[k], 1e-9 * std::fabs(power[k])) << c.name << " bin " << k;
    }
  }
}

TEST(WelchPsd, BinsFollowTheSegmentActuallyUsed) {
  struct Case {
    std::size_t length;
    std::size_t bins;
  };
  // The bin count is half the segment, rounded down, plus one, with the segment capped at 8192:
  // 8192 gives 4097, 5000 gives 2501, 4999 gives 2500 and 1 gives 1.
  for (const Case c : {Case{8192, 4097}, Case{12288, 4097}, Case{100000, 4097}, Case{5000, 2501}, Case{4999, 2500},
                       Case{2, 2}, Case{1, 1}}) {
    const WelchSpectrum s = welch_psd(test::white_noise(0.1, 44100.0, c.length / 44100.0, 7), 44100.0, 8192);
    ASSERT_EQ(s.freqs.size(), c.bins) << c.length;
    ASSERT_EQ(s.power.size(), c.bins) << c.length;
    const double m = static_cast<double>(std::min<std::size_t>(c.length, 8192));
    // The spacing is the rate over the segment length and is compared exactly: at 5000 samples,
    // bin 1 sits at 8.82 Hz.
    for (std::size_t k = 0; k < c.bins; ++k) EXPECT_EQ(s.freqs[k], static_cast<double>(k) * 44100.0 / m);
  }
}

TEST(WelchPsd, TwoSegmentsAverageTheirOwnSpectra) {
  const std::vector<double> x = test::pink_noise(0.1, 44100.0, 12288.0 / 44100.0, 11);
  // The two segments of the 12288-sample signal start at 0 and 4096. Measured alone, each gives
  // its own spectrum, and their plain mean must match the combined call exactly.
  const std::vector<double> first(x.begin(), x.begin() + 8192);
  const std::vector<double> second(x.begin() + 4096, x.end());
  const WelchSpectrum both = welch_psd(x, 44100.0, 8192);
  const WelchSpectrum a = welch_psd(first, 44100.0, 8192);
  const WelchSpectrum b = welch_psd(second, 44100.0, 8192);
  for (std::size_t k = 0; k < both.power.size(); ++k) EXPECT_EQ(both.power[k], (a.power[k] + b.power[k]) / 2.0);
}

TEST(WelchPsd, ASineOnABinReadsHalfItsSquaredAmplitude) {
  // 8192 samples at 48 kHz space bins 5.859375 Hz apart, so 6000 Hz is bin 1024. A unit sine's
  // power, 1 squared over 2, lands in that one bin.
  const WelchSpectrum s = welch_psd(test::sine(48000.0 / 8.0, 1.0, 48000.0, 8192.0 / 48000.0), 48000.0, 8192);
  ASSERT_EQ(s.power.size(), 4097u);
  EXPECT_EQ(s.freqs[1024], 6000.0);
  EXPECT_NEAR(s.power[1024], 0.5, 1e-12);
}

TEST(WelchPsd, ConstantAndSingleSamplesHaveNoPower) {
  // 0.5 sums exactly, 0.7 leaves only rounding of its mean.
  for (double p : welch_psd(std::vector<double>(20000, 0.5), 44100.0, 8192).power) EXPECT_EQ(p, 0.0);
  for (double p : welch_psd(std::vector<double>(20000, 0.7), 44100.0, 8192).power) EXPECT_NEAR(p, 0.0, 1e-24);
  // One sample gives one 0 Hz bin with zero power, since removing the mean leaves nothing.
  const WelchSpectrum one = welch_psd(std::vector<double>{0.9}, 44100.0, 8192);
  ASSERT_EQ(one.power.size(), 1u);
  EXPECT_EQ(one.freqs[0], 0.0);
  EXPECT_EQ(one.power[0], 0.0);
}

TEST(WelchPsd, NothingToMeasureGivesAnEmptySpectrum) {
  const std::vector<double> samples = test::white_noise(0.1, 44100.0, 0.5, 3);
  const WelchSpectrum empty = welch_psd(std::vector<double>{}, 44100.0, 8192);
  EXPECT_TRUE(empty.freqs.empty());
  EXPECT_TRUE(empty.power.empty());
  // Rates below one hertz, non-positive, NaN or infinite give an empty spectrum.
  for (double rate :
       {0.0, 0.5, -44100.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const WelchSpectrum s = welch_psd(samples, rate, 8192);
    EXPECT_TRUE(s.freqs.empty()) << rate;
    EXPECT_TRUE(s.power.empty()) << rate;
  }
  // 1 Hz is accepted, and the 22050 samples fill a whole 8192-sample segment, giving 4097 bins.
  EXPECT_EQ(welch_psd(samples, 1.0, 8192).power.size(), 4097u);
}

TEST(WelchPsdStreamed, GivesTheBitsOfTheWholeSignalAndAsksOnlyForWholeSegments) {
  struct Case {
    std::size_t length, asked;
  };
  // 100000 samples make 23 segments: 22 hops of 4096 and one segment of 8192 cover 98304 of them.
  for (const Case c : {Case{1, 1}, Case{3, 3}, Case{5000, 5000}, Case{8192, 8192}, Case{12288, 12288},
                       Case{100000, 98304}, Case{300000, 299008}}) {
    const std::vector<double> x = test::pink_noise(0.1, 44100.0, c.length / 44100.0, 12);
    ASSERT_EQ(x.size(), c.length);
    std::size_t asked = 0;
    // The callback fills each span with the next samples in order, and asked counts how many were
    // requested.
    const WelchSpectrum streamed = welch_psd_streamed(c.length, 44100.0, 8192, [&](std::span<double> run) {
      for (double& v : run) v = x[asked++];
    });
    const WelchSpectrum whole = welch_psd(x, 44100.0, 8192);
    // Trailing samples that no whole segment covers are never requested: 300000 samples hold 72
    // segments, covering 8192 plus 71 times 4096, which is 299008.
    EXPECT_EQ(asked, c.asked) << c.length;
    EXPECT_EQ(streamed.freqs, whole.freqs) << c.length;
    EXPECT_EQ(streamed.power, whole.power) << c.length;
  }
  bool called = false;
  // A zero length or a rate below one hertz returns an empty spectrum without calling the
  // callback.
  EXPECT_TRUE(welch_psd_streamed(0, 44100.0, 8192, [&](std::span<double>) { called = true; }).power.empty());
  EXPECT_TRUE(welch_psd_streamed(100, 0.5, 8192, [&](std::span<double>) { called = true; }).power.empty());
  EXPECT_FALSE(called);
}

TEST(WelchPsdRead, GivesTheBitsOfTheWholeSignalOnEveryExecutor) {
  // Below one segment (through the direct transform, and a power of two), one segment, a group of eight,
  // and around whole batches for two and three threads (16 and 24 segments) and beyond.
  const std::size_t lengths[] = {1,
                                 3,
                                 100,
                                 4096,
                                 8192,
                                 8193,
                                 8192 + 7 * 4096,
                                 8192 + 15 * 4096,
                                 8192 + 23 * 4096,
                                 8192 + 23 * 4096 + 4095,
                                 8192 + 24 * 4096,
                                 300001};
  test::ThreadPerTask two(2), three(3), eight(8);
  test::ReversedExecutor reversed(4);
  // The same read must come out identical on one thread, on two, three or eight threads, and on
  // the reversed executor.
  Executor* executors[] = {&one_thread_executor(), &two, &three, &eight, &reversed};
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    // One sample more than needed is generated, then trimmed to exactly length.
    std::vector<double> x = test::pink_noise(0.1, 44100.0, (static_cast<double>(length) + 1.0) / 44100.0, 13);
    x.resize(length);
    for (std::size_t i = 0; i < length; ++i) x[i] += 0.01;  // an offset the segments' means remove
    const WelchSpectrum whole = welch_psd(x, 44100.0, kWelchSegment);
    ASSERT_FALSE(whole.power.empty());
    for (Executor* executor : executors) {
      SCOPED_TRACE(executor->threads());
      bool outside = false;
      const WelchSpectrum read =
          welch_psd_read(length, 44100.0, kWelchSegment, *executor, [&](std::uint64_t start, std::span<double> out) {
            // A request that would run past the signal sets outside and leaves out unfilled, which
            // fails the test afterwards.
            if (start + out.size() > length) {
              outside = true;
              return;
            }
            std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(start), out.size(), out.begin());
          });
      EXPECT_FALSE(outside);
      // Compared with same_bits rather than within a tolerance, so no executor may change even the
      // rounding of the result.
      EXPECT_TRUE(test::same_bits(read.freqs, whole.freqs));
      EXPECT_TRUE(test::same_bits(read.power, whole.power));
    }
  }
  bool called = false;
  auto mark = [&](std::uint64_t, std::span<double>) { called = true; };
  // As with the streamed form, nothing to measure returns an empty spectrum and reads nothing.
  EXPECT_TRUE(welch_psd_read(0, 44100.0, kWelchSegment, eight, mark).power.empty());
  EXPECT_TRUE(welch_psd_read(100000, 0.5, kWelchSegment, eight, mark).power.empty());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace morva

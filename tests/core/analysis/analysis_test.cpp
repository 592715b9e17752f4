/*
 * Checks the whole-buffer analysis `analyse` in three ways: against sox's stats and numpy's
 * correlation, against the stand-alone measures it shares (bit for bit where the same arithmetic
 * is expected), and on edge cases such as silence, empty buffers, channel layouts, near-peak
 * counting and non-finite samples. The sox path goes through `interleave`, `sox_stats` and
 * `sox_stat`: the buffer is written as raw interleaved doubles, sox reports on it, and one figure
 * is parsed out of the text. The last test runs each case on several executors and requires the
 * result to equal the one-thread result to the bit.
 */
#include "core/analysis/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include "core/analysis/band_shares.hpp"
#include "core/analysis/loudness.hpp"
#include "core/analysis/loudness_range.hpp"
#include "core/analysis/truepeak.hpp"
#include "core/units.hpp"
#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/same_bits.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// Frame-major layout, as sox's raw input expects: sample i of channel c goes to i * channels + c,
// so with two channels frame 3's right sample lands at index 7. The length comes from channel 0,
// so every channel must be at least that long and a buffer with no channels cannot be passed.
std::vector<double> interleave(const AudioBuffer& b) {
  const std::size_t n = b.channels[0].size();
  std::vector<double> out(n * b.channels.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < b.channels.size(); ++c) out[i * b.channels.size() + c] = b.channels[c][i];
  }
  return out;
}

// The first number after `label` in sox's stats report (the "Overall" column for several channels).
double sox_stat(const std::string& report, const std::string& label) {
  // Only the first occurrence of the label counts. A missing label throws with the whole report,
  // so a change in sox's output fails loudly instead of reading a zero.
  const auto at = report.find(label);
  if (at == std::string::npos) throw std::runtime_error("sox stats has no " + label + ":\n" + report);
  std::istringstream in(report.substr(at + label.size()));
  double v = 0;
  in >> v;
  return v;
}

// sox's stats of the buffer after `effects`.
std::string sox_stats(const test::TempDir& dir, const AudioBuffer& b, const std::string& effects) {
  const auto raw = dir / "in.raw";
  test::write_f64(raw, interleave(b));
  // "-n" is sox's null output, so only the report of the trailing stats effect comes back; any
  // effects given run before stats. The raw path is shell-quoted because it is pasted into a
  // command line.
  std::ostringstream cmd;
  cmd << "sox -t f64 -r " << b.sample_rate << " -c " << b.channels.size() << " " << test::shell_quote(raw.string())
      << " -n " << effects << " stats";
  const auto result = test::run_command(cmd.str());
  // EXPECT rather than ASSERT, so the output is still returned; a failed run then also fails the
  // parse in `sox_stat`.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// Six seconds at `fs`. The right channel is 0.6 of the left noise plus 0.4 of its own, and the two
// 60 Hz sines differ in level and in their fifth argument, so the low band's side signal is not
// zero. The 0.01 added to both channels gives the mono mix a DC offset near 0.01.
AudioBuffer test_mix(double fs) {
  // Correlated but not identical channels, a DC offset and a bass line that is wider than mono.
  std::vector<double> left = test::pink_noise(0.1, fs, 6.0, 21);
  std::vector<double> right = test::pink_noise(0.1, fs, 6.0, 22);
  const std::vector<double> bass = test::sine(60.0, 0.3, fs, 6.0);
  const std::vector<double> bass_shifted = test::sine(60.0, 0.25, fs, 6.0, 0.6);
  for (std::size_t i = 0; i < left.size(); ++i) {
    right[i] = 0.6 * left[i] + 0.4 * right[i] + bass_shifted[i] + 0.01;
    left[i] += bass[i] + 0.01;
  }
  return test::stereo(left, right, fs);
}

// The peak is read from the all-channel report and the RMS and DC offset from sox's mono downmix
// ("remix -"). Crest must be exactly peak minus RMS.
TEST(Analyse, LevelsAgreeWithSox) {
  test::TempDir dir;
  for (double fs : {44100.0, 48000.0}) {
    SCOPED_TRACE(fs);
    const AudioBuffer b = test_mix(fs);
    const Analysis a = analyse(b, one_thread_executor());
    const std::string all = sox_stats(dir, b, "");
    const std::string mono = sox_stats(dir, b, "remix -");
    EXPECT_NEAR(a.sample_peak_dbfs, sox_stat(all, "Pk lev dB"), 0.01);
    EXPECT_NEAR(a.rms_dbfs, sox_stat(mono, "RMS lev dB"), 0.01);
    EXPECT_NEAR(a.dc_offset, sox_stat(mono, "DC offset"), 1e-6);
    EXPECT_NEAR(a.crest_db, a.sample_peak_dbfs - a.rms_dbfs, 1e-12);
    // The low end's width: a 2-pole low-pass at 150 Hz, then mid and side levels.
    const std::string low = sox_stats(dir, b, "lowpass -2 150 remix 1v0.5,2v0.5 1v0.5,2v-0.5");
    // The "RMS lev dB" row is three label tokens, then the Overall column, then one column per
    // channel: mid first, then side.
    std::istringstream in(low.substr(low.find("RMS lev dB")));
    std::string label[3];
    double overall = 0, mid = 0, side = 0;
    in >> label[0] >> label[1] >> label[2] >> overall >> mid >> side;
    ASSERT_TRUE(a.low_band_width_db.has_value());
    // 0.015 leaves room for the two rounded sox figures, each off by up to 0.005.
    EXPECT_NEAR(*a.low_band_width_db, side - mid, 0.015);  // each sox figure is rounded to 0.01
  }
}

TEST(Analyse, CorrelationAgreesWithNumpy) {
  const AudioBuffer b = test_mix(44100.0);
  test::TempDir dir;
  test::write_f64(dir / "l.raw", b.channels[0]);
  test::write_f64(dir / "r.raw", b.channels[1]);
  // Python prints the coefficient with repr so that std::stod gets it at full precision.
  const auto r = test::run_python(R"PY(
import sys, numpy as np
l = np.fromfile(sys.argv[1], '<f8'); r = np.fromfile(sys.argv[2], '<f8')
print(repr(np.corrcoef(l, r)[0, 1]))
)PY",
                                  {(dir / "l.raw").string(), (dir / "r.raw").string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const Analysis a = analyse(b, one_thread_executor());
  ASSERT_TRUE(a.correlation.has_value());
  EXPECT_NEAR(*a.correlation, std::stod(r.output), 1e-9);
}

// EXPECT_EQ on the optionals requires the analysis to report exactly what the shared loudness,
// loudness-range and true-peak functions return. The ebur128 oracle then checks those figures only
// to a tolerance.
TEST(Analyse, MeasuresAreTheSharedOnes) {
  const AudioBuffer b = test_mix(48000.0);
  const Analysis a = analyse(b, one_thread_executor());
  EXPECT_EQ(a.lufs_i, integrated_loudness(b.channels, b.sample_rate));
  EXPECT_EQ(a.lra_lu, loudness_range(b.channels, b.sample_rate));
  EXPECT_EQ(a.true_peak_dbtp, true_peak_dbtp(b.channels, b.sample_rate));
  const auto oracle = test::ebur128_measure(b.channels, b.sample_rate);
  EXPECT_NEAR(*a.lufs_i, *oracle.integrated, 0.001);
  EXPECT_NEAR(a.true_peak_dbtp, *oracle.true_peak_db, 0.05);
  ASSERT_TRUE(a.band_spectrum.has_value());
  ASSERT_TRUE(a.band_share_db.has_value());
  EXPECT_EQ(*a.band_share_db, a.band_spectrum->shares_db);
  EXPECT_TRUE(a.top_ratio_db.has_value());
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.sample_rate, 48000.0);
  // 48000 × 6 frames at 48 kHz, so exactly 6.0 seconds.
  EXPECT_EQ(a.seconds, 6.0);
  EXPECT_FALSE(a.non_finite);
  // The spectra and the mono mix's levels are those the stand-alone measures give, to the bit.
  test::expect_same_bits(a.band_spectrum, third_octave_spectrum(b));
  EXPECT_TRUE(test::same_bits(a.top_ratio_db, top_end_ratio_of_mono(mono_mix(b, 0, count_frames(b)), b.sample_rate)));
  // The mono RMS and DC are rebuilt here by summing in frame order, the order the analysis must
  // use for `same_bits` to hold.
  const std::vector<double> mono = mono_mix(b, 0, count_frames(b));
  double sum_squares = 0.0;
  double sum = 0.0;
  for (double m : mono) {
    sum_squares += m * m;
    sum += m;
  }
  EXPECT_TRUE(test::same_bits(a.rms_dbfs, amplitude_to_db(std::sqrt(sum_squares / static_cast<double>(mono.size())))));
  EXPECT_TRUE(test::same_bits(a.dc_offset, sum / static_cast<double>(mono.size())));
}

// Three ways of having nothing: ten seconds of zeros, no channels at all, and two channels holding
// no samples. Every dB figure sits at the −200 floor, every ratio and correlation is absent, and
// crest, DC and near-peak are zero.
TEST(Analyse, SilenceAndEmptyBuffers) {
  const AudioBuffer silence = test::replicate(std::vector<double>(441000, 0.0), 44100.0, 2);
  const AudioBuffer none{{}, 44100.0};
  const AudioBuffer empty{{{}, {}}, 44100.0};
  for (const AudioBuffer* b : {&silence, &none, &empty}) {
    const Analysis a = analyse(*b, one_thread_executor());
    EXPECT_FALSE(a.lufs_i.has_value());
    EXPECT_FALSE(a.lra_lu.has_value());
    EXPECT_FALSE(a.correlation.has_value());
    EXPECT_FALSE(a.low_band_width_db.has_value());
    EXPECT_FALSE(a.top_ratio_db.has_value());
    EXPECT_FALSE(a.band_spectrum.has_value());
    EXPECT_FALSE(a.band_share_db.has_value());
    EXPECT_EQ(a.true_peak_dbtp, -200.0);
    EXPECT_EQ(a.sample_peak_dbfs, -200.0);
    EXPECT_EQ(a.rms_dbfs, -200.0);
    EXPECT_EQ(a.crest_db, 0.0);
    EXPECT_EQ(a.dc_offset, 0.0);
    EXPECT_EQ(a.near_peak_percent, 0.0);
    EXPECT_FALSE(a.non_finite);
  }
  // 441000 frames at 44.1 kHz give 10 s; a buffer with no channels has no frames and 0 s.
  EXPECT_EQ(analyse(silence, one_thread_executor()).seconds, 10.0);
  EXPECT_EQ(analyse(none, one_thread_executor()).seconds, 0.0);
}

// A sine of amplitude 0.5 has RMS 0.5/√2, about −9.03 dBFS. Identical channels have zero side, so
// the low-band width is the −200 floor. Inverted channels cancel in the mono mix, so its RMS falls
// to the floor and crest becomes peak + 200.
TEST(Analyse, ChannelLayouts) {
  const double fs = 44100.0;
  const std::vector<double> tone = test::sine(440.0, 0.5, fs, 3.0);
  std::vector<double> inverted = tone;
  for (double& v : inverted) v = -v;

  const Analysis mono = analyse(test::replicate(tone, fs, 1), one_thread_executor());
  EXPECT_FALSE(mono.correlation.has_value());
  EXPECT_FALSE(mono.low_band_width_db.has_value());
  EXPECT_NEAR(mono.rms_dbfs, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 1e-6);

  const Analysis same = analyse(test::replicate(tone, fs, 2), one_thread_executor());
  EXPECT_NEAR(*same.correlation, 1.0, 1e-12);
  EXPECT_EQ(same.low_band_width_db, -200.0);

  const Analysis opposite = analyse(test::stereo(tone, inverted, fs), one_thread_executor());
  EXPECT_NEAR(*opposite.correlation, -1.0, 1e-12);
  EXPECT_EQ(opposite.rms_dbfs, -200.0);
  EXPECT_EQ(opposite.crest_db, opposite.sample_peak_dbfs + 200.0);
}

// Every sample of the square wave is ±1 (its period is 48 samples), so every frame is at peak: 100
// percent, and crest 0 because RMS equals peak.
TEST(Analyse, NearPeakPercent) {
  const double fs = 48000.0;
  std::vector<double> square(48000);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 == 0 ? 1.0 : -1.0;
  const Analysis full = analyse(test::replicate(square, fs, 2), one_thread_executor());
  EXPECT_EQ(full.near_peak_percent, 100.0);
  EXPECT_NEAR(full.crest_db, 0.0, 1e-12);

  std::vector<double> click(48000, 0.0);
  click[1000] = 1.0;
  // One frame in 48000 reaches the peak: 100/48000 percent.
  EXPECT_EQ(analyse(test::replicate(click, fs, 1), one_thread_executor()).near_peak_percent, 100.0 / 48000.0);

  // A frame counts once, whichever channel reaches the threshold.
  std::vector<double> left(100, 0.0), right(100, 0.0);
  left[10] = 1.0;
  right[10] = 0.95;   // also near, same frame
  // The threshold is 0.5 dB under the peak of 1.0, about 0.9441, so 0.945 counts and 0.94 does
  // not. Frames 10 and 20 count, 2 of 100 frames, which gives 2 percent.
  right[20] = 0.945;  // within 0.5 dB of 1.0
  left[30] = 0.94;    // just outside
  EXPECT_NEAR(analyse(test::stereo(left, right, fs), one_thread_executor()).near_peak_percent, 2.0, 1e-12);
}

TEST(Analyse, NonFiniteSamplesAreFlagged) {
  const double fs = 44100.0;
  // The bad sample sits in the left channel only; the right channel stays clean.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const std::vector<double> clean = test::sine(1000.0, 0.5, fs, 5.0);
    std::vector<double> tone = clean;
    tone[100000] = bad;
    const Analysis a = analyse(test::stereo(tone, clean, fs), one_thread_executor());
    EXPECT_TRUE(a.non_finite);
    EXPECT_FALSE(a.lufs_i.has_value());
    EXPECT_FALSE(a.lra_lu.has_value());
    if (std::isnan(bad)) {
      double peak = 0.0;
      for (double v : clean) peak = std::max(peak, std::fabs(v));
      // Apart from the NaN the left channel is the clean one, so the peak must equal the clean
      // sine's. The check is made only for NaN, not for infinity.
      EXPECT_EQ(a.sample_peak_dbfs, 20.0 * std::log10(peak));  // the NaN is passed over
    }
  }
}

// Pink noise per channel under a shared swell and tone, so that every measure has something to measure and
// the channels are correlated; `frames` long.
AudioBuffer swelling_mix(double fs, std::size_t channel_count, std::uint64_t frames) {
  // One second more than `frames` is generated, so `resize` only shortens and `shared[i]` and
  // `tone[i]` stay in range for every i below `frames`. The swell 0.6 + 0.4·sin(t) changes the
  // level over time, and 0.001·c gives each channel its own DC offset.
  const double seconds = static_cast<double>(frames) / fs + 1.0;
  const std::vector<double> shared = test::pink_noise(0.1, fs, seconds, 40);
  const std::vector<double> tone = test::sine(3500.0, 0.1, fs, seconds);
  AudioBuffer b{{}, fs};
  for (std::size_t c = 0; c < channel_count; ++c) {
    std::vector<double> x = test::pink_noise(0.05, fs, seconds, 41 + c);
    x.resize(frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
      const double swell = 0.6 + 0.4 * std::sin(static_cast<double>(i) / fs);
      x[i] = swell * (x[i] + shared[i] + tone[i]) + 0.001 * static_cast<double>(c);
    }
    b.channels.push_back(std::move(x));
  }
  return b;
}

// The lengths sit below, on and past whole multiples of 65536 frames, and two cases hold a NaN, so
// that each way of splitting the work is compared with the one-thread result.
TEST(Analyse, EveryExecutorGivesTheBitsOfOneThread) {
  struct Case {
    const char* name;
    std::size_t channels;
    double fs;
    std::uint64_t frames;
    std::optional<std::uint64_t> nan_at;  // a NaN sample in the last channel
  };
  const Case cases[] = {
      {"mono below one block", 1, 44100.0, 3000, std::nullopt},
      {"stereo below one block, one whole segment", 2, 48000.0, 8192, std::nullopt},
      {"six channels below one block", 6, 44100.0, 5001, std::nullopt},
      {"mono, odd length", 1, 44100.0, 233731, std::nullopt},
      {"stereo, four whole stretches", 2, 44100.0, 4 * 65536, std::nullopt},
      {"stereo at 48 kHz, odd length", 2, 48000.0, 168007, std::nullopt},
      {"six channels", 6, 44100.0, 132305, std::nullopt},
      {"stereo with a NaN", 2, 44100.0, 200001, 150000},
      {"six channels with a NaN", 6, 44100.0, 132305, 70000},
  };
  test::ThreadPerTask two(2), three(3), eight(8);
  test::ReversedExecutor reversed(5);
  Executor* executors[] = {&two, &three, &eight, &reversed};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioBuffer b = swelling_mix(c.fs, c.channels, c.frames);
    if (c.nan_at) b.channels.back()[*c.nan_at] = std::nan("");
    const Analysis one = analyse(b, one_thread_executor());
    // Long enough to measure: the comparisons below are of figures, not of absences.
    if (c.frames >= c.fs && !c.nan_at) {
      EXPECT_TRUE(one.lufs_i && one.band_spectrum && one.top_ratio_db) << c.name;
      if (c.channels >= 2) {
        EXPECT_TRUE(one.correlation && one.low_band_width_db) << c.name;
      }
    }
    // The flag must follow the NaN exactly, on one thread as on any other executor.
    EXPECT_EQ(one.non_finite, c.nan_at.has_value());
    for (Executor* executor : executors) {
      SCOPED_TRACE(executor->threads());
      test::expect_same_bits(analyse(b, *executor), one);
    }
  }
}

}  // namespace
}  // namespace morva

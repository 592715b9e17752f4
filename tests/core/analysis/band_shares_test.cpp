/*
 * Checks the band-share measures. `low_band_side_ratio` gives the side-over-mid power below a
 * cutoff, in dB. `welch_band_shares` splits power into three bands at two frequencies.
 * `top_end_ratio` compares the top of the spectrum with a lower band. `band_share` reports, for
 * each band, the power share, RMS and peak, plus the whole signal's crest, and can estimate the
 * shares by Welch or by third-octave bands. The figures are checked against scipy's filters,
 * against values derived by hand from leakage and filter responses, and against a block-by-block
 * run of the crossover that must match to the bit.
 */
#include "core/analysis/band_shares.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/analysis/spectrum.hpp"
#include "core/dsp/biquad.hpp"
#include "core/dsp/crossover.hpp"
#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

TEST(LowBandSideRatio, AbsentOrSilentByLayout) {
  const double fs = 44100.0;
  const std::vector<double> noise = test::white_noise(0.2, fs, 1.0, 9);
  std::vector<double> negated = noise;
  for (double& v : negated) v = -v;
  // A single channel, no channels and empty channels give no ratio. Identical channels have zero
  // side power, so the ratio is the −200 floor. A negated copy has zero mid power, and silence has
  // zero of both; neither gives a ratio.
  EXPECT_FALSE(low_band_side_ratio(test::replicate(noise, fs, 1), 150.0).has_value());
  EXPECT_FALSE(low_band_side_ratio(AudioBuffer{{}, fs}, 150.0).has_value());
  EXPECT_FALSE(low_band_side_ratio(AudioBuffer{{{}, {}}, fs}, 150.0).has_value());
  EXPECT_EQ(low_band_side_ratio(test::replicate(noise, fs, 2), 150.0), -200.0);
  EXPECT_FALSE(low_band_side_ratio(test::stereo(noise, negated, fs), 150.0).has_value());
  EXPECT_FALSE(low_band_side_ratio(test::replicate(std::vector<double>(1000, 0.0), fs, 2), 150.0).has_value());
}

TEST(LowBandSideRatio, AgreesWithScipy) {
  const double fs = 48000.0;
  // A wide low end: independent noise on each side, with a common part; the third channel is ignored
  // and the longer channel is cut to the shorter.
  std::vector<double> common = test::pink_noise(0.2, fs, 2.0, 21);
  std::vector<double> left = test::white_noise(0.05, fs, 2.0, 22);
  std::vector<double> right = test::white_noise(0.08, fs, 1.5, 23);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] += common[i];
  for (std::size_t i = 0; i < right.size(); ++i) right[i] += 0.7 * common[i];
  AudioBuffer buffer{{left, right, common}, fs};

  test::TempDir dir;
  test::write_f64(dir / "l.raw", left);
  test::write_f64(dir / "r.raw", right);
  // scipy's second-order Butterworth low-pass, run as second-order sections over each channel,
  // then the powers of 0.5(L+R) and 0.5(L−R), for three cutoffs.
  const char* script = R"PY(
import sys, numpy as np
from scipy import signal
l = np.fromfile(sys.argv[1]); r = np.fromfile(sys.argv[2]); n = min(len(l), len(r))
for fc in (150.0, 80.0, 400.0):
    sos = signal.butter(2, fc, 'lowpass', fs=48000.0, output='sos')
    ll = signal.sosfilt(sos, l[:n]); rr = signal.sosfilt(sos, r[:n])
    m = (ll + rr) * 0.5; s = (ll - rr) * 0.5
    print(repr(float(10 * np.log10(np.sum(s * s) / np.sum(m * m)))))
)PY";
  const test::CommandResult run = test::run_python(script, {(dir / "l.raw").string(), (dir / "r.raw").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<double> want = test::parse_numbers(run.output);
  ASSERT_EQ(want.size(), 3u);
  const double cutoffs[] = {150.0, 80.0, 400.0};
  for (int i = 0; i < 3; ++i) {
    const auto ours = low_band_side_ratio(buffer, cutoffs[i]);
    ASSERT_TRUE(ours.has_value());
    // 1e-9 dB asks for the same filter as scipy's, not an approximation of it.
    EXPECT_NEAR(*ours, want[i], 1e-9) << cutoffs[i];
  }
}

TEST(WelchBandShares, BinsOnTheCrossoverFrequenciesBelongAbove) {
  // At 8192 Hz every bin is one whole hertz; a sine on bin 250 leaks a quarter of its power into each neighbour.
  const double fs = 8192.0;
  const std::vector<double> on_f1 = test::sine(250.0, 0.5, fs, 4.0);
  const auto shares = welch_band_shares(on_f1, fs, 250.0, 1000.0);
  // The total is 1 + 0.25 + 0.25 = 1.5. With the lower edge at 250 Hz, bin 249 is the low band's
  // 0.25 and bins 250 and 251 give the mid band 1.25.
  EXPECT_NEAR(shares[0], 10.0 * std::log10(0.25 / 1.5), 1e-6);
  EXPECT_NEAR(shares[1], 10.0 * std::log10(1.25 / 1.5), 1e-6);
  EXPECT_LT(shares[2], -100.0);
  // With 250 Hz as the upper edge the same bin moves to the high band, so the mid band keeps only
  // bin 249's quarter.
  const auto at_f2 = welch_band_shares(on_f1, fs, 100.0, 250.0);
  EXPECT_NEAR(at_f2[1], 10.0 * std::log10(0.25 / 1.5), 1e-6);
  EXPECT_NEAR(at_f2[2], 10.0 * std::log10(1.25 / 1.5), 1e-6);
  // No samples give the −200 floor in every band.
  const auto empty = welch_band_shares({}, fs, 250.0, 1000.0);
  EXPECT_EQ(empty, (std::array<double, 3>{-200.0, -200.0, -200.0}));
}

TEST(TopEndRatio, WhiteNoiseAndItsAbsentCases) {
  // White noise: power in proportion to bandwidth, 14 kHz over 4 kHz.
  const AudioBuffer noise =
      test::stereo(test::white_noise(0.1, 48000.0, 10.0, 31), test::white_noise(0.1, 48000.0, 10.0, 32), 48000.0);
  const auto ratio = top_end_ratio(noise);
  ASSERT_TRUE(ratio.has_value());
  // 0.1 dB allows for the noise's random spread over ten seconds.
  EXPECT_NEAR(*ratio, 10.0 * std::log10(14000.0 / 4000.0), 0.1);
  EXPECT_FALSE(top_end_ratio(AudioBuffer{{}, 48000.0}).has_value());
  EXPECT_FALSE(top_end_ratio(AudioBuffer{{{}}, 48000.0}).has_value());
  // Neither no channels, an empty channel, nor a sample rate of 8 kHz gives a figure.
  EXPECT_FALSE(top_end_ratio(test::replicate(test::white_noise(0.1, 8000.0, 5.0, 33), 8000.0, 1)).has_value());
}

TEST(BandShare, EstimatorsAndBandLevels) {
  const double fs = 44100.0;
  const AudioBuffer pink = test::stereo(test::pink_noise(0.1, fs, 30.0, 41), test::pink_noise(0.1, fs, 30.0, 42), fs);
  const BandShareReport by_welch = band_share(pink, 250.0, 2000.0, kShareEstimatorWelch);
  const std::vector<double> mono = mono_mix(pink, 0, count_frames(pink));
  // The Welch estimator works on the frame-by-frame mono mix, and the third-octave estimator takes
  // the spectrum's shares, both exactly.
  EXPECT_EQ(by_welch.shares_db, welch_band_shares(mono, fs, 250.0, 2000.0));
  const BandShareReport by_bands = band_share(pink, 250.0, 2000.0, kShareEstimatorThirdOctave);
  EXPECT_EQ(by_bands.shares_db, third_octave_spectrum(pink)->shares_db);
  // The default estimator is Welch.
  EXPECT_EQ(band_share_default(pink, 250.0, 2000.0).shares_db, by_welch.shares_db);

  // A tone well inside one band: that band carries it, the others hardly anything.
  struct Case {
    double freq;
    std::size_t band;
  };
  for (const Case c : {Case{40.0, 0}, Case{700.0, 1}, Case{10000.0, 2}}) {
    SCOPED_TRACE(c.freq);
    std::vector<double> wave = test::sine(c.freq, 0.5, fs, 5.0);
    // Half-second fades keep the tone's start and end from adding energy in other bands.
    test::fade_edges(wave, fs, 0.5);  // no onset for the filters to ring on
    double sum = 0.0, peak = 0.0;
    for (double v : wave) {
      sum += v * v;
      peak = std::max(peak, std::fabs(v));
    }
    const double rms_db = 10.0 * std::log10(sum / static_cast<double>(wave.size()));
    // The band's gain at the tone: two Butterworth sections per crossover edge (the all-pass is flat).
    const auto gain_db = [&](const Biquad& section) {
      return 2.0 * 10.0 * std::log10(power_response(section, c.freq, fs));
    };
    const double lp1 = gain_db(design_low_pass(250.0, fs)), hp1 = gain_db(design_high_pass(250.0, fs));
    const double lp2 = gain_db(design_low_pass(2000.0, fs)), hp2 = gain_db(design_high_pass(2000.0, fs));
    // The low band has the low-pass only, the mid band the 250 Hz high-pass plus the 2 kHz
    // low-pass, and the high band both high-passes. Every gain is in dB, so the gains add.
    const double band_gain_db[3] = {lp1, hp1 + lp2, hp1 + hp2};
    const BandShareReport r = band_share(test::replicate(wave, fs, 2), 250.0, 2000.0, kShareEstimatorWelch);
    EXPECT_NEAR(r.rms_db[c.band], rms_db + band_gain_db[c.band], 0.01);
    EXPECT_NEAR(r.peak_db[c.band], 20.0 * std::log10(peak) + band_gain_db[c.band], 0.02);
    for (std::size_t other = 0; other < 3; ++other) {
      if (other != c.band) {
        // Every other band must be at least 15 dB below the band that carries the tone.
        EXPECT_LT(r.rms_db[other], r.rms_db[c.band] - 15.0);
      }
    }
    // Crest is measured on the whole signal, before the split, so no band gain enters it.
    EXPECT_NEAR(r.crest_db, 20.0 * std::log10(peak) - rms_db, 1e-9);
  }
}

TEST(BandShare, SilenceFallsBackToWelch) {
  const AudioBuffer silence = test::replicate(std::vector<double>(44100, 0.0), 44100.0, 2);
  // The third-octave estimator was asked for, yet the result is all floor values with crest 0, the
  // same as Welch gives for silence.
  const BandShareReport r = band_share(silence, 250.0, 2000.0, kShareEstimatorThirdOctave);
  const std::array<double, 3> floor{-200.0, -200.0, -200.0};
  EXPECT_EQ(r.shares_db, floor);
  EXPECT_EQ(r.rms_db, floor);
  EXPECT_EQ(r.peak_db, floor);
  EXPECT_EQ(r.crest_db, 0.0);
}

// The bands' figures come from the crossover's two halves run a block apart: on one thread and on several they
// are, to the bit, those of the whole split of each channel in blocks of 65536 frames, summed channel after
// channel, on stereo and three-channel noise that ends inside a block.
TEST(BandShare, BandFiguresAreThoseOfTheWholeSplitInOrder) {
  constexpr std::size_t kBlock = 65536;
  for (const std::size_t channels : {std::size_t{2}, std::size_t{3}}) {
    AudioBuffer audio;
    audio.sample_rate = 44100.0;
    for (std::size_t c = 0; c < channels; ++c) audio.channels.push_back(test::white_noise(0.2, 44100.0, 3.1, 40 + c));
    const std::size_t frames = audio.channels[0].size();
    // One crossover is built for every channel, and `split_bands` takes the channel index, so each
    // channel's filter state runs on from block to block.
    Crossover crossover = design_crossover(44100.0, channels, 250.0, 2000.0);
    std::vector<double> low, mid, high;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    double peaks[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t start = 0; start < frames; start += kBlock) {
        const std::span<const double> block(audio.channels[c].data() + start, std::min(kBlock, frames - start));
        split_bands(crossover, c, block, low, mid, high);
        // The fourth entry is the unsplit block, which gives the whole signal's sum and peak for
        // the crest.
        const double* bands[4] = {low.data(), mid.data(), high.data(), block.data()};
        for (std::size_t b = 0; b < 4; ++b) {
          for (std::size_t i = 0; i < block.size(); ++i) {
            sums[b] += bands[b][i] * bands[b][i];
            peaks[b] = std::max(peaks[b], std::fabs(bands[b][i]));
          }
        }
      }
    }
    // The RMS divides by all values across all channels, which makes it the mean square over every
    // channel together, not a mean of per-channel RMS values.
    const double values = static_cast<double>(frames * channels);
    for (const bool threads : {false, true}) {
      test::ThreadPerTask two(2);
      const BandShareReport r = threads ? band_share(audio, 250.0, 2000.0, kShareEstimatorWelch, two)
                                        : band_share_default(audio, 250.0, 2000.0);
      for (std::size_t b = 0; b < 3; ++b) {
        // EXPECT_EQ: the sums must be added in the same order, channel after channel and block
        // after block, both on two threads and on one.
        EXPECT_EQ(r.rms_db[b], 20.0 * std::log10(std::sqrt(sums[b] / values))) << b;
        EXPECT_EQ(r.peak_db[b], 20.0 * std::log10(peaks[b])) << b;
      }
      EXPECT_EQ(r.crest_db, 20.0 * std::log10(peaks[3]) - 20.0 * std::log10(std::sqrt(sums[3] / values)));
    }
  }
}

}  // namespace
}  // namespace morva

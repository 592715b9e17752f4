#include "core/dsp/crossover.hpp"

#include "core/analysis/spectrum.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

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
    EXPECT_LT(flatness[0], 1e-9);

    const std::vector<double> bands = test::read_f64(dir / "bands.raw");
    ASSERT_EQ(bands.size(), 3 * impulse.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < impulse.size(); ++i) {
      worst = std::max({worst, std::fabs(low[i] - bands[i]), std::fabs(mid[i] - bands[impulse.size() + i]),
                        std::fabs(high[i] - bands[2 * impulse.size() + i])});
    }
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
  std::array<Biquad, 9> s = crossover.channels[0].sections;
  std::vector<double> low, mid, high;
  split_bands(crossover, 0, x, low, mid, high);
  bool flushed = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double low_a = s[1].step(s[0].step(x[i]));
    const double high_a = s[3].step(s[2].step(x[i]));
    ASSERT_EQ(low[i], s[8].step(low_a)) << i;
    ASSERT_EQ(mid[i], s[5].step(s[4].step(high_a))) << i;
    ASSERT_EQ(high[i], s[7].step(s[6].step(high_a))) << i;
    flushed = flushed || (low[i] != 0.0 && s[8].y1 == 0.0);
  }
  EXPECT_TRUE(flushed);
  for (int k = 0; k < 9; ++k) {
    const Biquad& a = crossover.channels[0].sections[k];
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

TEST(SplitBands, OutputListsTakeTheInputsLength) {
  Crossover crossover = design_crossover(48000.0, 1, 250.0, 2000.0);
  std::vector<double> low(10, 9.0), mid, high(3, 9.0);
  const std::vector<double> x = {1.0, 0.0, 0.0, 0.0, 0.0};
  split_bands(crossover, 0, x, low, mid, high);
  EXPECT_EQ(low.size(), 5u);
  EXPECT_EQ(mid.size(), 5u);
  EXPECT_EQ(high.size(), 5u);
  split_bands(crossover, 0, {}, low, mid, high);
  EXPECT_TRUE(low.empty() && mid.empty() && high.empty());
}

TEST(SplitBands, AChannelBeyondTheCrossoverIsAProgrammingError) {
  Crossover crossover = design_crossover(48000.0, 2, 250.0, 2000.0);
  std::vector<double> low, mid, high;
  const std::vector<double> x(4, 0.5);
  EXPECT_THROW(split_bands(crossover, 2, x, low, mid, high), std::logic_error);
}

TEST(DesignCrossover, NineSectionsPerChannelWithZeroStates) {
  const Crossover c = design_crossover(44100.0, 3, 250.0, 2000.0);
  ASSERT_EQ(c.channels.size(), 3u);
  const auto& s = c.channels[2].sections;
  const Biquad lp1 = design_low_pass(250.0, 44100.0), hp1 = design_high_pass(250.0, 44100.0);
  const Biquad lp2 = design_low_pass(2000.0, 44100.0), hp2 = design_high_pass(2000.0, 44100.0);
  const Biquad ap2 = design_all_pass(2000.0, 44100.0);
  const Biquad want[9] = {lp1, lp1, hp1, hp1, lp2, lp2, hp2, hp2, ap2};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(s[i].b0, want[i].b0);
    EXPECT_EQ(s[i].b1, want[i].b1);
    EXPECT_EQ(s[i].a2, want[i].a2);
    EXPECT_EQ(s[i].x1 + s[i].x2 + s[i].y1 + s[i].y2, 0.0);
  }
}

TEST(LowBandSideRatio, AbsentOrSilentByLayout) {
  const double fs = 44100.0;
  const std::vector<double> noise = test::white_noise(0.2, fs, 1.0, 9);
  std::vector<double> negated = noise;
  for (double& v : negated) v = -v;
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
    EXPECT_NEAR(*ours, want[i], 1e-9) << cutoffs[i];
  }
}

TEST(WelchBandShares, BinsOnTheCrossoverFrequenciesBelongAbove) {
  // At 8192 Hz every bin is one whole hertz; a sine on bin 250 leaks a quarter of its power into each neighbour.
  const double fs = 8192.0;
  const std::vector<double> on_f1 = test::sine(250.0, 0.5, fs, 4.0);
  const auto shares = welch_band_shares(on_f1, fs, 250.0, 1000.0);
  EXPECT_NEAR(shares[0], 10.0 * std::log10(0.25 / 1.5), 1e-6);
  EXPECT_NEAR(shares[1], 10.0 * std::log10(1.25 / 1.5), 1e-6);
  EXPECT_LT(shares[2], -100.0);
  const auto at_f2 = welch_band_shares(on_f1, fs, 100.0, 250.0);
  EXPECT_NEAR(at_f2[1], 10.0 * std::log10(0.25 / 1.5), 1e-6);
  EXPECT_NEAR(at_f2[2], 10.0 * std::log10(1.25 / 1.5), 1e-6);
  const auto empty = welch_band_shares({}, fs, 250.0, 1000.0);
  EXPECT_EQ(empty, (std::array<double, 3>{-200.0, -200.0, -200.0}));
}

TEST(TopEndRatio, WhiteNoiseAndItsAbsentCases) {
  // White noise: power in proportion to bandwidth, 14 kHz over 4 kHz.
  const AudioBuffer noise = test::stereo(test::white_noise(0.1, 48000.0, 10.0, 31),
                                         test::white_noise(0.1, 48000.0, 10.0, 32), 48000.0);
  const auto ratio = top_end_ratio(noise);
  ASSERT_TRUE(ratio.has_value());
  EXPECT_NEAR(*ratio, 10.0 * std::log10(14000.0 / 4000.0), 0.1);
  EXPECT_FALSE(top_end_ratio(AudioBuffer{{}, 48000.0}).has_value());
  EXPECT_FALSE(top_end_ratio(AudioBuffer{{{}}, 48000.0}).has_value());
  EXPECT_FALSE(top_end_ratio(test::replicate(test::white_noise(0.1, 8000.0, 5.0, 33), 8000.0, 1)).has_value());
}

TEST(BandShare, EstimatorsAndBandLevels) {
  const double fs = 44100.0;
  const AudioBuffer pink = test::stereo(test::pink_noise(0.1, fs, 30.0, 41), test::pink_noise(0.1, fs, 30.0, 42), fs);
  const BandShareReport by_welch = band_share(pink, 250.0, 2000.0, kShareEstimatorWelch);
  const std::vector<double> mono = mono_mix(pink, 0, count_frames(pink));
  EXPECT_EQ(by_welch.shares_db, welch_band_shares(mono, fs, 250.0, 2000.0));
  const BandShareReport by_bands = band_share(pink, 250.0, 2000.0, kShareEstimatorThirdOctave);
  EXPECT_EQ(by_bands.shares_db, third_octave_spectrum(pink)->shares_db);
  EXPECT_EQ(band_share_default(pink, 250.0, 2000.0).shares_db, by_welch.shares_db);

  // A tone well inside one band: that band carries it, the others hardly anything.
  struct Case {
    double freq;
    std::size_t band;
  };
  for (const Case c : {Case{40.0, 0}, Case{700.0, 1}, Case{10000.0, 2}}) {
    SCOPED_TRACE(c.freq);
    std::vector<double> wave = test::sine(c.freq, 0.5, fs, 5.0);
    test::fade_edges(wave, fs, 0.5);  // no onset for the filters to ring on
    double sum = 0.0, peak = 0.0;
    for (double v : wave) {
      sum += v * v;
      peak = std::max(peak, std::fabs(v));
    }
    const double rms_db = 10.0 * std::log10(sum / static_cast<double>(wave.size()));
    // The band's gain at the tone: two Butterworth sections per crossover edge (the all-pass is flat).
    const auto gain_db = [&](const Biquad& section) { return 2.0 * 10.0 * std::log10(power_response(section, c.freq, fs)); };
    const double lp1 = gain_db(design_low_pass(250.0, fs)), hp1 = gain_db(design_high_pass(250.0, fs));
    const double lp2 = gain_db(design_low_pass(2000.0, fs)), hp2 = gain_db(design_high_pass(2000.0, fs));
    const double band_gain_db[3] = {lp1, hp1 + lp2, hp1 + hp2};
    const BandShareReport r = band_share(test::replicate(wave, fs, 2), 250.0, 2000.0, kShareEstimatorWelch);
    EXPECT_NEAR(r.rms_db[c.band], rms_db + band_gain_db[c.band], 0.01);
    EXPECT_NEAR(r.peak_db[c.band], 20.0 * std::log10(peak) + band_gain_db[c.band], 0.02);
    for (std::size_t other = 0; other < 3; ++other) {
      if (other != c.band) {
        EXPECT_LT(r.rms_db[other], r.rms_db[c.band] - 15.0);
      }
    }
    EXPECT_NEAR(r.crest_db, 20.0 * std::log10(peak) - rms_db, 1e-9);
  }
}

TEST(BandShare, SilenceFallsBackToWelch) {
  const AudioBuffer silence = test::replicate(std::vector<double>(44100, 0.0), 44100.0, 2);
  const BandShareReport r = band_share(silence, 250.0, 2000.0, kShareEstimatorThirdOctave);
  const std::array<double, 3> floor{-200.0, -200.0, -200.0};
  EXPECT_EQ(r.shares_db, floor);
  EXPECT_EQ(r.rms_db, floor);
  EXPECT_EQ(r.peak_db, floor);
  EXPECT_EQ(r.crest_db, 0.0);
}

}  // namespace
}  // namespace morva

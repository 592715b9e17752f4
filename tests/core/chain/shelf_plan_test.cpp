/*
 * Checks the top-end planning behind the corrective shelf. top_ratio weights a power spectrum by a
 * 6 kHz high shelf and returns, in dB, the power from 6 to 20 kHz over the power from 2 to 6 kHz.
 * top_shelf_solver finds the shelf gain between 0 and -6 dB that lands that ratio on a target, and
 * plan_corrective_shelf applies both steps to real audio. Results are checked against a plain sum,
 * a scipy freqz of the same shelf, and a fresh measurement after filtering.
 */
#include "core/chain/shelf_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/analysis/band_shares.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// A Welch-like power list: bins k·fs/8192 with a chosen slope in dB per octave above 1 kHz.
struct Spectrum {
  std::vector<double> freqs, powers;
};
// 4097 bins from 0 to fs/2. Power is 0 dB at 1 kHz and changes by db_per_octave per doubling: at
// -3 dB per octave it is about 0.5 at 2 kHz. The DC bin is zero.
Spectrum sloped_spectrum(double fs, double db_per_octave) {
  Spectrum s;
  for (std::size_t k = 0; k <= 4096; ++k) {
    const double f = static_cast<double>(k) * fs / 8192.0;
    s.freqs.push_back(f);
    s.powers.push_back(f > 0 ? std::pow(10.0, db_per_octave * std::log2(f / 1000.0) / 10.0) : 0.0);
  }
  return s;
}

// The unfiltered ratio over the same half-open bands.
double plain_top_ratio(const Spectrum& s) {
  double ref = 0, top = 0;
  for (std::size_t i = 0; i < s.freqs.size(); ++i) {
    if (s.freqs[i] >= 2000 && s.freqs[i] < 6000) ref += s.powers[i];
    if (s.freqs[i] >= 6000 && s.freqs[i] < 20000) top += s.powers[i];
  }
  return 10 * std::log10(top / ref);
}

TEST(TopRatio, AFlatShelfLeavesThePlainRatio) {
  const Spectrum s = sloped_spectrum(44100.0, -3.0);
  // A 0 dB shelf has unit response, so the ratio matches the plain sum to rounding.
  const auto r = top_ratio(s.freqs, s.powers, 44100.0, 0.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(*r, plain_top_ratio(s), 1e-12);
}

TEST(TopRatio, AgreesWithScipyFreqzOfTheShelf) {
  const double fs = 48000.0;
  const Spectrum s = sloped_spectrum(fs, -4.0);
  test::TempDir dir;
  test::write_f64(dir / "f.raw", s.freqs);
  test::write_f64(dir / "p.raw", s.powers);
  // The script builds the high-shelf biquad at 6 kHz with Q 1/√2 for three gains, weights the
  // powers by |H|² at each listed frequency, and prints one ratio per gain.
  const char* script = R"PY(
import sys, numpy as np
from scipy import signal
f = np.fromfile(sys.argv[1]); p = np.fromfile(sys.argv[2]); fs = 48000.0
for g in (-6.0, -3.3, -0.5):
    A = 10 ** (g / 40); w0 = 2 * np.pi * 6000 / fs; al = np.sin(w0) / (2 / np.sqrt(2)); c = np.cos(w0)
    b = [A * ((A + 1) + (A - 1) * c + 2 * np.sqrt(A) * al), -2 * A * ((A - 1) + (A + 1) * c),
         A * ((A + 1) + (A - 1) * c - 2 * np.sqrt(A) * al)]
    a = [(A + 1) - (A - 1) * c + 2 * np.sqrt(A) * al, 2 * ((A - 1) - (A + 1) * c),
         (A + 1) - (A - 1) * c - 2 * np.sqrt(A) * al]
    _, h = signal.freqz(b, a, worN=f, fs=fs)
    s = p * np.abs(h) ** 2
    ref = s[(f >= 2000) & (f < 6000)].sum(); top = s[(f >= 6000) & (f < 20000)].sum()
    print(repr(float(10 * np.log10(top / ref))))
)PY";
  const test::CommandResult run = test::run_python(script, {(dir / "f.raw").string(), (dir / "p.raw").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<double> want = test::parse_numbers(run.output);
  ASSERT_EQ(want.size(), 3u);
  const double gains[] = {-6.0, -3.3, -0.5};
  for (int i = 0; i < 3; ++i) {
    const auto r = top_ratio(s.freqs, s.powers, fs, gains[i]);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(*r, want[i], 1e-9);
  }
}

TEST(TopRatio, RegionsAreHalfOpenAndTheShorterListCounts) {
  const std::vector<double> freqs = {1999.0, 2000.0, 6000.0, 19999.0, 20000.0};
  const double fs = 48000.0;
  // Only the 2000 Hz and 6000 Hz bins count.
  const auto r = top_ratio(freqs, std::vector<double>{5.0, 1.0, 1.0, 0.0, 7.0}, fs, 0.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(*r,
              10 * std::log10(power_response(design_high_shelf(6000, kShelfQ, 0, fs), 6000, fs) /
                              power_response(design_high_shelf(6000, kShelfQ, 0, fs), 2000, fs)),
              1e-12);
  // Powers shorter than the frequencies: the 6000 Hz bin is cut off, so there is no top.
  EXPECT_FALSE(top_ratio(freqs, std::vector<double>{0.0, 1.0}, fs, 0.0).has_value());
  // Zero power in the 2 to 6 kHz band leaves no ratio.
  EXPECT_FALSE(top_ratio(freqs, std::vector<double>{1.0, 0.0, 1.0, 1.0, 1.0}, fs, 0.0).has_value());
  EXPECT_FALSE(top_ratio({}, {}, fs, -3.0).has_value());
}

TEST(TopShelfSolver, LandsTheRatioOnTheTarget) {
  const Spectrum s = sloped_spectrum(44100.0, -3.0);
  const double at_flat = *top_ratio(s.freqs, s.powers, 44100.0, 0.0);
  const double at_strongest = *top_ratio(s.freqs, s.powers, 44100.0, -6.0);
  ASSERT_LT(at_strongest, at_flat);
  for (double fraction : {0.1, 0.5, 0.9}) {
    // Targets lie 10, 50 and 90 % of the way from the flat ratio to the -6 dB ratio.
    const double target = at_flat + fraction * (at_strongest - at_flat);
    const auto gain = top_shelf_solver(s.freqs, s.powers, 44100.0, target);
    ASSERT_TRUE(gain.has_value());
    EXPECT_GT(*gain, -6.0);
    EXPECT_LT(*gain, 0.0);
    EXPECT_NEAR(*top_ratio(s.freqs, s.powers, 44100.0, *gain), target, 1e-9);
  }
}

TEST(TopShelfSolver, EdgeCases) {
  const Spectrum s = sloped_spectrum(44100.0, -3.0);
  const double at_flat = *top_ratio(s.freqs, s.powers, 44100.0, 0.0);
  const double at_strongest = *top_ratio(s.freqs, s.powers, 44100.0, -6.0);
  // Already darker than the target: no cut.
  EXPECT_EQ(top_shelf_solver(s.freqs, s.powers, 44100.0, at_flat + 1.0), 0.0);
  EXPECT_EQ(top_shelf_solver(s.freqs, s.powers, 44100.0, at_flat), 0.0);
  // Too bright for the strongest cut: exactly -6.
  EXPECT_EQ(top_shelf_solver(s.freqs, s.powers, 44100.0, at_strongest - 1.0), -6.0);
  EXPECT_EQ(top_shelf_solver(s.freqs, s.powers, 44100.0, at_strongest), -6.0);
  // Targets that are not finite, and spectra without a top ratio, give no gain.
  for (double t : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(top_shelf_solver(s.freqs, s.powers, 44100.0, t).has_value());
  }
  // At an 8 kHz rate the bins stop at 4 kHz, so there is no top band.
  const Spectrum dark = sloped_spectrum(8000.0, -3.0);  // stops at 4 kHz
  EXPECT_FALSE(top_shelf_solver(dark.freqs, dark.powers, 8000.0, -10.0).has_value());
  const std::vector<double> silence(s.freqs.size(), 0.0);
  EXPECT_FALSE(top_shelf_solver(s.freqs, silence, 44100.0, -10.0).has_value());
}

TEST(PlanCorrectiveShelf, LandsPinkNoiseOnItsTargetAndSkipsAZeroCut) {
  const double fs = 44100.0;
  AudioBuffer pink = test::stereo(test::pink_noise(0.1, fs, 20.0, 51), test::pink_noise(0.1, fs, 20.0, 52), fs);
  const double before = *top_end_ratio(pink);
  const double target = before - 2.0;
  const auto shelf = plan_corrective_shelf(pink, target);
  ASSERT_TRUE(shelf.has_value());
  // The stage is the 6 kHz shelf with Q 1/√2, and its gain lies strictly inside the solver's
  // range.
  EXPECT_EQ(shelf->freq_hz, 6000.0);
  EXPECT_EQ(shelf->q, 0.7071067811865476);
  EXPECT_GT(shelf->gain_db, -6.0);
  EXPECT_LT(shelf->gain_db, 0.0);
  // Run the planned shelf and measure again: the filtered spectrum sits where the solver aimed.
  ShelfParams params = *shelf;
  // The shelf filters pink in place, which is why a fresh copy from the same seeds is built below.
  HighShelf processor = high_shelf(params, fs, 2);
  std::vector<double*> pointers;
  processor.process(planar_view(pink.channels, pointers, 0, pink.channels[0].size()));
  // The filtered audio must measure within 0.05 dB of the target.
  EXPECT_NEAR(*top_end_ratio(pink), target, 0.05);

  const AudioBuffer fresh = test::stereo(test::pink_noise(0.1, fs, 20.0, 51), test::pink_noise(0.1, fs, 20.0, 52), fs);
  // A target brighter than the audio would need a boost, so the solver gives 0 and no stage is
  // planned.
  EXPECT_FALSE(plan_corrective_shelf(fresh, before + 1.0).has_value());  // the shelf only cuts: gain 0, no stage
  EXPECT_FALSE(plan_corrective_shelf(fresh, std::nullopt).has_value());
  // Empty channels and silence have no ratio, so no shelf is planned.
  EXPECT_FALSE(plan_corrective_shelf(AudioBuffer{{{}, {}}, fs}, target).has_value());
  EXPECT_FALSE(plan_corrective_shelf(test::replicate(std::vector<double>(44100, 0.0), fs, 2), target).has_value());
}

}  // namespace
}  // namespace morva

/*
 * Checks the match-curve stage end to end on pink noise. match_curve solves per-band equaliser
 * gains from a mix spectrum, a reference level set, a selection and an amount. Its results are
 * compared with a separate numpy evaluation of the same peaking filters, run through the Python
 * helper. Further tests pin how the amount is clamped and scaled, which bands are left out at a
 * low sample rate, how silent mix bands are handled, and the log-spaced grid. They also fix the
 * exact wording of match_report and measured_on_words. pink_mix caches one analysed spectrum per
 * rate, so every test at a given rate sees the same noise.
 */
#include "core/chain/match_curve.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/dsp/match_eq.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using Bands = std::array<double, kThirdOctaveBands>;

// The third-octave spectrum of twelve seconds of stereo pink noise, made once per rate.
const BandSpectrum& pink_mix(double sample_rate) {
  // The cache is a function-local static, so each rate's noise is generated and analysed once per
  // run. References handed out stay valid when later rates are inserted, because std::map
  // insertions never move existing elements.
  static std::map<double, BandSpectrum> made;
  auto found = made.find(sample_rate);
  if (found == made.end()) {
    // The two noise calls differ only in their last argument, so the channels are not identical
    // copies of each other.
    const AudioBuffer audio = test::stereo(test::pink_noise(0.1, sample_rate, 12.0, 21),
                                           test::pink_noise(0.1, sample_rate, 12.0, 22), sample_rate);
    found = made.emplace(sample_rate, *third_octave_spectrum(audio)).first;
  }
  return found->second;
}

// A reference brighter in the presence, thinner in the low mids, with an empty top band.
Bands shaped_reference(const Bands& mix_db) {
  Bands r = mix_db;
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
    // Adds a Gaussian bump of 4 dB peak centred on band 22 with a spread of 1.5 bands. At band 22
    // it adds 4 dB; at band 25, two spreads away, it adds about 4·e^-2 ≈ 0.54 dB.
    const double up = 4.0 * std::exp(-0.5 * std::pow((double(b) - 22.0) / 1.5, 2.0));
    // Subtracts a 5 dB Gaussian dip centred on band 8 with a narrower 1.2-band spread. Both shapes
    // ride on the mix's own levels, so reference minus mix is exactly up minus down, plus the band
    // 14 step.
    const double down = 5.0 * std::exp(-0.5 * std::pow((double(b) - 8.0) / 1.2, 2.0));
    r[b] += up - down;
  }
  // A lone 2.5 dB step on one band gives the solver a narrow feature that the two smooth shapes do
  // not.
  r[14] += 2.5;
  return r;
}

// Builds a drop-mode selection whose selected and drop lengths are equal and whose active length
// is three seconds longer; for example, 25 s gives an active length of 28 s.
SpectrumSelection drop_selection(double seconds) {
  SpectrumSelection s;
  s.mode = SelectionMode::drop;
  s.selected_seconds = seconds;
  s.drop_seconds = seconds;
  s.active_seconds = seconds + 3.0;
  return s;
}

// The equaliser designed in numpy from the solved gains: its response in dB at the band centres,
// at the grid frequencies, and the predicted band levels of the mix's spectrum.
constexpr const char* kResponseOracle = R"PY(
import sys, numpy as np
d, fs = sys.argv[1], float(sys.argv[2])
gains = np.fromfile(d + '/gains.raw'); grid = np.fromfile(d + '/grid.raw')
power = np.fromfile(d + '/spectrum.raw'); n, rate = float(sys.argv[3]), float(sys.argv[4])
centres = 1000 * 2 ** ((np.arange(30) - 17) / 3)
def response(f):
    total = np.zeros_like(f)
    for band, g in enumerate(gains):
        fc = centres[band]
        if g == 0 or not fs * 0.5 > fc * 2 ** (1 / 6): continue
        w = 2 * np.pi * fc / fs
        al = np.sin(w) * np.sinh(np.log(2) / 2 * (1 / 3) * w / np.sin(w))
        A = 10 ** (g / 40)
        b = np.array([1 + al * A, -2 * np.cos(w), 1 - al * A]); a = np.array([1 + al / A, -2 * np.cos(w), 1 - al / A])
        z = np.exp(-1j * 2 * np.pi * f / fs)
        total += 20 * np.log10(np.abs(b[0] + b[1] * z + b[2] * z * z) / np.abs(a[0] + a[1] * z + a[2] * z * z))
    return total
freqs = np.arange(len(power)) * rate / n
p = 10 ** (response(freqs) / 10)
wts = np.array([1 / 6, 2 / 3, 1 / 6])
num = np.convolve(p, wts[::-1], mode='same'); den = np.convolve(np.ones_like(p), wts[::-1], mode='same')
shaped = num / den * power
edges = np.append(centres * 2 ** (-1 / 6), centres[-1] * 2 ** (1 / 6))
powers = np.array([shaped[(freqs >= edges[b]) & (freqs < edges[b + 1])].sum() for b in range(30)])
predicted = np.where(powers > 0, 10 * np.log10(np.maximum(powers, 1e-300) / powers.sum()), -200.0)
print(' '.join(repr(float(v)) for v in np.concatenate([response(centres), response(grid), predicted])))
)PY";

// Holds three slices of the script's single output line, in the order it prints them: one value
// per band centre, one per grid point, then one predicted level per band.
struct OracleAnswer {
  std::vector<double> at_centres, on_grid, predicted;
};

// Writes the solved gains, the curve's grid and the mix's raw spectrum as float64 files in a
// temporary directory. It then runs the script with the equaliser rate, the FFT size and the
// spectrum's rate as arguments, and splits the printed numbers into the three slices.
OracleAnswer numpy_response(const MatchCurve& curve, const BandSpectrum& mix, double sample_rate) {
  test::TempDir dir;
  test::write_f64(dir / "gains.raw", std::vector<double>(curve.gains_db.begin(), curve.gains_db.end()));
  test::write_f64(dir / "grid.raw", curve.grid_hz);
  test::write_f64(dir / "spectrum.raw", mix.spectrum);
  const test::CommandResult run =
      test::run_python(kResponseOracle, {dir.path().string(), fmt::format("{}", sample_rate),
                                         fmt::format("{}", mix.fft_size), fmt::format("{}", mix.sample_rate)});
  // A failing script still reaches the parse below; its output is attached here so the Python
  // error shows in the failure.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::vector<double> v = test::parse_numbers(run.output);
  OracleAnswer a;
  // Any count other than two band-length blocks plus one grid block means the script's output is
  // unusable. The empty answer returned then trips the caller's size assertion instead of letting
  // it index past the end.
  if (v.size() != 2 * kThirdOctaveBands + kMatchGridPoints) {
    ADD_FAILURE() << run.output;
    return a;
  }
  a.at_centres.assign(v.begin(), v.begin() + kThirdOctaveBands);
  a.on_grid.assign(v.begin() + kThirdOctaveBands, v.begin() + kThirdOctaveBands + kMatchGridPoints);
  a.predicted.assign(v.begin() + kThirdOctaveBands + kMatchGridPoints, v.end());
  return a;
}

TEST(MatchCurve, SolvedGainsRealiseTheAppliedCurveAtTheCentres) {
  // Covers a common rate, a rate low enough that match_band_kept drops the top band (see the 32
  // kHz test) and a high rate.
  for (double fs : {44100.0, 32000.0, 96000.0}) {
    SCOPED_TRACE(fs);
    const BandSpectrum& mix = pink_mix(fs);
    const Bands reference = shaped_reference(mix.levels_db);
    // With amount 1, applied_db is the full curve, so the solved gains are judged against the
    // unscaled target.
    const MatchResult result = match_curve(mix, reference, drop_selection(30.0), 1.0, fs, 1.0);
    const MatchCurve& m = result.curve;
    ASSERT_TRUE(result.gains_db.has_value());
    // When a stage is built, the returned gains and the curve's own copy must agree exactly.
    EXPECT_EQ(*result.gains_db, m.gains_db);
    const OracleAnswer numpy = numpy_response(m, mix, fs);
    ASSERT_EQ(numpy.at_centres.size(), kThirdOctaveBands);

    double worst = 0.0;
    for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
      // Bands rejected by match_band_kept get no filter and must not count towards the residual,
      // which is why worst skips them.
      if (!match_band_kept(fs, b)) {
        EXPECT_EQ(m.gains_db[b], 0.0) << b;
        continue;
      }
      // worst is the largest gap, over kept bands, between the wanted applied level and what
      // numpy's filters give at that band's centre; residual_db must reproduce it.
      worst = std::max(worst, std::fabs(m.applied_db[b] - numpy.at_centres[b]));
    }
    // The residual is what the corrections left at the centres; a few passes leave little.
    // Low sections at high rates nearly cancel near DC, so the two evaluations agree to about 1e-9 dB there.
    constexpr double kAgreeDb = 1e-8;
    EXPECT_NEAR(m.residual_db, worst, kAgreeDb);
    // An absolute bound independent of numpy, showing the solver itself converged.
    EXPECT_LT(m.residual_db, 1e-3);
    // The realised grid response and the predicted band levels of the filtered mix must also match
    // numpy, so filter evaluation and band summing are checked, not only the gains.
    for (std::size_t i = 0; i < kMatchGridPoints; ++i) EXPECT_NEAR(m.realised_db[i], numpy.on_grid[i], kAgreeDb) << i;
    for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
      EXPECT_NEAR(m.predicted_db[b], numpy.predicted[b], kAgreeDb) << b;
    }
  }
}

// Amount zero, a negative amount and NaN must all disable the stage: no gains, amount stored as 0,
// flat curves, and the mix levels passed through unchanged as the prediction.
TEST(MatchCurve, AmountZeroBuildsNothing) {
  const BandSpectrum& fresh = pink_mix(44100.0);
  // Also for a spectrum re-weighted by band shares, whose bins no longer sum exactly to its powers.
  const BandSpectrum reweighted = apply_band_shares(fresh, 3.0, 0.0, -2.0);
  for (const BandSpectrum* mix : {&fresh, &reweighted}) {
    for (double amount : {0.0, -0.4, std::nan("")}) {
      SCOPED_TRACE(amount);
      const MatchResult r =
          match_curve(*mix, shaped_reference(mix->levels_db), drop_selection(25.0), amount, 44100.0, 1.0);
      EXPECT_FALSE(r.gains_db.has_value());
      EXPECT_EQ(r.curve.amount, 0.0);
      EXPECT_EQ(r.curve.gains_db, Bands{});
      EXPECT_EQ(r.curve.residual_db, 0.0);
      for (double v : r.curve.applied_db) EXPECT_EQ(v, 0.0);
      ASSERT_EQ(r.curve.realised_db.size(), kMatchGridPoints);
      // Each realised value must be exactly negative zero; a positive zero fails because signbit
      // is false for it.
      for (double v : r.curve.realised_db) EXPECT_TRUE(v == 0.0 && std::signbit(v));
      EXPECT_EQ(r.curve.predicted_db, mix->levels_db);
      const std::string first = match_report(r.curve).front();
      // The report's first line must state why the stage is absent.
      EXPECT_TRUE(first.ends_with("; stage not built (amount 0)")) << first;
    }
  }
}

TEST(MatchCurve, AmountIsHeldToOneAndScalesTheCurve) {
  const BandSpectrum& mix = pink_mix(44100.0);
  const Bands reference = shaped_reference(mix.levels_db);
  const MatchResult full = match_curve(mix, reference, drop_selection(25.0), 1.0, 44100.0, 1.0);
  // Amounts above one are clamped: 1.5 must give curves and gains bit-identical to 1.0, and at
  // full amount applied_db equals curve_db.
  const MatchResult over = match_curve(mix, reference, drop_selection(25.0), 1.5, 44100.0, 1.0);
  EXPECT_EQ(over.curve.amount, 1.0);
  EXPECT_EQ(over.curve.applied_db, full.curve.applied_db);
  EXPECT_EQ(over.curve.gains_db, full.curve.gains_db);
  EXPECT_EQ(over.curve.applied_db, full.curve.curve_db);

  const MatchResult half = match_curve(mix, reference, drop_selection(25.0), 0.5, 44100.0, 1.0);
  EXPECT_EQ(half.curve.amount, 0.5);
  // Half the amount halves applied_db exactly in each band; for example, a curve value of -4.89 dB
  // applies -2.445 dB.
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) EXPECT_EQ(half.curve.applied_db[b], 0.5 * half.curve.curve_db[b]);
  // The amount is printed as a percentage with one decimal.
  EXPECT_TRUE(match_report(half.curve).front().starts_with("match: amount 50.0 %;"));
  EXPECT_TRUE(match_report(half.curve).front().ends_with("; stage built"));
}

TEST(MatchCurve, EqualLevelsNeedNoCorrection) {
  const BandSpectrum& mix = pink_mix(44100.0);
  // Matching the mix against its own levels leaves nothing to correct. Gains are still returned at
  // amount 0.5, but every gain, raw difference and curve value is exactly zero and no band binds.
  const MatchResult r = match_curve(mix, mix.levels_db, drop_selection(25.0), 0.5, 44100.0, 1.0);
  ASSERT_TRUE(r.gains_db.has_value());
  EXPECT_EQ(*r.gains_db, Bands{});
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
    EXPECT_EQ(r.curve.raw_db[b], 0.0);
    EXPECT_EQ(r.curve.curve_db[b], 0.0);
    EXPECT_EQ(r.curve.applied_db[b], 0.0);
    EXPECT_EQ(r.curve.binds[b], LimitBind::none);
  }
  EXPECT_EQ(r.curve.residual_db, 0.0);
  // Report line index 6 lists one bind per band, with a dash for none.
  EXPECT_EQ(match_report(r.curve)[6], "match binds: - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -");
}

TEST(MatchCurve, TheTopBandIsLeftOutAt32kHz) {
  const BandSpectrum& mix = pink_mix(32000.0);
  Bands reference = mix.levels_db;
  // Asks for a 6 dB lift on the top band and a 3 dB cut two bands below. Band 29 then gets a
  // nonzero applied_db but, not being kept at 32 kHz, no filter gain.
  reference[29] += 6.0;
  reference[27] -= 3.0;
  const MatchResult r = match_curve(mix, reference, drop_selection(25.0), 1.0, 32000.0, 1.0);
  ASSERT_NE(r.curve.applied_db[29], 0.0);
  EXPECT_EQ(r.curve.gains_db[29], 0.0);
  // Its error is not counted: what is left elsewhere is small, far below the 16 kHz band's wish.
  EXPECT_LT(r.curve.residual_db, 1e-3);
}

TEST(MatchCurve, EmptyMixBandsAreAbsorbed) {
  BandSpectrum mix = pink_mix(44100.0);
  // Bands 0 and 5 of this copy are silenced, while the cached spectrum stays untouched, so the
  // reference taken below still has the original pink levels.
  mix.levels_db[5] = kSilenceDb;
  mix.levels_db[0] = kSilenceDb;
  // r matches the altered mix against itself and is used only for its report. s asks the silent
  // bands to rise back to the pink levels, a boost the curve must refuse.
  const MatchResult r = match_curve(mix, mix.levels_db, drop_selection(25.0), 1.0, 44100.0, 1.0);
  Bands reference = pink_mix(44100.0).levels_db;
  const MatchResult s = match_curve(mix, reference, drop_selection(25.0), 1.0, 44100.0, 1.0);
  EXPECT_LE(s.curve.curve_db[5], 0.0);  // a notch is never boosted into
  EXPECT_LE(s.curve.curve_db[0], 0.0);
  EXPECT_TRUE(std::isfinite(s.curve.residual_db));
  // Even with very large raw wishes at the silent bands, every gain stays finite and within
  // kMatchEqMaxGainDb.
  for (double g : s.curve.gains_db) EXPECT_TRUE(std::isfinite(g) && std::fabs(g) <= kMatchEqMaxGainDb);
  // Silent band 0 prints as -200.000 at the start of report line index 2.
  EXPECT_TRUE(match_report(r.curve)[2].starts_with("match mix db: -200.000 ")) << match_report(r.curve)[2];
}

TEST(MatchCurve, TheGridRunsFromTwentyHertzToTwentyKilohertz) {
  // Amount 0 builds no stage, yet grid and edges are still filled, so they can be checked without
  // a solve.
  const MatchResult r =
      match_curve(pink_mix(44100.0), pink_mix(44100.0).levels_db, drop_selection(25.0), 0.0, 44100.0, 1.0);
  const std::vector<double>& grid = r.curve.grid_hz;
  ASSERT_EQ(grid.size(), kMatchGridPoints);
  EXPECT_EQ(grid.front(), 20.0);
  EXPECT_EQ(grid.back(), 20000.0);
  // Points are spaced 40 per decade: index 40 is one decade above 20 Hz and index 80 two, so 121
  // points span three decades, with the last exactly 20000.
  EXPECT_NEAR(grid[40], 200.0, 1e-10);
  EXPECT_NEAR(grid[80], 2000.0, 1e-9);
  for (std::size_t i = 1; i < grid.size(); ++i) EXPECT_LT(grid[i - 1], grid[i]);
  EXPECT_EQ(match_report(r.curve)[10], "match grid hz: 121 points, 20.0 \u2026 20000.0");
  // The outer edges are the lowest centre times 2^(-1/6) and the highest centre times 2^(1/6), the
  // same formula the numpy script uses. They are compared bit for bit.
  EXPECT_EQ(r.curve.edges_hz.front(), 17.53846950483395);
  EXPECT_EQ(r.curve.edges_hz.back(), 17959.39277294997);
  EXPECT_EQ(r.curve.group_edges_hz, (std::array<double, 2>{250.0, 2000.0}));
}

// Fills every field by hand so match_report can be compared against twelve exact strings, with
// values chosen so each formatting rule shows.
TEST(MatchReport, TwelveLinesToTheLetter) {
  MatchCurve m;
  for (std::size_t i = 0; i < kMatchGridPoints; ++i) {
    // The same 40-per-decade spacing as the real grid, since 1000^(i/120) equals 10^(i/40), with
    // the last point forced to 20000.
    m.grid_hz.push_back(i + 1 == kMatchGridPoints ? 20000.0 : 20.0 * std::pow(1000.0, double(i) / 120.0));
    m.realised_db.push_back(0.01 * double(i) - 0.6);
  }
  // A negative zero first value checks that the sign survives printing, as -0.000.
  m.realised_db[0] = -0.0;
  m.mix_selection = drop_selection(42.04);
  // A whole-file fallback from a 3.71 s drop prints as "whole 15.2 s (drop 3.7 s, under 20)".
  m.reference_selection.mode = SelectionMode::whole;
  m.reference_selection.fell_back = true;
  m.reference_selection.active_seconds = 15.24;
  m.reference_selection.drop_seconds = 3.71;
  m.centres_hz = third_octave_centres();
  m.edges_hz = third_octave_edges();
  constexpr LimitBind kBinds[] = {LimitBind::none, LimitBind::boost, LimitBind::cut};
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
    const double x = double(b);
    m.mix_db[b] = -14.0 - 0.11 * x;
    // A -200 top reference band makes raw_db at band 29 equal -200 - (-17.19) = -182.810, showing
    // large negative differences print unclipped.
    m.reference_db[b] = b == 29 ? -200.0 : -12.5 + 0.3 * x;
    m.raw_db[b] = m.reference_db[b] - m.mix_db[b];
    // curve_db ramps 0.37 dB per band from -6 and is clamped to 3 dB from band 25 on, where -6 +
    // 0.37·25 would give 3.25.
    m.curve_db[b] = std::max(-6.0, std::min(3.0, -6.0 + 0.37 * x));
    m.applied_db[b] = 0.5 * m.curve_db[b];
    // The factor 1.1 keeps the gains line distinct from the applied line; band 29 gets zero gain,
    // as an unkept band would.
    m.gains_db[b] = b == 29 ? 0.0 : 1.1 * m.applied_db[b];
    m.predicted_db[b] = m.mix_db[b] + 0.1;
    // Binds cycle none, boost, cut, printed as -, boost and cut.
    m.binds[b] = kBinds[b % 3];
  }
  m.group_edges_hz = {250.0, 2000.0};
  m.amount = 0.5;
  // Printed with three significant digits, as 0.0123 dB.
  m.residual_db = 0.012345;

  const std::vector<std::string> want = {
      "match: amount 50.0 %; mix measured on drop 42.0 s; reference measured on whole 15.2 s (drop 3.7 s, under 20); "
      "solver residual 0.0123 dB at the centres; stage built",
      "match centres hz: 19.686 24.803 31.250 39.373 49.606 62.500 78.745 99.213 125.000 157.490 198.425 250.000 "
      "314.980 396.850 500.000 629.961 793.701 1000.000 1259.921 1587.401 2000.000 2519.842 3174.802 4000.000 5039.684 "
      "6349.604 8000.000 10079.368 12699.208 16000.000",
      "match mix db: -14.000 -14.110 -14.220 -14.330 -14.440 -14.550 -14.660 -14.770 -14.880 -14.990 -15.100 -15.210 "
      "-15.320 -15.430 -15.540 -15.650 -15.760 -15.870 -15.980 -16.090 -16.200 -16.310 -16.420 -16.530 -16.640 -16.750 "
      "-16.860 -16.970 -17.080 -17.190",
      "match reference db: -12.500 -12.200 -11.900 -11.600 -11.300 -11.000 -10.700 -10.400 -10.100 -9.800 -9.500 "
      "-9.200 -8.900 -8.600 -8.300 -8.000 -7.700 -7.400 -7.100 -6.800 -6.500 -6.200 -5.900 -5.600 -5.300 -5.000 -4.700 "
      "-4.400 -4.100 -200.000",
      "match raw db: 1.500 1.910 2.320 2.730 3.140 3.550 3.960 4.370 4.780 5.190 5.600 6.010 6.420 6.830 7.240 7.650 "
      "8.060 8.470 8.880 9.290 9.700 10.110 10.520 10.930 11.340 11.750 12.160 12.570 12.980 -182.810",
      "match curve db: -6.000 -5.630 -5.260 -4.890 -4.520 -4.150 -3.780 -3.410 -3.040 -2.670 -2.300 -1.930 -1.560 "
      "-1.190 -0.820 -0.450 -0.080 0.290 0.660 1.030 1.400 1.770 2.140 2.510 2.880 3.000 3.000 3.000 3.000 3.000",
      "match binds: - boost cut - boost cut - boost cut - boost cut - boost cut - boost cut - boost cut - boost cut - "
      "boost cut - boost cut",
      "match applied db: -3.000 -2.815 -2.630 -2.445 -2.260 -2.075 -1.890 -1.705 -1.520 -1.335 -1.150 -0.965 -0.780 "
      "-0.595 -0.410 -0.225 -0.040 0.145 0.330 0.515 0.700 0.885 1.070 1.255 1.440 1.500 1.500 1.500 1.500 1.500",
      "match gains db: -3.300 -3.097 -2.893 -2.690 -2.486 -2.283 -2.079 -1.876 -1.672 -1.469 -1.265 -1.061 -0.858 "
      "-0.655 -0.451 -0.248 -0.044 0.160 0.363 0.567 0.770 0.973 1.177 1.381 1.584 1.650 1.650 1.650 1.650 0.000",
      "match predicted db: -13.900 -14.010 -14.120 -14.230 -14.340 -14.450 -14.560 -14.670 -14.780 -14.890 -15.000 "
      "-15.110 -15.220 -15.330 -15.440 -15.550 -15.660 -15.770 -15.880 -15.990 -16.100 -16.210 -16.320 -16.430 -16.540 "
      "-16.650 -16.760 -16.870 -16.980 -17.090",
      "match grid hz: 121 points, 20.0 \u2026 20000.0",
      "match realised db: -0.000 -0.590 -0.580 -0.570 -0.560 -0.550 -0.540 -0.530 -0.520 -0.510 -0.500 -0.490 -0.480 "
      "-0.470 -0.460 -0.450 -0.440 -0.430 -0.420 -0.410 -0.400 -0.390 -0.380 -0.370 -0.360 -0.350 -0.340 -0.330 -0.320 "
      "-0.310 -0.300 -0.290 -0.280 -0.270 -0.260 -0.250 -0.240 -0.230 -0.220 -0.210 -0.200 -0.190 -0.180 -0.170 -0.160 "
      "-0.150 -0.140 -0.130 -0.120 -0.110 -0.100 -0.090 -0.080 -0.070 -0.060 -0.050 -0.040 -0.030 -0.020 -0.010 0.000 "
      "0.010 0.020 0.030 0.040 0.050 0.060 0.070 0.080 0.090 0.100 0.110 0.120 0.130 0.140 0.150 0.160 0.170 0.180 "
      "0.190 0.200 0.210 0.220 0.230 0.240 0.250 0.260 0.270 0.280 0.290 0.300 0.310 0.320 0.330 0.340 0.350 0.360 "
      "0.370 0.380 0.390 0.400 0.410 0.420 0.430 0.440 0.450 0.460 0.470 0.480 0.490 0.500 0.510 0.520 0.530 0.540 "
      "0.550 0.560 0.570 0.580 0.590 0.600",
  };
  EXPECT_EQ(match_report(m), want);
}

TEST(MatchReport, SelectionPhrases) {
  SpectrumSelection drop = drop_selection(42.04);
  SpectrumSelection widened;
  widened.mode = SelectionMode::drop_widened;
  widened.selected_seconds = 31.63;
  SpectrumSelection short_whole;
  short_whole.is_short = true;
  short_whole.active_seconds = 2.04;
  short_whole.fell_back = true;  // short is read first
  SpectrumSelection fell_back;
  fell_back.fell_back = true;
  fell_back.active_seconds = 15.24;
  fell_back.drop_seconds = 3.71;
  EXPECT_EQ(measured_on_words(drop), "drop 42.0 s");
  // The widened phrase prints selected_seconds, rounded to one decimal.
  EXPECT_EQ(measured_on_words(widened), "drop widened to 9 dB 31.6 s");
  EXPECT_EQ(measured_on_words(short_whole), "whole 2.0 s (short)");
  EXPECT_EQ(measured_on_words(fell_back), "whole 15.2 s (drop 3.7 s, under 20)");
}

TEST(MatchCurve, ACloneOwnsItsLists) {
  const MatchResult r = match_curve(pink_mix(44100.0), shaped_reference(pink_mix(44100.0).levels_db),
                                    drop_selection(25.0), 0.7, 44100.0, 1.0);
  // clone_match_curve must give a deep copy: the same report text, separate vector storage, and
  // writes to the copy that never reach the original.
  MatchCurve copy = clone_match_curve(r.curve);
  EXPECT_EQ(match_report(copy), match_report(r.curve));
  EXPECT_NE(copy.grid_hz.data(), r.curve.grid_hz.data());
  copy.realised_db[3] = 99.0;
  EXPECT_NE(r.curve.realised_db[3], 99.0);
}

}  // namespace
}  // namespace morva

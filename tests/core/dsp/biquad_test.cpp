/*
 * Checks the biquad design functions against coefficients computed in Python: scipy's Butterworth
 * sections and the cookbook high shelf. It also checks power_response at the cutoff, at DC and at
 * Nyquist, and compares filtering with ffmpeg's double-precision biquads. The step tests pin the
 * rule that a stored output below 1e-30 in magnitude is flushed to zero while the returned sample
 * stays exact. They also check that filtering block by block matches one pass and that a copied
 * section resumes where it was copied.
 */
#include "core/dsp/biquad.hpp"
#include "core/dsp/shelf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// One design point: frequency and sample rate drive every design, gain and Q only the shelf.
struct DesignCase {
  double freq_hz;
  double sample_rate;
  double gain_db;  // shelf only
  double q;        // shelf only
};

// Ranges from 20 Hz at 192 kHz up to 15 kHz at 32 kHz, close to Nyquist.
constexpr DesignCase kDesignCases[] = {{150.0, 44100.0, -3.0, 0.7071067811865476},
                                       {250.0, 48000.0, -6.0, 0.7071067811865476},
                                       {2000.0, 44100.0, -1.25, 0.5},
                                       {6000.0, 44100.0, -4.5, 0.7071067811865476},
                                       {6000.0, 96000.0, 2.0, 1.2},
                                       {20.0, 192000.0, -0.01, 0.7071067811865476},
                                       {15000.0, 32000.0, -6.0, 0.7071067811865476}};

// Butterworth sections from scipy, and the RBJ cookbook high shelf written out in numpy.
constexpr const char* kDesignOracle = R"PY(
import sys, numpy as np
from scipy import signal
vals = list(map(float, sys.argv[1:]))
for i in range(0, len(vals), 4):
    f, fs, g, q = vals[i:i+4]
    for kind in ('lowpass', 'highpass'):
        sos = signal.butter(2, f, btype=kind, fs=fs, output='sos')[0]
        print(' '.join(repr(float(v)) for v in (sos[0], sos[1], sos[2], sos[4], sos[5])))
    A = 10 ** (g / 40); w0 = 2 * np.pi * f / fs; al = np.sin(w0) / (2 * q); c = np.cos(w0)
    a0 = (A + 1) - (A - 1) * c + 2 * np.sqrt(A) * al
    b = [A * ((A + 1) + (A - 1) * c + 2 * np.sqrt(A) * al), -2 * A * ((A - 1) + (A + 1) * c),
         A * ((A + 1) + (A - 1) * c - 2 * np.sqrt(A) * al)]
    a = [2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - 2 * np.sqrt(A) * al]
    print(' '.join(repr(float(v / a0)) for v in b + a))
)PY";

// Compares in the order the oracle prints: b0, b1, b2, a1, a2.
void expect_coefficients(const Biquad& s, const double* want, double tolerance) {
  EXPECT_NEAR(s.b0, want[0], tolerance);
  EXPECT_NEAR(s.b1, want[1], tolerance);
  EXPECT_NEAR(s.b2, want[2], tolerance);
  EXPECT_NEAR(s.a1, want[3], tolerance);
  EXPECT_NEAR(s.a2, want[4], tolerance);
}

TEST(BiquadDesign, MatchesScipyButterworthAndTheCookbookShelf) {
  std::vector<std::string> args;
  for (const DesignCase& c : kDesignCases) {
    // fmt's "{}" writes the shortest text that round-trips, so Python parses exactly the doubles
    // used here.
    for (double v : {c.freq_hz, c.sample_rate, c.gain_db, c.q}) args.push_back(fmt::format("{}", v));
  }
  const test::CommandResult run = test::run_python(kDesignOracle, args);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<double> want = test::parse_numbers(run.output);
  // Fifteen numbers per case: three designs of five coefficients each.
  ASSERT_EQ(want.size(), std::size(kDesignCases) * 15);
  for (std::size_t i = 0; i < std::size(kDesignCases); ++i) {
    const DesignCase& c = kDesignCases[i];
    SCOPED_TRACE(testing::Message() << c.freq_hz << " Hz at " << c.sample_rate);
    const double* w = want.data() + i * 15;
    expect_coefficients(design_low_pass(c.freq_hz, c.sample_rate), w, 1e-12);
    expect_coefficients(design_high_pass(c.freq_hz, c.sample_rate), w + 5, 1e-12);
    expect_coefficients(design_high_shelf(c.freq_hz, c.q, c.gain_db, c.sample_rate), w + 10, 1e-12);
    // The all-pass shares the Butterworth poles, its numerator their mirror image.
    const Biquad ap = design_all_pass(c.freq_hz, c.sample_rate);
    // For poles a1, a2 the numerator is the reversed denominator, {a2, a1, 1}, and the denominator
    // stays {a1, a2}.
    const double mirrored[] = {w[4], w[3], 1.0, w[3], w[4]};
    expect_coefficients(ap, mirrored, 1e-12);
  }
}

TEST(BiquadDesign, PowerResponseOfTheButterworthPairIsHalfAtTheCutoff) {
  for (double fs : {44100.0, 48000.0, 96000.0}) {
    // The closed form cancels near DC, so it holds to about 1e-11 there.
    EXPECT_NEAR(power_response(design_low_pass(1000.0, fs), 1000.0, fs), 0.5, 1e-10);
    EXPECT_NEAR(power_response(design_high_pass(1000.0, fs), 1000.0, fs), 0.5, 1e-10);
    // A low-pass passes DC at unit power.
    EXPECT_NEAR(power_response(design_low_pass(1000.0, fs), 0.0, fs), 1.0, 1e-10);
    // A -6 dB shelf at Nyquist has power 10^(-6/10) = 10^(-0.6), about 0.251.
    EXPECT_NEAR(power_response(design_high_shelf(6000.0, kShelfQ, -6.0, fs), fs / 2, fs), std::pow(10.0, -0.6), 1e-9);
  }
}

// Runs a mono float64 signal through an ffmpeg audio filter in double precision.
std::vector<double> ffmpeg_filter(const std::vector<double>& input, double sample_rate, const std::string& filter) {
  test::TempDir dir;
  test::write_f64(dir / "in.raw", input);
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f f64le -ar " +
                              std::to_string(static_cast<int>(sample_rate)) + " -ac 1 -i " +
                              test::shell_quote((dir / "in.raw").string()) + " -af " + test::shell_quote(filter) +
                              " -f f64le -y " + test::shell_quote((dir / "out.raw").string());
  const test::CommandResult run = test::run_command(command);
  if (run.exit_code != 0) ADD_FAILURE() << run.output;
  return test::read_f64(dir / "out.raw");
}

TEST(BiquadFiltering, AgreesWithFfmpegDoublePrecisionBiquads) {
  // The comparison needs the ffmpeg binary on PATH; without it the test is skipped, not failed.
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const double fs = 44100.0;
  const std::vector<double> noise = test::white_noise(0.25, fs, 2.0, 11);
  struct Case {
    const char* filter;
    Biquad section;
  };
  // ffmpeg's q width gives alpha = sin(w0) / (2 q): with q = 1/√2 the same alpha as sin(w0) / √2.
  // Its `highshelf` is the cookbook shelf; ffmpeg 5.1's `treble` is a different design at the same
  // frequency and is not comparable.
  const Case cases[] = {
      {"lowpass=f=1000:t=q:w=0.7071067811865476:p=2:a=di:r=f64", design_low_pass(1000.0, fs)},
      {"lowpass=f=150:t=q:w=0.7071067811865476:p=2:a=di:r=f64", design_low_pass(150.0, fs)},
      {"highpass=f=250:t=q:w=0.7071067811865476:p=2:a=di:r=f64", design_high_pass(250.0, fs)},
      {"highpass=f=2000:t=q:w=0.7071067811865476:p=2:a=di:r=f64", design_high_pass(2000.0, fs)},
      {"highshelf=f=6000:t=q:w=0.7071067811865476:g=-4.5:p=2:a=di:r=f64",
       design_high_shelf(6000.0, 0.7071067811865476, -4.5, fs)},
      {"highshelf=f=6000:t=q:w=0.7071067811865476:g=-6:p=2:a=di:r=f64",
       design_high_shelf(6000.0, 0.7071067811865476, -6.0, fs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::vector<double> ours = noise;
    Biquad section = c.section;
    section.filter(ours);
    const std::vector<double> theirs = ffmpeg_filter(noise, fs, c.filter);
    ASSERT_EQ(theirs.size(), ours.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - theirs[i]));
    // The largest absolute sample difference over the whole noise run must stay below 1e-9.
    EXPECT_LT(worst, 1e-9);
  }
}

// Trace: 8e-30 halves to 4e-30, 2e-30 and 1e-30, which is kept because only magnitudes below 1e-30
// flush; the next output 5e-31 is returned but stored as 0, while y2 keeps the 1e-30 it shifted
// from y1.
TEST(BiquadStep, FlushesTheStoredOutputButReturnsItUnchanged) {
  // y = x + 0.5·y1: a pure decay once the input stops.
  Biquad s;
  s.b0 = 1.0;
  s.a1 = -0.5;
  EXPECT_EQ(s.step(8e-30), 8e-30);
  EXPECT_EQ(s.y1, 8e-30);
  EXPECT_EQ(s.step(0.0), 4e-30);
  EXPECT_EQ(s.step(0.0), 2e-30);
  EXPECT_EQ(s.step(0.0), 1e-30);
  EXPECT_EQ(s.y1, 1e-30);  // exactly 1e-30 is kept
  EXPECT_EQ(s.step(0.0), 5e-31);
  EXPECT_EQ(s.y1, 0.0);
  EXPECT_EQ(s.y2, 1e-30);
  // With y1 flushed, a2 = 0 and no input, the output is exactly 0.
  EXPECT_EQ(s.step(0.0), 0.0);
  // Negative values flush the same way; inputs are kept as they came.
  EXPECT_EQ(s.step(-9e-31), -9e-31);
  EXPECT_EQ(s.y1, 0.0);
  EXPECT_EQ(s.x1, -9e-31);
}

// A 100 Hz low-pass decays slowly, so 200000 samples carry the impulse tail through the flush
// threshold; every output must be either normal or exactly zero.
TEST(BiquadStep, AnImpulseTailEndsInExactZerosNotDenormals) {
  Biquad s = design_low_pass(100.0, 44100.0);
  std::vector<double> x(200000, 0.0);
  x[0] = 1.0;
  s.filter(x);
  EXPECT_EQ(s.y1, 0.0);
  EXPECT_EQ(s.y2, 0.0);
  EXPECT_EQ(x.back(), 0.0);
  for (double v : x) EXPECT_FALSE(std::fpclassify(v) == FP_SUBNORMAL);
}

// Splits the signal into blocks of 1000, 7 and the rest; the outputs must match one pass element
// for element.
TEST(BiquadStep, BlockByBlockEqualsOnePassAndCopiesAreIndependent) {
  const std::vector<double> noise = test::white_noise(0.3, 48000.0, 0.5, 3);
  Biquad whole = design_high_shelf(6000.0, kShelfQ, -3.0, 48000.0);
  Biquad blocks = whole;
  std::vector<double> a = noise;
  whole.filter(a);
  std::vector<double> b = noise;
  std::span<double> all(b);
  // subspan filters in place, so b ends up holding all three blocks' outputs.
  blocks.filter(all.subspan(0, 1000));
  Biquad checkpoint = blocks;
  blocks.filter(all.subspan(1000, 7));
  blocks.filter(all.subspan(1007));
  EXPECT_EQ(a, b);
  // The copy resumes from where it was taken.
  std::vector<double> c(noise.begin() + 1000, noise.end());
  checkpoint.filter(c);
  // c starts at the copy point, so the copy's output must equal the one-pass output from sample
  // 1000 on.
  EXPECT_TRUE(std::equal(c.begin(), c.end(), a.begin() + 1000));
}

}  // namespace
}  // namespace morva

/*
 * Tests the third-octave peaking design and the MatchEq cascade built from it. Section
 * coefficients and magnitudes are checked against a numpy oracle, and the whole cascade's impulse
 * response against scipy, both run through test::run_python on raw doubles in a temporary
 * directory. Further tests check which bands are dropped near Nyquist, and that constructing a
 * MatchEq clamps the caller's gain array in place. Processing is expected to match running each
 * non-zero band's section over the whole signal in turn, bit for bit, for any block sizes and for
 * a copy taken mid-stream.
 */
#include "core/dsp/match_eq.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using Gains = std::array<double, kThirdOctaveBands>;

// The peaking design written out in numpy from the centres 1000·2^(k/3); for each section given,
// its coefficients and the magnitude in dB of the section we designed at its centre, at 0 Hz and at
// Nyquist (H evaluated on the unit circle with numpy's polynomial evaluation).
constexpr const char* kPeakingOracle = R"PY(
import sys, numpy as np
d = sys.argv[1]
rows = np.fromfile(d + '/sections.raw').reshape(-1, 8)   # fs, band, gain, b0, b1, b2, a1, a2
def mag_db(b, a, w):
    z = np.exp(-1j * w)
    return 20 * np.log10(abs(np.polyval(b[::-1], z)) / abs(np.polyval(a[::-1], z)))
for fs, band, g, *ours in rows:
    fc = 1000 * 2 ** ((band - 17) / 3)
    w = 2 * np.pi * fc / fs
    al = np.sin(w) * np.sinh(np.log(2) / 2 * (1 / 3) * w / np.sin(w))
    A = 10 ** (g / 40)
    a0 = 1 + al / A
    mine = [(1 + al * A) / a0, -2 * np.cos(w) / a0, (1 - al * A) / a0, -2 * np.cos(w) / a0, (1 - al / A) / a0]
    b = np.array(ours[:3]); a = np.array([1.0] + ours[3:])
    print(' '.join(repr(float(v)) for v in mine + [mag_db(b, a, w), mag_db(b, a, 0.0), mag_db(b, a, np.pi)]))
)PY";

// Every band kept at each of four rates gets a gain chosen by band % 3: +12, -12, or -2.75 +
// 0.5·band. For example, band 5 gets -0.25 dB and band 29 gets 11.75 dB, so small, large, positive
// and negative gains all appear.
TEST(DesignPeaking, MeetsItsGainAtTheCentreAndIsFlatAtTheEnds) {
  struct Case {
    double fs;
    std::size_t band;
    double gain_db;
  };
  std::vector<Case> cases;
  for (double fs : {32000.0, 44100.0, 48000.0, 96000.0}) {
    for (std::size_t band = 0; band < kThirdOctaveBands; ++band) {
      if (!match_band_kept(fs, band)) continue;
      cases.push_back({fs, band, band % 3 == 0 ? 12.0 : (band % 3 == 1 ? -12.0 : -2.75 + 0.5 * double(band))});
    }
  }
  // Eight doubles per case, in the order the oracle's reshape(-1, 8) unpacks them: fs, band, gain,
  // then our five coefficients.
  std::vector<double> rows;
  for (const Case& c : cases) {
    const Biquad h = design_peaking(c.fs, c.band, c.gain_db);
    for (double v : {c.fs, double(c.band), c.gain_db, h.b0, h.b1, h.b2, h.a1, h.a2}) rows.push_back(v);
  }
  test::TempDir dir;
  test::write_f64(dir / "sections.raw", rows);
  const test::CommandResult run = test::run_python(kPeakingOracle, {dir.path().string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The oracle prints eight numbers per case: its five coefficients, then our section's magnitude
  // at the centre, at 0 Hz and at Nyquist. The size check below guards the w[0..7] reads.
  const std::vector<double> want = test::parse_numbers(run.output);
  ASSERT_EQ(want.size(), cases.size() * 8);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "band " << c.band << " at " << c.fs << " Hz, " << c.gain_db << " dB");
    const double* w = want.data() + 8 * i;
    // The section is designed again rather than stored, so this relies on design_peaking giving
    // the same coefficients for the same arguments.
    const Biquad h = design_peaking(c.fs, c.band, c.gain_db);
    EXPECT_NEAR(h.b0, w[0], 1e-12);
    EXPECT_NEAR(h.b1, w[1], 1e-12);
    EXPECT_NEAR(h.b2, w[2], 1e-12);
    EXPECT_NEAR(h.a1, w[3], 1e-12);
    EXPECT_NEAR(h.a2, w[4], 1e-12);
    // At its centre frequency a section must give exactly the requested gain.
    EXPECT_NEAR(w[5], c.gain_db, 1e-9);
    // Near DC both polynomials nearly cancel (1 − cos ω is about 1e-6 for the lowest band at 96 kHz).
    EXPECT_NEAR(w[6], 0.0, 1e-8);
    EXPECT_NEAR(w[7], 0.0, 1e-9);
  }
}

// With 0 dB, A = 10^0 = 1, so the numerator and denominator of the design coincide. The test
// expects exact equality, not closeness.
TEST(DesignPeaking, ZeroGainIsTheIdentity) {
  const Biquad h = design_peaking(44100.0, 17, 0.0);
  EXPECT_EQ(h.b0, 1.0);
  EXPECT_EQ(h.b1, h.a1);
  EXPECT_EQ(h.b2, h.a2);
}

TEST(MatchEqBands, BandsAtOrAboveNyquistAreDropped) {
  // At 32 kHz the 16 kHz band's upper edge (17959 Hz) lies above 16 kHz; the 12.7 kHz band's does not.
  EXPECT_FALSE(match_band_kept(32000.0, 29));
  EXPECT_TRUE(match_band_kept(32000.0, 28));
  for (double fs : {44100.0, 48000.0}) {
    for (std::size_t b = 0; b < kThirdOctaveBands; ++b) EXPECT_TRUE(match_band_kept(fs, b)) << b << " at " << fs;
  }
  // A zero or NaN rate must drop every band; with NaN, a comparison like the oracle's fs·0.5 >
  // edge is false.
  EXPECT_FALSE(match_band_kept(0.0, 0));
  EXPECT_FALSE(match_band_kept(std::numeric_limits<double>::quiet_NaN(), 0));

  // The constructor writes back into the caller's array: the dropped band 29 is zeroed there and
  // in gains_db(), while kept band 28 is untouched.
  Gains gains{};
  gains[28] = 4.0;
  gains[29] = 6.0;
  MatchEq eq(gains, 32000.0, 1);
  EXPECT_EQ(gains[29], 0.0);
  EXPECT_EQ(gains[28], 4.0);
  EXPECT_EQ(eq.gains_db()[29], 0.0);

  // A dropped band alone leaves the audio as it was.
  Gains only_dropped{};
  only_dropped[29] = 6.0;
  MatchEq flat(only_dropped, 32000.0, 1);
  std::vector<double> x = test::white_noise(0.2, 32000.0, 0.1, 3);
  const std::vector<double> before = x;
  double* channels[] = {x.data()};
  flat.process({channels, x.size()});
  // Whole-vector equality: a dropped band must not even round the samples.
  EXPECT_EQ(x, before);
}

// Gains are clamped to ±12 dB; +inf saturates to 12, while NaN becomes 0 and leaves its band flat.
TEST(MatchEqBands, GainsAreClampedAndWrittenBack) {
  Gains gains{};
  gains[17] = 20.0;
  gains[3] = -30.0;
  gains[5] = 7.5;
  gains[9] = std::numeric_limits<double>::quiet_NaN();
  gains[10] = std::numeric_limits<double>::infinity();
  const MatchEq eq(gains, 44100.0, 2);
  EXPECT_EQ(gains[17], 12.0);
  EXPECT_EQ(gains[3], -12.0);
  EXPECT_EQ(gains[5], 7.5);
  EXPECT_EQ(gains[9], 0.0);  // a NaN would silence nothing and corrupt everything: flat
  EXPECT_EQ(gains[10], 12.0);
  EXPECT_EQ(eq.gains_db(), gains);
  EXPECT_EQ(eq.sample_rate(), 44100.0);
  EXPECT_EQ(eq.channel_count(), 2u);
  EXPECT_EQ(eq.latency_frames(), 0u);
}

// A gain on every band, both signs, as a reference match leaves them.
Gains varied_gains() {
  Gains g{};
  // Alternating signs with magnitude 0.3 + 0.37·b: band 3 gets -1.41 dB and band 28 gets +10.66
  // dB, all inside the ±12 dB clamp.
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) g[b] = (b % 2 == 0 ? 1.0 : -1.0) * (0.3 + 0.37 * double(b));
  // A zero gain exercises the path where a band is skipped.
  g[12] = 0.0;  // one band idle
  return g;
}

std::vector<std::vector<double>> noise_channels(std::size_t count, double seconds) {
  std::vector<std::vector<double>> channels;
  for (std::size_t c = 0; c < count; ++c) {
    // Seeds 10 + c give each channel its own noise.
    std::vector<double> x = test::white_noise(0.25, 44100.0, seconds, 10 + c);
    // An impulse and a long silence: the low sections ring down through the 1e-30 flush.
    x.push_back(c % 2 == 0 ? 1.0 : -0.5);
    // 400000 zeros, about 9 s at 44.1 kHz, appended after the impulse.
    x.resize(x.size() + 400000, 0.0);
    channels.push_back(std::move(x));
  }
  return channels;
}

// Cycles through sizes, clipping the last block to what remains. A size of 0 makes an empty call
// and moves on to the next size. planar_view reuses one pointer vector across calls.
void run_in_blocks(MatchEq& eq, std::vector<std::vector<double>>& channels, const std::vector<std::size_t>& sizes) {
  std::vector<double*> pointers;
  std::size_t start = 0;
  for (std::size_t i = 0; start < channels[0].size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], channels[0].size() - start);
    eq.process(planar_view(channels, pointers, start, n));
    start += n;
  }
}

TEST(MatchEqProcess, EqualsTheBandsRunOneAfterAnotherBitForBit) {
  for (std::size_t channel_count : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << channel_count << " channels");
    std::vector<std::vector<double>> channels = noise_channels(channel_count, 0.5);
    std::vector<std::vector<double>> expected = channels;
    Gains gains = varied_gains();
    MatchEq eq(gains, 44100.0, channel_count);
    // One 44100-frame block size over a longer signal, so several calls are made, the last one
    // shorter.
    run_in_blocks(eq, channels, {44100});
    // Each channel through each band with a gain, the whole signal at a time, band after band.
    for (auto& x : expected) {
      for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
        if (gains[b] == 0.0) continue;
        Biquad section = design_peaking(44100.0, b, gains[b]);
        section.filter(x);
      }
    }
    for (std::size_t c = 0; c < channel_count; ++c) {
      // memcmp compares bit patterns, which also tells -0.0 from 0.0, where == would not.
      ASSERT_EQ(std::memcmp(channels[c].data(), expected[c].data(), channels[c].size() * sizeof(double)), 0);
    }
  }
}

// The reference takes the whole signal in one call. The size lists cover single frames, an
// irregular mix that includes an empty block, and whole seconds.
TEST(MatchEqProcess, AnyBlockSizesGiveTheSameBits) {
  const std::vector<std::vector<double>> input = noise_channels(2, 0.3);
  Gains gains = varied_gains();
  std::vector<std::vector<double>> whole = input;
  MatchEq one(gains, 44100.0, 2);
  run_in_blocks(one, whole, {whole[0].size()});
  for (const std::vector<std::size_t>& sizes :
       std::vector<std::vector<std::size_t>>{{1}, {7, 4410, 1, 0, 999}, {44100}}) {
    std::vector<std::vector<double>> blocks = input;
    MatchEq eq(gains, 44100.0, 2);
    run_in_blocks(eq, blocks, sizes);
    EXPECT_EQ(blocks, whole);
  }
}

TEST(MatchEqProcess, ACopyContinuesExactlyAsTheOriginal) {
  std::vector<std::vector<double>> a = noise_channels(2, 0.2);
  Gains gains = varied_gains();
  MatchEq eq(gains, 48000.0, 2);
  std::vector<double*> pointers;
  eq.process(planar_view(a, pointers, 0, 5000));
  // The copy is taken after 5000 frames; both objects then get identical data and must carry
  // identical filter state.
  MatchEq checkpoint = eq;
  std::vector<std::vector<double>> b = a;
  eq.process(planar_view(a, pointers, 5000, a[0].size() - 5000));
  checkpoint.process(planar_view(b, pointers, 5000, b[0].size() - 5000));
  EXPECT_EQ(a, b);
}

TEST(MatchEqProcess, AllGainsZeroLeavesTheAudioUntouched) {
  std::vector<std::vector<double>> channels = noise_channels(2, 0.1);
  const auto before = channels;
  Gains gains{};
  // -0.0 compares equal to 0.0, so this band must count as idle too.
  gains[4] = -0.0;
  MatchEq eq(gains, 44100.0, 2);
  run_in_blocks(eq, channels, {512});
  EXPECT_EQ(channels, before);
}

// The cascade of the sections designed in numpy, run by scipy over an impulse.
constexpr const char* kCascadeOracle = R"PY(
import sys, numpy as np
from scipy import signal
d, fs = sys.argv[1], float(sys.argv[2])
gains = np.fromfile(d + '/gains.raw')
sos = []
for band, g in enumerate(gains):
    fc = 1000 * 2 ** ((band - 17) / 3)
    if g == 0 or not fs * 0.5 > fc * 2 ** (1 / 6): continue
    w = 2 * np.pi * fc / fs
    al = np.sin(w) * np.sinh(np.log(2) / 2 * (1 / 3) * w / np.sin(w))
    A = 10 ** (g / 40)
    a0 = 1 + al / A
    sos.append([(1 + al * A) / a0, -2 * np.cos(w) / a0, (1 - al * A) / a0, 1.0, -2 * np.cos(w) / a0, (1 - al / A) / a0])
x = np.zeros(int(sys.argv[3])); x[0] = 1.0
signal.sosfilt(np.array(sos), x).tofile(d + '/y.raw')
)PY";

// At 32 kHz band 29 is dropped by both sides: the oracle skips any band whose upper edge
// fc·2^(1/6) is not below fs/2.
TEST(MatchEqProcess, ImpulseResponseAgreesWithScipy) {
  for (double fs : {32000.0, 44100.0, 96000.0}) {
    SCOPED_TRACE(fs);
    Gains gains = varied_gains();
    gains[29] = 5.0;  // dropped at 32 kHz
    MatchEq eq(gains, fs, 1);
    std::vector<double> x(1 << 16, 0.0);
    x[0] = 1.0;
    double* channels[] = {x.data()};
    eq.process({channels, x.size()});

    test::TempDir dir;
    test::write_f64(dir / "gains.raw", std::vector<double>(gains.begin(), gains.end()));
    const test::CommandResult run =
        test::run_python(kCascadeOracle, {dir.path().string(), fmt::format("{}", fs), fmt::format("{}", x.size())});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::vector<double> y = test::read_f64(dir / "y.raw");
    ASSERT_EQ(y.size(), x.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
    // A tolerance rather than exact equality, since scipy's sosfilt may order its arithmetic
    // differently.
    EXPECT_LT(worst, 1e-11);
  }
}

#ifndef NDEBUG
// Built only without NDEBUG, where asserts are active. A one-channel block given to a two-channel
// equaliser is expected to terminate the process.
TEST(MatchEqProcessDeathTest, AMonoBlockForAStereoEqualiserIsAProgrammingError) {
  Gains gains = varied_gains();
  MatchEq eq(gains, 44100.0, 2);
  std::vector<double> mono(64, 0.5);
  double* channels[] = {mono.data()};
  EXPECT_DEATH(eq.process({channels, mono.size()}), "");
}
#endif

}  // namespace
}  // namespace morva

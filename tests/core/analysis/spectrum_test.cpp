/*
 * Checks the third-octave measurement against its definition: the band centres, edges and groups,
 * a one-pass numpy form of the whole pipeline, and signals whose band powers can be worked out by
 * hand. Each spectrum test builds an AudioBuffer and calls third_octave_spectrum. It then reads
 * the returned selection figures, per-bin spectrum, band powers, band levels and three group
 * shares. Frames whose power falls below -70 dB, or that hold a non-finite sample, take no part,
 * and the loudest stretch is chosen by the rules the numpy script spells out. apply_band_shares is
 * checked last, on a spectrum already measured.
 */
#include "core/analysis/spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/same_bits.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using test::db_amp;

// At this rate the transform is the smallest power of two at or above 0.6 × 44100 = 26460, so
// 32768 points.
constexpr double kFs = 44100.0;
// Frames advance by half the transform, 16384 samples or about 0.37 s.
constexpr double kHopSeconds = 16384.0 / kFs;

// Converts the level in dB to an amplitude with db_amp and makes pink noise at 44.1 kHz.
std::vector<double> pink(double db, double seconds, std::uint64_t seed) {
  return test::pink_noise(db_amp(db), kFs, seconds, seed);
}

// Stereo pink noise made of stretches of the given level and length.
AudioBuffer stretches(std::initializer_list<std::pair<double, double>> level_db_and_seconds) {
  // Each stretch takes a fresh seed per channel (1 and 2 for the first, 3 and 4 for the next), so
  // left and right never carry the same noise.
  std::vector<double> left, right;
  std::uint64_t seed = 1;
  for (const auto& [db, seconds] : level_db_and_seconds) {
    left = test::concat(left, pink(db, seconds, seed++));
    right = test::concat(right, pink(db, seconds, seed++));
  }
  return test::stereo(left, right, kFs);
}

// There are 30 bands, k from -17 to 12 around 1000 Hz; edge b is the lower edge of band b and edge
// 30 is the top of band 29. Lookups are half-open: a frequency on an edge belongs to the band
// above it, and anything below edge 0, at or above edge 30, or NaN has no band.
TEST(ThirdOctaveBands, CentresEdgesAndGroups) {
  const auto centres = third_octave_centres();
  for (int k = -17; k <= 12; ++k) EXPECT_EQ(centres[k + 17], 1000.0 * std::pow(2.0, k / 3.0)) << k;
  EXPECT_EQ(centres[0], 19.68626640460739);
  EXPECT_EQ(centres[1], 24.803141437003124);
  EXPECT_EQ(centres[2], 31.25);
  EXPECT_EQ(centres[17], 1000.0);
  EXPECT_EQ(centres[28], 12699.208415745596);
  EXPECT_EQ(centres[29], 16000.0);

  const auto edges = third_octave_edges();
  EXPECT_EQ(edges[0], 17.53846950483395);
  EXPECT_EQ(edges[30], 17959.39277294997);
  for (std::size_t b = 0; b < 30; ++b) EXPECT_EQ(edges[b], centres[b] * std::pow(2.0, -1.0 / 6.0));

  // The groups hold 11, 9 and 10 bands: bands 0–10, 11–19 and 20–29.
  for (std::size_t b = 0; b < 30; ++b) EXPECT_EQ(third_octave_group(b), b <= 10 ? 0u : b <= 19 ? 1u : 2u) << b;

  EXPECT_FALSE(third_octave_band_of(std::nextafter(edges[0], 0.0)));
  EXPECT_EQ(third_octave_band_of(edges[0]), 0u);
  EXPECT_EQ(third_octave_band_of(1000.0), 17u);
  EXPECT_EQ(third_octave_band_of(edges[17]), 17u);
  EXPECT_EQ(third_octave_band_of(std::nextafter(edges[17], 0.0)), 16u);
  EXPECT_EQ(third_octave_band_of(std::nextafter(edges[30], 0.0)), 29u);
  EXPECT_FALSE(third_octave_band_of(edges[30]));
  EXPECT_FALSE(third_octave_band_of(std::numeric_limits<double>::quiet_NaN()));
}

// The measurement in its plain one-pass form: every frame transformed and kept, then averaged.
const char* kNumpyThirdOctave = R"(
import sys, numpy as np
fs = float(sys.argv[2]); C = int(sys.argv[3])
x = np.fromfile(sys.argv[1], '<f8').reshape(C, -1); L = x.shape[1]
E = 1
while E < 0.6 * fs: E *= 2
short = L < 4 * E
N = min(E, max(2, 1 << (L.bit_length() - 1))) if short else E
H = N - N // 2
F = (L - N) // H + 1 if L >= N else 1
w = 0.5 - 0.5 * np.cos(6.283185307179586 * np.arange(N) / N)
c = 1.0 / np.sum(w) ** 2; t = np.sum(w * w)
power = np.zeros(F); spectra = np.zeros((F, N // 2 + 1))
for ch in range(C):
    for i in range(F):
        seg = x[ch, i * H:i * H + N]
        y = np.zeros(N); y[:len(seg)] = seg
        y = (y - seg.mean()) * w
        power[i] += np.sum(y * y) / t
        p = c * np.abs(np.fft.rfft(y)) ** 2
        p[1:-1] *= 2
        spectra[i] += p
with np.errstate(divide='ignore'):
    level = np.where(power > 0, 10 * np.log10(power), -np.inf)
active = level >= -70
v = np.sort(level[active]); n = len(v); r = (n - 1) * 0.95; i = int(np.floor(r)); j = min(i + 1, n - 1)
p95 = v[i] + (r - i) * (v[j] - v[i])
loud = active & (level >= p95 - 6)
drop_s = loud.sum() * H / fs
widened = active & (level >= p95 - 9)
fell_back = 0
if short: chosen, mode = active, 2
elif drop_s >= 20: chosen, mode = loud, 0
elif widened.sum() * H / fs >= 20: chosen, mode = widened, 1
else: chosen, mode, fell_back = active, 2, 1
mean = spectra[chosen].mean(axis=0)
centres = 1000 * 2.0 ** (np.arange(-17, 13) / 3)
edges = np.append(centres * 2 ** (-1 / 6), centres[-1] * 2 ** (1 / 6))
f = np.arange(N // 2 + 1) * fs / N
inside = (f >= edges[0]) & (f < edges[-1])
band = np.searchsorted(edges, f[inside], side='right') - 1
bands = np.zeros(30); np.add.at(bands, band, mean[inside])
total = bands.sum()
levels = [10 * np.log10(b / total) if b > 0 else -200 for b in bands]
groups = [bands[:11].sum(), bands[11:20].sum(), bands[20:].sum()]
shares = [10 * np.log10(g / total) if g > 0 else -200 for g in groups]
figures = [p95, drop_s, chosen.sum() * H / fs, active.sum() * H / fs, mode, fell_back, int(short), F, active.sum(), N]
mean.astype('<f8').tofile(sys.argv[4])
np.array(figures + levels + shares + list(bands), '<f8').tofile(sys.argv[5])
)";

// 26 s of stereo pink noise at four levels; the -90 dB stretch lies under the -70 dB gate, so its
// frames are inactive. A 440 Hz tone of amplitude 0.1 goes into the left channel only, so the two
// channels carry unequal power.
AudioBuffer varied_stereo() {
  AudioBuffer a = stretches({{-14.0, 9.0}, {-22.0, 8.0}, {-90.0, 3.0}, {-18.0, 6.0}});
  const auto tone = test::sine(440.0, 0.1, kFs, static_cast<double>(count_frames(a)) / kFs);
  for (std::size_t i = 0; i < tone.size(); ++i) a.channels[0][i] += tone[i];
  return a;
}

// Writes each case to a file, runs the numpy form and compares every selection figure, bin, band
// and share with the C++ result.
TEST(ThirdOctaveSpectrum, MatchesTheOnePassFormInNumpy) {
  struct Case {
    const char* name;
    AudioBuffer audio;
  };
  // The cases reach each branch of the length rule: 2 s of mono is 88200 frames, under 4 × 32768
  // and so short, yet still given 32768 points; 20000 frames give a 16384-point transform and a
  // single frame; 48 kHz also gives 32768 points.
  const Case cases[] = {
      {"stereo, level changes", varied_stereo()},
      {"mono, short", test::replicate(pink(-20.0, 2.0, 5), kFs, 1)},
      {"stereo, 20000 frames", stretches({{-20.0, 20000.0 / kFs}})},
      {"three channels at 48 kHz", test::replicate(test::pink_noise(0.1, 48000.0, 25.0, 6), 48000.0, 3)},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::vector<double> interleaved_by_channel;
    // Channels go to the file one after another, which the script's reshape to channels by samples
    // undoes.
    for (const auto& ch : c.audio.channels)
      interleaved_by_channel.insert(interleaved_by_channel.end(), ch.begin(), ch.end());
    test::write_f64(dir / "x", interleaved_by_channel);
    const auto r = test::run_python(
        kNumpyThirdOctave, {(dir / "x").string(), std::to_string(c.audio.sample_rate),
                            std::to_string(c.audio.channels.size()), (dir / "s").string(), (dir / "f").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<double> spectrum = test::read_f64(dir / "s");
    const std::vector<double> f = test::read_f64(dir / "f");
    // The figures file holds 10 selection figures, 30 band levels, 3 group shares and 30 band
    // powers, in that order, so levels start at f[10], shares at f[40] and powers at f[43].
    ASSERT_EQ(f.size(), 10u + 30u + 3u + 30u);

    const auto s = third_octave_spectrum(c.audio);
    ASSERT_TRUE(s) << c.name;
    const SpectrumSelection& sel = s->selection;
    EXPECT_NEAR(sel.p95_db, f[0], 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(sel.drop_seconds, f[1]) << c.name;
    EXPECT_DOUBLE_EQ(sel.selected_seconds, f[2]) << c.name;
    EXPECT_DOUBLE_EQ(sel.active_seconds, f[3]) << c.name;
    EXPECT_EQ(static_cast<int>(sel.mode), static_cast<int>(f[4])) << c.name;
    EXPECT_EQ(sel.fell_back, f[5] != 0.0) << c.name;
    EXPECT_EQ(sel.is_short, f[6] != 0.0) << c.name;
    EXPECT_EQ(s->frames, static_cast<std::uint64_t>(f[7])) << c.name;
    EXPECT_EQ(s->active_frames, static_cast<std::uint64_t>(f[8])) << c.name;
    EXPECT_EQ(s->fft_size, static_cast<std::uint64_t>(f[9])) << c.name;
    EXPECT_EQ(s->sample_rate, c.audio.sample_rate);

    ASSERT_EQ(s->spectrum.size(), spectrum.size()) << c.name;
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
      // The tolerance is relative because bin powers span many decades.
      ASSERT_NEAR(s->spectrum[k], spectrum[k], 1e-9 * std::fabs(spectrum[k])) << c.name << " bin " << k;
    }
    for (std::size_t b = 0; b < 30; ++b) {
      EXPECT_NEAR(s->levels_db[b], f[10 + b], 1e-9) << c.name << " band " << b;
      EXPECT_NEAR(s->powers[b], f[43 + b], 1e-9 * f[43 + b]) << c.name << " band " << b;
    }
    for (std::size_t g = 0; g < 3; ++g) EXPECT_NEAR(s->shares_db[g], f[40 + g], 1e-9) << c.name << " group " << g;
  }
}

// Pink noise puts equal power in each third octave, so each band should hold 1/30 of the total;
// bands centred at 100 Hz or below are not checked.
TEST(ThirdOctaveSpectrum, PinkNoiseHasEqualPowerPerBand) {
  const auto s = third_octave_spectrum(stretches({{-20.0, 30.0}}));
  ASSERT_TRUE(s);
  const double equal_share = 10.0 * std::log10(1.0 / 30.0);  // −14.77 dB
  const auto centres = third_octave_centres();
  for (std::size_t b = 0; b < 30; ++b) {
    if (centres[b] > 100.0) {
      EXPECT_NEAR(s->levels_db[b], equal_share, 0.5) << "band " << b;
    }
  }
  // The groups hold 11, 9 and 10 bands, which gives their expected shares.
  EXPECT_NEAR(s->shares_db[0], 10.0 * std::log10(11.0 / 30.0), 0.5);
  EXPECT_NEAR(s->shares_db[1], 10.0 * std::log10(9.0 / 30.0), 0.5);
  EXPECT_NEAR(s->shares_db[2], 10.0 * std::log10(10.0 / 30.0), 0.5);
  // Levels are relative to the summed band power, so their linear values add back to 1.
  double sum = 0.0;
  for (double level : s->levels_db) sum += std::pow(10.0, level / 10.0);
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

// 1000 Hz is the centre of band 17, which lies in group 1, so nearly all the power should land
// there.
TEST(ThirdOctaveSpectrum, AThousandHertzSineLandsInBand17) {
  const auto s = third_octave_spectrum(test::replicate(test::sine(1000.0, 0.5, kFs, 10.0), kFs, 2));
  ASSERT_TRUE(s);
  EXPECT_GT(s->levels_db[17], -0.01);
  for (std::size_t b = 0; b < 30; ++b) {
    if (b != 17) {
      EXPECT_LT(s->levels_db[b], -40.0) << "band " << b;
    }
  }
  EXPECT_GT(s->shares_db[1], -0.01);
  // Two channels of amplitude 0.5 carry 2 × 0.125; summed over its bins the Hann window's main
  // lobe adds its noise bandwidth of 1.5 bins.
  EXPECT_NEAR(s->powers[17], 1.5 * 0.25, 1e-9);
}

// The selection outcome expected for one buffer.
struct SelectionCase {
  const char* name;
  AudioBuffer audio;
  SelectionMode mode;
  bool fell_back;
  bool is_short;
};

// Frames within 6 dB of the 95th-percentile frame level are taken if they last 20 s or more;
// otherwise frames within 9 dB, if those last 20 s; otherwise all active frames, marked fell_back.
// Short buffers take all active frames without falling back. In case two the -20 dB stretch is 8
// dB down, outside 6 dB but inside 9, so 15 s widens to 27 s. In case three only 12 s lie within 9
// dB, so the whole is taken.
TEST(ThirdOctaveSpectrum, ChoosesTheLoudPartThenWidensThenTakesTheWhole) {
  const SelectionCase cases[] = {
      {"loud part of 25 s", stretches({{-30.0, 10.0}, {-12.0, 25.0}}), SelectionMode::drop, false, false},
      {"15 s loud, 12 s 8 dB down", stretches({{-12.0, 15.0}, {-20.0, 12.0}}), SelectionMode::drop_widened, false,
       false},
      {"12 s loud, the rest 12 dB and more down", stretches({{-12.0, 12.0}, {-24.0, 12.0}, {-32.0, 6.0}}),
       SelectionMode::whole, true, false},
      {"2 s", stretches({{-12.0, 1.0}, {-40.0, 1.0}}), SelectionMode::whole, false, true},
  };
  for (const auto& c : cases) {
    const auto s = third_octave_spectrum(c.audio);
    ASSERT_TRUE(s) << c.name;
    const SpectrumSelection& sel = s->selection;
    EXPECT_EQ(sel.mode, c.mode) << c.name;
    EXPECT_EQ(sel.fell_back, c.fell_back) << c.name;
    EXPECT_EQ(sel.is_short, c.is_short) << c.name;
    EXPECT_EQ(s->fft_size, 32768u) << c.name;
    // The 2 s case, 88200 frames, still gets 32768 points, so both branches give a hop of 16384
    // samples.
    const double hop_seconds = c.is_short ? 16384.0 / kFs : kHopSeconds;
    EXPECT_DOUBLE_EQ(sel.active_seconds, static_cast<double>(s->active_frames) * hop_seconds) << c.name;
    if (c.mode == SelectionMode::drop) {
      EXPECT_EQ(sel.selected_seconds, sel.drop_seconds) << c.name;
      EXPECT_GE(sel.drop_seconds, 20.0) << c.name;
    } else if (c.mode == SelectionMode::drop_widened) {
      EXPECT_LT(sel.drop_seconds, 20.0) << c.name;
      EXPECT_GE(sel.selected_seconds, 20.0) << c.name;
    } else {
      EXPECT_EQ(sel.selected_seconds, sel.active_seconds) << c.name;
      if (c.fell_back) {
        EXPECT_LT(sel.drop_seconds, 20.0) << c.name;
      }
    }
  }
}

// E is the smallest power of two at or above 0.6 × rate. A buffer under 4E frames is short and
// takes the largest power of two not above its length, at least 2 and at most E. Frames number (L
// − N) / (N/2) + 1, or 1 if L < N. So 441000 frames give (441000 − 32768) / 16384 + 1 = 25; 262143
// frames at 96 kHz are under 4 × 65536, short, giving 6; 3 frames give N = 2 and 2 frames; 1 frame
// gives N = 2 and one frame.
TEST(ThirdOctaveSpectrum, TransformSizeFollowsRateAndLength) {
  struct Case {
    double rate;
    double frames;
    std::uint64_t fft_size;
    std::uint64_t analysis_frames;
    bool is_short;
  };
  for (const Case c :
       {Case{44100.0, 441000, 32768, 25, false}, Case{44100.0, 88200, 32768, 4, true},
        Case{44100.0, 20000, 16384, 1, true}, Case{48000.0, 131072, 32768, 7, false},
        Case{96000.0, 300000, 65536, 8, false}, Case{96000.0, 262143, 65536, 6, true},
        Case{192000.0, 4 * 131072, 131072, 7, false}, Case{44100.0, 3, 2, 2, true}, Case{44100.0, 1, 2, 1, true}}) {
    const auto s =
        third_octave_spectrum(test::replicate(test::white_noise(0.1, c.rate, c.frames / c.rate, 3), c.rate, 1));
    ASSERT_TRUE(s) << c.frames;
    EXPECT_EQ(s->fft_size, c.fft_size) << c.rate << " " << c.frames;
    EXPECT_EQ(s->frames, c.analysis_frames) << c.rate << " " << c.frames;
    EXPECT_EQ(s->selection.is_short, c.is_short) << c.rate << " " << c.frames;
    EXPECT_EQ(s->spectrum.size(), c.fft_size / 2 + 1);
  }
}

TEST(ThirdOctaveSpectrum, BandsWithoutABinAreEmpty) {
  // At 8 kHz and 1000 frames the transform has 512 points, 15.6 Hz apart: none in 17.5–22.1 Hz.
  const auto s = third_octave_spectrum(test::replicate(test::white_noise(0.1, 8000.0, 0.125, 4), 8000.0, 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fft_size, 512u);
  EXPECT_EQ(s->powers[0], 0.0);
  // -200 dB stands for a band with no power.
  EXPECT_EQ(s->levels_db[0], -200.0);
  // Band 5, centred on 62.5 Hz, holds the bin at 4 × 15.625 = 62.5 Hz and so has a level.
  EXPECT_GT(s->levels_db[5], -200.0);
}

// No channels, empty channels, silence, NaN everywhere and noise at -75 dB all leave no frame at
// or above -70 dB, so no spectrum comes back; noise at -65 dB passes the gate.
TEST(ThirdOctaveSpectrum, NothingActiveGivesNoSpectrum) {
  EXPECT_FALSE(third_octave_spectrum(AudioBuffer{{}, kFs}));
  EXPECT_FALSE(third_octave_spectrum(AudioBuffer{{{}, {}}, kFs}));
  EXPECT_FALSE(third_octave_spectrum(test::replicate(std::vector<double>(200000, 0.0), kFs, 2)));
  EXPECT_FALSE(third_octave_spectrum(stretches({{-75.0, 5.0}})));
  EXPECT_TRUE(third_octave_spectrum(stretches({{-65.0, 5.0}})));
  std::vector<double> nan_everywhere(200000, std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(third_octave_spectrum(test::replicate(nan_everywhere, kFs, 1)));
}

TEST(ThirdOctaveSpectrum, RatesBelowOneHertzAreNotMeasured) {
  const std::vector<double> noise = test::white_noise(0.1, kFs, 1.0, 5);
  for (double rate :
       {0.0, 0.5, -44100.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // Zero, negative, sub-hertz, NaN and infinite rates each give no result.
    EXPECT_FALSE(third_octave_spectrum(test::replicate(noise, rate, 1))) << rate;
  }
  // At 1 Hz the transform has one point, whose Hann window is zero: nothing is active.
  EXPECT_FALSE(third_octave_spectrum(test::replicate(noise, 1.0, 1)));
  const auto four_hertz = third_octave_spectrum(test::replicate(noise, 4.0, 1));
  ASSERT_TRUE(four_hertz);
  // At 4 Hz, 0.6 × 4 = 2.4 rounds up to a 4-point transform.
  EXPECT_EQ(four_hertz->fft_size, 4u);
  // An absurdly high rate makes every buffer short: the transform is bounded by the length.
  const auto huge = third_octave_spectrum(test::replicate(noise, 1e300, 1));
  ASSERT_TRUE(huge);
  // 44100 samples make the largest fitting power of two 32768, and that bounds the transform.
  EXPECT_EQ(huge->fft_size, 32768u);
  EXPECT_TRUE(huge->selection.is_short);
}

TEST(ThirdOctaveSpectrum, NonFiniteFramesTakeNoPart) {
  AudioBuffer audio = stretches({{-20.0, 30.0}});
  const auto clean = third_octave_spectrum(audio);
  // One infinite sample in one channel removes that whole frame from the active set.
  audio.channels[1][100] = std::numeric_limits<double>::infinity();
  const auto spoiled = third_octave_spectrum(audio);
  ASSERT_TRUE(clean && spoiled);
  EXPECT_EQ(spoiled->active_frames, clean->active_frames - 1);  // sample 100 lies in frame 0 only
  // No bin of the averaged spectrum may carry the infinity.
  for (double v : spoiled->spectrum) ASSERT_TRUE(std::isfinite(v));
}

// Every executor, including one that runs its tasks in reverse order, must give a result bit for
// bit equal to the single-threaded call.
TEST(ThirdOctaveSpectrum, EveryExecutorGivesTheBitsOfOneThread) {
  AudioBuffer spoiled = stretches({{-20.0, 12.0}});
  spoiled.channels[0][200000] = std::numeric_limits<double>::infinity();
  AudioBuffer six = test::replicate(pink(-20.0, 9.0, 30), kFs, 6);
  // Channels are trimmed by 3, 2 or 1 frames and then all cut to channel 0's length, leaving six
  // equal channels of odd length.
  for (std::size_t c = 0; c < 6; ++c) six.channels[c].resize(six.channels[c].size() - 3 + c / 2);
  for (std::size_t c = 1; c < 6; ++c) six.channels[c].resize(six.channels[0].size());
  struct Case {
    const char* name;
    AudioBuffer audio;
  };
  const Case cases[] = {
      {"one frame", test::replicate(pink(-20.0, 1000.0 / kFs, 20), kFs, 2)},
      {"short", test::replicate(pink(-20.0, 2.5, 21), kFs, 1)},
      {"a loud part chosen among quiet ones", stretches({{-40.0, 10.0}, {-12.0, 24.0}, {-40.0, 5.0}})},
      {"all frames", stretches({{-20.0, 30.0}})},
      {"a frame that is not finite", spoiled},
      {"six channels, odd length", six},
  };
  test::ThreadPerTask two(2), three(3), eight(8);
  test::ReversedExecutor reversed(5);
  Executor* executors[] = {&two, &three, &eight, &reversed};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto one = third_octave_spectrum(c.audio);
    ASSERT_TRUE(one.has_value());
    for (Executor* executor : executors) {
      SCOPED_TRACE(executor->threads());
      test::expect_same_bits(third_octave_spectrum(c.audio, *executor), one);
    }
  }
}

// Zero dB on each group must leave every band, share and bin exactly unchanged.
TEST(ApplyBandShares, ZeroGainsChangeNothing) {
  const auto s = third_octave_spectrum(varied_stereo());
  ASSERT_TRUE(s);
  const BandSpectrum same = apply_band_shares(*s, 0.0, 0.0, 0.0);
  EXPECT_EQ(same.levels_db, s->levels_db);
  EXPECT_EQ(same.shares_db, s->shares_db);
  EXPECT_EQ(same.powers, s->powers);
  EXPECT_EQ(same.spectrum, s->spectrum);
}

// Raising group 0 by 6 dB multiplies its band powers by 10^0.6. Levels are relative to the new
// total, so every band falls by the same amount, and group 0's bands end 6 dB above that fall.
TEST(ApplyBandShares, RaisingTheLowGroupLowersTheOthersAlike) {
  const auto s = third_octave_spectrum(varied_stereo());
  ASSERT_TRUE(s);
  const BandSpectrum raised = apply_band_shares(*s, 6.0, 0.0, 0.0);
  EXPECT_GT(raised.shares_db[0], s->shares_db[0]);
  const double fall = raised.levels_db[11] - s->levels_db[11];
  EXPECT_LT(fall, 0.0);
  for (std::size_t b = 11; b < 30; ++b) EXPECT_NEAR(raised.levels_db[b] - s->levels_db[b], fall, 1e-9) << b;
  for (std::size_t b = 0; b < 11; ++b) EXPECT_NEAR(raised.levels_db[b] - s->levels_db[b], fall + 6.0, 1e-9) << b;
  EXPECT_NEAR(raised.powers[3], s->powers[3] * std::pow(10.0, 0.6), 1e-12 * s->powers[3]);
  // Bins outside the 30 bands keep their power; bins inside take their group's factor.
  EXPECT_EQ(raised.spectrum[0], s->spectrum[0]);
  EXPECT_EQ(raised.spectrum.back(), s->spectrum.back());
  // floor(100 × 32768 / 44100) = 74, a bin at about 99.6 Hz inside band 7, centred near 99.2 Hz,
  // in group 0.
  const std::size_t bin_100_hz = static_cast<std::size_t>(100.0 * 32768.0 / kFs);
  EXPECT_EQ(raised.spectrum[bin_100_hz], s->spectrum[bin_100_hz] * std::pow(10.0, 0.6));
  // The selection figures and frame counts are carried over unchanged.
  EXPECT_EQ(raised.selection.p95_db, s->selection.p95_db);
  EXPECT_EQ(raised.frames, s->frames);
}

}  // namespace
}  // namespace morva

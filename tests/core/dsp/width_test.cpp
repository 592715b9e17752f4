/*
 * Tests LowBandWidth, which splits each of two channels at a low-pass cut-off, compares the low
 * band's smoothed side power with its mid power, and turns the low side down toward a target
 * width. The gain holds at 0 dB through a warm-up of ramp_frames() present frames, then ramps
 * linearly over as many frames; a loss of presence restarts the warm-up. A Python model over scipy
 * filters is the reference for whole outputs. The remaining tests pin independence from block size
 * and SIMD level, zero allocation, pass-through for other channel counts, and death on a wrong
 * view.
 */
#include "core/dsp/width.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/allocations.hpp"
#include "support/blocks.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// The fields are in the order the scipy model reads them: cut-off 150 Hz, the target width in dB,
// 220 ms smoothing and 880 ms release.
WidthParams width_params(double width_db) { return WidthParams{150.0, width_db, 220.0, 880.0}; }

// A 60 Hz low band: the mid a sine, the side a cosine `side_db` under it (so both smoothed powers
// hold steady); a little decorrelated noise on top, which the low-pass mostly removes.
test::Planar wide_low_band(double fs, double seconds, double side_db, std::uint64_t seed) {
  const std::vector<double> mid = test::sine(60.0, 0.4, fs, seconds);
  const std::vector<double> side = test::sine(60.0, 0.4 * test::db_amp(side_db), fs, seconds, M_PI / 2);
  const std::vector<double> hl = test::white_noise(0.02, fs, seconds, seed);
  const std::vector<double> hr = test::white_noise(0.02, fs, seconds, seed + 1);
  // With L = mid + side and R = mid - side, (L+R)/2 and (L-R)/2 give back mid and side, plus half
  // the noises' sum and difference.
  test::Planar x(2, std::vector<double>(mid.size()));
  for (std::size_t i = 0; i < mid.size(); ++i) {
    x[0][i] = mid[i] + side[i] + hl[i];
    x[1][i] = mid[i] - side[i] + hr[i];
  }
  return x;
}

TEST(LowBandWidth, RampIsTheSmoothingTimeInFrames) {
  // ramp_frames is floor(0.22 * fs + 0.5): 0.22 * 44100 = 9702 and 0.22 * 48000 = 10560. A
  // smoothing of 0 ms gives 0, which is raised to the one-frame minimum.
  EXPECT_EQ(LowBandWidth(width_params(-25.0), 44100.0, 2).ramp_frames(), 9702u);
  EXPECT_EQ(LowBandWidth(width_params(-25.0), 48000.0, 2).ramp_frames(), 10560u);
  EXPECT_EQ(LowBandWidth(WidthParams{150.0, -25.0, 0.0, 880.0}, 44100.0, 2).ramp_frames(), 1u);
}

TEST(LowBandWidth, AWideLowBandIsNarrowedToTheTargetAfterWarmUpAndRamp) {
  // Side 6 dB under mid: the tracker reads about -6 dB, so a -25 dB target wants the side 19 dB down.
  const double fs = 44100.0;
  LowBandWidth width(width_params(-25.0), fs, 2);
  const std::uint64_t n = width.ramp_frames();
  test::Planar audio = wide_low_band(fs, 3.0, -6.0, 3);
  std::vector<double> gain_after;  // side gain after each frame
  std::vector<double*> pointers;
  for (std::size_t i = 0; i < audio[0].size(); ++i) {
    // Processing one frame per call lets the side gain be read after every frame.
    width.process(planar_view(audio, pointers, i, 1));
    gain_after.push_back(width.side_gain_db());
  }
  // The frame at which the smoothed low-band mid power first passes the presence floor (1e-8).
  const test::Planar fresh = wide_low_band(fs, 3.0, -6.0, 3);
  // Two cascaded low-pass sections per channel, as in the scipy model's doubled Butterworth
  // sections, are fed the same samples to find the frame where presence starts.
  Biquad lp[2][2];
  for (auto& channel : lp) channel[0] = channel[1] = design_low_pass(150.0, fs);
  // This is the one-pole coefficient for a 220 ms time constant, the same ap the scipy model uses.
  const double alpha = 1.0 - std::exp(-1.0 / (0.22 * fs));
  double power = 0.0;
  std::size_t present = 0;
  for (; present < fresh[0].size(); ++present) {
    const double l = lp[0][1].step(lp[0][0].step(fresh[0][present]));
    const double r = lp[1][1].step(lp[1][0].step(fresh[1][present]));
    power += alpha * ((l + r) / 2.0 * ((l + r) / 2.0) - power);
    if (power > 1e-8) break;
  }
  // Presence within 1000 frames keeps every index below (at most about 1000 + 2 * 9702) inside the
  // 132300 frames.
  ASSERT_LT(present, 1000u);
  // The gain holds through n frames of warm-up (the presence frame the first), then ramps over n frames.
  const std::size_t ramp_start = present + n - 1;
  EXPECT_EQ(gain_after[ramp_start - 1], 0.0);
  EXPECT_LT(gain_after[ramp_start], 0.0);
  // After n/2 + 1 of the n linear steps, the gain sits about halfway to the target.
  EXPECT_NEAR(gain_after[ramp_start + n / 2], -19.0 / 2.0, 0.2);
  // On the ramp's last frame the step count reaches n, and the gain equals the target -25 - (-6) =
  // -19 dB.
  EXPECT_NEAR(gain_after[ramp_start + n - 1], -19.0, 0.1);
  EXPECT_NEAR(gain_after.back(), -19.0, 0.1);
  for (double g : gain_after) {
    EXPECT_LE(g, 0.0);
    EXPECT_GE(g, kWidthMaxCutDb);
  }
}

TEST(LowBandWidth, AMonoLowEndKeepsTheSideUntouched) {
  // The same low end in both channels, different highs: no side below the cut-off, so the side gain
  // stays 0. The output is then each channel's low and high paths summed again (an all-pass of the
  // input, not the input itself), which scipy's sections give independently.
  const double fs = 44100.0;
  const std::vector<double> bass = test::sine(70.0, 0.5, fs, 2.0);
  const std::vector<double> hl = test::white_noise(0.1, fs, 2.0, 1);
  const std::vector<double> hr = test::white_noise(0.1, fs, 2.0, 2);
  // Both channels share the same bass, so the low-band side holds only low-passed remains of the
  // two noises. With the side level under the target, width minus tracker stays positive and is
  // clamped to 0 dB.
  test::Planar input(2, bass);
  for (std::size_t i = 0; i < bass.size(); ++i) {
    input[0][i] += hl[i];
    input[1][i] += hr[i];
  }
  LowBandWidth width(width_params(-25.0), fs, 2);
  test::Planar out = input;
  std::vector<double*> pointers;
  // Blocks are 441 frames, 10 ms at 44.1 kHz, so the gain is checked after each of 200 blocks.
  for (std::size_t start = 0; start < bass.size(); start += 441) {
    width.process(planar_view(out, pointers, start, 441));
    ASSERT_EQ(width.side_gain_db(), 0.0) << start;
  }

  test::TempDir dir;
  test::write_f64(dir / "l.raw", input[0]);
  test::write_f64(dir / "r.raw", input[1]);
  // Each channel goes through two cascaded Butterworth low-pass sections and two cascaded
  // high-pass sections, and the two paths are summed with no change to the side.
  const test::CommandResult run = test::run_python(R"PY(
import sys, numpy as np
from scipy import signal
d = sys.argv[1]
lp = signal.butter(2, 150.0, 'lowpass', fs=44100.0, output='sos')
hp = signal.butter(2, 150.0, 'highpass', fs=44100.0, output='sos')
for name in ('l', 'r'):
    x = np.fromfile(d + '/' + name + '.raw')
    (signal.sosfilt(np.vstack([lp, lp]), x) + signal.sosfilt(np.vstack([hp, hp]), x)).tofile(d + '/' + name + '.out')
)PY",
                                                   {dir.path().string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<double> want[2] = {test::read_f64(dir / "l.out"), test::read_f64(dir / "r.out")};
  double worst = 0.0;
  bool changed = false;
  for (std::size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(want[c].size(), out[c].size());
    for (std::size_t i = 0; i < out[c].size(); ++i) {
      worst = std::max(worst, std::fabs(out[c][i] - want[c][i]));
      changed = changed || std::fabs(out[c][i] - input[c][i]) > 1e-3;
    }
  }
  EXPECT_LT(worst, 1e-12);
  EXPECT_TRUE(changed);  // the all-pass moves the phase around the cut-off
}

TEST(LowBandWidth, AgreesWithAPlainModelOverScipyFilters) {
  // At 8 kHz (ramp of 1760 frames), with a silent gap that restarts the warm-up, a target the side
  // first sits above and a release that lets the tracker fall.
  const double fs = 8000.0;
  test::Planar input = wide_low_band(fs, 1.5, -3.0, 5);
  const test::Planar quieter = wide_low_band(fs, 1.0, -20.0, 7);
  for (std::size_t c = 0; c < 2; ++c) {
    // Frames 6000 to 7000 (125 ms at 8 kHz) are silenced so the mid power drops under the presence
    // floor and the warm-up restarts. The quieter part, with its side 20 dB down, follows the 1.5
    // s.
    std::fill(input[c].begin() + 6000, input[c].begin() + 7000, 0.0);
    input[c].insert(input[c].end(), quieter[c].begin(), quieter[c].end());
  }
  // The first part's side at -3 dB sits above the -12 dB target and the appended one at -20 dB
  // sits below it. As the tracker releases past -12, width minus tracker turns positive and the
  // gain clamps back to 0.
  const WidthParams p{150.0, -12.0, 220.0, 880.0};
  LowBandWidth width(p, fs, 2);
  test::Planar out = input;
  // The audio is processed in 8000-frame blocks, one second each at this rate.
  test::process_blocks(width, out, 0, test::fixed_blocks(out[0].size(), 8000));

  test::TempDir dir;
  test::write_f64(dir / "l.raw", input[0]);
  test::write_f64(dir / "r.raw", input[1]);
  // The model works frame by frame. It takes mid and side from the low bands, smooths both powers
  // with ap and flushes them to 0 under 1e-30. While the mid power passes 1e-8, the warm-up counts
  // to N; after that the tracker e jumps up to any louder reading and releases down with ar. The
  // gain is width - e clamped to [-24, 0] and ramped over N frames, and a loss of presence resets
  // the count. Each output is its high band plus mid ± the scaled side, and the final c is
  // printed.
  const test::CommandResult run =
      test::run_python(R"PY(
import sys, math, numpy as np
from scipy import signal
d, fs, cutoff, width, smooth, release = sys.argv[1], *map(float, sys.argv[2:])
lp = np.vstack([signal.butter(2, cutoff, 'lowpass', fs=fs, output='sos')] * 2)
hp = np.vstack([signal.butter(2, cutoff, 'highpass', fs=fs, output='sos')] * 2)
l, r = np.fromfile(d + '/l.raw'), np.fromfile(d + '/r.raw')
ll, lr, hl, hr = (signal.sosfilt(lp, l), signal.sosfilt(lp, r), signal.sosfilt(hp, l), signal.sosfilt(hp, r))
ts, tr = smooth / 1000 * fs, release / 1000 * fs
ap, ar = 1 - math.exp(-1 / ts), 1 - math.exp(-1 / tr)
N = max(int(math.floor(ts + 0.5)), 1)
pm = ps = 0.0; n = i = 0; s = c = 0.0; e = width
ol, orr = np.empty_like(l), np.empty_like(r)
for k in range(len(l)):
    M, S = (ll[k] + lr[k]) / 2, (ll[k] - lr[k]) / 2
    pm += ap * (M * M - pm); ps += ap * (S * S - ps)
    if pm < 1e-30: pm = 0.0
    if ps < 1e-30: ps = 0.0
    if pm > 1e-8:
        upd = True
        if n < N:
            n += 1
            if n == N: s, i = c, 0
            else: upd = False
        if upd:
            m = 10 * math.log10(ps / pm) if ps > 0 else -200.0
            e = m if e < m else e + (m - e) * ar
            g = min(max(width - e, -24.0), 0.0)
            if i < N:
                i += 1
                c = g if i == N else s + (g - s) * i / N
            else:
                c = g
    else:
        n = 0
    Sp = S * 10 ** (c / 20) if c != 0 else S
    ol[k], orr[k] = hl[k] + M + Sp, hr[k] + M - Sp
ol.tofile(d + '/l.out'); orr.tofile(d + '/r.out')
print(c)
)PY",
                       {dir.path().string(), fmt::format("{}", fs), "150", "-12", "220", "880"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The script prints only the final gain, so its output must hold exactly one number.
  const std::vector<double> final_gain = test::parse_numbers(run.output);
  ASSERT_EQ(final_gain.size(), 1u);
  EXPECT_NEAR(width.side_gain_db(), final_gain[0], 1e-9);
  const std::vector<double> want[2] = {test::read_f64(dir / "l.out"), test::read_f64(dir / "r.out")};
  double worst = 0.0;
  for (std::size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(want[c].size(), out[c].size());
    for (std::size_t i = 0; i < out[c].size(); ++i) worst = std::max(worst, std::fabs(out[c][i] - want[c][i]));
  }
  EXPECT_LT(worst, 1e-12);
}

TEST(LowBandWidth, AfterSilenceTheGainHoldsForTheWarmUp) {
  const double fs = 44100.0;
  LowBandWidth width(width_params(-25.0), fs, 2);
  const std::uint64_t n = width.ramp_frames();
  // Two seconds of silence come before one second of the wide band, so the first call sees no
  // presence at all.
  test::Planar audio(2, std::vector<double>(2 * 44100, 0.0));
  const test::Planar wide = wide_low_band(fs, 1.0, -6.0, 11);
  for (std::size_t c = 0; c < 2; ++c) audio[c].insert(audio[c].end(), wide[c].begin(), wide[c].end());
  std::vector<double*> pointers;
  width.process(planar_view(audio, pointers, 0, 2 * 44100));
  EXPECT_EQ(width.side_gain_db(), 0.0);
  // n - 5 frames of the wide band cannot complete a warm-up of n present frames, so the gain is
  // still held at 0.
  width.process(planar_view(audio, pointers, 2 * 44100, n - 5));
  EXPECT_EQ(width.side_gain_db(), 0.0);
  // This expects the ramp to have begun within n + 95 frames of the wide band, which requires
  // presence to arrive in roughly its first 95 frames.
  width.process(planar_view(audio, pointers, 2 * 44100 + n - 5, 100));
  EXPECT_LT(width.side_gain_db(), 0.0);
}

TEST(LowBandWidth, OtherChannelCountsPassUntouched) {
  for (const std::size_t channels : {1u, 3u}) {
    LowBandWidth width(width_params(-25.0), 44100.0, channels);
    // Every channel starts as the same noise, and the 0.9 at frame 10 makes channel 0 differ from
    // the rest.
    test::Planar audio(channels, test::white_noise(0.3, 44100.0, 0.5, channels));
    audio[0][10] = 0.9;
    const test::Planar before = audio;
    test::process_blocks(width, audio, 0, test::fixed_blocks(audio[0].size(), 4410));
    // The comparison is exact rather than within a tolerance, so any filtering of these channel
    // counts would show.
    EXPECT_EQ(audio, before);
    EXPECT_EQ(width.side_gain_db(), 0.0);
  }
}

TEST(LowBandWidth, BlockSizesAndCopiesDoNotChangeTheOutput) {
  // A wide low band with a gap of silence, so warm-up, ramp, tracking and hold all happen.
  test::Planar input = wide_low_band(44100.0, 4.0, -4.0, 13);
  for (std::size_t c = 0; c < 2; ++c) std::fill(input[c].begin() + 60000, input[c].begin() + 70000, 0.0);
  // The lambda lets the helper compare the final side gain as well as the samples.
  test::expect_blocks_do_not_matter(LowBandWidth(width_params(-20.0), 44100.0, 2), input, 44100, 3,
                                    [](const LowBandWidth& w) { return w.side_gain_db(); });
}

TEST(LowBandWidth, EveryLevelGivesTheSameBits) {
  // A wide low band with a gap of silence and a tiny tail that the filters' flush acts on.
  test::Planar input = wide_low_band(44100.0, 2.0, -4.0, 19);
  for (std::size_t c = 0; c < 2; ++c) {
    std::fill(input[c].begin() + 40000, input[c].begin() + 50000, 0.0);
    // From frame 80000 on, the signal is scaled by 1e-28, so the low-band powers land far under
    // 1e-30.
    for (std::size_t i = 80000; i < input[c].size(); ++i) input[c][i] *= 1e-28;
  }
  std::vector<test::Planar> outputs;
  std::vector<double> gains;
  for (const SimdLevel level : {SimdLevel::sse2, SimdLevel::avx, SimdLevel::avx512}) {
    LowBandWidth width(width_params(-20.0), 44100.0, 2);
    test::Planar audio = input;
    std::vector<double*> pointers;
    std::size_t start = 0;
    // The same seed is used for every level, so each level sees the same block split and only the
    // SIMD path differs.
    for (const std::size_t n : test::random_blocks(audio[0].size(), 3000, 23)) {
      width.process(planar_view(audio, pointers, start, n), level);
      start += n;
    }
    outputs.push_back(std::move(audio));
    gains.push_back(width.side_gain_db());
  }
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      // memcmp compares the bits themselves, so even a signed-zero difference between levels fails
      // here.
      EXPECT_EQ(std::memcmp(outputs[i][c].data(), outputs[0][c].data(), input[c].size() * sizeof(double)), 0)
          << "level " << i << ", channel " << c;
    }
    EXPECT_EQ(gains[i], gains[0]) << "level " << i;
  }
}

TEST(LowBandWidth, ProcessingAllocatesNothing) {
  LowBandWidth width(width_params(-25.0), 44100.0, 2);
  test::Planar audio = wide_low_band(44100.0, 1.0, -6.0, 17);
  // The processor is built before the count starts, so only allocations made while processing
  // 4410-frame blocks are counted.
  EXPECT_EQ(test::allocations_while_processing(width, audio, test::fixed_blocks(audio[0].size(), 4410)), 0u);
}

TEST(LowBandWidth, AWrongChannelCountIsAProgrammingError) {
  LowBandWidth width(width_params(-25.0), 44100.0, 2);
  test::Planar mono{std::vector<double>(100, 0.1)};
  std::vector<double*> pointers;
  // A 2-channel processor given a 1-channel view must abort; the empty pattern accepts any death
  // message.
  EXPECT_DEATH(width.process(planar_view(mono, pointers, 0, 100)), "");
}

}  // namespace
}  // namespace morva

/*
 * Tests for a streaming look-ahead limiter with a true-peak ceiling. The main test writes the
 * input and the program's oversampling taps to files, runs a frame-by-frame Python model of the
 * limiter, and demands bit-identical output, gain trace and bound/exact counters. Other tests
 * check the ceiling on hard material and show that block sizes, tracing and copying mid-stream
 * change nothing. They also cover look-ahead clamping, latency, quiet pass-through, not-a-number
 * samples, empty input and a channel-count mismatch. Every run goes through run_in_blocks, which
 * calls process on successive blocks and then finish, so the output is the input length plus the
 * latency.
 */
#include "core/dsp/limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/analysis/truepeak.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using Channels = std::vector<std::vector<double>>;

// The required gain recorded while nothing bounds it: the first 24 frames of every run, and all of
// finish when there was no input.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The limiter written out plainly, frame by frame, in python: circular history and delay line, the
// window-minimum queue, the gain law. The taps come from the program (their design is tested with the true
// peak); the exact estimates add their 48 products in tap order, vectorised over frames only.
constexpr const char* kLimiterScript = R"PY(
import sys, math, collections
import numpy as np
from decimal import Decimal, ROUND_HALF_UP

inp, channels, fs, ceiling, lookahead, traced, tapfile, out = sys.argv[1:9]
C = int(channels); fs = float(fs); ceiling = float(ceiling); lookahead = float(lookahead); traced = traced == '1'
x = np.fromfile(inp, dtype='<f8').reshape(C, -1)
N = x.shape[1]
P = 8 if fs <= 48000 else (4 if fs <= 96000 else 2)
taps = np.fromfile(tapfile, dtype='<f8').reshape(P, 48)

def half_away(v):
    return int(Decimal(v).quantize(Decimal(1), rounding=ROUND_HALF_UP))

def coef(T):
    return 1.0 - math.exp(-1.0 / T) if T > 0 else 1.0

la = min(max(lookahead, 1.5), 5.0)
h = max(half_away(la / 1000.0 * fs) if la / 1000.0 * fs > 0 else 0, 1)
D = h + 24
K = 10.0 ** ((ceiling - 0.3) / 20.0)
factor = 1.0
for p in range(P):
    s = 0.0
    for k in range(48):
        s += abs(taps[p][k])
    factor = max(factor, s)
k_att = coef(h / 20.0); k_rel = coef(0.03 * fs); k_act = coef(0.2 * fs)
R = [coef((i / 256.0) * (0.4 * fs - 0.03 * fs) + 0.03 * fs) for i in range(257)]

# The whole input followed by the D frames of silence that finish pushes through.
L = N + D
xs = np.concatenate([x, np.zeros((C, D))], axis=1)
padded = np.concatenate([np.zeros((C, 47)), xs], axis=1)
exact = np.zeros(L)
bound = np.zeros(L)
for c in range(C):
    cand = np.abs(padded[c][23:23 + L])
    for j in range(1, P):
        acc = np.zeros(L)
        for k in range(48):
            acc = acc + padded[c][k:k + L] * taps[j][k]
        cand = np.maximum(cand, np.abs(acc))
    exact = np.maximum(exact, cand)
    windows = np.lib.stride_tricks.sliding_window_view(np.abs(padded[c]), 48)[:L]
    bound = np.maximum(bound, windows.max(axis=1))
bound = factor * bound

delay = np.zeros((C, D)); pos = 0
queue = collections.deque()
a = 0.0; t = 1.0; m = 1.0; q = 0.0
y = np.zeros((C, L)); applied = np.zeros(L); required = np.zeros(L)
counted_bound = 0; counted_exact = 0
for i in range(L):
    if i < 24:
        c_req = math.inf
    else:
        if not traced and K > bound[i]:
            d = bound[i]; counted_bound += 1
        else:
            d = exact[i]; counted_exact += 1
        e = d if math.isnan(q) else max(d, q)
        q = d
        c_req = K / e if e > 0 else math.inf
    k = max(i - 24, 0)
    while queue and queue[-1][1] >= c_req:
        queue.pop()
    queue.append((k, c_req))
    while queue and queue[0][0] < max(k - h, 0):
        queue.popleft()
    g = queue[0][1] if queue else 1.0
    l = min(g, 1.0)
    a = a + ((1.0 if l < 0.999 else 0.0) - a) * k_act
    if abs(a) < 1e-30: a = 0.0
    t = t + (l - t) * (k_att if l < t else k_rel)
    if abs(t) < 1e-30: t = 0.0
    kk = k_att if m > t else R[half_away(min(max(a, 0.0), 1.0) * 256)]
    m = m + (t - m) * kk
    if abs(m) < 1e-30: m = 0.0
    applied[i] = m; required[i] = g
    for c in range(C):
        v = delay[c][pos]
        if abs(v) < 1e-30: v = 0.0
        delay[c][pos] = xs[c][i]
        y[c][i] = v * m
    pos = (pos + 1) % D
np.concatenate([[D, counted_bound, counted_exact], y.ravel(), applied, required]).astype('<f8').tofile(out)
)PY";

// Runs the limiter over `input` in blocks of the given sizes (cycled), then finish; returns every frame
// it produced (input frames + latency), per channel.
Channels run_in_blocks(Limiter& limiter, const Channels& input, const std::vector<std::size_t>& sizes,
                       GainTrace* trace = nullptr) {
  // Works on a copy because process rewrites each block in place with the delayed, gained output;
  // the first frames of work end up holding output, not input.
  Channels work = input;
  const std::size_t frames = work.empty() ? 0 : work[0].size();
  // Reused scratch storage for the channel pointers that planar_view hands to process.
  std::vector<double*> pointers;
  std::size_t start = 0;
  // Cycles through sizes; a zero size makes an empty process call and the loop only advances on a
  // non-zero size, so sizes must be non-empty and hold at least one non-zero entry. With no frames
  // no block is processed but finish still runs.
  for (std::size_t b = 0; start < frames; ++b) {
    // The last block is cut to what remains: 10 frames with sizes {4, 0, 7} give blocks of 4, 0
    // and 6.
    const std::size_t n = std::min(sizes[b % sizes.size()], frames - start);
    limiter.process(planar_view(work, pointers, start, n), trace);
    start += n;
  }
  // finish pushes the latency's worth of silence through and returns those frames, for example 156
  // per channel at 44.1 kHz with 3 ms.
  const AudioBuffer tail = limiter.finish(trace);
  for (std::size_t c = 0; c < work.size(); ++c) {
    work[c].insert(work[c].end(), tail.channels[c].begin(), tail.channels[c].end());
  }
  return work;
}

// One block of the whole input; the max keeps the single size non-zero so the cycle in
// run_in_blocks always advances.
Channels run_whole(Limiter& limiter, const Channels& input, GainTrace* trace = nullptr) {
  const std::size_t frames = input.empty() ? 0 : input[0].size();
  return run_in_blocks(limiter, input, {std::max<std::size_t>(frames, 1)}, trace);
}

// The output aligned with the input: the first `latency` frames dropped.
Channels aligned(const Channels& produced, std::size_t latency) {
  Channels out;
  // With 3 ms at 44.1 kHz the latency is 132 look-ahead frames plus 24, so 156 leading frames are
  // dropped.
  for (const auto& channel : produced) out.emplace_back(channel.begin() + static_cast<long>(latency), channel.end());
  return out;
}

std::vector<std::size_t> random_block_sizes(std::size_t count, std::size_t largest, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Sizes are drawn from 0 to largest inclusive, so empty blocks are mixed in on purpose.
  std::uniform_int_distribution<std::size_t> size(0, largest);
  std::vector<std::size_t> sizes(count);
  for (auto& s : sizes) s = size(rng);
  sizes.push_back(1);  // never a cycle of empty blocks only
  return sizes;
}

// Loud material of several kinds, `seconds` long, for one channel.
std::vector<double> loud_noise(double fs, double seconds, double rms, std::uint64_t seed) {
  return test::white_noise(rms, fs, seconds, seed);
}

std::vector<double> clipped_square(double fs, double seconds, double level) {
  // A 97 Hz sine of amplitude 4 clamped to ±1 is nearly square; it is then scaled so its flat tops
  // sit at level.
  std::vector<double> s = test::sine(97.0, 4.0, fs, seconds, 0.3);
  for (double& v : s) v = level * std::clamp(v, -1.0, 1.0);
  return s;
}

// Full-scale single samples in silence, the first at frame 0 and the last at the final frame, with a
// pair of opposite samples (the worst inter-sample overshoot) in between.
std::vector<double> clicks(double fs, double seconds) {
  // gap is a fifth of the length: at 44.1 kHz and 1.5 s that is 66150 frames, with clicks at 0,
  // 13230, 26460/26461 (opposite signs), 39690 and 39693, and the last frame.
  std::vector<double> s(static_cast<std::size_t>(fs * seconds), 0.0);
  const std::size_t gap = s.size() / 5;
  s.front() = 1.0;
  s[gap] = -1.0;
  s[2 * gap] = 1.0;
  s[2 * gap + 1] = -1.0;
  s[3 * gap] = 1.0;
  s[3 * gap + 3] = 1.0;
  s.back() = -1.0;
  return s;
}

// A logarithmic sweep at full scale from 20 Hz to just under Nyquist.
std::vector<double> sweep(double fs, double seconds) {
  const std::size_t n = static_cast<std::size_t>(fs * seconds);
  const double f0 = 20.0;
  const double f1 = 0.45 * fs;
  // Phase 2π f0 (e^(rate t) − 1)/rate gives an instantaneous frequency of f0 e^(rate t), which
  // reaches f1 at t = seconds; at 44.1 kHz f1 is 19845 Hz.
  const double rate = std::log(f1 / f0) / seconds;
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    s[i] = std::sin(2.0 * std::numbers::pi * f0 * (std::exp(rate * t) - 1.0) / rate);
  }
  return s;
}

std::vector<double> flatten(const Channels& channels) {
  // Channel after channel, the layout the Python model reads back with reshape(C, -1).
  std::vector<double> flat;
  for (const auto& c : channels) flat.insert(flat.end(), c.begin(), c.end());
  return flat;
}

std::vector<double> flat_taps(std::size_t phases) {
  // One row of taps per phase, laid end to end; the model reshapes them to (phases, 48), so each
  // phase must have 48 taps.
  std::vector<double> flat;
  for (const auto& phase : oversampling_taps(phases)) flat.insert(flat.end(), phase.begin(), phase.end());
  return flat;
}

// A mixture with quiet stretches (decided by the bound), loud bursts, a tone and clicks.
Channels mixed_programme(double fs, double seconds, std::size_t channels) {
  Channels out;
  for (std::size_t c = 0; c < channels; ++c) {
    // At 44.1 kHz and 0.35 s there are 15435 frames: quiet noise, a 0.8-RMS burst from 0.1 to 0.18
    // s, a tone from 0.25 s, and a lone 1.5 sample at frame 2205 inside the quiet stretch.
    std::vector<double> s = test::white_noise(0.02, fs, seconds, 11 + c);
    const std::vector<double> tone = test::sine(1000.0 + 300.0 * static_cast<double>(c), 0.7, fs, seconds);
    const std::vector<double> burst = test::white_noise(0.8, fs, seconds, 31 + c);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double t = static_cast<double>(i) / fs;
      if (t > 0.1 && t < 0.18) s[i] += burst[i];
      if (t > 0.25) s[i] += tone[i];
    }
    s[s.size() / 7] = 1.5;
    out.push_back(std::move(s));
  }
  return out;
}

struct OracleCase {
  double fs;
  std::size_t channels;
  double ceiling_dbtp;
  double lookahead_ms;
};

TEST(Limiter, MatchesAFrameByFrameOracleExactly) {
  const OracleCase cases[] = {
      {44100.0, 2, -1.0, 3.0}, {48000.0, 1, -0.5, 10.0}, {96000.0, 2, -2.0, 0.5}, {192000.0, 2, -1.0, 3.0}};
  for (const OracleCase& oc : cases) {
    const Channels input = mixed_programme(oc.fs, 0.35, oc.channels);
    // Must equal the phase count the Python model derives from the rate: 8 up to 48 kHz, 4 up to
    // 96 kHz, 2 above.
    const std::size_t phases = oc.fs <= 48000.0 ? 8 : (oc.fs <= 96000.0 ? 4 : 2);
    for (bool traced : {false, true}) {
      SCOPED_TRACE(testing::Message() << oc.fs << " Hz, " << oc.channels << " channels, traced " << traced);
      test::TempDir dir;
      test::write_f64(dir / "x", flatten(input));
      test::write_f64(dir / "taps", flat_taps(phases));
      const auto result =
          test::run_python(kLimiterScript, {(dir / "x").string(), std::to_string(oc.channels), std::to_string(oc.fs),
                                            std::to_string(oc.ceiling_dbtp), std::to_string(oc.lookahead_ms),
                                            traced ? "1" : "0", (dir / "taps").string(), (dir / "out").string()});
      ASSERT_EQ(result.exit_code, 0) << result.output;
      const std::vector<double> expected = test::read_f64(dir / "out");

      Limiter limiter(oc.ceiling_dbtp, oc.lookahead_ms, oc.fs, oc.channels);
      GainTrace trace;
      // Random block sizes up to 3000, zeros included, so the comparison also covers block
      // boundaries landing anywhere.
      const Channels produced =
          run_in_blocks(limiter, input, random_block_sizes(50, 3000, 5), traced ? &trace : nullptr);
      const std::size_t length = produced[0].size();
      // The model's first value is D = h + 24, its total delay.
      ASSERT_EQ(static_cast<double>(limiter.latency_frames()), expected[0]);
      // Layout of the model's output: D and the two counters, then every channel's L = N + D
      // samples, then the applied gains and the required gains, L each.
      ASSERT_EQ(expected.size(), 3 + (oc.channels + 2) * length);
      // The model takes the cheap bound only untraced and only when the ceiling gain K exceeds the
      // bound; every other frame from the 24th on is counted as exact.
      EXPECT_EQ(static_cast<double>(limiter.bound_frames()), expected[1]);
      EXPECT_EQ(static_cast<double>(limiter.exact_frames()), expected[2]);
      std::size_t mismatches = 0;
      for (std::size_t c = 0; c < oc.channels; ++c) {
        // Exact equality: the C++ code must add the 48 tap products in the same order as the
        // model, or rounding would differ.
        for (std::size_t i = 0; i < length; ++i) mismatches += produced[c][i] != expected[3 + c * length + i];
      }
      EXPECT_EQ(mismatches, 0u);
      if (traced) {
        ASSERT_EQ(trace.applied_gain.size(), length);
        ASSERT_EQ(trace.required_gain.size(), length);
        // Applied gains start after the 3 header values and the channels' samples; required gains
        // follow length values later.
        const std::size_t applied_at = 3 + oc.channels * length;
        for (std::size_t i = 0; i < length; ++i) {
          mismatches += trace.applied_gain[i] != expected[applied_at + i];
          mismatches += trace.required_gain[i] != expected[applied_at + length + i];
        }
        EXPECT_EQ(mismatches, 0u);
      }
    }
  }
}

TEST(Limiter, HoldsTheCeilingOnLoudClippedAndImpulsiveMaterial) {
  for (double fs : {44100.0, 48000.0, 96000.0}) {
    for (double ceiling : {-1.0, -0.1, -6.0}) {
      // Noise 12 dB above the ceiling, so it clearly needs limiting.
      const double rms = test::db_amp(ceiling + 12.0);
      const struct {
        const char* name;
        Channels audio;
      } materials[] = {
          {"noise 12 dB over", {loud_noise(fs, 1.5, rms, 1), loud_noise(fs, 1.5, rms, 2)}},
          {"clipped square", {clipped_square(fs, 1.5, test::db_amp(ceiling + 6.0)), clipped_square(fs, 1.5, 1.0)}},
          {"clicks", {clicks(fs, 1.5), std::vector<double>(static_cast<std::size_t>(fs * 1.5), 0.0)}},
          {"sweeps", {sweep(fs, 2.0), test::sine(0.25 * fs, 1.0, fs, 2.0, std::numbers::pi / 4.0)}},
      };
      for (const auto& material : materials) {
        SCOPED_TRACE(testing::Message() << material.name << " at " << fs << " Hz, ceiling " << ceiling);
        // Guards against a vacuous pass: each material must exceed the ceiling before limiting.
        ASSERT_GT(true_peak_dbtp(material.audio, fs), ceiling);
        Limiter limiter(ceiling, 3.0, fs, 2);
        const Channels out = aligned(run_whole(limiter, material.audio), limiter.latency_frames());
        const double peak = true_peak_dbtp(out, fs);
        EXPECT_LE(peak, ceiling);
        // It aims 0.3 dB under; only the attack's residual (of the order of 1e-7) may rise above that aim.
        EXPECT_LE(peak, ceiling - kLimiterMarginDb + 1e-5);
      }
    }
  }
}

TEST(Limiter, TracedAndUntracedRunsGiveTheSameSamples) {
  const double fs = 44100.0;
  const Channels input = mixed_programme(fs, 1.2, 2);
  Limiter plain(-1.0, 3.0, fs, 2);
  Limiter traced(-1.0, 3.0, fs, 2);
  // 3 ms at 44.1 kHz is 132.3 frames, rounded to 132; the latency adds the 24 frames of
  // interpolator delay.
  EXPECT_EQ(plain.latency_frames(), 156u);
  EXPECT_EQ(plain.lookahead_frames(), 132u);
  GainTrace trace;
  const Channels a = run_whole(plain, input);
  const Channels b = run_whole(traced, input, &trace);
  EXPECT_EQ(a, b);
  const std::size_t frames = input[0].size() + 156;
  EXPECT_EQ(trace.applied_gain.size(), frames);
  EXPECT_EQ(trace.required_gain.size(), frames);
  // The untraced run settled the quiet stretches by the bound; the traced one measured every frame.
  EXPECT_GT(plain.bound_frames(), 0u);
  // The first 24 frames carry no requirement and are counted neither way.
  EXPECT_EQ(plain.bound_frames() + plain.exact_frames(), frames - 24);
  EXPECT_EQ(traced.bound_frames(), 0u);
  EXPECT_EQ(traced.exact_frames(), frames - 24);
  // Each output frame is the input from `latency` frames before, times the gain the frame left with.
  for (std::size_t i = 156; i < input[0].size(); i += 97) {
    // The delay line multiplies the sample 156 frames back by the applied gain, so the match is
    // exact.
    EXPECT_EQ(b[0][i], input[0][i - 156] * trace.applied_gain[i]) << i;
  }
}

TEST(Limiter, TheGainLawReplaysTheRecordedRequirementExactly) {
  const double fs = 48000.0;
  const Channels input = mixed_programme(fs, 0.8, 2);
  Limiter limiter(-2.0, 3.0, fs, 2);
  GainTrace trace;
  run_whole(limiter, input, &trace);
  const GainLaw law = limiter.gain_law();
  GainLawState state;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < trace.required_gain.size(); ++i) {
    // Feeding the recorded requirements one by one through a fresh state must reproduce every
    // applied gain bit for bit.
    mismatches += law.step(state, trace.required_gain[i]) != trace.applied_gain[i];
  }
  EXPECT_EQ(mismatches, 0u);
  // 144 is the look-ahead at 48 kHz with 3 ms, so the attack time constant is 144/20 = 7.2 frames.
  EXPECT_EQ(law.attack_coefficient, 1.0 - std::exp(-1.0 / (144.0 / 20.0)));
  EXPECT_EQ(law.release_coefficient, 1.0 - std::exp(-1.0 / (0.03 * fs)));
  EXPECT_EQ(law.activity_coefficient, 1.0 - std::exp(-1.0 / (0.2 * fs)));
  EXPECT_EQ(law.release_table[0], law.release_coefficient);
  // The release table runs from the 30 ms release at index 0 to 400 ms at index 256.
  EXPECT_EQ(law.release_table[256], 1.0 - std::exp(-1.0 / (0.4 * fs)));
}

TEST(Limiter, OutputDoesNotDependOnBlockSizes) {
  const double fs = 44100.0;
  const Channels input = mixed_programme(fs, 2.5, 2);
  const auto run = [&](const std::vector<std::size_t>& sizes) {
    Limiter limiter(-1.0, 3.0, fs, 2);
    GainTrace trace;
    Channels out = run_in_blocks(limiter, input, sizes, &trace);
    out.push_back(trace.required_gain);
    return out;
  };
  const Channels whole = run({input[0].size()});
  EXPECT_EQ(run({44100}), whole);
  EXPECT_EQ(run(random_block_sizes(200, 1500, 17)), whole);
  // Includes a zero size and sizes around 256, alongside 1-frame blocks.
  EXPECT_EQ(run({1, 2, 3, 255, 256, 257, 0, 7}), whole);
  // Untraced as well, where the bound decides which stretches are measured exactly.
  Limiter a(-1.0, 3.0, fs, 2);
  Limiter b(-1.0, 3.0, fs, 2);
  // Untraced, the bound/exact choice is also made per frame, so it too must not depend on block
  // sizes.
  EXPECT_EQ(run_whole(a, input), run_in_blocks(b, input, random_block_sizes(300, 700, 23)));
  EXPECT_EQ(a.bound_frames(), b.bound_frames());
}

TEST(Limiter, ACopyTakenMidStreamContinuesExactly) {
  const double fs = 44100.0;
  const Channels input = mixed_programme(fs, 1.5, 2);
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced);
    Limiter original(-1.0, 3.0, fs, 2);
    Channels work = input;
    std::vector<double*> pointers;
    GainTrace trace;
    GainTrace* t = traced ? &trace : nullptr;
    const std::size_t split = 30011;  // inside the loud burst, not on any block boundary
    original.process(planar_view(work, pointers, 0, split), t);
    // The copy must carry every piece of state (history, delay line, queue, gain, counters) to
    // continue identically.
    Limiter copy = original;
    Channels rest_a = input;
    Channels rest_b = input;
    for (auto* rest : {&rest_a, &rest_b}) {
      for (auto& channel : *rest) channel.erase(channel.begin(), channel.begin() + split);
    }
    GainTrace trace_a;
    GainTrace trace_b;
    const Channels a = run_whole(original, rest_a, traced ? &trace_a : nullptr);
    // Different block sizes for the copy, so matching output also shows the state was copied
    // whole.
    const Channels b = run_in_blocks(copy, rest_b, {4410, 333}, traced ? &trace_b : nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(trace_a.required_gain, trace_b.required_gain);
    EXPECT_EQ(original.exact_frames(), copy.exact_frames());
    // And the pieces join into the uninterrupted run.
    Limiter straight(-1.0, 3.0, fs, 2);
    const Channels whole = run_whole(straight, input);
    for (std::size_t c = 0; c < 2; ++c) {
      // The first split frames of work hold the output the original wrote in place before the copy
      // was made.
      std::vector<double> joined(work[c].begin(), work[c].begin() + split);
      joined.insert(joined.end(), a[c].begin(), a[c].end());
      EXPECT_EQ(joined, whole[c]);
    }
  }
}

TEST(Limiter, LookAheadIsClampedAndGivesTheLatency) {
  const struct {
    double fs;
    double lookahead_ms;
    std::size_t h;
  } cases[] = {
      {44100.0, 3.0, 132}, {44100.0, 10.0, 221}, {44100.0, 0.5, 66}, {48000.0, 3.0, 144},
      {96000.0, 5.0, 480}, {192000.0, 1.5, 288}, {8000.0, -4.0, 12}, {44100.0, std::nan(""), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs << " Hz, " << c.lookahead_ms << " ms");
    const Limiter limiter(-1.0, c.lookahead_ms, c.fs, 2);
    EXPECT_EQ(limiter.lookahead_frames(), c.h);
    EXPECT_EQ(limiter.latency_frames(), c.h + 24);
  }
  // The ceiling is a linear gain 0.3 dB below the requested dBTP: −1 dB gives 10^(−1.3/20).
  EXPECT_EQ(Limiter(-1.0, 3.0, 44100.0, 1).ceiling(), std::pow(10.0, -1.3 / 20.0));
}

TEST(Limiter, QuietAudioPassesUnchangedAndDelayed) {
  const double fs = 44100.0;
  // 0.05 peak: far under the ceiling even after the bound factor.
  const Channels input = {test::sine(440.0, 0.05, fs, 0.5), test::white_noise(0.01, fs, 0.5, 4)};
  Limiter limiter(-1.0, 3.0, fs, 2);
  const Channels out = run_whole(limiter, input);
  for (std::size_t c = 0; c < 2; ++c) {
    const std::vector<double> head(out[c].begin(), out[c].begin() + 156);
    // The first 156 output frames come from the empty delay line.
    EXPECT_EQ(head, std::vector<double>(156, 0.0));
    EXPECT_EQ(std::vector<double>(out[c].begin() + 156, out[c].end()), input[c]);
  }
  // The bound stayed under the ceiling on every frame, so no exact estimate was needed.
  EXPECT_EQ(limiter.exact_frames(), 0u);
  GainTrace trace;
  Limiter traced(-1.0, 3.0, fs, 2);
  run_whole(traced, input, &trace);
  EXPECT_TRUE(std::all_of(trace.applied_gain.begin(), trace.applied_gain.end(), [](double m) { return m == 1.0; }));
}

TEST(Limiter, ASingleFullScaleSampleLeavesAtTheCeiling) {
  const double fs = 44100.0;
  std::vector<double> click(20000, 0.0);
  click[10000] = 1.0;
  Limiter limiter(-1.0, 3.0, fs, 1);
  GainTrace trace;
  const Channels out = run_whole(limiter, {click}, &trace);
  const double ceiling = limiter.ceiling();
  // The estimate of a lone sample is the sample itself: the gain has reached K / 1 when it leaves.
  EXPECT_NEAR(out[0][10156], ceiling, 1e-6 * ceiling);
  EXPECT_NEAR(trace.applied_gain[10156], ceiling, 1e-6 * ceiling);
  EXPECT_EQ(trace.required_gain[10024], ceiling);
}

TEST(Limiter, NoRequirementBeforeTheInterpolatorIsFilled) {
  const double fs = 44100.0;
  const Channels input = {test::white_noise(0.5, fs, 0.1, 8)};
  Limiter limiter(-1.0, 3.0, fs, 1);
  GainTrace trace;
  run_whole(limiter, input, &trace);
  // Frames 0 to 23 fill the 48-tap interpolator's history, so the required gain there is infinite.
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(trace.required_gain[i], kInf) << i;
  EXPECT_LT(trace.required_gain[24], kInf);
  // After finish the limiter starts afresh: the same run again gives the same samples and trace.
  GainTrace again;
  run_whole(limiter, input, &again);
  EXPECT_EQ(again.required_gain, trace.required_gain);
  EXPECT_EQ(again.applied_gain, trace.applied_gain);
  // The counters carry on across finish.
  EXPECT_EQ(limiter.exact_frames(), 2 * (input[0].size() + 156 - 24));
}

TEST(Limiter, FinishWithoutInputGivesSilence) {
  Limiter limiter(-1.0, 3.0, 48000.0, 2);
  GainTrace trace;
  const AudioBuffer tail = limiter.finish(&trace);
  ASSERT_EQ(tail.channels.size(), 2u);
  EXPECT_EQ(tail.sample_rate, 48000.0);
  // 168 frames is the latency at 48 kHz with 3 ms: 144 + 24.
  for (const auto& channel : tail.channels) EXPECT_EQ(channel, std::vector<double>(168, 0.0));
  EXPECT_EQ(trace.required_gain, std::vector<double>(168, kInf));
  EXPECT_EQ(trace.applied_gain, std::vector<double>(168, 1.0));
  // No channels at all: nothing to hold, nothing to return.
  Limiter none(-1.0, 3.0, 48000.0, 0);
  // With no channels the helper sees no frames and finish returns no channels.
  EXPECT_TRUE(run_whole(none, {}).empty());
}

TEST(Limiter, ANotANumberSampleStaysWhereItIs) {
  const double fs = 44100.0;
  Channels input = mixed_programme(fs, 0.5, 2);
  input[1][5000] = std::nan("");
  Limiter limiter(-1.0, 3.0, fs, 2);
  const Channels out = aligned(run_whole(limiter, input), limiter.latency_frames());
  std::size_t not_finite = 0;
  for (const auto& channel : out)
    not_finite += std::count_if(channel.begin(), channel.end(), [](double v) { return !std::isfinite(v); });
  // The not-a-number value travels through the delay line to the same aligned frame and spreads to
  // no other sample.
  EXPECT_EQ(not_finite, 1u);
  EXPECT_TRUE(std::isnan(out[1][5000]));
}

TEST(LimiterDeathTest, ABlockWithAnotherChannelCountIsAProgrammingError) {
  Limiter limiter(-1.0, 3.0, 44100.0, 1);
  Channels two = {std::vector<double>(10, 0.0), std::vector<double>(10, 0.0)};
  std::vector<double*> pointers;
  // Two-channel blocks given to a one-channel limiter must abort the process.
  EXPECT_DEATH(limiter.process(planar_view(two, pointers, 0, 10)), "");
}

}  // namespace
}  // namespace morva

#include "core/dsp/biquad_cascade.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "core/dsp/biquad_pair.hpp"

namespace morva {
namespace {

// The rows of a channel pair. At step t of a wavefront the rows kX + q and kY + q, q = (phase + t) mod 2,
// hold a section's input and stored output of two samples back and receive this sample's; kX + 1 - q and
// kY + 1 - q hold those of one sample back. Turning the rows saves moving every state each sample.
enum Row : std::size_t { kB0, kB1, kB2, kA1, kA2, kX, kY = kX + 2, kRows = kY + 2 };

// Sections are padded to a multiple of this with zero coefficients, so a row fills whole registers of
// up to eight lanes; padding lanes only ever feed other padding.
constexpr std::size_t kSectionQuantum = 4;
// A wavefront keeps this many registers of section outputs; longer cascades run as several wavefronts
// one after another over the block, each of an even number of sections so the row turns stay the same.
constexpr std::size_t kWaveRegisters = 8;

using simd::kLanes;
using simd::load_lanes;
using simd::Octet;
using simd::Pair;
using simd::Quad;
using simd::store_lanes;

// x = {lower[W-2], lower[W-1], upper[0], ..., upper[W-3]}: for the sections of `upper`, the outputs of
// the sections one below them (two lanes down: one section of the channel pair).
template <typename V>
[[gnu::always_inline]] inline void shift_in(V& x, const V& lower, const V& upper) {
  if constexpr (kLanes<V> == 2) {
    x = lower;
  } else if constexpr (kLanes<V> == 4) {
    x = __builtin_shufflevector(lower, upper, 2, 3, 4, 5);
  } else {
    static_assert(kLanes<V> == 8);
    x = __builtin_shufflevector(lower, upper, 6, 7, 8, 9, 10, 11, 12, 13);
  }
}

// The lanes at `at`, each through its own section with its rows turned by q.
template <typename V>
[[gnu::always_inline]] inline void step_lanes(double* at, std::size_t stride, std::size_t q, const V& x, V& y) {
  double* x_older = at + (kX + q) * stride;
  double* y_older = at + (kY + q) * stride;
  V b0, b1, b2, a1, a2, x1, x2, y1, y2;
  load_lanes(b0, at + kB0 * stride);
  load_lanes(b1, at + kB1 * stride);
  load_lanes(b2, at + kB2 * stride);
  load_lanes(a1, at + kA1 * stride);
  load_lanes(a2, at + kA2 * stride);
  load_lanes(x1, at + (kX + 1 - q) * stride);
  load_lanes(x2, x_older);
  load_lanes(y1, at + (kY + 1 - q) * stride);
  load_lanes(y2, y_older);
  step_section_lanes(b0, b1, b2, a1, a2, x1, x2, y1, y2, x, y);
  store_lanes(x_older, x1);
  store_lanes(y_older, y1);
}

// One lane through its section, by Biquad::step itself.
inline double step_lane(double* at, std::size_t stride, std::size_t q, double x) {
  double& x_older = at[(kX + q) * stride];
  double& y_older = at[(kY + q) * stride];
  Biquad h{at[kB0 * stride],          at[kB1 * stride], at[kB2 * stride],          at[kA1 * stride], at[kA2 * stride],
           at[(kX + 1 - q) * stride], x_older,          at[(kY + 1 - q) * stride], y_older};
  const double y = h.step(x);
  x_older = h.x1;
  y_older = h.y1;
  return y;
}

// The output lanes of section `last` from the register that holds it.
template <typename V>
[[gnu::always_inline]] inline void take_outputs(const V& top, std::size_t lane, double& left, double& right) {
  if constexpr (kLanes<V> == 2) {
    left = top[0], right = top[1];
  } else if constexpr (kLanes<V> == 4) {
    if (lane == 0)
      left = top[0], right = top[1];
    else
      left = top[2], right = top[3];
  } else {
    switch (lane) {
      case 0:
        left = top[0], right = top[1];
        break;
      case 2:
        left = top[2], right = top[3];
        break;
      case 4:
        left = top[4], right = top[5];
        break;
      default:
        left = top[6], right = top[7];
        break;
    }
  }
}

// `frames` samples of a channel pair through `sections` sections (at most W/2 per register, J
// registers) as one wavefront, in place. At step t section k takes sample t - k, whose input is what
// section k - 1 gave at step t - 1, so each section performs exactly the steps it would filtering the
// block alone, in the same order. The steps where every section has a sample go a register at a time
// with the wavefront held in registers; those where it enters and leaves the block go lane by lane.
template <typename V, std::size_t J>
[[gnu::always_inline]] inline void run_wave(double* rows, std::size_t stride, std::size_t sections, double* left,
                                            double* right, std::size_t frames, std::size_t phase) {
  constexpr std::size_t W = kLanes<V>;
  alignas(64) double out[J * W] = {};
  const std::size_t last = sections - 1;
  const auto partial_step = [&](std::size_t t) {
    const std::size_t q = (phase + t) & 1;
    const std::size_t first = t >= frames ? t - frames + 1 : 0;
    for (std::size_t k = std::min(t, last) + 1; k-- > first;) {
      for (std::size_t c = 0; c < 2; ++c) {
        const std::size_t lane = 2 * k + c;
        const double x = k > 0 ? out[lane - 2] : (c == 0 ? left[t] : right[t]);
        out[lane] = step_lane(rows + lane, stride, q, x);
      }
      if (k == last) {
        left[t - last] = out[2 * last];
        right[t - last] = out[2 * last + 1];
      }
    }
  };

  std::size_t t = 0;
  for (; t < last; ++t) partial_step(t);
  if (t < frames) {
    V wave[J];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < J; ++j) load_lanes(wave[j], out + j * W);
    const std::size_t last_lane = 2 * last % W;
    const auto full_step = [&](std::size_t q) __attribute__((always_inline)) {
#pragma GCC unroll 16
      for (std::size_t j = J - 1; j > 0; --j) {
        V x;
        shift_in(x, wave[j - 1], wave[j]);
        step_lanes(rows + j * W, stride, q, x, wave[j]);
      }
      V input{};
      input[W - 2] = left[t];
      input[W - 1] = right[t];
      V x;
      shift_in(x, input, wave[0]);
      step_lanes(rows, stride, q, x, wave[0]);
      take_outputs(wave[J - 1], last_lane, left[t - last], right[t - last]);
      ++t;
    };
    // Two steps per turn of the loop, so each knows its rows at compile time.
    if ((phase + t) & 1) full_step(1);
    while (t + 1 < frames) {
      full_step(0);
      full_step(1);
    }
    if (t < frames) full_step(0);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < J; ++j) store_lanes(out + j * W, wave[j]);
  }
  for (; t < frames + last; ++t) partial_step(t);
}

// run_wave with J registers chosen at run time (1 to kWaveRegisters), each size its own inlined kernel.
template <typename V, std::size_t J = 1>
[[gnu::always_inline]] inline void run_wave_of(std::size_t registers, double* rows, std::size_t stride,
                                               std::size_t sections, double* left, double* right, std::size_t frames,
                                               std::size_t phase) {
  if constexpr (J < kWaveRegisters) {
    if (registers > J) {
      run_wave_of<V, J + 1>(registers, rows, stride, sections, left, right, frames, phase);
      return;
    }
  }
  run_wave<V, J>(rows, stride, sections, left, right, frames, phase);
}

// The whole cascade of one channel pair: wavefronts of up to kWaveRegisters registers, one after another.
template <typename V>
[[gnu::always_inline]] inline void run_cascade(double* rows, std::size_t stride, std::size_t sections, double* left,
                                               double* right, std::size_t frames, std::size_t phase) {
  constexpr std::size_t kPerRegister = kLanes<V> / 2;
  constexpr std::size_t kPerWave = kPerRegister * kWaveRegisters;
  static_assert(kPerWave % 2 == 0);
  for (std::size_t first = 0; first < sections; first += kPerWave) {
    const std::size_t count = std::min(kPerWave, sections - first);
    double* wave_rows = rows + 2 * first;
    run_wave_of<V>((count + kPerRegister - 1) / kPerRegister, wave_rows, stride, count, left, right, frames, phase);
  }
}

void run_cascade_sse2(double* rows, std::size_t stride, std::size_t sections, double* left, double* right,
                      std::size_t frames, std::size_t phase) {
  run_cascade<Pair>(rows, stride, sections, left, right, frames, phase);
}

// The wider kernels are built for their instruction sets without FMA, and contraction is off for the
// whole build: the same operations as above.
[[gnu::target("avx")]] void run_cascade_avx(double* rows, std::size_t stride, std::size_t sections, double* left,
                                            double* right, std::size_t frames, std::size_t phase) {
  run_cascade<Quad>(rows, stride, sections, left, right, frames, phase);
}

[[gnu::target("avx512f")]] void run_cascade_avx512(double* rows, std::size_t stride, std::size_t sections, double* left,
                                                   double* right, std::size_t frames, std::size_t phase) {
  run_cascade<Octet>(rows, stride, sections, left, right, frames, phase);
}

}  // namespace

BiquadCascade::BiquadCascade(std::span<const Biquad> sections, std::size_t channel_count)
    : sections_(sections.size()), channels_(channel_count) {
  stride_ = 2 * ((sections_ + kSectionQuantum - 1) / kSectionQuantum * kSectionQuantum);
  const std::size_t pairs = (channels_ + 1) / 2;
  lanes_.assign(pairs * kRows * stride_, 0.0);
  for (std::size_t p = 0; p < pairs; ++p) {
    for (std::size_t k = 0; k < sections_; ++k) {
      const Biquad& s = sections[k];
      // Section k takes the first frame at step k: its older row is the one of parity k.
      const std::size_t q = k & 1;
      for (std::size_t c = 0; c < 2; ++c) {
        double* at = lanes_.data() + p * kRows * stride_ + 2 * k + c;
        at[kB0 * stride_] = s.b0;
        at[kB1 * stride_] = s.b1;
        at[kB2 * stride_] = s.b2;
        at[kA1 * stride_] = s.a1;
        at[kA2 * stride_] = s.a2;
        at[(kX + 1 - q) * stride_] = s.x1;
        at[(kX + q) * stride_] = s.x2;
        at[(kY + 1 - q) * stride_] = s.y1;
        at[(kY + q) * stride_] = s.y2;
      }
    }
  }
}

void BiquadCascade::process(PlanarBlock block, SimdLevel level) {
  assert(block.channels.size() == channels_);
  if (block.channels.size() != channels_ || sections_ == 0 || block.frames == 0) return;
  level = std::min(level, widest_simd_level());
  for (std::size_t c = 0; c < channels_; c += 2) {
    double* rows = lanes_.data() + c / 2 * kRows * stride_;
    double* left = block.channels[c];
    // A lone last channel runs in both lanes: the same operations on the same samples, the same bits.
    double* right = c + 1 < channels_ ? block.channels[c + 1] : left;
    switch (level) {
      case SimdLevel::avx512:
        run_cascade_avx512(rows, stride_, sections_, left, right, block.frames, phase_);
        break;
      case SimdLevel::avx:
        run_cascade_avx(rows, stride_, sections_, left, right, block.frames, phase_);
        break;
      case SimdLevel::sse2:
        run_cascade_sse2(rows, stride_, sections_, left, right, block.frames, phase_);
        break;
    }
  }
  phase_ = (phase_ + block.frames) & 1;
}

}  // namespace morva

#include "core/dsp/peak_interpolator.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

#include "core/simd.hpp"

namespace morva {
namespace {

// The interpolator for sample j reads x[j - 23] .. x[j + 24].
constexpr std::size_t kTapsBefore = kInterpolatorTaps / 2 - 1;
constexpr std::size_t kTapsAfter = kInterpolatorTaps - 1 - kTapsBefore;
constexpr double kSincCentre = 1e-12;
constexpr double kMinTapSum = 1e-12;

// GCC's predictive commoning would carry the overlapping sample loads of one tap over to later taps
// through the stack, spilling the accumulators and losing a third of the speed.
#if defined(__GNUC__) && !defined(__clang__)
#define MORVA_KEEP_LOADS_IN_PLACE [[gnu::optimize("no-predictive-commoning")]]
#else
#define MORVA_KEEP_LOADS_IN_PLACE
#endif

// Adjacent output samples computed side by side: two per SSE2 register everywhere, four per AVX register
// where the processor has it. Each lane does exactly the products and sums of one sample computed alone.
using simd::kLanes;
using simd::load_lanes;
using simd::Pair;
using simd::Quad;
using simd::store_lanes;

// Per lane: `peak` becomes |candidate| where that is strictly greater (a not-a-number never wins).
template <typename V>
[[gnu::always_inline]] inline void raise_lanes_abs(V& peak, const V& candidate) {
  using Mask = decltype(peak < peak);
  const V magnitude = reinterpret_cast<V>(reinterpret_cast<Mask>(candidate) & (Mask{} + 0x7fffffffffffffff));
  const Mask greater = magnitude > peak;
  peak = reinterpret_cast<V>((reinterpret_cast<Mask>(magnitude) & greater) | (reinterpret_cast<Mask>(peak) & ~greater));
}

// Tap i of an interpolated phase in every lane.
template <typename V>
[[gnu::always_inline]] inline void tap_lanes(V& v, const PhaseInterpolator::TapLanes& tap) {
  if constexpr (kLanes<V> == 2) {
    load_lanes(v, tap.lane);
  } else {
    v = V{} + tap.lane[0];
  }
}

// Phase taps at sample j, treating samples outside the channel as zero: the terms that would read
// them are left out, which gives the same sum as adding zeros.
double interpolate_at(std::span<const double> x, const std::array<double, kInterpolatorTaps>& tap, std::size_t j) {
  double sum = 0.0;
  for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
    if (j + i < kTapsBefore) continue;
    const std::size_t k = j + i - kTapsBefore;
    if (k >= x.size()) break;
    sum += tap[i] * x[k];
  }
  return sum;
}

double scalar_peak(std::span<const double> x, const PhaseInterpolator& interp, std::size_t first, std::size_t last) {
  double peak = 0.0;
  for (std::size_t j = first; j < last; ++j) {
    for (std::size_t p = 1; p < interp.phases; ++p)
      peak = raise_peak(peak, std::fabs(interpolate_at(x, interp.taps[p], j)));
  }
  return peak;
}

// Samples j in [first, last), all with every tap inside the channel, Count * lanes at a time. For each
// phase, every output has its own accumulator and adds its 48 terms in tap order. With `Phases` (the number
// of interpolated phases, P - 1) all phases are summed in one pass over the taps, which loads each sample
// once for all of them; with 0, for any P, one phase after another. With `PerSample`, each |sum| raises its
// own entry peaks[j - first]; otherwise it raises the lanes of `peak`. Returns the first sample left undone.
template <typename V, std::size_t Count, std::size_t Phases, bool PerSample>
[[gnu::always_inline]] inline std::size_t phase_sums(std::span<const double> x, const PhaseInterpolator& interp,
                                                     std::size_t first, std::size_t last, double* peaks, V& peak) {
  constexpr std::size_t kStep = kLanes<V>;
  constexpr std::size_t kBlock = Count * kStep;
  constexpr std::size_t kTogether = Phases == 0 ? 1 : Phases;
  const std::size_t phases = interp.phases - 1;
  const std::size_t rounds = Phases == 0 ? phases : 1;
  std::size_t j = first;
  for (; j + kBlock <= last; j += kBlock) {
    const double* window = x.data() + (j - kTapsBefore);
    for (std::size_t q = 0; q < rounds; ++q) {
      const PhaseInterpolator::TapLanes* taps = interp.lanes.data() + q;
      V acc[kTogether][Count] = {};
      for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
        V t[kTogether];
#pragma GCC unroll 4
        for (std::size_t p = 0; p < kTogether; ++p) tap_lanes(t[p], taps[i * phases + p]);
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Count; ++k) {
          V sample;
          load_lanes(sample, window + i + kStep * k);
#pragma GCC unroll 4
          for (std::size_t p = 0; p < kTogether; ++p) acc[p][k] += t[p] * sample;
        }
      }
      if constexpr (PerSample) {
        double* out = peaks + (j - first);
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Count; ++k) {
          V best;
          load_lanes(best, out + kStep * k);
#pragma GCC unroll 4
          for (std::size_t p = 0; p < kTogether; ++p) raise_lanes_abs(best, acc[p][k]);
          store_lanes(out + kStep * k, best);
        }
      } else {
#pragma GCC unroll 4
        for (std::size_t p = 0; p < kTogether; ++p) {
#pragma GCC unroll 8
          for (std::size_t k = 0; k < Count; ++k) raise_lanes_abs(peak, acc[p][k]);
        }
      }
    }
  }
  return j;
}

// The samples [first, last) in blocks of `Registers` registers (then of as many pairs, when the registers
// are wider), then single pairs, then one by one; with `PerSample` into peaks[j - first], otherwise into the
// returned peak.
template <typename V, std::size_t Registers, std::size_t Phases, bool PerSample>
[[gnu::always_inline]] inline double interior_peaks(std::span<const double> x, const PhaseInterpolator& interp,
                                                    std::size_t first, std::size_t last, double* peaks) {
  // The entry of sample j in `peaks`, for the later stages.
  const auto from = [&](std::size_t j) {
    if constexpr (PerSample) return peaks + (j - first);
    return peaks;
  };
  V wide = {};
  std::size_t j = phase_sums<V, Registers, Phases, PerSample>(x, interp, first, last, peaks, wide);
  Pair pair = {};
  if constexpr (kLanes<V> != 2) {
    j = phase_sums<Pair, Registers, Phases, PerSample>(x, interp, j, last, from(j), pair);
  }
  j = phase_sums<Pair, 1, Phases, PerSample>(x, interp, j, last, from(j), pair);
  double peak = 0.0;
  for (std::size_t lane = 0; lane < kLanes<V>; ++lane) peak = raise_peak(peak, wide[lane]);
  peak = raise_peak(raise_peak(peak, pair[0]), pair[1]);
  for (; j < last; ++j) {
    double* out = &peak;
    if constexpr (PerSample) out = peaks + (j - first);
    for (std::size_t p = 1; p < interp.phases; ++p)
      *out = raise_peak(*out, std::fabs(interpolate_at(x, interp.taps[p], j)));
  }
  return peak;
}

// The three interpolated phases of ×4 oversampling together, in as many registers as the accumulators of
// `Registers` blocks of them leave room for; any other count one phase after another, in eight.
template <typename V, std::size_t Registers, bool PerSample>
[[gnu::always_inline]] inline double interior_peaks_of(std::span<const double> x, const PhaseInterpolator& interp,
                                                       std::size_t first, std::size_t last, double* peaks) {
  constexpr std::size_t kOneByOneRegisters = 8;
  if (interp.phases == 4) return interior_peaks<V, Registers, 3, PerSample>(x, interp, first, last, peaks);
  return interior_peaks<V, kOneByOneRegisters, 0, PerSample>(x, interp, first, last, peaks);
}

template <bool PerSample>
MORVA_KEEP_LOADS_IN_PLACE double interior_peaks_sse2(std::span<const double> x, const PhaseInterpolator& interp,
                                                     std::size_t first, std::size_t last, double* peaks) {
  return interior_peaks_of<Pair, 4, PerSample>(x, interp, first, last, peaks);
}

template <bool PerSample>
MORVA_KEEP_LOADS_IN_PLACE [[gnu::target("avx")]] double interior_peaks_avx(std::span<const double> x,
                                                                           const PhaseInterpolator& interp,
                                                                           std::size_t first, std::size_t last,
                                                                           double* peaks) {
  return interior_peaks_of<Quad, 4, PerSample>(x, interp, first, last, peaks);
}

// The same 256-bit operations with the 32 registers of AVX-512: twice the blocks at once.
template <bool PerSample>
MORVA_KEEP_LOADS_IN_PLACE [[gnu::target("avx512f,avx512vl")]] double interior_peaks_avx512(
    std::span<const double> x, const PhaseInterpolator& interp, std::size_t first, std::size_t last, double* peaks) {
  return interior_peaks_of<Quad, 8, PerSample>(x, interp, first, last, peaks);
}

// Samples j in [first, last), all with every tap inside the channel: the largest |interpolated value| over
// the phases 1 .. P-1 (with `PerSample`, per sample into peaks[j - first]; otherwise returned).
template <bool PerSample>
double interior_peaks_any(std::span<const double> x, const PhaseInterpolator& interp, std::size_t first,
                          std::size_t last, double* peaks, SimdLevel level) {
  if (interp.phases < 2) return 0.0;
  switch (level) {
    case SimdLevel::avx512:
      return interior_peaks_avx512<PerSample>(x, interp, first, last, peaks);
    case SimdLevel::avx:
      return interior_peaks_avx<PerSample>(x, interp, first, last, peaks);
    case SimdLevel::sse2:
      break;
  }
  return interior_peaks_sse2<PerSample>(x, interp, first, last, peaks);
}

}  // namespace

// Largest |interpolated value| over the phases 1 .. P-1 at the samples [first, last); 0 when none.
double interpolated_peak(std::span<const double> x, const PhaseInterpolator& interp, std::size_t first,
                         std::size_t last, SimdLevel level) {
  const std::size_t n = x.size();
  // Samples whose taps all fall inside the channel.
  const std::size_t inner_first = std::min(std::max(first, kTapsBefore), last);
  const std::size_t inner_last = std::max(std::min(last, n - kTapsAfter), inner_first);
  double peak = scalar_peak(x, interp, first, inner_first);
  peak = raise_peak(peak, interior_peaks_any<false>(x, interp, inner_first, inner_last, nullptr, level));
  return raise_peak(peak, scalar_peak(x, interp, inner_last, last));
}

OversamplingTaps oversampling_taps(std::size_t phase_count) {
  OversamplingTaps taps(phase_count);
  const double pi = std::numbers::pi;
  for (std::size_t p = 0; p < phase_count; ++p) {
    std::array<double, kInterpolatorTaps>& phase = taps[p];
    for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
      const double t = static_cast<double>(static_cast<long>(i) - static_cast<long>(kTapsBefore)) -
                       static_cast<double>(p) / static_cast<double>(phase_count);
      const double sinc = std::fabs(t) < kSincCentre ? 1.0 : std::sin(pi * t) / (pi * t);
      // Blackman window over 47 intervals.
      const double x = static_cast<double>(i);
      const double window = 0.42 - 0.5 * std::cos(2.0 * pi * x / 47.0) + 0.08 * std::cos(4.0 * pi * x / 47.0);
      phase[i] = window * sinc;
    }
    double sum = 0.0;
    for (double tap : phase) sum += tap;
    // Unity gain at DC for every phase.
    if (std::fabs(sum) > kMinTapSum) {
      for (double& tap : phase) tap /= sum;
    }
  }
  return taps;
}

PhaseInterpolator::PhaseInterpolator(std::size_t phase_count)
    : phases(phase_count), taps(oversampling_taps(phase_count)) {
  lanes.resize(phases > 1 ? kInterpolatorTaps * (phases - 1) : 0);
  for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
    for (std::size_t p = 1; p < phases; ++p) lanes[i * (phases - 1) + p - 1] = TapLanes{{taps[p][i], taps[p][i]}};
  }
}

void raise_interpolated_peaks(std::span<const double> samples, const PhaseInterpolator& interp, std::size_t first,
                              std::size_t last, std::span<double> peaks, SimdLevel level) {
  assert(first >= kTapsBefore && last + kTapsAfter <= samples.size() && peaks.size() >= last - first);
  interior_peaks_any<true>(samples, interp, first, last, peaks.data(), level);
}

}  // namespace morva

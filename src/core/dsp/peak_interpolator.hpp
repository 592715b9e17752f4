#pragma once
// The polyphase interpolator behind every true-peak figure: a 48-tap Blackman-windowed sinc, read by the
// true-peak measurement and by the limiter, which must agree with it to the bit about what an inter-sample
// peak is.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "core/simd.hpp"

namespace morva {

inline constexpr std::size_t kInterpolatorTaps = 48;

// Phase p of P interpolates the point p/P of a sample after the current one; each phase sums to 1.
using OversamplingTaps = std::vector<std::array<double, kInterpolatorTaps>>;

OversamplingTaps oversampling_taps(std::size_t phase_count);

// The taps of one phase count with the interpolated phases 1 .. P-1 laid out for computing neighbouring
// samples side by side; built once and shared by every sample it serves.
struct PhaseInterpolator {
  struct alignas(16) TapLanes {
    double lane[2];  // one tap, once per lane
  };
  std::size_t phases = 1;
  OversamplingTaps taps;
  std::vector<TapLanes> lanes;  // tap i of phase p at i * (P - 1) + p - 1

  explicit PhaseInterpolator(std::size_t phase_count);
};

// For every sample j in [first, last), raises peaks[j - first] to the |interpolated value| of each phase
// 1 .. P-1 at j when that is strictly greater (a not-a-number never wins). All 48 taps of those samples lie
// inside `samples`: first >= 23 and last + 24 <= samples.size(). Each dot product adds its terms in tap order.
// The vector instructions used never change the result.
void raise_interpolated_peaks(std::span<const double> samples, const PhaseInterpolator& interp, std::size_t first,
                              std::size_t last, std::span<double> peaks, SimdLevel level = widest_simd_level());
// Largest |interpolated value| over the phases 1 .. P-1 at the samples [first, last) of `samples`, samples
// outside the channel counting as zero; 0 when there are none.
double interpolated_peak(std::span<const double> samples, const PhaseInterpolator& interp, std::size_t first,
                         std::size_t last, SimdLevel level);

// `candidate` when it is strictly greater than `peak` (a not-a-number never wins).
inline double raise_peak(double peak, double candidate) { return candidate > peak ? candidate : peak; }

}  // namespace morva

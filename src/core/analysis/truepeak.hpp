#pragma once
// True peak after BS.1770: the peak of the continuous signal between samples, estimated by polyphase
// oversampling with a 48-tap Blackman-windowed sinc interpolator.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/loudness.hpp"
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
// Linear true peak of one channel; 0 for an empty channel.
double true_peak_channel(std::span<const double> samples, double sample_rate, SimdLevel level = widest_simd_level());
// True peak over all channels in dBTP; -200 for silence or no channels.
double true_peak_dbtp(const Channels& channels, double sample_rate);
// Linear peak of every bin of `bin_len` samples, inter-sample peaks included; ceil(n / bin_len) bins.
std::vector<double> peak_envelope(std::span<const double> samples, double sample_rate, std::uint64_t bin_len);

}  // namespace morva

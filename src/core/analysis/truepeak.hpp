#pragma once
// True peak after BS.1770: the peak of the continuous signal between samples, estimated by polyphase
// oversampling with a 48-tap Blackman-windowed sinc interpolator.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/loudness.hpp"

namespace morva {

inline constexpr std::size_t kInterpolatorTaps = 48;

// Phase p of P interpolates the point p/P of a sample after the current one; each phase sums to 1.
using OversamplingTaps = std::vector<std::array<double, kInterpolatorTaps>>;

OversamplingTaps oversampling_taps(std::size_t phase_count);
// Linear true peak of one channel; 0 for an empty channel.
double true_peak_channel(std::span<const double> samples, double sample_rate);
// True peak over all channels in dBTP; -200 for silence or no channels.
double true_peak_dbtp(const Channels& channels, double sample_rate);
// Linear peak of every bin of `bin_len` samples, inter-sample peaks included; ceil(n / bin_len) bins.
std::vector<double> peak_envelope(std::span<const double> samples, double sample_rate, std::uint64_t bin_len);

}  // namespace morva

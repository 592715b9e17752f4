#pragma once
// True peak after BS.1770: the peak of the continuous signal between samples, estimated by polyphase
// oversampling with the 48-tap interpolator the limiter shares.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/loudness.hpp"
#include "core/dsp/peak_interpolator.hpp"
#include "core/executor.hpp"
#include "core/simd.hpp"

namespace morva {

// Linear true peak of one channel; 0 for an empty channel.
double true_peak_channel(std::span<const double> samples, double sample_rate, SimdLevel level = widest_simd_level());
// True peak over all channels in dBTP; -200 for silence or no channels.
double true_peak_dbtp(const Channels& channels, double sample_rate);
// The same, with stretches of every channel measured side by side on the executor.
double true_peak_dbtp(const Channels& channels, double sample_rate, Executor& executor);
// Linear peak of every bin of `bin_len` samples, inter-sample peaks included; ceil(n / bin_len) bins.
std::vector<double> peak_envelope(std::span<const double> samples, double sample_rate, std::uint64_t bin_len);

}  // namespace morva

#include "core/analysis/truepeak.hpp"

#include <cmath>

#include "core/simd.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

constexpr double kMaxOversampledRate = 96000.0;
constexpr double kMaxFourPhaseRate = 48000.0;

// 1 when the channel is not oversampled at all.
std::size_t phase_count_for(double sample_rate, std::size_t samples) {
  if (samples < kInterpolatorTaps || !(sample_rate <= kMaxOversampledRate)) return 1;
  return sample_rate <= kMaxFourPhaseRate ? 4 : 2;
}

double sample_peak(std::span<const double> samples) {
  double peak = 0.0;
  for (double v : samples) peak = raise_peak(peak, std::fabs(v));
  return peak;
}

}  // namespace

double true_peak_channel(std::span<const double> samples, double sample_rate, SimdLevel level) {
  if (samples.empty()) return 0.0;
  const double peak = sample_peak(samples);
  const std::size_t phases = phase_count_for(sample_rate, samples.size());
  if (phases == 1) return peak;
  const PhaseInterpolator interp(phases);
  return raise_peak(peak, interpolated_peak(samples, interp, 0, samples.size(), level));
}

double true_peak_dbtp(const Channels& channels, double sample_rate) {
  double peak = 0.0;
  for (const auto& channel : channels) peak = raise_peak(peak, true_peak_channel(channel, sample_rate));
  return amplitude_to_db(peak);
}

std::vector<double> peak_envelope(std::span<const double> samples, double sample_rate, std::uint64_t bin_len) {
  const std::size_t n = samples.size();
  if (bin_len == 0 || n == 0) return {};
  std::vector<double> bins((n - 1) / bin_len + 1, 0.0);
  for (std::size_t j = 0; j < n; ++j) bins[j / bin_len] = raise_peak(bins[j / bin_len], std::fabs(samples[j]));
  const std::size_t phases = phase_count_for(sample_rate, n);
  if (phases == 1) return bins;
  const PhaseInterpolator interp(phases);
  const SimdLevel level = widest_simd_level();
  // The point between samples j and j + 1 belongs to the bin of j.
  for (std::size_t b = 0; b < bins.size(); ++b) {
    const std::size_t first = b * bin_len;
    const std::size_t last = n - first > bin_len ? first + bin_len : n;
    bins[b] = raise_peak(bins[b], interpolated_peak(samples, interp, first, last, level));
  }
  return bins;
}

}  // namespace morva

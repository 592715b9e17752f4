#include "core/analysis/truepeak.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/simd.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

constexpr double kMaxOversampledRate = 96000.0;
constexpr double kMaxFourPhaseRate = 48000.0;
// A channel's stretch per task. A peak is the largest of its stretches' peaks whatever the order they are
// taken in, so any split gives the same bits.
constexpr std::size_t kStretchFrames = std::size_t{1} << 16;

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

double true_peak_dbtp(const Channels& channels, double sample_rate, Executor& executor) {
  // Task t measures stretch t - first_stretch[c] of the channel c whose stretches hold t.
  std::vector<std::size_t> first_stretch(channels.size() + 1, 0);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    first_stretch[c + 1] = first_stretch[c] + (channels[c].size() + kStretchFrames - 1) / kStretchFrames;
  }
  const std::size_t stretches = first_stretch.back();
  const std::size_t rate_phases = phase_count_for(sample_rate, kInterpolatorTaps);
  const std::optional<PhaseInterpolator> interp =
      rate_phases > 1 ? std::optional<PhaseInterpolator>(rate_phases) : std::nullopt;
  const SimdLevel level = widest_simd_level();
  std::vector<double> peaks(stretches, 0.0);
  executor.parallel_for(stretches, [&](std::size_t t) {
    const std::size_t c = static_cast<std::size_t>(std::upper_bound(first_stretch.begin(), first_stretch.end(), t) -
                                                   first_stretch.begin() - 1);
    const std::span<const double> samples = channels[c];
    const std::size_t first = (t - first_stretch[c]) * kStretchFrames;
    const std::size_t last = std::min(samples.size(), first + kStretchFrames);
    double peak = sample_peak(samples.subspan(first, last - first));
    // As true_peak_channel: a channel too short for the interpolator is its sample peak.
    if (phase_count_for(sample_rate, samples.size()) > 1) {
      peak = raise_peak(peak, interpolated_peak(samples, *interp, first, last, level));
    }
    peaks[t] = peak;
  });
  double peak = 0.0;
  for (double stretch_peak : peaks) peak = raise_peak(peak, stretch_peak);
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

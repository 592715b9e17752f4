#include "core/analysis/analysis.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/analysis/band_shares.hpp"
#include "core/analysis/loudness.hpp"
#include "core/analysis/loudness_range.hpp"
#include "core/analysis/truepeak.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

constexpr double kLowBandCutoffHz = 150.0;
constexpr double kNearPeakFactor = 0.9440608762859234;  // 10^(-0.5/20)
constexpr double kConstantChannelEnergy = 1e-18;

// An infinity or a NaN: every exponent bit set.
bool exponent_all_ones(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

std::optional<double> correlation_of(const AudioBuffer& audio) {
  if (audio.channels.size() < 2) return std::nullopt;
  const std::vector<double>& left = audio.channels[0];
  const std::vector<double>& right = audio.channels[1];
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return std::nullopt;
  double sum_left = 0.0;
  double sum_right = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_left += left[i];
    sum_right += right[i];
  }
  const double mean_left = sum_left / static_cast<double>(n);
  const double mean_right = sum_right / static_cast<double>(n);
  double energy_left = 0.0;
  double energy_right = 0.0;
  double cross = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double l = left[i] - mean_left;
    const double r = right[i] - mean_right;
    energy_left += l * l;
    energy_right += r * r;
    cross += l * r;
  }
  if (energy_left < kConstantChannelEnergy || energy_right < kConstantChannelEnergy) return std::nullopt;
  return cross / (std::sqrt(energy_left) * std::sqrt(energy_right));
}

double near_peak_percent_of(const AudioBuffer& audio, std::uint64_t frames, double peak) {
  if (!(peak > 0.0) || frames == 0 || audio.channels.empty()) return 0.0;
  for (const auto& channel : audio.channels) {
    if (channel.size() < frames) throw std::logic_error("analyse: a channel is shorter than the first");
  }
  const double threshold = peak * kNearPeakFactor;
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    for (const auto& channel : audio.channels) {
      if (std::fabs(channel[i]) >= threshold) {
        ++count;
        break;
      }
    }
  }
  return static_cast<double>(count) * 100.0 / static_cast<double>(frames);
}

// The sample peak over every sample of every channel, and whether one of them is not finite.
void scan_sample_peaks(const AudioBuffer& audio, double& peak, bool& non_finite) {
  peak = 0.0;
  non_finite = false;
  for (const auto& channel : audio.channels) {
    for (double v : channel) {
      const double magnitude = std::fabs(v);
      if (magnitude > peak) peak = magnitude;  // NaN never compares greater
      non_finite = non_finite || exponent_all_ones(v);
    }
  }
}

// RMS and mean of the mono mix, each frame mixed as mono_mix mixes it and the sums taken in frame order.
void mono_mix_levels(const AudioBuffer& audio, std::uint64_t frames, double& rms, double& mean) {
  rms = 0.0;
  mean = 0.0;
  if (frames == 0) return;
  const double count = static_cast<double>(audio.channels.size());
  const double* first = audio.channels.front().data();
  double sum_squares = 0.0;
  double sum = 0.0;
  for (std::uint64_t i = 0; i < frames; ++i) {
    double m = first[i];
    for (std::size_t c = 1; c < audio.channels.size(); ++c) m += audio.channels[c][i];
    m /= count;
    sum_squares += m * m;
    sum += m;
  }
  rms = std::sqrt(sum_squares / static_cast<double>(frames));
  mean = sum / static_cast<double>(frames);
}

// The measures, each an independent reading of the same audio. Those that can only run on one thread from
// start to end come first, so that on a pool they start first; the others spread their own work over it.
enum class AnalysisTask : std::size_t {
  loudness,
  low_band_width,
  mono_levels,
  sample_peaks,
  correlation,
  true_peak,
  spectrum,
  top_ratio,
  count,
};

}  // namespace

Analysis analyse(const AudioBuffer& audio, Executor& executor) {
  Analysis a;
  const std::uint64_t frames = count_frames(audio);
  a.sample_rate = audio.sample_rate;
  a.channels = audio.channels.size();
  a.seconds = audio.channels.empty() ? 0.0 : static_cast<double>(frames) / audio.sample_rate;
  for (const auto& channel : audio.channels) {
    if (channel.size() < frames) throw std::logic_error("analyse: a channel is shorter than the first");
  }

  LoudnessFigures loudness;
  double peak = 0.0;
  double rms = 0.0;
  // Each task writes only the figures of its own measure.
  executor.parallel_for(static_cast<std::size_t>(AnalysisTask::count), [&](std::size_t task) {
    switch (static_cast<AnalysisTask>(task)) {
      case AnalysisTask::loudness:
        // Both loudness figures from one K-weighting pass.
        loudness = integrated_loudness_and_range(audio.channels, audio.sample_rate);
        break;
      case AnalysisTask::low_band_width:
        a.low_band_width_db = low_band_side_ratio(audio, kLowBandCutoffHz);
        break;
      case AnalysisTask::mono_levels:
        mono_mix_levels(audio, frames, rms, a.dc_offset);
        break;
      case AnalysisTask::sample_peaks:
        scan_sample_peaks(audio, peak, a.non_finite);
        a.near_peak_percent = near_peak_percent_of(audio, frames, peak);
        break;
      case AnalysisTask::correlation:
        a.correlation = correlation_of(audio);
        break;
      case AnalysisTask::true_peak:
        a.true_peak_dbtp = true_peak_dbtp(audio.channels, audio.sample_rate, executor);
        break;
      case AnalysisTask::spectrum:
        a.band_spectrum = third_octave_spectrum(audio, executor);
        break;
      case AnalysisTask::top_ratio:
        a.top_ratio_db = top_end_ratio(audio, executor);
        break;
      case AnalysisTask::count:
        break;
    }
  });
  if (a.band_spectrum) a.band_share_db = a.band_spectrum->shares_db;
  a.lufs_i = loudness.lufs_i;
  a.lra_lu = loudness.lra_lu;
  a.sample_peak_dbfs = amplitude_to_db(peak);
  a.rms_dbfs = amplitude_to_db(rms);
  a.crest_db = a.sample_peak_dbfs - a.rms_dbfs;
  return a;
}

}  // namespace morva

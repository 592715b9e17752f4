#include "core/analysis/loudness_range.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace morva {
namespace {

constexpr double kWindowSeconds = 3.0;
constexpr double kRelativeGateLu = -20.0;
constexpr std::size_t kMinWindows = 5;
constexpr double kLowPercentile = 0.1;
constexpr double kHighPercentile = 0.95;

// Frames from a real number, truncated toward zero: negative or NaN gives 0, beyond the range saturates.
std::uint64_t truncate_to_frames(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Index into n sorted values, rounded half away from zero.
std::size_t percentile_index(std::size_t n, double fraction) {
  return static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * fraction));
}

// The measure from the K-weighted window powers, one list per channel.
std::optional<double> range_of_powers(const Channels& powers, std::size_t channel_count) {
  // Weighted sum over channels, channel after channel, of each window's mean square.
  std::vector<double> weighted(powers.front().size(), 0.0);
  for (std::size_t c = 0; c < powers.size(); ++c) {
    const double weight = channel_weight(c, channel_count);
    for (std::size_t j = 0; j < weighted.size(); ++j) weighted[j] += weight * powers[c][j];
  }

  std::vector<double> levels;
  levels.reserve(weighted.size());
  for (double z : weighted) {
    if (!(z > 0.0)) continue;
    const double level = kLoudnessOffset + 10.0 * std::log10(z);
    if (level > kAbsoluteGateLufs) levels.push_back(level);
  }
  if (levels.size() < kMinWindows) return std::nullopt;

  // The relative gate sits 20 LU below the plain mean of the window loudnesses.
  double sum = 0.0;
  for (double level : levels) sum += level;
  const double gate = sum / static_cast<double>(levels.size()) + kRelativeGateLu;
  std::vector<double> kept;
  kept.reserve(levels.size());
  for (double level : levels) {
    if (level > gate) kept.push_back(level);
  }
  if (kept.size() < kMinWindows) return std::nullopt;

  std::sort(kept.begin(), kept.end());
  return kept[percentile_index(kept.size(), kHighPercentile)] - kept[percentile_index(kept.size(), kLowPercentile)];
}

}  // namespace

std::optional<double> loudness_range(const Channels& channels, double sample_rate) {
  const std::uint64_t window = truncate_to_frames(sample_rate * kWindowSeconds);
  const std::uint64_t step = truncate_to_frames(sample_rate);
  // Below 1 Hz the step truncates to 0 and the windows would never advance.
  if (channels.empty() || step == 0) return std::nullopt;
  const std::uint64_t frames = channels.front().size();
  if (frames < window) return std::nullopt;
  for (const auto& channel : channels) {
    if (channel.size() < frames) throw std::logic_error("loudness_range: a channel is shorter than the first");
  }
  // A non-finite sample leaves the filter state not-a-number: every later window would drop out
  // silently and the range would describe only what came before it.
  if (!all_samples_finite(channels)) return std::nullopt;
  return range_of_powers(windowed_k_powers(channels, sample_rate, window, step), channels.size());
}

LoudnessFigures integrated_loudness_and_range(const Channels& channels, double sample_rate) {
  // Channels of unequal lengths take the two measures one after the other, with whatever each makes of them.
  const bool equal_lengths =
      std::all_of(channels.begin(), channels.end(), [&](const auto& c) { return c.size() == channels.front().size(); });
  if (channels.empty() || !equal_lengths)
    return {integrated_loudness(channels, sample_rate), loudness_range(channels, sample_rate)};

  const std::uint64_t frames = channels.front().size();
  const auto [block_len, hop_len] = gating_lengths(sample_rate);
  const std::uint64_t window = truncate_to_frames(sample_rate * kWindowSeconds);
  const std::uint64_t step = truncate_to_frames(sample_rate);
  const bool ranged = step != 0 && frames >= window;
  std::vector<PowerWindows> windows = {{block_len, hop_len}};
  if (ranged) windows.push_back({window, step});
  // Either measure is none with a sample that is not finite.
  const std::optional<std::vector<Channels>> powers = windowed_k_powers_if_finite(channels, sample_rate, windows);
  if (!powers) return {};

  LoudnessFigures figures;
  figures.lufs_i = gated_loudness((*powers)[0], channels.size());
  if (ranged) figures.lra_lu = range_of_powers((*powers)[1], channels.size());
  return figures;
}

}  // namespace morva

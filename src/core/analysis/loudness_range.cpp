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
constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -20.0;
constexpr double kLoudnessOffset = -0.691;
constexpr std::size_t kMinWindows = 5;
constexpr double kLowPercentile = 0.1;
constexpr double kHighPercentile = 0.95;

// Frames from a real number, truncated toward zero: negative or NaN gives 0, beyond the range saturates.
std::uint64_t truncate_to_frames(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

bool all_finite(const Channels& channels) {
  for (const auto& channel : channels) {
    for (double v : channel) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

// Index into n sorted values, rounded half away from zero.
std::size_t percentile_index(std::size_t n, double fraction) {
  return static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * fraction));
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
  if (!all_finite(channels)) return std::nullopt;

  const std::uint64_t windows = (frames - window) / step + 1;
  // Weighted sum over channels of each window's mean square, built one channel at a time.
  std::vector<double> weighted(windows, 0.0);
  std::vector<double> squares(frames);
  const double divisor = static_cast<double>(window);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    KWeighting filter = design_k_weighting(sample_rate);
    const std::vector<double>& samples = channels[c];
    for (std::uint64_t i = 0; i < frames; ++i) {
      const double y = filter.process(samples[i]);
      squares[i] = y * y;
    }
    const double weight = channel_weight(c, channels.size());
    // Four windows at a time, each summing its own samples in order.
    std::uint64_t w = 0;
    for (; w + 4 <= windows; w += 4) {
      const double* s = squares.data() + w * step;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::uint64_t k = 0; k < window; ++k) {
        s0 += s[k];
        s1 += s[k + step];
        s2 += s[k + 2 * step];
        s3 += s[k + 3 * step];
      }
      weighted[w] += weight * (s0 / divisor);
      weighted[w + 1] += weight * (s1 / divisor);
      weighted[w + 2] += weight * (s2 / divisor);
      weighted[w + 3] += weight * (s3 / divisor);
    }
    for (; w < windows; ++w) {
      const double* s = squares.data() + w * step;
      double sum = 0.0;
      for (std::uint64_t k = 0; k < window; ++k) sum += s[k];
      weighted[w] += weight * (sum / divisor);
    }
  }

  std::vector<double> levels;
  levels.reserve(windows);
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

}  // namespace morva

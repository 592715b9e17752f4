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

// Adds, for channels [first, first + N) filtered side by side, each channel's weighted mean square of
// every window to `weighted` (channel after channel, as the sum over channels runs). The squared
// K-weighted samples are held a stretch at a time: the window in progress and a few steps beyond.
template <std::size_t N>
void add_window_powers(const Channels& channels, std::size_t first, double sample_rate, std::uint64_t window,
                       std::uint64_t step, std::vector<double>& weighted) {
  constexpr std::uint64_t kStepsPerStretch = 16;
  const std::uint64_t windows = weighted.size();
  const std::uint64_t needed = (windows - 1) * step + window;
  const std::uint64_t capacity = window + kStepsPerStretch * step;
  const double divisor = static_cast<double>(window);
  KWeighting filters[N];
  const double* samples[N];
  double weights[N];
  std::vector<double> squares[N];
  for (std::size_t c = 0; c < N; ++c) {
    filters[c] = design_k_weighting(sample_rate);
    samples[c] = channels[first + c].data();
    weights[c] = channel_weight(first + c, channels.size());
    squares[c].resize(std::min(capacity, needed));
  }
  std::uint64_t base = 0;    // frame held at index 0
  std::uint64_t filled = 0;  // frames held
  std::uint64_t next = 0;    // next window to measure
  while (next < windows) {
    const std::uint64_t upto = std::min(needed, base + capacity);
    // The channels' recursions are independent and overlap in the pipeline.
    for (std::uint64_t f = base + filled; f < upto; ++f) {
      for (std::size_t c = 0; c < N; ++c) {
        const double y = filters[c].process(samples[c][f]);
        squares[c][f - base] = y * y;
      }
    }
    filled = upto - base;
    // Four windows at a time while they are held, each summing its own squares in order.
    while (next + 4 <= windows && (next + 3) * step + window <= upto) {
      for (std::size_t c = 0; c < N; ++c) {
        const double* q = squares[c].data() + (next * step - base);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::uint64_t k = 0; k < window; ++k) {
          s0 += q[k];
          s1 += q[k + step];
          s2 += q[k + 2 * step];
          s3 += q[k + 3 * step];
        }
        weighted[next] += weights[c] * (s0 / divisor);
        weighted[next + 1] += weights[c] * (s1 / divisor);
        weighted[next + 2] += weights[c] * (s2 / divisor);
        weighted[next + 3] += weights[c] * (s3 / divisor);
      }
      next += 4;
    }
    while (next < windows && next * step + window <= upto) {
      for (std::size_t c = 0; c < N; ++c) {
        const double* q = squares[c].data() + (next * step - base);
        double sum = 0.0;
        for (std::uint64_t k = 0; k < window; ++k) sum += q[k];
        weighted[next] += weights[c] * (sum / divisor);
      }
      next += 1;
    }
    if (next >= windows) break;
    // Keep the squares from the next window's start on.
    const std::uint64_t drop = next * step - base;
    for (std::size_t c = 0; c < N; ++c) {
      std::copy(squares[c].begin() + static_cast<std::ptrdiff_t>(drop),
                squares[c].begin() + static_cast<std::ptrdiff_t>(filled), squares[c].begin());
    }
    base += drop;
    filled -= drop;
  }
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

  // Weighted sum over channels of each window's mean square.
  std::vector<double> weighted((frames - window) / step + 1, 0.0);
  std::size_t c = 0;
  for (; c + 2 <= channels.size(); c += 2) add_window_powers<2>(channels, c, sample_rate, window, step, weighted);
  if (c < channels.size()) add_window_powers<1>(channels, c, sample_rate, window, step, weighted);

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

}  // namespace morva

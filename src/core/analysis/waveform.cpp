#include "core/analysis/waveform.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/units.hpp"

namespace morva {
namespace {

constexpr double kChunksPerSecond = 100.0;
constexpr double kPartSeconds = 20.0;
constexpr double kWindowSeconds = 3.0;
constexpr double kStepSeconds = 1.0;
constexpr double kFloorLufs = -70.0;
// Windows measured one after another by one task, with one scratch.
constexpr std::uint64_t kWindowsPerTask = 8;

std::vector<ChunkPeak> channel_chunk_peaks(const std::vector<double>& samples, std::uint64_t chunk_frames) {
  const std::uint64_t n = samples.size();
  std::vector<ChunkPeak> pairs;
  if (n == 0) return pairs;
  pairs.reserve((n - 1) / chunk_frames + 1);
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (std::uint64_t first = 0; first < n;) {
    const std::uint64_t last = n - first > chunk_frames ? first + chunk_frames : n;
    double lowest = kInfinity;
    double highest = -kInfinity;
    for (std::uint64_t i = first; i < last; ++i) {
      const double v = samples[i];
      // Comparisons pass over NaN.
      if (v < lowest) lowest = v;
      if (v > highest) highest = v;
    }
    pairs.emplace_back(static_cast<float>(lowest), static_cast<float>(highest));
    first = last;
  }
  return pairs;
}

}  // namespace

ChannelChunkPeaks chunk_peaks(const Channels& channels, std::uint64_t chunk_frames) {
  if (chunk_frames == 0) throw std::logic_error("chunk size must be non-zero");
  ChannelChunkPeaks peaks;
  peaks.reserve(channels.size());
  for (const auto& channel : channels) peaks.push_back(channel_chunk_peaks(channel, chunk_frames));
  return peaks;
}

WaveformOverview waveform_overview(const AudioBuffer& buffer) {
  WaveformOverview overview;
  overview.sample_rate = buffer.sample_rate;
  overview.frames_per_bin = std::max<std::uint64_t>(round_to_frames(buffer.sample_rate / kChunksPerSecond), 1);
  overview.peaks = chunk_peaks(buffer.channels, overview.frames_per_bin);
  return overview;
}

LoudestPart find_loudest_part(const AudioBuffer& buffer, Executor& executor) {
  const double fs = buffer.sample_rate;
  // Below 1 Hz the one-second step would round to 0 frames: there is no part to find.
  if (buffer.channels.empty() || !(fs >= 1.0)) return {};
  const std::uint64_t n = buffer.channels.front().size();
  const std::uint64_t span = round_to_frames(kPartSeconds * fs);
  if (n <= span) return {0, n};
  const std::uint64_t window = round_to_frames(kWindowSeconds * fs);
  const std::uint64_t step = round_to_frames(kStepSeconds * fs);
  for (const auto& channel : buffer.channels) {
    if (channel.size() < n) throw std::logic_error("find_loudest_part: a channel is shorter than the first");
  }

  // Loudness of every 3-second window, floored at -70 LUFS (and -70 where it cannot be measured). Each
  // window is measured from a zero state, so the windows are measured side by side.
  const std::uint64_t window_count = window <= n ? (n - window) / step + 1 : 0;
  std::vector<double> values(window_count);
  executor.parallel_for((window_count + kWindowsPerTask - 1) / kWindowsPerTask, [&](std::size_t task) {
    LoudnessScratch scratch;
    const std::uint64_t first = task * kWindowsPerTask;
    const std::uint64_t last = std::min(window_count, first + kWindowsPerTask);
    for (std::uint64_t w = first; w < last; ++w) {
      const std::optional<double> lufs = integrated_loudness_of_span(buffer.channels, w * step, window, fs, scratch);
      values[w] = lufs ? std::max(*lufs, kFloorLufs) : kFloorLufs;
    }
  });

  // Windows in one span; the candidates are the starts that keep the span inside the buffer.
  const std::uint64_t per_span = (span > window ? span - window : 0) / step + 1;
  const std::uint64_t last_candidate = (n - span) / step;
  std::uint64_t best = 0;
  double best_mean = -std::numeric_limits<double>::infinity();
  for (std::uint64_t c = 0; c <= last_candidate && c < values.size(); ++c) {
    const std::uint64_t end = std::min<std::uint64_t>(c + per_span, values.size());
    double sum = 0.0;
    for (std::uint64_t i = c; i < end; ++i) sum += values[i];
    const double mean = sum / static_cast<double>(end - c);
    if (mean > best_mean) {
      best_mean = mean;
      best = c;
    }
  }
  const std::uint64_t start = best * step;
  return {start, start + span};
}

}  // namespace morva

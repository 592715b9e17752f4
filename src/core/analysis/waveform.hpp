#pragma once
// What the display and the choice of a listening region need: the lowest and highest sample of every
// 10 ms chunk, and the loudest 20 seconds of a track.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/analysis/loudness.hpp"
#include "core/buffer.hpp"
#include "core/executor.hpp"

namespace morva {

// (lowest, highest) signed sample of one chunk.
using ChunkPeak = std::pair<float, float>;
using ChannelChunkPeaks = std::vector<std::vector<ChunkPeak>>;

struct WaveformOverview {
  ChannelChunkPeaks peaks;   // per channel, one pair per chunk
  double sample_rate = 0.0;  // Hz
  std::uint64_t frames_per_bin = 1;
};

// Frames [start, end).
struct LoudestPart {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

WaveformOverview waveform_overview(const AudioBuffer& buffer);
// Chunks of `chunk_frames`, the last holding what remains; a chunk of only NaN gives (+inf, -inf).
ChannelChunkPeaks chunk_peaks(const Channels& channels, std::uint64_t chunk_frames);
// The 20 seconds with the highest mean loudness of their 3-second windows; the whole buffer when it
// is not longer than that, and (0, 0) without channels or at a rate below 1 Hz. The windows are measured side
// by side on the executor, with the same bits on any.
LoudestPart find_loudest_part(const AudioBuffer& buffer, Executor& executor = one_thread_executor());

}  // namespace morva

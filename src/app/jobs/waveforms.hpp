#pragma once
// What the pages draw of the focused track: the input's and the master's waveform lanes and their meter
// curves, sent in one event "waveforms". Overviews are measured once per file or master and only
// regrouped here, so an event's size does not grow with the track's length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/engine/loudness_curve.hpp"
#include "app/state/app_state.hpp"
#include "app/state/json_writer.hpp"
#include "core/analysis/waveform.hpp"

namespace morva {

// The most columns a lane of the "waveforms" event carries per channel.
inline constexpr std::size_t kWaveformColumns = 4000;

// One lane: per channel, one (lowest, highest) pair per column.
struct Peaks {
  std::uint64_t frames = 0;  // the whole track's frames
  std::uint64_t bins = 0;    // columns of the first channel
  std::uint64_t frames_per_bin = 0;
  ChannelChunkPeaks channels;
};

// Per channel, consecutive runs of `group` pairs (the last run may be shorter), each giving the lowest
// of its lows and the highest of its highs; NaN values are skipped, so a run of NaN gives (+inf, -inf).
// A group of 0 counts as 1.
ChannelChunkPeaks group_columns(const ChannelChunkPeaks& channels, std::size_t group);

// The overview reduced to at most `most_columns` columns: group = max(ceil(chunks / most), 1), chunks
// counted on the first channel; frames_per_bin = group × the overview's chunk length.
Peaks reduce_overview(const WaveformOverview& overview, std::uint64_t frames, std::size_t most_columns);

// {"frames", "bins", "frames_per_bin", "channels": [[[low, high], …], …]}; a value that is not finite is
// written as null.
void write_peaks(JsonWriter& out, const Peaks& peaks);
// {"hop_s", "window_s", "frames", "momentary_lufs", "true_peak_dbtp"}; absent or not finite: null.
void write_loudness_curve(JsonWriter& out, const LoudnessCurve& curve);

// Builds the focused track's lanes under the lock and sends "waveforms" to every window; nothing when
// no selection is loaded. Must be called without the state lock.
void emit_waveforms(const AppHandle& app);

}  // namespace morva

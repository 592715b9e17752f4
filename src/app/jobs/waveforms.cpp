/*
 * Builds and sends the "waveforms" event. emit_waveforms copies shared handles out of the model
 * under the state lock through build_waveforms. With the lock released, waveforms_json reduces
 * each lane with reduce_overview and writes it through the field tables. reduce_overview picks a
 * group size so that a lane keeps at most the requested columns, and group_columns merges each run
 * of pairs into one lowest/highest column.
 */
#include "app/jobs/waveforms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "app/engine/targets.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/state.hpp"

namespace morva {
namespace {

// What one "waveforms" event carries, taken from the model under the lock. Overviews and curves are
// shared and immutable, so their handles are as good as copies: the lanes are reduced after the lock
// is released.
struct Waveforms {
  std::uint64_t frames = 0;
  std::shared_ptr<const WaveformOverview> source;
  std::optional<std::shared_ptr<const WaveformOverview>> master;  // absent: no master lane
  std::string master_target;
  std::shared_ptr<const LoudnessCurve> master_meter;
  std::shared_ptr<const LoudnessCurve> source_meter;
};

// A track with no overview (none measured yet) draws an empty lane rather than failing the event.
const WaveformOverview& overview_or_empty(const std::shared_ptr<const WaveformOverview>& overview) {
  // One static empty overview serves every missing one; reducing it gives zero chunks, so group 1
  // and no columns.
  static const WaveformOverview kEmpty{};
  return overview ? *overview : kEmpty;
}

std::optional<Waveforms> build_waveforms(const Model& model) {
  if (!model.loaded) return std::nullopt;
  const LoadedSelection& loaded = *model.loaded;
  // Without a held part there is no source lane to draw, so no event is built at all.
  if (!loaded.held) return std::nullopt;
  const HeldPart& held = *loaded.held;
  Waveforms payload;
  payload.frames = held.frames;
  payload.source = held.overview;

  // The focus index is checked against the track list, so a stale index cannot read past its end.
  if (model.focused && *model.focused < model.tracks.size()) {
    const Track& track = model.tracks[*model.focused];
    const std::optional<MasterWaveform>& waveform = track.master_waveform;
    // The master lane and its meter are sent only when the track's waveform was made for the plan
    // now loaded; otherwise master stays absent and is written as null, and master_target stays
    // empty.
    if (waveform && loaded.plan && same_plan(waveform->plan, *loaded.plan)) {
      payload.master = waveform->overview;
      payload.master_target = target_summary(waveform->plan.settings, model.profile);
      payload.master_meter = waveform->meter;
    }
    // The source meter belongs to the track's file, so it is sent only when that file is the one
    // held.
    if (track.source_meter && same_path(track.path, held.path)) payload.source_meter = track.source_meter;
  }
  return payload;
}

void write_lane(JsonWriter& out, const std::shared_ptr<const WaveformOverview>& overview, std::uint64_t frames) {
  write_peaks(out, reduce_overview(overview_or_empty(overview), frames, kWaveformColumns));
}

void write_optional_floats(JsonWriter& out, const std::vector<std::optional<float>>& values) {
  out.begin_array();
  for (const std::optional<float>& value : values) {
    if (value) {
      out.float_number(*value);
    } else {
      out.null();
    }
  }
  out.end_array();
}

// A lane is reduced to the frame count of its event; an absent curve is null.
constexpr auto kWaveformsFields = std::to_array<JsonField<Waveforms>>({
    json_field<&Waveforms::frames>("frames"),
    {"source", [](JsonWriter& out, const Waveforms& payload) { write_lane(out, payload.source, payload.frames); }},
    {"master",
     [](JsonWriter& out, const Waveforms& payload) {
       // An absent optional means there is no master lane; the field is still written, as null.
       if (!payload.master) return out.null();
       write_lane(out, *payload.master, payload.frames);
     }},
    json_field<&Waveforms::master_target>("master_target"),
    {"master_meter",
     [](JsonWriter& out, const Waveforms& payload) {
       if (!payload.master_meter) return out.null();
       write_loudness_curve(out, *payload.master_meter);
     }},
    {"source_meter",
     [](JsonWriter& out, const Waveforms& payload) {
       if (!payload.source_meter) return out.null();
       write_loudness_curve(out, *payload.source_meter);
     }},
});

std::string waveforms_json(const Waveforms& payload) {
  JsonWriter out;
  write_fields(out, payload, kWaveformsFields);
  return out.take();
}

}  // namespace

ChannelChunkPeaks group_columns(const ChannelChunkPeaks& channels, std::size_t group) {
  // A group of 0 would loop forever on start += 0, so it counts as 1.
  const std::size_t run = std::max<std::size_t>(group, 1);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  ChannelChunkPeaks columns;
  columns.reserve(channels.size());
  for (const std::vector<ChunkPeak>& pairs : channels) {
    std::vector<ChunkPeak>& out = columns.emplace_back();
    // The reserve is an upper estimate: ceil(pairs / run) never exceeds pairs / run + 1.
    out.reserve(pairs.size() / run + 1);
    for (std::size_t start = 0; start < pairs.size(); start += run) {
      const std::size_t end = std::min(pairs.size(), start + run);
      // Starting at (+inf, -inf) lets the first real pair replace both values; a run of only NaN
      // keeps them.
      ChunkPeak column{kInf, -kInf};
      for (std::size_t i = start; i < end; ++i) {
        // A NaN fails every comparison, so it never becomes the low or the high.
        if (pairs[i].first < column.first) column.first = pairs[i].first;
        if (pairs[i].second > column.second) column.second = pairs[i].second;
      }
      out.push_back(column);
    }
  }
  return columns;
}

Peaks reduce_overview(const WaveformOverview& overview, std::uint64_t frames, std::size_t most_columns) {
  const std::size_t most = std::max<std::size_t>(most_columns, 1);
  const std::size_t chunks = overview.peaks.empty() ? 0 : overview.peaks.front().size();
  // Ceiling division: 9000 chunks with at most 4000 columns give group 3 and 3000 columns; 4000 or
  // fewer chunks give group 1, and 0 chunks give 0, which is raised to 1.
  const std::size_t group = std::max<std::size_t>((chunks + most - 1) / most, 1);
  Peaks peaks;
  peaks.frames = frames;
  peaks.channels = group_columns(overview.peaks, group);
  // bins counts only the first channel; the other channels have as many columns when they hold as
  // many chunks.
  peaks.bins = peaks.channels.empty() ? 0 : peaks.channels.front().size();
  // Each column spans group chunks of the overview, so 3 chunks of 512 frames give 1536 frames per
  // bin; the last column may cover fewer.
  peaks.frames_per_bin = group * overview.frames_per_bin;
  return peaks;
}

void write_peaks(JsonWriter& out, const Peaks& peaks) {
  static constexpr auto kFields = std::to_array<JsonField<Peaks>>({
      json_field<&Peaks::frames>("frames"),
      json_field<&Peaks::bins>("bins"),
      json_field<&Peaks::frames_per_bin>("frames_per_bin"),
      {"channels",
       [](JsonWriter& json, const Peaks& p) {
         json.begin_array();
         for (const std::vector<ChunkPeak>& channel : p.channels) {
           json.begin_array();
           for (const auto& [low, high] : channel) {
             json.begin_array();
             json.float_number(low);
             json.float_number(high);
             json.end_array();
           }
           json.end_array();
         }
         json.end_array();
       }},
  });
  write_fields(out, peaks, kFields);
}

void write_loudness_curve(JsonWriter& out, const LoudnessCurve& curve) {
  static constexpr auto kFields = std::to_array<JsonField<LoudnessCurve>>({
      json_field<&LoudnessCurve::hop_s>("hop_s"),
      json_field<&LoudnessCurve::window_s>("window_s"),
      json_field<&LoudnessCurve::frames>("frames"),
      {"momentary_lufs",
       [](JsonWriter& json, const LoudnessCurve& c) { write_optional_floats(json, c.momentary_lufs); }},
      {"true_peak_dbtp",
       [](JsonWriter& json, const LoudnessCurve& c) { write_optional_floats(json, c.true_peak_dbtp); }},
  });
  write_fields(out, curve, kFields);
}

void emit_waveforms(const AppHandle& app) {
  std::optional<Waveforms> payload;
  {
    auto guard = app.state->lock();
    payload = build_waveforms(*guard);
  }
  // The JSON is built only after the lock is released, and only when there is a sink to take it.
  if (!payload || app.sink == nullptr) return;
  app.sink->emit("waveforms", waveforms_json(*payload));
}

}  // namespace morva

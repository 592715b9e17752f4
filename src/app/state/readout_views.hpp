#pragma once
// The nested records of the view snapshot: the controls, the match and spectrum views, the track and
// flagged rows, the release view, its timings and the release metadata with the cover.
#include "app/state/json_writer.hpp"

namespace morva {

struct ControlsView {};
struct MatchView {};
struct SpectrumView {};
struct TrackRow {};
struct FlaggedRow {};
struct ReleaseInfo {};
struct ReleaseTimings {};
struct MetadataView {};

void write_json(JsonWriter& json, const ControlsView& view);
void write_json(JsonWriter& json, const MatchView& view);
void write_json(JsonWriter& json, const SpectrumView& view);
void write_json(JsonWriter& json, const TrackRow& row);
void write_json(JsonWriter& json, const FlaggedRow& row);
void write_json(JsonWriter& json, const ReleaseInfo& info);
void write_json(JsonWriter& json, const ReleaseTimings& timings);
void write_json(JsonWriter& json, const MetadataView& view);

}  // namespace morva

#include "app/state/readout_views.hpp"

#include "app/state/model.hpp"
#include "app/state/readout.hpp"

namespace morva {

namespace {
void empty_object(JsonWriter& json) {
  json.begin_object();
  json.end_object();
}
}  // namespace

void write_json(JsonWriter& json, const ControlsView&) { empty_object(json); }
void write_json(JsonWriter& json, const MatchView&) { empty_object(json); }
void write_json(JsonWriter& json, const SpectrumView&) { empty_object(json); }
void write_json(JsonWriter& json, const TrackRow&) { empty_object(json); }
void write_json(JsonWriter& json, const FlaggedRow&) { empty_object(json); }
void write_json(JsonWriter& json, const ReleaseInfo&) { empty_object(json); }
void write_json(JsonWriter& json, const ReleaseTimings&) { empty_object(json); }
void write_json(JsonWriter& json, const MetadataView&) { empty_object(json); }

void fill_target_keys(Readout&, const Model&) {}
void fill_view_keys(Readout&, const Model&) {}
void fill_track_keys(Readout&, const Model&) {}

}  // namespace morva

#include "app/state/readout_views.hpp"

#include <span>

#include "app/sentences.hpp"
#include "app/state/model.hpp"
#include "app/state/readout.hpp"

namespace morva {

namespace {

void write_texts(JsonWriter& json, std::span<const std::string> texts) {
  json.begin_array();
  for (const std::string& text : texts) json.text(text);
  json.end_array();
}

void write_optional_bool(JsonWriter& json, std::optional<bool> value) {
  if (!value) return json.null();
  json.boolean(*value);
}

std::string_view bind_word(LimitBind bind) {
  switch (bind) {
    case LimitBind::none:
      return "-";
    case LimitBind::boost:
      return "boost";
    case LimitBind::cut:
      return "cut";
  }
  return "-";
}

std::string_view region_word(SelectionMode mode) {
  switch (mode) {
    case SelectionMode::drop:
      return "drop";
    case SelectionMode::drop_widened:
      return "drop9";
    case SelectionMode::whole:
      return "whole";
  }
  return "whole";
}

MatchView match_view(const MatchCurve& curve) {
  MatchView view;
  view.centres_hz = curve.centres_hz;
  view.edges_hz = curve.edges_hz;
  view.mix_db = curve.mix_db;
  view.reference_db = curve.reference_db;
  view.raw_db = curve.raw_db;
  view.curve_db = curve.curve_db;
  for (std::size_t band = 0; band < kThirdOctaveBands; ++band) view.binds[band] = bind_word(curve.binds[band]);
  view.applied_db = curve.applied_db;
  view.grid_hz = curve.grid_hz;
  view.realised_db = curve.realised_db;
  view.predicted_db = curve.predicted_db;
  view.gains_db = curve.gains_db;
  view.group_edges_hz = curve.group_edges_hz;
  view.residual_db = curve.residual_db;
  view.amount = curve.amount;
  view.mix_region = region_word(curve.mix_selection.mode);
  view.mix_region_s = curve.mix_selection.selected_seconds;
  view.reference_region = region_word(curve.reference_selection.mode);
  view.reference_region_s = curve.reference_selection.selected_seconds;
  view.region_words = loudest_part_words(curve.mix_selection, curve.reference_selection);
  view.lines = match_report(curve);
  return view;
}

}  // namespace

void write_json(JsonWriter& json, const ControlsView& view) {
  json.begin_object();
  json.key("loudness_db");
  json.number(view.loudness_db);
  json.key("low_db");
  json.number(view.low_db);
  json.key("mid_db");
  json.number(view.mid_db);
  json.key("high_db");
  json.number(view.high_db);
  json.key("amount");
  json.number(view.amount);
  json.end_object();
}

void write_json(JsonWriter& json, const MatchView& view) {
  json.begin_object();
  json.key("centres_hz");
  json.numbers(view.centres_hz);
  json.key("edges_hz");
  json.numbers(view.edges_hz);
  json.key("mix_db");
  json.numbers(view.mix_db);
  json.key("reference_db");
  json.numbers(view.reference_db);
  json.key("raw_db");
  json.numbers(view.raw_db);
  json.key("curve_db");
  json.numbers(view.curve_db);
  json.key("binds");
  json.begin_array();
  for (std::string_view bind : view.binds) json.text(bind);
  json.end_array();
  json.key("applied_db");
  json.numbers(view.applied_db);
  json.key("grid_hz");
  json.numbers(view.grid_hz);
  json.key("realised_db");
  json.numbers(view.realised_db);
  json.key("predicted_db");
  json.numbers(view.predicted_db);
  json.key("gains_db");
  json.numbers(view.gains_db);
  json.key("group_edges_hz");
  json.numbers(view.group_edges_hz);
  json.key("residual_db");
  json.number(view.residual_db);
  json.key("amount");
  json.number(view.amount);
  json.key("mix_region");
  json.text(view.mix_region);
  json.key("mix_region_s");
  json.number(view.mix_region_s);
  json.key("reference_region");
  json.text(view.reference_region);
  json.key("reference_region_s");
  json.number(view.reference_region_s);
  json.key("region_words");
  json.text(view.region_words);
  json.key("lines");
  write_texts(json, view.lines);
  json.end_object();
}

void write_json(JsonWriter& json, const SpectrumView& view) {
  json.begin_object();
  json.key("centres_hz");
  json.numbers(view.centres_hz);
  json.key("mix_db");
  json.numbers(view.mix_db);
  json.end_object();
}

void write_json(JsonWriter& json, const TrackRow& row) {
  json.begin_object();
  json.key("index");
  json.integer(row.index);
  json.key("display");
  json.text(row.display);
  json.key("path");
  json.text(row.path);
  json.key("export_base");
  json.text(row.export_base);
  json.key("state");
  json.text(row.state);
  json.key("analysed");
  json.boolean(row.analysed);
  json.key("landed_lufs");
  json.optional_number(row.landed_lufs);
  json.key("export_gain_db");
  json.optional_number(row.export_gain_db);
  json.key("predicted_lufs");
  json.optional_number(row.predicted_lufs);
  json.key("delta_db");
  json.optional_number(row.delta_db);
  json.key("within_promise");
  write_optional_bool(json, row.within_promise);
  json.key("provisional");
  json.boolean(row.provisional);
  json.key("clipper_used");
  json.boolean(row.clipper_used);
  json.key("adjustments");
  json.text(row.adjustments);
  json.key("error");
  json.optional_text(row.error);
  json.key("stage");
  json.text(row.stage);
  json.key("fraction");
  json.optional_number(row.fraction);
  json.key("pass");
  json.integer(row.pass);
  json.key("seconds");
  json.optional_number(row.seconds);
  json.key("route");
  json.optional_text(row.route);
  json.key("clips");
  json.optional_text(row.clips);
  json.key("title");
  json.optional_text(row.title);
  json.key("title_suggestion");
  json.text(row.title_suggestion);
  json.key("artist");
  json.optional_text(row.artist);
  json.key("isrc");
  json.optional_text(row.isrc);
  json.end_object();
}

void write_json(JsonWriter& json, const FlaggedRow& row) {
  json.begin_object();
  json.key("index");
  json.integer(row.index);
  json.key("display");
  json.text(row.display);
  json.key("path");
  json.text(row.path);
  json.key("words");
  json.text(row.words);
  json.end_object();
}

void write_json(JsonWriter& json, const ReleaseInfo& info) {
  json.begin_object();
  json.key("tracks");
  json.integer(info.tracks);
  json.key("analysed");
  json.integer(info.analysed);
  json.key("asked_lufs");
  json.number(info.asked_lufs);
  json.key("target_lufs");
  json.number(info.target_lufs);
  json.key("sentence");
  json.text(info.sentence);
  json.key("spread_db");
  json.optional_number(info.spread_db);
  json.key("acceptance_db");
  json.number(info.acceptance_db);
  json.key("holds");
  json.boolean(info.holds);
  json.key("moved");
  json.boolean(info.moved);
  json.key("nothing_holds");
  json.boolean(info.nothing_holds);
  json.key("missed_promise");
  json.integer(info.missed_promise);
  json.key("unpredicted");
  json.integer(info.unpredicted);
  json.key("provisional");
  json.integer(info.provisional);
  json.key("scanning");
  json.boolean(info.scanning);
  json.key("carried_adjustments");
  json.integer(info.carried_adjustments);
  json.key("cover_named");
  json.optional_text(info.cover_named);
  json.key("folder");
  json.text(info.folder);
  json.key("folder_edited");
  json.boolean(info.folder_edited);
  json.key("colliding_names");
  write_texts(json, info.colliding_names);
  json.key("untitled");
  json.integer(info.untitled);
  json.key("cached");
  json.integer(info.cached);
  json.key("cache_mb");
  json.number(info.cache_mb);
  json.key("cache_budget_mb");
  json.number(info.cache_budget_mb);
  json.end_object();
}

void write_json(JsonWriter& json, const ReleaseTimings& timings) {
  json.begin_object();
  json.key("replan_s");
  json.number(timings.replan_s);
  json.key("read_s");
  json.number(timings.read_s);
  json.key("refine_s");
  json.number(timings.refine_s);
  json.key("render_s");
  json.number(timings.render_s);
  json.key("preview_s");
  json.number(timings.preview_s);
  json.key("pack_s");
  json.number(timings.pack_s);
  json.key("total_s");
  json.number(timings.total_s);
  json.end_object();
}

void write_json(JsonWriter& json, const MetadataView& view) {
  json.begin_object();
  json.key("album");
  json.text(view.album);
  json.key("album_artist");
  json.text(view.album_artist);
  json.key("year");
  json.text(view.year);
  json.key("genre");
  json.text(view.genre);
  json.key("label");
  json.text(view.label);
  json.key("catalogue");
  json.text(view.catalogue);
  json.key("cover_name");
  json.text(view.cover_name);
  json.key("cover_mime");
  json.text(view.cover_mime);
  json.key("cover");
  if (view.cover) {
    json.bytes(*view.cover);
  } else {
    json.bytes({});
  }
  json.end_object();
}

void fill_view_keys(Readout& r, const Model& model) {
  r.match.reset();
  r.spectrum.reset();
  if (!model.loaded) return;
  const LoadedSelection& loaded = *model.loaded;
  if (loaded.plan && loaded.plan->match_curve) r.match = match_view(*loaded.plan->match_curve);
  if (loaded.held && loaded.held->analysis.band_spectrum) {
    r.spectrum = SpectrumView{third_octave_centres(), loaded.held->analysis.band_spectrum->levels_db};
  }
}

}  // namespace morva

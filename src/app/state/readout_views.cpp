/*
 * Writes the view records of a Readout as JSON and fills the match and spectrum views from the
 * loaded selection. Each record type has a constant table pairing key names with members. Each
 * write_json overload hands its record and its table to write_fields. Enum values are turned into
 * short words before writing. fill_view_keys clears both views, then fills each only when the
 * loaded plan or held part carries the data.
 */
#include "app/state/readout_views.hpp"

#include <span>

#include "app/engine/sentences.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/model.hpp"
#include "app/state/readout.hpp"

namespace morva {

namespace {

// The trailing return covers a value outside the listed enumerators, which then reads as "-".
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

// drop_widened is written as "drop9"; a value outside the listed enumerators falls back to
// "whole".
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

// Copies the curve's arrays and numbers unchanged and converts only the per-band binds and the two
// region modes to words. The region words and report lines are then produced from the curve.
MatchView match_view(const MatchCurve& curve) {
  MatchView view;
  view.centres_hz = curve.centres_hz;
  view.edges_hz = curve.edges_hz;
  view.mix_db = curve.mix_db;
  view.reference_db = curve.reference_db;
  view.raw_db = curve.raw_db;
  view.curve_db = curve.curve_db;
  // Every one of the kThirdOctaveBands entries is converted, lowest band first.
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

// The cover's bytes, an empty list without a cover.
void write_cover(JsonWriter& json, const MetadataView& view) {
  // A present cover is written once and the function returns; returning a void call from a void
  // function is valid C++.
  if (view.cover) return json.bytes(*view.cover);
  json.bytes({});
}

// Key names match the member names, so the JSON keys follow the fields of Adjustments.
constexpr auto kControlsFields = std::to_array<JsonField<ControlsView>>({
    json_field<&ControlsView::loudness_db>("loudness_db"),
    json_field<&ControlsView::low_db>("low_db"),
    json_field<&ControlsView::mid_db>("mid_db"),
    json_field<&ControlsView::high_db>("high_db"),
    json_field<&ControlsView::amount>("amount"),
});

// One entry for each of the 21 MatchView members, each under its own name.
constexpr auto kMatchFields = std::to_array<JsonField<MatchView>>({
    json_field<&MatchView::centres_hz>("centres_hz"),
    json_field<&MatchView::edges_hz>("edges_hz"),
    json_field<&MatchView::mix_db>("mix_db"),
    json_field<&MatchView::reference_db>("reference_db"),
    json_field<&MatchView::raw_db>("raw_db"),
    json_field<&MatchView::curve_db>("curve_db"),
    json_field<&MatchView::binds>("binds"),
    json_field<&MatchView::applied_db>("applied_db"),
    json_field<&MatchView::grid_hz>("grid_hz"),
    json_field<&MatchView::realised_db>("realised_db"),
    json_field<&MatchView::predicted_db>("predicted_db"),
    json_field<&MatchView::gains_db>("gains_db"),
    json_field<&MatchView::group_edges_hz>("group_edges_hz"),
    json_field<&MatchView::residual_db>("residual_db"),
    json_field<&MatchView::amount>("amount"),
    json_field<&MatchView::mix_region>("mix_region"),
    json_field<&MatchView::mix_region_s>("mix_region_s"),
    json_field<&MatchView::reference_region>("reference_region"),
    json_field<&MatchView::reference_region_s>("reference_region_s"),
    json_field<&MatchView::region_words>("region_words"),
    json_field<&MatchView::lines>("lines"),
});

// Only the band centres and the mix levels are written; the spectrum view carries no reference.
constexpr auto kSpectrumFields = std::to_array<JsonField<SpectrumView>>({
    json_field<&SpectrumView::centres_hz>("centres_hz"),
    json_field<&SpectrumView::mix_db>("mix_db"),
});

// Every one of the 25 TrackRow members has a key of the same name.
constexpr auto kTrackRowFields = std::to_array<JsonField<TrackRow>>({
    json_field<&TrackRow::index>("index"),
    json_field<&TrackRow::display>("display"),
    json_field<&TrackRow::path>("path"),
    json_field<&TrackRow::export_base>("export_base"),
    json_field<&TrackRow::state>("state"),
    json_field<&TrackRow::analysed>("analysed"),
    json_field<&TrackRow::landed_lufs>("landed_lufs"),
    json_field<&TrackRow::export_gain_db>("export_gain_db"),
    json_field<&TrackRow::predicted_lufs>("predicted_lufs"),
    json_field<&TrackRow::delta_db>("delta_db"),
    json_field<&TrackRow::within_promise>("within_promise"),
    json_field<&TrackRow::provisional>("provisional"),
    json_field<&TrackRow::clipper_used>("clipper_used"),
    json_field<&TrackRow::adjustments>("adjustments"),
    json_field<&TrackRow::error>("error"),
    json_field<&TrackRow::stage>("stage"),
    json_field<&TrackRow::fraction>("fraction"),
    json_field<&TrackRow::pass>("pass"),
    json_field<&TrackRow::seconds>("seconds"),
    json_field<&TrackRow::route>("route"),
    json_field<&TrackRow::clips>("clips"),
    json_field<&TrackRow::title>("title"),
    json_field<&TrackRow::title_suggestion>("title_suggestion"),
    json_field<&TrackRow::artist>("artist"),
    json_field<&TrackRow::isrc>("isrc"),
});

// All four FlaggedRow members are written, each under its own name.
constexpr auto kFlaggedRowFields = std::to_array<JsonField<FlaggedRow>>({
    json_field<&FlaggedRow::index>("index"),
    json_field<&FlaggedRow::display>("display"),
    json_field<&FlaggedRow::path>("path"),
    json_field<&FlaggedRow::words>("words"),
});

// Every one of the 23 ReleaseInfo members has a key of the same name, in the struct's order.
constexpr auto kReleaseFields = std::to_array<JsonField<ReleaseInfo>>({
    json_field<&ReleaseInfo::tracks>("tracks"),
    json_field<&ReleaseInfo::analysed>("analysed"),
    json_field<&ReleaseInfo::asked_lufs>("asked_lufs"),
    json_field<&ReleaseInfo::target_lufs>("target_lufs"),
    json_field<&ReleaseInfo::sentence>("sentence"),
    json_field<&ReleaseInfo::spread_db>("spread_db"),
    json_field<&ReleaseInfo::acceptance_db>("acceptance_db"),
    json_field<&ReleaseInfo::holds>("holds"),
    json_field<&ReleaseInfo::moved>("moved"),
    json_field<&ReleaseInfo::nothing_holds>("nothing_holds"),
    json_field<&ReleaseInfo::missed_promise>("missed_promise"),
    json_field<&ReleaseInfo::unpredicted>("unpredicted"),
    json_field<&ReleaseInfo::provisional>("provisional"),
    json_field<&ReleaseInfo::scanning>("scanning"),
    json_field<&ReleaseInfo::carried_adjustments>("carried_adjustments"),
    json_field<&ReleaseInfo::cover_named>("cover_named"),
    json_field<&ReleaseInfo::folder>("folder"),
    json_field<&ReleaseInfo::folder_edited>("folder_edited"),
    json_field<&ReleaseInfo::colliding_names>("colliding_names"),
    json_field<&ReleaseInfo::untitled>("untitled"),
    json_field<&ReleaseInfo::cached>("cached"),
    json_field<&ReleaseInfo::cache_mb>("cache_mb"),
    json_field<&ReleaseInfo::cache_budget_mb>("cache_budget_mb"),
});

// Seven timing keys, each a duration in seconds.
constexpr auto kTimingsFields = std::to_array<JsonField<ReleaseTimings>>({
    json_field<&ReleaseTimings::replan_s>("replan_s"),
    json_field<&ReleaseTimings::read_s>("read_s"),
    json_field<&ReleaseTimings::refine_s>("refine_s"),
    json_field<&ReleaseTimings::render_s>("render_s"),
    json_field<&ReleaseTimings::preview_s>("preview_s"),
    json_field<&ReleaseTimings::pack_s>("pack_s"),
    json_field<&ReleaseTimings::total_s>("total_s"),
});

// The cover is the one entry with a hand-written writer, since its bytes sit behind a shared
// pointer that may be empty.
constexpr auto kMetadataFields = std::to_array<JsonField<MetadataView>>({
    json_field<&MetadataView::album>("album"),
    json_field<&MetadataView::album_artist>("album_artist"),
    json_field<&MetadataView::year>("year"),
    json_field<&MetadataView::genre>("genre"),
    json_field<&MetadataView::label>("label"),
    json_field<&MetadataView::catalogue>("catalogue"),
    json_field<&MetadataView::cover_name>("cover_name"),
    json_field<&MetadataView::cover_mime>("cover_mime"),
    {"cover", write_cover},
});

}  // namespace

// Each overload pairs one record type with its table; write_fields does the writing for all of
// them.
void write_json(JsonWriter& json, const ControlsView& view) { write_fields(json, view, kControlsFields); }

void write_json(JsonWriter& json, const MatchView& view) { write_fields(json, view, kMatchFields); }

void write_json(JsonWriter& json, const SpectrumView& view) { write_fields(json, view, kSpectrumFields); }

void write_json(JsonWriter& json, const TrackRow& row) { write_fields(json, row, kTrackRowFields); }

void write_json(JsonWriter& json, const FlaggedRow& row) { write_fields(json, row, kFlaggedRowFields); }

void write_json(JsonWriter& json, const ReleaseInfo& info) { write_fields(json, info, kReleaseFields); }

void write_json(JsonWriter& json, const ReleaseTimings& timings) { write_fields(json, timings, kTimingsFields); }

void write_json(JsonWriter& json, const MetadataView& view) { write_fields(json, view, kMetadataFields); }

void fill_view_keys(Readout& r, const Model& model) {
  // Both views are cleared first, so a missing loaded selection, match curve or band spectrum
  // shows as none instead of an earlier track's view.
  r.match.reset();
  r.spectrum.reset();
  if (!model.loaded) return;
  const LoadedSelection& loaded = *model.loaded;
  if (loaded.plan && loaded.plan->match_curve) r.match = match_view(*loaded.plan->match_curve);
  if (loaded.held && loaded.held->analysis.band_spectrum) {
    // The centres come from third_octave_centres and are paired with the levels of the held part's
    // analysis.
    r.spectrum = SpectrumView{third_octave_centres(), loaded.held->analysis.band_spectrum->levels_db};
  }
}

}  // namespace morva

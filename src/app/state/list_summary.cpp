/*
 * Condenses the Model into a ListSummary of counts and flags, then turns that summary into the
 * readout's reason, cost and state words. It also builds the sentence saying why playback controls
 * are unavailable. summarise_list is the only step that reads the model; the others work from the
 * summary and their own arguments.
 */
#include "app/state/list_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/engine/busy_words.hpp"
#include "app/engine/probe.hpp"
#include "app/engine/release_folder.hpp"
#include "app/state/model.hpp"
#include "app/state/readout.hpp"

namespace morva {
namespace {

bool is_failed(const Track& track) { return track.state == TrackState::Failed; }
// True for any track that did not fail, and for a failed one whose error words mark a changed
// file; all_of over an empty list gives true.
bool failed_as_changed(const Track& track) {
  return !is_failed(track) || (track.error && is_changed_file_words(*track.error));
}

// The display names hang on every path of the list, so they are derived only when a name is needed.
std::vector<std::string> failed_track_names(const std::vector<Track>& tracks) {
  // Returns early so the display names are built only when some track has failed.
  if (std::none_of(tracks.begin(), tracks.end(), is_failed)) return {};
  std::vector<std::filesystem::path> paths;
  paths.reserve(tracks.size());
  for (const Track& track : tracks) paths.push_back(track.path);
  // Relies on one name per path in list order, so names[i] belongs to tracks[i].
  std::vector<std::string> names = short_display_names(paths);
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (is_failed(tracks[i])) failed.push_back(std::move(names[i]));
  }
  return failed;
}

}  // namespace

ListSummary summarise_list(const Model& model) {
  ListSummary summary;
  summary.failed_names = failed_track_names(model.tracks);
  summary.failed_all_changed = std::all_of(model.tracks.begin(), model.tracks.end(), failed_as_changed);
  summary.tracks = model.tracks.size();
  summary.unmade = static_cast<std::uint64_t>(std::count_if(
      model.tracks.begin(), model.tracks.end(), [](const Track& track) { return track.made_master == nullptr; }));
  summary.loading = model.loading;
  // True only while loading with the focus on index 0; an empty focus gives false.
  summary.loading_first = model.loading && model.focused == std::optional<std::size_t>(0);
  summary.making = model.making;
  summary.scanning = model.scanning;
  summary.exporting = model.exporting;
  summary.master_loaded = model.loaded.has_value() && model.loaded->master != nullptr;
  // Either a loaded master or any track with a made master: 3 tracks with 2 unmade gives true.
  summary.has_masters = summary.master_loaded || summary.unmade < summary.tracks;
  summary.has_profile = model.profile.has_value();
  summary.has_reference = model.reference.has_value();
  summary.needs_profile = model.target_mode != TargetMode::Reference;
  return summary;
}

std::string_view state_word(const ListSummary& summary) {
  // Checked in order, so exporting wins over making, and making over made.
  if (summary.exporting) return "exporting";
  if (summary.making) return "making";
  if (summary.has_masters) return "made";
  return "idle";
}

void fill_summary_keys(Readout& readout, const ListSummary& summary) {
  // value_or leaves an empty string when nothing blocks, and the readout reads that as no reason.
  readout.to_target_reason = make_blocker(summary).value_or(std::string{});
  readout.to_work_reason = release_blocker(summary).value_or(std::string{});
  readout.moves_reason = busy_words_with_hint(summary);
  readout.busy_reason = busy_words(summary);
  readout.list_cost = discard_hint_keep_tracks(summary);
  readout.remove_cost = discard_hint_keep_target(summary);
  readout.target_cost = discard_hint_new_target(summary);
  readout.state = std::string{state_word(summary)};
}

std::string disabled_reason(const ListSummary& summary, bool track_loaded, bool busy, std::string_view busy_what) {
  if (!track_loaded) {
    // With nothing loaded, the hint depends only on whether the list is empty.
    if (summary.tracks == 0) return "drop files on the window, or choose them";
    return "choose a track from the list to hear it";
  }
  // An empty string means no reason: everything is available.
  if (summary.master_loaded) return {};
  constexpr std::string_view kNotAnalysed = "the analysis has not run";
  // busy_what is shown only while busy; otherwise the fixed not-analysed words fill the gap.
  return fmt::format(
      "no master yet — {}. Playing the input works; A/B, the controls, verify and export need the master.",
      busy ? busy_what : kNotAnalysed);
}

}  // namespace morva

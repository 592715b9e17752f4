/*
 * Edits the track list and derives each track's names. move_track and remove_track are refused
 * while busy, discard the masters when masters exist, raise list_counter and rebuild the default
 * export bases, since those carry list positions. export_names turns every file stem into a master
 * stem and a title suggestion at once, and refresh_track_names builds the export bases from those.
 * set_track_field edits one row's text, and the two collision functions find export bases that
 * clash when case is ignored.
 */
#include "app/state/track_list.hpp"

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/engine/busy_words.hpp"
#include "app/engine/names.hpp"
#include "app/engine/text.hpp"
#include "app/state/state.hpp"

namespace morva {
namespace {

// Default bases carry two-digit positions up to this many tracks, three beyond.
constexpr std::size_t kTwoDigitTrackLimit = 99;

constexpr std::string_view kListChangedLine = "the list changed with masters made: the masters are discarded";
constexpr std::string_view kNoSuchTrack = "no such track";

// The last name of the path without its last extension, as text; the fallback name when the path ends
// without a name ("/", "..") or the stem is not UTF-8.
std::string file_stem_text(const std::filesystem::path& path) {
  // The walk runs from the last component back, skipping empty and "." ones; a ".." or the root
  // stops it without a name. Example: "/music/song.flac/" gives "song", and "a.tar.gz" gives
  // "a.tar".
  std::filesystem::path name;
  for (auto it = path.end(); it != path.begin();) {
    --it;
    if (it->empty() || *it == ".") continue;
    if (*it != ".." && !it->has_root_directory()) name = *it;
    break;
  }
  const std::string stem = name.stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) return std::string(kFallbackName);
  return stem;
}

// Unicode lower case of valid UTF-8; other bytes are compared as they are.
std::string lower_case(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string(text);
  // The input is known to be valid UTF-8 here, and its length is passed explicitly; the returned
  // copy is released with g_free by the unique_ptr.
  const std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                          &g_free);
  return std::string(lowered.get());
}

// Empty text after trimming clears the field rather than storing an empty string.
std::optional<std::string> optional_text(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

void discard_for_list_change(Model& model) {
  discard_master(model);
  log_event("flow", kListChangedLine);
}

std::expected<void, std::string> move_track(Model& model, const ListSummary& summary, std::size_t from,
                                            std::size_t to) {
  const std::expected<bool, std::string> masters = refuse_while_busy(summary);
  if (!masters) return std::unexpected(masters.error());
  const std::size_t count = model.tracks.size();
  // Out-of-range indices and a move onto itself succeed without changing anything, not even the
  // counters.
  if (from >= count || to >= count || from == to) return {};

  if (*masters) discard_for_list_change(model);
  model.list_counter += 1;
  // Erase then insert at the target index: moving 0 to 2 in [A, B, C, D] gives [B, C, A, D]. Focus
  // follows the moved track, and the loaded selection is dropped.
  Track moved = std::move(model.tracks[from]);
  model.tracks.erase(model.tracks.begin() + static_cast<std::ptrdiff_t>(from));
  model.tracks.insert(model.tracks.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  refresh_track_names(model.tracks);
  model.focused = to;
  model.loaded.reset();
  return {};
}

std::optional<std::string> focus_track(const ListSummary& summary) { return edit_blocker(summary); }

std::expected<std::optional<std::size_t>, std::string> remove_track(Model& model, const ListSummary& summary,
                                                                    std::size_t index) {
  const std::expected<bool, std::string> masters = refuse_while_busy(summary);
  if (!masters) return std::unexpected(masters.error());

  // load_due is set only when the focused track was removed and another remains; it names the
  // index the caller should load next.
  std::optional<std::size_t> load_due;
  if (index < model.tracks.size()) {
    if (*masters) discard_for_list_change(model);
    model.list_counter += 1;
    model.tracks.erase(model.tracks.begin() + static_cast<std::ptrdiff_t>(index));
    refresh_track_names(model.tracks);

    if (model.focused == index) {
      model.change_counter += 1;
      model.loaded.reset();
      if (!model.tracks.empty()) {
        // Focus stays at the same position or moves to the new last track: removing index 4 of 5
        // focuses index 3.
        model.focused = std::min(index, model.tracks.size() - 1);
        load_due = model.focused;
      } else {
        model.focused.reset();
        model.loading = false;
        // The busy words are cleared only when they are the loading words, so other busy work
        // keeps its words.
        if (model.busy_words == kLoadingPartWords) model.busy_words.reset();
      }
    } else if (model.focused && index < *model.focused) {
      *model.focused -= 1;
    }
  }
  // The error is cleared even when the index was out of range, which succeeds with nothing
  // removed.
  model.error.reset();
  return load_due;
}

std::expected<void, std::string> set_track_field(Model& model, std::size_t index, std::string_view field,
                                                 std::string_view value) {
  // Values are trimmed before storing; a field name other than the five below is refused with that
  // name in the message.
  if (index >= model.tracks.size()) return std::unexpected(std::string(kNoSuchTrack));
  Track& track = model.tracks[index];
  const std::string_view trimmed = trim_white_space(value);

  if (field == "title") {
    track.title = optional_text(trimmed);
  } else if (field == "artist") {
    track.artist = optional_text(trimmed);
  } else if (field == "isrc") {
    track.isrc = optional_text(trimmed);
  } else if (field == "export_base") {
    if (const std::expected<void, std::string> usable = check_file_name(trimmed); !usable) {
      return std::unexpected(usable.error());
    }
    track.export_base = std::string(trimmed);
    track.export_base_edited = true;
  } else if (field == "export_base_default") {
    track.export_base_edited = false;
    // Going back to the default recomputes every row's base, so this row gets its positional name
    // again.
    refresh_track_names(model.tracks);
  } else {
    return std::unexpected(fmt::format("no field called {}", field));
  }
  return {};
}

void use_suggested_titles(Model& model) {
  for (Track& track : model.tracks) {
    // Only missing titles take the suggestion; a title the user set is kept.
    if (!track.title) track.title = track.title_suggestion;
  }
}

void export_names(std::vector<Track>& tracks) {
  std::vector<std::string> stems;
  stems.reserve(tracks.size());
  for (const Track& track : tracks) stems.push_back(file_stem_text(track.path));
  // All stems go to suggest_titles together, and the answer is indexed by track, so it must hold
  // one suggestion per stem in the same order.
  const std::vector<std::string> suggestions = suggest_titles(stems);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    tracks[i].master_stem = master_file_stem(suggestions[i]);
    tracks[i].title_suggestion = clean_title(suggestions[i]);
  }
}

// A single track takes its master stem bare. In a longer list, each unedited base gets its
// one-based position zero-padded to two digits, or three beyond 99 tracks: "07 name", or "007
// name" in a list of 100. Edited bases stay as they are.
void refresh_track_names(std::vector<Track>& tracks) {
  export_names(tracks);
  if (tracks.size() == 1) {
    if (!tracks.front().export_base_edited) tracks.front().export_base = tracks.front().master_stem;
    return;
  }
  const int digits = tracks.size() > kTwoDigitTrackLimit ? 3 : 2;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    Track& track = tracks[i];
    if (!track.export_base_edited) track.export_base = fmt::format("{:0{}} {}", i + 1, digits, track.master_stem);
  }
}

// Groups are built in first-seen order with indices in list order, and groups of one are dropped.
// Example: bases "Intro", "intro", "Outro" give [[0, 1]].
std::vector<std::vector<std::size_t>> colliding_tracks(std::span<const Track> tracks) {
  std::vector<std::string> lowered;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    std::string base = lower_case(tracks[i].export_base);
    const auto seen = std::find(lowered.begin(), lowered.end(), base);
    if (seen == lowered.end()) {
      lowered.push_back(std::move(base));
      groups.push_back({i});
    } else {
      groups[static_cast<std::size_t>(seen - lowered.begin())].push_back(i);
    }
  }
  std::erase_if(groups, [](const std::vector<std::size_t>& group) { return group.size() < 2; });
  return groups;
}

// The answer holds the original spellings, sorted with duplicates removed: "Intro" and "intro" are
// both listed, while two rows spelled "Intro" appear once.
std::vector<std::string> colliding_names(std::span<const Track> tracks) {
  std::vector<std::string> lowered;
  lowered.reserve(tracks.size());
  std::map<std::string, std::size_t> counts;
  for (const Track& track : tracks) {
    lowered.push_back(lower_case(track.export_base));
    counts[lowered.back()] += 1;
  }
  std::vector<std::string> colliding;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (counts[lowered[i]] >= 2) colliding.push_back(tracks[i].export_base);
  }
  std::sort(colliding.begin(), colliding.end());
  colliding.erase(std::unique(colliding.begin(), colliding.end()), colliding.end());
  return colliding;
}

}  // namespace morva

#pragma once
// The track list's edits: reordering, focusing, removing, the typed fields and the suggested titles, and
// the names every track's deliveries get from its place in the list.
//
// The edits are the bodies of the list commands, run with the state lock held by the caller and given
// the list summary taken under that same hold. Each answers what the caller does once it has unlocked:
// a refusal is answered as it is (no snapshot); otherwise a snapshot is sent, and remove_track may name
// the track whose selection must be loaded next.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/list_summary.hpp"
#include "app/state/model.hpp"

namespace morva {

// Busy words that mean a load of the focused track's part; cleared when the last track is removed.
inline constexpr std::string_view kLoadingPartWords = "loading this part of the track";

// discard_master, logged as a change of the list. The caller holds the lock.
void discard_for_list_change(Model& model);

// Moves the track at `from` to `to` and focuses it; indices outside the list, or equal, change nothing.
// Refused (the busy sentence) while masters are made or an export writes.
std::expected<void, std::string> move_track(Model& model, const ListSummary& summary, std::size_t from, std::size_t to);

// The busy sentence that refuses a focus change; when none, the caller unlocks and starts the load.
std::optional<std::string> focus_track(const ListSummary& summary);

// Removes the track at `index` (outside the list: only the error is cleared). Answers the index whose
// load is due once the lock is released (the focused track was removed and others remain), or the busy
// sentence.
std::expected<std::optional<std::size_t>, std::string> remove_track(Model& model, const ListSummary& summary,
                                                                    std::size_t index);

// Sets a track's "title", "artist", "isrc" or "export_base", or restores its default base with
// "export_base_default". Refusals: "no such track", "no field called {}", check_file_name's sentences.
std::expected<void, std::string> set_track_field(Model& model, std::size_t index, std::string_view field,
                                                 std::string_view value);

// Every track without a title takes its suggestion.
void use_suggested_titles(Model& model);

// The title suggestion and master stem of every track, from all the file stems together.
void export_names(std::vector<Track>& tracks);
// export_names, then the default export base of every track whose base was not typed.
void refresh_track_names(std::vector<Track>& tracks);

// The export bases that two or more tracks share once lower-cased (Unicode), as typed, sorted by bytes,
// each once.
std::vector<std::string> colliding_names(std::span<const Track> tracks);
// The same collisions by track: for each export base two or more tracks share once lower-cased, the
// positions of those tracks in list order; the groups in the order of their first track.
std::vector<std::vector<std::size_t>> colliding_tracks(std::span<const Track> tracks);

}  // namespace morva

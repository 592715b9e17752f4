#pragma once
// Adding files to the track list: dropped or chosen files and folders, and the file named at start. Folders
// give their audio files one level deep; every file's head is probed before the lock is taken; then, under
// the lock, readable files become queued tracks, refused ones flagged entries with the probe's words, and
// files already listed are named in the add note.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/list_summary.hpp"
#include "app/engine/probe.hpp"
#include "app/state/app_state.hpp"

namespace morva {

// One file to add and what its probe found: no refusal when it is accepted.
struct ProbedEntry {
  std::filesystem::path path;
  std::optional<ProbeRefusal> refusal;
};

// Each given path in order; a folder stands for its plain files (no folders, no links) with a readable
// extension, one level deep, sorted by path. Anything else goes on as it is, unchecked. Refusals:
// "cannot read {}: {}" for a folder that cannot be listed, "{} holds no audio this reads" for one that
// gives no file.
std::expected<std::vector<std::filesystem::path>, std::string> expand_paths(std::span<const std::string> paths);

// Whether the self-test asks for files to be added unprobed: MORVA_AUTOTEST set and not empty, and
// MORVA_AUTOTEST_UNFLAG given; read afresh on every call.
bool probe_skipped();

// Probes every entry (none when the probe is skipped) and logs how many were probed and flagged.
std::vector<ProbedEntry> probe_entries(std::span<const std::filesystem::path> entries);

// Adds the probed entries to the list, with the lock held by the caller: duplicates of a track or flagged
// entry are noted, refused files flagged, the rest appended as queued tracks (made masters discarded when
// any exist), the focus given to a new track when none is loaded, and the list renumbered. Refused with
// the busy sentence while masters are made or an export writes.
std::expected<void, std::string> add_tracks(Model& model, const ListSummary& summary,
                                            std::span<const ProbedEntry> entries);

// The whole command: expands and probes without the lock, adds under it, then sends a snapshot. The focus
// a new track gets loads nothing.
std::expected<void, std::string> add_tracks(const AppHandle& app, std::span<const std::string> paths);
// add_tracks with one path.
std::expected<void, std::string> open_file(const AppHandle& app, std::string_view path);

// Drops the flagged entry at `index` (outside the list: no change, no error) and clears the error.
// Refused with the busy sentence while masters are made or an export writes.
std::expected<void, std::string> remove_flagged(Model& model, const ListSummary& summary, std::size_t index);
// The whole command: the change in one hold of the lock, then a snapshot.
std::expected<void, std::string> remove_flagged(const AppHandle& app, std::size_t index);

}  // namespace morva

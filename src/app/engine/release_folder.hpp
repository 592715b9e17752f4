#pragma once
// The names an export would write and the rows it would leave out, planned before it starts; the working
// folder's final rename to the release folder; and the short names the track list shows for its files.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/rows.hpp"
#include "io/container.hpp"

namespace morva {

// One track of the release, in list order.
struct ExportTrack {
  std::string export_base;   // the track's file stem
  double source_rate = 0.0;  // Hz, of the track's source file
};

struct ExportNames {
  std::vector<std::string> names;    // every file name the release would write, each once
  std::vector<std::string> skipped;  // the notes on rows (and the MP3) that would not be delivered, each once
};

ExportNames plan_export_names(std::span<const ExportTrack> tracks, std::span<const Row> rows,
                              std::span<const Container> containers, bool mp3);
// Every track's delivery file names, each once, in track order.
std::vector<std::string> track_export_names(std::span<const ExportTrack> tracks, std::span<const Row> rows,
                                            std::span<const Container> containers, bool mp3);
// The notes on rows not made, led by the track's export base when there are two or more tracks.
std::vector<std::string> skipped_notes_for_tracks(std::span<const ExportTrack> tracks, std::span<const Row> rows,
                                                  bool mp3);

// Whether each of `names` can be put in `folder` by a rename over whatever has that name: nothing, or an
// entry that is not a folder and that this process may replace; and the folder must take new entries.
// Checked before the first move, so that a set of files that cannot all be placed is not placed in part.
// Otherwise the reason, naming the entry or the folder ("{path} is a folder", ...).
std::expected<void, std::string> check_replaceable(const std::filesystem::path& folder,
                                                   std::span<const std::filesystem::path> names);
// The rule of a folder with the sticky bit (a shared folder such as /tmp) for replacing or removing one of
// its entries: only the entry's owner, the folder's owner or a process holding CAP_FOWNER may. Without the
// bit, anyone who may write into the folder may.
bool sticky_rule_allows(mode_t folder_mode, uid_t folder_owner, uid_t entry_owner, uid_t user, bool holds_fowner);

// Gives the working folder the release folder's path (its unfinished-export marker taken out first). When a
// folder is already there, the working folder's files are put in it all or none (place_files: each
// replaces only the entry of its name), and the emptied working folder is removed. Every failure is the one
// sentence "the release could not be given its name: W → R: {why}", ending "; nothing was moved" when the
// release folder is as it was; the working folder then keeps its files and its marker.
std::expected<void, std::string> name_release_folder(const std::filesystem::path& working_folder,
                                                     const std::filesystem::path& release_folder);

// The shortest tail of each path (its last folder and file names joined by '/') that tells it apart from
// every other path of the list.
std::vector<std::string> short_display_names(std::span<const std::filesystem::path> paths);

// "{file name} was not added — {reason}".
std::string path_error_text(const std::filesystem::path& path, std::string_view reason);

}  // namespace morva

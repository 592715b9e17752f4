#pragma once
// Putting a set of finished files in place all or none. The files wait in a working folder beside (or
// inside) the folder they go to. Each new file is synced first; then a record of every move, naming each
// new file and each earlier file by its identity, is written and synced in the working folder; each earlier
// file at a final name is moved aside into the working folder before the new one takes its name. A failure
// puts every earlier file back and takes every new one out again; a process killed on the way leaves the
// record, from which the next export into that folder does the same before anything else. Putting back
// touches only what the record can show is its own: a name holding anything but the run's new file keeps
// it, and an earlier file goes back only onto an empty name, else beside it. Once the folders are synced
// the record becomes the placed record, the step after which the new set stands; only then do the earlier
// files go.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// The entries a working folder holds for the export itself, never put in place: the marker that an
// unfinished export left the folder, the record of the moves, and the folder where the earlier files wait.
inline constexpr std::string_view kUnfinishedMarker = ".brindlow-unfinished-export.txt";
inline constexpr std::string_view kPlacementRecord = ".brindlow-placement.txt";
// The record once the new set stands: the earlier files it names wait only to be deleted.
inline constexpr std::string_view kPlacedRecord = ".brindlow-placed.txt";
inline constexpr std::string_view kEarlierFilesFolder = ".brindlow-earlier";

// For the tests alone: "fail K [K ...]" makes each K-th step that is a rename fail with EIO; "kill K" ends
// the process with SIGKILL just before its K-th step; "sync K [K ...]" makes each K-th sync fail with EIO; any of
// them may be given together ("fail 3 kill 5"). The steps of one placement are counted from 1: every rename in
// order (the moves, then any that undo them), then turning the record into the placed record, then the moment
// after it. The syncs are counted apart, from 1: each new file in order, the record, the working folder holding
// it, then after the moves the destination, the folder of earlier files (when there is one) and the working
// folder. Read afresh by every placement; undoing what an earlier process left never reads it.
inline constexpr std::string_view kPlacementFaultVariable = "MORVA_TEST_PLACEMENT";

// Whether `name` is one of the working folder's own entries above.
bool is_placement_entry(const std::filesystem::path& name);

// Marks `working_folder` as an unfinished export's: the marker, created new, naming the files the export
// writes there (`names`): only those are ever removed with the folder.
std::expected<void, std::string> write_unfinished_marker(const std::filesystem::path& working_folder,
                                                         std::span<const std::string> names = {});

// Why a placement stopped.
struct PlacementFailure {
  // "cannot put {path} in place: {the system's text}", and when some file could not be put back, what
  // the next export does about it.
  std::string reason;
  // Every earlier file is back at its name and every new file back in the working folder, and the record
  // is gone. When false the record stays for the next export into that folder.
  bool undone = true;
};

// Moves the files `names` of `working_folder` into `folder`, which is the folder holding the working folder
// or a folder beside it, all or none as above. The caller has checked that every name may be replaced;
// this catches what no check sees (an immutable file, a full disk's metadata, a failed sync, a kill). On
// success the earlier files the record names are deleted and their folder is gone when nothing else is in it.
std::expected<void, PlacementFailure> place_files(const std::filesystem::path& working_folder,
                                                  const std::filesystem::path& folder,
                                                  std::span<const std::filesystem::path> names);

// Whether `working_folder` holds a record: a placement into its folder stopped part-way.
bool holds_placement_record(const std::filesystem::path& working_folder);

// The final paths that the record in `working_folder` names, none without a record; the error is the
// sentence for a record that cannot be read.
std::expected<std::vector<std::filesystem::path>, std::string> recorded_final_paths(
    const std::filesystem::path& working_folder);

// With a record in `working_folder`: each final name still holding the new file the record names gives it
// back to the working folder, and each earlier file still waiting aside goes back to its name when that is
// empty, else beside it; then the record goes. Without one, nothing is done. A record cut off while it was
// written means no move had begun: it only goes. Answers the one sentence that says where earlier files
// were kept beside their names, when any were. The error is a sentence; the record then stays.
std::expected<std::vector<std::string>, std::string> undo_unfinished_placement(
    const std::filesystem::path& working_folder);

// Removes what `working_folder` holds of its export's own: the files its marker names (regular files of
// this user), the earlier files a placed record names, the folder they waited in, the marker and then the
// folder. Anything else stays, and so does the folder: the error is the reason ("it holds {names}, ..."),
// as it is for a folder still holding the record of a placement that did not finish.
std::expected<void, std::string> clear_working_folder(const std::filesystem::path& working_folder);

}  // namespace morva

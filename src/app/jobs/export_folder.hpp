#pragma once
// Where an export writes before anything reaches its final name: a working folder marked as an unfinished
// export's, made beside the files it will replace; the lock an export holds on its destination folder for
// its whole length; and the moves that put the finished files in place. The window's export and the
// headless runs share all of it.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/placement.hpp"

namespace morva {

// An export writes the marker (kUnfinishedMarker) into its working folder as soon as it has made it, naming
// the files it writes there: only a folder holding it, or an empty one, is ever cleared as the leftover of an
// unfinished export, and only of those files (clear_working_folder).

// A working folder is a name with this after it (the ellipsis is U+2026).
inline constexpr std::string_view kWorkingSuffix = " (writing\u2026)";

// "{name} (writing…)".
std::string working_folder_name(std::string_view name);

// Makes `working_folder` (with its parents; an empty folder already there is taken) and creates the marker
// in it, naming `names`, the files the export writes there. The error is one sentence.
std::expected<void, std::string> make_working_folder(const std::filesystem::path& working_folder,
                                                     std::span<const std::string> names = {});
// Whatever is at `working_folder` may be cleared away: nothing is there, or an export of this program left
// it (a folder holding the marker), or it is an empty folder. Otherwise the sentence that refuses it.
std::optional<std::string> foreign_working_folder(const std::filesystem::path& working_folder);
// Clears the unfinished folder an earlier export left (the caller has made sure it is one) of what it can
// show is its own (clear_working_folder). A folder still holding the record of a placement is never
// cleared: its earlier files wait in it. Anything else keeps the folder: "the unfinished folder from an
// earlier export could not be cleared: {folder}: {why}".
std::expected<void, std::string> clear_unfinished_folder(const std::filesystem::path& working_folder);
// Whether the working folder holds nothing but the export's own entries: no file was written into it.
bool holds_no_written_file(const std::filesystem::path& working_folder);
// Puts back what a placement from `working_folder` left part-way (undo_unfinished_placement), then clears
// the folder. Answers the sentence on earlier files kept beside their names, when there is one.
std::expected<std::vector<std::string>, std::string> undo_and_clear_unfinished_folder(
    const std::filesystem::path& working_folder);
// Every working folder in `folder` that an interrupted export left: named as one and marked, or empty.
std::expected<std::vector<std::filesystem::path>, std::string> unfinished_folders(const std::filesystem::path& folder);

// The placements into `folder` that interrupted exports stopped part-way, other than from `own`: the working
// folders an interrupted export left inside it (unfinished_folders) and the one beside it under its name
// (where a window's release is written before it goes into a release folder already there), each holding a
// record whose moves go into `folder`. The error is the sentence for a record that cannot be read.
std::expected<std::vector<std::filesystem::path>, std::string> stopped_placements_into(
    const std::filesystem::path& folder, const std::filesystem::path& own);
// Puts back each of the placements `stopped` into `folder` (undo_unfinished_placement) and leaves their working
// folders to the exports they belong to. The caller holds `folder`'s lock. An export holds the lock of the
// folder that holds its working folder for its whole length, so a working folder beside `folder` is undone
// only under that lock as well; while another export holds it, the lock's sentence.
// Answers the sentences on earlier files kept beside their names.
std::expected<std::vector<std::string>, std::string> undo_stopped_placements(
    const std::filesystem::path& folder, std::span<const std::filesystem::path> stopped);

// Refuses a destination that is a marked working folder or lies inside one, where another export writes its
// files or an unfinished one left them: "{folder} is inside {working}, where an unfinished export writes its
// files: choose another folder, then export again" (or "{folder} is the folder where …" for the folder
// itself). Links are followed as well as the path taken as written. Nothing is made or written.
std::expected<void, std::string> check_outside_working_folders(const std::filesystem::path& folder);

// Moves every file of the marked working folder into `folder` all or none (place_files), each by a rename
// that replaces only the entry of its name (a link there is replaced, never written through); then the
// marker and the emptied working folder go. When check_replaceable refuses, nothing is moved: "none of the
// files was put in place: {why}", naming the entry or the folder. A failure that shows only during the moves
// puts every earlier file back: "none of the files was put in place: cannot put {path} in place: {why}";
// the working folder keeps the new files. When even that fails, the sentence says so and the record stays
// for the next export into `folder`.
std::expected<void, std::string> move_into_place(const std::filesystem::path& working_folder,
                                                 const std::filesystem::path& folder);

// What a file a run reads is to it, in the sentence that refuses to replace it.
inline constexpr std::string_view kInputRole = "input";
inline constexpr std::string_view kReferenceRole = "reference";

// A file a run reads, as the user gave it, and what it is to the run.
struct ReadFile {
  std::filesystem::path path;
  std::string_view role;
};

// Refuses a run that would clear away a file it reads: one inside a leftover working folder of
// `unfinished` ("the {role} {path} is inside {folder}, which an unfinished export left and which this export
// clears first: move the {role} out of it, then export again"), or at a final name that a placement from one
// of them left part-way and that undoing it would take back. A link is followed as well as taken as itself.
std::expected<void, std::string> check_unfinished_spare_reads(std::span<const std::filesystem::path> unfinished,
                                                              std::span<const ReadFile> read);

// Refuses a run that would lose a file it reads to putting back the placements `undone`: one waiting aside in
// their working folder, or at a final name that putting back would take ("the {role} {path} is one of the
// files an unfinished export was putting in place from {folder}, which this export undoes first: move the
// {role} elsewhere, then export again"). A link is followed as well as taken as itself.
std::expected<void, std::string> check_undone_spare_reads(std::span<const std::filesystem::path> undone,
                                                          std::span<const ReadFile> read);

// `names` in `folder`: the final paths of a run's files.
std::vector<std::filesystem::path> final_paths(const std::filesystem::path& folder, std::span<const std::string> names);

// Refuses a run that would put an output in place of a file it reads. Every final path is compared with
// every read file by file identity (device and inode, links followed), so the same file under another
// spelling, through a hard link or through a symbolic link is caught; a final name that does not exist yet
// matches nothing. The refusal names both: "{output} is the same file as the {role} {path}, and the export
// would replace it: choose another folder, or move the {role} elsewhere, then export again".
std::expected<void, std::string> check_outputs_spare_inputs(std::span<const std::filesystem::path> outputs,
                                                            std::span<const ReadFile> read);

// The lock file of a destination folder: an exclusive lock needs a file open for writing on the network
// file systems (NFS emulates flock with a byte-range lock, which a folder opened for reading cannot take).
// It lives in the folder it locks, so that every machine that writes there sees the same lock; the lock
// removes it when it goes. A process killed while it holds the lock leaves the empty file, which the next
// lock of that folder takes over and removes.
inline constexpr std::string_view kDestinationLockName = ".brindlow-lock";

// An exclusive lock on a destination folder, held while the object lives, on its lock file; the system lets
// it go with the process however that ends.
class DestinationLock {
 public:
  DestinationLock(DestinationLock&& other) noexcept;
  DestinationLock& operator=(DestinationLock&& other) noexcept;
  DestinationLock(const DestinationLock&) = delete;
  DestinationLock& operator=(const DestinationLock&) = delete;
  ~DestinationLock();

  // Whether the folder was made for this lock (it did not exist before).
  bool made_folder() const { return made_folder_; }

 private:
  friend std::expected<DestinationLock, std::string> lock_destination(const std::filesystem::path& folder);
  DestinationLock(int fd, std::filesystem::path file, bool made_folder)
      : fd_(fd), file_(std::move(file)), made_folder_(made_folder) {}
  int fd_ = -1;
  std::filesystem::path file_;
  bool made_folder_ = false;
};

// Makes `folder` (with its parents) when it is missing and locks it at once, without waiting: a folder
// another export holds is refused with a sentence that says so.
std::expected<DestinationLock, std::string> lock_destination(const std::filesystem::path& folder);

}  // namespace morva

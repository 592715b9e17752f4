#include "app/jobs/export_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/engine/release_folder.hpp"
#include "app/state/readout_target.hpp"
#include "io/formats.hpp"

namespace morva {
namespace fs = std::filesystem;

namespace {

// The working folder's own permissions before the umask: the release folder it may become is an ordinary
// folder.
constexpr mode_t kFolderMode = 0777;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string working_folder_name(std::string_view name) { return fmt::format("{}{}", name, kWorkingSuffix); }

std::expected<void, std::string> make_working_folder(const fs::path& working_folder,
                                                     std::span<const std::string> names) {
  const auto cannot_create = [&](const std::string& reason) {
    return std::unexpected(fmt::format("cannot create {}: {}", display_text(working_folder), reason));
  };
  std::error_code error;
  if (working_folder.has_parent_path()) fs::create_directories(working_folder.parent_path(), error);
  if (error) return cannot_create(error.message());
  // A link or a file already there is an error, never a place to write; an empty folder (the clearing
  // leaves none but an empty one) is taken, and the marker below is then created in it new.
  if (::mkdir(working_folder.c_str(), kFolderMode) != 0) {
    const int reason = errno;
    if (reason != EEXIST || !fs::is_directory(fs::symlink_status(working_folder, error)) ||
        !fs::is_empty(working_folder, error))
      return cannot_create(std::strerror(reason));
  }
  auto marked = write_unfinished_marker(working_folder, names);
  // Without its marker the folder is no export's: it goes again (only while empty), never left unexplained.
  if (!marked) ::rmdir(working_folder.c_str());
  return marked;
}

std::optional<std::string> foreign_working_folder(const fs::path& working_folder) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(working_folder, error);
  // A folder that cannot even be looked at cannot be removed either: the clearing says so in its words.
  if (status.type() == fs::file_type::not_found || error) return std::nullopt;
  if (fs::is_directory(status)) {
    if (fs::is_regular_file(fs::symlink_status(working_folder / kUnfinishedMarker, error))) return std::nullopt;
    // Made, then cut off before its marker was written: removing an empty folder loses nothing.
    if (fs::is_empty(working_folder, error) && !error) return std::nullopt;
  }
  return fmt::format(
      "{} is already there and was not left by an unfinished export, so it is not removed: move or rename it, "
      "then export again",
      display_text(working_folder));
}

std::expected<void, std::string> clear_unfinished_folder(const fs::path& working_folder) {
  const auto cannot_clear = [&](const std::string& why) {
    return std::unexpected(fmt::format("the unfinished folder from an earlier export could not be cleared: {}: {}",
                                       display_text(working_folder), why));
  };
  if (auto cleared = clear_working_folder(working_folder); !cleared) return cannot_clear(cleared.error());
  return {};
}

bool holds_no_written_file(const fs::path& working_folder) {
  std::error_code error;
  for (fs::directory_iterator entry(working_folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error))
    if (!is_placement_entry(entry->path().filename())) return false;
  return !error;
}

std::expected<std::vector<std::string>, std::string> undo_and_clear_unfinished_folder(const fs::path& working_folder) {
  std::vector<std::string> kept;
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(working_folder, error))) {
    auto undone = undo_unfinished_placement(working_folder);
    if (!undone) return std::unexpected(std::move(undone.error()));
    kept = std::move(*undone);
  }
  if (auto cleared = clear_unfinished_folder(working_folder); !cleared)
    return std::unexpected(std::move(cleared.error()));
  return kept;
}

std::expected<std::vector<fs::path>, std::string> unfinished_folders(const fs::path& folder) {
  std::vector<fs::path> left;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    const fs::path& path = entry->path();
    if (!ends_with(path.filename().native(), kWorkingSuffix)) continue;
    std::error_code kind_error;
    if (!fs::is_directory(fs::symlink_status(path, kind_error)) || foreign_working_folder(path)) continue;
    left.push_back(path);
  }
  if (error) return std::unexpected(fmt::format("cannot read {}: {}", display_text(folder), error.message()));
  return left;
}

namespace {

// The working folder's finished files, listed whole first: renaming entries out of a folder while reading it
// may skip some.
std::expected<std::vector<fs::path>, std::string> finished_names(const fs::path& working_folder) {
  std::vector<fs::path> names;
  std::error_code error;
  for (fs::directory_iterator entry(working_folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    fs::path name = entry->path().filename();
    if (!is_placement_entry(name)) names.push_back(std::move(name));
  }
  if (error) return std::unexpected(fmt::format("cannot read {}: {}", display_text(working_folder), error.message()));
  return names;
}

std::expected<void, std::string> check_names_placeable(const fs::path& folder, std::span<const fs::path> names) {
  if (auto ready = check_replaceable(folder, names); !ready)
    return std::unexpected(fmt::format("none of the files was put in place: {}", ready.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> move_into_place(const fs::path& working_folder, const fs::path& folder) {
  auto names = finished_names(working_folder);
  if (!names) return std::unexpected(std::move(names.error()));
  if (auto ready = check_names_placeable(folder, *names); !ready) return ready;
  if (auto placed = place_files(working_folder, folder, *names); !placed) {
    PlacementFailure& failure = placed.error();
    if (failure.undone) return std::unexpected(fmt::format("none of the files was put in place: {}", failure.reason));
    return std::unexpected(std::move(failure.reason));
  }
  // The marker goes last: a folder left by a failure here is still the export's.
  if (auto cleared = clear_working_folder(working_folder); !cleared)
    return std::unexpected(fmt::format("cannot remove {}: {}", display_text(working_folder), cleared.error()));
  return {};
}

namespace {

// Whether `path` (resolved as the system resolves it) lies inside `folder`, or is the folder itself.
bool lies_in(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// The entry a path names, its folder resolved and its own name kept: a link is itself.
std::optional<fs::path> entry_location(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error).lexically_normal();
  if (error) return std::nullopt;
  const fs::path parent = fs::canonical(absolute.parent_path(), error);
  if (error) return std::nullopt;
  return parent / absolute.filename();
}

// Where a read file is for a removal: the entry its path names (a link inside a removed folder goes with
// it) and the file a link leads to.
std::vector<fs::path> read_locations(const fs::path& path) {
  std::vector<fs::path> locations;
  if (std::optional<fs::path> entry = entry_location(path)) locations.push_back(std::move(*entry));
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (!error) locations.push_back(std::move(resolved));
  return locations;
}

// Refuses a read file that clearing or putting back the working folders `left` would take from the run:
// anything inside a folder that is cleared, or waiting aside in one that is only put back; and a file at a
// final name that putting back a placement takes.
std::expected<void, std::string> check_left_spare_reads(std::span<const fs::path> left, bool cleared,
                                                        std::span<const ReadFile> read) {
  for (const fs::path& working : left) {
    std::error_code error;
    const fs::path resolved = fs::canonical(cleared ? working : working / kEarlierFilesFolder, error);
    const std::optional<fs::path> taken = error ? std::nullopt : std::optional(resolved);
    auto placed = recorded_final_paths(working);
    if (!placed) return std::unexpected(std::move(placed.error()));
    const auto put_back_refusal = [&](const ReadFile& file) {
      return std::unexpected(fmt::format(
          "the {} {} is one of the files an unfinished export was putting in place from {}, which this export "
          "undoes first: move the {} elsewhere, then export again",
          file.role, display_text(file.path), display_text(working), file.role));
    };
    for (const ReadFile& file : read) {
      const std::vector<fs::path> locations = read_locations(file.path);
      for (const fs::path& location : locations) {
        if (taken && lies_in(location, *taken)) {
          if (!cleared) return put_back_refusal(file);
          return std::unexpected(fmt::format(
              "the {} {} is inside {}, which an unfinished export left and which this export clears first: move "
              "the {} out of it, then export again",
              file.role, display_text(file.path), display_text(working), file.role));
        }
        for (const fs::path& final_path : *placed) {
          // The entry at the name is what the undoing moves, never what a link there leads to.
          if (entry_location(final_path) == location) return put_back_refusal(file);
        }
      }
    }
  }
  return {};
}

// The working folder beside `folder` under its name.
std::optional<fs::path> working_folder_beside(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error).lexically_normal();
  if (error) return std::nullopt;
  if (absolute.filename().empty()) absolute = absolute.parent_path();  // "…/Album/" names Album
  const fs::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return absolute.parent_path() / working_folder_name(name.string());
}

bool same_entry(const fs::path& one, const fs::path& other) {
  std::error_code error;
  return fs::equivalent(one, other, error) && !error;
}

}  // namespace

std::expected<void, std::string> check_unfinished_spare_reads(std::span<const fs::path> unfinished,
                                                              std::span<const ReadFile> read) {
  return check_left_spare_reads(unfinished, true, read);
}

std::expected<void, std::string> check_undone_spare_reads(std::span<const fs::path> undone,
                                                          std::span<const ReadFile> read) {
  return check_left_spare_reads(undone, false, read);
}

std::expected<std::vector<fs::path>, std::string> stopped_placements_into(const fs::path& folder, const fs::path& own) {
  std::vector<fs::path> left;
  std::error_code error;
  if (fs::is_directory(folder, error)) {
    auto inside = unfinished_folders(folder);
    if (!inside) return std::unexpected(std::move(inside.error()));
    left = std::move(*inside);
  }
  if (std::optional<fs::path> beside = working_folder_beside(folder)) {
    if (fs::is_directory(fs::symlink_status(*beside, error)) && !foreign_working_folder(*beside))
      left.push_back(std::move(*beside));
  }
  std::vector<fs::path> stopped;
  for (fs::path& working : left) {
    if (!holds_placement_record(working) || same_entry(working, own)) continue;
    auto placed = recorded_final_paths(working);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!placed->empty() && same_entry(placed->front().parent_path(), folder)) stopped.push_back(std::move(working));
  }
  return stopped;
}

std::expected<std::vector<std::string>, std::string> undo_stopped_placements(const fs::path& folder,
                                                                             std::span<const fs::path> stopped) {
  std::vector<std::string> kept;
  for (const fs::path& working : stopped) {
    std::optional<DestinationLock> held;
    if (!same_entry(working.parent_path(), folder)) {
      auto lock = lock_destination(working.parent_path());
      if (!lock) return std::unexpected(std::move(lock.error()));
      held.emplace(std::move(*lock));
    }
    // The record is read again under the lock: an export that held it may have finished meanwhile.
    auto undone = undo_unfinished_placement(working);
    if (!undone) return std::unexpected(std::move(undone.error()));
    kept.insert(kept.end(), undone->begin(), undone->end());
  }
  return kept;
}

namespace {

// Whether `folder` is marked as a working folder: it holds the marker or the record of a placement.
bool marked_working_folder(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(folder / kUnfinishedMarker, error)) ||
         fs::is_regular_file(fs::symlink_status(folder / kPlacementRecord, error));
}

}  // namespace

std::expected<void, std::string> check_outside_working_folders(const fs::path& folder) {
  std::error_code error;
  fs::path written = fs::absolute(folder, error).lexically_normal();
  if (error) written = folder.lexically_normal();
  if (written.filename().empty() && written.has_parent_path()) written = written.parent_path();
  std::vector<fs::path> spellings = {written};
  // The folders the links on the way lead to.
  fs::path resolved = fs::weakly_canonical(written, error);
  if (!error && resolved != written) spellings.push_back(std::move(resolved));
  for (const fs::path& spelling : spellings) {
    for (fs::path at = spelling;; at = at.parent_path()) {
      if (marked_working_folder(at)) {
        if (at == spelling)
          return std::unexpected(fmt::format(
              "{} is the folder where an unfinished export writes its files: choose another folder, then export "
              "again",
              display_text(folder)));
        return std::unexpected(
            fmt::format("{} is inside {}, where an unfinished export writes its files: choose another folder, then "
                        "export again",
                        display_text(folder), display_text(at)));
      }
      if (!at.has_relative_path() || at == at.parent_path()) break;
    }
  }
  return {};
}

std::vector<fs::path> final_paths(const fs::path& folder, std::span<const std::string> names) {
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(folder / name);
  return paths;
}

std::expected<void, std::string> check_outputs_spare_inputs(std::span<const fs::path> outputs,
                                                            std::span<const ReadFile> read) {
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  // A file that cannot be looked at is left out: the run's own read refuses an input it cannot read.
  const auto identity_of = [](const fs::path& path) -> std::optional<Identity> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Identity{info.st_dev, info.st_ino};
  };
  std::vector<std::optional<Identity>> read_identities;
  read_identities.reserve(read.size());
  for (const ReadFile& file : read) read_identities.push_back(identity_of(file.path));
  for (const fs::path& output : outputs) {
    const std::optional<Identity> there = identity_of(output);
    if (!there) continue;
    for (std::size_t i = 0; i < read.size(); ++i) {
      const std::optional<Identity>& identity = read_identities[i];
      if (!identity || identity->device != there->device || identity->inode != there->inode) continue;
      return std::unexpected(
          fmt::format("{} is the same file as the {} {}, and the export would replace it: choose another folder, or "
                      "move the {} elsewhere, then export again",
                      display_text(output), read[i].role, display_text(read[i].path), read[i].role));
    }
  }
  return {};
}

namespace {

// Lets go of a lock file held by `fd`: its name goes first, while it is still held, so that a lock taken
// after this one always makes a new file.
void let_go(int fd, const fs::path& file) {
  if (fd < 0) return;
  ::unlink(file.c_str());
  ::close(fd);
}

}  // namespace

DestinationLock::DestinationLock(DestinationLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)), made_folder_(other.made_folder_) {}

DestinationLock& DestinationLock::operator=(DestinationLock&& other) noexcept {
  if (this != &other) {
    let_go(fd_, file_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
    made_folder_ = other.made_folder_;
  }
  return *this;
}

DestinationLock::~DestinationLock() { let_go(fd_, file_); }

std::expected<DestinationLock, std::string> lock_destination(const fs::path& folder) {
  // A lock file whose name went between its opening and its locking (the holder let go) is left, and the
  // name tried again; each try that finds it gone means another export ended meanwhile.
  constexpr int kTries = 8;
  constexpr mode_t kLockFileMode = 0644;
  std::error_code error;
  const bool made = fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", display_text(folder), error.message()));
  const fs::path file = folder / kDestinationLockName;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
    if (fd < 0) return std::unexpected(fmt::format("cannot lock {}: {}", display_text(folder), std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int reason = errno;
      ::close(fd);
      if (reason == EWOULDBLOCK)
        return std::unexpected(
            fmt::format("another export is writing into {}; export again when it has finished", display_text(folder)));
      return std::unexpected(fmt::format("cannot lock {}: {}", display_text(folder), std::strerror(reason)));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::lstat(file.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return DestinationLock(fd, file, made);
    ::close(fd);
  }
  return std::unexpected(fmt::format("cannot lock {}: {}", display_text(folder), std::strerror(EAGAIN)));
}

}  // namespace morva

#include "app/engine/release_folder.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/engine/deliveries.hpp"
#include "app/engine/placement.hpp"
#include "app/engine/text.hpp"

namespace morva {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartJoiner = "/";
constexpr std::size_t kTracksForLedNotes = 2;

TrackDelivery delivery_for(const ExportTrack& track, std::span<const Row> rows, std::span<const Container> containers,
                           bool mp3) {
  TrackDelivery delivery;
  delivery.stem = track.export_base;
  delivery.rows.assign(rows.begin(), rows.end());
  delivery.containers.assign(containers.begin(), containers.end());
  delivery.mp3 = mp3;
  return delivery;
}

// The folder and file names of a path, in order: no root, no "." or "..", no empty name after a final '/'.
std::vector<std::string> path_parts(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& element : path.relative_path()) {
    if (element.empty() || element == "." || element == "..") continue;
    parts.push_back(with_replacements(element.native()));
  }
  return parts;
}

std::string last_parts(const std::vector<std::string>& parts, std::size_t n) {
  std::string joined;
  for (std::size_t i = parts.size() - std::min(n, parts.size()); i < parts.size(); ++i) {
    if (!joined.empty()) joined.append(kPartJoiner);
    joined.append(parts[i]);
  }
  return joined;
}

std::string naming_failure(const fs::path& working, const fs::path& release, std::string_view reason) {
  return fmt::format("the release could not be given its name: {} \u2192 {}: {}", working.string(), release.string(),
                     reason);
}

// A folder path must end in a name of its own: a path ending in "..", "." or '/' would make the rename act on
// another folder than the one meant.
bool names_a_folder(const fs::path& path) {
  const fs::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

// Whether this process holds CAP_FOWNER, which sets the sticky folder's rule aside.
bool holds_fowner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return ::geteuid() == 0;
  constexpr unsigned kBitsPerWord = 32;
  return (data[CAP_FOWNER / kBitsPerWord].effective & (1U << (CAP_FOWNER % kBitsPerWord))) != 0;
}

}  // namespace

bool sticky_rule_allows(mode_t folder_mode, uid_t folder_owner, uid_t entry_owner, uid_t user, bool holds_fowner) {
  if ((folder_mode & S_ISVTX) == 0) return true;
  return user == entry_owner || user == folder_owner || holds_fowner;
}

std::expected<void, std::string> check_replaceable(const fs::path& folder, std::span<const fs::path> names) {
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0)
    return std::unexpected(
        fmt::format("{} cannot be looked at: {}", with_replacements(folder.native()), std::strerror(errno)));
  // Adding an entry and replacing one both ask to write into the folder and to search it.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return std::unexpected(
        fmt::format("{} does not take new files: {}", with_replacements(folder.native()), std::strerror(errno)));
  const uid_t user = ::geteuid();
  const bool fowner = holds_fowner();
  for (const fs::path& name : names) {
    const fs::path path = folder / name;
    struct stat info {};
    // The entry itself: a link there is what a rename replaces.
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(
          fmt::format("{} cannot be looked at: {}", with_replacements(path.native()), std::strerror(errno)));
    }
    if (S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is a folder", with_replacements(path.native())));
    if (!sticky_rule_allows(folder_info.st_mode, folder_info.st_uid, info.st_uid, user, fowner))
      return std::unexpected(
          fmt::format("{} belongs to another user, and in this shared folder only its owner may replace it",
                      with_replacements(path.native())));
  }
  return {};
}

std::vector<std::string> track_export_names(std::span<const ExportTrack> tracks, std::span<const Row> rows,
                                            std::span<const Container> containers, bool mp3) {
  std::vector<std::string> names;
  for (const ExportTrack& track : tracks)
    for (std::string& name : delivery_file_names(delivery_for(track, rows, containers, mp3), track.source_rate))
      add_once(names, std::move(name));
  return names;
}

std::vector<std::string> skipped_notes_for_tracks(std::span<const ExportTrack> tracks, std::span<const Row> rows,
                                                  bool mp3) {
  std::vector<std::string> notes;
  const bool led_by_base = tracks.size() >= kTracksForLedNotes;
  for (const ExportTrack& track : tracks)
    for (std::string& note : skipped_row_notes(delivery_for(track, rows, {}, mp3), track.source_rate))
      add_once(notes, led_by_base ? fmt::format("{} \u2014 {}", track.export_base, note) : std::move(note));
  return notes;
}

ExportNames plan_export_names(std::span<const ExportTrack> tracks, std::span<const Row> rows,
                              std::span<const Container> containers, bool mp3) {
  return {track_export_names(tracks, rows, containers, mp3), skipped_notes_for_tracks(tracks, rows, mp3)};
}

std::expected<void, std::string> name_release_folder(const fs::path& working_folder, const fs::path& release_folder) {
  const auto fail = [&](std::string_view reason) {
    return std::unexpected(naming_failure(working_folder, release_folder, reason));
  };
  const auto fail_with = [&](std::error_code error) { return fail(error.message()); };
  if (!names_a_folder(working_folder) || !names_a_folder(release_folder))
    return fail_with(std::make_error_code(std::errc::invalid_argument));

  std::error_code error;
  const fs::file_status release = fs::status(release_folder, error);
  if (error || !fs::exists(release)) {
    // The marker goes before the folder is named, so that it never reaches the finished release; a rename
    // that fails gives it back, so the folder stays one the next export clears.
    const fs::path marker = working_folder / kUnfinishedMarker;
    struct stat marker_info {};
    const bool marked = ::lstat(marker.c_str(), &marker_info) == 0 && S_ISREG(marker_info.st_mode);
    if (marked && ::unlink(marker.c_str()) != 0) return fail(std::strerror(errno));
    fs::rename(working_folder, release_folder, error);
    if (error) {
      if (marked) (void)write_unfinished_marker(working_folder);
      return fail_with(error);
    }
    return {};
  }
  // Something that is not a folder is there: moving into it would fail on the first entry, and with an empty
  // working folder nothing would fail at all while the release had no folder.
  if (!fs::is_directory(release)) return fail_with(std::make_error_code(std::errc::not_a_directory));

  // The whole listing comes first: renaming entries out of a folder while reading it may skip some. The
  // marker stays until every file is in place, so that a folder left by a failure is still the export's.
  std::vector<fs::path> names;
  fs::directory_iterator entry(working_folder, error);
  if (error) return fail_with(error);
  for (; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) return fail_with(error);
    if (!is_placement_entry(entry->path().filename())) names.push_back(entry->path().filename());
  }
  if (error) return fail_with(error);

  // Either every entry takes its name or none does: what the check cannot see (an immutable file, say)
  // shows in a move, and the moves made until then are undone.
  if (auto ready = check_replaceable(release_folder, names); !ready)
    return fail(fmt::format("{}; nothing was moved", ready.error()));
  if (auto placed = place_files(working_folder, release_folder, names); !placed) {
    const PlacementFailure& failure = placed.error();
    return fail(failure.undone ? fmt::format("{}; nothing was moved", failure.reason) : failure.reason);
  }
  // Only the export's own entries go: anything that arrived in the meantime is never deleted with them.
  if (auto cleared = clear_working_folder(working_folder); !cleared) return fail(cleared.error());
  return {};
}

std::vector<std::string> short_display_names(std::span<const fs::path> paths) {
  std::vector<std::vector<std::string>> parts;
  parts.reserve(paths.size());
  for (const fs::path& path : paths) parts.push_back(path_parts(path));

  std::vector<std::string> shown;
  shown.reserve(paths.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t n = 1;
    std::string candidate = last_parts(parts[i], n);
    while (n < parts[i].size()) {
      bool shared = false;
      for (std::size_t j = 0; j < parts.size() && !shared; ++j) shared = j != i && last_parts(parts[j], n) == candidate;
      if (!shared) break;
      ++n;
      candidate = last_parts(parts[i], n);
    }
    shown.push_back(std::move(candidate));
  }
  return shown;
}

std::string path_error_text(const fs::path& path, std::string_view reason) {
  const fs::path name = path.filename();
  const std::string shown = name.empty() ? path.string() : with_replacements(name.native());
  return fmt::format("{} was not added \u2014 {}", shown, reason);
}

}  // namespace morva

#include "app/engine/placement.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/engine/environment.hpp"
#include "app/engine/text.hpp"
#include "io/formats.hpp"

namespace morva {
namespace fs = std::filesystem;

namespace {

// What a user who finds the marker reads in it.
constexpr std::string_view kMarkerText =
    "Brindlow is writing an export into this folder. When the export finishes, the folder takes the "
    "release's name and this note goes. When it did not finish, the next export into the same place "
    "removes this folder with everything in it.\n";

constexpr std::string_view kRecordHeader = "Brindlow placement record 1";
constexpr std::string_view kIntoWord = "into";
constexpr std::string_view kReplaceWord = "replace";
constexpr std::string_view kAddWord = "add";
constexpr std::string_view kEndWord = "end";
// A record names a release's files: far below this.
constexpr std::uintmax_t kLargestRecordBytes = 1U << 20U;
// Only this process reads the earlier files while they wait.
constexpr mode_t kEarlierFolderMode = 0700;

std::string shown(const fs::path& path) { return with_replacements(path.native()); }

// One name of the record: whether an earlier file at that name is moved aside before the new one moves in.
struct RecordedMove {
  fs::path name;
  bool replaces = false;
};

struct PlacementRecord {
  std::optional<fs::path> sibling;  // the folder beside the working folder; none: the folder holding it
  std::vector<RecordedMove> moves;  // in the order they are made
  bool complete = true;             // false: cut off while it was written, before any move
};

// The tests' faults, read once per placement, and the steps counted so far.
class PlacementSteps {
 public:
  // Without the tests' faults: undoing what an earlier process left.
  PlacementSteps() = default;
  explicit PlacementSteps(std::string_view variable) {
    const std::optional<std::string> value = environment_value(variable);
    if (!value) return;
    std::istringstream words(*value);
    std::string kind;
    for (std::string word; words >> word;) {
      std::uint64_t step = 0;
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), step);
      if (error != std::errc() || end != word.data() + word.size()) {
        kind = word;
      } else if (kind == "fail") {
        fail_at_.push_back(step);
      } else if (kind == "kill") {
        kill_at_ = step;
      }
    }
  }

  // Counts one step; true when the tests ask this one to fail.
  bool next() {
    ++count_;
    if (kill_at_ == count_) ::kill(::getpid(), SIGKILL);
    return std::find(fail_at_.begin(), fail_at_.end(), count_) != fail_at_.end();
  }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t kill_at_ = 0;
  std::vector<std::uint64_t> fail_at_;
};

// 0, or the error number of a rename that failed.
int step_rename(PlacementSteps& steps, const fs::path& from, const fs::path& to) {
  if (steps.next()) return EIO;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Whether an entry (a link counts as itself) is at `path`.
bool entry_present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Makes the folder's entries as they stand survive a crash of the machine; a folder that cannot be synced
// still holds them for every process.
bool sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// A file name carries any byte but '/' and NUL: '%' and the control bytes are written as %XX, so that each
// name stays on its own line.
std::string record_text_of(const fs::path& name) {
  constexpr unsigned char kFirstPrintable = 0x20;
  constexpr unsigned char kDelete = 0x7F;
  std::string text;
  for (const char c : name.native()) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || byte < kFirstPrintable || byte == kDelete) {
      text += fmt::format("%{:02X}", byte);
    } else {
      text += c;
    }
  }
  return text;
}

std::optional<fs::path> name_of_record_text(std::string_view text) {
  constexpr int kHexBase = 16;
  constexpr std::size_t kEscapeLength = 3;
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      bytes += text[at];
      continue;
    }
    if (text.size() - at < kEscapeLength) return std::nullopt;
    unsigned value = 0;
    const char* first = text.data() + at + 1;
    const auto [end, error] = std::from_chars(first, first + 2, value, kHexBase);
    if (error != std::errc() || end != first + 2) return std::nullopt;
    bytes += static_cast<char>(value);
    at += 2;
  }
  fs::path name(bytes);
  // One entry of the folder, never a path that leads elsewhere, and never the working folder's own.
  if (bytes.empty() || bytes.find('/') != std::string::npos || bytes.find('\0') != std::string::npos || name == "." ||
      name == ".." || is_placement_entry(name))
    return std::nullopt;
  return name;
}

std::string record_text(const PlacementRecord& record) {
  std::string text = fmt::format("{}\n{}", kRecordHeader, kIntoWord);
  if (record.sibling) text += fmt::format(" {}", record_text_of(*record.sibling));
  text += '\n';
  for (const RecordedMove& move : record.moves)
    text += fmt::format("{} {}\n", move.replaces ? kReplaceWord : kAddWord, record_text_of(move.name));
  text += fmt::format("{}\n", kEndWord);
  return text;
}

std::expected<PlacementRecord, std::string> read_record(const fs::path& working_folder) {
  const fs::path path = working_folder / kPlacementRecord;
  const auto unreadable = [&](std::string_view why) {
    return std::unexpected(fmt::format(
        "{} cannot be read as the record of an unfinished export's moves ({}), so nothing it names is touched: put "
        "the files back by hand and remove the folder, then export again",
        shown(path), why));
  };
  // Only a record this user's export wrote is followed: in a folder others may write into, a planted record (or
  // a link in it) could send the moves to any file of this user's that a rename reaches.
  struct stat record_info {};
  struct stat folder_info {};
  if (::lstat(path.c_str(), &record_info) != 0 || ::lstat(working_folder.c_str(), &folder_info) != 0)
    return unreadable(std::strerror(errno));
  if (!S_ISREG(record_info.st_mode)) return unreadable("it is not a plain file");
  if (record_info.st_uid != ::geteuid() || folder_info.st_uid != ::geteuid())
    return unreadable("another user's export left it");
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return unreadable(error.message());
  if (size > kLargestRecordBytes) return unreadable("it is too large");
  std::ifstream file(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file && !file.eof()) return unreadable(std::strerror(errno));

  // The earlier files wait in a folder the placement made: anything else there (a link, say) would lead the
  // moves back to files outside the working folder.
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  struct stat earlier_info {};
  if (::lstat(earlier.c_str(), &earlier_info) == 0 && !S_ISDIR(earlier_info.st_mode))
    return unreadable(fmt::format("{} is not a folder", shown(earlier)));

  PlacementRecord record;
  // The last line is written last: without it the writing was cut off, and no move had begun.
  if (!text.ends_with(fmt::format("\n{}\n", kEndWord))) {
    record.complete = false;
    return record;
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 3 || lines[0] != kRecordHeader) return unreadable("its first line is not the record's");
  const std::string_view into = lines[1];
  if (into.starts_with(fmt::format("{} ", kIntoWord))) {
    record.sibling = name_of_record_text(into.substr(kIntoWord.size() + 1));
    if (!record.sibling) return unreadable("the folder it names is not a folder's name");
  } else if (into != kIntoWord) {
    return unreadable("its second line names no folder");
  }
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    if (space == std::string_view::npos || (word != kReplaceWord && word != kAddWord))
      return unreadable(fmt::format("line {} names no move", i + 1));
    std::optional<fs::path> name = name_of_record_text(line.substr(space + 1));
    if (!name) return unreadable(fmt::format("line {} names no file of the folder", i + 1));
    record.moves.push_back(RecordedMove{std::move(*name), word == kReplaceWord});
  }
  return record;
}

// Where the record's files go: the folder holding the working folder, or the folder beside it.
fs::path recorded_folder(const fs::path& working_folder, const PlacementRecord& record) {
  std::error_code error;
  fs::path parent = fs::absolute(working_folder, error).lexically_normal().parent_path();
  // Without the current folder a relative path still names the same place.
  if (error) parent = working_folder.lexically_normal().parent_path();
  return record.sibling ? parent / *record.sibling : parent;
}

// Walks the moves back, last first, whatever point they reached: a final name whose new file has left the
// working folder gives it back, and then an earlier file waiting aside takes its name again. Each step
// looks at what is there, so walking back twice does no harm. The first failure, or none.
std::optional<std::string> put_back(const fs::path& working_folder, const fs::path& folder,
                                    std::span<const RecordedMove> moves, PlacementSteps& steps) {
  std::optional<std::string> first;
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
    const fs::path final_path = folder / move->name;
    const fs::path waiting = working_folder / move->name;
    if (!entry_present(waiting) && entry_present(final_path)) {
      if (const int error = step_rename(steps, final_path, waiting); error != 0) {
        // The earlier file must not go over the new one: the next walk would then take it for the new.
        if (!first)
          first = fmt::format("the new {} could not be taken out again: {}", shown(final_path), std::strerror(error));
        continue;
      }
    }
    if (move->replaces && entry_present(earlier / move->name)) {
      if (const int error = step_rename(steps, earlier / move->name, final_path); error != 0 && !first)
        first = fmt::format("the earlier {} could not be put back: {}", shown(final_path), std::strerror(error));
    }
  }
  return first;
}

// After a whole walk back: the emptied folder of earlier files, then the record.
std::optional<std::string> forget_record(const fs::path& working_folder) {
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  if (::rmdir(earlier.c_str()) != 0 && errno != ENOENT)
    return fmt::format("cannot remove {}: {}", shown(earlier), std::strerror(errno));
  const fs::path record = working_folder / kPlacementRecord;
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    return fmt::format("cannot remove {}: {}", shown(record), std::strerror(errno));
  sync_folder(working_folder);
  return std::nullopt;
}

std::expected<void, std::string> write_record(const fs::path& working_folder, const PlacementRecord& record) {
  const fs::path path = working_folder / kPlacementRecord;
  const std::string text = record_text(record);
  auto file = create_regular_file(path, FileCreation::NewOnly);
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("cannot write {}: {}", shown(path), why));
  };
  if (!file) return failed(file.error());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::expected<void, std::string> done = file->write(bytes);
  if (done) done = file->sync();
  if (done) done = file->close();
  if (done && !sync_folder(working_folder)) done = std::unexpected(std::string(std::strerror(errno)));
  if (!done) {
    ::unlink(path.c_str());
    return failed(done.error());
  }
  return {};
}

// The record's way of naming `folder` from the working folder, when it is one of the two it can name.
std::optional<std::optional<fs::path>> folder_as_seen_from(const fs::path& working_folder, const fs::path& folder) {
  std::error_code error;
  const fs::path parent = fs::absolute(working_folder, error).lexically_normal().parent_path();
  if (error) return std::nullopt;
  if (fs::equivalent(parent, folder, error)) return std::optional<fs::path>();
  fs::path absolute = fs::absolute(folder, error).lexically_normal();
  if (absolute.filename().empty()) absolute = absolute.parent_path();  // "…/Album/" names Album
  const fs::path name = absolute.filename();
  if (error || name.empty() || name == "." || name == "..") return std::nullopt;
  if (fs::equivalent(parent, absolute.parent_path(), error)) return std::optional<fs::path>(name);
  return std::nullopt;
}

}  // namespace

bool is_placement_entry(const fs::path& name) {
  return name == kUnfinishedMarker || name == kPlacementRecord || name == kEarlierFilesFolder;
}

std::expected<void, std::string> write_unfinished_marker(const fs::path& working_folder) {
  const fs::path marker = working_folder / kUnfinishedMarker;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(kMarkerText.data()), kMarkerText.size());
  if (auto written = write_whole_file(marker, bytes, FileCreation::NewOnly); !written)
    return std::unexpected(fmt::format("cannot write {}: {}", shown(marker), written.error()));
  return {};
}

std::expected<void, PlacementFailure> place_files(const fs::path& working_folder, const fs::path& folder,
                                                  std::span<const fs::path> names) {
  if (names.empty()) return {};
  const auto cannot_place = [](const fs::path& path, int error) {
    return std::unexpected(
        PlacementFailure{fmt::format("cannot put {} in place: {}", shown(path), std::strerror(error))});
  };
  const std::optional<std::optional<fs::path>> into = folder_as_seen_from(working_folder, folder);
  if (!into) return cannot_place(folder / names.front(), EXDEV);

  PlacementRecord record{*into, {}, true};
  bool replaces_any = false;
  for (const fs::path& name : names) {
    struct stat info {};
    const bool there = ::lstat((folder / name).c_str(), &info) == 0;
    if (!there && errno != ENOENT) return cannot_place(folder / name, errno);
    record.moves.push_back(RecordedMove{name, there});
    replaces_any = replaces_any || there;
  }
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  if (replaces_any && ::mkdir(earlier.c_str(), kEarlierFolderMode) != 0)
    return std::unexpected(PlacementFailure{fmt::format("cannot create {}: {}", shown(earlier), std::strerror(errno))});
  if (auto written = write_record(working_folder, record); !written) {
    ::rmdir(earlier.c_str());
    return std::unexpected(PlacementFailure{std::move(written.error())});
  }

  PlacementSteps steps(kPlacementFaultVariable);
  const auto stop = [&](std::string reason) {
    PlacementFailure failure{std::move(reason)};
    std::optional<std::string> left = put_back(working_folder, folder, record.moves, steps);
    if (!left) left = forget_record(working_folder);
    if (left) {
      failure.reason += fmt::format(
          ", and {}: the record of the moves stays in {}, and the next export into {} puts the earlier files back "
          "before anything else",
          *left, shown(working_folder), shown(folder));
      failure.undone = false;
    }
    return std::unexpected(std::move(failure));
  };
  for (const RecordedMove& move : record.moves) {
    const fs::path final_path = folder / move.name;
    int error = move.replaces ? step_rename(steps, final_path, earlier / move.name) : 0;
    if (error == 0) error = step_rename(steps, working_folder / move.name, final_path);
    if (error != 0) return stop(fmt::format("cannot put {} in place: {}", shown(final_path), std::strerror(error)));
  }
  sync_folder(folder);
  // Removing the record is the step after which the new set stands.
  steps.next();
  const fs::path record_path = working_folder / kPlacementRecord;
  if (::unlink(record_path.c_str()) != 0)
    return stop(fmt::format("cannot remove {}: {}", shown(record_path), std::strerror(errno)));
  sync_folder(working_folder);
  steps.next();
  return {};
}

bool holds_placement_record(const fs::path& working_folder) { return entry_present(working_folder / kPlacementRecord); }

std::expected<std::vector<fs::path>, std::string> recorded_final_paths(const fs::path& working_folder) {
  std::vector<fs::path> paths;
  if (!holds_placement_record(working_folder)) return paths;
  auto record = read_record(working_folder);
  if (!record) return std::unexpected(std::move(record.error()));
  const fs::path folder = recorded_folder(working_folder, *record);
  for (const RecordedMove& move : record->moves) paths.push_back(folder / move.name);
  return paths;
}

std::expected<void, std::string> undo_unfinished_placement(const fs::path& working_folder) {
  if (!holds_placement_record(working_folder)) return {};
  auto record = read_record(working_folder);
  if (!record) return std::unexpected(std::move(record.error()));
  const fs::path folder = recorded_folder(working_folder, *record);
  PlacementSteps steps;
  std::optional<std::string> left;
  if (record->complete) left = put_back(working_folder, folder, record->moves, steps);
  if (!left) left = forget_record(working_folder);
  if (left) {
    return std::unexpected(fmt::format(
        "the files an unfinished export was putting in place in {} could not all be put back: {}; its record stays "
        "in {}, and the next export tries again",
        shown(folder), *left, shown(working_folder)));
  }
  return {};
}

}  // namespace morva

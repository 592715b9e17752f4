#include "app/engine/placement.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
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
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/engine/environment.hpp"
#include "app/engine/text.hpp"
#include "io/formats.hpp"

namespace morva {
namespace fs = std::filesystem;

namespace {

// What a user who finds the marker reads in it, before the names of the files the export writes here.
constexpr std::string_view kMarkerText =
    "Brindlow is writing an export into this folder. When the export finishes, the folder takes the "
    "release's name and this note goes. When it did not finish, the next export into the same place "
    "removes the files named below and then this folder; anything else in it stays.\n";
constexpr std::string_view kMarkerNamesLine = "The files it writes here:";

constexpr std::string_view kRecordHeader = "Brindlow placement record 2";
constexpr std::string_view kIntoWord = "into";
constexpr std::string_view kReplaceWord = "replace";
constexpr std::string_view kAddWord = "add";
constexpr std::string_view kEndWord = "end";
// A record names a release's files: far below this, and so does a marker.
constexpr std::uintmax_t kLargestRecordBytes = 1U << 20U;
// Only this process reads the earlier files while they wait.
constexpr mode_t kEarlierFolderMode = 0700;
// Names tried beside a final name for an earlier file that cannot go back onto it.
constexpr int kKeptNamesTried = 100;

std::string shown(const fs::path& path) { return with_replacements(path.native()); }

// Where an entry lives and what it holds, as the record names it: a link is itself.
std::optional<FileIdentity> entry_identity(const fs::path& path) {
  constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNanosecondsPerSecond + info.st_mtim.tv_nsec};
}

std::string identity_text(const FileIdentity& identity) {
  return fmt::format("{}:{}:{}:{}", identity.device, identity.inode, identity.size, identity.modified_ns);
}

std::optional<FileIdentity> identity_of_text(std::string_view text) {
  FileIdentity identity;
  const auto read = [&text](auto& value, bool last) {
    const std::size_t end = last ? text.size() : text.find(':');
    if (end == std::string_view::npos || end == 0) return false;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + end, value);
    if (error != std::errc() || stop != text.data() + end) return false;
    text.remove_prefix(last ? end : end + 1);
    return true;
  };
  if (!read(identity.device, false) || !read(identity.inode, false) || !read(identity.size, false) ||
      !read(identity.modified_ns, true))
    return std::nullopt;
  return identity;
}

// One name of the record: the new file that takes it and, when one was there, the earlier file moved aside.
struct RecordedMove {
  fs::path name;
  FileIdentity new_file;
  std::optional<FileIdentity> earlier;
};

struct PlacementRecord {
  std::optional<fs::path> sibling;  // the folder beside the working folder; none: the folder holding it
  FileIdentity folder;              // that folder's device and inode (size and time left at 0)
  std::vector<RecordedMove> moves;  // in the order they are made
  bool complete = true;             // false: cut off while it was written, before any move
};

// The tests' faults, read once per placement, and the steps and syncs counted so far.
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
      } else if (kind == "sync") {
        sync_fail_at_.push_back(step);
      }
    }
  }

  // Counts one step; true when the tests ask this one to fail.
  bool next() {
    ++count_;
    if (kill_at_ == count_) ::kill(::getpid(), SIGKILL);
    return std::find(fail_at_.begin(), fail_at_.end(), count_) != fail_at_.end();
  }
  // Counts one sync; true when the tests ask this one to fail.
  bool next_sync() {
    ++syncs_;
    return std::find(sync_fail_at_.begin(), sync_fail_at_.end(), syncs_) != sync_fail_at_.end();
  }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t kill_at_ = 0;
  std::uint64_t syncs_ = 0;
  std::vector<std::uint64_t> fail_at_;
  std::vector<std::uint64_t> sync_fail_at_;
};

// Whether an entry (a link counts as itself) is at `path`.
bool entry_present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Moves `from` to `to` only while nothing is at `to`: 0, or the error number (EEXIST when something is).
// Where the file system has no such rename, a new link and the old name's removal do the same; where it
// has no links either, the name is looked at just before a plain rename.
int move_onto_empty_name(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
  if (entry_present(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// 0, or the error number of a move that failed.
int step_move(PlacementSteps& steps, const fs::path& from, const fs::path& to) {
  if (steps.next()) return EIO;
  return move_onto_empty_name(from, to);
}

// Makes an entry (a folder's list of names, or a file's bytes) as it stands survive a crash of the machine.
// 0, or the error number. A file system that has no way to sync a folder says EINVAL: its entries are then
// as lasting as it makes them, and nothing more can be asked of it.
int sync_entry(PlacementSteps& steps, const fs::path& path, bool folder) {
  if (steps.next_sync()) return EIO;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return errno;
  int error = ::fsync(fd) == 0 ? 0 : errno;
  if (folder && error == EINVAL) error = 0;
  ::close(fd);
  return error;
}

std::string cannot_sync(const fs::path& path, int error) {
  return fmt::format("cannot sync {}: {}", shown(path), std::strerror(error));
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
  std::string text = fmt::format("{}\n{} {}:{}", kRecordHeader, kIntoWord, record.folder.device, record.folder.inode);
  if (record.sibling) text += fmt::format(" {}", record_text_of(*record.sibling));
  text += '\n';
  for (const RecordedMove& move : record.moves) {
    if (move.earlier) {
      text += fmt::format("{} {} {} {}\n", kReplaceWord, identity_text(move.new_file), identity_text(*move.earlier),
                          record_text_of(move.name));
    } else {
      text += fmt::format("{} {} {}\n", kAddWord, identity_text(move.new_file), record_text_of(move.name));
    }
  }
  text += fmt::format("{}\n", kEndWord);
  return text;
}

// The first word of `line` and the rest after its blank; none without a blank.
std::optional<std::pair<std::string_view, std::string_view>> split_word(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::pair(line.substr(0, space), line.substr(space + 1));
}

// The whole of a small regular file of this user's in a folder of this user's; the error is why not.
std::expected<std::string, std::string> own_small_file(const fs::path& folder, const fs::path& path) {
  struct stat file_info {};
  struct stat folder_info {};
  if (::lstat(path.c_str(), &file_info) != 0 || ::lstat(folder.c_str(), &folder_info) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(file_info.st_mode)) return std::unexpected(std::string("it is not a plain file"));
  // In a folder others may write into, a planted file (or a link in it) could send the moves to any file of
  // this user's that a rename reaches.
  if (file_info.st_uid != ::geteuid() || folder_info.st_uid != ::geteuid())
    return std::unexpected(std::string("another user's export left it"));
  if (static_cast<std::uintmax_t>(file_info.st_size) > kLargestRecordBytes)
    return std::unexpected(std::string("it is too large"));
  std::ifstream file(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file && !file.eof()) return std::unexpected(std::string(std::strerror(errno)));
  return text;
}

// Where the record's files go: the folder holding the working folder, or the folder beside it.
fs::path recorded_folder(const fs::path& working_folder, const std::optional<fs::path>& sibling) {
  std::error_code error;
  fs::path parent = fs::absolute(working_folder, error).lexically_normal().parent_path();
  // Without the current folder a relative path still names the same place.
  if (error) parent = working_folder.lexically_normal().parent_path();
  return sibling ? parent / *sibling : parent;
}

// The record at `path` in `working_folder` (the record, or the placed record).
std::expected<PlacementRecord, std::string> read_record(const fs::path& working_folder, const fs::path& path) {
  // The earlier files wait in a folder the placement made: anything else there (a link, say) would lead the
  // moves back to files outside the working folder.
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  struct stat earlier_info {};
  const bool earlier_there = ::lstat(earlier.c_str(), &earlier_info) == 0;
  const bool earlier_folder = earlier_there && S_ISDIR(earlier_info.st_mode);
  // The sentence says where the earlier files wait: that hidden folder goes with the working folder.
  const auto unreadable = [&](std::string_view why) {
    const std::string put_back_words =
        earlier_folder ? fmt::format(
                             "the earlier files it moved aside wait in {}: put each back at its name by hand, "
                             "then remove the folder",
                             shown(earlier))
                       : std::string("put the files back by hand and remove the folder");
    return std::unexpected(fmt::format(
        "{} cannot be read as the record of an unfinished export's moves ({}), so nothing it names is touched: {}, "
        "then export again",
        shown(path), why, put_back_words));
  };
  auto text = own_small_file(working_folder, path);
  if (!text) return unreadable(text.error());
  if (earlier_there && !earlier_folder) return unreadable(fmt::format("{} is not a folder", shown(earlier)));

  PlacementRecord record;
  // The last line is written last: without it the writing was cut off, and no move had begun.
  if (!text->ends_with(fmt::format("\n{}\n", kEndWord))) {
    record.complete = false;
    return record;
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = text->find('\n', at);
    lines.push_back(std::string_view(*text).substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 3 || lines[0] != kRecordHeader) return unreadable("its first line is not the record's");
  const auto into = split_word(lines[1]);
  if (!into || into->first != kIntoWord) return unreadable("its second line names no folder");
  const auto [folder_text, sibling_text] =
      split_word(into->second).value_or(std::pair<std::string_view, std::string_view>(into->second, {}));
  const std::optional<FileIdentity> folder = identity_of_text(fmt::format("{}:0:0", folder_text));
  if (!folder) return unreadable("its second line names no folder");
  record.folder = *folder;
  if (split_word(into->second)) {
    record.sibling = name_of_record_text(sibling_text);
    if (!record.sibling) return unreadable("the folder it names is not a folder's name");
  }
  // The moves went into one folder: a record that names another (edited to lead elsewhere) is not followed.
  struct stat folder_info {};
  const fs::path destination = recorded_folder(working_folder, record.sibling);
  if (::stat(destination.c_str(), &folder_info) != 0 ||
      static_cast<std::uint64_t>(folder_info.st_dev) != folder->device ||
      static_cast<std::uint64_t>(folder_info.st_ino) != folder->inode)
    return unreadable(fmt::format("{} is not the folder its files were put into", shown(destination)));
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    const auto no_move = [&] { return unreadable(fmt::format("line {} names no move", i + 1)); };
    const auto first = split_word(lines[i]);
    if (!first || (first->first != kReplaceWord && first->first != kAddWord)) return no_move();
    const auto second = split_word(first->second);
    if (!second) return no_move();
    RecordedMove move;
    const std::optional<FileIdentity> new_file = identity_of_text(second->first);
    if (!new_file) return no_move();
    move.new_file = *new_file;
    std::string_view name_text = second->second;
    if (first->first == kReplaceWord) {
      const auto third = split_word(name_text);
      if (!third) return no_move();
      move.earlier = identity_of_text(third->first);
      if (!move.earlier) return no_move();
      name_text = third->second;
    }
    std::optional<fs::path> name = name_of_record_text(name_text);
    if (!name) return unreadable(fmt::format("line {} names no file of the folder", i + 1));
    move.name = std::move(*name);
    record.moves.push_back(std::move(move));
  }
  return record;
}

// The name beside `final_path` that an earlier file takes when its own name holds another file: the stem
// followed by " (earlier)", then " (earlier 2)" and so on, with the extension. 0, or the error number.
int keep_beside(PlacementSteps& steps, const fs::path& waiting, const fs::path& final_path, fs::path& kept) {
  const std::string stem = final_path.stem().native();
  const std::string extension = final_path.extension().native();
  for (int n = 1; n <= kKeptNamesTried; ++n) {
    const std::string label = n == 1 ? std::string(" (earlier)") : fmt::format(" (earlier {})", n);
    kept = final_path.parent_path() / (stem + label + extension);
    const int error = step_move(steps, waiting, kept);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

// Walks the moves back, last first, whatever point they reached: a final name that holds the run's new file
// gives it back to the working folder (unless its earlier file no longer waits aside, when the new file is
// all the name has and stays), and then the earlier file, when it still waits aside as it was
// moved, goes back onto its name while that is empty, else beside it (`kept` gains "{final} … as {kept}").
// Anything else at a name, a file of the user's or the earlier file put back by hand, stays. Each step looks
// at what is there, so walking back twice does no harm. The first failure, or none.
std::optional<std::string> put_back(const fs::path& working_folder, const fs::path& folder,
                                    std::span<const RecordedMove> moves, PlacementSteps& steps,
                                    std::vector<std::string>& kept) {
  std::optional<std::string> first;
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
    const fs::path final_path = folder / move->name;
    const fs::path waiting = earlier / move->name;
    // The run moves an earlier file aside before its new one takes the name: a new file at a name whose
    // earlier file does not wait aside was put there by hand, over that earlier file, and is the only file
    // the name has.
    const bool earlier_waits = move->earlier && entry_identity(waiting) == move->earlier;
    if ((!move->earlier || earlier_waits) && entry_identity(final_path) == move->new_file) {
      const int error = step_move(steps, final_path, working_folder / move->name);
      // A name the working folder holds again (a file put there meanwhile) leaves the new file where it is,
      // and the earlier one then goes beside it.
      if (error != 0 && error != EEXIST) {
        // The earlier file must not go beside the new one while the new one may still be taken out.
        if (!first)
          first = fmt::format("the new {} could not be taken out again: {}", shown(final_path), std::strerror(error));
        continue;
      }
    }
    if (!earlier_waits) continue;
    int error = step_move(steps, waiting, final_path);
    if (error == EEXIST) {
      fs::path beside;
      error = keep_beside(steps, waiting, final_path, beside);
      if (error == 0) kept.push_back(fmt::format("{} as {}", shown(final_path), shown(beside.filename())));
    }
    if (error != 0 && !first)
      first = fmt::format("the earlier {} could not be put back: {}", shown(final_path), std::strerror(error));
  }
  return first;
}

// The one sentence that says where earlier files were kept beside their names.
std::vector<std::string> kept_sentence(std::span<const std::string> kept) {
  if (kept.empty()) return {};
  return {fmt::format(
      "an earlier file could not go back to its name, which holds another file now, so it is kept beside it: {}",
      fmt::join(kept, "; "))};
}

// After a whole walk back: the folders made to last as they stand, the emptied folder of earlier files (one
// still holding anything the record does not name stays), then the record.
std::optional<std::string> forget_record(const fs::path& working_folder, const fs::path& folder,
                                         PlacementSteps& steps) {
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  if (const int error = sync_entry(steps, folder, true); error != 0) return cannot_sync(folder, error);
  if (entry_present(earlier)) {
    if (const int error = sync_entry(steps, earlier, true); error != 0) return cannot_sync(earlier, error);
  }
  if (::rmdir(earlier.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
    return fmt::format("cannot remove {}: {}", shown(earlier), std::strerror(errno));
  const fs::path record = working_folder / kPlacementRecord;
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    return fmt::format("cannot remove {}: {}", shown(record), std::strerror(errno));
  if (const int error = sync_entry(steps, working_folder, true); error != 0) return cannot_sync(working_folder, error);
  return std::nullopt;
}

std::expected<void, std::string> write_record(const fs::path& working_folder, const PlacementRecord& record,
                                              PlacementSteps& steps) {
  const fs::path path = working_folder / kPlacementRecord;
  const std::string text = record_text(record);
  auto file = create_regular_file(path, FileCreation::NewOnly);
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("cannot write {}: {}", shown(path), why));
  };
  if (!file) return failed(file.error());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::expected<void, std::string> done = file->write(bytes);
  if (done && steps.next_sync()) done = std::unexpected(std::string(std::strerror(EIO)));
  if (done) done = file->sync();
  if (done) done = file->close();
  if (done) {
    if (const int error = sync_entry(steps, working_folder, true); error != 0)
      done = std::unexpected(std::string(std::strerror(error)));
  }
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

// Syncs the new file `path` and answers its identity as the record names it: 0 and the identity, or the
// error number.
std::pair<int, FileIdentity> sync_new_file(PlacementSteps& steps, const fs::path& path) {
  if (const int error = sync_entry(steps, path, false); error != 0) return {error, {}};
  const std::optional<FileIdentity> identity = entry_identity(path);
  if (!identity) return {errno, {}};
  return {0, *identity};
}

// Once the new set stands: each earlier file the record names goes, then their emptied folder, then the
// placed record. A file there that the record does not name (or that changed) stays.
void delete_earlier_files(const fs::path& working_folder, std::span<const RecordedMove> moves) {
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  for (const RecordedMove& move : moves) {
    const fs::path waiting = earlier / move.name;
    if (move.earlier && entry_identity(waiting) == move.earlier) ::unlink(waiting.c_str());
  }
  ::rmdir(earlier.c_str());
}

// The names the marker in `working_folder` says its export writes there; none from a marker that is not
// this user's plain file.
std::set<fs::path> marker_names(const fs::path& working_folder) {
  std::set<fs::path> names;
  auto text = own_small_file(working_folder, working_folder / kUnfinishedMarker);
  if (!text) return names;
  const std::string head = fmt::format("\n{}\n", kMarkerNamesLine);
  const std::size_t listed = text->find(head);
  if (listed == std::string::npos) return names;
  std::istringstream lines(text->substr(listed + head.size()));
  for (std::string line; std::getline(lines, line);)
    if (std::optional<fs::path> name = name_of_record_text(line)) names.insert(std::move(*name));
  return names;
}

// Whether `name` is one of `own`, or the hidden file a writer fills before it takes such a name: "."
// followed by the name, a dot and six characters of the system's choosing.
bool written_for(const fs::path& name, const std::set<fs::path>& own) {
  constexpr std::size_t kChosenCharacters = 6;
  if (own.contains(name)) return true;
  const std::string& text = name.native();
  if (text.size() < 2 + kChosenCharacters + 1 || text.front() != '.') return false;
  const std::size_t dot = text.size() - kChosenCharacters - 1;
  return text[dot] == '.' && own.contains(fs::path(text.substr(1, dot - 1)));
}

}  // namespace

bool is_placement_entry(const fs::path& name) {
  return name == kUnfinishedMarker || name == kPlacementRecord || name == kPlacedRecord || name == kEarlierFilesFolder;
}

std::expected<void, std::string> write_unfinished_marker(const fs::path& working_folder,
                                                         std::span<const std::string> names) {
  const fs::path marker = working_folder / kUnfinishedMarker;
  std::string text = fmt::format("{}\n{}\n", kMarkerText, kMarkerNamesLine);
  for (const std::string& name : names) text += fmt::format("{}\n", record_text_of(name));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("cannot write {}: {}", shown(marker), why));
  };
  auto file = create_regular_file(marker, FileCreation::NewOnly);
  if (!file) return failed(file.error());
  std::expected<void, std::string> done = file->write(bytes);
  if (done) done = file->close();
  // A marker cut short (a full disk) is this call's own file, and says nothing true: it goes.
  if (!done) {
    ::unlink(marker.c_str());
    return failed(done.error());
  }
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
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) return cannot_place(folder / names.front(), errno);

  PlacementSteps steps(kPlacementFaultVariable);
  PlacementRecord record{*into,
                         FileIdentity{static_cast<std::uint64_t>(folder_info.st_dev),
                                      static_cast<std::uint64_t>(folder_info.st_ino), 0, 0},
                         {},
                         true};
  bool replaces_any = false;
  // Every new file is on the disk before anything earlier moves: after a power cut a final name never holds
  // less than a whole new file while its earlier one is gone.
  for (const fs::path& name : names) {
    const fs::path new_path = working_folder / name;
    const auto [synced, new_file] = sync_new_file(steps, new_path);
    if (synced != 0) return std::unexpected(PlacementFailure{cannot_sync(new_path, synced)});
    const std::optional<FileIdentity> earlier = entry_identity(folder / name);
    if (!earlier && errno != ENOENT) return cannot_place(folder / name, errno);
    record.moves.push_back(RecordedMove{name, new_file, earlier});
    replaces_any = replaces_any || earlier.has_value();
  }
  const fs::path earlier = working_folder / kEarlierFilesFolder;
  if (replaces_any && ::mkdir(earlier.c_str(), kEarlierFolderMode) != 0)
    return std::unexpected(PlacementFailure{fmt::format("cannot create {}: {}", shown(earlier), std::strerror(errno))});
  if (auto written = write_record(working_folder, record, steps); !written) {
    ::rmdir(earlier.c_str());
    return std::unexpected(PlacementFailure{std::move(written.error())});
  }

  const auto stop = [&](std::string reason) {
    PlacementFailure failure{std::move(reason)};
    std::vector<std::string> kept;
    std::optional<std::string> left = put_back(working_folder, folder, record.moves, steps, kept);
    if (!left) left = forget_record(working_folder, folder, steps);
    for (const std::string& sentence : kept_sentence(kept)) failure.reason += fmt::format("; {}", sentence);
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
    int error = move.earlier ? step_move(steps, final_path, earlier / move.name) : 0;
    if (error == 0) error = step_move(steps, working_folder / move.name, final_path);
    if (error != 0) return stop(fmt::format("cannot put {} in place: {}", shown(final_path), std::strerror(error)));
  }
  // The new names, the earlier files aside and the emptied working folder all last before the record goes.
  std::vector<fs::path> synced_folders = {folder};
  if (replaces_any) synced_folders.push_back(earlier);
  synced_folders.push_back(working_folder);
  for (const fs::path& synced : synced_folders) {
    if (const int error = sync_entry(steps, synced, true); error != 0) return stop(cannot_sync(synced, error));
  }
  // Turning the record into the placed record is the step after which the new set stands.
  const fs::path record_path = working_folder / kPlacementRecord;
  const fs::path placed_path = working_folder / kPlacedRecord;
  if (const int error = step_move(steps, record_path, placed_path); error != 0)
    return stop(fmt::format("cannot rename {}: {}", shown(record_path), std::strerror(error)));
  if (const int error = sync_entry(steps, working_folder, true); error != 0) {
    // Whether the new set stands after a crash is not known: the record comes back, and the earlier set with it.
    if (::rename(placed_path.c_str(), record_path.c_str()) != 0) {
      return std::unexpected(PlacementFailure{
          fmt::format("{}, and {} cannot be renamed back: {}; the earlier files stay in {}",
                      cannot_sync(working_folder, error), shown(placed_path), std::strerror(errno), shown(earlier)),
          false});
    }
    return stop(cannot_sync(working_folder, error));
  }
  steps.next();
  delete_earlier_files(working_folder, record.moves);
  ::unlink(placed_path.c_str());
  return {};
}

bool holds_placement_record(const fs::path& working_folder) { return entry_present(working_folder / kPlacementRecord); }

std::expected<std::vector<fs::path>, std::string> recorded_final_paths(const fs::path& working_folder) {
  std::vector<fs::path> paths;
  if (!holds_placement_record(working_folder)) return paths;
  auto record = read_record(working_folder, working_folder / kPlacementRecord);
  if (!record) return std::unexpected(std::move(record.error()));
  const fs::path folder = recorded_folder(working_folder, record->sibling);
  for (const RecordedMove& move : record->moves) paths.push_back(folder / move.name);
  return paths;
}

std::expected<std::vector<std::string>, std::string> undo_unfinished_placement(const fs::path& working_folder) {
  if (!holds_placement_record(working_folder)) return {};
  auto record = read_record(working_folder, working_folder / kPlacementRecord);
  if (!record) return std::unexpected(std::move(record.error()));
  const fs::path folder = recorded_folder(working_folder, record->sibling);
  PlacementSteps steps;
  std::optional<std::string> left;
  std::vector<std::string> kept;
  if (record->complete) left = put_back(working_folder, folder, record->moves, steps, kept);
  if (!left) left = forget_record(working_folder, folder, steps);
  if (left) {
    return std::unexpected(fmt::format(
        "the files an unfinished export was putting in place in {} could not all be put back: {}; its record stays "
        "in {}, and the next export tries again",
        shown(folder), *left, shown(working_folder)));
  }
  return kept_sentence(kept);
}

std::expected<void, std::string> clear_working_folder(const fs::path& working_folder) {
  struct stat info {};
  if (::lstat(working_folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
  // Earlier files wait in it until the record's moves are undone.
  if (holds_placement_record(working_folder))
    return std::unexpected(std::string("it holds the earlier files of a placement that did not finish"));
  // A placement that stood before its earlier files went: they go now.
  const fs::path placed = working_folder / kPlacedRecord;
  if (entry_present(placed)) {
    if (auto record = read_record(working_folder, placed)) {
      delete_earlier_files(working_folder, record->moves);
      ::unlink(placed.c_str());
    }
  }
  const std::set<fs::path> own = marker_names(working_folder);
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator entry(working_folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error))
    entries.push_back(entry->path().filename());
  if (error) return std::unexpected(error.message());
  std::vector<std::string> stays;
  for (const fs::path& name : entries) {
    const fs::path path = working_folder / name;
    if (name == kUnfinishedMarker) continue;
    if (name == kEarlierFilesFolder && ::rmdir(path.c_str()) == 0) continue;
    struct stat entry_info {};
    if (written_for(name, own) && ::lstat(path.c_str(), &entry_info) == 0 && S_ISREG(entry_info.st_mode) &&
        entry_info.st_uid == ::geteuid()) {
      if (::unlink(path.c_str()) != 0)
        return std::unexpected(fmt::format("cannot remove {}: {}", shown(path), std::strerror(errno)));
      continue;
    }
    stays.push_back(shown(name));
  }
  if (!stays.empty()) {
    std::sort(stays.begin(), stays.end());
    return std::unexpected(fmt::format(
        "it holds {}, which this program cannot show it wrote, so {} and the folder stay: move {} out, then export "
        "again",
        fmt::join(stays, ", "), stays.size() == 1 ? "that" : "those", stays.size() == 1 ? "it" : "them"));
  }
  const fs::path marker = working_folder / kUnfinishedMarker;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("cannot remove {}: {}", shown(marker), std::strerror(errno)));
  if (::rmdir(working_folder.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace morva

// The headless runs as the built program, tried as a careless user and an attacker would: a link named like
// a delivered file, a disk that fills up (a file-size limit, and a small tmpfs where one can be mounted), a
// run killed while it writes. Every final name holds its earlier complete file or a complete new one, read
// back by flac, sox and ffprobe; a link is replaced, never written through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/engine/placement.hpp"
#include "app/jobs/export_folder.hpp"
#include "support/app_run.hpp"
#include "support/file_flags.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr double kRate = 44100.0;
constexpr double kShortSeconds = 4.0;
// Under a sanitizer every run of the program costs many times a plain one. There the loops over every step of a
// placement try a spread of the steps (the first two, one in the middle, the last two), which the plain build
// tries all of, and the mix that is killed while it is written is shorter: its writing is slow enough.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kEveryStep = false;
// Long enough that writing nine files takes a while: the kill lands inside the writing.
constexpr double kLongSeconds = 40.0;
#else
constexpr bool kEveryStep = true;
constexpr double kLongSeconds = 150.0;
#endif
// The masters' file stem for "mix.wav".
constexpr std::string_view kStem = "mix master";
// "ulimit -f" under /bin/sh counts 512-byte blocks (bash counts 1024): 200 blocks is far below any master
// of these mixes either way, and far above the working folder's marker.
constexpr std::string_view kFileSizeLimit = "trap '' XFSZ; ulimit -f 200;";
// Generous bounds for a loaded machine; the waits end on their condition, never on the clock.
constexpr auto kPollBound = std::chrono::minutes(5);
constexpr auto kPollStep = std::chrono::milliseconds(1);

std::string quoted(const fs::path& path) { return test::shell_quote(path.string()); }

// The steps from `first` to `last` a loop tries: every one, or under a sanitizer a spread of them.
std::vector<std::uint64_t> steps_to_try(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> steps;
  for (std::uint64_t step = first; step <= last; ++step) {
    const bool spread = step < first + 2 || step + 2 > last || step == first + (last - first) / 2;
    if (kEveryStep || spread) steps.push_back(step);
  }
  return steps;
}

// The run's arguments for `command` ("export" or "release"), one input into `out`, then `flags`.
std::vector<std::string> run_args(std::string_view command, const fs::path& input, const fs::path& out,
                                  const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"--headless", std::string(command)};
  if (command == "export") {
    args.insert(args.end(), {input.string(), out.string()});
    args.insert(args.end(), flags.begin(), flags.end());
  } else {
    args.push_back(out.string());
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--", input.string()});
  }
  return args;
}

// Every entry of a folder with its bytes (links read as links: their target text).
std::map<std::string, Bytes> folder_contents(const fs::path& folder) {
  std::map<std::string, Bytes> contents;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The lock file a killed run leaves, which the next lock of the folder removes.
    if (name == kDestinationLockName) continue;
    if (entry.is_symlink()) {
      const std::string target = fs::read_symlink(entry.path()).string();
      contents[name] = Bytes(target.begin(), target.end());
    } else if (entry.is_regular_file()) {
      contents[name] = test::read_bytes(entry.path());
    } else {
      contents[name] = {};
    }
  }
  return contents;
}

std::string file_name(std::string_view row, std::string_view extension) {
  return fmt::format("{} {}.{}", kStem, row, extension);
}

// A complete FLAC: its own MD5 and frame checks pass, and it holds every frame of the source.
void expect_complete_flac(const fs::path& path, std::uint64_t frames) {
  const auto tested = test::run_command(fmt::format("flac -t -s {}", quoted(path)));
  EXPECT_EQ(tested.exit_code, 0) << path << ": " << tested.output;
  const auto counted = test::run_command(fmt::format("metaflac --show-total-samples {}", quoted(path)));
  EXPECT_EQ(std::stoull(counted.output), frames) << path;
}

struct Mixes {
  test::TempDir dir;
  fs::path input = dir / "mix.wav";
  fs::path out = dir / "out";
};

class AllOrNothing : public testing::TestWithParam<std::string_view> {};

INSTANTIATE_TEST_SUITE_P(Runs, AllOrNothing, testing::Values("export", "release"));

TEST_P(AllOrNothing, ALinkNamedLikeADeliveredFileIsReplacedNeverWrittenThrough) {
  Mixes m;
  test::write_mix_wav(m.input, kRate, kShortSeconds, 1, 0.5, 0.2);
  fs::create_directories(m.out);
  const fs::path outside = m.dir / "outside.txt";
  test::write_bytes(outside, Bytes{'k', 'e', 'e', 'p'});
  const fs::path link = m.out / file_name("16-44.1", "wav");
  fs::create_symlink(outside, link);

  const test::AppRun run =
      test::run_app(run_args(GetParam(), m.input, m.out, {"--rows", "16-44.1", "--containers", "wav"}), m.dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(test::read_bytes(outside), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::ffprobe_stream(link)["codec_name"], "pcm_s16le");
  // Nothing of the run's own is left beside the file.
  EXPECT_EQ(folder_contents(m.out).size(), 1u);
}

TEST_P(AllOrNothing, AFolderInTheWayOfOneNameLeavesEveryNameAsItWas) {
  Mixes m;
  test::write_mix_wav(m.input, kRate, kShortSeconds, 5, 0.5, 0.2);
  const std::vector<std::string> flags = {"--rows", "16-44.1,24-44.1", "--containers", "wav,aiff,flac"};
  ASSERT_EQ(test::run_app(run_args(GetParam(), m.input, m.out, flags), m.dir.path()).exit_code, 0);
  // One of the six names is a folder now, with a file of the user's in it.
  const fs::path blocked = m.out / file_name("24-44.1", "aiff");
  fs::remove(blocked);
  fs::create_directory(blocked);
  test::write_bytes(blocked / "notes.txt", Bytes{'k', 'e', 'e', 'p'});
  const std::map<std::string, Bytes> earlier = folder_contents(m.out);
  const std::map<std::string, Bytes> inside = folder_contents(blocked);

  std::vector<std::string> quieter = flags;
  quieter.insert(quieter.end(), {"--profile", "vinyl"});
  const test::AppRun run = test::run_app(run_args(GetParam(), m.input, m.out, quieter), m.dir.path());
  EXPECT_EQ(run.exit_code, 1);
  // The error is the last line: the release's workers log theirs before it.
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(test::text_lines(run.err.substr(0, run.err.size() - 1)).back(),
            fmt::format("none of the files was put in place: {} is a folder", blocked.string()))
      << run.err;
  // No master moved in, and nothing of the run's own is left.
  EXPECT_EQ(folder_contents(m.out), earlier);
  EXPECT_EQ(folder_contents(blocked), inside);
}

TEST_P(AllOrNothing, AFullDiskLeavesTheEarlierMastersWholeAndNoPartialFile) {
  Mixes m;
  test::write_mix_wav(m.input, kRate, kShortSeconds, 2, 0.5, 0.2);
  const std::vector<std::string> flags = {"--rows", "16-44.1,24-44.1", "--containers", "wav,flac"};
  ASSERT_EQ(test::run_app(run_args(GetParam(), m.input, m.out, flags), m.dir.path()).exit_code, 0);
  const std::map<std::string, Bytes> earlier = folder_contents(m.out);
  ASSERT_EQ(earlier.size(), 4u);

  // A quieter master of the same names, under a file-size limit no master fits in: the write fails with
  // EFBIG part-way through the first file.
  std::vector<std::string> quieter = flags;
  quieter.insert(quieter.end(), {"--profile", "vinyl"});
  const test::AppRun limited =
      test::run_app(run_args(GetParam(), m.input, m.out, quieter), m.dir.path(), std::string(kFileSizeLimit));
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_NE(limited.err.find("File too large"), std::string::npos) << limited.err;
  EXPECT_EQ(folder_contents(m.out), earlier);
}

TEST_P(AllOrNothing, AFullTmpfsLeavesTheEarlierMastersWholeAndNoPartialFile) {
  Mixes m;
  test::write_mix_wav(m.input, kRate, kShortSeconds, 3, 0.5, 0.2);
  fs::create_directories(m.out);
  // Room for one set of masters (about 1.4 MB) and not for a second beside it.
  if (::mount("tmpfs", m.out.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{m.out};

  const std::vector<std::string> flags = {"--rows", "16-44.1", "--containers", "wav,aiff"};
  ASSERT_EQ(test::run_app(run_args(GetParam(), m.input, m.out, flags), m.dir.path()).exit_code, 0);
  const std::map<std::string, Bytes> earlier = folder_contents(m.out);
  ASSERT_EQ(earlier.size(), 2u);

  std::vector<std::string> quieter = flags;
  quieter.insert(quieter.end(), {"--profile", "vinyl"});
  const test::AppRun full = test::run_app(run_args(GetParam(), m.input, m.out, quieter), m.dir.path());
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(folder_contents(m.out), earlier);
}

// A destination with no room left at all, not even for the note that marks the working folder: the run says
// so and leaves the folder as it found it, with no working folder of its own in it.
TEST_P(AllOrNothing, AFullTmpfsWithNoRoomForTheMarkerLeavesNoFolderOfTheRun) {
  Mixes m;
  test::write_mix_wav(m.input, kRate, kShortSeconds, 3, 0.5, 0.2);
  fs::create_directories(m.out);
  if (::mount("tmpfs", m.out.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{m.out};
  {
    // The user's own file takes every page the folder has.
    std::FILE* filler = std::fopen((m.out / "filler.bin").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::vector<char> page(4096, 'f');
    while (std::fwrite(page.data(), 1, page.size(), filler) == page.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  const std::map<std::string, Bytes> before = folder_contents(m.out);
  ASSERT_EQ(before.size(), 1u);

  const std::vector<std::string> flags = {"--rows", "16-44.1", "--containers", "wav"};
  const test::AppRun full = test::run_app(run_args(GetParam(), m.input, m.out, flags), m.dir.path());
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(folder_contents(m.out), before);
}

// A folder of the user's, not marked as an export's, stands at the name of the run's working folder: the run
// refuses with the sentence that says what to do, and the folder and the earlier masters stay as they were.
TEST_P(AllOrNothing, AFolderOfTheUsersAtTheWorkingFoldersNameIsKeptAndTheRunSaysWhatToDo) {
  Mixes m;
  // The release is named after the folder holding its input, the export's files after the input.
  const fs::path input = m.dir / "Night Drive" / "mix.wav";
  fs::create_directories(input.parent_path());
  test::write_mix_wav(input, kRate, kShortSeconds, 10, 0.5, 0.2);
  const std::vector<std::string> flags = {"--rows", "16-44.1", "--containers", "wav"};
  ASSERT_EQ(test::run_app(run_args(GetParam(), input, m.out, flags), m.dir.path()).exit_code, 0);
  const fs::path users = m.out / working_folder_name(GetParam() == "export" ? kStem : "Night Drive");
  fs::create_directory(users);
  test::write_bytes(users / "notes.txt", Bytes{'k', 'e', 'e', 'p'});
  const std::map<std::string, Bytes> earlier = folder_contents(m.out);

  const test::AppRun run = test::run_app(
      run_args(GetParam(), input, m.out, {"--rows", "16-44.1", "--containers", "wav", "--profile", "vinyl"}),
      m.dir.path());
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(test::text_lines(run.err.substr(0, run.err.size() - 1)).back(),
            fmt::format("{} is already there and was not left by an unfinished export, so it is not removed: move or "
                        "rename it, then export again",
                        users.string()))
      << run.err;
  EXPECT_EQ(folder_contents(m.out), earlier);
  EXPECT_EQ(test::read_bytes(users / "notes.txt"), (Bytes{'k', 'e', 'e', 'p'}));
}

// A file system with no inode left for the folder the earlier files wait in, or for the record of the moves:
// nothing is moved, and the sentence names what could not be made.
TEST_P(AllOrNothing, NoRoomForTheRecordOfTheMovesLeavesTheEarlierSetAsItWas) {
  const std::vector<std::string> flags = {"--rows", "16-44.1", "--containers", "wav,aiff"};
  constexpr std::uint64_t kFiles = 2;
  struct Case {
    std::string_view made;
    std::string_view verb;
    // One inode each for the folder itself, the earlier files, the lock file, the working folder, its marker
    // and the new files; then the folder of earlier files; then the record.
    std::uint64_t inodes;
  };
  for (const Case& c :
       {Case{kEarlierFilesFolder, "create", 2 * kFiles + 4}, Case{kPlacementRecord, "write", 2 * kFiles + 5}}) {
    SCOPED_TRACE(c.made);
    Mixes m;
    test::write_mix_wav(m.input, kRate, kShortSeconds, 9, 0.5, 0.2);
    fs::create_directories(m.out);
    if (::mount("tmpfs", m.out.c_str(), "tmpfs", 0, fmt::format("size=8m,nr_inodes={}", c.inodes).c_str()) != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{m.out};

    ASSERT_EQ(test::run_app(run_args(GetParam(), m.input, m.out, flags), m.dir.path()).exit_code, 0);
    const std::map<std::string, Bytes> earlier = folder_contents(m.out);
    ASSERT_EQ(earlier.size(), kFiles);

    std::vector<std::string> quieter = flags;
    quieter.insert(quieter.end(), {"--profile", "vinyl"});
    const test::AppRun full = test::run_app(run_args(GetParam(), m.input, m.out, quieter), m.dir.path());
    EXPECT_EQ(full.exit_code, 1);
    ASSERT_FALSE(full.err.empty());
    const std::string error = test::text_lines(full.err.substr(0, full.err.size() - 1)).back();
    EXPECT_TRUE(
        error.starts_with(fmt::format("none of the files was put in place: cannot {} {}/", c.verb, m.out.string())))
        << full.err;
    EXPECT_TRUE(error.ends_with(fmt::format("{}/{}: No space left on device", kWorkingSuffix, c.made))) << full.err;
    EXPECT_EQ(folder_contents(m.out), earlier);
  }
}

// The program started in the background, with its output thrown away.
pid_t start_app(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MORVA_APP_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
      ::_exit(127);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  return pid;
}

bool still_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The run's working folder in `out`, once it has made it.
std::optional<fs::path> working_folder_in(const fs::path& out) {
  std::error_code error;
  for (fs::directory_iterator entry(out, error); !error && entry != fs::directory_iterator(); entry.increment(error))
    if (entry->path().filename().string().ends_with(kWorkingSuffix)) return entry->path();
  return std::nullopt;
}

// The frames of a master of the long mix: the 48 kHz source, converted down for the 44.1 kHz rows.
std::uint64_t long_master_frames(const std::string& name) {
  const bool at_48 = name.find("24-48") != std::string::npos;
  return static_cast<std::uint64_t>(kLongSeconds * (at_48 ? 48000.0 : kRate));
}

// The size of the largest audio file in the working folder, when it holds one.
std::optional<std::uintmax_t> largest_written(const fs::path& working) {
  std::optional<std::uintmax_t> largest;
  std::error_code error;
  for (fs::directory_iterator entry(working, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    if (entry->path().filename() == kUnfinishedMarker) continue;
    const std::uintmax_t size = entry->file_size(error);
    if (!error) largest = std::max(largest.value_or(0), size);
  }
  return largest;
}

TEST_P(AllOrNothing, AKilledRunLeavesEveryNameWholeAndTheNextRunClearsItsFolder) {
  Mixes m;
  test::write_mix_wav(m.input, 48000.0, kLongSeconds, 4, 0.5, 0.2);
  const std::vector<std::string> flags = {"--containers", "flac"};
  ASSERT_EQ(test::run_app(run_args(GetParam(), m.input, m.out, flags), m.dir.path()).exit_code, 0);
  const std::map<std::string, Bytes> earlier = folder_contents(m.out);
  ASSERT_EQ(earlier.size(), 3u);

  std::vector<std::string> quieter = flags;
  quieter.insert(quieter.end(), {"--profile", "vinyl"});
  const pid_t pid = start_app(run_args(GetParam(), m.input, m.out, quieter));
  ASSERT_GT(pid, 0);
  // Killed once a file in the working folder is seen growing.
  std::optional<fs::path> working;
  std::optional<std::uintmax_t> first;
  bool growing = false;
  for (const auto until = std::chrono::steady_clock::now() + kPollBound;
       !growing && std::chrono::steady_clock::now() < until && still_running(pid);
       std::this_thread::sleep_for(kPollStep)) {
    if (!working) working = working_folder_in(m.out);
    const std::optional<std::uintmax_t> size = working ? largest_written(*working) : std::nullopt;
    if (size && *size > 0 && first && *size > *first) growing = true;
    if (size && *size > 0 && !first) first = size;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(growing) << "the run ended before a file was seen growing";

  std::map<std::string, Bytes> after = folder_contents(m.out);
  EXPECT_TRUE(after.contains(working->filename().string()));
  after.erase(working->filename().string());
  ASSERT_EQ(after.size(), earlier.size());
  for (const auto& [name, bytes] : after) {
    ASSERT_TRUE(earlier.contains(name)) << name;
    if (bytes != earlier.at(name)) expect_complete_flac(m.out / name, long_master_frames(name));
  }
  EXPECT_TRUE(fs::exists(*working / kUnfinishedMarker));

  // The next run finds the marked folder and clears it before it writes.
  ASSERT_EQ(test::run_app(run_args(GetParam(), m.input, m.out, quieter), m.dir.path()).exit_code, 0);
  EXPECT_FALSE(fs::exists(*working));
  const std::map<std::string, Bytes> replaced = folder_contents(m.out);
  ASSERT_EQ(replaced.size(), earlier.size());
  for (const auto& [name, bytes] : replaced) {
    EXPECT_NE(bytes, earlier.at(name)) << name;
    expect_complete_flac(m.out / name, long_master_frames(name));
  }
}

// The earlier set and the new one of the same names, each from a whole run: a release of two mixes (its
// sheet among the names) or an export of one. The new set has rows the earlier one has not, so its moves
// both replace names and add them.
struct TwoSets {
  test::TempDir dir;
  fs::path out = dir / "out";
  std::vector<fs::path> inputs = {dir / "mix.wav", dir / "second.wav"};
  std::map<std::string, Bytes> earlier;
  std::map<std::string, Bytes> replacing;  // what a whole run of the new choice writes
  std::string_view command;

  static inline const std::vector<std::string> kEarlierFlags = {"--rows", "16-44.1", "--containers", "wav,flac"};
  static inline const std::vector<std::string> kNewFlags = {"--rows",   "16-44.1,24-44.1", "--containers",
                                                            "wav,flac", "--profile",       "vinyl"};

  explicit TwoSets(std::string_view command_word) : command(command_word) {
    test::write_mix_wav(inputs[0], kRate, kShortSeconds, 6, 0.5, 0.2);
    test::write_mix_wav(inputs[1], kRate, kShortSeconds, 7, 0.4, 0.3);
    const test::AppRun first = run(out, kEarlierFlags);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    earlier = folder_contents(out);
    const test::AppRun whole = run(dir / "whole", kNewFlags);
    EXPECT_EQ(whole.exit_code, 0) << whole.err;
    replacing = folder_contents(dir / "whole");
  }

  std::vector<std::string> args(const fs::path& into, const std::vector<std::string>& flags) const {
    std::vector<std::string> list = {"--headless", std::string(command)};
    if (command == "export") {
      list.insert(list.end(), {inputs[0].string(), into.string()});
      list.insert(list.end(), flags.begin(), flags.end());
      return list;
    }
    list.push_back(into.string());
    list.insert(list.end(), flags.begin(), flags.end());
    list.push_back("--");
    for (const fs::path& input : inputs) list.push_back(input.string());
    return list;
  }

  test::AppRun run(const fs::path& into, const std::vector<std::string>& flags,
                   const std::vector<std::string>& environment = {}) const {
    return test::run_app(args(into, flags), dir.path(), "", environment);
  }

  // A new file's move replaces an earlier one (moved aside first) or only adds a name.
  std::uint64_t moves() const {
    std::uint64_t count = 0;
    for (const auto& [name, bytes] : replacing) count += earlier.contains(name) ? 2 : 1;
    return count;
  }
};

std::string last_line(const std::string& text) {
  const std::vector<std::string> lines =
      test::text_lines(text.ends_with('\n') ? text.substr(0, text.size() - 1) : text);
  return lines.empty() ? std::string() : lines.back();
}

std::string fault(std::string_view kind, std::uint64_t step) {
  return fmt::format("{}={} {}", kPlacementFaultVariable, kind, step);
}

// Each of the moves that put the files in place fails in turn (a rename failing as no check can foresee):
// every earlier file is back, byte for byte, every name the earlier set had not is free again, and the run
// leaves nothing of its own.
TEST_P(AllOrNothing, EachMoveFailingInTurnLeavesTheEarlierSetByteIdentical) {
  const TwoSets sets(GetParam());
  ASSERT_NE(sets.earlier.size(), sets.replacing.size());
  for (const std::uint64_t step : steps_to_try(1, sets.moves())) {
    SCOPED_TRACE(fmt::format("move {} of {}", step, sets.moves()));
    const test::AppRun run = sets.run(sets.out, TwoSets::kNewFlags, {fault("fail", step)});
    EXPECT_EQ(run.exit_code, 1);
    const std::string error = last_line(run.err);
    EXPECT_TRUE(error.starts_with(fmt::format("none of the files was put in place: cannot put {}/", sets.out.string())))
        << run.err;
    EXPECT_TRUE(error.ends_with(" in place: Input/output error")) << run.err;
    EXPECT_EQ(folder_contents(sets.out), sets.earlier);
  }
  // The seam is not what refuses: without it the same run puts the new set in place.
  ASSERT_EQ(sets.run(sets.out, TwoSets::kNewFlags).exit_code, 0);
  EXPECT_EQ(folder_contents(sets.out), sets.replacing);
}

// What no check before the moves can see: an earlier file that may not be renamed or replaced, at each of
// the names in turn. Needs root and a file system that keeps the flags.
TEST_P(AllOrNothing, AnImmutableOrAppendOnlyEarlierFileAtAnyNameLeavesTheEarlierSetAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may make a file immutable";
  const TwoSets sets(GetParam());
  std::vector<std::string> names;
  for (const auto& [name, bytes] : sets.earlier) names.push_back(name);
  for (const test::FileFlag& flag : {test::kImmutable, test::kAppendOnly}) {
    for (const std::uint64_t at : steps_to_try(0, names.size() - 1)) {
      const std::string& name = names[at];
      SCOPED_TRACE(fmt::format("{} {}", flag.name, name));
      const fs::path held = sets.out / name;
      const test::ScopedFileFlag set(held, flag);
      if (set.refusal()) GTEST_SKIP() << "this file system keeps no " << flag.name << " flag: " << *set.refusal();
      const test::AppRun run = sets.run(sets.out, TwoSets::kNewFlags);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(last_line(run.err), fmt::format("none of the files was put in place: cannot put {} in place: "
                                                "Operation not permitted",
                                                held.string()))
          << run.err;
      EXPECT_EQ(folder_contents(sets.out), sets.earlier);
    }
  }
}

// The folder as a killed run left it, without its working folder: each name holds its earlier file or its
// new one, and a mix of the two only while the record of the moves is there to undo it.
void expect_whole_or_recorded(const TwoSets& sets, const fs::path& working, bool recorded) {
  std::map<std::string, Bytes> left = folder_contents(sets.out);
  left.erase(working.filename().string());
  const bool earlier = left == sets.earlier;
  const bool replaced = left == sets.replacing;
  for (const auto& [name, bytes] : left) {
    const bool known = (sets.earlier.contains(name) && sets.earlier.at(name) == bytes) ||
                       (sets.replacing.contains(name) && sets.replacing.at(name) == bytes);
    EXPECT_TRUE(known) << name << " holds neither its earlier file nor its new one";
  }
  if (!earlier && !replaced) {
    EXPECT_TRUE(recorded) << "a mix of the two sets with no record to undo it";
  }
}

// The run is killed at each step of the moves, and once after the last: the next run into the folder puts
// back the earlier set (a kill before the record went) or keeps the new one (after), before it does
// anything else. That next run is made to fail at its own first move, so the folder shows what it found
// once it had put things right; a run after it puts the new set in place.
TEST_P(AllOrNothing, AKillAtEachMoveThenTheNextRunLeavesAWholeSetNeverAMix) {
  const TwoSets sets(GetParam());
  const fs::path kept = sets.dir / "earlier";
  fs::copy(sets.out, kept);
  const std::uint64_t moves = sets.moves();
  // The steps: every move, removing the record, the moment after it.
  for (const std::uint64_t step : steps_to_try(1, moves + 2)) {
    SCOPED_TRACE(fmt::format("killed before step {} of {}", step, moves + 2));
    fs::remove_all(sets.out);
    fs::copy(kept, sets.out);
    const test::AppRun killed = sets.run(sets.out, TwoSets::kNewFlags, {fault("kill", step)});
    constexpr int kKilledBySigkill = 128 + SIGKILL;
    ASSERT_EQ(killed.exit_code, kKilledBySigkill) << killed.err;
    const std::optional<fs::path> working = working_folder_in(sets.out);
    ASSERT_TRUE(working.has_value());
    EXPECT_TRUE(fs::exists(*working / kUnfinishedMarker));
    const bool committed = step > moves + 1;
    EXPECT_EQ(fs::exists(*working / kPlacementRecord), !committed);
    expect_whole_or_recorded(sets, *working, fs::exists(*working / kPlacementRecord));

    const test::AppRun next = sets.run(sets.out, TwoSets::kNewFlags, {fault("fail", 1)});
    EXPECT_EQ(next.exit_code, 1) << next.err;
    EXPECT_EQ(folder_contents(sets.out), committed ? sets.replacing : sets.earlier);

    const test::AppRun last = sets.run(sets.out, TwoSets::kNewFlags);
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(folder_contents(sets.out), sets.replacing);
  }
}

// The last move fails, and the run is killed at each step of putting the earlier files back: the next run into
// the folder finishes putting them back before anything else.
TEST_P(AllOrNothing, AKillWhileAFailedPlacementIsPutBackThenTheNextRunLeavesTheEarlierSet) {
  const TwoSets sets(GetParam());
  const fs::path kept = sets.dir / "earlier";
  fs::copy(sets.out, kept);
  const std::uint64_t moves = sets.moves();
  constexpr int kKilledBySigkill = 128 + SIGKILL;
  std::uint64_t kills = 0;
  for (const std::uint64_t step : steps_to_try(moves + 1, 4 * moves)) {
    SCOPED_TRACE(fmt::format("the move {} failed, killed before step {}", moves, step));
    fs::remove_all(sets.out);
    fs::copy(kept, sets.out);
    const test::AppRun run = sets.run(sets.out, TwoSets::kNewFlags,
                                      {fmt::format("{}=fail {} kill {}", kPlacementFaultVariable, moves, step)});
    if (run.exit_code != kKilledBySigkill) {
      // Every file was back before this step.
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_EQ(folder_contents(sets.out), sets.earlier);
      break;
    }
    ++kills;
    const std::optional<fs::path> working = working_folder_in(sets.out);
    ASSERT_TRUE(working.has_value());
    EXPECT_TRUE(fs::exists(*working / kPlacementRecord));
    expect_whole_or_recorded(sets, *working, true);

    const test::AppRun next = sets.run(sets.out, TwoSets::kNewFlags, {fault("fail", 1)});
    EXPECT_EQ(next.exit_code, 1) << next.err;
    EXPECT_EQ(folder_contents(sets.out), sets.earlier);
  }
  // Putting back a name whose new file was in takes two steps, so there was more than one to kill at.
  EXPECT_GT(kills, 1u);
}

// What the user did between a killed run and the next one.
enum class UserStep : std::uint8_t {
  Nothing,
  OwnFileAtEmptiedName,
  EarlierMovedBackByHand,
  NewFileDeleted,
  NewFileMovedInByHand
};

std::string_view step_words(UserStep step) {
  switch (step) {
    case UserStep::Nothing:
      return "nothing";
    case UserStep::OwnFileAtEmptiedName:
      return "a file of their own at an emptied name";
    case UserStep::EarlierMovedBackByHand:
      return "the earlier file moved back by hand";
    case UserStep::NewFileDeleted:
      return "the new file deleted";
    case UserStep::NewFileMovedInByHand:
      return "a new file still in the working folder moved by hand over its earlier file";
  }
  return "";
}

// Does `step` in the folder a run killed while placing left, when it can be done there: answers the files the
// user has afterwards, by name (the earlier files still waiting aside among them, under their names in the
// folder of earlier files), and the name of a file of their own, if any.
struct UserFiles {
  std::map<std::string, Bytes> had;
  std::optional<std::string> own;
};

std::optional<UserFiles> do_user_step(const TwoSets& sets, const fs::path& working, bool committed, UserStep step) {
  const fs::path earlier = working / kEarlierFilesFolder;
  std::map<std::string, Bytes> out = folder_contents(sets.out);
  out.erase(working.filename().string());
  const auto is_new = [&](const std::string& name) {
    return !committed && sets.replacing.contains(name) && out.contains(name) && out.at(name) == sets.replacing.at(name);
  };
  UserFiles user;
  switch (step) {
    case UserStep::Nothing:
      break;
    case UserStep::OwnFileAtEmptiedName: {
      // A name of the earlier set that the killed run left empty.
      const auto emptied = std::find_if(sets.earlier.begin(), sets.earlier.end(),
                                        [&](const auto& entry) { return !out.contains(entry.first); });
      if (emptied == sets.earlier.end()) return std::nullopt;
      user.own = emptied->first;
      test::write_bytes(sets.out / emptied->first, Bytes{'m', 'i', 'n', 'e'});
      break;
    }
    case UserStep::EarlierMovedBackByHand: {
      if (!fs::is_directory(earlier) || fs::is_empty(earlier)) return std::nullopt;
      const fs::path first = fs::directory_iterator(earlier)->path();
      fs::rename(first, sets.out / first.filename());
      break;
    }
    case UserStep::NewFileDeleted: {
      const auto moved_in = std::find_if(out.begin(), out.end(), [&](const auto& entry) {
        return sets.replacing.contains(entry.first) && entry.second == sets.replacing.at(entry.first) &&
               (!sets.earlier.contains(entry.first) || entry.second != sets.earlier.at(entry.first));
      });
      if (moved_in == out.end()) return std::nullopt;
      fs::remove(sets.out / moved_in->first);
      break;
    }
    case UserStep::NewFileMovedInByHand: {
      // A new file the killed run had not reached, taken out of its folder over the earlier file at its name:
      // from then on it is the user's file there.
      const auto waiting = std::find_if(sets.earlier.begin(), sets.earlier.end(), [&](const auto& entry) {
        return fs::is_regular_file(working / entry.first) && out.contains(entry.first) &&
               out.at(entry.first) == entry.second;
      });
      if (waiting == sets.earlier.end()) return std::nullopt;
      user.own = waiting->first;
      fs::rename(working / waiting->first, sets.out / waiting->first);
      break;
    }
  }
  out = folder_contents(sets.out);
  out.erase(working.filename().string());
  // Before the new set stands, a new file is the killed run's, not yet the user's.
  for (auto& [name, bytes] : out)
    if (!is_new(name) || name == user.own) user.had.emplace(name, bytes);
  if (!committed && fs::is_directory(earlier))
    for (auto& [name, bytes] : folder_contents(earlier)) user.had.emplace(".brindlow-earlier/" + name, bytes);
  return user;
}

// A run killed before, between and after its moves (each point of the table), then what the user did, then
// the next run into the folder, of other files: every file the user had is there byte for byte, a file of
// their own at its name, an earlier file at its name or beside it (and the run says where).
TEST_P(AllOrNothing, AfterAKillAtAnyPointWhateverTheUserDidTheNextRunKeepsEveryFileTheyHad) {
  const TwoSets sets(GetParam());
  const fs::path kept = sets.dir / "earlier";
  fs::copy(sets.out, kept);
  const fs::path other = sets.dir / "other.wav";
  test::write_mix_wav(other, kRate, kShortSeconds, 11, 0.5, 0.2);
  const std::uint64_t moves = sets.moves();
  // Before the first move, with the first name emptied, with the first new file in, after the last move,
  // and after the new set stood.
  const std::vector<std::uint64_t> kill_points = {1, 2, 3, moves + 1, moves + 2};
  const std::vector<UserStep> user_steps = {UserStep::Nothing, UserStep::OwnFileAtEmptiedName,
                                            UserStep::EarlierMovedBackByHand, UserStep::NewFileDeleted,
                                            UserStep::NewFileMovedInByHand};
  std::uint64_t tried = 0;
  for (const std::uint64_t kill : kill_points) {
    for (const UserStep step : user_steps) {
      SCOPED_TRACE(fmt::format("killed before step {} of {}, then {}", kill, moves + 2, step_words(step)));
      fs::remove_all(sets.out);
      fs::copy(kept, sets.out);
      const test::AppRun killed = sets.run(sets.out, TwoSets::kNewFlags, {fault("kill", kill)});
      ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
      const std::optional<fs::path> working = working_folder_in(sets.out);
      ASSERT_TRUE(working.has_value());
      const std::optional<UserFiles> user = do_user_step(sets, *working, kill == moves + 2, step);
      if (!user) continue;
      ++tried;

      // The next run writes other files: of another input, or a release of it alone.
      std::vector<std::string> args = {"--headless", std::string(sets.command)};
      if (sets.command == "export") {
        args.insert(args.end(), {other.string(), sets.out.string(), "--rows", "16-44.1", "--containers", "wav"});
      } else {
        args.insert(args.end(), {sets.out.string(), "--rows", "24-44.1", "--containers", "aiff", "--", other.string()});
      }
      const test::AppRun next = test::run_app(args, sets.dir.path());
      ASSERT_EQ(next.exit_code, 0) << next.err;

      std::map<std::string, Bytes> after = folder_contents(sets.out);
      for (const auto& [name, bytes] : user->had) {
        if (name == user->own) {
          EXPECT_TRUE(after.contains(name) && after.at(name) == bytes) << name << ": the user's own file";
          continue;
        }
        const bool somewhere =
            std::any_of(after.begin(), after.end(), [&](const auto& entry) { return entry.second == bytes; });
        EXPECT_TRUE(somewhere) << name << " is gone";
      }
      if (step == UserStep::OwnFileAtEmptiedName) {
        EXPECT_NE(next.out.find("so it is kept beside it: "), std::string::npos) << next.out;
      }
      // Nothing of the killed run's is left waiting.
      EXPECT_FALSE(working_folder_in(sets.out).has_value());
    }
  }
  EXPECT_GE(tried, 10u);
}

// Each sync the placement asks for failing in turn (as a disk that reports its write error only at the
// flush): the run says so, and every earlier file is there, byte for byte. The syncs: each new file, the
// record and the working folder holding it, then the destination, the folder of earlier files and the
// working folder after the moves, then the working folder once the new set stands.
TEST_P(AllOrNothing, EachSyncFailingInTurnLeavesTheEarlierSetByteIdentical) {
  const TwoSets sets(GetParam());
  const std::uint64_t syncs = sets.replacing.size() + 6;
  for (const std::uint64_t step : steps_to_try(1, syncs)) {
    SCOPED_TRACE(fmt::format("sync {} of {}", step, syncs));
    const test::AppRun run = sets.run(sets.out, TwoSets::kNewFlags, {fault("sync", step)});
    EXPECT_EQ(run.exit_code, 1);
    const std::string error = last_line(run.err);
    EXPECT_TRUE(error.starts_with("none of the files was put in place: cannot ")) << run.err;
    EXPECT_TRUE(error.ends_with(": Input/output error")) << run.err;
    EXPECT_EQ(folder_contents(sets.out), sets.earlier);
  }
  // Every sync was counted: one more is never asked for, and the new set stands.
  ASSERT_EQ(sets.run(sets.out, TwoSets::kNewFlags, {fault("sync", syncs + 1)}).exit_code, 0);
  EXPECT_EQ(folder_contents(sets.out), sets.replacing);
}

// A destination that is another export's working folder, or lies inside one, is refused before anything is
// written: the working folder holds what it held, and the run's files never mix with that export's.
TEST_P(AllOrNothing, ARunIntoAnotherExportsWorkingFolderIsRefusedBeforeAnythingIsWritten) {
  Mixes m;
  test::write_mix_wav(m.input, kRate, kShortSeconds, 12, 0.5, 0.2);
  const fs::path working = m.out / working_folder_name("Night Drive");
  fs::create_directories(m.out);
  ASSERT_TRUE(make_working_folder(working).has_value());
  test::write_bytes(working / "01 Song master 24-44.1.wav", Bytes{'c', 'l', 'u', 'b'});
  const std::map<std::string, Bytes> before = folder_contents(working);
  for (const fs::path& into : {working, working / "sub"}) {
    SCOPED_TRACE(into.string());
    const test::AppRun run =
        test::run_app(run_args(GetParam(), m.input, into, {"--rows", "16-44.1", "--containers", "wav"}), m.dir.path());
    EXPECT_EQ(run.exit_code, 1);
    const std::string where = into == working ? fmt::format("{} is the folder where", into.string())
                                              : fmt::format("{} is inside {}, where", into.string(), working.string());
    EXPECT_EQ(last_line(run.err),
              fmt::format("{} an unfinished export writes its files: choose another folder, then export again", where))
        << run.err;
    EXPECT_EQ(folder_contents(working), before);
  }
}

// A move that fails and cannot be undone either (the second failure is the first move back): the run says
// so, the record stays, and the next run into the folder puts the earlier set back before it writes.
TEST_P(AllOrNothing, AnUndoThatFailsLeavesItsRecordAndTheNextRunFinishesIt) {
  const TwoSets sets(GetParam());
  // By move 3 the first name holds its new file; move 4 is the first move back.
  const test::AppRun run =
      sets.run(sets.out, TwoSets::kNewFlags, {fmt::format("{}=fail 3 4", kPlacementFaultVariable)});
  EXPECT_EQ(run.exit_code, 1);
  const std::optional<fs::path> working = working_folder_in(sets.out);
  ASSERT_TRUE(working.has_value());
  const std::string error = last_line(run.err);
  EXPECT_NE(error.find(": Input/output error: the record of the moves stays in "), std::string::npos) << run.err;
  EXPECT_TRUE(error.ends_with("puts the earlier files back before anything else")) << run.err;
  EXPECT_FALSE(error.starts_with("none of the files")) << run.err;
  EXPECT_TRUE(fs::exists(*working / kPlacementRecord));

  const test::AppRun next = sets.run(sets.out, TwoSets::kNewFlags, {fault("fail", 1)});
  EXPECT_EQ(next.exit_code, 1) << next.err;
  EXPECT_EQ(folder_contents(sets.out), sets.earlier);
}

// A file the run reads, left inside a working folder an interrupted run left in the destination: the run
// refuses before anything is cleared, and the folder keeps everything.
TEST_P(AllOrNothing, AFileTheRunReadsInsideALeftoverWorkingFolderIsRefusedAndKept) {
  struct Case {
    std::string_view what;
    std::string_view role;
    bool as_reference;
    bool through_link;
  };
  for (const Case& c : {Case{"an input", "input", false, false}, Case{"a link to an input", "input", false, true},
                        Case{"the reference", "reference", true, false}}) {
    SCOPED_TRACE(c.what);
    Mixes m;
    test::write_mix_wav(m.input, kRate, kShortSeconds, 8, 0.5, 0.2);
    const fs::path left = m.out / fmt::format("mix master{}", kWorkingSuffix);
    fs::create_directories(m.out);
    ASSERT_TRUE(make_working_folder(left).has_value());
    const fs::path inside = left / "kept.wav";
    fs::copy_file(m.input, inside);
    fs::path given = inside;
    if (c.through_link) {
      given = m.dir / "link.wav";
      fs::create_symlink(inside, given);
    }
    const std::map<std::string, Bytes> before = folder_contents(left);

    const std::vector<std::string> flags = {"--rows", "16-44.1", "--containers", "wav"};
    std::vector<std::string> args = run_args(GetParam(), given, m.out, flags);
    if (c.as_reference) {
      std::vector<std::string> with_reference = flags;
      with_reference.insert(with_reference.end(), {"--reference", inside.string()});
      args = run_args(GetParam(), m.input, m.out, with_reference);
    }
    const test::AppRun run = test::run_app(args, m.dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(last_line(run.err),
              fmt::format("the {} {} is inside {}, which an unfinished export left and which this export clears "
                          "first: move the {} out of it, then export again",
                          c.role, given.string(), left.string(), c.role))
        << run.err;
    ASSERT_TRUE(fs::exists(left));
    EXPECT_EQ(folder_contents(left), before);
  }
}

}  // namespace
}  // namespace morva

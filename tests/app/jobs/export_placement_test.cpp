// The window's export puts its files in place all or none: a single track's files move from a marked
// working folder into the destination, a release's merge into an existing release folder, and a failure
// that only a move shows (a folder or an immutable file at a name) leaves every earlier file as it was. A
// refused placement never leaves a folder that blocks the next export, and a file the export reads is never
// cleared away with what an earlier export left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/engine/placement.hpp"
#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/export.hpp"
#include "app/jobs/export_folder.hpp"
#include "app/jobs/export_request.hpp"
#include "app/state/state.hpp"
#include "support/app_run.hpp"
#include "support/file_flags.hpp"
#include "support/lasting_app.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_variable.hpp"

// Its own namespace: the test programs compile several files as one unit.
namespace morva::export_placement_test {
namespace {

namespace fs = std::filesystem;
using test::RecordingSink;
using Contents = std::map<std::string, std::string>;

constexpr double kMixRate = 44100.0;
constexpr double kMixSeconds = 2.0;
constexpr std::string_view kReleaseName = "Night Drive";
const std::vector<std::string> kRows = {"24-44.1"};
const std::vector<std::string> kContainers = {"wav", "aiff", "flac"};

std::string text_of(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Every entry by its name: a short file's text, a longer one's size and a hash of its bytes (enough to tell
// an earlier file from a master), a folder as "<folder>".
Contents contents_of(const fs::path& folder) {
  constexpr std::size_t kShownBytes = 100;
  Contents contents;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The file of a lock held on the folder (or left by a killed holder) is the lock's, not a file of the folder.
    if (entry.path().filename() == kDestinationLockName) continue;
    std::string shown = "<folder>";
    if (!entry.is_directory()) {
      shown = text_of(entry.path());
      if (shown.size() > kShownBytes)
        shown = fmt::format("{} bytes #{:x}", shown.size(), std::hash<std::string>{}(shown));
    }
    contents[entry.path().filename().string()] = std::move(shown);
  }
  return contents;
}

// `count` generated mixes in `folder`, each analysed and mastered for the streaming profile, as a list
// ready to export: the album named, the release level at the target, one track at a time.
Model made_model(const fs::path& folder, std::size_t count) {
  auto target = build_target(TargetMode::Profile, Profile::Streaming, nullptr);
  EXPECT_TRUE(target.has_value());
  Model model;
  model.profile = Profile::Streaming;
  model.metadata.album = std::string(kReleaseName);
  model.release_level = target->lufs_i;
  model.jobs = 1;
  for (std::size_t i = 0; i < count; ++i) {
    Track track;
    track.path = folder / fmt::format("mix {}.wav", i + 1);
    test::write_mix_wav(track.path, kMixRate, kMixSeconds, 60 + i, 0.3 + 0.1 * static_cast<double>(i), 0.5);
    auto held = read_and_analyse_track(track.path);
    EXPECT_TRUE(held.has_value()) << held.error();
    auto master = render_track_master_quietly(held->audio, *target);
    EXPECT_TRUE(master.has_value());
    track.state = TrackState::Done;
    track.export_base = fmt::format("{:02} Song {} master", i + 1, i + 1);
    track.made_master = std::make_shared<const MadeMaster>(std::move(master->track));
    track.analysis = analysed_track(*held);
    track.target = *target;
    track.source_rate = kMixRate;
    model.tracks.push_back(std::move(track));
  }
  return model;
}

ExportJson overwriting_request(const fs::path& dir) {
  return ExportJson{dir.string(), kRows, kContainers, false, true};
}

// The payload of the `nth` "export-done", once the snapshot the job sends after it has come too.
nlohmann::json nth_done(RecordingSink& sink, std::size_t nth) {
  const auto position = [nth](const RecordingSink::Events& events) -> std::optional<std::size_t> {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].first == "export-done" && ++seen == nth) return i;
    return std::nullopt;
  };
  EXPECT_TRUE(sink.wait_until([&](const RecordingSink::Events& events) {
    const std::optional<std::size_t> done = position(events);
    return done && std::any_of(events.begin() + static_cast<std::ptrdiff_t>(*done), events.end(),
                               [](const auto& event) { return event.first == "readout"; });
  }));
  const RecordingSink::Events events = sink.events();
  const std::optional<std::size_t> done = position(events);
  return done ? nlohmann::json::parse(events[*done].second) : nlohmann::json();
}

// One export with the state's list, answered and waited for.
class Exports {
 public:
  explicit Exports(Model model) : app_(test::lasting_app(std::move(model))) {}

  nlohmann::json run(const fs::path& dir) {
    const auto started = export_release(app_.handle, overwriting_request(dir));
    EXPECT_TRUE(started.has_value()) << started.error();
    if (!started) return nlohmann::json();
    return nth_done(app_.sink, ++count_);
  }

  std::vector<std::string> planned() {
    auto names = release_export_names(app_.state, kRows, kContainers, false);
    EXPECT_TRUE(names.has_value());
    return names ? names->names : std::vector<std::string>{};
  }

  test::LastingApp& app() { return app_; }

  // A new genre in every file's tags: the next export's files differ from the last one's.
  void retag() { app_.state.lock()->metadata.genre = fmt::format("genre {}", ++tags_); }

  // Exports new files into `dir` with the third move failing, and every move back: the placement stops
  // part-way and leaves its record.
  void stop_part_way(const fs::path& dir) {
    std::string steps = "fail";
    for (int step = 3; step <= 40; ++step) steps += fmt::format(" {}", step);
    const test::ScopedVariable fault(kPlacementFaultVariable.data(), steps.c_str());
    retag();
    EXPECT_FALSE(run(dir)["ok"].get<bool>());
  }

 private:
  test::LastingApp app_;
  std::size_t count_ = 0;
  std::size_t tags_ = 0;
};

// Earlier files at every planned name, each with text of its own.
Contents place_earlier_files(const fs::path& folder, const std::vector<std::string>& names) {
  fs::create_directories(folder);
  for (const std::string& name : names) std::ofstream(folder / name) << "earlier " << name;
  std::ofstream(folder / "notes.txt") << "the user's notes";
  return contents_of(folder);
}

// What stands in the way of one name, set up at `path` and taken away again.
struct Obstacle {
  std::string_view what;
  // Sets it up; answers the reason the placement gives, or none when it cannot be set up here.
  std::function<std::optional<std::string>(const fs::path& path)> set;
  std::function<void(const fs::path& path)> clear;
};

std::vector<Obstacle> obstacles(std::vector<std::unique_ptr<test::ScopedFileFlag>>& flags) {
  return {
      {"a folder",
       [](const fs::path& path) -> std::optional<std::string> {
         fs::remove(path);
         fs::create_directory(path);
         std::ofstream(path / "kept.txt") << "kept";
         return fmt::format("{} is a folder", path.string());
       },
       [](const fs::path& path) { fs::remove_all(path); }},
      {"an immutable file",
       [&flags](const fs::path& path) -> std::optional<std::string> {
         if (::geteuid() != 0) return std::nullopt;
         flags.push_back(std::make_unique<test::ScopedFileFlag>(path, test::kImmutable));
         if (flags.back()->refusal()) return std::nullopt;
         return fmt::format("cannot put {} in place: Operation not permitted", path.string());
       },
       [&flags](const fs::path&) { flags.clear(); }},
  };
}

// A release of `count` tracks made with fake masters, for exports refused before any file is read.
Model unread_model(const fs::path& folder, std::string_view album, std::size_t count) {
  Model model;
  model.profile = Profile::Streaming;
  model.release_level = -14.0;
  model.metadata.album = std::string(album);
  for (std::size_t i = 0; i < count; ++i) {
    Track track;
    track.state = TrackState::Done;
    track.path = folder / fmt::format("{:02} take.wav", i + 1);
    track.export_base = fmt::format("{:02} Take master", i + 1);
    track.made_master = std::make_shared<const MadeMaster>();
    track.target = Settings{};
    model.tracks.push_back(std::move(track));
  }
  return model;
}

fs::path working_folder_for(const fs::path& dir, std::string_view name) {
  return dir / fmt::format("{} (writing\u2026)", name);
}

// "inputs" in `dir`, made.
fs::path inputs_in(const test::TempDir& dir) {
  fs::create_directories(dir / "inputs");
  return dir / "inputs";
}

// A release of two made tracks that the window exports into "out", and the folders its files go to.
struct ReleaseExports {
  test::TempDir dir;
  Exports exports{made_model(inputs_in(dir), 2)};
  fs::path out = dir / "out";
  fs::path release = out / kReleaseName;
  fs::path working = working_folder_for(out, kReleaseName);
};

// With earlier files at each of `names` in `folder` (below `out`), and each obstacle at each name in turn: the
// export is refused, `refused` checks the sentence and what was left, the earlier files are all still there,
// and once the obstacle is gone the next export puts the whole set in place and `placed` checks the rest.
void check_each_obstacle_at_each_name(
    Exports& exports, const fs::path& out, const fs::path& folder, const std::vector<std::string>& names,
    const std::function<void(const nlohmann::json& done, const std::string& reason)>& refused,
    const std::function<void()>& placed) {
  std::vector<std::unique_ptr<test::ScopedFileFlag>> flags;
  for (const Obstacle& obstacle : obstacles(flags)) {
    for (const std::string& name : names) {
      SCOPED_TRACE(fmt::format("{} at {}", obstacle.what, name));
      fs::remove_all(out);
      place_earlier_files(folder, names);
      const std::optional<std::string> reason = obstacle.set(folder / name);
      if (!reason) {
        std::cout << "skipped " << obstacle.what << ": only root, on a file system that keeps the flag\n";
        break;
      }
      const Contents earlier = contents_of(folder);
      const nlohmann::json done = exports.run(out);
      EXPECT_FALSE(done["ok"].get<bool>()) << done.dump();
      refused(done, *reason);
      EXPECT_EQ(contents_of(folder), earlier);
      obstacle.clear(folder / name);

      const nlohmann::json next = exports.run(out);
      ASSERT_TRUE(next["ok"].get<bool>()) << next.dump();
      const Contents now = contents_of(folder);
      EXPECT_EQ(now.size(), names.size() + 1);
      for (const std::string& each : names) EXPECT_FALSE(now.at(each).starts_with("earlier")) << each;
      EXPECT_EQ(now.at("notes.txt"), "the user's notes");
      placed();
    }
  }
}

// A single track over earlier files of the same names, with a folder or an immutable file at each name in
// turn: every earlier file stays, nothing of the export's own is left, and once the obstacle is gone the
// next export puts the whole set in place.
TEST(WindowPlacement, ASingleTracksFilesArePutInPlaceAllOrNone) {
  test::TempDir dir;
  fs::create_directories(dir / "inputs");
  Exports exports(made_model(dir / "inputs", 1));
  const fs::path out = dir / "out";
  const std::vector<std::string> names = exports.planned();
  ASSERT_EQ(names.size(), 3u);
  check_each_obstacle_at_each_name(
      exports, out, out, names,
      [](const nlohmann::json& done, const std::string& reason) {
        EXPECT_EQ(done["error"], fmt::format("none of the files was put in place: {}", reason));
      },
      [] {});
  EXPECT_EQ(test::ffprobe_stream(out / names.back()).at("sample_rate"), "44100");
}

// A release merged into the release folder already there, with a folder or an immutable file at each of
// its names in turn: the release folder keeps every earlier file, the working folder keeps its files and
// its marker, and the next export is not refused for it but clears it and finishes.
TEST(WindowPlacement, ARefusedReleasePlacementKeepsItsMarkedFolderAndTheNextExportGoesOn) {
  ReleaseExports setup;
  auto& [dir, exports, out, release, working] = setup;
  const std::vector<std::string> names = exports.planned();
  ASSERT_EQ(names.size(), 7u);  // three files of each track and the sheet
  check_each_obstacle_at_each_name(
      exports, out, release, names,
      [&](const nlohmann::json& done, const std::string& reason) {
        EXPECT_EQ(done["error"], fmt::format("the release could not be given its name: {} \u2192 {}: {}; nothing "
                                             "was moved",
                                             working.string(), release.string(), reason));
        const Contents left = contents_of(working);
        EXPECT_TRUE(left.contains(std::string(kUnfinishedMarker)));
        EXPECT_EQ(left.size(), names.size() + 1);
      },
      [&] { EXPECT_FALSE(fs::exists(working)); });
}

// The working folder the export would clear holds a track's source or the reference: the request refuses
// with a sentence before anything is written or cleared.
TEST(WindowPlacement, AFileTheExportReadsInsideTheFolderItWouldClearIsRefusedAndKept) {
  struct Case {
    std::string_view what;
    std::size_t tracks;
    std::string_view working_name;
    std::string_view role;
  };
  const std::vector<Case> cases = {
      {"a track's source in a single track's folder", 1, "01 Take master", "input"},
      {"the reference in a release's folder", 2, kReleaseName, "reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir out;
    const fs::path working = working_folder_for(out.path(), c.working_name);
    ASSERT_TRUE(make_working_folder(working).has_value());
    const fs::path inside = working / "read.wav";
    std::ofstream(inside) << "read";
    Model model = unread_model(out.path(), kReleaseName, c.tracks);
    if (c.role == "input") {
      model.tracks[0].path = inside;
    } else {
      model.reference = ReferenceTrack{inside, std::nullopt};
    }
    // Lasting: an export that starts in spite of the refusal must not outlive what it works on.
    auto lasting = test::lasting_app(std::move(model));
    const auto answer = export_release(lasting.handle, ExportJson{out.path().string(), kRows, {"wav"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), fmt::format("the {} {} is inside {}, which an unfinished export left and which this "
                                          "export clears first: move the {} out of it, then export again",
                                          c.role, inside.string(), working.string(), c.role));
    EXPECT_FALSE(lasting.state.lock()->exporting);
    EXPECT_EQ(text_of(inside), "read");
    EXPECT_TRUE(fs::exists(working / kUnfinishedMarker));
  }
}

// A placement stopped part-way left a new file at a final name, which undoing it takes back into the
// working folder: a run that reads that file (or a link to it) is refused too, and one that reads the
// user's file beside it is not.
TEST(WindowPlacement, AReadFileThatUndoingAPlacementWouldTakeBackIsRefused) {
  test::TempDir out;
  const fs::path release = out.path() / kReleaseName;
  const fs::path working = working_folder_for(out.path(), kReleaseName);
  ASSERT_TRUE(make_working_folder(working).has_value());
  fs::create_directories(release);
  std::ofstream(release / "a.wav") << "new a, moved in before the stop";
  std::ofstream(release / "kept.wav") << "the user's";
  struct stat folder {};
  struct stat moved {};
  ASSERT_EQ(::stat(release.c_str(), &folder), 0);
  ASSERT_EQ(::stat((release / "a.wav").c_str(), &moved), 0);
  std::ofstream(working / std::string(kPlacementRecord))
      << fmt::format("Brindlow placement record 2\ninto {}:{} {}\nadd {}:{}:{}:{} a.wav\nend\n", folder.st_dev,
                     folder.st_ino, kReleaseName, moved.st_dev, moved.st_ino, moved.st_size,
                     static_cast<long long>(moved.st_mtim.tv_sec) * 1'000'000'000LL + moved.st_mtim.tv_nsec);
  const fs::path link = out / "link.wav";
  fs::create_symlink(release / "a.wav", link);

  for (const fs::path& read : {release / "a.wav", link}) {
    SCOPED_TRACE(read.string());
    const std::vector<ReadFile> reads = {{read, kInputRole}};
    const auto refused = check_unfinished_spare_reads(std::span(&working, 1), reads);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("the input {} is one of the files an unfinished export was putting in "
                                           "place from {}, which this export undoes first: move the input "
                                           "elsewhere, then export again",
                                           read.string(), working.string()));
  }
  const std::vector<ReadFile> spared = {{release / "kept.wav", kReferenceRole}};
  EXPECT_TRUE(check_unfinished_spare_reads(std::span(&working, 1), spared).has_value());
}

// The command line's release of `input` into `out`, in the window's choice of files, with `flags` and, for
// the program alone, `environment`.
test::AppRun command_line_release(const fs::path& out, const fs::path& input, const std::vector<std::string>& flags,
                                  const std::vector<std::string>& environment = {}) {
  std::vector<std::string> args = {"--headless", "release",      out.string(),   "--rows",
                                   "24-44.1",    "--containers", "wav,aiff,flac"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"--", input.string()});
  return test::run_app(args, input.parent_path(), "", environment);
}

std::string placement_fault(std::string_view steps) { return fmt::format("{}={}", kPlacementFaultVariable, steps); }

// A folder's contents without the working folders in it.
Contents placed_contents(const fs::path& folder) {
  Contents contents = contents_of(folder);
  std::erase_if(contents, [](const auto& entry) { return entry.first.ends_with(kWorkingSuffix); });
  return contents;
}

// A command-line release killed while it put its files in place leaves a mix and the record that undoes it.
// The window's export into that folder puts the earlier files back before it goes on, whether its own names
// are the killed run's or others: so its own master is never taken away by a later undoing, and no mix
// stays.
TEST(WindowPlacement, AfterACommandLineRunKilledWhilePlacingTheWindowPutsTheEarlierFilesBackFirst) {
  struct Case {
    std::string_view what;
    std::string_view export_base;
  };
  const std::vector<Case> cases = {{"the killed run's names", "mix 1 master"}, {"names of its own", "take master"}};
  test::TempDir dir;
  fs::create_directories(dir / "inputs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model model = made_model(dir / "inputs", 1);
    model.tracks[0].export_base = std::string(c.export_base);
    const fs::path input = model.tracks[0].path;
    const fs::path out = dir / fmt::format("out {}", c.export_base);
    ASSERT_EQ(command_line_release(out, input, {}).exit_code, 0);
    const Contents earlier = placed_contents(out);
    ASSERT_EQ(earlier.size(), 3u);

    // Killed before its third move: the first name holds its new file, the others their earlier ones.
    const test::AppRun killed = command_line_release(out, input, {"--profile", "vinyl"}, {placement_fault("kill 3")});
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
    const fs::path left = out / working_folder_name("inputs");
    ASSERT_TRUE(holds_placement_record(left));
    ASSERT_NE(placed_contents(out), earlier);

    Exports exports(std::move(model));
    const nlohmann::json done = exports.run(out);
    ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
    EXPECT_FALSE(holds_placement_record(left));
    const Contents exported = placed_contents(out);
    for (const auto& [name, shown] : earlier) {
      if (c.export_base == "mix 1 master") {
        EXPECT_NE(exported.at(name), shown) << name;
      } else {
        EXPECT_EQ(exported.at(name), shown) << name;
      }
    }

    // The next command-line run clears what the killed one left and fails at its first move: every file the
    // window placed is still there.
    const test::AppRun next = command_line_release(out, input, {"--profile", "club"}, {placement_fault("fail 1")});
    EXPECT_EQ(next.exit_code, 1) << next.err;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(placed_contents(out), exported);
  }
}

// A command-line run killed before, between and after its moves, then what the user did (nothing; a file of
// their own at the emptied name; the earlier file moved back by hand; the new file deleted), then the window's
// export of one track, with names of its own, into that folder: every file the user had is there, byte for
// byte, and the export's notes say where an earlier file was kept beside its name.
TEST(WindowPlacement, AfterAKillAtAnyPointWhateverTheUserDidTheWindowsExportKeepsEveryFileTheyHad) {
  test::TempDir dir;
  fs::create_directories(dir / "inputs");
  Model model = made_model(dir / "inputs", 1);
  model.tracks[0].export_base = "take master";
  const fs::path input = model.tracks[0].path;
  Exports exports(std::move(model));
  const fs::path out = dir / "out";
  ASSERT_EQ(command_line_release(out, input, {}).exit_code, 0);
  const Contents earlier = placed_contents(out);
  ASSERT_EQ(earlier.size(), 3u);
  ASSERT_EQ(command_line_release(dir / "whole", input, {"--profile", "vinyl"}).exit_code, 0);
  const Contents replacing = placed_contents(dir / "whole");
  const fs::path kept = dir / "kept";
  fs::copy(out, kept);
  const fs::path working = out / working_folder_name("inputs");
  const fs::path waiting = working / kEarlierFilesFolder;
  constexpr std::uint64_t kMoves = 6;  // each of the three names replaces an earlier file

  enum class Step : std::uint8_t { Nothing, OwnFile, MovedBack, NewDeleted };
  std::uint64_t tried = 0;
  for (const std::uint64_t kill : {std::uint64_t{2}, std::uint64_t{3}, kMoves + 1, kMoves + 2}) {
    for (const Step step : {Step::Nothing, Step::OwnFile, Step::MovedBack, Step::NewDeleted}) {
      SCOPED_TRACE(fmt::format("killed before step {}, then user step {}", kill, static_cast<int>(step)));
      fs::remove_all(out);
      fs::copy(kept, out);
      const test::AppRun killed =
          command_line_release(out, input, {"--profile", "vinyl"}, {placement_fault(fmt::format("kill {}", kill))});
      ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
      const bool committed = kill == kMoves + 2;
      Contents now = placed_contents(out);
      std::optional<std::string> own;
      if (step == Step::OwnFile) {
        const auto emptied =
            std::find_if(earlier.begin(), earlier.end(), [&](const auto& entry) { return !now.contains(entry.first); });
        if (emptied == earlier.end()) continue;
        own = emptied->first;
        std::ofstream(out / emptied->first) << "the user's own";
      } else if (step == Step::MovedBack) {
        if (!fs::is_directory(waiting) || fs::is_empty(waiting)) continue;
        const fs::path first = fs::directory_iterator(waiting)->path();
        fs::rename(first, out / first.filename());
      } else if (step == Step::NewDeleted) {
        const auto moved_in = std::find_if(now.begin(), now.end(), [&](const auto& entry) {
          return replacing.contains(entry.first) && entry.second == replacing.at(entry.first);
        });
        if (moved_in == now.end()) continue;
        fs::remove(out / moved_in->first);
      }
      ++tried;
      // What the user has: before the new set stands, its files are the killed run's, not yet the user's.
      Contents had;
      for (const auto& [name, shown] : placed_contents(out))
        if (committed || !replacing.contains(name) || replacing.at(name) != shown) had.emplace(name, shown);
      if (!committed && fs::is_directory(waiting))
        for (const auto& [name, shown] : contents_of(waiting)) had.emplace(".brindlow-earlier/" + name, shown);

      exports.retag();
      const nlohmann::json done = exports.run(out);
      ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
      const Contents after = placed_contents(out);
      for (const auto& [name, shown] : had) {
        if (name == own) {
          EXPECT_EQ(after.at(name), shown) << name << ": the user's own file";
          continue;
        }
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const auto& entry) { return entry.second == shown; }))
            << name << " is gone";
      }
      if (own) {
        const std::string notes = done["notes"].dump();
        EXPECT_NE(notes.find("so it is kept beside it: "), std::string::npos) << notes;
      }
      // The killed run's working folder stays for the next run of its own kind, with no record in it.
      EXPECT_FALSE(holds_placement_record(working));
    }
  }
  EXPECT_GE(tried, 9u);
}

// The window's release placement stopped part-way and could not be undone (as a kill leaves it): the next
// run into the release folder itself, of the command line or the window's single track, with names of its
// own, puts the window's earlier files back first and leaves the working folder for the window's next
// export.
TEST(WindowPlacement, ARunIntoTheReleaseFolderPutsBackAWindowPlacementStoppedPartWay) {
  test::TempDir dir;
  fs::create_directories(dir / "inputs");
  fs::create_directories(dir / "other");
  Model take = made_model(dir / "other", 1);
  take.tracks[0].export_base = "take master";
  // The command line names its files after the input's name.
  const fs::path take_input = dir / "other" / "take.wav";
  fs::copy_file(take.tracks[0].path, take_input);
  Exports single(std::move(take));
  Exports exports(made_model(dir / "inputs", 2));
  const fs::path out = dir / "out";
  const fs::path release = out / kReleaseName;
  const fs::path working = working_folder_for(out, kReleaseName);

  const std::vector<std::string_view> next_runs = {"the command line", "the window's single track"};
  for (const std::string_view next_run : next_runs) {
    SCOPED_TRACE(next_run);
    fs::remove_all(out);
    ASSERT_TRUE(exports.run(out)["ok"].get<bool>());
    const Contents earlier = contents_of(release);
    ASSERT_EQ(earlier.size(), 7u);
    exports.stop_part_way(out);
    ASSERT_TRUE(holds_placement_record(working));
    ASSERT_NE(contents_of(release), earlier);

    if (next_run == "the command line") {
      const test::AppRun run = command_line_release(release, take_input, {});
      ASSERT_EQ(run.exit_code, 0) << run.err;
    } else {
      ASSERT_TRUE(single.run(release)["ok"].get<bool>());
    }
    EXPECT_FALSE(holds_placement_record(working));
    EXPECT_TRUE(fs::exists(working / kUnfinishedMarker));
    Contents after = contents_of(release);
    std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("take master"); });
    EXPECT_EQ(after, earlier);
  }
}

// The window's release placement stopped part-way as in the test above; a run into the release folder that
// reads the new file at a final name, or an earlier file waiting aside, would lose it to the putting back:
// it is refused before anything moves.
TEST(WindowPlacement, AFileARunReadsThatPuttingBackWouldTakeIsRefused) {
  ReleaseExports setup;
  auto& [dir, exports, out, release, working] = setup;
  ASSERT_TRUE(exports.run(out)["ok"].get<bool>());
  exports.stop_part_way(out);
  // The first move's new file has its final name; its earlier file waits aside.
  const auto recorded = recorded_final_paths(working);
  ASSERT_TRUE(recorded.has_value() && !recorded->empty());
  const fs::path moved_in = recorded->front();
  const fs::path waiting = working / kEarlierFilesFolder / moved_in.filename();
  ASSERT_TRUE(fs::exists(moved_in) && fs::exists(waiting));
  const Contents stopped = contents_of(release);
  const Contents left = contents_of(working);
  const auto refusal = [&](const fs::path& read) {
    return fmt::format(
        "the input {} is one of the files an unfinished export was putting in place from {}, which "
        "this export undoes first: move the input elsewhere, then export again",
        read.string(), working.string());
  };

  for (const fs::path& read : {moved_in, waiting}) {
    SCOPED_TRACE(read.string());
    const test::AppRun run = command_line_release(release, read, {});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.ends_with(refusal(read) + "\n")) << run.err;

    Model model;
    model.profile = Profile::Streaming;
    model.release_level = -14.0;
    Track track;
    track.state = TrackState::Done;
    track.path = read;
    track.export_base = "take master";
    track.made_master = std::make_shared<const MadeMaster>();
    track.target = Settings{};
    model.tracks.push_back(std::move(track));
    auto lasting = test::lasting_app(std::move(model));
    const auto answer = export_release(lasting.handle, ExportJson{release.string(), kRows, {"wav"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), refusal(read));

    EXPECT_EQ(contents_of(release), stopped);
    EXPECT_EQ(contents_of(working), left);
    EXPECT_TRUE(fs::exists(waiting));
  }
}

// A command-line run into the release folder holds that folder's lock: the window's release is not put in
// place there meanwhile, and its files wait in its working folder for the next export.
TEST(WindowPlacement, AReleaseIsNotPutInPlaceWhileAnotherExportHoldsItsFolder) {
  ReleaseExports setup;
  auto& [dir, exports, out, release, working] = setup;
  ASSERT_TRUE(exports.run(out)["ok"].get<bool>());
  const Contents earlier = contents_of(release);
  {
    const auto held = lock_destination(release);
    ASSERT_TRUE(held.has_value()) << held.error();
    exports.retag();
    const nlohmann::json done = exports.run(out);
    EXPECT_FALSE(done["ok"].get<bool>());
    EXPECT_EQ(done["error"], fmt::format("another export is writing into {}; export again when it has finished. What "
                                         "was written is in \u201c{}\u201d; it is not the finished release.",
                                         release.string(), working.filename().string()));
    EXPECT_EQ(contents_of(release), earlier);
    EXPECT_TRUE(fs::exists(working / kUnfinishedMarker));
  }
  ASSERT_TRUE(exports.run(out)["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(working));
  EXPECT_NE(contents_of(release), earlier);
}

// A window export holds its destination while it runs: a command-line run into the release folder beside
// its working folder does not undo a placement from there meanwhile (the window may be making it), and
// says so.
TEST(WindowPlacement, ACommandLineRunDoesNotUndoAPlacementWhileTheWindowHoldsItsFolder) {
  ReleaseExports setup;
  auto& [dir, exports, out, release, working] = setup;
  ASSERT_TRUE(exports.run(out)["ok"].get<bool>());
  exports.stop_part_way(out);
  ASSERT_TRUE(holds_placement_record(working));
  const Contents stopped = contents_of(release);
  const Contents waiting = contents_of(working);

  fs::create_directories(dir / "other");
  const fs::path take = dir / "other" / "take.wav";
  test::write_mix_wav(take, kMixRate, kMixSeconds, 90, 0.4, 0.5);
  const auto held = lock_destination(out);
  ASSERT_TRUE(held.has_value()) << held.error();
  const test::AppRun run = command_line_release(release, take, {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with(
      fmt::format("another export is writing into {}; export again when it has finished\n", out.string())))
      << run.err;
  EXPECT_EQ(contents_of(release), stopped);
  EXPECT_EQ(contents_of(working), waiting);
}

// A window export into another export's working folder, or into a folder inside one, is refused before
// anything is written.
TEST(WindowPlacement, AnExportIntoAnotherExportsWorkingFolderIsRefused) {
  test::TempDir out;
  const fs::path working = working_folder_for(out.path(), kReleaseName);
  ASSERT_TRUE(make_working_folder(working).has_value());
  std::ofstream(working / "01 Song master 24-44.1.wav") << "club";
  const Contents before = contents_of(working);
  for (const std::size_t tracks : {std::size_t{1}, std::size_t{2}}) {
    for (const fs::path& into : {working, working / "sub"}) {
      SCOPED_TRACE(fmt::format("{} track(s) into {}", tracks, into.string()));
      Model model = unread_model(out.path(), "Elsewhere", tracks);
      auto lasting = test::lasting_app(std::move(model));
      const auto answer = export_release(lasting.handle, ExportJson{into.string(), kRows, {"wav"}});
      ASSERT_FALSE(answer.has_value());
      const std::string where = into == working
                                    ? fmt::format("{} is the folder where", into.string())
                                    : fmt::format("{} is inside {}, where", into.string(), working.string());
      EXPECT_EQ(
          answer.error(),
          fmt::format("{} an unfinished export writes its files: choose another folder, then export again", where));
      EXPECT_FALSE(lasting.state.lock()->exporting);
      EXPECT_EQ(contents_of(working), before);
    }
  }
}

// The destination's lock is taken on a file opened for writing in the folder, as NFS and CIFS need, here on
// a tmpfs and through a bind mount: the system lists the lock on that file; a second lock of the folder, by
// either path, is refused while the first is held; once it goes, no file of the lock's is left; and the file
// a killed holder leaves is taken over and removed. Needs root to mount; skipped where nothing can be mounted.
TEST(DestinationLockFile, IsAWriteLockOnAFileOfTheFolderThatGoesWithIt) {
  test::TempDir dir;
  struct Mounted {
    std::vector<fs::path> at;
    ~Mounted() {
      for (auto point = at.rbegin(); point != at.rend(); ++point) ::umount2(point->c_str(), MNT_DETACH);
    }
  } mounted;
  for (const char* name : {"tmpfs", "plain", "bound"}) fs::create_directories(dir / name);
  if (::mount("tmpfs", (dir / "tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  mounted.at.push_back(dir / "tmpfs");
  if (::mount((dir / "plain").c_str(), (dir / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no folder can be bound here: " << std::strerror(errno);
  mounted.at.push_back(dir / "bound");

  const std::vector<std::pair<fs::path, fs::path>> spellings = {{dir / "tmpfs", dir / "tmpfs"},
                                                                {dir / "plain", dir / "bound"}};
  for (const auto& [folder, other] : spellings) {
    SCOPED_TRACE(folder.string());
    const fs::path file = folder / kDestinationLockName;
    {
      const auto held = lock_destination(folder);
      ASSERT_TRUE(held.has_value()) << held.error();
      struct stat info {};
      ASSERT_EQ(::lstat(file.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      // "{n}: FLOCK  ADVISORY  WRITE {pid} {major}:{minor}:{inode} 0 EOF"
      const std::string locks = text_of("/proc/locks");
      EXPECT_NE(locks.find(fmt::format("FLOCK  ADVISORY  WRITE {} ", ::getpid())), std::string::npos) << locks;
      EXPECT_NE(locks.find(fmt::format(":{} 0 EOF", info.st_ino)), std::string::npos) << locks;
      const auto second = lock_destination(other);
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error(),
                fmt::format("another export is writing into {}; export again when it has finished", other.string()));
    }
    EXPECT_FALSE(fs::exists(file));
    std::ofstream(file).close();  // as a holder killed while it held the lock leaves it
    {
      const auto again = lock_destination(other);
      ASSERT_TRUE(again.has_value()) << again.error();
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

}  // namespace
}  // namespace morva::export_placement_test

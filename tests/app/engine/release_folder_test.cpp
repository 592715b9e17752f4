#include "app/engine/release_folder.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/engine/placement.hpp"
#include "app/engine/rows.hpp"
#include "support/file_flags.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

constexpr Row k16At44{44100.0, 0};
constexpr Row k24At44{44100.0, 1};
constexpr Row k24At48{48000.0, 1};

const std::vector<Container> kAllContainers = {Container::Wav, Container::Aiff, Container::Flac};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

std::string failure(const fs::path& working, const fs::path& release, std::errc error) {
  return "the release could not be given its name: " + working.string() + " \u2192 " + release.string() + ": " +
         std::make_error_code(error).message();
}

TEST(ExportNames, ListTheNamesDeliveryFileNamesGivesEachOnce) {
  const std::vector<ExportTrack> tracks = {{"01 Intro master", 48000.0}, {"02 Song master", 44100.0}};
  const std::vector<Row> rows = default_rows();
  Names expected;
  for (const ExportTrack& track : tracks)
    for (const std::string& name :
         delivery_file_names(track.export_base, rows, kAllContainers, true, track.source_rate))
      expected.push_back(name);
  EXPECT_EQ(track_export_names(tracks, rows, kAllContainers, true), expected);
  EXPECT_EQ(plan_export_names(tracks, rows, kAllContainers, true).names, expected);
  EXPECT_EQ(expected.size(), 10u + 7u);  // 9 rows' files and the MP3, then 6 and the MP3
}

TEST(ExportNames, TracksWithTheSameBaseGiveEachNameOnce) {
  const std::vector<ExportTrack> tracks = {{"Song master", 44100.0}, {"Song master", 44100.0}};
  const std::vector<Row> rows = {k24At44, k16At44};
  const std::vector<Container> containers = {Container::Wav, Container::Flac};
  const Names expected = {"Song master 24-44.1.wav", "Song master 24-44.1.flac", "Song master 16-44.1.wav",
                          "Song master 16-44.1.flac", "Song master.mp3"};
  EXPECT_EQ(track_export_names(tracks, rows, containers, true), expected);
}

TEST(ExportNames, RowsAboveTheSourceAreNotedNotNamed) {
  const std::vector<Row> rows = {k24At44, k24At48};
  const std::vector<Container> wav = {Container::Wav};
  const std::string note = "24-bit / 48 kHz: the source is 44.1 kHz, and the export does not raise the sample rate";

  const std::vector<ExportTrack> one = {{"Song master", 44100.0}};
  const ExportNames single = plan_export_names(one, rows, wav, false);
  EXPECT_EQ(single.names, Names{"Song master 24-44.1.wav"});
  EXPECT_EQ(single.skipped, Names{note});

  const std::vector<ExportTrack> two = {
      {"01 Song master", 44100.0}, {"02 Other master", 48000.0}, {"03 Last master", 32000.0}};
  const ExportNames several = plan_export_names(two, rows, wav, true);
  EXPECT_EQ(several.names, (Names{"01 Song master 24-44.1.wav", "01 Song master.mp3", "02 Other master 24-44.1.wav",
                                  "02 Other master 24-48.wav", "02 Other master.mp3"}));
  EXPECT_EQ(several.skipped,
            (Names{"01 Song master \u2014 " + note,
                   "03 Last master \u2014 24-bit / 44.1 kHz: the source is 32 kHz, and the export does not raise the "
                   "sample rate",
                   "03 Last master \u2014 24-bit / 48 kHz: the source is 32 kHz, and the export does not raise the "
                   "sample rate",
                   "03 Last master \u2014 MP3 320 (made from the 44.1 kHz file): the source is 32 kHz, and the export "
                   "does not raise the sample rate"}));
}

TEST(ExportNames, NotesOfTwoTracksWithOneBaseAppearOnce) {
  const std::vector<ExportTrack> tracks = {{"Song master", 44100.0}, {"Song master", 44100.0}};
  const std::vector<Row> rows = {k24At48};
  EXPECT_EQ(skipped_notes_for_tracks(tracks, rows, false).size(), 1u);
  EXPECT_TRUE(plan_export_names({}, rows, kAllContainers, true).names.empty());
}

// A destination folder holding the export's working folder; the release folder beside it is made by the
// tests that need one.
class NameReleaseFolder : public ::testing::Test {
 protected:
  NameReleaseFolder() { fs::create_directory(working); }
  test::TempDir dir;
  const fs::path working = dir / "Album (writing\u2026)";
  const fs::path release = dir / "Album";
};

TEST_F(NameReleaseFolder, RenamesTheWorkingFolderWhenNoReleaseFolderExists) {
  write_text(working / "a.wav", "new a");
  write_text(working / "Album report.txt", "sheet");

  ASSERT_TRUE(name_release_folder(working, release).has_value());
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(entries(release), (std::set<std::string>{"a.wav", "Album report.txt"}));
  EXPECT_EQ(read_text(release / "a.wav"), "new a");
}

TEST_F(NameReleaseFolder, MergesIntoAnExistingFolderReplacingOnlyWhatTheExportWrote) {
  const fs::path outside = dir / "elsewhere.wav";
  fs::create_directory(release);
  write_text(working / "a.wav", "new a");
  write_text(working / "b.wav", "new b");
  write_text(working / "c.wav", "new c");
  write_text(release / "a.wav", "old a");
  write_text(release / "notes.txt", "the user's notes");
  fs::create_directory(release / "stems");
  write_text(release / "stems" / "a.wav", "a stem");
  // A link of the same name in the release folder is replaced, not written through.
  write_text(outside, "outside");
  fs::create_symlink(outside, release / "b.wav");

  ASSERT_TRUE(name_release_folder(working, release).has_value());
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(entries(release), (std::set<std::string>{"a.wav", "b.wav", "c.wav", "notes.txt", "stems"}));
  EXPECT_EQ(read_text(release / "a.wav"), "new a");
  EXPECT_EQ(read_text(release / "c.wav"), "new c");
  EXPECT_FALSE(fs::is_symlink(release / "b.wav"));
  EXPECT_EQ(read_text(release / "b.wav"), "new b");
  EXPECT_EQ(read_text(outside), "outside");
  EXPECT_EQ(read_text(release / "notes.txt"), "the user's notes");
  EXPECT_EQ(read_text(release / "stems" / "a.wav"), "a stem");
}

TEST_F(NameReleaseFolder, AnEmptyWorkingFolderIsRemovedIntoAnExistingFolder) {
  fs::create_directory(release);
  write_text(release / "kept.txt", "kept");
  ASSERT_TRUE(name_release_folder(working, release).has_value());
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(entries(release), std::set<std::string>{"kept.txt"});
}

// The contents of a folder, each file's text by its name.
std::map<std::string, std::string> texts(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    contents[entry.path().filename()] = entry.is_directory() ? "<folder>" : read_text(entry.path());
  return contents;
}

// A user other than the one running the tests, to whom root gives a planted file.
constexpr uid_t kOtherUser = 65534;

// A marked working folder of new files, two of whose names the release folder already holds.
class MergeIntoRelease : public NameReleaseFolder {
 protected:
  MergeIntoRelease() {
    fs::create_directory(release);
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) write_text(working / name, std::string("new ") + name);
    write_text(working / std::string(kUnfinishedMarker), "marker");
    write_text(release / "a.wav", "old a");
    write_text(release / "c.wav", "old c");
    write_text(release / "notes.txt", "the user's notes");
  }
  // Two moves for each name the release folder holds (the earlier file aside, the new one in), one for b.
  static constexpr std::uint64_t kMoves = 5;
};

// A move that fails as no check foresees (the tests' fault, at each move in turn) puts every earlier file
// back and every new one back into the working folder, which keeps its marker and nothing else of the
// placement's.
TEST_F(MergeIntoRelease, EachMoveFailingInTurnLeavesBothFoldersAsTheyWere) {
  const auto release_before = texts(release);
  const auto working_before = texts(working);
  for (std::uint64_t step = 1; step <= kMoves; ++step) {
    SCOPED_TRACE(fmt::format("move {}", step));
    const test::ScopedVariable fault(kPlacementFaultVariable.data(), fmt::format("fail {}", step).c_str());
    const auto named = name_release_folder(working, release);
    ASSERT_FALSE(named.has_value());
    const std::string head = "the release could not be given its name: " + working.string() + " \u2192 " +
                             release.string() + ": cannot put " + release.string() + "/";
    EXPECT_TRUE(named.error().starts_with(head)) << named.error();
    EXPECT_TRUE(named.error().ends_with(" in place: Input/output error; nothing was moved")) << named.error();
    EXPECT_EQ(texts(release), release_before);
    EXPECT_EQ(texts(working), working_before);
  }
  ASSERT_TRUE(name_release_folder(working, release).has_value());
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(
      texts(release),
      (std::map<std::string, std::string>{
          {"a.wav", "new a.wav"}, {"b.wav", "new b.wav"}, {"c.wav", "new c.wav"}, {"notes.txt", "the user's notes"}}));
}

// The undoing fails too: the sentence says what could not be put back, the record stays, and undoing it
// later (as the next export does first) puts the earlier files back; undoing again changes nothing.
TEST_F(MergeIntoRelease, AnUndoThatFailsKeepsTheRecordForTheNextExport) {
  const auto release_before = texts(release);
  const auto working_before = texts(working);
  // Every step from the third on fails: the placement and every move back.
  std::string steps = "fail";
  for (std::uint64_t step = 3; step <= 2 * kMoves; ++step) steps += fmt::format(" {}", step);
  {
    const test::ScopedVariable fault(kPlacementFaultVariable.data(), steps.c_str());
    const auto named = name_release_folder(working, release);
    ASSERT_FALSE(named.has_value());
    EXPECT_NE(named.error().find(fmt::format(": Input/output error: the record of the moves stays in {}, and the "
                                             "next export into {} puts the earlier files back before anything else",
                                             working.string(), release.string())),
              std::string::npos)
        << named.error();
    EXPECT_FALSE(named.error().ends_with("nothing was moved")) << named.error();
  }
  ASSERT_TRUE(holds_placement_record(working));
  const auto recorded = recorded_final_paths(working);
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  EXPECT_EQ(recorded->size(), 3u);
  EXPECT_NE(texts(release), release_before);

  for (int again = 0; again < 2; ++again) {
    ASSERT_TRUE(undo_unfinished_placement(working).has_value());
    EXPECT_EQ(texts(release), release_before);
    EXPECT_EQ(texts(working), working_before);
    EXPECT_FALSE(holds_placement_record(working));
  }
}

// A record that cannot be followed (here: the release folder was copied elsewhere, so it is no longer the
// folder its moves went into) says where the earlier files it moved aside wait, so that putting them back
// by hand, as it advises, finds them before the folder is removed.
TEST_F(MergeIntoRelease, ARecordThatCannotBeFollowedSaysWhereTheEarlierFilesWait) {
  const fs::path earlier = working / std::string(kEarlierFilesFolder);
  fs::create_directory(earlier);
  fs::rename(release / "a.wav", earlier / "a.wav");
  write_text(working / std::string(kPlacementRecord),
             "Brindlow placement record 2\ninto 1:2 Album\nreplace 1:2:3:4 1:5:6:7 a.wav\nend\n");
  const auto undone = undo_unfinished_placement(working);
  ASSERT_FALSE(undone.has_value());
  EXPECT_TRUE(undone.error().ends_with(
      "so nothing it names is touched: the earlier files it moved aside wait in " + earlier.string() +
      ": put each back at its name by hand, then remove the folder, then export again"))
      << undone.error();
  EXPECT_EQ(read_text(earlier / "a.wav"), "old a");
}

// A record a person edited to lead out of the folders it may name is refused, and nothing it names moves.
TEST_F(MergeIntoRelease, ARecordThatNamesAnythingButAnEntryOfItsFolderIsRefused) {
  write_text(dir / "outside.wav", "outside");
  const std::vector<std::string> records = {
      "Brindlow placement record 1\ninto Album\nadd ../outside.wav\nend\n",
      "Brindlow placement record 1\ninto ..\nadd a.wav\nend\n",
      "Brindlow placement record 1\ninto Album\nadd .brindlow-placement.txt\nend\n",
      "Brindlow placement record 1\ninto Album\nmove a.wav\nend\n",
      "A record of something else\ninto Album\nadd a.wav\nend\n",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    write_text(working / std::string(kPlacementRecord), record);
    const auto undone = undo_unfinished_placement(working);
    ASSERT_FALSE(undone.has_value());
    EXPECT_TRUE(undone.error().starts_with((working / std::string(kPlacementRecord)).string() +
                                           " cannot be read as the record of an unfinished export's moves ("))
        << undone.error();
    EXPECT_EQ(read_text(dir / "outside.wav"), "outside");
    EXPECT_EQ(read_text(working / "a.wav"), "new a.wav");
    EXPECT_EQ(read_text(release / "a.wav"), "old a");
  }
  // A link where the earlier files wait would lead the undoing to files outside the working folder, and a
  // record or a file at that name is no folder of the placement's either.
  fs::create_directory(dir / "outside");
  write_text(dir / "outside" / "b.wav", "outside b");
  const fs::path earlier = working / std::string(kEarlierFilesFolder);
  const std::vector<std::function<void()>> plants = {
      [&] { fs::create_directory_symlink(dir / "outside", earlier); },
      [&] { write_text(earlier, "a file"); },
  };
  for (const auto& plant : plants) {
    fs::remove_all(earlier);
    plant();
    write_text(working / std::string(kPlacementRecord),
               "Brindlow placement record 1\ninto Album\nreplace b.wav\nend\n");
    const auto undone = undo_unfinished_placement(working);
    ASSERT_FALSE(undone.has_value());
    EXPECT_EQ(undone.error(), (working / std::string(kPlacementRecord)).string() +
                                  " cannot be read as the record of an unfinished export's moves (" + earlier.string() +
                                  " is not a folder), so nothing it names is touched: put the files back by hand and "
                                  "remove the folder, then export again");
    EXPECT_EQ(read_text(dir / "outside" / "b.wav"), "outside b");
    EXPECT_FALSE(fs::exists(release / "b.wav"));
    EXPECT_EQ(read_text(working / "b.wav"), "new b.wav");
  }
  fs::remove_all(earlier);
  // A record that is a link, or that another user's export left (or planted) in a folder others may write
  // into, is never followed.
  const fs::path record = working / std::string(kPlacementRecord);
  // Undoing it would take the user's notes out of the release folder into the working folder.
  const std::string planted_moves = "Brindlow placement record 1\ninto Album\nadd notes.txt\nend\n";
  struct Planted {
    std::string_view why;
    std::function<bool()> plant;  // false: it cannot be set up here
  };
  const std::vector<Planted> planted = {
      {"it is not a plain file",
       [&] {
         write_text(dir / "record.txt", planted_moves);
         fs::create_symlink(dir / "record.txt", record);
         return true;
       }},
      {"another user's export left it",
       [&] {
         write_text(record, planted_moves);
         return ::geteuid() == 0 && ::chown(record.c_str(), kOtherUser, kOtherUser) == 0;
       }},
      {"another user's export left it",
       [&] {
         write_text(record, planted_moves);
         return ::geteuid() == 0 && ::chown(working.c_str(), kOtherUser, kOtherUser) == 0;
       }},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.why);
    fs::remove(record);
    if (!p.plant()) {
      std::cout << "skipped: only root may give a file to another user\n";
      continue;
    }
    const auto undone = undo_unfinished_placement(working);
    ASSERT_FALSE(undone.has_value());
    EXPECT_EQ(undone.error(),
              record.string() + " cannot be read as the record of an unfinished export's moves (" + std::string(p.why) +
                  "), so nothing it names is touched: put the files back by hand and remove the folder, "
                  "then export again");
    EXPECT_EQ(read_text(release / "notes.txt"), "the user's notes");
    EXPECT_FALSE(fs::exists(working / "notes.txt"));
    ASSERT_EQ(::chown(working.c_str(), ::geteuid(), ::getegid()), 0);
  }
  fs::remove(record);
  // Cut off before its last line: written before any move, so it only goes.
  write_text(working / std::string(kPlacementRecord), "Brindlow placement record 1\ninto Album\nadd a.w");
  ASSERT_TRUE(undo_unfinished_placement(working).has_value());
  EXPECT_FALSE(holds_placement_record(working));
  EXPECT_EQ(read_text(working / "a.wav"), "new a.wav");
}

// The placement stopped part-way and could not be undone, so its record stays; a person then edits the
// record to lead the moves into a folder of the destination, or to take a file of the user's. Nothing of the
// user's moves or goes: the edited record is refused and stays with the working folder, or, where the edit
// passes for the record's own, the user's file is never deleted with the working folder.
TEST_F(MergeIntoRelease, AnEditedRecordNeverMovesOrDeletesAFileOfTheUsers) {
  const fs::path sub = dir / "sub";
  const fs::path record = working / std::string(kPlacementRecord);
  // The identity of an entry as a record names it.
  const auto identity = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return fmt::format("{}:{}:{}:{}", info.st_dev, info.st_ino, info.st_size,
                       static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec);
  };
  // Each edit of the record's text, and whether the undoing refuses it.
  struct Edit {
    std::string_view what;
    std::function<std::string(const std::string& text)> edit;
    bool refused;
  };
  const auto second_line = [](const std::string& text, const std::string& line) {
    const std::size_t first = text.find('\n') + 1;
    return text.substr(0, first) + line + text.substr(text.find('\n', first));
  };
  const auto before_end = [](const std::string& text, const std::string& line) {
    return text.substr(0, text.size() - 4) + line + "\nend\n";
  };
  const std::vector<Edit> edits = {
      {"into sub", [&](const std::string& text) { return second_line(text, "into sub"); }, true},
      {"into its folder's identity and sub",
       [&](const std::string& text) {
         struct stat info {};
         EXPECT_EQ(::stat(release.c_str(), &info), 0);
         return second_line(text, fmt::format("into {}:{} sub", info.st_dev, info.st_ino));
       },
       true},
      {"add notes.txt", [&](const std::string& text) { return before_end(text, "add notes.txt"); }, true},
      {"add notes.txt with its identity",
       [&](const std::string& text) {
         return before_end(text, fmt::format("add {} notes.txt", identity(release / "notes.txt")));
       },
       false},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    fs::remove_all(release);
    fs::remove_all(working);
    fs::remove_all(sub);
    fs::create_directory(working);
    fs::create_directory(release);
    fs::create_directory(sub);
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) write_text(working / name, std::string("new ") + name);
    write_text(working / std::string(kUnfinishedMarker), "marker");
    write_text(release / "a.wav", "old a");
    write_text(release / "c.wav", "old c");
    write_text(release / "notes.txt", "the user's notes");
    {
      std::string steps = "fail";
      for (std::uint64_t step = 3; step <= 2 * kMoves; ++step) steps += fmt::format(" {}", step);
      const test::ScopedVariable fault(kPlacementFaultVariable.data(), steps.c_str());
      ASSERT_FALSE(name_release_folder(working, release).has_value());
    }
    ASSERT_TRUE(holds_placement_record(working));
    write_text(record, e.edit(read_text(record)));

    const auto undone = undo_unfinished_placement(working);
    EXPECT_EQ(undone.has_value(), !e.refused);
    // A refused record stays, and with it the working folder, which nothing clears while it is there.
    if (e.refused) {
      EXPECT_TRUE(holds_placement_record(working));
      EXPECT_FALSE(clear_working_folder(working).has_value());
      EXPECT_TRUE(fs::is_directory(working / std::string(kEarlierFilesFolder)));
    } else {
      EXPECT_FALSE(clear_working_folder(working).has_value());
      EXPECT_TRUE(fs::exists(working));
    }
    EXPECT_TRUE(fs::is_empty(sub));
    // The user's notes are where they were, or, taken by an edit that passed for the record's own, kept.
    const fs::path notes = fs::exists(release / "notes.txt") ? release / "notes.txt" : working / "notes.txt";
    EXPECT_EQ(read_text(notes), "the user's notes");
  }
}

// A leftover working folder loses only what its marker names, and the hidden file a writer was filling for
// such a name; anything else stays with the folder, and the reason names it.
TEST_F(NameReleaseFolder, ClearingALeftoverWorkingFolderRemovesOnlyTheFilesItsMarkerNames) {
  const std::vector<std::string> names = {"a.wav", "b.flac"};
  ASSERT_TRUE(write_unfinished_marker(working, names).has_value());
  write_text(working / "a.wav", "new a");
  write_text(working / ".b.flac.Ab12Cd", "half of b");
  write_text(working / "notes.txt", "the user's notes");

  const auto cleared = clear_working_folder(working);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(),
            "it holds notes.txt, which this program cannot show it wrote, so that and the folder stay: move it out, "
            "then export again");
  EXPECT_EQ(entries(working), (std::set<std::string>{std::string(kUnfinishedMarker), "notes.txt"}));
  EXPECT_EQ(read_text(working / "notes.txt"), "the user's notes");

  fs::rename(working / "notes.txt", dir / "notes.txt");
  ASSERT_TRUE(clear_working_folder(working).has_value());
  EXPECT_FALSE(fs::exists(working));
}

// The folder cannot take the release's name (its parent is immutable): the marker is back in the working
// folder, so the next export clears it instead of refusing it as the user's.
TEST_F(NameReleaseFolder, ARenameThatFailsGivesTheWorkingFolderItsMarkerBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may make a folder immutable";
  write_text(working / "a.wav", "new a");
  write_text(working / std::string(kUnfinishedMarker), "marker");
  const auto named = [&] {
    const test::ScopedFileFlag held(dir.path(), test::kImmutable);
    if (held.refusal()) return std::optional<std::expected<void, std::string>>();
    return std::optional(name_release_folder(working, release));
  }();
  if (!named) GTEST_SKIP() << "this file system keeps no immutable flag";
  ASSERT_FALSE(named->has_value());
  EXPECT_EQ(named->error(), failure(working, release, std::errc::operation_not_permitted));
  EXPECT_TRUE(fs::is_regular_file(working / std::string(kUnfinishedMarker)));
  EXPECT_EQ(read_text(working / "a.wav"), "new a");
  EXPECT_FALSE(fs::exists(release));
}

TEST_F(NameReleaseFolder, AFolderInTheWayOfOneNameIsRefusedBeforeAnyMove) {
  fs::create_directory(release);
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) write_text(working / name, std::string("new ") + name);
  write_text(release / "a.wav", "old a");
  fs::create_directory(release / "c.wav");
  write_text(release / "c.wav" / "kept.txt", "kept");

  const auto named = name_release_folder(working, release);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error(), "the release could not be given its name: " + working.string() + " \u2192 " +
                               release.string() + ": " + (release / "c.wav").string() +
                               " is a folder; nothing was moved");
  EXPECT_EQ(entries(working), (std::set<std::string>{"a.wav", "b.wav", "c.wav", "d.wav"}));
  EXPECT_EQ(entries(release), (std::set<std::string>{"a.wav", "c.wav"}));
  EXPECT_EQ(read_text(release / "a.wav"), "old a");
  EXPECT_EQ(read_text(release / "c.wav" / "kept.txt"), "kept");
}

TEST(ReplaceRule, AStickyFolderLetsOnlyTheOwnersOrCapFownerReplace) {
  constexpr uid_t kFolderOwner = 0;
  constexpr uid_t kEntryOwner = 1234;
  constexpr uid_t kOther = 65534;
  struct Case {
    mode_t folder_mode;
    uid_t user;
    bool fowner;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {01777, kOther, false, false},         {01777, kEntryOwner, false, true}, {01777, kFolderOwner, false, true},
      {01777, kOther, true, true},           {0777, kOther, false, true},       {S_IFDIR | 01755, kOther, false, false},
      {S_IFDIR | 0755, kOther, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sticky_rule_allows(c.folder_mode, kFolderOwner, kEntryOwner, c.user, c.fowner), c.allowed)
        << std::oct << c.folder_mode << std::dec << " user " << c.user << " fowner " << c.fowner;
  }
}

// As another user than the owners, in a shared folder (sticky, as /tmp is): a file of one of the names that
// a third user owns stops every move before the first. Needs root to hand the files to other users.
TEST_F(NameReleaseFolder, InASharedFolderAnotherUsersFileIsRefusedBeforeAnyMove) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the files to other users";
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kThirdUser = 1234;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path shared = dir / "shared";
  const fs::path work = shared / "Album (writing\u2026)";
  const fs::path album = shared / "Album";
  for (const fs::path& folder : {shared, album}) {
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  }
  write_text(album / "c.wav", "the third user's c");
  ASSERT_EQ(::chown((album / "c.wav").c_str(), kThirdUser, kThirdUser), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    std::error_code error;
    fs::create_directory(work, error);
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
      std::ofstream(work / name) << "new " << name;
    }
    const auto named = name_release_folder(work, album);
    const std::string text = named ? std::string("named") : named.error();
    const bool sent = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(answer, "the release could not be given its name: " + work.string() + " \u2192 " + album.string() + ": " +
                        (album / "c.wav").string() +
                        " belongs to another user, and in this shared folder only its owner may replace it; nothing "
                        "was moved");
  EXPECT_EQ(entries(work), (std::set<std::string>{"a.wav", "b.wav", "c.wav", "d.wav"}));
  EXPECT_EQ(entries(album), std::set<std::string>{"c.wav"});
  EXPECT_EQ(read_text(album / "c.wav"), "the third user's c");
}

TEST_F(NameReleaseFolder, RefusesWhatCannotBeTheReleaseFolder) {
  write_text(working / "a.wav", "a");

  // A missing working folder: the rename's own error.
  const auto missing = name_release_folder(dir / "gone", release);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), failure(dir / "gone", release, std::errc::no_such_file_or_directory));

  // A file where the release folder should be: refused, even with an empty working folder, where no move
  // would fail and the release would be left without its folder.
  write_text(dir / "file", "a file");
  for (const fs::path& from : {working, dir / "empty"}) {
    fs::create_directories(from);
    const auto file = name_release_folder(from, dir / "file");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), failure(from, dir / "file", std::errc::not_a_directory));
  }
  EXPECT_EQ(read_text(dir / "file"), "a file");

  // Paths that do not end in a folder's own name would steer the rename to another folder.
  fs::create_directory(dir / "sub");
  for (const fs::path& release : {dir / "sub" / "..", dir / "sub" / ".", dir / "sub" / ""}) {
    const auto refused = name_release_folder(working, release);
    ASSERT_FALSE(refused.has_value()) << release;
    EXPECT_EQ(refused.error(), failure(working, release, std::errc::invalid_argument));
  }
  const auto from_parent = name_release_folder(dir / "sub" / "..", release);
  EXPECT_FALSE(from_parent.has_value());

  EXPECT_EQ(entries(working), std::set<std::string>{"a.wav"});
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{working.filename(), "empty", "file", "sub"}));
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST(ShortDisplayNames, ShowTheShortestTailThatTellsPathsApart) {
  using Paths = std::vector<fs::path>;
  struct Case {
    Paths paths;
    Names shown;
  };
  const Case cases[] = {
      {{"/music/a/song.wav"}, {"song.wav"}},
      {{"a/mix/song.wav", "b/mix/song.wav"}, {"a/mix/song.wav", "b/mix/song.wav"}},
      {{"a/mix/song.wav", "b/edit/song.wav"}, {"mix/song.wav", "edit/song.wav"}},
      {{"/x/a.wav", "/x/a.wav"}, {"x/a.wav", "x/a.wav"}},
      {{"/x/a.wav", "/y/b.wav", "/z/a.wav"}, {"x/a.wav", "b.wav", "z/a.wav"}},
      {{"mix/song.wav", "/deep/mix/song.wav"}, {"mix/song.wav", "deep/mix/song.wav"}},
      {{"./a/../b/song.wav", "c/song.wav"}, {"b/song.wav", "c/song.wav"}},
      {{"/a/b/"}, {"b"}},
      {{"/"}, {""}},
      {{}, {}},
      {{"/x/caf\xE9.wav"}, {"caf\xEF\xBF\xBD.wav"}},  // a Latin-1 byte shown as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(short_display_names(c.paths), c.shown);
}

TEST(PathErrorText, NamesTheFileOrTheWholePath) {
  EXPECT_EQ(path_error_text("/music/Song.mp3", "it is an MP3"), "Song.mp3 was not added \u2014 it is an MP3");
  EXPECT_EQ(path_error_text("/", "no file"), "/ was not added \u2014 no file");
  EXPECT_EQ(path_error_text("/x/\xFF.wav", "bad"), "\xEF\xBF\xBD.wav was not added \u2014 bad");
}

}  // namespace
}  // namespace morva

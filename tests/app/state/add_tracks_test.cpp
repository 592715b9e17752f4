/*
 * Tests for adding files to the track list and removing flagged ones. expand_paths first turns
 * folders into their audio files and refuses the whole call for a folder it cannot use. Each
 * file's head is then probed, so non-audio files become flagged entries with the probe's words,
 * and the accepted ones are appended to the model under its lock. The model-level add_tracks
 * overload is driven directly to check the focus, the counters and the discarding of masters. The
 * handle-level calls are driven through App to check the refusals while masters are made or an
 * export writes, the duplicate note, the log lines and the snapshots sent to the sink.
 */
#include "app/state/add_tracks.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/selftest/switches.hpp"
#include "app/state/load_hook.hpp"
#include "app/state/model.hpp"
#include "io/write.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

// These are the refusal sentences shared by add and remove_flagged, so both are compared with the
// same words.
constexpr const char* kMakingSentence = "the masters are being made; the rest of the window waits until they are";
constexpr const char* kExportingSentence = "the export is writing; nothing can be done until it has";
// This is the sample rate of every audio file the tests write.
constexpr double kRate = 44100.0;

// Records only event names and drops their payloads. readouts counts the "readout" events, which
// the tests use as the number of snapshots sent out.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string_view) override {
    const std::lock_guard lock(mutex_);
    events_.emplace_back(event);
  }
  std::size_t readouts() {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "readout"));
  }

 private:
  // Guards events_ so that emit and readouts do not race if emit is called from another thread.
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The self-test switch off, whatever the environment the tests run in.
struct ProbeOn {
  test::ScopedVariable autotest{kSelfTestVariable, nullptr};
  test::ScopedVariable unflag{kSelfTestUnflagVariable, nullptr};
};

// A short 16-bit stereo file of the container.
void write_audio(const fs::path& path, Container container) {
  // Two channels of 64 samples, each with code 100, are just enough for a well-formed file of the
  // container.
  const Codes codes(2, std::vector<std::int32_t>(64, 100));
  ASSERT_TRUE(write_audio_file(path, container, kRate, codes, kWordCode16, std::nullopt).has_value()) << path;
}

void write_text(const fs::path& path, const std::string& text) {
  test::write_bytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// An MPEG-1 layer III frame header and a little of its frame: what the probe reads as MP3.
void write_mp3_head(const fs::path& path) { test::write_bytes(path, {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0, 0, 0, 0, 0}); }

// A RIFF/WAVE head whose chunks lie: the format chunk claims more bytes than the file holds.
void write_lying_wav(const fs::path& path) {
  test::Bytes bytes = test::wav_bytes(test::WavSpec{});
  bytes[16] = 0xFF;  // fmt chunk size
  bytes[17] = 0xFF;
  test::write_bytes(path, bytes);
}

// add_tracks takes strings, so the paths are converted one by one in their order.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& path : paths) out.push_back(path.string());
  return out;
}

std::vector<std::string> file_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& path : paths) out.push_back(path.filename().string());
  return out;
}

std::vector<std::string> track_names(const Model& model) {
  std::vector<std::string> out;
  for (const Track& track : model.tracks) out.push_back(track.path.filename().string());
  return out;
}

// Bundles the state and the sink, and handle() points at both, so the App must outlive any use of
// its handle. model() copies the model under the state's lock, and change() edits it under the
// same lock to set up a scenario.
struct App {
  AppState state;
  RecordingSink sink;
  AppHandle handle() { return AppHandle{&state, &sink}; }
  Model model() { return *state.lock(); }
  void change(const std::function<void(Model&)>& edit) {
    auto guard = state.lock();
    edit(*guard);
  }
};

std::expected<void, std::string> add(App& app, const std::vector<fs::path>& paths) {
  const std::vector<std::string> given = texts(paths);
  return add_tracks(app.handle(), given);
}

Track plain_track(const std::string& path) {
  Track track;
  track.path = path;
  return track;
}

// Has everything the discard rule looks at: the Done state, a master and a target.
Track made_track(const std::string& path) {
  Track track;
  track.path = path;
  track.state = TrackState::Done;
  track.made_master = std::make_shared<const MadeMaster>();
  track.target = Settings{};
  return track;
}

// Only has_masters is set. master_loaded and the other fields keep their defaults.
ListSummary idle_summary(bool has_masters) {
  ListSummary summary;
  summary.has_masters = has_masters;
  return summary;
}

// An entry without a refusal is accepted. refused carries the words and detail that the flagged
// list shows.
ProbedEntry accepted(const std::string& path) { return ProbedEntry{path, std::nullopt}; }
ProbedEntry refused(const std::string& path) {
  return ProbedEntry{path, ProbeRefusal{"not an audio file", "12 bytes; at byte 0: «hello world.»"}};
}

// A folder this process cannot list, when one can be made or found: permission bits stop a plain user;
// as root, a process folder the kernel keeps private may.
std::optional<fs::path> unlistable_folder(const fs::path& scratch) {
  const fs::path locked = scratch / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0);
  for (const fs::path& candidate : {locked, fs::path("/proc/1/map_files")}) {
    if (!fs::is_directory(candidate)) continue;
    DIR* listing = ::opendir(candidate.c_str());
    if (listing == nullptr) return candidate;
    // Some folders open and then refuse to give their entries.
    errno = 0;
    while (::readdir(listing) != nullptr) {
    }
    const bool refused = errno != 0;
    ::closedir(listing);
    if (refused) return candidate;
  }
  // With no such folder, the caller skips its test instead of failing.
  return std::nullopt;
}

// Only regular files directly inside the folder are kept, and only with a wav, flac, aiff, aif or
// aifc extension in any letter case. Left out are .wave, .txt, subfolders, a folder named .wav, a
// symlink and a FIFO. Names are sorted by bytes, so capitals come before lower case. The
// decomposed name ("cafe" then an accent) also comes before the precomposed one, whose fourth byte
// is above 0x7F.
TEST(ExpandPaths, AFolderGivesItsAudioFilesOneLevelDeepSortedByBytes) {
  test::TempDir dir;
  const fs::path folder = dir / "album";
  fs::create_directories(folder / "sub");
  write_audio(folder / "b.wav", Container::Wav);
  write_audio(folder / "A.WAV", Container::Wav);   // capitals: taken, and sorted before lower case
  write_audio(folder / "c.wave", Container::Wav);  // not a readable extension
  write_audio(folder / "d.flac", Container::Flac);
  write_audio(folder / "e.aiff", Container::Aiff);
  write_audio(folder / "f.aif", Container::Aiff);
  write_audio(folder / "g.AIFC", Container::Aiff);
  write_text(folder / "notes.txt", "liner notes");
  write_audio(folder / "sub" / "inner.wav", Container::Wav);  // one level only
  fs::create_directory(folder / "folder.wav");                // a folder, whatever its name
  fs::create_symlink(folder / "b.wav", folder / "link.wav");  // links are left out
  ASSERT_EQ(::mkfifo((folder / "pipe.wav").c_str(), 0600), 0);
  write_audio(folder / "Song.wav", Container::Wav);  // names that differ only in letter case
  write_audio(folder / "song.wav", Container::Wav);
  write_audio(folder / "caf\xC3\xA9.wav", Container::Wav);   // é precomposed
  write_audio(folder / "cafe\xCC\x81.wav", Container::Wav);  // e and a combining acute accent

  const std::vector<std::string> given = {folder.string()};
  const auto expanded = expand_paths(given);
  ASSERT_TRUE(expanded.has_value()) << expanded.error();
  EXPECT_EQ(file_names(*expanded),
            (std::vector<std::string>{"A.WAV", "Song.wav", "b.wav", "cafe\xCC\x81.wav", "caf\xC3\xA9.wav", "d.flac",
                                      "e.aiff", "f.aif", "g.AIFC", "song.wav"}));
  for (const fs::path& path : *expanded) EXPECT_EQ(path.parent_path(), folder);
}

// Anything that is not a folder passes through unchecked, even a missing file or the empty string.
// A folder's files are spliced in at the folder's place in the list.
TEST(ExpandPaths, AnythingButAFolderGoesOnUncheckedAndInOrder) {
  test::TempDir dir;
  const fs::path folder = dir / "two";
  fs::create_directory(folder);
  write_audio(folder / "x.wav", Container::Wav);
  write_audio(folder / "y.wav", Container::Wav);
  const std::vector<std::string> given = {(dir / "missing.mp3").string(), folder.string(), (dir / "notes.txt").string(),
                                          ""};
  const auto expanded = expand_paths(given);
  ASSERT_TRUE(expanded.has_value()) << expanded.error();
  EXPECT_EQ(texts(*expanded),
            (std::vector<std::string>{(dir / "missing.mp3").string(), (folder / "x.wav").string(),
                                      (folder / "y.wav").string(), (dir / "notes.txt").string(), ""}));
}

// Audio one level down does not count. A single folder without usable audio fails the whole call,
// even after a good folder.
TEST(ExpandPaths, AFolderWithoutAudioOrUnlistableRefusesTheWholeCall) {
  test::TempDir dir;
  const fs::path good = dir / "good";
  const fs::path none = dir / "none";
  fs::create_directories(none / "sub");
  fs::create_directory(good);
  write_audio(good / "a.wav", Container::Wav);
  write_text(none / "readme.txt", "text");
  write_audio(none / "sub" / "deep.wav", Container::Wav);

  const std::vector<std::string> given = {good.string(), none.string()};
  EXPECT_EQ(expand_paths(given).error(), none.string() + " holds no audio this reads");
}

TEST(ExpandPaths, AFolderThatCannotBeListedRefusesTheWholeCallWithTheSystemsReason) {
  test::TempDir dir;
  const fs::path good = dir / "good";
  fs::create_directory(good);
  write_audio(good / "a.wav", Container::Wav);
  const std::optional<fs::path> locked = unlistable_folder(dir.path());
  std::optional<std::string> refusal;
  if (locked) {
    const std::vector<std::string> given = {good.string(), locked->string()};
    refusal = expand_paths(given).error();
  }
  ::chmod((dir / "locked").c_str(), 0700);
  if (!locked) GTEST_SKIP() << "no folder here refuses to be listed";
  // The refusal ends with the system's error text for the folder.
  EXPECT_EQ(refusal, "cannot read " + locked->string() + ": Permission denied");
}

// The probe is skipped only when both switches are set and non-empty. An empty value counts as
// unset.
TEST(ProbeSkipped, NeedsBothSwitchesSetAndNotEmpty) {
  const struct {
    const char* autotest;
    const char* unflag;
    bool skipped;
  } cases[] = {
      {nullptr, nullptr, false}, {"1", nullptr, false}, {nullptr, "1", false},
      {"1", "", false},          {"", "1", false},      {"/tmp/self-test", "1", true},
  };
  for (const auto& c : cases) {
    const test::ScopedVariable autotest(kSelfTestVariable, c.autotest);
    const test::ScopedVariable unflag(kSelfTestUnflagVariable, c.unflag);
    EXPECT_EQ(probe_skipped(), c.skipped)
        << (c.autotest ? c.autotest : "unset") << " / " << (c.unflag ? c.unflag : "unset");
  }
}

// Flagged entries must come out in the order the files were given, which the walk below checks
// with a running index. A folder stands for its one audio file. Every track starts Queued with
// nothing analysed, made or tagged, and with a non-empty export base and master stem.
TEST(AddTracks, EachKindOfFileGivenDirectlyIsAddedOrFlaggedWithTheProbesWords) {
  const ProbeOn probe_on;
  test::TempDir dir;
  fs::create_directory(dir / "album");
  write_audio(dir / "album" / "in-folder.wav", Container::Wav);
  write_audio(dir / "a.wav", Container::Wav);
  write_audio(dir / "b.flac", Container::Flac);
  write_audio(dir / "c.aiff", Container::Aiff);
  write_text(dir / "notes.txt", "hello world.");
  write_mp3_head(dir / "song.mp3");
  write_mp3_head(dir / "disguised.wav");
  write_audio(dir / "wav-named.flac", Container::Wav);
  test::write_bytes(dir / "empty.wav", {});
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  fs::create_symlink(dir / "a.wav", dir / "link.wav");
  write_lying_wav(dir / "lying.wav");

  const struct {
    std::string name;
    std::optional<std::string> words;  // none: added as a track
    std::string detail_start;
  } cases[] = {
      {"album", std::nullopt, ""},  // a folder stands for its files
      {"a.wav", std::nullopt, ""},
      {"b.flac", std::nullopt, ""},
      {"c.aiff", std::nullopt, ""},
      {"notes.txt", "not an audio file", "12 bytes; at byte 0: "},
      {"song.mp3", "an MP3 file: Brindlow reads WAV, AIFF and FLAC", "12 bytes; at byte 0: "},
      {"disguised.wav", "an MP3 file: Brindlow reads WAV, AIFF and FLAC", "12 bytes; at byte 0: "},
      {"wav-named.flac", "a WAV file with a .flac name \xE2\x80\x94 rename it .wav", ""},
      {"empty.wav", "the file is empty", "0 bytes"},
      {"pipe.wav", "the file could not be read", "not a file"},  // refused at once, never waited on
      {"missing.wav", "the file could not be read", "cannot open: No such file or directory"},
      {"link.wav", std::nullopt, ""},   // a link given directly is followed
      {"lying.wav", std::nullopt, ""},  // only the head is probed: the make run finds the lie
  };

  App app;
  std::vector<fs::path> paths;
  for (const auto& c : cases) paths.push_back(dir / c.name);
  ASSERT_TRUE(add(app, paths).has_value());

  const Model model = app.model();
  std::vector<std::string> want_tracks;
  std::vector<const FlaggedFile*> flagged;
  for (const FlaggedFile& file : model.flagged) flagged.push_back(&file);
  std::size_t next_flagged = 0;
  for (const auto& c : cases) {
    if (c.name == "album") {
      want_tracks.push_back("in-folder.wav");
    } else if (!c.words) {
      want_tracks.push_back(c.name);
    } else {
      ASSERT_LT(next_flagged, flagged.size()) << c.name;
      const FlaggedFile& file = *flagged[next_flagged++];
      EXPECT_EQ(file.path, dir / c.name);
      EXPECT_EQ(file.words, *c.words) << c.name;
      // rfind with position 0 returning 0 is a starts-with test on the detail.
      EXPECT_EQ(file.detail.rfind(c.detail_start, 0), 0u) << c.name << ": " << file.detail;
    }
  }
  EXPECT_EQ(next_flagged, flagged.size());
  EXPECT_EQ(track_names(model), want_tracks);
  for (const Track& track : model.tracks) {
    EXPECT_EQ(track.state, TrackState::Queued);
    EXPECT_FALSE(track.export_base.empty());
    EXPECT_FALSE(track.master_stem.empty());
    EXPECT_EQ(track.adjustments.loudness_db, 0.0);
    EXPECT_FALSE(track.analysis || track.made_master || track.title || track.artist || track.isrc);
  }
  EXPECT_EQ(model.add_note, "");
  // One add sends exactly one snapshot, however many paths it was given.
  EXPECT_EQ(app.sink.readouts(), 1u);
}

// One probe line comes first. Then comes one line for each flagged file with its words and detail,
// and one for each duplicate.
TEST(AddTracks, TheLogSaysWhatWasProbedAndFlagged) {
  const ProbeOn probe_on;
  test::TempDir dir;
  write_audio(dir / "a.wav", Container::Wav);
  write_text(dir / "notes.txt", "hello world.");
  App app;

  testing::internal::CaptureStderr();
  ASSERT_TRUE(add(app, {dir / "a.wav", dir / "notes.txt", dir / "a.wav"}).has_value());
  const std::string log = testing::internal::GetCapturedStderr();

  const std::vector<std::string> lines = test::untimed_lines(log);
  ASSERT_EQ(lines.size(), 3u) << log;
  const std::string_view probe_head = "[probe] 3 file(s) probed in ";
  const std::string_view probe_tail = " ms, 1 flagged";
  ASSERT_TRUE(lines[0].starts_with(probe_head) && lines[0].ends_with(probe_tail)) << lines[0];
  const std::string milliseconds =
      lines[0].substr(probe_head.size(), lines[0].size() - probe_head.size() - probe_tail.size());
  // Reformatting the parsed number with three decimals must reproduce the text, so the time is
  // printed with exactly three decimals.
  EXPECT_EQ(milliseconds, fmt::format("{:.3f}", std::stod(milliseconds)));
  EXPECT_EQ(lines[1], "[add] flagged " + (dir / "notes.txt").string() +
                          ": not an audio file (12 bytes; at byte 0: «hello world.»)");
  EXPECT_EQ(lines[2], "[add] a.wav is already in the list");
}

// Each add replaces the note with the names of that call's duplicates, or with an empty note if it
// has none.
TEST(AddTracks, FilesAlreadyListedAreNamedInTheNoteAndNotAddedAgain) {
  const ProbeOn probe_on;
  test::TempDir dir;
  const fs::path folder = dir / "album";
  fs::create_directory(folder);
  write_audio(folder / "one.wav", Container::Wav);
  write_audio(folder / "two.wav", Container::Wav);
  write_text(dir / "notes.txt", "text");
  App app;

  // The same file twice in one call: once a track, once a duplicate.
  ASSERT_TRUE(add(app, {folder / "one.wav", folder / "one.wav"}).has_value());
  EXPECT_EQ(track_names(app.model()), (std::vector<std::string>{"one.wav"}));
  EXPECT_EQ(app.model().add_note, "one.wav is already in the list");

  // The folder again, spelled with a doubled separator and a dot: every file of it is already listed.
  ASSERT_TRUE(add(app, {folder}).has_value());
  EXPECT_EQ(track_names(app.model()), (std::vector<std::string>{"one.wav", "two.wav"}));
  EXPECT_EQ(app.model().add_note, "one.wav is already in the list");
  // The "." and the trailing slash lead to the same files, so both files are duplicates, named
  // comma-separated in folder order.
  ASSERT_TRUE(add(app, {dir.path() / "." / "album/"}).has_value());
  EXPECT_EQ(app.model().add_note, "one.wav, two.wav are already in the list");

  // A flagged file offered again stays flagged and is a duplicate; the note is replaced by each add.
  ASSERT_TRUE(add(app, {dir / "notes.txt"}).has_value());
  EXPECT_EQ(app.model().add_note, "");
  // The doubled separator still matches the flagged entry, so the file is a duplicate and is not
  // flagged twice.
  ASSERT_TRUE(add(app, {fs::path(dir.path().string() + "//notes.txt")}).has_value());
  EXPECT_EQ(app.model().add_note, "notes.txt is already in the list");
  EXPECT_EQ(app.model().flagged.size(), 1u);
  EXPECT_EQ(app.model().tracks.size(), 2u);
}

TEST(AddTracks, NamesThatDifferOnlyInCaseOrAccentsAreDifferentFiles) {
  const ProbeOn probe_on;
  test::TempDir dir;
  for (const char* name : {"Song.wav", "song.wav", "caf\xC3\xA9.wav", "cafe\xCC\x81.wav"})
    write_audio(dir / name, Container::Wav);
  App app;
  ASSERT_TRUE(add(app, {dir.path()}).has_value());
  EXPECT_EQ(track_names(app.model()),
            (std::vector<std::string>{"Song.wav", "cafe\xCC\x81.wav", "caf\xC3\xA9.wav", "song.wav"}));
  EXPECT_EQ(app.model().add_note, "");
}

// The folder refusal comes before any probing, so nothing is logged and the model's list counter
// and snapshot count stay at zero.
TEST(AddTracks, AnEmptyFolderRefusesTheCallAndChangesNothing) {
  const ProbeOn probe_on;
  test::TempDir dir;
  const fs::path good = dir / "good";
  const fs::path bare = dir / "bare";
  fs::create_directories(bare / "sub");
  fs::create_directory(good);
  write_audio(good / "a.wav", Container::Wav);
  write_text(bare / "notes.txt", "text");
  App app;

  testing::internal::CaptureStderr();
  EXPECT_EQ(add(app, {good, bare}).error(), bare.string() + " holds no audio this reads");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // not even the probe line
  const Model model = app.model();
  EXPECT_TRUE(model.tracks.empty());
  EXPECT_EQ(model.list_counter, 0u);
  EXPECT_EQ(app.sink.readouts(), 0u);
}

// With both switches set, nothing is probed. A text file and a missing file both become tracks,
// and the probe line still counts 2 files with 0 flagged.
TEST(AddTracks, WithTheSelfTestSwitchEveryFileBecomesATrackUnprobed) {
  test::TempDir dir;
  write_text(dir / "notes.txt", "not audio");
  const test::ScopedVariable autotest(kSelfTestVariable, dir.path().c_str());
  const test::ScopedVariable unflag(kSelfTestUnflagVariable, "1");
  App app;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(add(app, {dir / "notes.txt", dir / "missing.wav"}).has_value());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("2 file(s) probed in "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms, 0 flagged (MORVA_AUTOTEST_UNFLAG: the probe is skipped)\n"), std::string::npos) << log;
  EXPECT_EQ(track_names(app.model()), (std::vector<std::string>{"notes.txt", "missing.wav"}));
  EXPECT_TRUE(app.model().flagged.empty());
}

// The focus after adding, over the model's own fields.
TEST(AddTracksBody, TheFocusGoesToANewTrackOnlyWhenNothingIsLoadedAndTheFocusIsFreeOrFailed) {
  const struct {
    const char* name;
    std::size_t tracks_before;
    std::optional<std::size_t> focused;
    bool focused_failed;
    bool loaded;
    std::vector<ProbedEntry> entries;
    std::optional<std::size_t> want;
  } cases[] = {
      {"empty list", 0, std::nullopt, false, false, {accepted("/m/new.wav")}, 0},
      {"free focus, nothing loaded", 2, std::nullopt, false, false, {accepted("/m/new.wav")}, 2},
      {"focused and loaded", 2, 1, false, true, {accepted("/m/new.wav")}, 1},
      {"focused, not loaded", 2, 1, false, false, {accepted("/m/new.wav")}, 1},
      {"focused failed track", 2, 0, true, false, {accepted("/m/new.wav"), accepted("/m/new2.wav")}, 2},
      {"focused failed track, loaded", 2, 0, true, true, {accepted("/m/new.wav")}, 0},
      {"free focus, loaded, new track", 2, std::nullopt, false, true, {accepted("/m/new.wav")}, 0},
      {"only flagged, free focus", 2, std::nullopt, false, false, {refused("/m/notes.txt")}, 0},
      {"only flagged, empty list", 0, std::nullopt, false, false, {refused("/m/notes.txt")}, std::nullopt},
      {"only a duplicate, focused failed", 2, 1, true, false, {accepted("/m/t0.wav")}, 1},
  };
  for (const auto& c : cases) {
    Model model;
    for (std::size_t i = 0; i < c.tracks_before; ++i) model.tracks.push_back(plain_track(fmt::format("/m/t{}.wav", i)));
    model.focused = c.focused;
    if (c.focused_failed) model.tracks[*c.focused].state = TrackState::Failed;
    if (c.loaded) model.loaded = LoadedSelection{};
    ASSERT_TRUE(add_tracks(model, idle_summary(false), c.entries).has_value()) << c.name;
    EXPECT_EQ(model.focused, c.want) << c.name;
  }
}

TEST(AddTracksBody, CountersAndDiscardsFollowWhatWasAppended) {
  const struct {
    const char* name;
    bool masters;
    std::vector<ProbedEntry> entries;
    bool discarded;
  } cases[] = {
      {"a track, no masters", false, {accepted("/m/new.wav")}, false},
      {"a track, masters made", true, {accepted("/m/new.wav")}, true},
      {"only flagged, masters made", true, {refused("/m/notes.txt")}, false},
      {"only a duplicate, masters made", true, {accepted("/m/made.wav")}, false},
      {"nothing at all", true, {}, false},
  };
  for (const auto& c : cases) {
    Model model;
    model.tracks.push_back(c.masters ? made_track("/m/made.wav") : plain_track("/m/made.wav"));
    model.tracks.back().adjustments.loudness_db = 1.5;
    model.release_level = -14.0;
    model.error = "an earlier failure";
    const std::uint64_t list_before = model.list_counter;
    const std::uint64_t change_before = model.change_counter;

    testing::internal::CaptureStderr();
    ASSERT_TRUE(add_tracks(model, idle_summary(c.masters), c.entries).has_value()) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();

    // list_counter rises by one on every add, even one that appends nothing, and by two when
    // masters are discarded. change_counter rises only on a discard. A discard needs both an
    // appended track and masters. It empties made_master, sets the track back to Queued and clears
    // release_level, but keeps the user's adjustments. error is cleared in every case.
    EXPECT_EQ(model.list_counter - list_before, c.discarded ? 2u : 1u) << c.name;
    EXPECT_EQ(model.change_counter - change_before, c.discarded ? 1u : 0u) << c.name;
    EXPECT_EQ(model.tracks[0].made_master == nullptr, !c.masters || c.discarded) << c.name;
    EXPECT_EQ(model.tracks[0].state, c.masters && !c.discarded ? TrackState::Done : TrackState::Queued) << c.name;
    EXPECT_EQ(model.release_level.has_value(), !c.discarded) << c.name;
    EXPECT_EQ(model.tracks[0].adjustments.loudness_db, 1.5) << c.name;  // the user's changes stay
    EXPECT_EQ(model.error, std::nullopt) << c.name;
    EXPECT_EQ(log.find("the list changed with masters made: the masters are discarded\n") != std::string::npos,
              c.discarded)
        << c.name << ": " << log;
  }
}

// A loaded master counts as a master made: the discard empties loaded->master but keeps the
// selection, so the focus stays on 0.
TEST(AddTracksBody, AMasterLoadedForListeningCountsAsAMasterMade) {
  Model model;
  model.tracks.push_back(plain_track("/m/a.wav"));
  model.focused = 0;
  model.loaded = LoadedSelection{};
  model.loaded->master = std::make_shared<const MadeMaster>();
  ListSummary summary = idle_summary(true);
  summary.master_loaded = true;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(add_tracks(model, summary, std::vector<ProbedEntry>{accepted("/m/b.wav")}).has_value());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(model.change_counter, 1u);
  ASSERT_TRUE(model.loaded.has_value());
  EXPECT_EQ(model.loaded->master, nullptr);
  EXPECT_EQ(model.focused, 0u);  // still loaded: the focus stays
}

// When both flags are set, the making sentence wins. A refusal leaves the tracks, the counter, the
// error and the snapshot count as they were.
TEST(AddTracks, RefusedWhileMastersAreMadeOrAnExportWrites) {
  const ProbeOn probe_on;
  test::TempDir dir;
  write_audio(dir / "a.wav", Container::Wav);
  const struct {
    bool making;
    bool exporting;
    const char* sentence;
  } cases[] = {{true, false, kMakingSentence}, {false, true, kExportingSentence}, {true, true, kMakingSentence}};
  for (const auto& c : cases) {
    App app;
    app.change([&](Model& model) {
      model.tracks.push_back(made_track("/m/made.wav"));
      model.making = c.making;
      model.exporting = c.exporting;
      model.error = "kept";
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(add(app, {dir / "a.wav"}).error(), c.sentence);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("1 file(s) probed"), std::string::npos) << log;  // the probe ran before the lock
    const Model model = app.model();
    EXPECT_EQ(model.tracks.size(), 1u);
    EXPECT_NE(model.tracks[0].made_master, nullptr);
    EXPECT_EQ(model.list_counter, 0u);
    EXPECT_EQ(model.error, "kept");
    EXPECT_EQ(app.sink.readouts(), 0u);
  }
}

// A hook records any load that starts. The previous hook is put back, so later tests see the hook
// they expect. The new track takes the focus, but no load starts and change_counter stays at 0.
TEST(AddTracks, OpenFileAddsOnePathAndNoLoadStarts) {
  const ProbeOn probe_on;
  test::TempDir dir;
  write_audio(dir / "a.wav", Container::Wav);
  std::vector<std::size_t> loads;
  StartLoadHook previous =
      set_start_load_hook([&](const AppHandle&, std::size_t index) -> std::expected<void, std::string> {
        loads.push_back(index);
        return {};
      });
  App app;
  ASSERT_TRUE(open_file(app.handle(), (dir / "a.wav").string()).has_value());
  set_start_load_hook(std::move(previous));
  EXPECT_EQ(track_names(app.model()), (std::vector<std::string>{"a.wav"}));
  EXPECT_EQ(app.model().focused, 0u);
  EXPECT_TRUE(loads.empty());  // the focus a new track gets loads nothing
  EXPECT_EQ(app.model().change_counter, 0u);
}

// Removing by index keeps the order of the rest, clears error, logs the file name and sends a
// snapshot. It never moves list_counter.
TEST(RemoveFlagged, DropsTheEntryOrNothingAndAlwaysSendsASnapshot) {
  App app;
  app.change([](Model& model) {
    model.flagged = {FlaggedFile{"/m/a.txt", "not an audio file", ""}, FlaggedFile{"/m/b.mp3", "mp3", ""},
                     FlaggedFile{"/m/c.txt", "not an audio file", ""}};
    model.error = "an earlier failure";
  });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(remove_flagged(app.handle(), 1).has_value());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::untimed_lines(log), (std::vector<std::string>{"[add] the flagged b.mp3 removed"})) << log;
  Model model = app.model();
  ASSERT_EQ(model.flagged.size(), 2u);
  EXPECT_EQ(model.flagged[0].path, "/m/a.txt");
  EXPECT_EQ(model.flagged[1].path, "/m/c.txt");
  EXPECT_EQ(model.error, std::nullopt);
  EXPECT_EQ(app.sink.readouts(), 1u);

  // After the first removal two entries remain, so index 2 is past the end: nothing changes, but a
  // snapshot is still sent.
  ASSERT_TRUE(remove_flagged(app.handle(), 2).has_value());  // past the end: no change, no error
  EXPECT_EQ(app.model().flagged.size(), 2u);
  EXPECT_EQ(app.sink.readouts(), 2u);
  EXPECT_EQ(app.model().list_counter, 0u);
}

// Either flag refuses the removal, with its own sentence, and leaves the entry, the error and the
// snapshot count untouched.
TEST(RemoveFlagged, RefusedWhileMastersAreMadeOrAnExportWrites) {
  for (const auto& [making, sentence] : {std::pair{true, kMakingSentence}, std::pair{false, kExportingSentence}}) {
    App app;
    app.change([&](Model& model) {
      model.flagged = {FlaggedFile{"/m/a.txt", "not an audio file", ""}};
      model.making = making;
      model.exporting = !making;
      model.error = "kept";
    });
    EXPECT_EQ(remove_flagged(app.handle(), 0).error(), sentence);
    EXPECT_EQ(app.model().flagged.size(), 1u);
    EXPECT_EQ(app.model().error, "kept");
    EXPECT_EQ(app.sink.readouts(), 0u);
  }
}

}  // namespace
}  // namespace morva

// The window's export end to end: a release of generated tracks written for real and read back by
// independent readers (flac, ffprobe, metaflac), the request's refusals word for word, the "EXISTS"
// answer and overwriting, a failed track, the panic guard, and an export cut off by SIGKILL in another
// process, whose unfinished folder the next export clears.
#include "app/jobs/export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/engine/busy_words.hpp"
#include "app/engine/memory.hpp"
#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/export_folder.hpp"
#include "app/jobs/export_request.hpp"
#include "app/jobs/worker.hpp"
#include "app/selftest/close_legs.hpp"
#include "app/shell/page_log.hpp"
#include "app/state/list_summary.hpp"
#include "app/state/release_data.hpp"
#include "app/state/state.hpp"
#include "support/changed_files.hpp"
#include "support/images.hpp"
#include "support/input_files.hpp"
#include "support/lasting_app.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_variable.hpp"

// Declared here so start_child can copy this process's environment, minus a few prefixes, into the
// spawned child.
extern char** environ;

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::RecordingSink;

// The rate and length of every generated mix; kRate is also each Track's source_rate, so a 24-48
// row is skipped for every track as a raise of the sample rate, which the first test checks.
constexpr double kRate = 44100.0;
constexpr double kSeconds = 3.0;
// With the album set to this, default_release_folder names the release folder after it, and the
// first test asserts the two are equal.
constexpr std::string_view kAlbum = "Night Drive";
// Names the folder the killed child works in; set only for the child.
constexpr const char* kChildVariable = "MORVA_TEST_EXPORT_CHILD";

// One generated source, with its master held by shared_ptr so every model built from it points at
// the same master rather than rendering it again.
struct MadeTrack {
  fs::path path;
  std::shared_ptr<const MadeMaster> master;
  AnalysedTrack analysis;
};

// All tracks are mastered for one target; release_model takes its lufs_i as the release level, so
// the expected target lines and landing sentences quote this number.
struct MadeTracks {
  Settings target;
  std::vector<MadeTrack> tracks;
};

// `count` generated mixes written into `folder`, each mastered for the streaming profile.
MadeTracks make_tracks(const fs::path& folder, std::size_t count) {
  // EXPECT rather than ASSERT throughout: gtest's ASSERT macros return from the function, and this
  // one returns a value.
  MadeTracks made;
  auto target = build_target(TargetMode::Profile, Profile::Streaming, nullptr);
  EXPECT_TRUE(target.has_value());
  made.target = *target;
  for (std::size_t i = 0; i < count; ++i) {
    // Files are named "mix 1.wav", "mix 2.wav" and so on; later refusals quote these names, e.g.
    // "mix 2.wav needs about ...".
    const fs::path path = folder / fmt::format("mix {}.wav", i + 1);
    // The last three arguments change with i so that no two mixes are generated from the same
    // arguments.
    test::write_mix_wav(path, kRate, kSeconds, 40 + i, 0.25 + 0.1 * static_cast<double>(i), 0.5);
    auto held = read_and_analyse_track(path);
    EXPECT_TRUE(held.has_value()) << held.error();
    auto master = render_track_master_quietly(held->audio, made.target);
    EXPECT_TRUE(master.has_value());
    // The analysis is copied into each MadeTrack; release_model copies it again into every Track
    // it builds.
    made.tracks.push_back({path, std::make_shared<const MadeMaster>(std::move(master->track)), analysed_track(*held)});
  }
  return made;
}

// A list of made tracks ready to export: the album named, the release level set at the target.
Model release_model(const MadeTracks& made) {
  Model model;
  model.profile = Profile::Streaming;
  model.metadata.album = std::string(kAlbum);
  model.metadata.album_artist = "The Band";
  model.metadata.year = "2024";
  // The release level equals the mastering target, so the release is exported at the level its
  // masters were made for.
  model.release_level = made.target.lufs_i;
  // One worker: tracks run in list order, and a failure stops every later track before it starts,
  // which several tests below rely on.
  model.jobs = 1;
  for (std::size_t i = 0; i < made.tracks.size(); ++i) {
    Track track;
    // Every track starts as Done with a master; the refusal cases change this state to reach each
    // sentence.
    track.state = TrackState::Done;
    track.path = made.tracks[i].path;
    // The stem of every file the track writes, e.g. "01 Song 1 master" gives "01 Song 1 master
    // 24-44.1.flac".
    track.export_base = fmt::format("{:02} Song {} master", i + 1, i + 1);
    track.title = fmt::format("Song {}", i + 1);
    track.made_master = made.tracks[i].master;
    track.analysis = made.tracks[i].analysis;
    track.target = made.target;
    // Every source is 44.1 kHz, so only the 44.1 kHz rows are written and the 24-48 row is listed
    // as skipped.
    track.source_rate = kRate;
    model.tracks.push_back(std::move(track));
  }
  return model;
}

ExportJson request_into(const fs::path& dir, std::vector<std::string> rows, std::vector<std::string> containers,
                        bool overwrite = false) {
  // overwrite defaults to false, so a destination that is already there gets the "EXISTS" answer
  // instead of being written over.
  return ExportJson{dir.string(), std::move(rows), std::move(containers), false, overwrite};
}

// The position of the `nth` "export-done" (from 1) among the events, or none yet.
std::optional<std::size_t> done_position(const RecordingSink::Events& events, std::size_t nth) {
  // Counts only "export-done" events. For [progress, done, readout, progress, done] and nth 2 the
  // answer is 4, and for nth 3 it is none.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].first == "export-done" && ++seen == nth) return i;
  return std::nullopt;
}

// The payload of the `nth` "export-done" (from 1), once it has come together with the snapshot the job
// sends after it as its last act: a test that ends sooner would race the job's last send.
nlohmann::json wait_for_done(RecordingSink& sink, std::size_t nth = 1) {
  // Waits until the nth done has a "readout" at or after it; a readout sent after an earlier
  // export's done does not count, so a second export is not taken as finished too soon.
  EXPECT_TRUE(sink.wait_until([nth](const RecordingSink::Events& events) {
    const std::optional<std::size_t> done = done_position(events, nth);
    return done && std::any_of(events.begin() + static_cast<std::ptrdiff_t>(*done), events.end(),
                               [](const auto& event) { return event.first == "readout"; });
  }));
  // The events are read again after the wait, since the predicate's copy is not kept. If the wait
  // ran out with no nth done, an empty JSON value is returned.
  const RecordingSink::Events events = sink.events();
  const std::optional<std::size_t> done = done_position(events, nth);
  return done ? nlohmann::json::parse(events[*done].second) : nlohmann::json();
}

// Only the folder's direct entries, by name; a set, so comparisons ignore the order the directory
// gives.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::vector<std::string> texts_of(const nlohmann::json& array) {
  std::vector<std::string> texts;
  for (const auto& value : array) texts.push_back(value.get<std::string>());
  return texts;
}

std::string contents_of(const fs::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The sibling folder an export writes into before the release gets its final name, e.g. "Night
// Drive (writing…)"; tests use it to find what a failed or killed export left.
fs::path working_folder_of(const fs::path& dir, std::string_view release) {
  return dir / fmt::format("{} (writing\u2026)", release);
}

// Three tracks made once for the whole suite.
class ExportRelease : public testing::Test {
 protected:
  // Generating, analysing and mastering three tracks is done once per suite; the objects are kept
  // behind static pointers and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    inputs_ = new test::TempDir;
    made_ = new MadeTracks(make_tracks(inputs_->path(), 3));
  }
  static void TearDownTestSuite() {
    delete made_;
    delete inputs_;
  }

  // A fresh output directory per test, so no export sees what another test wrote.
  test::TempDir out_;
  static test::TempDir* inputs_;
  static MadeTracks* made_;
};

test::TempDir* ExportRelease::inputs_ = nullptr;
MadeTracks* ExportRelease::made_ = nullptr;

TEST_F(ExportRelease, ThreeTracksWriteExactlyThePlannedFilesIntoTheReleaseFolder) {
  // The test fails, rather than skips, when any of the three outside readers is not installed.
  ASSERT_TRUE(test::have_program("flac") && test::have_program("metaflac") && test::have_program("ffprobe"));
  Model model = release_model(*made_);
  // A PNG cover makes the export write a cover file beside the audio as well as putting the
  // picture in the FLAC tags.
  set_cover(model, CoverFile{"front.png", test::python_png(32, 32), std::string(kPngMime)});
  const std::string release = default_release_folder(model);
  ASSERT_EQ(release, kAlbum);
  auto lasting = test::lasting_app(std::move(model));

  const std::vector<std::string> rows = {"16-44.1", "24-44.1", "24-48"};
  const std::vector<std::string> containers = {"wav", "flac"};
  // The plan is taken before the export from the same rows and containers, so the written files
  // can be compared with what the page would have listed.
  auto planned = release_export_names(lasting.state, rows, containers, false);
  ASSERT_TRUE(planned.has_value());

  const fs::path dir = out_ / "exports";
  // export_release only accepts the request; the files are written by a job, so the test waits for
  // its done event.
  ASSERT_TRUE(export_release(lasting.handle, request_into(dir, rows, containers)).has_value());
  const nlohmann::json done = wait_for_done(lasting.sink);

  const fs::path final_folder = dir / release;
  EXPECT_TRUE(done["ok"].get<bool>()) << done.dump();
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_TRUE(done["mp3"].is_null());
  EXPECT_EQ(done["folder"], release);
  // The release target is quoted with two decimals.
  EXPECT_EQ(done["target_line"], fmt::format("release target {:.2f} LUFS", made_->target.lufs_i));
  // Track by track as each report lists its files: the cover goes with the first track.
  std::vector<std::string> written_order = planned->names;
  const auto cover = std::find(written_order.begin(), written_order.end(), fmt::format("{}.png", release));
  ASSERT_NE(cover, written_order.end());
  std::rotate(written_order.begin() + 4, cover, cover + 1);
  EXPECT_EQ(texts_of(done["written"]), written_order);
  EXPECT_EQ(texts_of(done["skipped"]), planned->skipped);
  // Three skipped entries: each track's 24-48 row, since no 44.1 kHz source is raised to 48 kHz.
  ASSERT_EQ(planned->skipped.size(), 3u);
  EXPECT_EQ(planned->skipped[0],
            "01 Song 1 master \u2014 24-bit / 48 kHz: the source is 44.1 kHz, and the export does not raise the sample "
            "rate");

  // Every planned file and nothing else; no working folder, no marker.
  const std::set<std::string> expected(planned->names.begin(), planned->names.end());
  // The release folder holds exactly the planned files; the destination holds only that folder, so
  // neither the working folder nor the destination lock's file is left once the job ends.
  ASSERT_TRUE(fs::is_directory(final_folder));
  EXPECT_EQ(entries_of(final_folder), expected);
  EXPECT_EQ(entries_of(dir), std::set<std::string>{release});
  EXPECT_TRUE(expected.contains(fmt::format("{} report.txt", release)));
  EXPECT_TRUE(expected.contains(fmt::format("{}.png", release)));
  const std::string sheet = contents_of(final_folder / fmt::format("{} report.txt", release));
  for (const std::string& text :
       std::vector<std::string>{"Night Drive", "Song 1", "Song 2", "Song 3", fmt::format("{}.png", release)})
    EXPECT_NE(sheet.find(text), std::string::npos) << text << " in\n" << sheet;
  // With several tracks the landing sentence opens with the track count and the level to one
  // decimal, and closes with the report's full path.
  const std::string landing = done["landing"].get<std::string>();
  EXPECT_TRUE(
      landing.starts_with(fmt::format("3 tracks at {:.1f} LUFS. The loudest and quietest are ", made_->target.lufs_i)))
      << landing;
  EXPECT_TRUE(landing.ends_with(fmt::format("The report: {}", (final_folder / (release + " report.txt")).string())))
      << landing;

  // flac checks every FLAC file in one run; ffprobe reads one file of each container.
  std::string flac_files;
  // One flac run tests all FLAC files; each path is shell-quoted because the names contain spaces.
  for (const std::string& name : planned->names)
    if (name.ends_with(".flac")) flac_files += " " + test::shell_quote((final_folder / name).string());
  const auto tested = test::run_command("flac -t -s" + flac_files);
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  // One file of each container is probed: every written row is 44.1 kHz, and the generated mixes
  // are stereo.
  for (const std::string name : {"03 Song 3 master 16-44.1.wav", "01 Song 1 master 24-44.1.flac"}) {
    const auto probe = test::ffprobe_stream(final_folder / name);
    EXPECT_EQ(probe.at("sample_rate"), "44100") << name;
    EXPECT_EQ(probe.at("channels"), "2") << name;
  }
  // The tags check that ARTIST falls back to the album artist when a track has none, and that a
  // multi-track release numbers its tracks.
  const fs::path tagged = final_folder / "02 Song 2 master 24-44.1.flac";
  const auto tags = test::run_command("metaflac --export-tags-to=- " + test::shell_quote(tagged.string()));
  ASSERT_EQ(tags.exit_code, 0) << tags.output;
  for (const std::string line :
       {"TITLE=Song 2", "ARTIST=The Band", "ALBUM=Night Drive", "ALBUMARTIST=The Band", "TRACKNUMBER=2"})
    EXPECT_NE(tags.output.find(line), std::string::npos) << line << " in\n" << tags.output;
  // The cover is also embedded as a FLAC picture block with its PNG type.
  const auto picture = test::run_command("metaflac --list --block-type=PICTURE " + test::shell_quote(tagged.string()));
  EXPECT_NE(picture.output.find("MIME type: image/png"), std::string::npos) << picture.output;

  // The progress: each track announced once, in job order for one worker; every file before and after.
  std::vector<std::string> announced;
  std::size_t files_done = 0;
  // Every progress event here has a null row; a "track" event names the stem once as its track
  // starts, and a "file" event with done true marks one finished file.
  for (const auto& [name, payload] : lasting.sink.events()) {
    if (name != "export-progress") continue;
    const auto progress = nlohmann::json::parse(payload);
    EXPECT_TRUE(progress["row"].is_null());
    if (progress["kind"] == "track") announced.push_back(progress["name"]);
    if (progress["kind"] == "file" && progress["done"].get<bool>()) ++files_done;
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"01 Song 1 master", "02 Song 2 master", "03 Song 3 master"}));
  EXPECT_EQ(files_done, 12u);  // two rows in two containers, three tracks

  {
    // After success the flag is cleared, the finished folder is remembered for "show folder", and
    // every track records the loudness, peak and gain it landed with.
    auto guard = lasting.state.lock();
    EXPECT_FALSE(guard->exporting);
    EXPECT_EQ(guard->last_export_folder, final_folder);
    EXPECT_FALSE(guard->error.has_value());
    for (const Track& track : guard->tracks) {
      EXPECT_TRUE(track.landed_lufs.has_value());
      EXPECT_TRUE(track.landed_dbtp.has_value());
      EXPECT_TRUE(track.export_gain_db.has_value());
    }
  }

  // The same again: the release folder is there, so the page is asked first; with overwrite it is written
  // over and holds the same files.
  EXPECT_EQ(export_release(lasting.handle, request_into(dir, rows, containers)).error(),
            fmt::format("EXISTS\n{}  (a folder of that name is already there)", final_folder.string()));
  ASSERT_TRUE(export_release(lasting.handle, request_into(dir, rows, containers, true)).has_value());
  // The first export's done and readout are already in the sink, so this waits for the second
  // done.
  const nlohmann::json again = wait_for_done(lasting.sink, 2);
  EXPECT_TRUE(again["ok"].get<bool>()) << again.dump();
  EXPECT_EQ(entries_of(final_folder), expected);
  EXPECT_EQ(entries_of(dir), std::set<std::string>{release});
}

TEST_F(ExportRelease, OneTrackWritesStraightIntoTheFolderAndListsWhatItWouldReplace) {
  // A one-track release reusing the suite's shared master, so nothing is rendered again.
  MadeTracks one{made_->target, {made_->tracks[0]}};
  auto lasting = test::lasting_app(release_model(one));
  // With one track the files go straight into the chosen directory, with no release folder inside
  // it.
  const fs::path dir = out_.path();
  // Differs from a planned name only in the case of its ASCII letters.
  std::ofstream(dir / "01 SONG 1 MASTER 24-44.1.WAV") << "kept";
  std::ofstream(dir / "unrelated.txt") << "kept";

  const std::vector<std::string> rows = {"24-44.1"};
  // For loose files the answer lists the clashing file names instead of a folder; the AIFF name
  // clashes with nothing and is not listed.
  EXPECT_EQ(export_release(lasting.handle, request_into(dir, rows, {"wav", "aiff"})).error(),
            "EXISTS\n01 Song 1 master 24-44.1.wav");
  {
    auto guard = lasting.state.lock();
    EXPECT_FALSE(guard->exporting);
  }
  // Overwrite writes both files; the differently cased file and the unrelated file are still there
  // afterwards, as the entry list shows.
  ASSERT_TRUE(export_release(lasting.handle, request_into(dir, rows, {"wav", "aiff"}, true)).has_value());
  const nlohmann::json done = wait_for_done(lasting.sink);
  EXPECT_TRUE(done["ok"].get<bool>()) << done.dump();
  EXPECT_EQ(texts_of(done["written"]),
            (std::vector<std::string>{"01 Song 1 master 24-44.1.wav", "01 Song 1 master 24-44.1.aiff"}));
  EXPECT_EQ(entries_of(dir), (std::set<std::string>{"01 SONG 1 MASTER 24-44.1.WAV", "unrelated.txt",
                                                    "01 Song 1 master 24-44.1.wav", "01 Song 1 master 24-44.1.aiff"}));
  // A single track reports a track target rather than a release target.
  EXPECT_EQ(done["target_line"], fmt::format("track target {:.2f} LUFS", made_->target.lufs_i));
  EXPECT_TRUE(done["landing"].get<std::string>().starts_with("The master measures ")) << done["landing"];
  // One track gets the measurement sentence and no report: neither the sentence nor the folder
  // mentions a report file.
  EXPECT_EQ(done["landing"].get<std::string>().find("The report"), std::string::npos);
  // The folder reported is the name of the directory written into.
  EXPECT_EQ(done["folder"], dir.filename().string());
  const auto probe = test::ffprobe_stream(dir / "01 Song 1 master 24-44.1.aiff");
  EXPECT_EQ(probe.at("sample_rate"), "44100");
}

TEST_F(ExportRelease, AFailedTrackStopsTheRestAndItsFolderIsClearedByTheNextExport) {
  Model model = release_model(*made_);
  // A FLAC-only export writes no cover file: the picture is in the tags.
  set_cover(model, CoverFile{"front.png", test::python_png(8, 8), std::string(kPngMime)});
  const fs::path missing = out_ / "gone.wav";
  // The second track now points at a file that does not exist, so it fails when the export reads
  // it, after the first track is done.
  model.tracks[1].path = missing;
  const std::string release = default_release_folder(model);
  auto lasting = test::lasting_app(std::move(model));
  const fs::path dir = out_ / "exports";
  const fs::path working = working_folder_of(dir, release);

  // FLAC only, so the first track's one file is the whole of what is written before the failure.
  ASSERT_TRUE(export_release(lasting.handle, request_into(dir, {"24-44.1"}, {"flac"})).has_value());
  const nlohmann::json done = wait_for_done(lasting.sink);
  // The read error is taken from the reader itself, so the expected sentence does not fix its
  // wording.
  const std::string read_error = read_and_analyse_track(missing).error();
  const std::string error = fmt::format(
      "02 Song 2 master: {}. What was written is in \u201c{} (writing\u2026)\u201d; it is not the finished release.",
      read_error, release);
  EXPECT_FALSE(done["ok"].get<bool>());
  EXPECT_EQ(done["error"], error);
  // A failed export reports no folder, and the release folder never gets its name.
  EXPECT_EQ(done["folder"], "");
  // One worker: the first track was written, the third never started; no sheet.
  EXPECT_EQ(texts_of(done["written"]), std::vector<std::string>{"01 Song 1 master 24-44.1.flac"});
  EXPECT_FALSE(fs::exists(dir / release));
  // The working folder keeps the written file beside the unfinished marker; the marker is what
  // lets the next export treat it as its own leftover and remove it.
  EXPECT_EQ(entries_of(working),
            (std::set<std::string>{"01 Song 1 master 24-44.1.flac", std::string(kUnfinishedMarker)}));
  {
    auto guard = lasting.state.lock();
    EXPECT_FALSE(guard->exporting);
    EXPECT_EQ(guard->error, error);
    EXPECT_FALSE(guard->last_export_folder.has_value());
    // Only the track that was written gets landed values; the failed one and the one never started
    // have none.
    EXPECT_TRUE(guard->tracks[0].landed_lufs.has_value());
    EXPECT_FALSE(guard->tracks[1].landed_lufs.has_value());
    EXPECT_FALSE(guard->tracks[2].landed_lufs.has_value());
    // The path is restored under the state lock so the next export reads a real source.
    guard->tracks[1].path = made_->tracks[1].path;
  }

  // Same release into the same directory: the marked working folder from the failed run is
  // cleared, and this export finishes into the release folder.
  ASSERT_TRUE(export_release(lasting.handle, request_into(dir, {"24-44.1"}, {"flac"})).has_value());
  const nlohmann::json again = wait_for_done(lasting.sink, 2);
  EXPECT_TRUE(again["ok"].get<bool>()) << again.dump();
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(entries_of(dir / release),
            (std::set<std::string>{"01 Song 1 master 24-44.1.flac", "02 Song 2 master 24-44.1.flac",
                                   "03 Song 3 master 24-44.1.flac", fmt::format("{} report.txt", release)}));
}

// A source changed after its analysis is not mastered: the export names it and writes none of its files; with
// one worker the later track never starts, and no release folder gets its name. What leaves a source's sound as
// it was (its permissions, a new hard link, its access time) does not stop the export: every file is written.
TEST(ExportChangedSource, OnlyASourceWhoseSoundIsKeptIsWritten) {
  // Each case changes the first track's source in its own way; sound_kept tells whether the case
  // leaves the audio as analysed.
  for (const test::SourceCase& c :
       test::source_cases({test::SourceChange::RewrittenInPlace, test::SourceChange::ReplacedByRename})) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "inputs");
    // New tracks per case, since each case alters its first source on disk.
    const MadeTracks made = make_tracks(dir / "inputs", 2);
    Model model = release_model(made);
    const std::string release = default_release_folder(model);
    auto lasting = test::lasting_app(std::move(model));
    const fs::path changed = made.tracks[0].path;
    // The change happens after analysis and before the export, which is where the export must
    // notice it.
    ASSERT_NO_FATAL_FAILURE(c.apply(changed));

    const fs::path out = dir / "out";
    ASSERT_TRUE(export_release(lasting.handle, request_into(out, {"24-44.1"}, {"wav"})).has_value());
    const nlohmann::json done = wait_for_done(lasting.sink);
    // When the sound is kept the export is not stopped: both tracks and the report are written.
    if (c.sound_kept) {
      EXPECT_TRUE(done["ok"].get<bool>()) << done.dump();
      EXPECT_EQ(entries_of(out / release),
                (std::set<std::string>{"01 Song 1 master 24-44.1.wav", "02 Song 2 master 24-44.1.wav",
                                       fmt::format("{} report.txt", release)}));
      continue;
    }
    // Nothing was written: the working folder goes, and the sentence points at no folder.
    const std::string error = fmt::format("01 Song 1 master: {} changed since it was analysed", changed.string());
    // The first track fails before writing, so nothing is written, the working folder is removed,
    // and the release folder is never made.
    EXPECT_FALSE(done["ok"].get<bool>());
    EXPECT_EQ(done["error"], error);
    EXPECT_EQ(done["written"].size(), 0u);
    EXPECT_FALSE(fs::exists(out / release));
    EXPECT_FALSE(fs::exists(working_folder_of(out, release)));
    auto guard = lasting.state.lock();
    EXPECT_EQ(guard->error, error);
    EXPECT_FALSE(guard->tracks[0].landed_lufs.has_value());
    // The changed track is failed with its way out, which the list's blockers tell; the other is not.
    EXPECT_EQ(guard->tracks[0].state, TrackState::Failed);
    EXPECT_EQ(guard->tracks[0].error, "the file changed since it was analysed: remove it and add it again");
    EXPECT_EQ(guard->tracks[1].state, TrackState::Done);
    // The list's blocker repeats the failed name with the way out, so the page can say what stops
    // the release until the file is added again.
    EXPECT_EQ(release_blocker(summarise_list(*guard)),
              fmt::format("{} changed since it was analysed — remove it and add it again on Tracks",
                          summarise_list(*guard).failed_names.at(0)));
  }
}

// Fake masters are enough for every refusal: none of them reads a file.
Model refusal_model(std::size_t tracks) {
  // The masters are default-constructed and the paths point at files that need not exist; every
  // refusal happens before any of them is used.
  Model model;
  model.profile = Profile::Streaming;
  // A release level is set, so only the "no level" case reaches "nothing has been analysed yet".
  model.release_level = -14.0;
  for (std::size_t i = 0; i < tracks; ++i) {
    Track track;
    track.state = TrackState::Done;
    track.path = fmt::format("/music/album/{:02} take.wav", i + 1);
    track.export_base = fmt::format("{:02} Take master", i + 1);
    track.made_master = std::make_shared<const MadeMaster>();
    // A target is set so that resetting it in the "no target" case counts the track as having no
    // master.
    track.target = Settings{};
    model.tracks.push_back(std::move(track));
  }
  return model;
}

TEST(ExportRequest, EachRefusalWordForWordLeavesTheStateAsItWas) {
  test::TempDir out;
  // The plain request is valid in itself, so each refusal below comes from the case's change to
  // the model.
  const ExportJson plain = request_into(out.path(), {"24-44.1"}, {"wav"});
  struct Case {
    std::string what;
    std::function<void(Model&)> change;
    ExportJson request;
    std::string refusal;
  };
  // One case per sentence; the request differs from the plain one only where the refusal is about
  // the request.
  const std::vector<Case> cases = {
      {"exporting", [](Model& m) { m.exporting = true; }, plain, "already exporting"},
      {"no tracks", [](Model& m) { m.tracks.clear(); }, plain, "no tracks"},
      {"colliding", [](Model& m) { m.tracks[1].export_base = "01 take MASTER"; }, plain,
       "two or more tracks would write the same files, and the later one would replace the earlier: 01 Take master, "
       "01 take MASTER. Give them different names on step 4 before exporting."},
      {"unknown row", [](Model&) {}, request_into(out.path(), {"24-44.1", "32-96"}, {"nope"}), "unknown row `32-96`"},
      {"row with a blank", [](Model&) {}, request_into(out.path(), {"24-44.1 "}, {"wav"}), "unknown row `24-44.1 `"},
      {"unknown container", [](Model&) {}, request_into(out.path(), {"24-48"}, {"WAV"}), "unknown container `WAV`"},
      {"nothing to write", [](Model&) {}, request_into(out.path(), {"16-44.1"}, {}),
       "nothing to write: choose at least one bit depth and one file type, or MP3 320"},
      {"making", [](Model& m) { m.making = true; }, plain, "the masters are being made"},
      {"scanning", [](Model& m) { m.scanning = true; }, plain, "the release level is being chosen"},
      {"loading the first",
       [](Model& m) {
         // The focused index chooses between the two loading sentences: 0 gives "the first track",
         // any other index "a track".
         m.loading = true;
         m.focused = 0;
       },
       plain, "the first track is being loaded"},
      {"loading another",
       [](Model& m) {
         m.loading = true;
         m.focused = 2;
       },
       plain, "a track is being loaded"},
      {"failed",
       [](Model& m) {
         // The failed sentence quotes the source's file name, "02 take.wav", not its stem.
         m.tracks[1].state = TrackState::Failed;
         m.tracks[1].made_master.reset();
       },
       plain, "02 take.wav could not be read — remove it on Tracks"},
      {"no master", [](Model& m) { m.tracks[2].made_master.reset(); }, plain,
       "1 of 3 track(s) have no master: make the masters again, or remove them on Tracks"},
      {"no target", [](Model& m) { m.tracks[0].target.reset(); }, plain,
       "1 of 3 track(s) have no master: make the masters again, or remove them on Tracks"},
      {"no level", [](Model& m) { m.release_level.reset(); }, plain, "nothing has been analysed yet"},
      {"cover type",
       [](Model& m) {
         // A GIF cover is refused for an export, though the plan lists it as a PNG.
         set_cover(m, CoverFile{"front.gif", {'G', 'I', 'F'}, "image/gif"});
       },
       plain, "image/gif is not an image type this can write beside the audio; use JPEG or PNG"},
  };
  for (const Case& c : cases) {
    // A fresh model per case, each with an earlier error that a refusal must leave as it is.
    Model model = refusal_model(3);
    model.error = "an earlier error";
    c.change(model);
    AppState state(std::move(model));
    RecordingSink sink;
    const AppHandle app{&state, &sink};
    const auto answer = export_release(app, c.request);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error(), c.refusal) << c.what;
    auto guard = state.lock();
    EXPECT_EQ(guard->error, "an earlier error") << c.what;
    // The flag stays set only in the case that set it; no refusal sets it.
    EXPECT_EQ(guard->exporting, c.what == "exporting") << c.what;
    // A refusal sends no readout, so the page's state is not redrawn by it.
    EXPECT_EQ(sink.count("readout"), 0u) << c.what;
  }
}

// The window's export never offers to replace a file the session reads: a track's source or the reference
// at a final name (as itself, a hard link or a link) is refused before the "EXISTS" answer, and also when the
// request already says to overwrite.
TEST(ExportRequest, ATrackOrTheReferenceAtAFinalNameIsRefusedBeforeAnythingIsOffered) {
  // Ends every expected sentence; the {} takes the role, and the string is formatted at run time
  // via fmt::runtime since it is not a literal.
  const std::string advice =
      ", and the export would replace it: choose another folder, or move the {} elsewhere, then export again";
  struct Case {
    std::string what;
    std::size_t tracks;
    // Places the read files in `dir` (the destination) and `music` and points the model at them; answers the
    // refused output and the file it is.
    std::function<std::pair<fs::path, fs::path>(Model&, const fs::path& dir, const fs::path& music)> place;
    // The role word in the sentence: "input" for a track's source, "reference" for the reference
    // track.
    std::string role;
  };
  const std::vector<Case> cases = {
      {"one track's own source at its master's name", 1,
       [](Model& m, const fs::path& dir, const fs::path&) {
         // The track's own source lies in the destination under the name its master would get.
         const fs::path source = dir / "01 Take master 24-44.1.wav";
         std::ofstream(source) << "source";
         m.tracks[0].path = source;
         return std::pair{source, source};
       },
       "input"},
      {"a hard link to the reference at a master's name", 1,
       [](Model& m, const fs::path& dir, const fs::path& music) {
         const fs::path reference = music / "reference.wav";
         std::ofstream(reference) << "reference";
         // A hard link gives the destination name the same file as the reference, under another
         // path.
         fs::create_hard_link(reference, dir / "01 Take master 24-44.1.wav");
         m.reference = ReferenceTrack{reference, std::nullopt};
         return std::pair{dir / "01 Take master 24-44.1.wav", reference};
       },
       "reference"},
      {"a link to the second track inside an existing release folder", 2,
       [](Model& m, const fs::path& dir, const fs::path& music) {
         // Two tracks, so the files go into a release folder; the folder is already there, yet the
         // link inside it is refused before any "EXISTS" answer.
         const fs::path source = music / "02 take.wav";
         std::ofstream(source) << "source";
         m.tracks[1].path = source;
         m.metadata.album = "Night Drive";
         fs::create_directories(dir / "Night Drive");
         fs::create_symlink(source, dir / "Night Drive" / "01 Take master 24-44.1.wav");
         return std::pair{dir / "Night Drive" / "01 Take master 24-44.1.wav", source};
       },
       "input"},
  };
  for (const Case& c : cases) {
    // Each case is run with and without overwrite, and the sentence is the same both ways.
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, overwrite {}", c.what, overwrite));
      test::TempDir out;
      test::TempDir music;
      Model model = refusal_model(c.tracks);
      // output is the destination name quoted first in the sentence, read the file it would
      // replace.
      const auto [output, read] = c.place(model, out.path(), music.path());
      AppState state(std::move(model));
      RecordingSink sink;
      const auto answer =
          export_release(AppHandle{&state, &sink}, request_into(out.path(), {"24-44.1"}, {"wav"}, overwrite));
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(),
                fmt::format("{} is the same file as the {} {}", output.string(), c.role, read.string()) +
                    fmt::format(fmt::runtime(advice), c.role));
      EXPECT_FALSE(state.lock()->exporting);
      EXPECT_EQ(sink.count("readout"), 0u);
      // The refused file still holds what was written into it, so nothing was replaced.
      EXPECT_EQ(contents_of(read), c.role == "input" ? "source" : "reference");
    }
  }
}

// The destination's lock, as a headless run into it holds it.
struct FolderLock {
  fs::path folder;
  // Mutable so that take can hold the lock on a const FolderLock; the lock stays held while the
  // FolderLock lives.
  mutable std::optional<DestinationLock> held;
  explicit FolderLock(fs::path locked) : folder(std::move(locked)) {}
  // True when the lock was taken now; false when another holder has it.
  bool take() const {
    auto lock = lock_destination(folder);
    if (lock) held.emplace(std::move(*lock));
    return lock.has_value();
  }
};

TEST(ExportRequest, AFolderAnotherExportHoldsIsRefusedAtOnce) {
  test::TempDir out;
  const FolderLock held(out.path());
  // The lock is held for the whole test, as another export would hold it.
  ASSERT_TRUE(held.take());
  AppState state(refusal_model(2));
  RecordingSink sink;
  const auto answer = export_release(AppHandle{&state, &sink}, request_into(out.path(), {"24-44.1"}, {"wav"}));
  ASSERT_FALSE(answer.has_value());
  // The refusal comes at once, without waiting for the lock to be let go.
  EXPECT_EQ(answer.error(),
            fmt::format("another export is writing into {}; export again when it has finished", out.path().string()));
  EXPECT_FALSE(state.lock()->exporting);
  // Nothing but the held lock's own file.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(out / std::string(kDestinationLockName)));
}

TEST_F(ExportRelease, TheExportLetsItsFolderGoWhenItEnds) {
  MadeTracks one{made_->target, {made_->tracks[0]}};
  // One track, written straight into the test's directory, which is also the folder the lock is
  // taken on.
  auto lasting = test::lasting_app(release_model(one));
  const fs::path dir = out_.path();
  ASSERT_TRUE(export_release(lasting.handle, request_into(dir, {"24-44.1"}, {"flac"})).has_value());
  {
    // The job waits for the state lock before it writes: it is certainly running, and holds the folder.
    auto guard = lasting.state.lock();
    // A temporary FolderLock: the take fails while the job holds the destination.
    EXPECT_FALSE(FolderLock(dir).take());
  }
  EXPECT_TRUE(wait_for_done(lasting.sink)["ok"].get<bool>());
  // Once the done event is in, the lock can be taken again.
  EXPECT_TRUE(FolderLock(dir).take());
}

TEST(ExportRequest, AnUnfinishedFolderThisProgramDidNotLeaveIsRefusedAndKept) {
  test::TempDir out;
  Model model = refusal_model(2);
  // The release folder's name comes from this album, so the working folder is "Kept (writing…)".
  model.metadata.album = "Kept";
  const fs::path working = working_folder_of(out.path(), "Kept");
  fs::create_directories(working);
  // Unmarked and not empty, so it is not taken for an export's leftover.
  std::ofstream(working / "mine.txt") << "the user's own";
  AppState state(std::move(model));
  RecordingSink sink;
  const auto answer = export_release(AppHandle{&state, &sink}, request_into(out.path(), {"24-44.1"}, {"wav"}));
  const std::string sentence = fmt::format(
      "{} is already there and was not left by an unfinished export, so it is not removed: move or rename "
      "it, then export again",
      working.string());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), sentence);
  EXPECT_TRUE(fs::exists(working / "mine.txt"));
  // The check gives the same sentence the export refuses with.
  EXPECT_EQ(foreign_working_folder(working), sentence);
}

TEST(ExportRequest, OnlyAMarkedOrEmptyFolderCountsAsAnUnfinishedExport) {
  test::TempDir out;
  const fs::path working = out / "Album (writing\u2026)";
  // A name with nothing at it, and an empty folder, both answer none: neither is foreign.
  EXPECT_EQ(foreign_working_folder(working), std::nullopt);  // nothing there
  fs::create_directory(working);
  EXPECT_EQ(foreign_working_folder(working), std::nullopt);  // empty
  // make_working_folder puts the unfinished marker in the folder, so a file added after it is
  // still the export's own.
  ASSERT_TRUE(make_working_folder(working).has_value());
  std::ofstream(working / "half.wav") << "half";
  EXPECT_EQ(foreign_working_folder(working), std::nullopt);  // marked
  // Without the marker, a folder holding a file counts as foreign.
  fs::remove(working / kUnfinishedMarker);
  EXPECT_TRUE(foreign_working_folder(working).has_value());
  fs::remove_all(working);
  // A plain file at the working folder's name is foreign.
  std::ofstream(working) << "a file";
  EXPECT_TRUE(foreign_working_folder(working).has_value());
  fs::remove(working);
  fs::create_directory(out / "elsewhere");
  std::ofstream(out / "elsewhere" / std::string(kUnfinishedMarker)) << "marked";
  // A link to a marked folder is foreign, since the link is not followed.
  fs::create_directory_symlink(out / "elsewhere", working);
  EXPECT_TRUE(foreign_working_folder(working).has_value());  // a link is never followed
}

TEST(ExportRequest, ReleaseExportNamesListsTheFilesAndTheRowsLeftOut) {
  Model model = refusal_model(2);
  // Only the first track has a source rate, which makes it the one skipped for 24-48.
  model.tracks[0].source_rate = 44100.0;
  // An image type with no file extension of its own is listed under the PNG name, and the plan
  // does not refuse it as the export does.
  set_cover(model, CoverFile{"front.gif", {'G', 'I', 'F'}, "image/gif"});
  AppState state(std::move(model));
  const std::vector<std::string> rows = {"24-48"};
  const std::vector<std::string> containers = {"flac", "wav"};
  auto names = release_export_names(state, rows, containers, false);
  ASSERT_TRUE(names.has_value());
  // No source rate yet is planned as 48 kHz; a cover type that maps to nothing is shown as PNG. The
  // release is named after the one folder its tracks lie in.
  EXPECT_EQ(export_names_json(*names),
            R"({"names":["02 Take master 24-48.flac","02 Take master 24-48.wav","album.png","album report.txt"],)"
            R"("skipped":["01 Take master — 24-bit / 48 kHz: the source is 44.1 kHz, and the export does not raise )"
            R"(the sample rate"]})");
  // A misspelled row is refused by the plan with the same sentence the export gives.
  EXPECT_EQ(release_export_names(state, std::vector<std::string>{"24-44"}, containers, false).error(),
            "unknown row `24-44`");
  // With no rows and no containers the plan still lists the report; no refusal about an empty
  // choice is given here.
  auto empty = release_export_names(state, {}, {}, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->names, std::vector<std::string>{"album report.txt"});
}

TEST(ExportRequest, ShowExportedFolderAnswersTheFolderAndOpensNothingUnderTheSelfTest) {
  AppState state;
  // Before any export has finished there is no folder to show.
  EXPECT_EQ(show_exported_folder(state).error(), "no export has finished yet");
  state.lock()->last_export_folder = "/music/out/Night Drive";
  // With MORVA_AUTOTEST set, the folder is only logged to stderr and not opened, so the run opens
  // no window.
  test::ScopedVariable autotest("MORVA_AUTOTEST", "1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(show_exported_folder(state).value(), "/music/out/Night Drive");
  const auto lines = test::untimed_lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, std::vector<std::string>{"[export] show: /music/out/Night Drive (not opened: the self-test)"});
}

TEST(ExportRequest, RowsAndContainersAreReadExactly) {
  // depth is 0 for 16-bit and 1 for 24-bit; each word gives its rate in Hz.
  for (const auto& [word, rate, depth] :
       {std::tuple{"16-44.1", 44100.0, 0}, {"24-44.1", 44100.0, 1}, {"24-48", 48000.0, 1}}) {
    auto row = parse_row(word);
    ASSERT_TRUE(row.has_value()) << word;
    EXPECT_EQ(row->rate, rate);
    EXPECT_EQ(row->depth, depth);
  }
  // Only the exact words are rows: unlisted pairs, a trailing ".0", a leading blank and the empty
  // word are all refused.
  for (const char* word : {"16-48", "24-96", "24-48.0", " 24-48", ""})
    EXPECT_FALSE(parse_row(word).has_value()) << word;
  EXPECT_EQ(parse_container("aiff").value(), Container::Aiff);
  // "aif" is not read as "aiff".
  EXPECT_EQ(parse_container("aif").error(), "unknown container `aif`");
  // With its third argument true, a choice of no rows and no containers passes; with it false, a
  // row without a container is refused.
  EXPECT_TRUE(check_export_choice(0, 0, true).has_value());
  EXPECT_EQ(check_export_choice(1, 0, false).error(),
            "nothing to write: choose at least one bit depth and one file type, or MP3 320");
}

TEST(ExportJob, APanicInTheBodyEndsWithOneFailedDoneAndClearsTheFlag) {
  // The variable makes the export worker panic on purpose; ScopedVariable restores it when the
  // test ends.
  test::ScopedVariable panic_here(kPanicThreadVariable, "export");
  test::TempDir out;
  Model model = refusal_model(2);
  // Taken before the model moves into the app, to look for a leftover working folder afterwards.
  const std::string release = default_release_folder(model);
  auto lasting = test::lasting_app(std::move(model));
  // stderr is captured so the worker's panic line can be checked.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(export_release(lasting.handle, request_into(out.path(), {"24-44.1"}, {"wav"})).has_value());
  const nlohmann::json done = wait_for_done(lasting.sink);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string sentence =
      "the export stopped on a bug in Brindlow (MORVA_PANIC_THREAD=export: this worker panicked on purpose)";
  // The panic gives a failed done with every list empty, zero seconds, no MP3 and empty text
  // fields.
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["error"], sentence);
  for (const char* list : {"written", "skipped", "notes", "engine_notes"}) EXPECT_EQ(done[list].size(), 0u) << list;
  EXPECT_TRUE(done["mp3"].is_null());
  EXPECT_EQ(done["seconds"], 0);
  for (const char* text : {"target_line", "landing", "folder"}) EXPECT_EQ(done[text], "") << text;
  EXPECT_NE(log.find("[thread] the export worker panicked: MORVA_PANIC_THREAD=export: this worker panicked on "
                     "purpose; its state is cleared"),
            std::string::npos);
  // The panic leaves the flag cleared and the sentence as the app's error, and no working folder
  // remains.
  auto guard = lasting.state.lock();
  EXPECT_FALSE(guard->exporting);
  EXPECT_EQ(guard->error, sentence);
  EXPECT_FALSE(fs::exists(working_folder_of(out.path(), release)));
}

TEST(ExportJob, ATrackWhoseMasterIsGoneFailsAndOneNoLongerListedIsABug) {
  AppState state(refusal_model(1));
  // The one listed track loses its master before the job runs.
  state.lock()->tracks[0].made_master.reset();
  // Job 0 points at track 0 by default; job 1 points at index 5, which no track has.
  std::vector<ReleaseTrackJob> jobs(2);
  jobs[0].stem = "01 Take master";
  jobs[1].stem = "02 Gone master";
  jobs[1].track_index = 5;
  ExportWrite write;
  write.rows = {Row{44100.0, 1}};
  write.containers = {Container::Wav};
  // Rendering a track whose master is gone fails with this short reason.
  EXPECT_EQ(render_release_track(state, jobs, 0, write, nullptr).error(), "its analysis is gone");

  // The first failure stops the run: with one worker the second track never starts.
  ExportedTracks first = export_tracks(state, jobs, write, 1, nullptr);
  ASSERT_TRUE(first.outcomes[0].has_value());
  EXPECT_EQ(first.outcomes[0]->error(), "its analysis is gone");
  EXPECT_FALSE(first.outcomes[1].has_value());
  EXPECT_FALSE(first.times[1].has_value());

  // With the jobs swapped, the first job is the out-of-range one.
  std::swap(jobs[0], jobs[1]);
  ExportedTracks second = export_tracks(state, jobs, write, 1, nullptr);
  // The sentence numbers the track from 1: index 5 reads as "track 6".
  EXPECT_EQ(second.outcomes[0]->error(),
            "this track failed unexpectedly (a bug in Brindlow): track 6 of the export is no longer in the list");
}

TEST(ExportJob, ATrackThatCannotFitIsRefusedBeforeAnyTrackStarts) {
  test::TempDir dir;
  // A WAV header with 44100 × 4 zero bytes of data: enough for the header to be read and the need
  // counted.
  test::write_bytes(dir / "a.wav", test::wav_bytes({.data = test::Bytes(44100 * 4, 0)}));
  AppState state(refusal_model(1));
  std::vector<ReleaseTrackJob> jobs(2);
  jobs[0].path = dir / "a.wav";
  jobs[0].stem = "a master";
  // A file without a header is left to its read, which never comes: no track starts.
  jobs[1].path = dir / "gone.wav";
  jobs[1].stem = "gone master";
  ExportWrite write;
  write.folder = dir / "out";
  write.rows = {Row{44100.0, 1}};
  write.containers = {Container::Wav};
  // The need is worked out from the header alone, the way the export counts a track before it
  // reads it.
  const std::uint64_t need = track_memory_need(*read_audio_header(jobs[0].path), MasteringPath::Export);
  const std::uint64_t reads = file_read_count();
  ExportedTracks exported;
  {
    // With the available memory set to 1, the first track cannot fit, even with two workers.
    test::ScopedVariable variable(std::string(kMemoryAvailableVariable).c_str(), "1");
    exported = export_tracks(state, jobs, write, 2, nullptr);
  }
  // No file was read: the refusal comes from the header alone.
  EXPECT_EQ(file_read_count(), reads);
  ASSERT_TRUE(exported.outcomes[0].has_value());
  EXPECT_EQ(exported.outcomes[0]->error(), memory_refusal("a.wav", need, 1, MemoryBeside{}, true));
  // The refused track has no time, so it never started, and the second track has no outcome.
  EXPECT_FALSE(exported.times[0].has_value());
  EXPECT_FALSE(exported.outcomes[1].has_value());
  // The output folder is never created when no track can start.
  EXPECT_FALSE(fs::exists(write.folder));
}

// Each track is counted again as it starts: a source swapped for a longer one after the run began is refused
// with a sentence before it is read, and no later track starts.
TEST(ExportJob, ASourceSwappedForALongerOneIsRefusedUnreadAsItStarts) {
  test::TempDir dir;
  const MadeTracks made = make_tracks(dir.path(), 2);
  const fs::path longer = dir / "longer.wav";
  test::write_mix_wav(longer, kRate, 30.0, 9, 0.3, 0.5);
  Model model = release_model(made);
  std::vector<ReleaseTrackJob> jobs;
  // Jobs are built while the model is still here, since it moves into the state next.
  for (std::size_t i = 0; i < 2; ++i) jobs.push_back(build_track_job(model, i, made.target.lufs_i));
  AppState state(std::move(model));
  ExportWrite write;
  write.folder = dir / "out";
  write.rows = {Row{44100.0, 1}};
  write.containers = {Container::Wav};
  fs::create_directories(write.folder);
  const std::uint64_t one = track_memory_need(*read_audio_header(made.tracks[0].path), MasteringPath::Export);
  // Twice one track's need is room for either original mix, but less than the 30-second file
  // needs.
  const std::uint64_t available = 2 * one;
  ASSERT_LT(available, track_memory_need(*read_audio_header(longer), MasteringPath::Export));
  // Reads are counted from here, so only the files this run reads are seen.
  const std::uint64_t reads = file_read_count();
  std::mutex mutex;
  bool swapped_in = false;
  ExportedTracks exported;
  {
    test::ScopedVariable variable(std::string(kMemoryAvailableVariable).c_str(), std::to_string(available).c_str());
    // The callback runs on the export's progress; on the first event for track 0 it renames the
    // longer file over the second source, once.
    exported = export_tracks(state, jobs, write, 1, [&](std::size_t index, const DeliveryProgress&) {
      std::lock_guard lock(mutex);
      if (index != 0 || swapped_in) return;
      swapped_in = true;
      fs::rename(longer, made.tracks[1].path);
    });
  }
  ASSERT_TRUE(swapped_in);
  // Only the first source was read; the second was refused from its header before its read.
  EXPECT_EQ(file_read_count() - reads, 1u);
  ASSERT_TRUE(exported.outcomes[0].has_value());
  EXPECT_TRUE(exported.outcomes[0]->has_value());
  ASSERT_TRUE(exported.outcomes[1].has_value());
  ASSERT_FALSE(exported.outcomes[1]->has_value());
  // The refusal names the file by its name and opens with how much memory it needs.
  EXPECT_TRUE(exported.outcomes[1]->error().starts_with("mix 2.wav needs about ")) << exported.outcomes[1]->error();
}

// Only the page's own lines keep the self-test's idle watch quiet: a page that hangs while the export goes
// on is ended at the round after its bound.
TEST(ExportJob, ProgressIsNotThePagesSignOfLife) {
  auto lasting = test::lasting_app();
  std::vector<ReleaseTrackJob> jobs(1);
  // The page's sign of life before any progress is sent.
  const std::uint64_t last = page_sign_of_life();
  for (std::uint64_t file = 1; file <= 3; ++file)
    emit_export_progress(lasting.handle, jobs, 0, DeliveryFile{"01 master.wav", file, 3, true});
  // Each progress event reaches the sink, yet the sign of life does not move.
  EXPECT_EQ(lasting.sink.events().size(), 3u);
  EXPECT_EQ(page_sign_of_life(), last);
  // One second past the bound after that sign of life, the watch ends the run.
  EXPECT_TRUE(idle_watch_round(last + kIdleBoundSeconds + 1, page_sign_of_life()));

  // A line logged by the page itself refreshes the sign of life, and the watch stays quiet.
  js_log("#1 autotest: export-progress: file 3 of 3");
  EXPECT_FALSE(idle_watch_round(sign_of_life_seconds(), page_sign_of_life()));
}

TEST(ExportJob, ProgressEventsNameTheStepInWords) {
  auto lasting = test::lasting_app();
  std::vector<ReleaseTrackJob> jobs(2);
  jobs[1].stem = "02 Song master";
  // A 24-bit, 48 kHz row, which the deliver step shows as "24-bit / 48 kHz".
  const Row row{48000.0, 1};
  // Job index 1 of two jobs gives "track 2 of 2" in every stage line.
  emit_export_progress(lasting.handle, jobs, 1, DeliveryStepEvent{std::string(kRenderStep), std::nullopt});
  emit_export_progress(lasting.handle, jobs, 1, DeliveryStepEvent{std::string(kMeasureStep), std::nullopt});
  emit_export_progress(lasting.handle, jobs, 1, DeliveryStepEvent{std::string(kDeliverStep), row});
  emit_export_progress(lasting.handle, jobs, 1, DeliveryStepEvent{std::string(kMp3Step), row});
  // A step name with no words of its own is shown as it is.
  emit_export_progress(lasting.handle, jobs, 1, DeliveryStepEvent{"tidy", std::nullopt});
  // A file event takes its index and total from the file count, here file 1 of 3, not from the
  // track's place.
  emit_export_progress(lasting.handle, jobs, 1, DeliveryFile{"02 Song master 24-48.wav", 1, 3, true});
  // A cover event carries no track: empty stage, index and total zero.
  emit_export_progress(lasting.handle, jobs, 1, DeliveryCover{"Album.jpg", false});
  std::vector<std::string> payloads;
  for (const auto& [name, payload] : lasting.sink.events()) {
    EXPECT_EQ(name, "export-progress");
    payloads.push_back(payload);
  }
  // Every stage event has the same shape; only its words change.
  const auto stage = [](std::string_view words) {
    return fmt::format(R"({{"kind":"stage","stage":"{}","row":null,"index":0,"total":0,"name":"","done":false}})",
                       words);
  };
  EXPECT_EQ(
      payloads,
      (std::vector<std::string>{
          R"({"kind":"track","stage":"track 2 of 2","row":null,"index":1,"total":2,"name":"02 Song master","done":false})",
          stage("track 2 of 2: making the master"), stage("track 2 of 2: measuring"),
          stage("track 2 of 2: writing 24-bit / 48 kHz"), stage("track 2 of 2: writing the MP3"),
          stage("track 2 of 2: tidy"),
          R"({"kind":"file","stage":"track 2 of 2","row":null,"index":1,"total":3,"name":"02 Song master 24-48.wav","done":true})",
          R"({"kind":"cover","stage":"","row":null,"index":0,"total":0,"name":"Album.jpg","done":false})"}));
}

TEST(ExportJob, NotesCarryTheirStemOnlyWhenThereAreSeveralTracks) {
  std::vector<std::string> list;
  const std::vector<std::string> notes = {"a note", "another"};
  // With one track notes go in bare, and the second merge adds nothing: a note already listed is
  // not added again.
  merge_track_notes(1, list, "Song master", notes);
  merge_track_notes(1, list, "Song master", notes);
  EXPECT_EQ(list, notes);
  std::vector<std::string> led;
  merge_track_notes(2, led, "01 A", notes);
  // With several tracks each note is prefixed by its stem and an em dash; a repeat under the same
  // stem is dropped, and the same note under another stem is kept.
  merge_track_notes(2, led, "01 A", std::vector<std::string>{"a note"});
  merge_track_notes(2, led, "02 B", std::vector<std::string>{"a note"});
  EXPECT_EQ(led, (std::vector<std::string>{"01 A \u2014 a note", "01 A \u2014 another", "02 B \u2014 a note"}));
}

TEST(ExportJob, TheLandingSentence) {
  SheetRow reached;
  // -14.004 is quoted as -14.00, at two decimals, while the target is quoted at one.
  reached.track.loudness_lufs = -14.004;
  reached.reached = true;
  SheetRow missed = reached;
  missed.track.loudness_lufs = -15.3;
  missed.reached = false;
  // A default row has no measured loudness, which gives the "could not be measured" sentence.
  SheetRow silent;
  EXPECT_EQ(landing_sentence(-14.0, std::vector{reached}, std::nullopt),
            "The master measures -14.00 LUFS (target -14.0).");
  EXPECT_EQ(landing_sentence(-14.0, std::vector{missed}, std::nullopt),
            "The master measures -15.30 LUFS (target -14.0) \u2014 the target was not reached.");
  EXPECT_EQ(landing_sentence(-14.0, std::vector{silent}, std::nullopt), "The master's loudness could not be measured.");
  EXPECT_EQ(landing_sentence(-14.0, std::vector<SheetRow>{}, std::nullopt), "Nothing was measured.");
  // Two rows and a spread give the release sentence: 1.296 shows as 1.30 dB, over the 1.0 dB
  // bound, so "more than that".
  EXPECT_EQ(landing_sentence(-14.0, std::vector{reached, missed}, 1.296),
            "2 tracks at -14.0 LUFS. The loudest and quietest are 1.30 dB apart (a release should stay within 1.0 dB) "
            "\u2014 more than that.");
  // The level is rounded to one decimal, -9.96 to -10.0, and a spread of 0.00 is within the bound,
  // so "OK".
  EXPECT_EQ(landing_sentence(-9.96, std::vector{reached, reached}, 0.0),
            "2 tracks at -10.0 LUFS. The loudest and quietest are 0.00 dB apart (a release should stay within 1.0 dB) "
            "\u2014 OK.");
}

TEST(ExportJob, TrackJobsCarryTheTagsAndTheReleaseLevel) {
  Model model = refusal_model(2);
  // Tag text is trimmed: "  Night Drive " becomes "Night Drive", and a genre of blanks becomes no
  // genre.
  model.metadata.album = "  Night Drive ";
  model.metadata.album_artist = " The Band ";
  model.metadata.genre = "   ";
  model.tracks[0].title = "Intro";
  // A blank track artist falls back to the album artist.
  model.tracks[0].artist = "  ";
  model.tracks[1].artist = "Guest";
  model.tracks[1].isrc = "GBABC2400001";
  // A track's loudness adjustment is added to the release level: -12.0 + -1.5 gives -13.5.
  model.tracks[1].adjustments.loudness_db = -1.5;
  set_cover(model, CoverFile{"front.png", {1, 2, 3}, std::string(kPngMime)});
  const ReleaseTrackJob first = build_track_job(model, 0, -12.0);
  const ReleaseTrackJob second = build_track_job(model, 1, -12.0);
  EXPECT_EQ(first.settings.lufs_i, -12.0);
  EXPECT_EQ(second.settings.lufs_i, -13.5);
  EXPECT_EQ(first.tags.title, "Intro");
  EXPECT_EQ(first.tags.artist, "The Band");
  EXPECT_EQ(second.tags.artist, "Guest");
  EXPECT_EQ(second.tags.isrc, "GBABC2400001");
  EXPECT_EQ(first.tags.album, "Night Drive");
  EXPECT_FALSE(first.tags.genre.has_value());
  ASSERT_TRUE(second.tags.track.has_value());
  // With two tracks, the second is tagged number 2 of 2.
  EXPECT_EQ(second.tags.track->number, 2u);
  EXPECT_EQ(second.tags.track->total, 2u);
  ASSERT_TRUE(first.tags.cover.has_value());
  EXPECT_EQ(first.tags.cover->mime, kPngMime);
  EXPECT_EQ(second.track_index, 1u);
  EXPECT_EQ(second.stem, "02 Take master");
  model.tracks.pop_back();
  // With one track left, no track number is tagged.
  EXPECT_FALSE(build_track_job(model, 0, -12.0).tags.track.has_value());  // one track: no number
}

// --- An export cut off by SIGKILL --------------------------------------------------------------------

// Holds back every event once the first file is written: the export stops mid-way, as it would when the
// machine lost power, and waits to be killed.
class StallingSink : public EventSink {
 public:
  // The first "file done" progress sets the stall; that call and every later one then block, so
  // the export's thread stops inside its send.
  void emit(std::string_view event, std::string_view payload) override {
    std::unique_lock lock(mutex_);
    if (event == "export-progress" && payload.find(R"("kind":"file")") != std::string_view::npos &&
        payload.find(R"("done":true)") != std::string_view::npos)
      stalled_ = true;
    // Bounded only so that a parent that never kills cannot leave this process behind for ever.
    if (stalled_) released_.wait_for(lock, std::chrono::minutes(5));
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool stalled_ = false;
};

// The child's side, run by the parent test in a process of its own; disabled in every ordinary run.
TEST(ExportKill, DISABLED_ChildExportsUntilKilled) {
  // Without the variable the test skips, so running disabled tests by hand does nothing.
  const char* folder = std::getenv(kChildVariable);
  if (folder == nullptr) GTEST_SKIP() << "run only by ExportKill.AKilledExportLeavesOnlyItsMarkedWorkingFolder";
  const fs::path dir(folder);
  const MadeTracks made = make_tracks(dir / "inputs", 2);
  // The state and sink are made with new and never freed, so the job's handle points at live
  // objects until the process is killed.
  auto* state = new AppState(release_model(made));
  auto* sink = new StallingSink;
  ASSERT_TRUE(export_release(AppHandle{state, sink}, request_into(dir / "out", {"24-44.1"}, {"wav"})).has_value());
  std::mutex mutex;
  std::condition_variable never;
  // The test's own thread waits here while the job runs on until the sink stalls it.
  std::unique_lock lock(mutex);
  never.wait_for(lock, std::chrono::minutes(5));
  FAIL() << "the parent never killed this export";
}

// Starts this test program again running only the child's test, with its output in `log`.
pid_t start_child(const fs::path& dir, const fs::path& log) {
  std::vector<std::string> environment;
  // The parent's variables are copied except those with the three prefixes, which the child must
  // not inherit.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // A sharded run would hand the child's one test to another shard; the panic switch is not the child's.
    if (text.starts_with("GTEST_") || text.starts_with(kChildVariable) || text.starts_with("MORVA_PANIC_")) continue;
    environment.emplace_back(text);
  }
  // The child is told its folder through the variable its test reads.
  environment.push_back(fmt::format("{}={}", kChildVariable, dir.string()));
  // Disabled tests are allowed and the filter picks the one child test, so nothing else runs in
  // the child.
  std::vector<std::string> arguments = {"app_tests", "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=ExportKill.DISABLED_ChildExportsUntilKilled"};
  // Builds the null-ended char* array posix_spawn expects; the pointers point into the strings,
  // which must outlive the spawn.
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  };
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to the log, created or truncated, and stderr is made a copy of it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // /proc/self/exe is the running test program on Linux, so the child runs this same binary.
  const int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(failed, 0) << std::strerror(failed);
  // -1 on a failed spawn, which the caller's ASSERT_GT rejects.
  return failed == 0 ? pid : -1;
}

TEST(ExportKill, AKilledExportLeavesOnlyItsMarkedWorkingFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "inputs");
  const fs::path out = dir / "out";
  const fs::path log = dir / "child.log";
  const std::string release = "Night Drive";
  const fs::path working = working_folder_of(out, release);
  // The first file the child writes: its first track's stem and the one row, in WAV.
  const fs::path first_file = working / "01 Song 1 master 24-44.1.wav";

  const pid_t child = start_child(dir.path(), log);
  ASSERT_GT(child, 0);
  // Polls the folder (the child's own pace decides how long this takes) until the marker and a whole
  // file are there; the child then holds still until it is killed.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  bool reached = false;
  bool child_ended = false;
  while (std::chrono::steady_clock::now() < bound) {
    // Both the marker and the first whole file are there: the child has stalled in the middle of
    // the export.
    if (fs::exists(working / kUnfinishedMarker) && fs::exists(first_file)) {
      reached = true;
      break;
    }
    int status = 0;
    // A child that ended on its own is reaped here, and is not killed afterwards.
    if (waitpid(child, &status, WNOHANG) == child) {
      child_ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child still running is killed and then reaped, whether or not it got that far.
  if (!child_ended) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(reached) << "the child's output:\n" << contents_of(log);

  // The kill left no release folder, only the marked working folder.
  EXPECT_FALSE(fs::exists(out / release));
  EXPECT_TRUE(fs::exists(working / kUnfinishedMarker));

  // The next export of the same release into the same folder clears what was left and finishes.
  MadeTracks made;
  // The parent reads and masters the same sources the child wrote into the shared inputs folder.
  made.target = *build_target(TargetMode::Profile, Profile::Streaming, nullptr);
  for (std::size_t i = 0; i < 2; ++i) {
    const fs::path path = dir / "inputs" / fmt::format("mix {}.wav", i + 1);
    auto held = read_and_analyse_track(path);
    ASSERT_TRUE(held.has_value()) << held.error();
    auto master = render_track_master_quietly(held->audio, made.target);
    ASSERT_TRUE(master.has_value());
    made.tracks.push_back({path, std::make_shared<const MadeMaster>(std::move(master->track)), analysed_track(*held)});
  }
  auto lasting = test::lasting_app(release_model(made));
  // Same release into the same folder: the marked leftover is cleared and the export finishes into
  // the release folder.
  ASSERT_TRUE(export_release(lasting.handle, request_into(out, {"24-44.1"}, {"wav"})).has_value());
  const nlohmann::json done = wait_for_done(lasting.sink);
  EXPECT_TRUE(done["ok"].get<bool>()) << done.dump();
  EXPECT_FALSE(fs::exists(working));
  EXPECT_EQ(entries_of(out / release),
            (std::set<std::string>{"01 Song 1 master 24-44.1.wav", "02 Song 2 master 24-44.1.wav",
                                   "Night Drive report.txt"}));
}

}  // namespace
}  // namespace morva

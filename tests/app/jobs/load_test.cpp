/*
 * These tests cover the job that loads a track's selection when the track takes the focus. On a
 * first focus it loads the loudest part, and later it loads the selection the track saved. It
 * reads only the preview window, or the whole file of a short track, and it stores the part into
 * the shared model under the state lock. Parts handed back to unfocused tracks are reused when
 * they cover the window, and a memory budget drops the oldest ones first. A load generation makes
 * only the newest load store anything. begin_load and load_job split one load so tests can run the
 * worker's half by hand, out of order or on other threads. A file changed since its analysis fails
 * its track before any audio is read.
 */
#include "app/jobs/load.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/list_summary.hpp"
#include "app/state/load_hook.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "app/state/target_choice.hpp"
#include "app/state/track_list.hpp"
#include "core/chain/preview.hpp"
#include "core/chain/replan.hpp"
#include "support/changed_files.hpp"
#include "support/lasting_app.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

using Selection = std::pair<std::uint64_t, std::uint64_t>;

// This is the album release level. One test also uses a level 1 LU below it, standing for a level
// that moved while a load ran.
constexpr double kAlbumLevelLufs = -15.0;

// A generated mix read, analysed and mastered at the streaming profile, as a make run leaves it.
struct MadeFile {
  std::filesystem::path path;
  AnalysedTrack analysis;
  Settings target;
  std::shared_ptr<const MadeMaster> master;
};

// This writes a generated mix, reads and analyses it, builds the streaming target and renders its
// master quietly. It returns all of these together, as a finished make leaves them for one file.
MadeFile make_file(const std::filesystem::path& path, double rate, double seconds, std::uint64_t seed, double level) {
  test::write_mix_wav(path, rate, seconds, seed, level, 0.5);
  std::expected<HeldPart, std::string> held = read_and_analyse_track(path);
  EXPECT_TRUE(held.has_value()) << held.error();
  const std::expected<Settings, std::string> target = build_target(TargetMode::Profile, Profile::Streaming, nullptr);
  EXPECT_TRUE(target.has_value());
  std::expected<MasterResult, ChainError> made = render_track_master_quietly(held->audio, *target);
  EXPECT_TRUE(made.has_value());
  return {path, analysed_track(*held), *target, std::make_shared<const MadeMaster>(std::move(made->track))};
}

// The track is Done and carries the made master. Its analysis time of 0.5 s is later expected back
// unchanged as the loaded selection's analysis_seconds.
Track made_track(const MadeFile& file) {
  Track track;
  track.state = TrackState::Done;
  track.path = file.path;
  track.analysis = file.analysis;
  track.analysis_seconds = 0.5;
  track.target = file.target;
  track.made_master = file.master;
  return track;
}

// Track names are refreshed after the tracks are set, so each test starts from a list with its
// names filled in.
Model model_of(std::vector<Track> tracks) {
  Model model;
  model.profile = Profile::Streaming;
  model.tracks = std::move(tracks);
  refresh_track_names(model.tracks);
  return model;
}

// The whole track is the selection from frame 0 to the analysis frame count, which is what a track
// of 20 s or less loads first.
Selection whole_of(const MadeFile& file) { return {0, file.analysis.frames}; }

// Waits until no load runs: every path that ends the loading sends a snapshot after clearing the flag.
void wait_for_loading_to_end(test::LastingApp& app) {
  // The predicate takes the state lock on each event it checks. A failed ASSERT here returns only
  // from this helper.
  ASSERT_TRUE(app.sink.wait_until([&](const test::RecordingSink::Events&) { return !app.state.lock()->loading; }));
}

// start_load_job fails only with words such as "no such track". On success, this waits until the
// load it may have started has stored or given up.
void focus(test::LastingApp& app, std::size_t index) {
  ASSERT_TRUE(start_load_job(app.handle, index).has_value());
  wait_for_loading_to_end(app);
}

// A selection in the middle of the 3 s mix: its preview window starts and ends inside the track.
constexpr Selection kMiddle{66150, 88200};

// Each test builds its own model from the suite's made files, so no test pays for a render of its
// own.
class LoadJob : public testing::Test {
 protected:
  // One generated 3 s mix is read, analysed and mastered for the suite (mastering is what costs under the
  // sanitizers). Each track is a copy of the file under its name of its own, with a master record and source
  // peaks of its own, so that a figure stored into the wrong track shows.
  static void SetUpTestSuite() {
    // Kept for the process: detached workers may still hold a path when a test ends.
    dir_ = &test::TempDir::for_the_process();
    // At 44100 Hz, 3 s gives 132300 frames. The seed and level fix the generated sound, so every
    // copy holds the same audio.
    const MadeFile source = make_file(*dir_ / "mix.wav", 44100.0, 3.0, 11, 0.5);
    // The names run from "01 track.wav" to "05 track.wav". For i = 2, the sample peak is -3 dBFS
    // and the true peak is -2.5 dBTP, so each track's peaks differ from every other's.
    for (std::size_t i = 0; i < 5; ++i) {
      MadeFile track = copy_of(source, fmt::format("{:02} track.wav", i + 1));
      track.analysis.analysis.sample_peak_dbfs = -1.0 - static_cast<double>(i);
      track.analysis.analysis.true_peak_dbtp = -0.5 - static_cast<double>(i);
      shorts_.push_back(std::move(track));
    }
    // The loudest part is set to frames 66150 to 88200, which is 1.5 s to 2.0 s at 44100 Hz, so
    // the preview window lies inside the 3 s file.
    middle_ = new MadeFile(copy_of(source, "middle.wav"));
    middle_->analysis.loudest_part = {kMiddle.first, kMiddle.second};
  }

  // The read delay set by the stress test is reset so that it cannot slow the tests that run after
  // it.
  void TearDown() override { set_load_read_delay_ms(0); }

  // A copy of a made file under another name, with a master record of its own.
  static MadeFile copy_of(const MadeFile& file, const std::string& name) {
    MadeFile copy = file;
    copy.path = *dir_ / name;
    copy.analysis.path = copy.path;
    // The master is a fresh object with the same content. Pointer comparisons, such as
    // loaded->master against a file's master, therefore tell the tracks apart.
    copy.master = std::make_shared<const MadeMaster>(*file.master);
    // overwrite_existing lets the suite build a name again without failing on a file left from
    // earlier.
    std::filesystem::copy_file(file.path, copy.path, std::filesystem::copy_options::overwrite_existing);
    // The copy is a file of its own: the analysis holds its identity, as a make of it would.
    auto opened = open_regular_file(copy.path);
    EXPECT_TRUE(opened.has_value());
    // The identity is taken from the copy itself. Otherwise a changed-file check would compare the
    // copy against the source mix.
    if (opened) copy.analysis.identity = opened->identity();
    return copy;
  }

  // The directory is held for the whole process and outlives every test.
  static const test::TempDir* dir_;
  // This holds five 3 s tracks, each the whole of its own loudest part.
  static std::vector<MadeFile> shorts_;
  static MadeFile* middle_;  // its analysis finds the loudest part in the middle
};

const test::TempDir* LoadJob::dir_ = nullptr;
std::vector<MadeFile> LoadJob::shorts_;
MadeFile* LoadJob::middle_ = nullptr;

// The track already has the focus and a loaded selection, so the call succeeds without sending a
// readout. The change counter stays at 7 and the selection stays at 100 to 200. Index 2 is past
// the two tracks and fails.
TEST_F(LoadJob, FocusingTheFocusedTrackWhoseSelectionIsLoadedDoesNothing) {
  Model model = model_of({made_track(shorts_[0]), made_track(shorts_[1])});
  model.focused = 0;
  model.loaded = LoadedSelection{};
  model.loaded->selection = {100, 200};
  model.change_counter = 7;
  test::LastingApp app = test::lasting_app(std::move(model));

  EXPECT_TRUE(start_load_job(app.handle, 0).has_value());
  EXPECT_EQ(start_load_job(app.handle, 2).error(), "no such track");
  EXPECT_EQ(app.sink.count("readout"), 0u);
  auto guard = app.state.lock();
  EXPECT_EQ(guard->change_counter, 7u);
  EXPECT_FALSE(guard->loading);
  EXPECT_EQ(guard->loaded->selection, (Selection{100, 200}));
  EXPECT_EQ(guard->focused, 0u);
}

// With no made master there is nothing to load. The focus still moves, the counter goes from 3 to
// 4 and one readout is sent. No load generation is used, and the old selection 10 to 20 is saved
// into track 0.
TEST_F(LoadJob, ATrackWithoutAMasterTakesTheFocusAndNothingIsLoaded) {
  Track unmade;
  unmade.path = *dir_ / "unmade.wav";
  Model model = model_of({made_track(shorts_[0]), unmade});
  model.focused = 0;
  model.loaded = LoadedSelection{};
  model.loaded->selection = {10, 20};
  model.change_counter = 3;
  test::LastingApp app = test::lasting_app(std::move(model));

  EXPECT_TRUE(start_load_job(app.handle, 1).has_value());
  EXPECT_EQ(app.sink.count("readout"), 1u);
  auto guard = app.state.lock();
  EXPECT_EQ(guard->focused, 1u);
  EXPECT_EQ(guard->change_counter, 4u);
  EXPECT_FALSE(guard->loaded);
  EXPECT_FALSE(guard->loading);
  EXPECT_FALSE(guard->busy_words);
  EXPECT_FALSE(guard->ticking);
  EXPECT_EQ(guard->load_generation, 0u);
  EXPECT_EQ(guard->tracks[0].saved_selection, (Selection{10, 20}));
}

// A short track's loudest part runs from frame 0 to its frame count. The middle track's part lies
// at 1.5 s to 2 s, so only a window around it is read.
TEST_F(LoadJob, AFirstFocusLoadsTheLoudestPartAndARefocusTheSelectionTheTrackHad) {
  EXPECT_EQ(shorts_[1].analysis.loudest_part.start, 0u) << "a track of 20 s or less is its own loudest part";
  EXPECT_EQ(shorts_[1].analysis.loudest_part.end, shorts_[1].analysis.frames);
  test::LastingApp app = test::lasting_app(model_of({made_track(*middle_), made_track(shorts_[1])}));

  focus(app, 0);
  std::shared_ptr<const HeldPart> first_part;
  {
    auto guard = app.state.lock();
    ASSERT_TRUE(guard->loaded);
    EXPECT_EQ(guard->loaded->selection, kMiddle);
    first_part = guard->loaded->held;
    const auto [from, to] =
        window_for_selection(*middle_->master, middle_->master->plan, kMiddle.first, kMiddle.second);
    EXPECT_TRUE(region_covers(*first_part, from, to));
    EXPECT_EQ(first_part->region_start, from);
    EXPECT_FALSE(whole_track_loaded(*first_part)) << "only the window is read";
    const Track& track = guard->tracks[0];
    EXPECT_EQ(track.source_rate, 44100.0);
    EXPECT_EQ(track.source_peaks,
              (std::pair{middle_->analysis.analysis.sample_peak_dbfs, middle_->analysis.analysis.true_peak_dbtp}));
    EXPECT_EQ(guard->region_reads, 1u);
    EXPECT_FALSE(guard->busy_words);
    EXPECT_FALSE(guard->error);
    // The first load takes generation 1.
    EXPECT_EQ(guard->load_generation, 1u);
    // The user picks another selection of the track.
    guard->loaded->selection = {1000, 30000};
  }

  // Focusing track 1 hands track 0's part back to track 0 with stamp 1. Track 1 takes stamp 2, so
  // the stamps follow the order of the loads.
  focus(app, 1);
  {
    auto guard = app.state.lock();
    EXPECT_EQ(guard->loaded->selection, whole_of(shorts_[1]));
    EXPECT_TRUE(whole_track_loaded(*guard->loaded->held));
    EXPECT_EQ(guard->tracks[0].saved_selection, (Selection{1000, 30000}));
    EXPECT_EQ(guard->tracks[0].held, first_part) << "the part is handed back to its track";
    EXPECT_EQ(guard->tracks[0].held_stamp, 1u);
    EXPECT_EQ(guard->tracks[1].held_stamp, 2u);
    EXPECT_EQ(guard->tracks[1].source_peaks,
              (std::pair{shorts_[1].analysis.analysis.sample_peak_dbfs, shorts_[1].analysis.analysis.true_peak_dbtp}));
  }

  // Focusing track 0 again loads its saved selection. Track 1's whole-file part is not kept in the
  // track, but its whole-track selection is saved.
  focus(app, 0);
  auto guard = app.state.lock();
  EXPECT_EQ(guard->loaded->selection, (Selection{1000, 30000}));
  EXPECT_FALSE(guard->tracks[1].held) << "a whole file is never kept in a track";
  EXPECT_EQ(guard->tracks[1].saved_selection, whole_of(shorts_[1]));
}

// After focusing 0 and then 1 there were two reads. Focusing 0 again must take track 0's held
// part, because it covers the window.
TEST_F(LoadJob, AHeldPartThatCoversTheWindowIsUsedWithoutBusyWordsOrARead) {
  test::LastingApp app = test::lasting_app(model_of({made_track(*middle_), made_track(shorts_[0])}));
  focus(app, 0);
  focus(app, 1);
  std::shared_ptr<const HeldPart> held;
  MonotonicInstant busy_since;
  {
    auto guard = app.state.lock();
    EXPECT_EQ(guard->region_reads, 2u);
    held = guard->tracks[0].held;
    busy_since = guard->busy_since;
  }
  ASSERT_TRUE(held);

  focus(app, 0);
  auto guard = app.state.lock();
  EXPECT_EQ(guard->region_reads, 2u);
  // busy_since is only moved when busy words are set, so an unchanged instant shows that they
  // never were.
  EXPECT_EQ(guard->busy_since, busy_since) << "no busy words were set";
  EXPECT_FALSE(guard->busy_words);
  EXPECT_EQ(guard->loaded->held, held);
  EXPECT_EQ(guard->loaded->selection, kMiddle);
}

TEST_F(LoadJob, FocusingAThenBThenAQuicklyStoresOnlyTheLastLoad) {
  test::LastingApp app = test::lasting_app(model_of({made_track(shorts_[0]), made_track(shorts_[1])}));
  // The three begin_load calls take generations 1, 2 and 3 at once. Their worker halves are then
  // run by hand in another order.
  auto a = begin_load(app.handle, 0);
  auto b = begin_load(app.handle, 1);
  auto a_again = begin_load(app.handle, 0);
  ASSERT_TRUE(a && *a && b && *b && a_again && *a_again);
  EXPECT_EQ((*b)->index, 1u);
  EXPECT_EQ(app.state.lock()->load_generation, 3u);

  // B's job finishes after the focus went back to A: it reads, but stores nothing and leaves the loading
  // to A's newer job.
  load_job(std::move(**b));
  {
    auto guard = app.state.lock();
    EXPECT_FALSE(guard->loaded);
    EXPECT_TRUE(guard->loading);
    EXPECT_FALSE(guard->tracks[1].source_rate);
    EXPECT_FALSE(guard->tracks[1].source_peaks);
  }
  load_job(std::move(**a_again));
  std::shared_ptr<const HeldPart> stored;
  {
    auto guard = app.state.lock();
    ASSERT_TRUE(guard->loaded);
    EXPECT_EQ(guard->loaded->selection, whole_of(shorts_[0]));
    EXPECT_EQ(guard->loaded->held->path, shorts_[0].path);
    EXPECT_EQ(guard->tracks[0].source_rate, 44100.0);
    EXPECT_FALSE(guard->loading);
    EXPECT_FALSE(guard->busy_words);
    stored = guard->loaded->held;
  }
  // A's first job, the oldest, changes nothing.
  load_job(std::move(**a));
  auto guard = app.state.lock();
  EXPECT_EQ(guard->loaded->held, stored);
  EXPECT_EQ(guard->region_reads, 3u);
  EXPECT_FALSE(guard->tracks[1].source_rate);
  EXPECT_EQ(guard->tracks[1].state, TrackState::Done);
}

// A command that moves the counter but starts no load still lets the overtaken load end the loading.
TEST_F(LoadJob, ALoadOvertakenByACommandThatStartsNoLoadStillEndsTheLoading) {
  // Each case runs a command between begin_load and load_job. The last case swaps the tracks
  // without moving the counter, so the load cannot rely on the counter alone to see that index 0
  // now holds another track.
  struct Case {
    const char* name;
    std::function<void(test::LastingApp&)> command;
  };
  const std::vector<Case> cases = {
      {"a target change discards the masters",
       [](test::LastingApp& app) { ASSERT_TRUE(set_profile(app.handle, "club").has_value()); }},
      {"a move focuses another track",
       [](test::LastingApp& app) {
         ASSERT_TRUE(change_then_emit(app.handle, [](Model& model, const ListSummary& summary) {
                       return move_track(model, summary, 1, 0);
                     }).has_value());
       }},
      {"another track put in its place without a counter change",
       [](test::LastingApp& app) {
         auto guard = app.state.lock();
         std::swap(guard->tracks[0], guard->tracks[1]);
       }},
  };
  for (const Case& c : cases) {
    test::LastingApp app = test::lasting_app(model_of({made_track(shorts_[0]), made_track(shorts_[1])}));
    auto begun = begin_load(app.handle, 0);
    ASSERT_TRUE(begun && *begun) << c.name;
    // The busy words are set by begin_load, before any read.
    EXPECT_EQ(app.state.lock()->busy_words, std::string(kLoadingPartWords)) << c.name;
    c.command(app);
    load_job(std::move(**begun));
    auto guard = app.state.lock();
    EXPECT_FALSE(guard->loading) << c.name;
    EXPECT_FALSE(guard->busy_words) << c.name;
    EXPECT_FALSE(guard->loaded) << c.name;
    // No track gets figures from the overtaken load, and none is failed by it.
    for (const Track& track : guard->tracks) {
      EXPECT_FALSE(track.source_rate) << c.name << ": nothing is stored into " << track.path;
      EXPECT_NE(track.state, TrackState::Failed) << c.name;
    }
  }
}

// A file changed since its analysis is refused as it is opened, before its audio is read, whatever a read of
// it would say; a file gone says that it could not be read.
TEST_F(LoadJob, AFileChangedOnDiskFailsTheTrackWithTheReadWords) {
  // An empty content cuts the file to half its size, text replaces the file, and no content
  // removes it.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // what the file is replaced with; empty: its first half; none: removed
    const char* words;
  };
  constexpr const char* kChanged = "the file changed since it was analysed: remove it and add it again";
  const std::vector<Case> cases = {
      {"cut short", "", kChanged},
      {"no longer audio", "these are notes, not a mix\n", kChanged},
      {"gone", std::nullopt, "the file could not be read"},
  };
  for (const Case& c : cases) {
    const MadeFile changed = copy_of(shorts_[2], fmt::format("changed {}.wav", c.name));
    if (!c.content) {
      std::filesystem::remove(changed.path);
    } else if (c.content->empty()) {
      std::filesystem::resize_file(changed.path, std::filesystem::file_size(changed.path) / 2);
    } else {
      std::ofstream(changed.path, std::ios::binary | std::ios::trunc) << *c.content;
    }
    test::LastingApp app = test::lasting_app(model_of({made_track(changed), made_track(shorts_[3])}));
    // stderr is captured so the "[read " line the load logs can be checked.
    testing::internal::CaptureStderr();
    focus(app, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[read "), std::string::npos) << c.name << ": " << log;

    auto guard = app.state.lock();
    const Track& track = guard->tracks[0];
    EXPECT_EQ(track.state, TrackState::Failed) << c.name;
    EXPECT_EQ(track.error, std::string(c.words)) << c.name;
    EXPECT_FALSE(guard->error) << c.name;
    // Failing a track also discards the made masters of the other tracks.
    EXPECT_FALSE(guard->tracks[1].made_master) << c.name << ": no make run: the masters are discarded";
    EXPECT_FALSE(guard->loaded) << c.name;
    EXPECT_FALSE(guard->loading) << c.name;
    EXPECT_FALSE(guard->busy_words) << c.name;
    // No region is read, because the change is found when the file is opened.
    EXPECT_EQ(guard->region_reads, 0u) << c.name;
  }
}

// A track shown again after its file changed, with a held part that covers its selection: the focus looks at the
// file and fails the track at once, where the held part would otherwise have stood for it without a read.
TEST_F(LoadJob, AFileChangedBehindAHeldPartFailsTheTrackAtItsFocus) {
  // The cases that keep the sound are covered by the next test, so only the ones that change it
  // are used here.
  for (const test::SourceCase& c : test::source_cases()) {
    if (c.sound_kept) continue;
    SCOPED_TRACE(c.name);
    const MadeFile changed = copy_of(*middle_, fmt::format("held {}.wav", c.name));
    test::LastingApp app = test::lasting_app(model_of({made_track(changed), made_track(shorts_[3])}));
    focus(app, 0);
    focus(app, 1);
    ASSERT_TRUE(app.state.lock()->tracks[0].held) << "the first track keeps its part";
    // The read count is taken before the file changes, so it can be shown that focusing the track
    // looks at the file without reading it.
    const std::uint64_t reads = app.state.lock()->region_reads;
    c.apply(changed.path);

    testing::internal::CaptureStderr();
    focus(app, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[read "), std::string::npos) << log;
    auto guard = app.state.lock();
    EXPECT_EQ(guard->tracks[0].state, TrackState::Failed);
    EXPECT_EQ(guard->tracks[0].error,
              std::string("the file changed since it was analysed: remove it and add it again"));
    EXPECT_FALSE(guard->loaded);
    EXPECT_FALSE(guard->loading);
    EXPECT_EQ(guard->region_reads, reads) << "the file is looked at, not read";
    // The failed track is listed once in the summary's failed names.
    EXPECT_EQ(summarise_list(*guard).failed_names.size(), 1u);
  }
}

// What another tool does to a file without changing its sound (its permissions, a new hard link as backup tools
// make, its access time) leaves it the file its analysis read: it loads.
TEST_F(LoadJob, AFileWhoseSoundIsKeptLoads) {
  // Each of these keeps the sound, so the identity check must let the file through and one region
  // is read.
  for (const test::KeptSource kept :
       {test::KeptSource::MadeReadOnly, test::KeptSource::LinkedAgain, test::KeptSource::AccessTouched}) {
    SCOPED_TRACE(test::kept_source_name(kept));
    const MadeFile file = copy_of(shorts_[2], fmt::format("kept {}.wav", test::kept_source_name(kept)));
    ASSERT_NO_FATAL_FAILURE(test::keep_source(file.path, kept));
    test::LastingApp app = test::lasting_app(model_of({made_track(file), made_track(shorts_[3])}));
    testing::internal::CaptureStderr();
    focus(app, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    auto guard = app.state.lock();
    EXPECT_NE(guard->tracks[0].state, TrackState::Failed) << log;
    EXPECT_FALSE(guard->tracks[0].error) << log;
    EXPECT_TRUE(guard->loaded) << log;
    EXPECT_EQ(guard->region_reads, 1u) << log;
  }
}

// The track failed before but its file reads now, so a load returns it to Queued and clears its
// error.
TEST_F(LoadJob, ASuccessfulLoadReturnsAFailedTrackToQueued) {
  Track failed = made_track(shorts_[0]);
  failed.state = TrackState::Failed;
  failed.error = "the file could not be read";
  test::LastingApp app = test::lasting_app(model_of({failed}));
  focus(app, 0);
  auto guard = app.state.lock();
  EXPECT_EQ(guard->tracks[0].state, TrackState::Queued);
  EXPECT_FALSE(guard->tracks[0].error);
  EXPECT_TRUE(guard->loaded);
}

TEST_F(LoadJob, WithoutATargetTheLoadSaysWhyAndLoadsNothing) {
  Model model = model_of({made_track(shorts_[0])});
  // With no profile there is no target. The load stops with a model error, loads nothing and
  // clears its busy words.
  model.profile.reset();
  test::LastingApp app = test::lasting_app(std::move(model));
  focus(app, 0);
  auto guard = app.state.lock();
  EXPECT_FALSE(guard->loaded);
  EXPECT_TRUE(guard->error);
  EXPECT_FALSE(guard->busy_words);
}

TEST_F(LoadJob, APanicInTheLoadWorkerFailsTheTrackWithTheGuardsSentence) {
  // The variable is set to "load" only for this test. It makes the load worker panic, and the
  // panic message appears both in the log and in the track's error.
  test::ScopedVariable variable(kPanicThreadVariable, "load");
  test::LastingApp app = test::lasting_app(model_of({made_track(shorts_[0]), made_track(shorts_[1])}));
  testing::internal::CaptureStderr();
  focus(app, 0);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string message = "MORVA_PANIC_THREAD=load: this worker panicked on purpose";
  EXPECT_NE(log.find(fmt::format("[thread] the load worker panicked: {}; its state is cleared\n", message)),
            std::string::npos)
      << log;

  auto guard = app.state.lock();
  EXPECT_EQ(guard->tracks[0].state, TrackState::Failed);
  EXPECT_EQ(guard->tracks[0].error,
            fmt::format("this file could not be read: it stopped on a bug in Brindlow ({})", message));
  EXPECT_FALSE(guard->tracks[1].made_master) << "no make run: the masters are discarded";
  EXPECT_FALSE(guard->loading);
  EXPECT_FALSE(guard->busy_words);
  EXPECT_FALSE(guard->loaded);
}

// Tracks made for the streaming profile are played at the -15 LUFS album level. The loaded plan is
// therefore not the master's own, and a waveform of the master under that plan is rendered.
TEST_F(LoadJob, AtTheAlbumLevelTheMasterIsRenderedForItsWaveformOncePerPlan) {
  Model model = model_of({made_track(shorts_[0]), made_track(shorts_[1])});
  model.release_level = kAlbumLevelLufs;
  model.asked_level = kAlbumLevelLufs;
  test::LastingApp app = test::lasting_app(std::move(model));

  testing::internal::CaptureStderr();
  focus(app, 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("master waveform rendered in "), std::string::npos) << log;
  EXPECT_NE(log.find(" s (track 1)\n"), std::string::npos) << log;
  {
    auto guard = app.state.lock();
    ASSERT_TRUE(guard->loaded && guard->loaded->plan);
    EXPECT_EQ(guard->loaded->master, shorts_[0].master);
    EXPECT_EQ(guard->loaded->base.lufs_i, kAlbumLevelLufs);
    EXPECT_EQ(guard->loaded->analysis_seconds, 0.5);
    const std::optional<MasterWaveform>& waveform = guard->tracks[0].master_waveform;
    ASSERT_TRUE(waveform);
    EXPECT_TRUE(same_plan(waveform->plan, *guard->loaded->plan));
    EXPECT_EQ(waveform->overview->sample_rate, 44100.0);
    const std::uint64_t bins = waveform->overview->frames_per_bin;
    // There is one peak per bin, rounded up. For example, 1000 frames per bin over 132300 frames
    // would give (132300 + 999) / 1000 = 133 bins.
    EXPECT_EQ(waveform->overview->peaks.at(0).size(), (shorts_[0].analysis.frames + bins - 1) / bins);
    ASSERT_TRUE(waveform->loudness_lufs);
    // The rendered master lands within 1 LU of the album level.
    EXPECT_NEAR(*waveform->loudness_lufs, kAlbumLevelLufs, 1.0);
    EXPECT_FALSE(guard->busy_words);
  }

  // Focusing away and back keeps the plan, so no render is logged and the same overview object is
  // kept.
  focus(app, 1);
  std::shared_ptr<const WaveformOverview> rendered = app.state.lock()->tracks[0].master_waveform->overview;
  testing::internal::CaptureStderr();
  focus(app, 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("master waveform rendered"), std::string::npos) << "its waveform belongs to the plan: " << log;
  EXPECT_EQ(app.state.lock()->tracks[0].master_waveform->overview, rendered);

  // A render asked under a counter that has moved does nothing.
  std::uint64_t counter = 0;
  {
    auto guard = app.state.lock();
    guard->tracks[0].master_waveform.reset();
    counter = guard->change_counter;
  }
  // A counter one below the current one is stale and the render is skipped. The current counter
  // renders.
  render_master_waveform(app.handle, counter - 1);
  EXPECT_FALSE(app.state.lock()->tracks[0].master_waveform);
  render_master_waveform(app.handle, counter);
  EXPECT_TRUE(app.state.lock()->tracks[0].master_waveform);
}

// What a load's replan saw as it began: whether it ran on the thread that asked for the load (the window's
// thread, in the program), and whether another thread could take the state meanwhile.
struct ReplanSeen {
  // This is compared with the thread that called begin_load, which stands for the window's thread.
  bool on_the_asking_thread = false;
  // This is true when another thread could take the state lock while the replan ran.
  bool state_free = false;
};

// A plan other than the master's own is searched over the whole track, which takes seconds on a long one: the
// load worker searches it, with the state free, and the loaded plan is the replan of the settings as they
// stand when the selection is stored.
TEST_F(LoadJob, APlanThatNeedsASearchIsFoundByTheWorkerWithTheStateFree) {
  // A passing wait ends at once; one that fails waits for the replan to let the state go.
  constexpr std::chrono::seconds kStateBound{60};
  constexpr double kMovedLevelLufs = kAlbumLevelLufs - 1.0;
  struct Case {
    const char* name;
    std::optional<double> level;         // the release level when the load starts
    double loudness_db = 0.0;            // the track's own loudness change
    std::optional<double> moved_level;   // the level a scan stores while the load runs
    std::optional<double> stored_level;  // the album's level the stored plan is for; none: no plan is stored
  };
  // With no release level and a loudness change of the track's own, nothing is stored as a plan. A
  // level stored after begin_load is the one the stored plan is for, whether it replaces a level
  // or was none.
  const Case cases[] = {
      {"at the album level", kAlbumLevelLufs, 0.0, std::nullopt, kAlbumLevelLufs},
      {"with a loudness change of the track's own", std::nullopt, -1.0, std::nullopt, std::nullopt},
      {"the level moved while the load ran", kAlbumLevelLufs, 0.0, kMovedLevelLufs, kMovedLevelLufs},
      {"a level stored while the load ran", std::nullopt, 0.0, kAlbumLevelLufs, kAlbumLevelLufs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track track = made_track(shorts_[0]);
    track.adjustments.loudness_db = c.loudness_db;
    Model model = model_of({std::move(track), made_track(shorts_[1])});
    model.release_level = c.level;
    test::LastingApp app = test::lasting_app(std::move(model));

    const std::thread::id asking = std::this_thread::get_id();
    std::mutex seen_mutex;
    std::vector<ReplanSeen> seen;
    std::vector<std::thread> takers;
    // The hook runs at each replan the load makes. It starts a thread that takes the state lock
    // and then waits up to the bound for that thread to get it.
    set_load_replan_hook([&] {
      auto taken = std::make_shared<std::promise<void>>();
      std::future<void> state_taken = taken->get_future();
      ReplanSeen now;
      now.on_the_asking_thread = std::this_thread::get_id() == asking;
      // The promise is shared so it outlives this hook call. The taker is joined only after the
      // worker ends.
      std::thread taker([&app, taken] {
        auto guard = app.state.lock();
        taken->set_value();
      });
      now.state_free = state_taken.wait_for(kStateBound) == std::future_status::ready;
      std::lock_guard lock(seen_mutex);
      seen.push_back(now);
      takers.push_back(std::move(taker));
    });

    std::expected<std::optional<LoadRequest>, std::string> begun = begin_load(app.handle, 0);
    ASSERT_TRUE(begun && *begun);
    EXPECT_EQ(app.state.lock()->busy_words, std::string(kLoadingPartWords)) << "the search is still to come";
    // The scan's level is stored between begin_load and the worker's half, as a scan running
    // beside the load would store it.
    if (c.moved_level) app.state.lock()->release_level = c.moved_level;
    // The worker's half runs on a thread of its own, so on_the_asking_thread tells whether the
    // replan left the asking thread.
    std::thread worker([request = std::move(**begun)]() mutable { load_job(std::move(request)); });
    worker.join();
    // The hook is cleared before the takers are joined, so the next case starts without it.
    set_load_replan_hook({});
    for (std::thread& taker : takers) taker.join();

    ASSERT_FALSE(seen.empty()) << "the plan needed a search";
    for (const ReplanSeen& one : seen) {
      EXPECT_FALSE(one.on_the_asking_thread);
      EXPECT_TRUE(one.state_free);
    }
    auto guard = app.state.lock();
    ASSERT_TRUE(guard->loaded);
    EXPECT_FALSE(guard->loading);
    EXPECT_FALSE(guard->busy_words);
    if (!c.stored_level) {
      EXPECT_FALSE(guard->loaded->plan);
      continue;
    }
    EXPECT_EQ(guard->loaded->base.lufs_i, *c.stored_level);
    Settings album = shorts_[0].target;
    album.lufs_i = *c.stored_level;
    // The expected plan is the replan of the target at the stored level, run on one thread. It
    // must match the loaded plan, gain included.
    const std::expected<Plan, ChainError> apart = replan(*shorts_[0].master, album, one_thread_executor());
    ASSERT_TRUE(apart.has_value());
    ASSERT_TRUE(guard->loaded->plan);
    EXPECT_TRUE(same_plan(*guard->loaded->plan, *apart));
    EXPECT_EQ(guard->loaded->plan->gain_db, apart->gain_db);
  }
}

// A part of `channels` × `frames` samples, without audio worth the name.
std::shared_ptr<const HeldPart> fake_part(std::size_t channels, std::size_t frames) {
  // Every sample is zero. Only the number of samples matters to the megabyte count.
  auto part = std::make_shared<HeldPart>();
  part->audio.channels.assign(channels, std::vector<double>(frames, 0.0));
  return part;
}

TEST(HeldBudget, CountsMegabytesOf64BitSamples) {
  // 2 × 1000 samples of 8 bytes are 16000 bytes, or 0.016 MB, and 125000 samples are 1.0 MB. A
  // megabyte is therefore 10^6 bytes here.
  EXPECT_EQ(kHeldBudgetMb, 512.0);
  EXPECT_DOUBLE_EQ(held_megabytes(*fake_part(2, 1000)), 0.016);
  EXPECT_DOUBLE_EQ(held_megabytes(*fake_part(1, 125000)), 1.0);
  EXPECT_EQ(held_megabytes(*fake_part(0, 0)), 0.0);
}

// In "oldest stamps first", four parts make 0.064 MB. Dropping stamp 1 leaves 0.048 and dropping
// stamp 2 leaves 0.032, which is within 0.035, so tracks 0 and 3 keep their parts. In "equal
// stamps", tracks 0 and 1 are dropped to reach 0.016. The focused part is kept even when it alone
// is over the budget.
TEST(HeldBudget, DropsTheOldestPartsFirstAndNeverTheFocusedTrack) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> stamps;  // none: the track holds nothing
    std::size_t keep;
    double budget_mb;  // every part is 0.016 MB
    std::vector<bool> kept;
  };
  const std::vector<Case> cases = {
      {"within the budget", {1, 2, 3}, 2, 0.048, {true, true, true}},
      {"exactly at the budget", {1, 2}, 1, 0.032, {true, true}},
      {"oldest stamps first", {3, 1, 2, 4}, 3, 0.035, {true, false, false, true}},
      {"equal stamps: the earlier track first", {1, 1, 1}, 2, 0.02, {false, false, true}},
      {"the focused track is the oldest", {1, 2, 3}, 0, 0.02, {true, false, false}},
      {"the focused part alone is above it", {5, 2, std::nullopt}, 0, 0.01, {true, false, false}},
      {"tracks without a part are passed over",
       {std::nullopt, 4, std::nullopt, 2},
       1,
       0.016,
       {false, true, false, false}},
  };
  for (const Case& c : cases) {
    std::vector<Track> tracks(c.stamps.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (!c.stamps[i]) continue;
      tracks[i].held = fake_part(2, 1000);
      tracks[i].held_stamp = *c.stamps[i];
    }
    // keep is the index of the focused track, whose part is never dropped.
    enforce_held_budget(tracks, c.keep, c.budget_mb);
    std::vector<bool> kept;
    for (const Track& track : tracks) kept.push_back(track.held != nullptr);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// Focus, move and remove tracks while slowed-down loads run; afterwards no load is left running, no busy
// words are left, and every track holds only figures of its own file.
TEST_F(LoadJob, FocusMovesAndRemovalsDuringLoadsLeaveNothingBehind) {
  // The start-load hook is cleared here and put back at the end, so that start_load runs real
  // loads. The 3 ms read delay keeps loads running while commands arrive.
  StartLoadHook previous = set_start_load_hook({});
  install_load_job();
  set_load_read_delay_ms(3);

  std::vector<Track> tracks;
  for (const MadeFile& file : shorts_) tracks.push_back(made_track(file));
  Model model = model_of(std::move(tracks));
  model.release_level = kAlbumLevelLufs;
  test::LastingApp app = test::lasting_app(std::move(model));

  // Every listed track comes from shorts_, because make_again only puts back files from there, so
  // the lookup always finds one.
  const auto file_of = [&](const std::filesystem::path& path) -> const MadeFile& {
    return *std::find_if(shorts_.begin(), shorts_.end(), [&](const MadeFile& file) { return file.path == path; });
  };
  // What a make run leaves after a change discarded the masters, and the tracks removed put back.
  const auto make_again = [&] {
    {
      auto guard = app.state.lock();
      Model& m = *guard;
      for (const MadeFile& file : shorts_) {
        const bool listed =
            std::any_of(m.tracks.begin(), m.tracks.end(), [&](const Track& track) { return track.path == file.path; });
        if (!listed) m.tracks.push_back(made_track(file));
      }
      for (Track& track : m.tracks) {
        if (track.made_master) continue;
        const MadeFile& file = file_of(track.path);
        track.analysis = file.analysis;
        track.target = file.target;
        track.made_master = file.master;
        if (track.state == TrackState::Queued) track.state = TrackState::Done;
      }
      refresh_track_names(m.tracks);
      m.list_counter += 1;
      m.release_level = kAlbumLevelLufs;
    }
    emit_readout(app.handle);
  };

  // The fixed seed makes a failing run repeat the same 60 steps.
  std::mt19937 random(20240611);
  const auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
  std::size_t loads = 0;
  for (int step = 0; step < 60; ++step) {
    const std::size_t count = app.state.lock()->tracks.size();
    // Values 0 and 1 focus a track, so about half the steps are loads. 2 moves a track and 3
    // removes one.
    switch (pick(4)) {
      case 0:
      case 1: {
        // focus_track gives words when the focus is refused. Here none are expected.
        const std::optional<std::string> busy = focus_track(summarise_list(*app.state.lock()));
        ASSERT_FALSE(busy) << *busy;
        ASSERT_TRUE(start_load(app.handle, pick(count)).has_value());
        loads += 1;
        break;
      }
      case 2:
        ASSERT_TRUE(change_then_emit(app.handle, [&](Model& m, const ListSummary& summary) {
                      return move_track(m, summary, pick(count), pick(count));
                    }).has_value());
        break;
      default: {
        // Only lists of three or more tracks lose one, so at least two tracks always stay.
        if (count <= 2) break;
        std::optional<std::size_t> due;
        const auto removed = change_then_emit(
            app.handle, [&](Model& m, const ListSummary& summary) { return remove_track(m, summary, pick(count)); });
        ASSERT_TRUE(removed.has_value()) << removed.error();
        // A removal may hand back the index of a track that now needs its load started.
        due = *removed;
        if (due) {
          ASSERT_TRUE(start_load(app.handle, *due).has_value());
          loads += 1;
        }
        break;
      }
    }
    if (pick(2) == 0) make_again();
    // Now and then a load is let finish, so that stores race with the next commands too.
    if (pick(3) == 0) wait_for_loading_to_end(app);
  }

  // With the delay gone, the pending loads end quickly. The wait holds until no load runs and no
  // busy words are shown.
  set_load_read_delay_ms(0);
  ASSERT_TRUE(app.sink.wait_until([&](const test::RecordingSink::Events&) {
    auto guard = app.state.lock();
    return !guard->loading && !guard->busy_words;
  }));
  set_start_load_hook(std::move(previous));

  auto guard = app.state.lock();
  const Model& m = *guard;
  // A load served by a held part, refused or overtaken before its read reads nothing, so the read
  // count can be lower than the number of loads started.
  EXPECT_LE(m.region_reads, loads);
  if (m.loaded) {
    ASSERT_TRUE(m.focused && *m.focused < m.tracks.size());
    const Track& focused = m.tracks[*m.focused];
    // The loaded part belongs to the focused track, and the selection ends inside that track's
    // file.
    EXPECT_TRUE(same_path(m.loaded->held->path, focused.path));
    EXPECT_LE(m.loaded->selection.second, file_of(focused.path).analysis.frames);
  }
  // A figure stored into the wrong track would show here as a rate, peak, part, selection or
  // waveform that does not match the track's own file.
  for (const Track& track : m.tracks) {
    const MadeFile& file = file_of(track.path);
    EXPECT_NE(track.state, TrackState::Failed) << track.path << ": " << track.error.value_or("");
    if (track.source_rate) {
      EXPECT_EQ(*track.source_rate, file.analysis.sample_rate) << track.path;
    }
    if (track.source_peaks) {
      EXPECT_EQ(track.source_peaks->first, file.analysis.analysis.sample_peak_dbfs) << track.path;
      EXPECT_EQ(track.source_peaks->second, file.analysis.analysis.true_peak_dbtp) << track.path;
    }
    if (track.held) {
      EXPECT_EQ(track.held->path, track.path);
    }
    if (track.saved_selection) {
      EXPECT_LE(track.saved_selection->second, file.analysis.frames) << track.path;
    }
    if (track.master_waveform) {
      const WaveformOverview& overview = *track.master_waveform->overview;
      EXPECT_EQ(overview.sample_rate, file.analysis.sample_rate) << track.path;
      EXPECT_EQ(overview.peaks.at(0).size(),
                (file.analysis.frames + overview.frames_per_bin - 1) / overview.frames_per_bin)
          << track.path;
    }
  }
}

}  // namespace
}  // namespace morva

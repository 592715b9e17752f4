#include "app/jobs/make.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/memory.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/load.hpp"
#include "app/state/load_hook.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "app/state/track_list.hpp"
#include "support/lasting_app.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

using test::RecordingSink;
using test::ScopedVariable;

constexpr double kRate = 44100.0;
constexpr std::uint64_t kTwoAtATime = 2;

Model release_model(const std::vector<std::filesystem::path>& paths, std::uint64_t jobs) {
  Model model;
  model.jobs = jobs;
  model.profile = Profile::Streaming;
  for (const std::filesystem::path& path : paths) {
    Track track;
    track.path = path;
    track.adjustments = no_adjustments();
    model.tracks.push_back(std::move(track));
  }
  refresh_track_names(model.tracks);
  return model;
}

// Waits until the make run has ended in the model.
void wait_until_made(AppState& state, RecordingSink& sink) {
  ASSERT_TRUE(sink.wait_until([&](const RecordingSink::Events&) { return !state.lock()->making; }));
}

std::vector<nlohmann::ordered_json> payloads(RecordingSink& sink, std::string_view event) {
  std::vector<nlohmann::ordered_json> found;
  for (const auto& [name, payload] : sink.events()) {
    if (name == event) found.push_back(nlohmann::ordered_json::parse(payload));
  }
  return found;
}

// A sink in front of a recording one that acts on the first event sent from a thread other than the
// test's: it holds that event until the test releases it, or throws in its sender's face. The sink lives as
// long as the process, like the state it serves.
class GateSink : public EventSink {
 public:
  enum class Action { Hold, Throw };

  static GateSink& lasting(RecordingSink& record, Action action) {
    // Never destroyed, as the lasting states are not (support/lasting_app.cpp).
    static std::mutex& mutex = *new std::mutex;
    static std::vector<std::unique_ptr<GateSink>>& kept = *new std::vector<std::unique_ptr<GateSink>>;
    std::lock_guard lock(mutex);
    kept.push_back(std::unique_ptr<GateSink>(new GateSink(record, action)));
    return *kept.back();
  }

  void emit(std::string_view event, std::string_view payload) override {
    bool mine = false;
    {
      std::lock_guard lock(mutex_);
      if (!acted_ && std::this_thread::get_id() != test_thread_) acted_ = mine = true;
    }
    if (mine) {
      if (action_ == Action::Throw) throw std::runtime_error("the window went away");
      reached_.set_value(std::string(event));
      released_future_.wait();
    }
    record_.emit(event, payload);
  }
  // The event being held, once one is.
  std::string wait_held() { return reached_future_.get(); }
  void release() {
    std::lock_guard lock(mutex_);
    if (!released_) released_promise_.set_value();
    released_ = true;
  }

 private:
  GateSink(RecordingSink& record, Action action) : record_(record), action_(action) {}

  RecordingSink& record_;
  const Action action_;
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  bool acted_ = false;
  bool released_ = false;
  std::promise<std::string> reached_;
  std::future<std::string> reached_future_ = reached_.get_future();
  std::promise<void> released_promise_;
  std::shared_future<void> released_future_ = released_promise_.get_future().share();
};

// Releases a held event however the test ends, so no worker waits for ever.
struct ReleaseAtEnd {
  GateSink& gate;
  ~ReleaseAtEnd() { gate.release(); }
};

// Records the loads the make run starts, for the length of a test.
class RecordedLoads {
 public:
  RecordedLoads() {
    previous_ = set_start_load_hook([this](const AppHandle&, std::size_t index) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      asked_.push_back(index);
      return {};
    });
  }
  ~RecordedLoads() { set_start_load_hook(std::move(previous_)); }
  std::vector<std::size_t> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  StartLoadHook previous_;
  std::mutex mutex_;
  std::vector<std::size_t> asked_;
};

// A run on `model` asked to stop while its first event from a worker thread is held, then let finish.
struct StoppedRun {
  AppState& state;
  StopAnswer answer;
};
StoppedRun run_stopped_at_first_worker_event(Model model) {
  RecordingSink& record = test::lasting_app().sink;
  GateSink& gate = GateSink::lasting(record, GateSink::Action::Hold);
  ReleaseAtEnd release{gate};
  const test::LastingApp lasting = test::lasting_app(std::move(model));
  const AppHandle app{&lasting.state, &gate};
  StoppedRun run{lasting.state, {}};
  if (!make_release(app).has_value()) {
    ADD_FAILURE() << "the run was refused";
    return run;
  }
  gate.wait_held();
  run.answer = stop_release(app);
  gate.release();
  wait_until_made(lasting.state, record);
  return run;
}

// Three short generated mixes of different lengths, written once for the suite.
class MakeRelease : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    const double seconds[] = {3.0, 3.5, 4.0};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::filesystem::path path = *dir_ / ("0" + std::to_string(i + 1) + " song.wav");
      test::write_mix_wav(path, kRate, seconds[i], 11 + i, 0.4 + 0.1 * static_cast<double>(i), 0.5);
      paths_.push_back(path);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    paths_.clear();
  }
  static std::filesystem::path missing(const std::string& name) { return *dir_ / name; }

  static test::TempDir* dir_;
  static std::vector<std::filesystem::path> paths_;
};

test::TempDir* MakeRelease::dir_ = nullptr;
std::vector<std::filesystem::path> MakeRelease::paths_;

TEST_F(MakeRelease, EveryTrackIsMadeAndItsWaveformsGoOut) {
  RecordedLoads loads;
  const test::LastingApp app = test::lasting_app(release_model(paths_, kTwoAtATime));
  const std::uint64_t list_counter = app.state.lock()->list_counter;
  const std::uint64_t change_counter = app.state.lock()->change_counter;

  ASSERT_TRUE(make_release(app.handle).has_value());
  {
    auto guard = app.state.lock();
    EXPECT_EQ(guard->change_counter, change_counter + 1);
    EXPECT_TRUE(guard->make_started.has_value());
  }
  // A second start while the first runs is refused.
  EXPECT_EQ(make_release(app.handle).error(),
            "the masters are being made; the rest of the window waits until they are");
  wait_until_made(app.state, app.sink);

  {
    auto guard = app.state.lock();
    const Model& model = *guard;
    EXPECT_FALSE(model.making);
    EXPECT_EQ(model.made_count, 3u);
    EXPECT_EQ(model.file_reads, 3u);
    EXPECT_GT(model.list_counter, list_counter);
    EXPECT_TRUE(model.last_make_seconds.has_value());
    EXPECT_FALSE(model.error.has_value());
    EXPECT_EQ(model.queue_note, "");
    // The album level is chosen once every track is made, and the first track is loaded for listening.
    EXPECT_TRUE(model.release_level.has_value());
    EXPECT_FALSE(model.scanning);
    EXPECT_EQ(model.busy_words, std::nullopt);
    for (std::size_t i = 0; i < model.tracks.size(); ++i) {
      SCOPED_TRACE(i);
      const Track& track = model.tracks[i];
      EXPECT_EQ(track.state, TrackState::Done);
      ASSERT_TRUE(track.made_master);
      ASSERT_TRUE(track.master_waveform.has_value());
      EXPECT_TRUE(track.master_waveform->overview);
      EXPECT_TRUE(track.master_waveform->meter);
      EXPECT_TRUE(track.master_waveform->loudness_lufs.has_value());
      EXPECT_TRUE(same_plan(track.master_waveform->plan, track.made_master->plan));
      ASSERT_TRUE(track.analysis.has_value());
      EXPECT_EQ(track.analysis->path, paths_[i]);
      EXPECT_EQ(track.source_rate, kRate);
      ASSERT_TRUE(track.source_peaks.has_value());
      EXPECT_EQ(track.source_peaks->first, track.analysis->analysis.sample_peak_dbfs);
      EXPECT_EQ(track.saved_selection,
                (std::pair{track.analysis->loudest_part.start, track.analysis->loudest_part.end}));
      ASSERT_TRUE(track.target.has_value());
      EXPECT_TRUE(same_settings(*track.target, *missing_target_words(model)));
      EXPECT_FALSE(track.error.has_value());
      EXPECT_FALSE(track.progress);
      EXPECT_FALSE(track.started_at.has_value());
      ASSERT_TRUE(track.began_s.has_value() && track.ended_s.has_value());
      EXPECT_LE(*track.began_s, *track.ended_s);
      EXPECT_TRUE(track.analysis_seconds.has_value());
      EXPECT_TRUE(track.predicted_lufs.has_value());
    }
  }
  EXPECT_EQ(loads.asked(), std::vector<std::size_t>{0});

  // One source and then one master lane per track, each naming its own track; two workers may interleave
  // the tracks but never a track's own two.
  std::map<std::uint64_t, std::vector<std::string>> kinds;
  for (const nlohmann::ordered_json& event : payloads(app.sink, "track_peaks")) {
    const std::uint64_t index = event.at("index").get<std::uint64_t>();
    ASSERT_LT(index, paths_.size());
    EXPECT_EQ(event.at("path").get<std::string>(), paths_[index].string());
    kinds[index].push_back(event.at("kind").get<std::string>());
    const nlohmann::ordered_json& peaks = event.at("peaks");
    const auto bins = peaks.at("bins").get<std::uint64_t>();
    EXPECT_LE(bins, kTrackPeaksColumns);
    ASSERT_EQ(peaks.at("channels").size(), 2u);
    for (const nlohmann::ordered_json& channel : peaks.at("channels")) EXPECT_EQ(channel.size(), bins);
    EXPECT_GE(peaks.at("frames_per_bin").get<std::uint64_t>() * bins, peaks.at("frames").get<std::uint64_t>());
  }
  ASSERT_EQ(kinds.size(), 3u);
  for (const auto& [index, seen] : kinds) EXPECT_EQ(seen, (std::vector<std::string>{"source", "master"})) << index;
  EXPECT_GE(app.sink.count("readout"), 3u * 3u);
}

TEST_F(MakeRelease, NoTrackIsLoadedWhenTheFirstFailed) {
  RecordedLoads loads;
  const test::LastingApp app = test::lasting_app(release_model({missing("gone.wav"), paths_[0]}, 1));
  ASSERT_TRUE(make_release(app.handle).has_value());
  wait_until_made(app.state, app.sink);

  auto guard = app.state.lock();
  EXPECT_EQ(guard->tracks[0].state, TrackState::Failed);
  EXPECT_EQ(guard->tracks[0].error, "the file could not be read");
  EXPECT_EQ(guard->tracks[1].state, TrackState::Done);
  EXPECT_TRUE(guard->release_level.has_value());
  EXPECT_EQ(guard->queue_note, "");
  EXPECT_TRUE(loads.asked().empty());
}

TEST_F(MakeRelease, AStopBetweenTracksLeavesTheRestQueuedAndSaysHowManyWereMade) {
  // The only worker holds on its first event: track 1 is being read, the others wait their turn.
  const StoppedRun run = run_stopped_at_first_worker_event(release_model(paths_, 1));
  EXPECT_EQ(run.answer.running, 1u);
  EXPECT_EQ(run.answer.queued, 2u);
  EXPECT_EQ(run.answer.made, 0u);

  auto guard = run.state.lock();
  EXPECT_EQ(guard->tracks[0].state, TrackState::Done);
  EXPECT_EQ(guard->tracks[1].state, TrackState::Queued);
  EXPECT_EQ(guard->tracks[2].state, TrackState::Queued);
  EXPECT_EQ(guard->queue_note, "Stopped as you asked: 1 of 3 masters made.");
  EXPECT_TRUE(guard->stop_asked);
}

// The self-test's read delay holds the make's tracks "reading", their files unread, until it is set back to 0
// or a stop is asked: the self-test looks at the making state while it stands, however fast the machine.
TEST_F(MakeRelease, TheSelfTestsReadDelayHoldsTheTracksUntilItIsLiftedOrAStopIsAsked) {
  // Well past the delay itself: a track that only waited the delay out would have been read by then.
  constexpr auto kHeldFor = std::chrono::seconds{3};
  struct Case {
    const char* lifted_by;
    void (*lift)(const AppHandle&);
    std::vector<TrackState> after;
  };
  const Case cases[] = {
      {"the delay set back to 0",
       [](const AppHandle&) { set_load_read_delay_ms(0); },
       {TrackState::Done, TrackState::Done, TrackState::Done}},
      {"a stop",
       [](const AppHandle& app) { (void)stop_release(app); },
       {TrackState::Done, TrackState::Queued, TrackState::Queued}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifted_by);
    RecordedLoads loads;
    const test::LastingApp app = test::lasting_app(release_model(paths_, 1));
    set_load_read_delay_ms(1500);
    struct DelayEndsWithTheCase {
      ~DelayEndsWithTheCase() { set_load_read_delay_ms(0); }
    } delay_ends;
    ASSERT_TRUE(make_release(app.handle).has_value());
    ASSERT_TRUE(app.sink.wait_until(
        [&](const RecordingSink::Events&) { return app.state.lock()->tracks[0].state != TrackState::Queued; }));
    std::this_thread::sleep_for(kHeldFor);
    {
      auto guard = app.state.lock();
      EXPECT_EQ(guard->tracks[0].state, TrackState::Reading);
      EXPECT_EQ(guard->file_reads, 0u);
      EXPECT_TRUE(guard->making);
    }
    c.lift(app.handle);
    wait_until_made(app.state, app.sink);
    auto guard = app.state.lock();
    std::vector<TrackState> after;
    for (const Track& track : guard->tracks) after.push_back(track.state);
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(MakeRelease, AOneTrackRunStoppedBeforeItsTrackIsTakenSaysMasterInTheSingular) {
  RecordedLoads loads;
  Model model = release_model({paths_[0]}, 1);
  model.target_mode = TargetMode::ProfileAndReference;
  model.reference = ReferenceTrack{paths_[2], std::nullopt};
  // The make thread's first snapshot says it measures the reference; no track is taken yet.
  const StoppedRun run = run_stopped_at_first_worker_event(std::move(model));
  EXPECT_EQ(run.answer.running, 0u);
  EXPECT_EQ(run.answer.queued, 1u);

  auto guard = run.state.lock();
  EXPECT_EQ(guard->tracks[0].state, TrackState::Queued);
  EXPECT_TRUE(guard->reference->analysis.has_value());
  EXPECT_EQ(guard->queue_note, "Stopped as you asked: 0 of 1 master made.");
  EXPECT_EQ(guard->busy_words, std::nullopt);
  // Nothing made, so no level and nothing to load.
  EXPECT_FALSE(guard->release_level.has_value());
  EXPECT_TRUE(loads.asked().empty());
}

TEST_F(MakeRelease, AStopAfterEveryTrackWasTakenLeavesNoNote) {
  const StoppedRun run = run_stopped_at_first_worker_event(release_model({paths_[0]}, 1));
  EXPECT_EQ(run.answer.running, 1u);

  auto guard = run.state.lock();
  EXPECT_EQ(guard->tracks[0].state, TrackState::Done);
  EXPECT_EQ(guard->queue_note, "");
}

TEST_F(MakeRelease, StopWithoutARunAnswersTheCountsAndTheNextRunClearsIt) {
  Model model = release_model({missing("gone 1.wav"), missing("gone 2.wav"), missing("gone 3.wav")}, kTwoAtATime);
  model.tracks[1].state = TrackState::Done;
  model.tracks[2].state = TrackState::Failed;
  model.made_count = 1;
  const test::LastingApp app = test::lasting_app(std::move(model));

  const StopAnswer answer = stop_release(app.handle);
  EXPECT_EQ(stop_answer_json(answer), R"({"running":0,"queued":1,"made":1})");
  EXPECT_TRUE(app.state.lock()->stop_asked);
  EXPECT_EQ(app.sink.count("readout"), 1u);

  // The failed track refuses a run; nothing changes.
  EXPECT_EQ(make_release(app.handle).error(), "gone 3.wav could not be read — remove it on Tracks");
  EXPECT_TRUE(app.state.lock()->stop_asked);
  EXPECT_EQ(app.sink.count("readout"), 1u);

  app.state.lock()->tracks.pop_back();
  ASSERT_TRUE(make_release(app.handle).has_value());
  EXPECT_FALSE(app.state.lock()->stop_asked);
  wait_until_made(app.state, app.sink);
  auto guard = app.state.lock();
  for (const Track& track : guard->tracks) {
    EXPECT_EQ(track.state, TrackState::Failed);
    EXPECT_EQ(track.error, "the file could not be read");
  }
  EXPECT_EQ(guard->made_count, 0u);
  EXPECT_EQ(guard->queue_note, "");
}

TEST_F(MakeRelease, IsRefusedWithoutTracksOrTarget) {
  const test::LastingApp empty = test::lasting_app(release_model({}, 1));
  EXPECT_EQ(make_release(empty.handle).error(), "there are no tracks yet: drop files on the window, or choose them");

  Model no_profile = release_model({paths_[0]}, 1);
  no_profile.profile.reset();
  no_profile.stop_asked = true;
  const test::LastingApp unset = test::lasting_app(std::move(no_profile));
  EXPECT_EQ(make_release(unset.handle).error(), "choose a profile or a reference");
  auto guard = unset.state.lock();
  EXPECT_TRUE(guard->stop_asked);
  EXPECT_FALSE(guard->making);
  EXPECT_EQ(unset.sink.count("readout"), 0u);
}

TEST_F(MakeRelease, AReferenceThatCannotBeReadEndsTheRunWithEveryTrackQueued) {
  Model model = release_model(paths_, kTwoAtATime);
  model.target_mode = TargetMode::Reference;
  model.reference = ReferenceTrack{missing("no reference.wav"), std::nullopt};
  const test::LastingApp app = test::lasting_app(std::move(model));

  ASSERT_TRUE(make_release(app.handle).has_value());
  wait_until_made(app.state, app.sink);
  auto guard = app.state.lock();
  ASSERT_TRUE(guard->error.has_value());
  EXPECT_TRUE(guard->error->starts_with("reference: ")) << *guard->error;
  EXPECT_FALSE(guard->reference->analysis.has_value());
  EXPECT_EQ(guard->busy_words, std::nullopt);
  EXPECT_TRUE(guard->last_make_seconds.has_value());
  for (const Track& track : guard->tracks) EXPECT_EQ(track.state, TrackState::Queued);
  EXPECT_EQ(guard->file_reads, 0u);
}

// The reference is counted from its header before it is read: one that cannot fit ends the run at once with
// its sentence, nothing read.
TEST_F(MakeRelease, AReferenceThatCannotFitEndsTheRunUnread) {
  test::TempDir dir;
  const std::filesystem::path reference = dir / "long ref.wav";
  test::write_mix_wav(reference, kRate, 90.0, 5, 0.4, 0.5);
  const std::uint64_t need = reference_memory_need(*read_audio_header(reference));
  std::vector<TrackToFit> tracks;
  for (const auto& path : paths_) tracks.push_back(TrackToFit{path.filename().string(), path});
  const std::uint64_t run = run_memory_need(tracks, MasteringPath::Make, 1);
  ASSERT_LT(run, need);
  const std::uint64_t holes = run_with_reference(run, need) - need;
  Model model = release_model(paths_, 1);
  model.target_mode = TargetMode::Reference;
  model.reference = ReferenceTrack{reference, std::nullopt};
  const test::LastingApp app = test::lasting_app(std::move(model));
  const std::uint64_t reads = reference_read_count();
  {
    // Room for the tracks one at a time, not for the reference.
    ScopedVariable variable(std::string(kMemoryAvailableVariable).c_str(), std::to_string(need - 1).c_str());
    ASSERT_TRUE(make_release(app.handle).has_value());
    wait_until_made(app.state, app.sink);
  }
  EXPECT_EQ(reference_read_count(), reads);
  auto guard = app.state.lock();
  ASSERT_TRUE(guard->error.has_value());
  EXPECT_EQ(*guard->error, "reference: " + reference_memory_refusal("long ref.wav", need, need - 1 - holes, true));
  EXPECT_FALSE(guard->reference->analysis.has_value());
  for (const Track& track : guard->tracks) EXPECT_EQ(track.state, TrackState::Queued);
}

TEST_F(MakeRelease, AMakeWorkerPanicAtItsStartLeavesEveryTrackQueued) {
  const test::LastingApp app = test::lasting_app(release_model(paths_, kTwoAtATime));
  const std::string hook = "MORVA_PANIC_THREAD=make: this worker panicked on purpose";
  testing::internal::CaptureStderr();
  {
    ScopedVariable variable("MORVA_PANIC_THREAD", "make");
    ASSERT_TRUE(make_release(app.handle).has_value());
    // make_release's snapshot, then the guard's: once both are out the worker is done with the variable.
    ASSERT_TRUE(app.sink.wait_until(
        [&](const RecordingSink::Events& events) { return events.size() >= 2 && !app.state.lock()->making; }));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[thread] the make worker panicked: " + hook + "; its state is cleared\n"), std::string::npos)
      << log;

  auto guard = app.state.lock();
  EXPECT_EQ(guard->error, "making the masters stopped on a bug in Brindlow (" + hook + ")");
  EXPECT_EQ(guard->busy_words, std::nullopt);
  for (const Track& track : guard->tracks) EXPECT_EQ(track.state, TrackState::Queued);
}

TEST_F(MakeRelease, APanicOutsideATracksGuardFailsTheTracksBeingMade) {
  RecordingSink& record = test::lasting_app().sink;
  GateSink& gate = GateSink::lasting(record, GateSink::Action::Throw);
  const test::LastingApp lasting =
      test::lasting_app(release_model({missing("a.wav"), missing("b.wav"), missing("c.wav")}, 1));
  const AppHandle app{&lasting.state, &gate};

  testing::internal::CaptureStderr();
  // The first track's first snapshot throws in the worker, before the track's own guard: the pool keeps the
  // panic, works the other tracks, then raises it in the make thread.
  ASSERT_TRUE(make_release(app).has_value());
  wait_until_made(lasting.state, record);
  ASSERT_TRUE(record.wait_until([&](const RecordingSink::Events&) { return lasting.state.lock()->error.has_value(); }));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[thread] the make worker panicked: the window went away; its state is cleared"),
            std::string::npos)
      << log;

  auto guard = lasting.state.lock();
  EXPECT_EQ(guard->error, "making the masters stopped on a bug in Brindlow (the window went away)");
  EXPECT_EQ(guard->tracks[0].state, TrackState::Failed);
  EXPECT_EQ(guard->tracks[0].error,
            "this track was not made: making the masters stopped on a bug in Brindlow (the window went away)");
  EXPECT_FALSE(guard->tracks[0].started_at.has_value());
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(guard->tracks[i].state, TrackState::Failed);
    EXPECT_EQ(guard->tracks[i].error, "the file could not be read");
  }
}

TEST_F(MakeRelease, ResultsLandOnlyInTheTrackTheyWereMadeFor) {
  // The list refuses edits while masters are made; should one slip past, the track now at the index gets
  // nothing of another file's results.
  AppState state(release_model({paths_[0], paths_[1]}, 1));
  const Settings target = *missing_target_words(*state.lock());
  analyse_track(
      state, target, 0, [] {},
      [&](std::size_t, std::string_view kind, const WaveformOverview&, std::uint64_t) {
        if (kind != kSourcePeaks) return;
        auto guard = state.lock();
        guard->tracks.erase(guard->tracks.begin());
      });
  auto guard = state.lock();
  ASSERT_EQ(guard->tracks.size(), 1u);
  const Track& moved_up = guard->tracks[0];
  EXPECT_EQ(moved_up.path, paths_[1]);
  EXPECT_EQ(moved_up.state, TrackState::Queued);
  EXPECT_FALSE(moved_up.made_master);
  EXPECT_FALSE(moved_up.analysis.has_value());
  EXPECT_FALSE(moved_up.progress);
  EXPECT_EQ(guard->made_count, 0u);
  EXPECT_EQ(guard->file_reads, 1u);
}

TEST(PanicTrack, TakesAWholeNumberWithWhiteSpaceAndOnePlus) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"1", 1},
      {" 1 ", 1},
      {"+1", 1},
      {"\t0\n", 0},
      {"\u00a02", 2},
      {"-1", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"1.0", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedVariable variable(kPanicTrackVariable, c.value);
    EXPECT_EQ(panic_track_from_env(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(MakeRelease, TheForcedTrackPanicFailsThatTrackAlone) {
  const std::string sentence =
      "this track failed unexpectedly (a bug in Brindlow): MORVA_PANIC_TRACK=1: this track's analysis panicked on "
      "purpose";
  // Unreadable files keep the table quick: a track that does not panic fails with its read words instead.
  for (const char* value : {" 1 ", "+1", "-1", "x", ""}) {
    SCOPED_TRACE(value);
    AppState state(release_model({missing("a.wav"), missing("b.wav"), missing("c.wav")}, 1));
    const Settings target = *missing_target_words(*state.lock());
    ScopedVariable variable(kPanicTrackVariable, value);
    make_tracks(state, target, kTwoAtATime, [] {}, {});
    const bool panics = value == std::string(" 1 ") || value == std::string("+1");
    auto guard = state.lock();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(guard->tracks[i].state, TrackState::Failed);
      EXPECT_EQ(guard->tracks[i].error, panics && i == 1 ? sentence : "the file could not be read") << i;
    }
  }

  // And on readable tracks, with the log line.
  AppState state(release_model(paths_, kTwoAtATime));
  const Settings target = *missing_target_words(*state.lock());
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::string>> lanes;
  std::size_t busy_calls = 0;
  testing::internal::CaptureStderr();
  {
    ScopedVariable variable(kPanicTrackVariable, "1");
    make_tracks(
        state, target, kTwoAtATime,
        [&] {
          std::lock_guard lock(mutex);
          busy_calls += 1;
        },
        [&](std::size_t index, std::string_view kind, const WaveformOverview&, std::uint64_t) {
          std::lock_guard lock(mutex);
          lanes.emplace_back(index, std::string(kind));
        });
  }
  const std::vector<std::string> log = test::untimed_lines(testing::internal::GetCapturedStderr());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "[queue] track 2 panicked: MORVA_PANIC_TRACK=1: this track's analysis panicked on purpose"),
            log.end());

  auto guard = state.lock();
  EXPECT_EQ(guard->tracks[0].state, TrackState::Done);
  EXPECT_EQ(guard->tracks[1].state, TrackState::Failed);
  EXPECT_EQ(guard->tracks[1].error, sentence);
  EXPECT_FALSE(guard->tracks[1].made_master);
  EXPECT_TRUE(guard->tracks[1].ended_s.has_value());
  EXPECT_EQ(guard->tracks[2].state, TrackState::Done);
  EXPECT_EQ(guard->made_count, 2u);
  // Made tracks: taken, analysed, done; the panicked one: taken, failed.
  EXPECT_EQ(busy_calls, 3u + 3u + 2u);
  std::sort(lanes.begin(), lanes.end());
  EXPECT_EQ(lanes, (std::vector<std::pair<std::size_t, std::string>>{
                       {0, "master"}, {0, "source"}, {2, "master"}, {2, "source"}}));
}

TEST_F(MakeRelease, ATrackThatCannotFitBesideTheOtherIsRefusedUnread) {
  // Room for the two shorter tracks at once, not for the longest beside the next and the masters kept: the
  // longest fails with the refusal, unread, and the others are made.
  std::vector<std::uint64_t> needs;
  std::vector<std::uint64_t> kept;
  for (const auto& path : paths_) {
    needs.push_back(track_memory_need(*read_audio_header(path), MasteringPath::Make));
    kept.push_back(kept_master_memory(*read_audio_header(path)));
  }
  const std::uint64_t available = needs[0] + needs[1];
  AppState state(release_model(paths_, kTwoAtATime));
  const Settings target = *missing_target_words(*state.lock());
  const std::uint64_t reads = file_read_count();
  {
    ScopedVariable variable(std::string(kMemoryAvailableVariable).c_str(), std::to_string(available).c_str());
    make_tracks(
        state, target, kTwoAtATime, [] {},
        [](std::size_t, std::string_view, const WaveformOverview&, std::uint64_t) {});
  }
  EXPECT_EQ(file_read_count() - reads, 2u);
  auto guard = state.lock();
  EXPECT_EQ(guard->tracks[2].state, TrackState::Failed);
  // Beside it: the other track made at the same time and the first track's master, kept for the export.
  EXPECT_EQ(guard->tracks[2].error,
            memory_refusal("03 song.wav", needs[2], available - needs[1] - kept[0], MemoryBeside{1, 2}, true));
  EXPECT_EQ(guard->tracks[0].state, TrackState::Done);
  EXPECT_EQ(guard->tracks[1].state, TrackState::Done);
  EXPECT_EQ(guard->made_count, 2u);
}

// Each track is counted again as it starts: a file swapped for a longer one while the run is under way is
// refused with a sentence, its file never read.
TEST(MakeTracks, AFileSwappedForALongerOneIsRefusedUnreadAsItStarts) {
  test::TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (const char* name : {"a.wav", "b.wav"}) {
    paths.push_back(dir / name);
    test::write_mix_wav(paths.back(), kRate, 1.0, 7, 0.4, 0.5);
  }
  const std::filesystem::path longer = dir / "longer.wav";
  test::write_mix_wav(longer, kRate, 30.0, 8, 0.4, 0.5);
  const std::uint64_t one = track_memory_need(*read_audio_header(paths[0]), MasteringPath::Make);
  const std::uint64_t swapped = track_memory_need(*read_audio_header(longer), MasteringPath::Make);
  // Room for the run as it began, not for the longer file.
  const std::uint64_t available = 3 * one;
  ASSERT_LT(available, swapped);
  AppState state(release_model(paths, 1));
  const Settings target = *missing_target_words(*state.lock());
  const std::uint64_t reads = file_read_count();
  bool swapped_in = false;
  {
    test::ScopedVariable variable(std::string(kMemoryAvailableVariable).c_str(), std::to_string(available).c_str());
    make_tracks(
        state, target, 1,
        [&] {
          // The first busy call comes as the first track is taken: the second is not under way yet.
          if (swapped_in) return;
          swapped_in = true;
          std::filesystem::rename(longer, paths[1]);
        },
        [](std::size_t, std::string_view, const WaveformOverview&, std::uint64_t) {});
  }
  ASSERT_TRUE(swapped_in);
  EXPECT_EQ(file_read_count() - reads, 1u);
  auto guard = state.lock();
  EXPECT_EQ(guard->tracks[0].state, TrackState::Done);
  EXPECT_EQ(guard->tracks[1].state, TrackState::Failed);
  ASSERT_TRUE(guard->tracks[1].error.has_value());
  EXPECT_TRUE(guard->tracks[1].error->starts_with("b.wav needs about ")) << *guard->tracks[1].error;
}

TEST(TrackPeaks, ALongTrackIsReducedToAtMostSixHundredPairsPerChannel) {
  constexpr std::size_t kChunks = 1801;
  constexpr std::uint64_t kChunkFrames = 441;
  WaveformOverview overview;
  overview.sample_rate = kRate;
  overview.frames_per_bin = kChunkFrames;
  overview.peaks.assign(2, std::vector<ChunkPeak>(kChunks, ChunkPeak{-0.25f, 0.25f}));
  overview.peaks[1][1800] = ChunkPeak{-0.75f, 0.5f};
  overview.peaks[0][5] = ChunkPeak{std::nanf(""), 0.5f};

  Model model;
  Track track;
  track.path = "/music/one.wav";
  model.tracks.push_back(track);
  const test::LastingApp app = test::lasting_app(std::move(model));
  const std::uint64_t frames = kChunks * kChunkFrames;
  emit_track_peaks(app.handle, 0, kMasterPeaks, overview, frames);
  emit_track_peaks(app.handle, 4, kSourcePeaks, WaveformOverview{}, 0);

  const std::vector<nlohmann::ordered_json> events = payloads(app.sink, "track_peaks");
  ASSERT_EQ(events.size(), 2u);
  const nlohmann::ordered_json& reduced = events[0];
  EXPECT_EQ(reduced.at("index"), 0);
  EXPECT_EQ(reduced.at("path"), "/music/one.wav");
  EXPECT_EQ(reduced.at("kind"), "master");
  const nlohmann::ordered_json& peaks = reduced.at("peaks");
  // ceil(1801 / 600) = 4 chunks a pair: 451 pairs, the last of one chunk.
  EXPECT_EQ(peaks.at("frames"), frames);
  EXPECT_EQ(peaks.at("bins"), 451);
  EXPECT_EQ(peaks.at("frames_per_bin"), 4 * kChunkFrames);
  ASSERT_EQ(peaks.at("channels").size(), 2u);
  EXPECT_EQ(peaks.at("channels")[0].size(), 451u);
  EXPECT_EQ(peaks.at("channels")[0][1], nlohmann::ordered_json::parse("[-0.25,0.5]"));
  EXPECT_EQ(peaks.at("channels")[1][450], nlohmann::ordered_json::parse("[-0.75,0.5]"));

  // An index no longer in the list, without channels.
  EXPECT_EQ(events[1].dump(),
            R"({"index":4,"path":"","kind":"source","peaks":{"frames":0,"bins":0,"frames_per_bin":1,"channels":[]}})");
}

}  // namespace
}  // namespace morva

#include "app/jobs/scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/jobs/worker.hpp"
#include "core/chain/replan.hpp"
#include "support/lasting_app.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_variable.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using test::RecordingSink;
using test::ScopedVariable;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The streaming profile's loudness: what the model's target asks for.
constexpr double kAsked = -14.0;
// The club profile asks for -9 LUFS: 3 dB down from there still stays above -12.
constexpr double kClubAsked = -9.0;

// The third level the search tries below the ask, computed as the search computes it.
double third_level_down() { return 3.0 * -kLevelStepDb + kAsked; }

Settings made_settings(double lufs) {
  Settings settings;
  settings.lufs_i = lufs;
  settings.ceiling_dbtp = -1.0;
  return settings;
}

// Four seconds of beat-driven noise, a different mix per seed.
AudioBuffer short_mix(std::uint64_t seed) {
  return test::noise_driven_mix(44100.0, 4.0, 2, seed, 0.02, [](double t, double noise, double low) {
    const double beat = std::fmod(t, 0.5);
    return 0.2 * (0.4 * noise * std::exp(-beat * 20.0) + 3.0 * low);
  });
}

struct Made {
  Settings target;
  std::shared_ptr<const MadeMaster> master;
};

Made make_master(std::uint64_t seed, double lufs, bool keep_trace) {
  const Settings target = made_settings(lufs);
  auto made = master_track_quietly(short_mix(seed), target, 3.0);
  EXPECT_TRUE(made.has_value());
  // Without its limiter trace a made track can be planned only at the loudness it was made at.
  if (!keep_trace) made->track.trace.reset();
  return {target, std::make_shared<const MadeMaster>(std::move(made->track))};
}

// Made once for the whole program: two tracks that follow any level asked of them, and one that holds
// only at exactly the third level below the ask.
const Made& follows_a() {
  static const Made made = make_master(7, kAsked, true);
  return made;
}
const Made& follows_c() {
  static const Made made = make_master(11, kAsked, true);
  return made;
}
const Made& holds_lower_only() {
  static const Made made = make_master(13, third_level_down(), false);
  return made;
}

Track made_track(const std::string& path, const Made& made) {
  Track track;
  track.state = TrackState::Done;
  track.path = path;
  track.target = made.target;
  track.made_master = made.master;
  return track;
}

Track queued_track(const std::string& path) {
  Track track;
  track.path = path;
  return track;
}

Model model_with(std::vector<Track> tracks, std::optional<Profile> profile = Profile::Streaming) {
  Model model;
  model.profile = profile;
  model.target_mode = TargetMode::Profile;
  model.tracks = std::move(tracks);
  return model;
}

double predicted(const Made& made, double level) {
  Settings settings = made.target;
  settings.lufs_i = level;
  const auto plan = replan(*made.master, settings);
  EXPECT_TRUE(plan.has_value());
  return plan ? plan->predicted_lufs : kNaN;
}

// What a scan leaves in the model and how many snapshots it sent.
struct Scanned {
  Model model;
  std::size_t snapshots = 0;
};

Scanned scan_of(Model model) {
  const test::LastingApp lasting = test::lasting_app(std::move(model));
  start_scan(lasting.handle);
  Scanned scanned;
  scanned.model = *lasting.state.lock();
  scanned.snapshots = lasting.sink.count("readout");
  return scanned;
}

TEST(StartScan, TwoTracksThatHoldAtTheAskKeepTheAskedLevel) {
  const Scanned scanned =
      scan_of(model_with({made_track("/m/a.wav", follows_a()), made_track("/m/c.wav", follows_c())}));
  const Model& m = scanned.model;
  EXPECT_EQ(m.release_level, kAsked);
  EXPECT_EQ(m.asked_level, kAsked);
  EXPECT_FALSE(m.level_moved);
  EXPECT_FALSE(m.level_fell_back);
  EXPECT_FALSE(m.scanning);
  EXPECT_EQ(scanned.snapshots, 2u);  // scanning, then the stored level
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_EQ(m.tracks[0].predicted_lufs, predicted(follows_a(), kAsked));
  EXPECT_EQ(m.tracks[1].predicted_lufs, predicted(follows_c(), kAsked));
  EXPECT_NEAR(*m.tracks[0].predicted_lufs, kAsked, 0.2);
}

TEST(StartScan, TracksThatHoldOnlyLowerSetTheLevelThere) {
  const Scanned scanned =
      scan_of(model_with({made_track("/m/a.wav", follows_a()), made_track("/m/b.wav", holds_lower_only())}));
  const Model& m = scanned.model;
  // The level exactly as the search computes it, 0.3 dB below the ask.
  EXPECT_EQ(m.release_level, 3.0 * -0.1 + kAsked);
  EXPECT_EQ(m.asked_level, kAsked);
  EXPECT_TRUE(m.level_moved);
  EXPECT_FALSE(m.level_fell_back);
  EXPECT_EQ(m.tracks[0].predicted_lufs, predicted(follows_a(), third_level_down()));
  EXPECT_EQ(m.tracks[1].predicted_lufs, holds_lower_only().master->search.master_lufs);
}

TEST(StartScan, NothingHoldingFallsBackToTheAsk) {
  // Asked for -9 LUFS, the track that holds only at -14.3 fails at every level from -9 to -12.
  const Scanned scanned = scan_of(
      model_with({made_track("/m/a.wav", follows_a()), made_track("/m/b.wav", holds_lower_only())}, Profile::Club));
  const Model& m = scanned.model;
  EXPECT_EQ(m.release_level, kClubAsked);
  EXPECT_EQ(m.asked_level, kClubAsked);
  EXPECT_TRUE(m.level_fell_back);
  EXPECT_FALSE(m.level_moved);
  EXPECT_EQ(m.tracks[0].predicted_lufs, predicted(follows_a(), kClubAsked));
  EXPECT_FALSE(m.tracks[1].predicted_lufs.has_value());  // its plan cannot be re-made at the fallback
}

TEST(StartScan, TheSameLevelKeepsLandedFiguresAnotherClearsThem) {
  struct Case {
    std::optional<double> before;
    bool kept;
  };
  for (const Case c : {Case{kAsked, true}, Case{-13.0, false}, Case{kNaN, false}, Case{std::nullopt, false}}) {
    Model model = model_with({made_track("/m/a.wav", follows_a()), made_track("/m/c.wav", follows_c())});
    model.release_level = c.before;
    for (Track& track : model.tracks) {
      track.landed_lufs = -14.1;
      track.landed_dbtp = -1.2;
    }
    const Model m = scan_of(std::move(model)).model;
    EXPECT_EQ(m.release_level, kAsked);
    for (const Track& track : m.tracks) {
      EXPECT_EQ(track.landed_lufs.has_value(), c.kept) << c.before.value_or(0.0);
      EXPECT_EQ(track.landed_dbtp.has_value(), c.kept) << c.before.value_or(0.0);
    }
  }
}

TEST(StartScan, ALoudnessAdjustmentIsAddedToThePredictionAtTheChosenLevel) {
  Track adjusted = made_track("/m/a.wav", follows_a());
  adjusted.adjustments.loudness_db = 1.0;
  const Model m = scan_of(model_with({adjusted, made_track("/m/c.wav", follows_c())})).model;
  // The search sees the tracks as made: the ask holds.
  EXPECT_EQ(m.release_level, kAsked);
  EXPECT_EQ(m.tracks[0].predicted_lufs, predicted(follows_a(), kAsked) + 1.0);
  EXPECT_NEAR(*m.tracks[0].predicted_lufs, kAsked + 1.0, 0.2);
  EXPECT_EQ(m.tracks[1].predicted_lufs, predicted(follows_c(), kAsked));
}

TEST(StartScan, NothingMadeOrAScanRunningChangesNothingAndSendsNothing) {
  struct Case {
    const char* what;
    Model model;
  };
  Model running = model_with({made_track("/m/a.wav", follows_a())});
  running.scanning = true;
  std::vector<Case> cases;
  cases.push_back({"empty list", model_with({})});
  cases.push_back({"nothing made", model_with({queued_track("/m/a.wav"), queued_track("/m/b.wav")})});
  cases.push_back({"a scan running", std::move(running)});
  for (Case& c : cases) {
    const bool was_scanning = c.model.scanning;
    const Scanned scanned = scan_of(std::move(c.model));
    EXPECT_EQ(scanned.snapshots, 0u) << c.what;
    EXPECT_EQ(scanned.model.scanning, was_scanning) << c.what;
    EXPECT_FALSE(scanned.model.release_level.has_value()) << c.what;
    EXPECT_EQ(scanned.model.readout_seq, 0u) << c.what;
    for (const Track& track : scanned.model.tracks) EXPECT_FALSE(track.predicted_lufs.has_value()) << c.what;
  }
}

TEST(StartScan, WithoutATargetNothingIsStoredAndTheScanEnds) {
  Model model = model_with({made_track("/m/a.wav", follows_a())}, std::nullopt);
  model.release_level = -12.0;
  const Scanned scanned = scan_of(std::move(model));
  EXPECT_EQ(scanned.snapshots, 2u);
  EXPECT_FALSE(scanned.model.scanning);
  EXPECT_EQ(scanned.model.release_level, -12.0);
  EXPECT_FALSE(scanned.model.tracks[0].predicted_lufs.has_value());
  EXPECT_FALSE(scanned.model.error.has_value());
}

// A sink that notes the model at every snapshot and lets a test act on the emitting thread, at the one
// point where a scan hands control out; lives as long as the process, like the workers that call it.
class ScriptedSink : public RecordingSink {
 public:
  struct Seen {
    bool scanning;
    std::optional<double> release_level;
  };
  AppState* state = nullptr;
  // Called with the snapshot's number (from 1), without any lock held.
  std::function<void(std::size_t)> act;

  void emit(std::string_view event, std::string_view payload) override {
    std::size_t number = 0;
    {
      auto guard = state->lock();
      std::lock_guard lock(mutex_);
      seen_.push_back({guard->scanning, guard->release_level});
      number = seen_.size();
    }
    if (act) act(number);
    RecordingSink::emit(event, payload);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

struct ScriptedApp {
  AppState& state;
  ScriptedSink& sink;
  AppHandle handle;
};

ScriptedApp scripted_app(Model model) {
  static std::mutex mutex;
  // Never destroyed: a detached worker may still be leaving the sink as the process ends.
  static auto* const sinks = new std::vector<std::unique_ptr<ScriptedSink>>();
  const test::LastingApp lasting = test::lasting_app(std::move(model));
  std::lock_guard lock(mutex);
  ScriptedSink& sink = *sinks->emplace_back(std::make_unique<ScriptedSink>());
  sink.state = &lasting.state;
  return {lasting.state, sink, AppHandle{&lasting.state, &sink}};
}

TEST(StartScan, ATrackAddedWhileScanningHandsOverToARescanOfTheNewList) {
  ScriptedApp app = scripted_app(model_with({made_track("/m/a.wav", follows_a())}));
  // The first snapshot goes out once the scan has noted the list; the track is added right then.
  app.sink.act = [state = &app.state](std::size_t number) {
    if (number != 1) return;
    auto guard = state->lock();
    guard->tracks.push_back(made_track("/m/b.wav", holds_lower_only()));
    guard->list_counter += 1;
  };
  start_scan(app.handle);
  // The rescan runs on its own thread: wait for its stored level.
  ASSERT_TRUE(app.sink.wait_until([&](const RecordingSink::Events& events) {
    return events.size() >= 4 && app.state.lock()->release_level.has_value();
  }));
  const std::vector<ScriptedSink::Seen> seen = app.sink.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].scanning);
  // The first scan ended without storing anything.
  EXPECT_FALSE(seen[1].scanning);
  EXPECT_FALSE(seen[1].release_level.has_value());
  // The rescan: scanning, then the new list's level.
  EXPECT_TRUE(seen[2].scanning);
  EXPECT_FALSE(seen[3].scanning);
  EXPECT_EQ(seen[3].release_level, third_level_down());
  auto guard = app.state.lock();
  EXPECT_TRUE(guard->level_moved);
  ASSERT_EQ(guard->tracks.size(), 2u);
  EXPECT_EQ(guard->tracks[1].predicted_lufs, holds_lower_only().master->search.master_lufs);
}

TEST(StartScan, APanicInTheScanLeavesTheLevelAndNamesTheBug) {
  struct Case {
    std::string busy_before;
    std::optional<std::string> busy_after;
  };
  const std::vector<Case> cases = {
      {std::string{kChoosingLevelWords}, std::nullopt},
      {"making the masters", "making the masters"},
  };
  for (const Case& c : cases) {
    Model model = model_with({made_track("/m/a.wav", follows_a()), made_track("/m/c.wav", follows_c())});
    model.release_level = -12.0;
    model.busy_words = c.busy_before;
    ScopedVariable variable(kPanicThreadVariable, "scan");
    testing::internal::CaptureStderr();
    const Scanned scanned = scan_of(std::move(model));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[thread] the scan worker panicked: MORVA_PANIC_THREAD=scan: this worker panicked on purpose; its "
              "state is cleared\n");
    const Model& m = scanned.model;
    EXPECT_EQ(m.error,
              "the release level could not be chosen: it stopped on a bug in Brindlow "
              "(MORVA_PANIC_THREAD=scan: this worker panicked on purpose)");
    EXPECT_FALSE(m.scanning);
    EXPECT_EQ(m.busy_words, c.busy_after);
    EXPECT_EQ(m.release_level, -12.0);
    EXPECT_FALSE(m.tracks[0].predicted_lufs.has_value());
    EXPECT_EQ(scanned.snapshots, 2u);
  }
}

TEST(StartScan, TheRescanHookNameGuardsNoBody) {
  ScopedVariable variable(kPanicThreadVariable, "rescan");
  const Model m = scan_of(model_with({made_track("/m/a.wav", follows_a())})).model;
  EXPECT_EQ(m.release_level, kAsked);
  EXPECT_FALSE(m.error.has_value());
}

TEST(ReleaseLevelJob, APanicOutsideTheScanIsClearedUnderTheRescanLabel) {
  ScriptedApp app = scripted_app(model_with({made_track("/m/a.wav", follows_a())}));
  app.sink.act = [state = &app.state](std::size_t number) {
    if (number == 1) {  // the first scan: the list moves, a rescan follows
      state->lock()->list_counter += 1;
    } else if (number == 3) {  // the rescan's first snapshot, with scanning already set
      panic("the window went away");
    }
  };
  testing::internal::CaptureStderr();
  start_scan(app.handle);
  ASSERT_TRUE(app.sink.wait_until([&](const RecordingSink::Events& events) {
    // The guard's own snapshot, after the error was set.
    return events.size() >= 3 && app.state.lock()->error.has_value();
  }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[thread] the rescan worker panicked: the window went away; its state is cleared\n"),
            std::string::npos);
  auto guard = app.state.lock();
  EXPECT_EQ(guard->error,
            "the release level could not be chosen: it stopped on a bug in Brindlow (the window went away)");
  EXPECT_FALSE(guard->scanning);
  EXPECT_FALSE(guard->release_level.has_value());
}

TEST(CollectScanInputs, TakesMadeTracksWithATargetInListOrder) {
  Track adjusted = made_track("/m/d.wav", holds_lower_only());
  adjusted.adjustments.loudness_db = -0.5;
  adjusted.adjustments.low_db = 1.0;
  Track untargeted = made_track("/m/c.wav", follows_c());
  untargeted.target.reset();
  const Model model = model_with({made_track("/m/a.wav", follows_a()), queued_track("/m/b.wav"), untargeted, adjusted});
  const std::optional<ScanInputs> inputs = collect_scan_inputs(model);
  ASSERT_TRUE(inputs.has_value());
  EXPECT_EQ(inputs->asked, kAsked);
  EXPECT_EQ(inputs->track_count, 4u);
  EXPECT_EQ(inputs->candidate_tracks, (std::vector<std::size_t>{0, 3}));
  ASSERT_EQ(inputs->candidates.size(), 2u);
  EXPECT_EQ(inputs->candidates[1].made_master, holds_lower_only().master);
  EXPECT_EQ(inputs->candidates[1].target.lufs_i, holds_lower_only().target.lufs_i);
  ASSERT_EQ(inputs->adjusted.size(), 1u);
  EXPECT_EQ(inputs->adjusted[0].track, 3u);
  EXPECT_EQ(inputs->adjusted[0].loudness_db, -0.5);
  EXPECT_TRUE(same_settings(inputs->adjusted[0].settings, apply_adjustments(*adjusted.target, adjusted.adjustments)));

  const ScanResult result = scan_release(*inputs);
  ASSERT_EQ(result.per_track.size(), 4u);
  EXPECT_EQ(result.level.level_lufs, third_level_down());
  EXPECT_FALSE(result.per_track[1].has_value());
  EXPECT_FALSE(result.per_track[2].has_value());
  // Same scan, same answer: the headless run's scan_now stores nothing and gives the same result.
  const std::optional<ScanResult> now = scan_now(model);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->level.level_lufs, result.level.level_lufs);
  EXPECT_EQ(now->per_track, result.per_track);
}

TEST(CollectScanInputs, NoTargetOrNoMadeTrackGivesNoScan) {
  EXPECT_FALSE(collect_scan_inputs(model_with({made_track("/m/a.wav", follows_a())}, std::nullopt)).has_value());
  EXPECT_FALSE(collect_scan_inputs(model_with({queued_track("/m/a.wav")})).has_value());
  EXPECT_FALSE(collect_scan_inputs(model_with({})).has_value());
  EXPECT_FALSE(scan_now(model_with({queued_track("/m/a.wav")})).has_value());
}

TEST(ScanRelease, AnAdjustedTrackIsPredictedWithItsAdjustedSettings) {
  ScanInputs inputs;
  inputs.candidates = {{follows_a().target, follows_a().master}, {follows_c().target, follows_c().master}};
  inputs.candidate_tracks = {0, 2};
  inputs.asked = kAsked;
  inputs.track_count = 3;
  // Settings a replan cannot take on (another ceiling) replace the plain prediction with none.
  Settings other_ceiling = follows_c().target;
  other_ceiling.ceiling_dbtp = -2.0;
  inputs.adjusted = {{other_ceiling, follows_c().master, 2, 0.0}};
  const ScanResult result = scan_release(inputs);
  EXPECT_EQ(result.level.level_lufs, kAsked);
  EXPECT_TRUE(result.level.no_reduction);
  ASSERT_EQ(result.per_track.size(), 3u);
  EXPECT_EQ(result.per_track[0], predicted(follows_a(), kAsked));
  EXPECT_FALSE(result.per_track[1].has_value());
  EXPECT_FALSE(result.per_track[2].has_value());
  EXPECT_FALSE(predicted_at({other_ceiling, follows_c().master}, kAsked).has_value());
  EXPECT_FALSE(predicted_at({follows_c().target, nullptr}, kAsked).has_value());
}

}  // namespace
}  // namespace morva

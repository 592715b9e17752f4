/*
 * Checks the Model helpers and the AppState lock. new_model fills in its defaults and takes jobs
 * from MORVA_JOBS, held to jobs_bound of the cores. discard_master clears everything a make run
 * produced, on the tracks and on any loaded selection, while keeping user-typed fields. It also
 * raises list_counter and change_counter by one each. Table tests pin down parse_jobs_value,
 * jobs_from_env, the lexical same_path and the exact-comparison same_plan. The lock tests show
 * that a throw under the guard poisons the state, which stays usable from any thread.
 */
#include "app/state/state.hpp"

#include "app/engine/tracks_at_a_time.hpp"
#include "app/state/settings_file.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/state/app_state.hpp"

namespace morva {
namespace {

// A track as a make run leaves it: analysed, targeted, mastered, exported and with its user fields typed.
Track made_track(const char* path, TrackState state) {
  Track track;
  track.state = state;
  track.path = path;
  track.export_base = "01 Song master";
  track.master_stem = "Song master";
  track.title_suggestion = "Song";
  track.title = "Song";
  track.artist = "Artist";
  track.adjustments.loudness_db = 1.5;
  track.analysis = AnalysedTrack{};
  track.analysis_seconds = 2.0;
  // made_track fills both kinds of field: those discard_master must clear, checked by
  // expect_master_gone, and those it must keep, checked by expect_user_fields_kept.
  track.target = Settings{};
  track.made_master = std::make_shared<const MadeMaster>();
  track.master_waveform = MasterWaveform{};
  track.held = std::make_shared<const HeldPart>();
  track.held_stamp = 7;
  track.saved_selection = std::pair<std::uint64_t, std::uint64_t>{10, 20};
  track.source_peaks = std::pair<double, double>{-1.0, -0.5};
  track.source_rate = 44100.0;
  track.predicted_lufs = -14.0;
  track.provisional = true;
  track.landed_lufs = -14.1;
  track.landed_dbtp = -1.2;
  track.export_gain_db = 3.0;
  track.reached = true;
  return track;
}

// Every field a make run produces must be null or empty after discard_master.
void expect_master_gone(const Track& track) {
  EXPECT_EQ(track.made_master, nullptr);
  EXPECT_FALSE(track.analysis);
  EXPECT_FALSE(track.analysis_seconds);
  EXPECT_FALSE(track.target);
  EXPECT_EQ(track.held, nullptr);
  EXPECT_FALSE(track.saved_selection);
  EXPECT_FALSE(track.predicted_lufs);
  EXPECT_FALSE(track.master_waveform);
  EXPECT_FALSE(track.landed_lufs);
  EXPECT_FALSE(track.export_gain_db);
  EXPECT_FALSE(track.landed_dbtp);
  EXPECT_FALSE(track.provisional);
  EXPECT_FALSE(track.reached);
}

// User-typed fields and facts about the source survive. held_stamp is kept even though held itself
// is dropped.
void expect_user_fields_kept(const Track& track) {
  EXPECT_EQ(track.export_base, "01 Song master");
  EXPECT_EQ(track.title, "Song");
  EXPECT_EQ(track.artist, "Artist");
  EXPECT_EQ(track.adjustments.loudness_db, 1.5);
  EXPECT_EQ(track.held_stamp, 7U);
  EXPECT_TRUE(track.source_peaks);
  EXPECT_EQ(track.source_rate, 44100.0);
}

// The tracks sit in Done, Failed and Reading to show how each state is treated. The counters start
// at 40 and 70 so the tests can see each raised by exactly one.
Model model_with_masters() {
  Model model;
  model.tracks.push_back(made_track("/music/a.wav", TrackState::Done));
  model.tracks.push_back(made_track("/music/b.wav", TrackState::Failed));
  model.tracks.back().error = "the file could not be read";
  model.tracks.push_back(made_track("/music/c.wav", TrackState::Reading));
  model.release_level = -14.0;
  model.asked_level = -13.0;
  model.level_moved = true;
  model.level_fell_back = true;
  model.made_count = 3;
  model.make_started = std::chrono::steady_clock::now();
  model.last_make_seconds = 12.5;
  model.list_counter = 40;
  model.change_counter = 70;
  return model;
}

// MORVA_JOBS is unset, so jobs must stay empty rather than being read from the environment.
TEST(NewModel, StartsEmptyWithTheTableValues) {
  const test::ScopedVariable jobs(kJobsVariable, nullptr);
  const Model model = new_model();
  EXPECT_TRUE(model.tracks.empty());
  EXPECT_TRUE(model.flagged.empty());
  EXPECT_FALSE(model.focused);
  EXPECT_FALSE(model.profile);
  EXPECT_EQ(model.target_mode, TargetMode::Profile);
  EXPECT_TRUE(model.attenuate);
  EXPECT_FALSE(model.making);
  EXPECT_EQ(model.list_counter, 0U);
  EXPECT_EQ(model.change_counter, 0U);
  EXPECT_EQ(model.readout_seq, 0U);
  EXPECT_FALSE(model.loaded);
  EXPECT_EQ(model.theme, "system");
  EXPECT_FALSE(model.jobs);
  EXPECT_FALSE(model.jobs_setting);
  EXPECT_FALSE(model.settings_path);
}

TEST(NewModel, TakesJobsFromTheEnvironmentHeldToTheCores) {
  // Values above the bound are held to it, as with 100000. " 1 " is trimmed and "+bound" is
  // accepted. "0" stays 0 rather than being raised to a minimum.
  const std::uint64_t bound = jobs_bound(available_cores());
  {
    const test::ScopedVariable jobs(kJobsVariable, " 1 ");
    EXPECT_EQ(new_model().jobs, std::optional<std::uint64_t>(1));
  }
  {
    const std::string plus_bound = "+" + std::to_string(bound);
    const test::ScopedVariable jobs(kJobsVariable, plus_bound.c_str());
    EXPECT_EQ(new_model().jobs, std::optional<std::uint64_t>(bound));
  }
  {
    const test::ScopedVariable jobs(kJobsVariable, "100000");
    EXPECT_EQ(new_model().jobs, std::optional<std::uint64_t>(bound));
  }
  {
    const test::ScopedVariable jobs(kJobsVariable, "0");
    EXPECT_EQ(new_model().jobs, std::optional<std::uint64_t>(0));
  }
}

// Only Done tracks return to Queued. Failed keeps its state and error, and Reading keeps its
// state, yet all three lose their make results. The release-level fields and make timing are
// cleared.
TEST(DiscardMaster, DoneTracksReturnToQueuedWithoutWhatTheMakeLeft) {
  Model model = model_with_masters();
  discard_master(model);
  ASSERT_EQ(model.tracks.size(), 3U);
  EXPECT_EQ(model.tracks[0].state, TrackState::Queued);
  EXPECT_EQ(model.tracks[1].state, TrackState::Failed);
  EXPECT_EQ(model.tracks[1].error, "the file could not be read");
  EXPECT_EQ(model.tracks[2].state, TrackState::Reading);
  for (const Track& track : model.tracks) {
    expect_master_gone(track);
    expect_user_fields_kept(track);
  }
  EXPECT_FALSE(model.release_level);
  EXPECT_FALSE(model.asked_level);
  EXPECT_FALSE(model.level_moved);
  EXPECT_FALSE(model.level_fell_back);
  EXPECT_EQ(model.made_count, 0U);
  EXPECT_FALSE(model.make_started);
  EXPECT_FALSE(model.last_make_seconds);
  EXPECT_EQ(model.list_counter, 41U);
  EXPECT_EQ(model.change_counter, 71U);
}

// The plan, master, progress, analysis time and last apply are cleared. The source measurement,
// controls and selection stay, and held stays the very same shared object, compared by pointer.
TEST(DiscardMaster, LoadedSelectionKeepsItsSourceAndLosesItsMaster) {
  Model model = model_with_masters();
  LoadedSelection loaded;
  loaded.base.lufs_i = -9.0;
  loaded.analysis_seconds = 1.0;
  loaded.last_apply = ApplyTimings{};
  loaded.plan = Plan{};
  loaded.held = std::make_shared<const HeldPart>();
  loaded.controls.mid_db = 2.0;
  loaded.selection = {100, 200};
  loaded.master = std::make_shared<const MadeMaster>();
  loaded.progress = std::make_shared<ProgressWord>();
  const std::shared_ptr<const HeldPart> held = loaded.held;
  model.loaded = loaded;

  discard_master(model);
  ASSERT_TRUE(model.loaded);
  EXPECT_FALSE(model.loaded->plan);
  EXPECT_EQ(model.loaded->master, nullptr);
  EXPECT_EQ(model.loaded->progress, nullptr);
  EXPECT_FALSE(model.loaded->analysis_seconds);
  EXPECT_FALSE(model.loaded->last_apply);
  EXPECT_EQ(model.loaded->base.lufs_i, -9.0);
  EXPECT_EQ(model.loaded->held, held);
  EXPECT_EQ(model.loaded->controls.mid_db, 2.0);
  EXPECT_EQ(model.loaded->selection, (std::pair<std::uint64_t, std::uint64_t>{100, 200}));
}

// Every model field outside tracks, level, make timing and counters is left alone, including
// busy_words and making. The reference keeps its analysis.
TEST(DiscardMaster, WithoutALoadedSelectionTouchesOnlyTracksLevelAndCounters) {
  Model model = model_with_masters();
  model.focused = 1;
  model.profile = Profile::Club;
  model.target_mode = TargetMode::ProfileAndReference;
  model.reference = ReferenceTrack{"/music/ref.wav", Analysis{}};
  model.metadata.album = "Album";
  model.release_folder_name = "Folder";
  model.busy_words = "making";
  model.making = true;
  model.error = "an error";
  model.add_note = "a.wav is already in the list";
  model.queue_note = "stopped";
  model.held_counter = 9;
  model.file_reads = 5;
  model.readout_seq = 11;
  model.jobs = 2;

  discard_master(model);
  EXPECT_FALSE(model.loaded);
  EXPECT_EQ(model.focused, std::optional<std::size_t>(1));
  EXPECT_EQ(model.profile, Profile::Club);
  EXPECT_EQ(model.target_mode, TargetMode::ProfileAndReference);
  ASSERT_TRUE(model.reference);
  EXPECT_TRUE(model.reference->analysis);  // the reference's measurement does not rest on the masters
  EXPECT_EQ(model.metadata.album, "Album");
  EXPECT_EQ(model.release_folder_name, "Folder");
  EXPECT_EQ(model.busy_words, "making");
  EXPECT_TRUE(model.making);
  EXPECT_EQ(model.error, "an error");
  EXPECT_EQ(model.add_note, "a.wav is already in the list");
  EXPECT_EQ(model.queue_note, "stopped");
  EXPECT_EQ(model.held_counter, 9U);
  EXPECT_EQ(model.file_reads, 5U);
  EXPECT_EQ(model.readout_seq, 11U);
  EXPECT_EQ(model.jobs, std::optional<std::uint64_t>(2));
  EXPECT_EQ(model.list_counter, 41U);
  EXPECT_EQ(model.change_counter, 71U);
}

// The rules: trim white space, including the Unicode spaces shown, and allow at most one leading
// plus. Only ASCII digits count, leading zeros are fine, and the value must fit in 64 bits. Minus
// signs, inner spaces, decimal points and an empty or blank text give nullopt.
TEST(JobsValue, ParsesTrimmedDecimalDigitsWithOnePlus) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* text;
    std::optional<std::uint64_t> jobs;
  } cases[] = {
      {"3", 3},
      {" 3 ", 3},
      {"\t3\n", 3},
      {"\xC2\xA0"
       "3\xE3\x80\x80",
       3},  // no-break and ideographic spaces are white space
      {"+3", 3},
      {" +3", 3},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},  // one past the largest 64-bit value
      {"99999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++3", std::nullopt},
      {"+ 3", std::nullopt},
      {"3 4", std::nullopt},
      {"3.0", std::nullopt},
      {"three", std::nullopt},
      {"3x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a decimal digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_jobs_value(c.text), c.jobs) << '"' << c.text << '"';
}

// An unset variable gives nullopt. A set value must be UTF-8 and pass parse_jobs_value, so a
// trailing non-UTF-8 byte rejects the whole value.
TEST(JobsFromEnv, ReadsTheVariable) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> jobs;
  } cases[] = {
      {nullptr, std::nullopt}, {" 3 ", 3}, {"+3", 3},          {"+", std::nullopt},
      {"-1", std::nullopt},    {"0", 0},   {"", std::nullopt}, {"3\xFF", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    const test::ScopedVariable jobs(kJobsVariable, c.value);
    EXPECT_EQ(jobs_from_env(), c.jobs) << (c.value ? c.value : "(unset)");
  }
}

// The comparison is lexical. Repeated slashes, "." segments and a trailing slash are ignored, but
// ".." is kept as a name. Case, backslashes and byte sequences count exactly. "" equals ".", but
// "/" does not equal "". Each case runs in both orders to check symmetry.
TEST(SamePath, ComparesRootAndNamesByteForByte) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/music/a.wav", "/music/a.wav", true},
      {"/music//a.wav", "/music/a.wav", true},
      {"/music/./a.wav", "/music/a.wav", true},
      {"/music/a.wav/", "/music/a.wav", true},
      {"//music/a.wav", "/music/a.wav", true},
      {"./a.wav", "a.wav", true},
      {"music/a.wav", "/music/a.wav", false},            // relative against rooted
      {"/music/A.wav", "/music/a.wav", false},           // letter case matters
      {"/music/../music/a.wav", "/music/a.wav", false},  // ".." is a name, not resolved
      {"/music/a.wav", "/music/a.wav ", false},
      {"/music\\a.wav", "/music/a.wav", false},  // a backslash is part of the name on Linux
      {"/music\\a.wav", "/music\\a.wav", true},
      {"/music/a\\b.wav", "/music/a\\b.wav", true},
      {"/music/a/b.wav", "/music/a\\b.wav", false},
      {"/music/caf\xC3\xA9.wav", "/music/cafe\xCC\x81.wav", false},  // no Unicode normalisation
      {"", "", true},
      {"", ".", true},
      {"/", "", false},
      {"/", "//", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

// same_plan ignores predicted_lufs, provisional and gain_points. A NaN in predicted_lufs therefore
// still leaves a plan equal to itself.
TEST(SamePlan, AnUnmeasuredPlanEqualsItself) {
  Plan plan;
  plan.gain_db = 4.5;
  plan.predicted_lufs = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(same_plan(plan, plan));
  Plan copy = plan;
  copy.predicted_lufs = -14.0;
  copy.provisional = true;
  copy.gain_points.emplace_back(4.5, -14.0);
  EXPECT_TRUE(same_plan(plan, copy));
}

// gain_db, the settings, the clipper and lookahead_ms are compared with plain floating equality.
// One step in gain_db differs, a NaN gain is unequal to itself, and -0.0 equals 0.0.
TEST(SamePlan, ComparesWhatThePlanMakesExactly) {
  Plan plan;
  plan.gain_db = 4.5;
  plan.settings.lufs_i = -14.0;
  Plan other = plan;
  other.gain_db = std::nextafter(4.5, 5.0);
  EXPECT_FALSE(same_plan(plan, other));
  other = plan;
  other.settings.lufs_i = -13.0;
  EXPECT_FALSE(same_plan(plan, other));
  other = plan;
  other.clipper = ClipperParams{};
  EXPECT_FALSE(same_plan(plan, other));
  other = plan;
  other.lookahead_ms = 1.5;
  EXPECT_FALSE(same_plan(plan, other));
  Plan not_a_number = plan;
  not_a_number.gain_db = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(same_plan(not_a_number, not_a_number));
  other = plan;
  other.gain_db = -0.0;
  plan.gain_db = 0.0;
  EXPECT_TRUE(same_plan(plan, other));
}

// before is cut to whole seconds, so now_seconds cannot be below it; the 60 s ceiling allows for a
// slow run.
TEST(NowSeconds, ReadsTheWallClockSince1970) {
  const double before = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const double now = now_seconds();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 60.0);
}

// The write made before the throw is kept. discard_master then raises list_counter from 5 to 6 and
// change_counter from 0 to 1. The other thread's increment brings change_counter to 2.
TEST(AppStateLock, AThrowWhileHoldingTheLockPoisonsItAndTheStateStaysUsable) {
  AppState state;
  EXPECT_FALSE(state.poisoned());
  try {
    auto guard = state.lock();
    guard->list_counter = 5;
    throw std::runtime_error("a bug");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.poisoned());
  {
    auto guard = state.lock();
    EXPECT_EQ(guard->list_counter, 5U);
    discard_master(*guard);
  }
  // Another thread can take the lock as well: the throw released it.
  std::thread other([&state] { state.lock()->change_counter += 1; });
  other.join();
  EXPECT_EQ(state.lock()->change_counter, 2U);
  EXPECT_EQ(state.lock()->list_counter, 6U);
}

// A guard released at the end of a block, with no throw, leaves the state unpoisoned.
TEST(AppStateLock, AnOrdinaryReleaseDoesNotPoison) {
  AppState state;
  { state.lock()->error = "x"; }
  EXPECT_FALSE(state.poisoned());
}

}  // namespace
}  // namespace morva

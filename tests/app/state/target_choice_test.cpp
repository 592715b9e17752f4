/*
 * Checks how choosing a profile, a reference track or a target mode changes the model. With
 * masters made, a real change discards them and the release level and keeps each track's
 * adjustments, while a repeat of the current choice leaves everything as it was. A table of rows
 * gives a start state, a command and the expected end state. It is run on made_model, on
 * unmade_model and under making or exporting refusals. Each command gets a summarise_list built
 * from the model just before the call. Later tests drive the word-taking overloads through an
 * AppHandle and check the arithmetic of track_target.
 */
#include "app/state/target_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state/list_summary.hpp"
#include "app/state/model.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

// The refusal sentences are compared byte for byte with what the commands return.
constexpr const char* kMakingSentence = "the masters are being made; the rest of the window waits until they are";
constexpr const char* kExportingSentence = "the export is writing; nothing can be done until it has";
constexpr const char* kDiscardLine =
    "the target changed with masters made: the masters are discarded, the changes kept";

// Counts only events named readout. A mutex guards the count so emit and readouts can run
// concurrently.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string_view) override {
    const std::lock_guard lock(mutex_);
    if (event == "readout") ++readouts_;
  }
  std::size_t readouts() {
    const std::lock_guard lock(mutex_);
    return readouts_;
  }

 private:
  std::mutex mutex_;
  std::size_t readouts_ = 0;
};

// Any analysis here makes a start reference count as measured. After::reference_measured then
// tells whether a command kept that analysis.
Analysis measured_reference() {
  Analysis analysis;
  analysis.lufs_i = -9.5;
  return analysis;
}

// Two made tracks with the user's adjustments, a release level and an earlier error.
Model made_model() {
  Model model;
  for (const char* path : {"/m/a.wav", "/m/b.wav"}) {
    Track track;
    track.path = path;
    track.state = TrackState::Done;
    track.made_master = std::make_shared<const MadeMaster>();
    track.target = Settings{};
    track.adjustments.loudness_db = -1.0;
    track.adjustments.low_db = 0.5;
    model.tracks.push_back(track);
  }
  // The release level and the earlier error let the tests see that only discarding commands drop
  // the level. Every successful command clears the error, while refusals leave it in place.
  model.release_level = -14.0;
  model.error = "an earlier failure";
  return model;
}

// Same tracks and adjustments, but each track is Queued with no master and no target, and there is
// no release level, so no command has anything to discard.
Model unmade_model() {
  Model model = made_model();
  for (Track& track : model.tracks) {
    track.state = TrackState::Queued;
    track.made_master = nullptr;
    track.target.reset();
  }
  model.release_level.reset();
  return model;
}

using Command = std::function<std::expected<void, std::string>(Model&, const ListSummary&)>;

// Each factory captures its argument by value so one row's command can run on fresh models many
// times. reference turns a string into a path, and nullopt into a request to clear the reference.
Command profile(Profile chosen) {
  return [=](Model& m, const ListSummary& s) { return set_profile(m, s, chosen); };
}
Command reference(std::optional<std::string> path) {
  return [=](Model& m, const ListSummary& s) {
    std::optional<std::filesystem::path> chosen;
    if (path) chosen = *path;
    return set_reference(m, s, chosen);
  };
}
Command mode(TargetMode chosen) {
  return [=](Model& m, const ListSummary& s) { return set_target_mode(m, s, chosen); };
}

// A non-null reference is installed with the analysis from measured_reference, so it starts out
// measured.
struct Start {
  std::optional<Profile> profile;
  TargetMode mode = TargetMode::Profile;
  const char* reference = nullptr;  // measured when present
};

// reference_measured is read only when reference is non-null. It is true when the command kept the
// earlier path and its analysis, and false for a newly set path.
struct After {
  std::optional<Profile> profile;
  TargetMode mode;
  const char* reference;  // none when null
  bool reference_measured;
};

// discards says whether the command counts as a real change when masters are made. The test
// without masters ignores it.
struct Row {
  const char* name;
  Start start;
  Command command;
  bool discards;  // with masters made
  After after;
};

// Rows to note: a path spelled with // and /. is the same reference and keeps its measurement, but
// one differing only in letter case is new. Setting a reference from Profile mode gives
// ProfileAndReference if a profile is set, and Reference otherwise. Re-setting the same reference
// still discards when that changes the mode. Clearing the reference returns the mode to Profile.
// Switching to Profile mode keeps the reference.
std::vector<Row> target_rows() {
  using M = TargetMode;
  const std::optional<Profile> none;
  return {
      {"first profile", {none, M::Profile, {}}, profile(Profile::Club), true, {Profile::Club, M::Profile, {}, false}},
      {"another profile",
       {Profile::Streaming, M::Profile, {}},
       profile(Profile::Club),
       true,
       {Profile::Club, M::Profile, {}, false}},
      {"the same profile",
       {Profile::Club, M::Profile, {}},
       profile(Profile::Club),
       false,
       {Profile::Club, M::Profile, {}, false}},
      {"a reference, no profile",
       {none, M::Profile, {}},
       reference("/r/ref.wav"),
       true,
       {none, M::Reference, "/r/ref.wav", false}},
      {"a reference with a profile",
       {Profile::Vinyl, M::Profile, {}},
       reference("/r/ref.wav"),
       true,
       {Profile::Vinyl, M::ProfileAndReference, "/r/ref.wav", false}},
      {"the same reference spelled otherwise",
       {none, M::Reference, "/r/ref.wav"},
       reference("/r//./ref.wav"),
       false,
       {none, M::Reference, "/r/ref.wav", true}},
      {"the same reference in mode profile",
       {Profile::Club, M::Profile, "/r/ref.wav"},
       reference("/r/ref.wav"),
       true,
       {Profile::Club, M::ProfileAndReference, "/r/ref.wav", true}},
      {"another reference",
       {Profile::Club, M::ProfileAndReference, "/r/ref.wav"},
       reference("/r/other.wav"),
       true,
       {Profile::Club, M::ProfileAndReference, "/r/other.wav", false}},
      {"a reference differing in case only",
       {none, M::Reference, "/r/ref.wav"},
       reference("/r/Ref.wav"),
       true,
       {none, M::Reference, "/r/Ref.wav", false}},
      {"clearing in mode reference",
       {none, M::Reference, "/r/ref.wav"},
       reference(std::nullopt),
       true,
       {none, M::Profile, {}, false}},
      {"clearing a kept reference in mode profile",
       {Profile::Club, M::Profile, "/r/ref.wav"},
       reference(std::nullopt),
       true,
       {Profile::Club, M::Profile, {}, false}},
      {"clearing nothing",
       {Profile::Club, M::Profile, {}},
       reference(std::nullopt),
       false,
       {Profile::Club, M::Profile, {}, false}},
      {"mode reference",
       {Profile::Club, M::Profile, "/r/ref.wav"},
       mode(M::Reference),
       true,
       {Profile::Club, M::Reference, "/r/ref.wav", true}},
      {"mode profile keeps the reference",
       {Profile::Club, M::Reference, "/r/ref.wav"},
       mode(M::Profile),
       true,
       {Profile::Club, M::Profile, "/r/ref.wav", true}},
      {"the same mode",
       {none, M::Reference, "/r/ref.wav"},
       mode(M::Reference),
       false,
       {none, M::Reference, "/r/ref.wav", true}},
      {"profile+reference without a profile",
       {none, M::Reference, "/r/ref.wav"},
       mode(M::ProfileAndReference),
       true,
       {none, M::ProfileAndReference, "/r/ref.wav", true}},
  };
}

// With a null row reference, model.reference is left as the base model built it.
void set_start(Model& model, const Start& start) {
  model.profile = start.profile;
  model.target_mode = start.mode;
  if (start.reference) model.reference = ReferenceTrack{start.reference, measured_reference()};
}

// The ASSERT on the reference's presence returns from this helper before the dereference; the
// calling loop still goes on. Every successful command must leave no error.
void expect_after(const Model& model, const After& after, const char* name) {
  EXPECT_EQ(model.profile, after.profile) << name;
  EXPECT_EQ(model.target_mode, after.mode) << name;
  ASSERT_EQ(model.reference.has_value(), after.reference != nullptr) << name;
  if (after.reference) {
    EXPECT_EQ(model.reference->path, after.reference) << name;
    EXPECT_EQ(model.reference->analysis.has_value(), after.reference_measured) << name;
  }
  EXPECT_EQ(model.error, std::nullopt) << name;
}

// For a discarding row, change_counter and list_counter each rise by one, the release level and
// every master go, and each track returns to Queued. Adjustments stay at -1.0 and 0.5 either way.
// The single flow line is compared after untimed_lines strips timing; a non-discarding row must
// log nothing.
TEST(TargetChoice, WithMastersMadeOnlyARealChangeDiscardsThemAndTheAdjustmentsStay) {
  for (const Row& row : target_rows()) {
    Model model = made_model();
    set_start(model, row.start);
    // Only the command runs while stderr is captured, so the log holds just its output.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(row.command(model, summarise_list(model)).has_value()) << row.name;
    const std::string log = testing::internal::GetCapturedStderr();

    expect_after(model, row.after, row.name);
    EXPECT_EQ(model.change_counter, row.discards ? 1u : 0u) << row.name;
    EXPECT_EQ(model.list_counter, row.discards ? 1u : 0u) << row.name;
    EXPECT_EQ(model.release_level.has_value(), !row.discards) << row.name;
    for (const Track& track : model.tracks) {
      EXPECT_EQ(track.made_master == nullptr, row.discards) << row.name;
      EXPECT_EQ(track.state, row.discards ? TrackState::Queued : TrackState::Done) << row.name;
      EXPECT_EQ(track.adjustments.loudness_db, -1.0) << row.name;
      EXPECT_EQ(track.adjustments.low_db, 0.5) << row.name;
    }
    if (row.discards) {
      EXPECT_EQ(test::untimed_lines(log), (std::vector<std::string>{std::string("[flow] ") + kDiscardLine}))
          << row.name << ": " << log;
    } else {
      EXPECT_EQ(log, "") << row.name;
    }
  }
}

// The same rows reach the same end state without masters, but neither counter moves and nothing is
// logged.
TEST(TargetChoice, WithoutMastersNothingIsDiscardedButTheChoiceIsRecorded) {
  for (const Row& row : target_rows()) {
    Model model = unmade_model();
    set_start(model, row.start);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(row.command(model, summarise_list(model)).has_value()) << row.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << row.name;
    expect_after(model, row.after, row.name);
    EXPECT_EQ(model.change_counter, 0u) << row.name;
    EXPECT_EQ(model.list_counter, 0u) << row.name;
  }
}

// No track has a master, yet the master in the loaded selection counts as made. Changing the
// profile raises change_counter and empties the selection's master and plan, but keeps the
// selection.
TEST(TargetChoice, AMasterLoadedForListeningCountsAsAMasterMade) {
  Model model = unmade_model();
  model.focused = 0;
  model.loaded = LoadedSelection{};
  model.loaded->master = std::make_shared<const MadeMaster>();
  model.loaded->plan = Plan{};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set_profile(model, summarise_list(model), Profile::Vinyl).has_value());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(model.change_counter, 1u);
  ASSERT_TRUE(model.loaded.has_value());
  EXPECT_EQ(model.loaded->master, nullptr);
  EXPECT_FALSE(model.loaded->plan.has_value());
}

// Streaming to Club discards; the second Club is no change, so the counter ends at 1, not 2.
TEST(TargetChoice, ClubTwiceWithMastersDiscardsOnce) {
  Model model = made_model();
  model.profile = Profile::Streaming;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set_profile(model, summarise_list(model), Profile::Club).has_value());
  ASSERT_TRUE(set_profile(model, summarise_list(model), Profile::Club).has_value());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(model.change_counter, 1u);
}

// When making is set the making sentence wins, even with an export writing too; otherwise the
// export sentence is returned. A refusal leaves the profile, mode, reference presence, earlier
// error and change_counter untouched.
TEST(TargetChoice, EveryCommandIsRefusedWhileMastersAreMadeOrAnExportWrites) {
  const struct {
    bool making;
    bool exporting;
    const char* sentence;
  } states[] = {{true, false, kMakingSentence}, {false, true, kExportingSentence}, {true, true, kMakingSentence}};
  for (const auto& state : states) {
    for (const Row& row : target_rows()) {
      Model model = made_model();
      set_start(model, row.start);
      model.making = state.making;
      model.exporting = state.exporting;
      const Start start = row.start;
      EXPECT_EQ(row.command(model, summarise_list(model)).error(), state.sentence) << row.name;
      EXPECT_EQ(model.profile, start.profile) << row.name;
      EXPECT_EQ(model.target_mode, start.mode) << row.name;
      EXPECT_EQ(model.reference.has_value(), start.reference != nullptr) << row.name;
      EXPECT_EQ(model.error, "an earlier failure") << row.name;
      EXPECT_EQ(model.change_counter, 0u) << row.name;
    }
  }
}

// With no reference, Reference and ProfileAndReference are both refused with a fixed sentence. The
// mode stays Profile and the earlier error is not replaced.
TEST(TargetChoice, AModeThatNeedsAReferenceIsRefusedWithoutOne) {
  for (const TargetMode wanted : {TargetMode::Reference, TargetMode::ProfileAndReference}) {
    Model model = made_model();
    model.profile = Profile::Club;
    EXPECT_EQ(set_target_mode(model, summarise_list(model), wanted).error(), "choose a reference track first");
    EXPECT_EQ(model.target_mode, TargetMode::Profile);
    EXPECT_EQ(model.error, "an earlier failure");
    EXPECT_EQ(model.change_counter, 0u);
  }
}

// model() returns a copy taken through state.lock(), so the test reads the model without keeping
// the lock.
struct App {
  AppState state;
  RecordingSink sink;
  AppHandle handle() { return AppHandle{&state, &sink}; }
  Model model() { return *state.lock(); }
};

// The cases run in order on one model. Wrongly cased or empty words are refused with a message
// quoting what was got. Asking for reference mode is refused before any reference exists. Only
// accepted commands emit a readout, so the count rises by one per success. Clearing the reference
// from profile+reference leaves mode Profile, with vinyl still chosen.
TEST(TargetChoiceCommands, WordsAreParsedBeforeTheLockAndRefusalsSendNoSnapshot) {
  App app;
  const struct {
    std::function<std::expected<void, std::string>(const AppHandle&)> command;
    std::optional<std::string> refusal;
  } cases[] = {
      {[](const AppHandle& a) { return set_profile(a, "Club"); },
       "profile: expected streaming, club or vinyl, got `Club`"},
      {[](const AppHandle& a) { return set_profile(a, ""); }, "profile: expected streaming, club or vinyl, got ``"},
      {[](const AppHandle& a) { return set_target_mode(a, "Profile"); },
       "target mode: expected profile, reference or profile+reference, got `Profile`"},
      {[](const AppHandle& a) { return set_target_mode(a, "reference"); }, "choose a reference track first"},
      {[](const AppHandle& a) { return set_profile(a, "vinyl"); }, std::nullopt},
      {[](const AppHandle& a) { return set_reference(a, std::string("/r/ref.flac")); }, std::nullopt},
      {[](const AppHandle& a) { return set_target_mode(a, "profile"); }, std::nullopt},
      {[](const AppHandle& a) { return set_target_mode(a, "profile+reference"); }, std::nullopt},
      {[](const AppHandle& a) { return set_reference(a, std::nullopt); }, std::nullopt},
  };
  std::size_t snapshots = 0;
  for (const auto& c : cases) {
    const auto answer = c.command(app.handle());
    if (c.refusal) {
      EXPECT_EQ(answer.error(), *c.refusal);
    } else {
      EXPECT_TRUE(answer.has_value()) << answer.error();
      ++snapshots;
    }
    EXPECT_EQ(app.sink.readouts(), snapshots);
  }
  const Model model = app.model();
  EXPECT_EQ(model.profile, Profile::Vinyl);
  EXPECT_EQ(model.target_mode, TargetMode::Profile);
  EXPECT_FALSE(model.reference.has_value());
}

// The adjustments are applied to the stored target, then the loudness is replaced by the release
// level plus the loudness adjustment: -14.0 + -1.0 = -15.0. Without a release level, or without a
// stored target, the result is empty.
TEST(TrackTarget, TheMadeTargetWithTheAdjustmentsAtTheReleaseLevel) {
  Model model = made_model();
  Settings target;
  target.lufs_i = -9.0;
  target.ceiling_dbtp = -1.0;
  target.band_share_db = std::array<double, 3>{-3.0, -6.0, -9.0};
  model.tracks[1].target = target;
  model.tracks[1].adjustments = Adjustments{-1.0, 0.5, 0.0, -0.25, 0.0};

  const std::optional<Settings> result = track_target(model, 1);
  ASSERT_TRUE(result.has_value());
  Settings want = apply_adjustments(target, model.tracks[1].adjustments);
  want.lufs_i = -14.0 + -1.0;
  EXPECT_EQ(result->lufs_i, -15.0);
  EXPECT_TRUE(same_settings(*result, want));

  model.release_level.reset();  // made, but no release level
  EXPECT_FALSE(track_target(model, 1).has_value());
  model.release_level = -14.0;
  model.tracks[1].target.reset();
  EXPECT_FALSE(track_target(model, 1).has_value());
}

}  // namespace
}  // namespace morva

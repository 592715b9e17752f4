/*
 * Tests summarise_list, which reduces a Model to the counts and flags of a ListSummary. Also tests
 * build_readout and its helpers disabled_reason and state_word, which turn those flags into the
 * sentences and state word the window shows. Small helpers build tracks, models that already have
 * the streaming profile, and a loaded selection with or without a master, so each test sets only
 * the fields it checks. Expected sentences are compared whole, so any change of wording fails
 * here. Several tests change one field and build the readout again to show which field chooses a
 * sentence.
 */
#include "app/state/list_summary.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/state/model.hpp"
#include "app/state/readout.hpp"
#include "app/state/snapshot.hpp"

namespace morva {
namespace {

// Builds a track with only a path and a state; made attaches a default MadeMaster so the track has
// a master of its own.
Track track_at(const std::string& path, TrackState state = TrackState::Queued, bool made = false) {
  Track track;
  track.path = path;
  track.state = state;
  if (made) track.made_master = std::make_shared<const MadeMaster>();
  return track;
}

// Every model built here starts with the streaming profile, so tests that need no profile must
// reset it.
Model model_with(std::vector<Track> tracks) {
  Model model;
  model.tracks = std::move(tracks);
  model.profile = Profile::Streaming;
  return model;
}

// with_master decides whether the loaded selection carries a master; the selection range stays the
// same either way.
LoadedSelection loaded_selection(bool with_master) {
  LoadedSelection loaded;
  loaded.selection = {0, 100};
  if (with_master) loaded.master = std::make_shared<const MadeMaster>();
  return loaded;
}

// A default Model has no tracks, profile or reference, yet needs_profile is true because the
// default target mode asks for a profile.
TEST(SummariseList, EmptyModel) {
  const ListSummary summary = summarise_list(Model{});
  EXPECT_TRUE(summary.failed_names.empty());
  EXPECT_EQ(summary.tracks, 0u);
  EXPECT_EQ(summary.unmade, 0u);
  EXPECT_FALSE(summary.master_loaded);
  EXPECT_FALSE(summary.has_masters);
  EXPECT_FALSE(summary.has_profile);
  EXPECT_FALSE(summary.has_reference);
  EXPECT_TRUE(summary.needs_profile);  // the mode starts as "profile"
}

TEST(SummariseList, CountsFlagsAndFailedNamesInListOrder) {
  // Two failed tracks, one done with a master and one queued: unmade is 3 because only the track
  // with a master counts, and the failed ones count as unmade.
  Model model = model_with({track_at("/m/one/a.wav", TrackState::Failed), track_at("/m/b.wav", TrackState::Done, true),
                            track_at("/m/two/a.wav", TrackState::Failed), track_at("/m/c.wav")});
  // With no profile but a reference target in Reference mode, needs_profile is false and
  // has_reference is true.
  model.profile.reset();
  model.reference = ReferenceTrack{"/r/ref.wav", std::nullopt};
  model.target_mode = TargetMode::Reference;
  model.loading = true;
  model.making = true;
  model.scanning = true;
  model.exporting = true;
  const ListSummary summary = summarise_list(model);
  // Two tracks share a file name, so their names carry their folders.
  EXPECT_EQ(summary.failed_names, (std::vector<std::string>{"one/a.wav", "two/a.wav"}));
  EXPECT_EQ(summary.tracks, 4u);
  EXPECT_EQ(summary.unmade, 3u);
  EXPECT_TRUE(summary.loading && summary.making && summary.scanning && summary.exporting);
  EXPECT_FALSE(summary.loading_first);  // no track is focused
  EXPECT_FALSE(summary.master_loaded);
  EXPECT_TRUE(summary.has_masters);
  EXPECT_FALSE(summary.has_profile);
  EXPECT_TRUE(summary.has_reference);
  EXPECT_FALSE(summary.needs_profile);
}

// A master in the loaded selection alone sets master_loaded and has_masters, even though the only
// track has no master of its own.
TEST(SummariseList, LoadedMasterCountsAsAMasterWithNoTrackMade) {
  Model model = model_with({track_at("/m/a.wav")});
  model.loaded = loaded_selection(false);
  EXPECT_FALSE(summarise_list(model).master_loaded);
  EXPECT_FALSE(summarise_list(model).has_masters);
  model.loaded = loaded_selection(true);
  EXPECT_TRUE(summarise_list(model).master_loaded);
  EXPECT_TRUE(summarise_list(model).has_masters);
}

// These sentences are shared by several tests and compared whole, so each constant pins the exact
// wording that build_readout produces.
constexpr const char* kNoTracksYet = "there are no tracks yet: drop files on the window, or choose them";
constexpr const char* kMakingWait = "the masters are being made; the rest of the window waits until they are";
constexpr const char* kExportWait = "the export is writing; nothing can be done until it has";
constexpr const char* kListCost = "discards the masters; the tracks stay listed, the target and your changes are kept";
constexpr const char* kRemoveCost = "discards the masters; the target and your changes are kept";
constexpr const char* kTargetCost = "discards the masters; your changes are kept and added to the new target";

TEST(StatusSentences, NoTracks) {
  // With no tracks, every cost and busy sentence is empty, the state is idle, and both navigation
  // reasons say that tracks must be added first.
  const Readout r = build_readout(Model{});
  EXPECT_EQ(r.to_target_reason, kNoTracksYet);
  EXPECT_EQ(r.to_work_reason, "there are no tracks, so there are no masters");
  EXPECT_EQ(r.disabled_reason, "drop files on the window, or choose them");
  EXPECT_EQ(r.list_cost, "");
  EXPECT_EQ(r.remove_cost, "");
  EXPECT_EQ(r.target_cost, "");
  EXPECT_EQ(r.busy_reason, "");
  EXPECT_EQ(r.moves_reason, "");
  EXPECT_EQ(r.state, "idle");
}

TEST(StatusSentences, FailedTracksAreNamedWithItOrThem) {
  // One failed track is named with "it", and the work reason repeats the failure sentence until a
  // load is running.
  Model model = model_with({track_at("/m/a.wav"), track_at("/m/b.wav", TrackState::Failed)});
  Readout r = build_readout(model);
  EXPECT_EQ(r.to_target_reason, "b.wav could not be read — remove it on Tracks");
  EXPECT_EQ(r.to_work_reason, "b.wav could not be read — remove it on Tracks");
  // While loading, the work reason depends on focus: index 0 gives "the first track", any other
  // index gives the general sentence, and the target reason still names the failure.
  model.loading = true;
  model.focused = 0;
  r = build_readout(model);
  EXPECT_EQ(r.to_work_reason, "the first track is being loaded");
  EXPECT_EQ(r.to_target_reason, "b.wav could not be read — remove it on Tracks");
  model.focused = 1;
  EXPECT_EQ(build_readout(model).to_work_reason, "a track is being loaded");

  // Two failures are joined with a comma and named with "them".
  model = model_with({track_at("/m/a.wav", TrackState::Failed), track_at("/m/b.wav", TrackState::Failed)});
  r = build_readout(model);
  EXPECT_EQ(r.to_target_reason, "a.wav, b.wav could not be read — remove them on Tracks");
}

TEST(StatusSentences, ToTargetReasonFollowsTheTarget) {
  struct Case {
    bool profile;
    bool reference;
    TargetMode mode;
    bool loading;
    const char* expected;
  };
  // No profile and no reference asks for either. A reference with a mode that needs a profile asks
  // for one. A reference in Reference mode, or a profile alone, leaves nothing to ask. A profile
  // with a load running reports that the file is still being read.
  const Case cases[] = {
      {false, false, TargetMode::Profile, false, "choose a profile or a reference"},
      {false, true, TargetMode::ProfileAndReference, false, "choose a profile for this target"},
      {false, true, TargetMode::Profile, false, "choose a profile for this target"},
      {false, true, TargetMode::Reference, false, ""},
      {true, false, TargetMode::Profile, false, ""},
      {true, false, TargetMode::Profile, true, "the file is still being read"},
  };
  for (const Case& c : cases) {
    Model model = model_with({track_at("/m/a.wav")});
    if (!c.profile) model.profile.reset();
    if (c.reference) model.reference = ReferenceTrack{"/r/ref.wav", std::nullopt};
    model.target_mode = c.mode;
    model.loading = c.loading;
    EXPECT_EQ(build_readout(model).to_target_reason, c.expected) << c.expected;
  }
}

// With making and scanning both set, making chooses the work reason. All three costs stay empty
// even though one track already has a master.
TEST(StatusSentences, WhileMakingTheCostsAreEmptyEvenWithEarlierMasters) {
  Model model = model_with({track_at("/m/a.wav", TrackState::Done, true), track_at("/m/b.wav", TrackState::Reading)});
  model.making = true;
  model.scanning = true;
  const Readout r = build_readout(model);
  EXPECT_EQ(r.busy_reason, kMakingWait);
  EXPECT_EQ(r.moves_reason, "available when the masters are made");
  EXPECT_EQ(r.to_work_reason, "the masters are being made");
  EXPECT_EQ(r.list_cost, "");
  EXPECT_EQ(r.remove_cost, "");
  EXPECT_EQ(r.target_cost, "");
  EXPECT_EQ(r.state, "making");
}

TEST(StatusSentences, WhileExporting) {
  Model model = model_with({track_at("/m/a.wav", TrackState::Done, true)});
  model.exporting = true;
  model.making = true;  // exporting wins the state word; making wins the sentences
  Readout r = build_readout(model);
  EXPECT_EQ(r.state, "exporting");
  EXPECT_EQ(r.busy_reason, kMakingWait);
  // With making off, the export's own wait and moves sentences show, and the costs stay empty.
  model.making = false;
  r = build_readout(model);
  EXPECT_EQ(r.busy_reason, kExportWait);
  EXPECT_EQ(r.moves_reason, "available when the export has finished");
  EXPECT_EQ(r.list_cost, "");
  EXPECT_TRUE(r.exporting);
}

TEST(StatusSentences, MastersMadeAndNothingRunning) {
  // Scanning after the masters are made gives its own work reason.
  Model model =
      model_with({track_at("/m/a.wav", TrackState::Done, true), track_at("/m/b.wav", TrackState::Done, true)});
  model.scanning = true;
  Readout r = build_readout(model);
  EXPECT_EQ(r.to_work_reason, "the release level is being chosen");
  // Once scanning ends, the three costs appear, and the work reason waits for the first track's
  // master until index 0 is focused with a loaded master, which clears both reasons.
  model.scanning = false;
  r = build_readout(model);
  EXPECT_EQ(r.list_cost, kListCost);
  EXPECT_EQ(r.remove_cost, kRemoveCost);
  EXPECT_EQ(r.target_cost, kTargetCost);
  EXPECT_EQ(r.to_work_reason, "the first track's master is still loading");
  EXPECT_EQ(r.state, "made");
  EXPECT_EQ(r.disabled_reason, "choose a track from the list to hear it");

  model.focused = 0;
  model.loaded = loaded_selection(true);
  r = build_readout(model);
  EXPECT_EQ(r.to_work_reason, "");
  EXPECT_EQ(r.disabled_reason, "");
}

TEST(StatusSentences, UnmadeTracksAreCounted) {
  // One made track of three, so the sentence counts the two without masters against the total of
  // 3.
  Model model = model_with({track_at("/m/a.wav", TrackState::Done, true), track_at("/m/b.wav"), track_at("/m/c.wav")});
  EXPECT_EQ(build_readout(model).to_work_reason,
            "2 of 3 track(s) have no master: make the masters again, or remove them on Tracks");
}

// A focused track loaded without a master gets the long disabled reason; when nothing is being
// made, the middle part says the analysis has not run.
TEST(StatusSentences, LoadedTrackWithoutMasterExplainsWhy) {
  Model model = model_with({track_at("/m/a.wav"), track_at("/m/b.wav")});
  model.focused = 0;
  model.loaded = loaded_selection(false);
  Readout r = build_readout(model);
  EXPECT_EQ(r.disabled_reason,
            "no master yet — the analysis has not run. Playing the input works; A/B, the controls, verify and export "
            "need the master.");
  EXPECT_EQ(r.state, "idle");

  // While making, the middle part instead gives the analysing track's place in the list, "track 2
  // of 2" for index 1; busy_words does not appear in this sentence.
  model.making = true;
  model.busy_words = "making the masters";
  model.tracks[1].state = TrackState::Analysing;
  r = build_readout(model);
  EXPECT_EQ(r.disabled_reason,
            "no master yet — track 2 of 2. Playing the input works; A/B, the controls, verify and export need the "
            "master.");
}

// Each call passes a summary, two flags and a phrase. No tracks gives the drop sentence, tracks
// with the first flag off ask for a track, and a loaded master gives an empty reason. Otherwise
// the phrase is placed in the no-master sentence.
TEST(StatusSentences, DisabledReasonTable) {
  ListSummary none;
  ListSummary some;
  some.tracks = 2;
  ListSummary loaded = some;
  loaded.master_loaded = true;
  EXPECT_EQ(disabled_reason(none, false, false, ""), "drop files on the window, or choose them");
  EXPECT_EQ(disabled_reason(some, false, true, "x"), "choose a track from the list to hear it");
  EXPECT_EQ(disabled_reason(loaded, true, true, "x"), "");
  EXPECT_EQ(disabled_reason(some, true, true, "reading"),
            "no master yet — reading. Playing the input works; A/B, the controls, verify and export need the master.");
}

// Each flag set in turn overrides those before it: exporting beats making, making beats made, and
// made beats idle.
TEST(StatusSentences, StateWordTable) {
  ListSummary summary;
  EXPECT_EQ(state_word(summary), "idle");
  summary.has_masters = true;
  EXPECT_EQ(state_word(summary), "made");
  summary.making = true;
  EXPECT_EQ(state_word(summary), "making");
  summary.exporting = true;
  EXPECT_EQ(state_word(summary), "exporting");
}

}  // namespace
}  // namespace morva

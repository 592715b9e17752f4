/*
 * Tests the functions that turn a ListSummary, a count of tracks with job and choice flags, into
 * the sentences the window shows: busy words and their hints, edit refusals, discard hints,
 * failed-track sentences, the make and release blockers, and the quit question. ready and
 * idle_without_masters are base summaries that each case copies and changes one or two flags of.
 * The blocker tests build summaries where later conditions also hold, so only the order of checks
 * decides the sentence.
 */
#include "app/engine/busy_words.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva {
namespace {

// The busy words expected while masters are made and while an export writes.
constexpr std::string_view kMaking = "the masters are being made; the rest of the window waits until they are";
constexpr std::string_view kExport = "the export is writing; nothing can be done until it has";

// Three tracks, all made, the first master loaded, a profile chosen: nothing blocks.
ListSummary ready() {
  ListSummary s;
  s.tracks = 3;
  s.master_loaded = true;
  s.has_masters = true;
  s.has_profile = true;
  s.needs_profile = true;
  return s;
}

// The same list before any masters were made: nothing loaded and all 3 tracks unmade; make_blocker
// finds nothing to block here.
ListSummary idle_without_masters() {
  ListSummary s = ready();
  s.master_loaded = false;
  s.has_masters = false;
  s.unmade = 3;
  return s;
}

// When both jobs run, the making words and hint win. edit_blocker returns the words and
// refuse_while_busy fails with them; with no words there is no blocker and the refusal passes.
TEST(BusyWords, MakingBeforeExporting) {
  struct Case {
    bool making, exporting;
    std::string words, hint;
  };
  const std::vector<Case> cases = {
      {false, false, "", ""},
      {true, false, std::string{kMaking}, "available when the masters are made"},
      {false, true, std::string{kExport}, "available when the export has finished"},
      {true, true, std::string{kMaking}, "available when the masters are made"},
  };
  for (const Case& c : cases) {
    ListSummary s = ready();
    s.making = c.making;
    s.exporting = c.exporting;
    EXPECT_EQ(busy_words(s), c.words);
    EXPECT_EQ(busy_words_with_hint(s), c.hint);
    const std::optional<std::string> blocker = edit_blocker(s);
    const std::expected<bool, std::string> refusal = refuse_while_busy(s);
    if (c.words.empty()) {
      EXPECT_EQ(blocker, std::nullopt);
      ASSERT_TRUE(refusal.has_value());
    } else {
      EXPECT_EQ(blocker, c.words);
      ASSERT_FALSE(refusal.has_value());
      EXPECT_EQ(refusal.error(), c.words);
    }
  }
}

using Answer = std::expected<bool, std::string>;

// When nothing blocks, refuse_while_busy answers whether masters exist: true for ready, false with
// none made.
TEST(BusyWords, AcceptedWhileIdleSaysWhetherMastersExist) {
  EXPECT_EQ(refuse_while_busy(ready()), Answer(true));
  EXPECT_EQ(refuse_while_busy(idle_without_masters()), Answer(false));
  // Other work in flight does not refuse an edit.
  ListSummary loading = idle_without_masters();
  // Loading and scanning are not jobs that block editing, so the answer is the same as when idle.
  loading.loading = true;
  loading.scanning = true;
  EXPECT_EQ(refuse_while_busy(loading), Answer(false));
  EXPECT_EQ(edit_blocker(loading), std::nullopt);
}

// Every hint shows only when neither job runs and masters exist; the six cases cover each flag
// being the one that hides it.
TEST(DiscardHints, OnlyWhenIdleWithMasters) {
  struct Case {
    bool making, exporting, has_masters, shown;
  };
  const std::vector<Case> cases = {
      {false, false, true, true}, {false, false, false, false}, {true, false, true, false},
      {false, true, true, false}, {true, true, true, false},    {false, true, false, false},
  };
  for (const Case& c : cases) {
    ListSummary s = ready();
    s.making = c.making;
    s.exporting = c.exporting;
    s.has_masters = c.has_masters;
    EXPECT_EQ(discard_hint_keep_target(s), c.shown ? "discards the masters; the target and your changes are kept" : "");
    EXPECT_EQ(discard_hint_new_target(s),
              c.shown ? "discards the masters; your changes are kept and added to the new target" : "");
    EXPECT_EQ(discard_hint_keep_tracks(s),
              c.shown ? "discards the masters; the tracks stay listed, the target and your changes are kept" : "");
    // discard_hint passes its message through under the same condition.
    EXPECT_EQ(discard_hint(s, "message"), c.shown ? "message" : "");
  }
}

// Names are joined with a comma in the given order and kept as given, path included; one name
// takes "it", two or more take "them".
TEST(UnreadableTracks, ItOrThem) {
  const std::vector<std::string> one = {"Intro.wav"};
  const std::vector<std::string> two = {"a.wav", "b.wav"};
  const std::vector<std::string> three = {"a.wav", "b.wav", "c/d.flac"};
  EXPECT_EQ(unreadable_tracks_sentence(one), "Intro.wav could not be read — remove it on Tracks");
  EXPECT_EQ(unreadable_tracks_sentence(two), "a.wav, b.wav could not be read — remove them on Tracks");
  EXPECT_EQ(unreadable_tracks_sentence(three), "a.wav, b.wav, c/d.flac could not be read — remove them on Tracks");
}

// Files that still read but are no longer the analysed ones have one way out, said with them; among other
// failures, the unreadable sentence stands for all.
TEST(FailedTracks, ChangedFilesAreToldTheirWayOut) {
  struct Case {
    std::vector<std::string> names;
    bool all_changed;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{"Intro.wav"}, true, "Intro.wav changed since it was analysed — remove it and add it again on Tracks"},
      {{"a.wav", "b.wav"},
       true,
       "a.wav, b.wav changed since they were analysed — remove them and add them again on Tracks"},
      {{"a.wav", "b.wav"}, false, "a.wav, b.wav could not be read — remove them on Tracks"},
  };
  // make_blocker and release_blocker give the same sentence for failed tracks; all_changed picks
  // the changed-file wording with "it" or "they", otherwise the unreadable one stands for all.
  for (const Case& c : cases) {
    ListSummary summary = idle_without_masters();
    summary.tracks = 3;
    summary.failed_names = c.names;
    summary.failed_all_changed = c.all_changed;
    EXPECT_EQ(make_blocker(summary), c.sentence);
    EXPECT_EQ(release_blocker(summary), c.sentence);
  }
}

// The order checked is no tracks, failed, loading, no profile nor reference, reference needing a
// profile; past those, nothing blocks.
TEST(MakeBlocker, ChecksInOrderFirstMatchWins) {
  struct Case {
    std::string name;
    ListSummary summary;
    std::optional<std::string> blocker;
  };
  // Default-constructed, so it counts as having no tracks, while failed names, jobs and a needed
  // profile are all set too.
  ListSummary no_tracks;  // every later condition holds as well, and a job flag is set
  no_tracks.failed_names = {"a.wav"};
  no_tracks.loading = true;
  no_tracks.making = true;
  no_tracks.exporting = true;
  no_tracks.needs_profile = true;

  ListSummary failed = idle_without_masters();
  // Also loading and without a profile, showing failed tracks are told before either.
  failed.failed_names = {"a.wav", "b.wav"};
  failed.loading = true;
  failed.has_profile = false;

  ListSummary loading = idle_without_masters();
  loading.loading = true;
  loading.has_profile = false;

  ListSummary nothing_chosen = idle_without_masters();
  nothing_chosen.has_profile = false;
  nothing_chosen.needs_profile = true;

  ListSummary reference_needs_profile = idle_without_masters();
  reference_needs_profile.has_profile = false;
  reference_needs_profile.has_reference = true;
  reference_needs_profile.needs_profile = true;

  // A reference with no profile needed blocks nothing.
  ListSummary reference_mode = reference_needs_profile;
  reference_mode.needs_profile = false;

  ListSummary both_chosen = idle_without_masters();
  both_chosen.has_reference = true;

  // Busy states are the edit blocker's concern, not this one's.
  ListSummary busy = idle_without_masters();
  busy.making = true;
  busy.exporting = true;
  busy.scanning = true;

  const std::vector<Case> cases = {
      {"no tracks", no_tracks, "there are no tracks yet: drop files on the window, or choose them"},
      {"failed", failed, "a.wav, b.wav could not be read — remove them on Tracks"},
      {"loading", loading, "the file is still being read"},
      {"nothing chosen", nothing_chosen, "choose a profile or a reference"},
      {"reference, needs profile", reference_needs_profile, "choose a profile for this target"},
      {"reference mode", reference_mode, std::nullopt},
      {"profile and reference", both_chosen, std::nullopt},
      {"profile only", idle_without_masters(), std::nullopt},
      {"busy", busy, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(make_blocker(c.summary), c.blocker) << c.name;
}

// The order checked is no tracks, making, scanning, loading the first track, loading another,
// failed, unmade, and last the first master not loaded; exporting is not checked.
TEST(ReleaseBlocker, ChecksInOrderFirstMatchWins) {
  struct Case {
    std::string name;
    ListSummary summary;
    std::optional<std::string> blocker;
  };
  ListSummary no_tracks;
  no_tracks.making = true;
  no_tracks.scanning = true;
  no_tracks.loading = true;
  no_tracks.failed_names = {"a.wav"};

  ListSummary making = idle_without_masters();
  making.making = true;
  making.scanning = true;
  making.loading = true;
  making.failed_names = {"a.wav"};

  // Each case from here copies the one before and clears the flag that matched it, so every later
  // check is shown to come after those cleared.
  ListSummary scanning = making;
  scanning.making = false;

  ListSummary loading_first = scanning;
  loading_first.scanning = false;
  loading_first.loading_first = true;

  ListSummary loading = loading_first;
  loading.loading_first = false;

  ListSummary failed = loading;
  failed.loading = false;

  // With the master also not loaded, the unmade sentence still wins, so unmade is checked before
  // loading; it reads "2 of 3", unmade against tracks.
  ListSummary unmade = ready();
  unmade.unmade = 2;
  unmade.master_loaded = false;

  // The wording keeps "track(s) have" even for a single track.
  ListSummary one_unmade = ready();
  one_unmade.tracks = 1;
  one_unmade.unmade = 1;

  ListSummary master_not_loaded = ready();
  master_not_loaded.master_loaded = false;

  // Exporting does not hold the release view back.
  ListSummary exporting = ready();
  exporting.exporting = true;

  const std::vector<Case> cases = {
      {"no tracks", no_tracks, "there are no tracks, so there are no masters"},
      {"making", making, "the masters are being made"},
      {"scanning", scanning, "the release level is being chosen"},
      {"loading the first", loading_first, "the first track is being loaded"},
      {"loading another", loading, "a track is being loaded"},
      {"failed", failed, "a.wav could not be read — remove it on Tracks"},
      {"unmade", unmade, "2 of 3 track(s) have no master: make the masters again, or remove them on Tracks"},
      {"one unmade", one_unmade, "1 of 1 track(s) have no master: make the masters again, or remove them on Tracks"},
      {"loaded", ready(), std::nullopt},
      {"exporting", exporting, std::nullopt},
      {"not loaded", master_not_loaded, "the first track's master is still loading"},
  };
  for (const Case& c : cases) EXPECT_EQ(release_blocker(c.summary), c.blocker) << c.name;
}

// Exporting outranks making; with neither, there is no question whatever was already made. Making
// with 0 in progress asks the last-step question whatever was made; 1 in progress takes "master
// is" and "it is", 1 already made takes "so is the 1", more take "so are the N", and 0 made drops
// that clause.
TEST(QuitDialog, Questions) {
  struct Case {
    bool making;
    std::uint64_t in_progress, already_made;
    bool exporting;
    std::optional<std::string> question;
  };
  const std::string last_step =
      "The masters are still being made — the last step, choosing the release level. Quit now and every master is "
      "lost?";
  const std::string export_question = "The export is still writing. Quit and leave it unfinished?";
  const std::vector<Case> cases = {
      {true, 3, 2, false,
       "3 masters are still being made. Quit now and those 3 are lost, and so are the 2 already made?"},
      {true, 2, 1, false,
       "2 masters are still being made. Quit now and those 2 are lost, and so is the 1 already made?"},
      {true, 2, 0, false, "2 masters are still being made. Quit now and those 2 are lost?"},
      {true, 1, 0, false, "1 master is still being made. Quit now and it is lost?"},
      {true, 1, 1, false, "1 master is still being made. Quit now and it is lost, and so is the 1 already made?"},
      {true, 1, 12, false, "1 master is still being made. Quit now and it is lost, and so are the 12 already made?"},
      {true, 0, 5, false, last_step},
      {true, 0, 0, false, last_step},
      {true, 3, 2, true, export_question},
      {false, 0, 0, true, export_question},
      {false, 0, 0, false, std::nullopt},
      {false, 0, 4, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quit_dialog_text(c.making, c.in_progress, c.already_made, c.exporting), c.question)
        << c.making << " " << c.in_progress << " " << c.already_made << " " << c.exporting;
  }
}

}  // namespace
}  // namespace morva

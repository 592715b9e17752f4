/*
 * Checks the track-list edits: moving, removing and focusing tracks, setting per-track text
 * fields, and the names derived from file paths. model_of runs refresh_track_names as adding
 * tracks would, so each track starts with a numbered export base such as 01 Alpha master. The
 * ListSummary helpers describe the idle, making and exporting states handed to each edit. The
 * tests check which counters each edit raises, where focus and the loaded selection go, and when
 * made masters are discarded. They also check how titles and bases are derived and how
 * colliding_names compares bases.
 */
#include "app/state/track_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/engine/names.hpp"

namespace morva {
namespace {

// Refusal sentences are compared exactly with what the edits return.
constexpr const char* kMakingSentence = "the masters are being made; the rest of the window waits until they are";
constexpr const char* kExportingSentence = "the export is writing; nothing can be done until it has";

// A track with only its path; suggestions, stems and bases come later from refresh_track_names or
// export_names.
Track new_track(const std::string& path) {
  Track track;
  track.path = path;
  return track;
}

// A list of tracks named by their files, renumbered as adding them would.
Model model_of(const std::vector<std::string>& names) {
  Model model;
  for (const std::string& name : names) model.tracks.push_back(new_track("/music/" + name));
  refresh_track_names(model.tracks);
  return model;
}

Model three_tracks() { return model_of({"Alpha.wav", "Bravo.wav", "Charlie.wav"}); }

// Carries a master, so the tests can see whether an edit drops or keeps the loaded selection.
LoadedSelection a_loaded_selection() {
  LoadedSelection loaded;
  loaded.selection = {0, 100};
  loaded.master = std::make_shared<const MadeMaster>();
  return loaded;
}

// Every track becomes Done with a master. The tests pair this with idle(true) so the summary
// reports masters too.
void give_masters(Model& model) {
  for (Track& track : model.tracks) {
    track.state = TrackState::Done;
    track.made_master = std::make_shared<const MadeMaster>();
  }
}

// The busy summaries making and exporting also set has_masters.
ListSummary idle(bool has_masters = false) {
  ListSummary summary;
  summary.has_masters = has_masters;
  return summary;
}

ListSummary making() {
  ListSummary summary;
  summary.making = true;
  summary.has_masters = true;
  return summary;
}

ListSummary exporting() {
  ListSummary summary;
  summary.exporting = true;
  summary.has_masters = true;
  return summary;
}

// Export bases in list order, the usual way these tests compare a list's names.
std::vector<std::string> bases(const Model& model) {
  std::vector<std::string> out;
  for (const Track& track : model.tracks) out.push_back(track.export_base);
  return out;
}

// Counters start at 10 and 20, so each case's rise is read directly. A move or removal adds one to
// list_counter, and a discard of masters adds one more to it plus one change. Removing the focused
// track adds a change. No-ops, refusals, field edits, suggested titles and name refreshes add
// nothing.
TEST(TrackListCounters, EachEditRaisesTheCountersItsTableGives) {
  const struct {
    const char* edit;
    std::function<void(Model&)> setup;
    std::function<void(Model&)> run;
    std::uint64_t list;
    std::uint64_t change;
  } cases[] = {
      {"move", {}, [](Model& m) { ASSERT_TRUE(move_track(m, idle(), 0, 2)); }, 1, 0},
      {"move to the same place", {}, [](Model& m) { ASSERT_TRUE(move_track(m, idle(), 1, 1)); }, 0, 0},
      {"move past the end", {}, [](Model& m) { ASSERT_TRUE(move_track(m, idle(), 0, 3)); }, 0, 0},
      {"move with masters", give_masters, [](Model& m) { ASSERT_TRUE(move_track(m, idle(true), 0, 2)); }, 2, 1},
      {"move while making", {}, [](Model& m) { ASSERT_FALSE(move_track(m, making(), 0, 2)); }, 0, 0},
      {"remove unfocused", {}, [](Model& m) { ASSERT_TRUE(remove_track(m, idle(), 0)); }, 1, 0},
      {"remove focused", [](Model& m) { m.focused = 1; }, [](Model& m) { ASSERT_TRUE(remove_track(m, idle(), 1)); }, 1,
       1},
      {"remove focused with masters",
       [](Model& m) {
         give_masters(m);
         m.focused = 1;
       },
       [](Model& m) { ASSERT_TRUE(remove_track(m, idle(true), 1)); }, 2, 2},
      {"remove past the end", {}, [](Model& m) { ASSERT_TRUE(remove_track(m, idle(), 3)); }, 0, 0},
      {"remove while exporting", {}, [](Model& m) { ASSERT_FALSE(remove_track(m, exporting(), 0)); }, 0, 0},
      {"set a field", {}, [](Model& m) { ASSERT_TRUE(set_track_field(m, 0, "title", "T")); }, 0, 0},
      {"restore a default base",
       {},
       [](Model& m) { ASSERT_TRUE(set_track_field(m, 0, "export_base_default", "")); },
       0,
       0},
      {"use suggested titles", {}, use_suggested_titles, 0, 0},
      {"refresh names", {}, [](Model& m) { refresh_track_names(m.tracks); }, 0, 0},
  };
  for (const auto& c : cases) {
    // An ASSERT inside a case lambda only returns from that lambda, so the trace names the case in
    // every failure.
    SCOPED_TRACE(c.edit);
    Model model = three_tracks();
    model.list_counter = 10;
    model.change_counter = 20;
    if (c.setup) c.setup(model);
    c.run(model);
    EXPECT_EQ(model.list_counter, 10 + c.list);
    EXPECT_EQ(model.change_counter, 20 + c.change);
  }
}

// Moving index 0 to 2 shifts the other two up and renumbers every base. Focus goes to the moved
// track at 2, the loaded selection is dropped, and the error is kept.
TEST(MoveTrack, FirstToLastRenumbersAndFocusesTheMovedTrack) {
  Model model = three_tracks();
  model.focused = 1;
  model.loaded = a_loaded_selection();
  model.error = "an earlier error";
  ASSERT_TRUE(move_track(model, idle(), 0, 2));
  ASSERT_EQ(model.tracks.size(), 3U);
  EXPECT_EQ(model.tracks[0].path, "/music/Bravo.wav");
  EXPECT_EQ(model.tracks[1].path, "/music/Charlie.wav");
  EXPECT_EQ(model.tracks[2].path, "/music/Alpha.wav");
  EXPECT_EQ(bases(model), (std::vector<std::string>{"01 Bravo master", "02 Charlie master", "03 Alpha master"}));
  EXPECT_EQ(model.focused, std::optional<std::size_t>(2));
  EXPECT_FALSE(model.loaded);
  EXPECT_EQ(model.error, "an earlier error");  // a move does not touch the error
}

// Focus is set to the moved track even though none was set before.
TEST(MoveTrack, LastToFirstShiftsTheOthersDown) {
  Model model = three_tracks();
  ASSERT_TRUE(move_track(model, idle(), 2, 0));
  EXPECT_EQ(bases(model), (std::vector<std::string>{"01 Charlie master", "02 Alpha master", "03 Bravo master"}));
  EXPECT_EQ(model.focused, std::optional<std::size_t>(0));
}

TEST(MoveTrack, WithMastersDiscardsThemAll) {
  Model model = three_tracks();
  give_masters(model);
  ASSERT_TRUE(move_track(model, idle(true), 1, 0));
  for (const Track& track : model.tracks) {
    EXPECT_EQ(track.made_master, nullptr);
    EXPECT_EQ(track.state, TrackState::Queued);
  }
}

// An index at or past the size (3 for three tracks), or from equal to to, succeeds but leaves
// names, focus, the loaded selection and masters untouched.
TEST(MoveTrack, OutsideTheListOrInPlaceChangesNothing) {
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 0}, {1, 1}, {7, 9}}) {
    Model model = three_tracks();
    model.focused = 0;
    model.loaded = a_loaded_selection();
    give_masters(model);
    ASSERT_TRUE(move_track(model, idle(true), from, to));
    EXPECT_EQ(bases(model), bases(three_tracks()));
    EXPECT_EQ(model.focused, std::optional<std::size_t>(0));
    EXPECT_TRUE(model.loaded);
    EXPECT_NE(model.tracks[0].made_master, nullptr);
  }
}

// Move, remove and focus are each refused with the same busy sentence, and the order, focus, error
// and masters stay. For focus_track, a sentence instead of an empty optional means refusal.
TEST(ListEdits, AreRefusedWhileBusyWithTheSentencesAsWritten) {
  const struct {
    ListSummary summary;
    const char* sentence;
  } cases[] = {{making(), kMakingSentence}, {exporting(), kExportingSentence}};
  for (const auto& c : cases) {
    Model model = three_tracks();
    give_masters(model);
    model.focused = 0;
    model.error = "kept";

    const std::expected<void, std::string> moved = move_track(model, c.summary, 0, 2);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.sentence);

    const std::expected<std::optional<std::size_t>, std::string> removed = remove_track(model, c.summary, 0);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.sentence);

    EXPECT_EQ(focus_track(c.summary), std::optional<std::string>(c.sentence));

    EXPECT_EQ(bases(model), bases(three_tracks()));
    EXPECT_EQ(model.focused, std::optional<std::size_t>(0));
    EXPECT_EQ(model.error, "kept");
    EXPECT_NE(model.tracks[0].made_master, nullptr);
  }
}

// An empty result lets focusing go on to loading, with or without masters.
TEST(FocusTrack, IdleHandsOverToTheLoad) {
  EXPECT_EQ(focus_track(idle()), std::nullopt);
  EXPECT_EQ(focus_track(idle(true)), std::nullopt);
}

// After index 2 is removed from three tracks, two remain. Focus moves to the new last, index 1,
// and remove_track returns that index. The loaded selection and the error are cleared and the
// bases renumbered.
TEST(RemoveTrack, TheFocusedLastTrackPassesTheFocusToTheNewLast) {
  Model model = three_tracks();
  model.focused = 2;
  model.loaded = a_loaded_selection();
  model.error = "an earlier error";
  const std::expected<std::optional<std::size_t>, std::string> removed = remove_track(model, idle(), 2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::optional<std::size_t>(1));
  EXPECT_EQ(model.focused, std::optional<std::size_t>(1));
  EXPECT_FALSE(model.loaded);
  EXPECT_FALSE(model.error);
  EXPECT_EQ(bases(model), (std::vector<std::string>{"01 Alpha master", "02 Bravo master"}));
}

// Focus stays at index 1, which now holds the track that was at 2.
TEST(RemoveTrack, TheFocusedMiddleTrackPassesTheFocusToTheNext) {
  Model model = three_tracks();
  model.focused = 1;
  const std::expected<std::optional<std::size_t>, std::string> removed = remove_track(model, idle(), 1);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::optional<std::size_t>(1));
  EXPECT_EQ(model.tracks[1].path, "/music/Charlie.wav");
}

// Removing the only, focused track returns no index and clears focus, the selection and the
// loading flag. busy_words is cleared only when it holds the load's own sentence.
TEST(RemoveTrack, TheOnlyTrackLeavesNoFocusAndNoLoad) {
  for (const char* words : {"loading this part of the track", "making the masters"}) {
    Model model = model_of({"Alpha.wav"});
    model.focused = 0;
    model.loaded = a_loaded_selection();
    model.loading = true;
    model.busy_words = words;
    const std::expected<std::optional<std::size_t>, std::string> removed = remove_track(model, idle(), 0);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, std::nullopt);
    EXPECT_TRUE(model.tracks.empty());
    EXPECT_FALSE(model.focused);
    EXPECT_FALSE(model.loaded);
    EXPECT_FALSE(model.loading);
    // Only the load's own words go with it.
    if (std::string(words) == "loading this part of the track") {
      EXPECT_FALSE(model.busy_words);
    } else {
      EXPECT_EQ(model.busy_words, words);
    }
  }
}

// Focus shifts from 2 to 1 so it still names Charlie. No index is returned because the focused
// track itself is kept, and the loaded selection stays.
TEST(RemoveTrack, ATrackBeforeTheFocusedOneKeepsTheSameTrackFocused) {
  Model model = three_tracks();
  model.focused = 2;
  model.loaded = a_loaded_selection();
  const std::expected<std::optional<std::size_t>, std::string> removed = remove_track(model, idle(), 0);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_EQ(model.focused, std::optional<std::size_t>(1));
  EXPECT_EQ(model.tracks[1].path, "/music/Charlie.wav");
  EXPECT_TRUE(model.loaded);
}

// Removing after the focus keeps it. With no focus, removal returns no index and sets none.
TEST(RemoveTrack, ATrackAfterTheFocusedOneOrWithoutFocusLeavesTheFocus) {
  Model model = three_tracks();
  model.focused = 0;
  ASSERT_TRUE(remove_track(model, idle(), 2));
  EXPECT_EQ(model.focused, std::optional<std::size_t>(0));

  Model unfocused = three_tracks();
  const std::expected<std::optional<std::size_t>, std::string> removed = remove_track(unfocused, idle(), 1);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_FALSE(unfocused.focused);
}

// Index 3 on three tracks succeeds and keeps every track and master, yet still clears the error.
TEST(RemoveTrack, PastTheEndOnlyClearsTheError) {
  Model model = three_tracks();
  give_masters(model);
  model.error = "an earlier error";
  model.focused = 0;
  const std::expected<std::optional<std::size_t>, std::string> removed = remove_track(model, idle(true), 3);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_FALSE(model.error);
  EXPECT_EQ(model.tracks.size(), 3U);
  EXPECT_NE(model.tracks[0].made_master, nullptr);
}

// Discarding sends Done tracks back to Queued. A Failed track keeps its state and message, and
// every master is dropped.
TEST(RemoveTrack, WithMastersDiscardsThemAll) {
  Model model = three_tracks();
  give_masters(model);
  model.tracks[1].state = TrackState::Failed;
  model.tracks[1].error = "the file could not be read";
  ASSERT_TRUE(remove_track(model, idle(true), 0));
  ASSERT_EQ(model.tracks.size(), 2U);
  EXPECT_EQ(model.tracks[0].state, TrackState::Failed);
  EXPECT_EQ(model.tracks[0].error, "the file could not be read");
  EXPECT_EQ(model.tracks[1].state, TrackState::Queued);
  for (const Track& track : model.tracks) EXPECT_EQ(track.made_master, nullptr);
}

// Surrounding whitespace is trimmed, including the multibyte sequences around Artist. A value that
// trims to nothing leaves the field with no value.
TEST(SetTrackField, TrimsTheValueAndBlankMeansNone) {
  Model model = three_tracks();
  ASSERT_TRUE(set_track_field(model, 1, "title", "  Night Drive \t"));
  EXPECT_EQ(model.tracks[1].title, "Night Drive");
  ASSERT_TRUE(set_track_field(model, 1, "title", "   "));
  EXPECT_FALSE(model.tracks[1].title);
  ASSERT_TRUE(set_track_field(model, 1, "artist",
                              "\xC2\xA0"
                              "Artist\xE3\x80\x80"));
  EXPECT_EQ(model.tracks[1].artist, "Artist");
  ASSERT_TRUE(set_track_field(model, 1, "isrc", "GBABC2600001"));
  EXPECT_EQ(model.tracks[1].isrc, "GBABC2600001");
  ASSERT_TRUE(set_track_field(model, 1, "isrc", ""));
  EXPECT_FALSE(model.tracks[1].isrc);
}

// A typed base is trimmed and marked edited, and later renumbering after the move and removal
// keeps it as typed. export_base_default ignores its value and clears the mark, so the base is
// computed again as 02 Alpha master.
TEST(SetTrackField, ATypedBaseIsTrimmedMarkedEditedAndSurvivesMoves) {
  Model model = three_tracks();
  ASSERT_TRUE(set_track_field(model, 0, "export_base", "  My Base  "));
  EXPECT_EQ(model.tracks[0].export_base, "My Base");
  EXPECT_TRUE(model.tracks[0].export_base_edited);
  EXPECT_EQ(model.tracks[1].export_base, "02 Bravo master");  // the others are not recomputed

  ASSERT_TRUE(move_track(model, idle(), 0, 2));
  ASSERT_TRUE(remove_track(model, idle(), 0));
  EXPECT_EQ(bases(model), (std::vector<std::string>{"01 Charlie master", "My Base"}));

  ASSERT_TRUE(set_track_field(model, 1, "export_base_default", "ignored"));
  EXPECT_FALSE(model.tracks[1].export_base_edited);
  EXPECT_EQ(bases(model), (std::vector<std::string>{"01 Charlie master", "02 Alpha master"}));
}

// The index is checked before the field name (99 with colour gives no such track), and field names
// are case-sensitive. An export base is refused for a slash, blankness, a trailing dot or a
// reserved Windows name. Each refusal leaves bases, the edited mark and the title as they were.
TEST(SetTrackField, RefusalsChangeNothing) {
  const struct {
    std::size_t index;
    const char* field;
    const char* value;
    std::string refusal;
  } cases[] = {
      {3, "title", "T", "no such track"},
      {99, "colour", "T", "no such track"},
      {0, "colour", "red", "no field called colour"},
      {0, "Title", "T", "no field called Title"},  // field words are case-sensitive
      {0, "", "T", "no field called "},
      {0, "export_base", "a/b", "`/` cannot be in a file name"},
      {0, "export_base", "   ", "the name is empty"},
      {0, "export_base", "name.", "a name cannot end with a dot"},
      {0, "export_base", "CON", "`CON` is a name Windows reserves"},
  };
  for (const auto& c : cases) {
    Model model = three_tracks();
    const std::expected<void, std::string> answer = set_track_field(model, c.index, c.field, c.value);
    ASSERT_FALSE(answer) << c.field << " " << c.value;
    EXPECT_EQ(answer.error(), c.refusal);
    EXPECT_EQ(bases(model), bases(three_tracks()));
    EXPECT_FALSE(model.tracks[0].export_base_edited);
    EXPECT_FALSE(model.tracks[0].title);
  }
}

// Set titles are kept. An unset title takes its suggestion even when that is empty, leaving an
// empty title rather than none.
TEST(UseSuggestedTitles, FillsOnlyEmptyTitles) {
  Model model = model_of({"01 Intro (premaster).wav", "02 Night Drive.wav", "03 Outro.wav"});
  model.tracks[1].title = "My Own Title";
  model.tracks[2].title_suggestion.clear();
  use_suggested_titles(model);
  EXPECT_EQ(model.tracks[0].title, "Intro");
  EXPECT_EQ(model.tracks[1].title, "My Own Title");
  EXPECT_EQ(model.tracks[2].title, "");  // an empty suggestion is still taken
}

// A leading track number is stripped from suggestions only when every stem has one. The base is
// the zero-padded position, the stem and master, so a mixed list yields 01 01 Intro master.
TEST(RefreshTrackNames, TitlesLoseTrackNumbersOnlyWhenEveryStemHasOne) {
  Model numbered = model_of({"01 Intro.wav", "02 Night Drive (premaster).flac"});
  EXPECT_EQ(numbered.tracks[0].title_suggestion, "Intro");
  EXPECT_EQ(numbered.tracks[1].title_suggestion, "Night Drive");
  EXPECT_EQ(numbered.tracks[1].master_stem, "Night Drive master");
  EXPECT_EQ(bases(numbered), (std::vector<std::string>{"01 Intro master", "02 Night Drive master"}));

  Model mixed = model_of({"01 Intro.wav", "Night Drive.wav"});
  EXPECT_EQ(mixed.tracks[0].title_suggestion, "01 Intro");
  EXPECT_EQ(bases(mixed), (std::vector<std::string>{"01 01 Intro master", "02 Night Drive master"}));
}

// A single track's base has no number prefix, and a base marked edited survives a refresh.
TEST(RefreshTrackNames, OneTrackTakesItsStemAsItsBase) {
  Model model = model_of({"Night Drive.wav"});
  EXPECT_EQ(model.tracks[0].export_base, "Night Drive master");
  model.tracks[0].export_base = "typed";
  model.tracks[0].export_base_edited = true;
  refresh_track_names(model.tracks);
  EXPECT_EQ(model.tracks[0].export_base, "typed");
}

// Number width follows the track count. 100 tracks use three digits (001 to 100); after one
// removal, 99 tracks use two digits, starting again from 01.
TEST(RefreshTrackNames, AHundredTracksAreNumberedWithThreeDigits) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back(fmt::format("Song {}.wav", i));
  Model model = model_of(names);
  EXPECT_EQ(model.tracks[0].export_base, "001 Song 0 master");
  EXPECT_EQ(model.tracks[9].export_base, "010 Song 9 master");
  EXPECT_EQ(model.tracks[99].export_base, "100 Song 99 master");
  ASSERT_TRUE(remove_track(model, idle(), 0));
  EXPECT_EQ(model.tracks[0].export_base, "01 Song 1 master");
  EXPECT_EQ(model.tracks[98].export_base, "99 Song 99 master");
}

// Expected values go through clean_title and master_file_stem, so only the stem taken from each
// path is tested. Only the last extension goes and a trailing separator is ignored. An empty path,
// the root, dot-dot or a name that is not UTF-8 falls back to master.
TEST(RefreshTrackNames, StemsOfOddPaths) {
  const struct {
    const char* path;
    const char* suggestion;
  } cases[] = {
      {"/music/song.final.wav", "song.final"},  // only the last extension goes
      {"/music/.hidden", ".hidden"},
      {"/music/noext", "noext"},
      {"/music/song.wav/", "song"},  // a trailing separator still leaves the name
      {"/", "master"},               // no file name
      {"/music/..", "master"},
      {"", "master"},
      {"/music/bad\xFF.wav", "master"},  // not UTF-8
      {"/music/a\\b.wav", "a\\b"},       // a backslash is part of a Linux file name
  };
  for (const auto& c : cases) {
    std::vector<Track> tracks{new_track(c.path)};
    export_names(tracks);
    EXPECT_EQ(tracks[0].title_suggestion, clean_title(c.suggestion)) << c.path;
    EXPECT_EQ(tracks[0].master_stem, master_file_stem(c.suggestion)) << c.path;
  }
}

// export_names fills suggestions and stems but leaves each export_base as it was, even an empty
// one.
TEST(TrackExportNames, LeavesTheBasesAlone) {
  std::vector<Track> tracks{new_track("/music/a.wav"), new_track("/music/b.wav")};
  tracks[0].export_base = "old";
  export_names(tracks);
  EXPECT_EQ(tracks[0].export_base, "old");
  EXPECT_EQ(tracks[1].export_base, "");
  EXPECT_EQ(tracks[1].master_stem, "b master");
}

// Tracks carrying only a base, since colliding_names is checked on bases alone.
std::vector<Track> with_bases(const std::vector<std::string>& names) {
  std::vector<Track> tracks;
  for (const std::string& name : names) {
    Track track;
    track.export_base = name;
    tracks.push_back(track);
  }
  return tracks;
}

// Bases that match without letter case are listed in byte order, and an exact duplicate appears
// once. Case matching covers non-ASCII letters. Bytes that are not UTF-8 collide only when
// identical, and precomposed and combining forms stay distinct.
TEST(CollidingNames, ListsBasesEqualWithoutLetterCase) {
  const struct {
    std::vector<std::string> bases;
    std::vector<std::string> colliding;
  } cases[] = {
      {{}, {}},
      {{"a", "b"}, {}},
      {{"Song", "song"}, {"Song", "song"}},
      {{"same", "same"}, {"same"}},
      {{"b", "B", "a", "b", "c"}, {"B", "b"}},  // byte order: capitals first
      {{"\xC3\x9C"
        "ber",
        "\xC3\xBC"
        "ber"},
       {"\xC3\x9C"
        "ber",
        "\xC3\xBC"
        "ber"}},  // Über, über
      {{"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},
       {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"}},
      {{"\xC3\xBC"
        "ber",
        "u\xCC\x88"
        "ber"},
       {}},                      // precomposed and combining are different names on disk
      {{"x\xFF", "X\xFF"}, {}},  // bytes that are not UTF-8 are compared as they are
      {{"x\xFF", "x\xFF", "y"}, {"x\xFF"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colliding_names(with_bases(c.bases)), c.colliding) << fmt::format("{}", fmt::join(c.bases, " | "));
  }
}

}  // namespace
}  // namespace morva

/*
 * Tests set_selection against an app whose model holds the streaming track with its first second
 * held and a selection of [1000, 2000). Each call passes its own reader as the last argument:
 * no_read fails the test if it is reached, real_read loads at once, and Gates holds reads until
 * the test opens them so that calls can overlap. figures copies the model's counters, selection,
 * held start and busy words under the state lock, and the tests compare that copy before and
 * after. The cases cover refusals and sequence numbers, selections answered from the held part,
 * stored reads, overlapping, failing, changed-file, model-changed and throwing reads.
 */
#include "app/commands/selection_task.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../jobs/loaded_track.hpp"
#include "app/engine/tracks.hpp"
#include "app/state/track_list.hpp"
#include "core/chain/preview.hpp"
#include "support/lasting_app.hpp"

namespace morva {
namespace {

using test::lasting_app;
using test::LastingApp;
using test::streaming_track;

constexpr std::uint64_t kHeldEnd = 44100;  // the held part: the track's first second

// Loads frames [0, 44100) of the streaming track's whole file as the part every test starts out
// holding, so a held_start of 0 later means this part was never replaced.
std::shared_ptr<const HeldPart> first_second() {
  auto part = load_track_part(*streaming_track().whole, 0, kHeldEnd);
  EXPECT_TRUE(part.has_value());
  return std::make_shared<const HeldPart>(std::move(*part));
}

// Every selection test starts from this app; the {1000, 2000} is the starting selection that
// refused and stale calls are checked to leave unchanged.
LastingApp app_with_first_second() {
  const test::MadeTrack& made = streaming_track();
  return lasting_app(test::loaded_model(made, first_second(), test::own_plan(made), {1000, 2000}));
}

// A reader that must never be called.
std::expected<HeldPart, std::string> no_read(const AnalysedTrack&, std::uint64_t, std::uint64_t, std::uint64_t) {
  // ADD_FAILURE is non-fatal, so it can be used in a function that returns a value; the error
  // returned still lets set_selection finish its call.
  ADD_FAILURE() << "no read was due";
  return std::unexpected(std::string("no read was due"));
}

// The real part, read at once.
std::expected<HeldPart, std::string> real_read(const AnalysedTrack&, std::uint64_t start, std::uint64_t end,
                                               std::uint64_t) {
  // Ignores the track and the last argument and reads [start, end) from the streaming track's
  // whole file on the calling thread.
  return load_track_part(*streaming_track().whole, start, end);
}

// The model values the tests compare, copied out under a single lock so they agree with each
// other.
struct Figures {
  std::uint64_t seq, pending, reads;
  std::pair<std::uint64_t, std::uint64_t> selection;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> saved;
  std::optional<std::string> busy;
  std::uint64_t held_start;
  double last_read_ms;
};
// With nothing loaded the selection reads as {0, 0}, with no tracks saved is nullopt, and without
// a held part held_start is 0.
Figures figures(AppState& state) {
  auto guard = state.lock();
  const Model& model = *guard;
  return {model.selection_seq,
          model.pending_loads,
          model.region_reads,
          model.loaded ? model.loaded->selection : std::pair<std::uint64_t, std::uint64_t>{},
          model.tracks.empty() ? std::nullopt : model.tracks[0].saved_selection,
          model.busy_words,
          model.loaded && model.loaded->held ? model.loaded->held->region_start : 0,
          model.last_read_ms};
}

TEST(SetSelection, NumbersRefusalsAndBounds) {
  // Nothing loaded: refused, and the number is used up.
  LastingApp empty = lasting_app();
  // With nothing loaded, sequence number 3 is refused with "no file".
  EXPECT_EQ(set_selection(empty.handle, 0, 10, 3, no_read).error(), "no file");
  // The same 3 is no longer newer than the last number seen, so it is answered as success without
  // a refusal, and no_read is never reached.
  EXPECT_TRUE(set_selection(empty.handle, 0, 10, 3, no_read).has_value());
  // The refused call still recorded its number.
  EXPECT_EQ(figures(empty.state).seq, 3u);

  LastingApp app = app_with_first_second();
  const std::uint64_t frames = streaming_track().whole->frames;
  struct Case {
    std::uint64_t start, end, seq;
    std::optional<std::string> refusal;
  };
  // An empty range, a reversed range and an end one frame past the file are refused; the numbers
  // 1, 2, 3 rise so each call is newer and gets checked.
  const Case cases[] = {
      {500, 500, 1, "selection [500, 500) outside the file"},
      {600, 500, 2, "selection [600, 500) outside the file"},
      {0, frames + 1, 3, fmt::format("selection [0, {}) outside the file", frames + 1)},
  };
  // Each refusal must record its number yet leave the selection at [1000, 2000), no load pending
  // and no busy words.
  for (const Case& c : cases) {
    auto answer = set_selection(app.handle, c.start, c.end, c.seq, no_read);
    ASSERT_FALSE(answer.has_value()) << c.start;
    EXPECT_EQ(answer.error(), *c.refusal);
    const Figures after = figures(app.state);
    EXPECT_EQ(after.seq, c.seq);
    EXPECT_EQ(after.selection, (std::pair<std::uint64_t, std::uint64_t>{1000, 2000}));
    EXPECT_EQ(after.pending, 0u);
    EXPECT_FALSE(after.busy.has_value());
  }

  // 7 then 5: the older number changes nothing, though its selection differs; 8 works.
  EXPECT_TRUE(set_selection(app.handle, 100, 200, 7, no_read).has_value());
  // 5 is older than 7, so the selection stays [100, 200) even though 5 asks for [300, 400).
  EXPECT_TRUE(set_selection(app.handle, 300, 400, 5, no_read).has_value());
  EXPECT_EQ(figures(app.state).selection, (std::pair<std::uint64_t, std::uint64_t>{100, 200}));
  EXPECT_TRUE(set_selection(app.handle, 300, 400, 8, no_read).has_value());
  EXPECT_EQ(figures(app.state).selection, (std::pair<std::uint64_t, std::uint64_t>{300, 400}));

  // A reloaded page numbers from 1 again.
  page_loaded(app.state);
  // After page_loaded, number 1 is accepted though 8 was seen before.
  EXPECT_TRUE(set_selection(app.handle, 10, 20, 1, no_read).has_value());
  EXPECT_EQ(figures(app.state).selection, (std::pair<std::uint64_t, std::uint64_t>{10, 20}));
}

// [2000, 4000) lies inside the held [0, 44100), so it is answered from memory: one readout
// snapshot, no read, and the track's saved selection follows it.
TEST(SetSelection, InsideTheHeldPartIsOneSnapshotAndNoRead) {
  LastingApp app = app_with_first_second();
  // Counted first, so the check measures only this call's snapshot and not any already in the
  // sink.
  const std::size_t snapshots = app.sink.count("readout");
  ASSERT_TRUE(set_selection(app.handle, 2000, 4000, 1, no_read).has_value());
  const Figures after = figures(app.state);
  EXPECT_EQ(app.sink.count("readout"), snapshots + 1);
  EXPECT_EQ(after.reads, 0u);
  EXPECT_FALSE(after.busy.has_value());
  EXPECT_EQ(after.saved, (std::pair<std::uint64_t, std::uint64_t>{2000, 4000}));
}

TEST(SetSelection, AReadStoresThePartTheWindowNeeds) {
  LastingApp app = app_with_first_second();
  const std::uint64_t start = 88200;
  const std::uint64_t end = 100000;
  // [88200, 100000) lies past the held first second, so a read is due; the stored part must start
  // where window_for_selection puts it and cover its whole window, which may be wider than the
  // selection.
  const auto [from, to] =
      window_for_selection(*streaming_track().master, test::own_plan(streaming_track()), start, end);
  ASSERT_TRUE(set_selection(app.handle, start, end, 1, real_read).has_value());
  const Figures after = figures(app.state);
  EXPECT_EQ(after.reads, 1u);
  EXPECT_EQ(after.pending, 0u);
  EXPECT_FALSE(after.busy.has_value());
  EXPECT_EQ(after.held_start, from);
  // The time depends on the machine, so only a non-negative figure is checked.
  EXPECT_GE(after.last_read_ms, 0.0);
  auto guard = app.state.lock();
  EXPECT_TRUE(region_covers(*guard->loaded->held, from, to));
}

// Reads that wait at a gate of their own until the test opens it; each call names its gate.
struct Gates {
  // entered lets the test wait until a read is inside the reader; setting open releases the read;
  // fail makes it answer an error instead of loading. opened is declared after open because its
  // initializer takes open's future, and the latch of 1 means each gate serves a single read.
  struct Gate {
    std::latch entered{1};
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool fail = false;
  };
  Gate gates[2];
  // The reader cannot tell which call it serves, so each call's thread sets current before
  // set_selection, and the reader reads it back on that same thread.
  static inline thread_local int current = -1;

  // The lambda captures this, so the Gates must outlive every read it serves.
  SelectionReader reader() {
    return [this](const AnalysedTrack&, std::uint64_t start, std::uint64_t end,
                  std::uint64_t) -> std::expected<HeldPart, std::string> {
      Gate& gate = gates[current];
      gate.entered.count_down();
      gate.opened.wait();
      if (gate.fail) return std::unexpected(std::string("the file is gone"));
      return load_track_part(*streaming_track().whole, start, end);
    };
  }
};

// Runs set_selection on a thread of its own so the test can go on while the read waits at its
// gate; app and gates are taken by reference and must outlive the returned future.
std::future<std::expected<void, std::string>> call(const AppHandle& app, Gates& gates, int gate, std::uint64_t start,
                                                   std::uint64_t end, std::uint64_t seq) {
  return std::async(std::launch::async, [&app, &gates, gate, start, end, seq] {
    Gates::current = gate;
    return set_selection(app, start, end, seq, gates.reader());
  });
}

// The older call (number 1) fails and the newer (number 2) succeeds; in both orders of ending,
// both calls answer success, both reads are counted, and the selection and held part end up as the
// newer one's.
TEST(SetSelection, OfTwoOverlappingReadsTheNewerWinsInEitherOrderOfEnding) {
  for (const bool newer_ends_first : {true, false}) {
    SCOPED_TRACE(newer_ends_first ? "newer read ends first" : "older read ends first");
    LastingApp app = app_with_first_second();
    Gates gates;
    gates.gates[0].fail = true;  // the older one fails: its failure must not reach the page
    auto older = call(app.handle, gates, 0, 88200, 90000, 1);
    // Waiting here ensures number 1 is inside its read before number 2 arrives, so the two really
    // overlap.
    gates.gates[0].entered.wait();
    auto newer = call(app.handle, gates, 1, 132300, 140000, 2);
    gates.gates[1].entered.wait();
    // While both reads wait, two loads are pending and the loading words show.
    EXPECT_EQ(figures(app.state).pending, 2u);
    EXPECT_EQ(figures(app.state).busy, std::string(kLoadingPartWords));

    const int first = newer_ends_first ? 1 : 0;
    gates.gates[first].open.set_value();
    auto& first_answer = newer_ends_first ? newer : older;
    // get blocks until that call has returned.
    EXPECT_TRUE(first_answer.get().has_value());
    // One read still runs: the busy words stay.
    EXPECT_EQ(figures(app.state).pending, 1u);
    EXPECT_EQ(figures(app.state).busy, std::string(kLoadingPartWords));

    gates.gates[1 - first].open.set_value();
    auto& second_answer = newer_ends_first ? older : newer;
    EXPECT_TRUE(second_answer.get().has_value());

    const Figures after = figures(app.state);
    EXPECT_EQ(after.pending, 0u);
    EXPECT_FALSE(after.busy.has_value());
    EXPECT_EQ(after.reads, 2u);
    EXPECT_EQ(after.selection, (std::pair<std::uint64_t, std::uint64_t>{132300, 140000}));
    const auto [from, to] =
        window_for_selection(*streaming_track().master, test::own_plan(streaming_track()), 132300, 140000);
    EXPECT_EQ(after.held_start, from);
  }
}

// The only read is also the newest, so its failure reaches the answer; the selection still moves
// to [88200, 90000) while the held part stays the first second.
TEST(SetSelection, TheNewestReadsFailureIsAnsweredAndTheHeldPartStays) {
  LastingApp app = app_with_first_second();
  Gates gates;
  gates.gates[0].fail = true;
  // Opened before the call, so the read passes its gate at once and entered is never waited on.
  gates.gates[0].open.set_value();
  auto answer = call(app.handle, gates, 0, 88200, 90000, 1).get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "the file is gone");
  const Figures after = figures(app.state);
  EXPECT_EQ(after.held_start, 0u);
  EXPECT_EQ(after.selection, (std::pair<std::uint64_t, std::uint64_t>{88200, 90000}));
  EXPECT_FALSE(after.busy.has_value());
}

// A read that finds the focused track's file changed since its analysis fails the track with its way out, and a
// snapshot tells every view, beside the answer the page logs.
TEST(SetSelection, AReadThatFindsTheFileChangedFailsItsTrackForEveryView) {
  LastingApp app = app_with_first_second();
  const auto changed = [](const AnalysedTrack& track, std::uint64_t, std::uint64_t,
                          std::uint64_t) -> std::expected<HeldPart, std::string> {
    return std::unexpected(changed_source_sentence(track.path));
  };
  // The reader answers with the changed-file sentence for the track's path, as a read of a changed
  // file would.
  auto answer = set_selection(app.handle, 88200, 90000, 1, changed);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), changed_source_sentence(streaming_track().path));
  {
    auto guard = app.state.lock();
    EXPECT_EQ(guard->tracks[0].state, TrackState::Failed);
    // The model keeps a colon form of the sentence, while the readout's reason below uses the
    // display name, a dash and "on Tracks".
    EXPECT_EQ(guard->tracks[0].error, "the file changed since it was analysed: remove it and add it again");
  }
  std::optional<nlohmann::json> last;
  // Only the last readout payload matters: it must show the track failed.
  for (const auto& [name, payload] : app.sink.events()) {
    if (name == "readout") last = nlohmann::json::parse(payload);
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->at("tracks").at(0).at("state"), "failed");
  EXPECT_EQ(last->at("to_work_reason"),
            last->at("tracks").at(0).at("display").get<std::string>() +
                " changed since it was analysed \u2014 remove it and add it again on Tracks");
}

// A command changes the model while the read runs. The part read is dropped; the busy words go with the
// read unless a load of the focused track started meanwhile and owns them.
TEST(SetSelection, AReadThatFindsTheModelChangedIsDroppedAndItsBusyWordsDoNotOutliveIt) {
  for (const bool load_started : {false, true}) {
    SCOPED_TRACE(load_started ? "a load started meanwhile" : "no load started");
    LastingApp app = app_with_first_second();
    Gates gates;
    auto answer = call(app.handle, gates, 0, 88200, 90000, 1);
    gates.gates[0].entered.wait();
    {
      // Bumping change_counter while the read waits is how the test stands in for a command
      // changing the model.
      auto guard = app.state.lock();
      guard->change_counter += 1;
      guard->loading = load_started;
    }
    gates.gates[0].open.set_value();
    EXPECT_TRUE(answer.get().has_value());
    const Figures after = figures(app.state);
    // The part read is dropped, so the first second stays held and no read time is kept, yet the
    // read is still counted and no longer pending.
    EXPECT_EQ(after.held_start, 0u);
    EXPECT_EQ(after.last_read_ms, 0.0);
    EXPECT_EQ(after.reads, 1u);
    EXPECT_EQ(after.pending, 0u);
    if (load_started) {
      EXPECT_EQ(after.busy, std::string(kLoadingPartWords));
    } else {
      EXPECT_FALSE(after.busy.has_value());
    }
  }
}

TEST(SetSelection, APanickingReadStillEndsItsCountAndBusyWords) {
  LastingApp app = app_with_first_second();
  auto panicking = [](const AnalysedTrack&, std::uint64_t, std::uint64_t,
                      std::uint64_t) -> std::expected<HeldPart, std::string> {
    throw std::runtime_error("the reader broke");
  };
  // The thrown error passes out of set_selection, yet the pending count and the busy words are
  // undone; the void cast discards the result inside EXPECT_THROW.
  EXPECT_THROW((void)set_selection(app.handle, 88200, 90000, 1, panicking), std::runtime_error);
  const Figures after = figures(app.state);
  EXPECT_EQ(after.pending, 0u);
  EXPECT_FALSE(after.busy.has_value());
}

}  // namespace
}  // namespace morva

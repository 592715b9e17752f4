/*
 * Checks the readout snapshot in two ways: build_readout, which turns a Model into a Readout, and
 * the JSON form sent to the sink or returned as an answer. emit_readout raises the model's
 * readout_seq and sends a "readout" event carrying the new number. readout_answer reports the
 * current number without raising it. The tests cover how that number behaves under concurrency,
 * under a poisoned lock and with no sink. They also check the exact order of the top-level keys,
 * using Python's JSON parser as the judge. The rest are table tests for the derived fields:
 * busy_what, busy_seconds, the progress keys, the queue timing and the tracks-at-a-time words.
 */
#include "app/state/snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine/tracks_at_a_time.hpp"
#include "app/state/model.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

using nlohmann::ordered_json;
using test::RecordingSink;

// Builds a Track with only path and state set, so every other field keeps its default.
Track track_at(const std::string& path, TrackState state = TrackState::Queued) {
  Track track;
  track.path = path;
  track.state = state;
  return track;
}

// Builds a model of count queued tracks with distinct paths /m/t0.wav, /m/t1.wav and so on; a
// count of 0 gives an empty list.
Model model_of(std::size_t count) {
  Model model;
  for (std::size_t i = 0; i < count; ++i) model.tracks.push_back(track_at("/m/t" + std::to_string(i) + ".wav"));
  return model;
}

// Parses the readout text and reads its "seq" field as an unsigned 64-bit value; nlohmann's at()
// throws if the key is absent.
std::uint64_t seq_of(const std::string& json) { return ordered_json::parse(json).at("seq").get<std::uint64_t>(); }

// The expected top-level keys of the readout JSON, in document order.
// TopLevelKeysAreTheTableInOrderAndValidJson compares Python's key list against this whole table
// and checks its length of 132. Any key added, removed or moved in the readout must be mirrored
// here and in that count.
constexpr const char* kKeys[] = {
    "busy",
    "busy_what",
    "busy_seconds",
    "busy_stage",
    "busy_fraction",
    "busy_pass",
    "has_master",
    "disabled_reason",
    "to_target_reason",
    "to_work_reason",
    "moves_reason",
    "busy_reason",
    "list_cost",
    "remove_cost",
    "target_cost",
    "state",
    "adjustments",
    "adjustments_moved",
    "base_lufs",
    "seq",
    "target_source",
    "file",
    "sample_rate",
    "channels",
    "frames",
    "source_bits",
    "profile",
    "reference",
    "target_mode",
    "tone_words",
    "clipper_used",
    "clipper_used_words",
    "target_line",
    "target_words",
    "pending_target_line",
    "replanning",
    "controls",
    "base_amount",
    "match_control",
    "match",
    "spectrum",
    "fader_range",
    "fader_reach_lufs",
    "band_range_db",
    "selection",
    "input_lufs",
    "input_dbtp",
    "plan_gain_db",
    "predicted_lufs",
    "master_lufs",
    "master_measured",
    "plan_target_lufs",
    "plan_ceiling_dbtp",
    "target_lufs",
    "target_ceiling_dbtp",
    "reached",
    "verdict",
    "provisional",
    "band_gain_db",
    "bands_held_words",
    "ab_gain_db",
    "attenuate_master",
    "analysis_seconds",
    "analysis_frames",
    "cache_mb",
    "loading",
    "region_reads",
    "file_reads",
    "decodes",
    "reference_reads",
    "last_read_ms",
    "last_render_ms",
    "last_pack_ms",
    "last_render_branch",
    "last_render_processed_s",
    "preview_renders",
    "applies",
    "held_from",
    "held_to",
    "held_mb",
    "held_tracks",
    "last_release",
    "exporting",
    "error",
    "autotest",
    "autotest_dir",
    "autotest_reference",
    "autotest_reference_loud",
    "autotest_album",
    "autotest_album_out",
    "autotest_album_flac",
    "autotest_album_long",
    "autotest_clips",
    "autotest_short",
    "autotest_folder",
    "autotest_bad",
    "autotest_cover",
    "autotest_cover_bytes",
    "autotest_cover_wide",
    "autotest_16bit",
    "autotest_force_fail",
    "autotest_match_only",
    "autotest_panic",
    "autotest_close_main",
    "autotest_sound_only",
    "autotest_release_only",
    "autotest_list",
    "autotest_skip",
    "autotest_force_invalid",
    "autotest_probe",
    "autotest_probe_only",
    "autotest_broken",
    "autotest_unflag",
    "tracks",
    "flagged",
    "read_extensions",
    "focused",
    "release",
    "making",
    "made",
    "running",
    "jobs",
    "jobs_words",
    "stop_requested",
    "queue_note",
    "add_note",
    "queue_seconds",
    "queue_remaining_s",
    "metadata",
    "cover_bytes",
    "cover_size",
    "cover_warnings",
};

TEST(Snapshot, TwoEmitsDifferByOneAndTheCommandDoesNotRaise) {
  AppState state;
  RecordingSink sink;
  const AppHandle app{&state, &sink};
  // readout_answer reads the counter without raising it, so a fresh state answers with seq 0.
  EXPECT_EQ(seq_of(readout_answer(state)), 0u);
  // Each emit raises readout_seq first and then sends a readout carrying the raised number: 1
  // here, 2 on the second emit.
  emit_readout(app);
  const std::string answer = readout_answer(state);
  emit_readout(app);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "readout");
  EXPECT_EQ(events[1].first, "readout");
  EXPECT_EQ(seq_of(events[0].second), 1u);
  EXPECT_EQ(seq_of(answer), 1u);
  EXPECT_EQ(seq_of(events[1].second), 2u);
  EXPECT_EQ(seq_of(readout_answer(state)), 2u);
  // emit and answer share the model's readout_seq; two emits leave it at 2.
  EXPECT_EQ(state.lock()->readout_seq, 2u);
  // Nothing moved in between, so the answer is the first event exactly, seq included.
  EXPECT_EQ(answer, events[0].second);
}

// Four threads each emit 25 readouts. The 100 numbers, once sorted, must be exactly 1 through 100.
// The test fails if any two emits carried the same number or any number was skipped.
TEST(Snapshot, ConcurrentEmitsCarryDistinctNumbers) {
  AppState state;
  RecordingSink sink;
  const AppHandle app{&state, &sink};
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  {
    // The jthreads join when this vector leaves the block, so every emit has finished before the
    // sink's events are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) emit_readout(app);
      });
    }
  }
  std::vector<std::uint64_t> seqs;
  for (const auto& event : sink.events()) seqs.push_back(seq_of(event.second));
  std::sort(seqs.begin(), seqs.end());
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

// A throw while the guard is held leaves the state poisoned. An emit must still build and send a
// readout, showing whatever the model held at the throw, here the half-written error.
TEST(Snapshot, BuiltAndSentWhenTheStateIsPoisoned) {
  AppState state;
  RecordingSink sink;
  try {
    auto guard = state.lock();
    guard->error = "half made";
    throw std::runtime_error("a bug while the lock is held");
  } catch (const std::runtime_error&) {
  }
  // The guard was released during stack unwinding; that release is what marks the state poisoned.
  ASSERT_TRUE(state.poisoned());
  emit_readout(AppHandle{&state, &sink});
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  const ordered_json json = ordered_json::parse(events[0].second);
  EXPECT_EQ(json.at("seq"), 1);
  EXPECT_EQ(json.at("error"), "half made");
  EXPECT_EQ(ordered_json::parse(readout_answer(state)).at("seq"), 1);
}

// With a null sink nothing is sent, yet the number still rises, so later readouts keep counting
// from 1.
TEST(Snapshot, EmitWithoutASinkStillRaisesTheNumber) {
  AppState state;
  emit_readout(AppHandle{&state, nullptr});
  EXPECT_EQ(state.lock()->readout_seq, 1u);
}

// Python's own parser is the oracle: the keys in document order, and no NaN or Infinity token accepted.
TEST(Snapshot, TopLevelKeysAreTheTableInOrderAndValidJson) {
  // The model is set up to stress the JSON text. With make_started and made_count set,
  // last_make_seconds is NaN. The Python script requires queue_seconds and queue_remaining_s to
  // come out as null rather than as a NaN token, which parse_constant would refuse.
  Model model = model_of(2);
  model.make_started = std::chrono::steady_clock::now();
  model.last_make_seconds = std::numeric_limits<double>::quiet_NaN();
  model.made_count = 1;
  // This byte is not valid UTF-8. The script reads the file with strict UTF-8 decoding and expects
  // the replacement character in its place, so the readout must not pass the raw byte through.
  model.busy_words = "reading \xff bytes";
  AppState state(std::move(model));
  test::TempDir dir;
  {
    // Written in binary mode so the readout's bytes reach Python unchanged.
    std::ofstream out(dir / "readout.json", std::ios::binary);
    out << readout_answer(state);
  }
  // object_pairs_hook keeps the raw pair list, so document order survives and the printed keys
  // follow it one per line.
  const test::CommandResult result = test::run_python(
      "import json, sys\n"
      "def refuse(token):\n"
      "    raise ValueError('not JSON: ' + token)\n"
      "text = open(sys.argv[1], encoding='utf-8', errors='strict').read()\n"
      "pairs = json.loads(text, object_pairs_hook=lambda p: p, parse_constant=refuse)\n"
      "d = dict(pairs)\n"
      "assert d['queue_seconds'] is None and d['queue_remaining_s'] is None, (d['queue_seconds'])\n"
      "assert d['busy_what'] == 'reading \\ufffd bytes', d['busy_what']\n"
      "print('\\n'.join(k for k, _ in pairs))\n",
      {(dir / "readout.json").string()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  std::vector<std::string> keys;
  std::size_t start = 0;
  // Splits the output on newlines. For "a\nb\n" this takes "a" and "b", then stops at the end
  // without an empty entry. Output with no final newline takes the rest as its last key through
  // the npos substr and then breaks.
  while (start < result.output.size()) {
    const std::size_t end = result.output.find('\n', start);
    keys.push_back(result.output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
  // Pins the table's own length, so a key dropped from both the readout and kKeys still fails.
  EXPECT_EQ(keys.size(), 132u);
}

// Unsets MORVA_JOBS for the test so that jobs come from the machine rule rather than the
// environment.
TEST(Snapshot, NewModelWithNoTracks) {
  test::ScopedVariable jobs("MORVA_JOBS", nullptr);
  AppState state;
  const ordered_json r = ordered_json::parse(readout_answer(state));
  EXPECT_EQ(r.at("busy"), false);
  EXPECT_EQ(r.at("busy_what"), "");
  EXPECT_EQ(r.at("busy_seconds"), 0.0);
  EXPECT_EQ(r.at("busy_stage"), "");
  EXPECT_TRUE(r.at("busy_fraction").is_null());
  EXPECT_EQ(r.at("busy_pass"), 0);
  EXPECT_EQ(r.at("state"), "idle");
  EXPECT_EQ(r.at("seq"), 0);
  EXPECT_EQ(r.at("loading"), false);
  EXPECT_EQ(r.at("exporting"), false);
  EXPECT_TRUE(r.at("error").is_null());
  EXPECT_EQ(r.at("making"), false);
  EXPECT_EQ(r.at("made"), 0);
  EXPECT_EQ(r.at("running"), 0);
  EXPECT_EQ(r.at("jobs"), 1);
  EXPECT_EQ(r.at("stop_requested"), false);
  EXPECT_EQ(r.at("queue_note"), "");
  EXPECT_EQ(r.at("add_note"), "");
  EXPECT_EQ(r.at("queue_seconds"), 0.0);
  EXPECT_TRUE(r.at("queue_remaining_s").is_null());
  EXPECT_TRUE(r.at("tracks").is_array() && r.at("tracks").empty());
  EXPECT_TRUE(r.at("focused").is_null());
  EXPECT_TRUE(r.at("reached").is_null());
  // The jobs_words text depends on this machine's core count, so the expected string is built from
  // available_cores and jobs_by_cores instead of a fixed number.
  const std::uint64_t cores = available_cores();
  EXPECT_EQ(r.at("jobs_words"), fmt::format("1 track at a time (30% of {} cores: {}; memory not measured, so 1)", cores,
                                            jobs_by_cores(cores)));
}

// The flags and notes are copied straight across. running counts tracks in a working state: the
// Analysing track counts, the Done and Queued ones do not, giving 1.
TEST(Snapshot, JobFlagsAndNotesAreCopied) {
  Model model = model_of(3);
  model.making = true;
  model.stop_asked = true;
  model.loading = true;
  model.exporting = true;
  model.error = "cannot write x";
  model.queue_note = "Stopped as you asked: 1 of 3 masters made.";
  model.add_note = "a.wav is already in the list";
  model.made_count = 1;
  model.tracks[0].state = TrackState::Done;
  model.tracks[1].state = TrackState::Analysing;
  const Readout r = build_readout(model);
  EXPECT_TRUE(r.making && r.stop_requested && r.loading && r.exporting);
  EXPECT_EQ(r.error, "cannot write x");
  EXPECT_EQ(r.queue_note, model.queue_note);
  EXPECT_EQ(r.add_note, model.add_note);
  EXPECT_EQ(r.made, 1u);
  EXPECT_EQ(r.running, 1u);
}

// busy_what comes from the track states and the second track's stage while making; otherwise it
// comes from busy_words. busy follows only whether busy_words is set.
TEST(Snapshot, BusyWhatTable) {
  struct Case {
    std::vector<TrackState> states;
    std::optional<std::string_view> stage_of_second;
    bool making;
    std::optional<std::string> busy_words;
    std::string expected;
  };
  using S = TrackState;
  // Two Reading tracks of three give a running count. A single Reading track gives its position,
  // plus its stage when it has one. An Analysing track with a stage gives the position alone. Once
  // all are Done, or when not making, busy_words is used as given. No busy_words gives an empty
  // string.
  const std::vector<Case> cases = {
      {{S::Reading, S::Reading, S::Queued}, std::nullopt, true, "making", "2 of 3 tracks running"},
      {{S::Done, S::Reading, S::Queued}, "making the master", true, "making", "track 2 of 3: making the master"},
      {{S::Done, S::Analysing, S::Queued}, "making the master", true, "making", "track 2 of 3"},
      {{S::Done, S::Reading, S::Queued}, std::nullopt, true, "making", "track 2 of 3"},
      {{S::Done, S::Done, S::Done}, std::nullopt, true, "choosing the release level", "choosing the release level"},
      {{S::Reading, S::Queued}, std::nullopt, false, "loading the track", "loading the track"},
      {{S::Queued}, std::nullopt, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Model model = model_of(c.states.size());
    for (std::size_t i = 0; i < c.states.size(); ++i) model.tracks[i].state = c.states[i];
    // 1 % size puts the stage on the second track, or on the first when the list has only one
    // track.
    model.tracks[1 % c.states.size()].stage = c.stage_of_second;
    model.making = c.making;
    model.busy_words = c.busy_words;
    model.busy_since = std::chrono::steady_clock::now();
    const Readout r = build_readout(model);
    EXPECT_EQ(r.busy_what, c.expected);
    EXPECT_EQ(r.busy, c.busy_words.has_value());
  }
  Model done = model_of(2);
  // With no track running and nothing made, making_words falls back to the finishing text.
  EXPECT_EQ(making_words(done), "every track made — finishing");
}

// busy_seconds is 0 while busy_words is unset, even with busy_since set. Once busy_words is set it
// is the time since busy_since. A start 5 s back gives at least 5, and the 60 s ceiling leaves
// room for a slow run.
TEST(Snapshot, BusySecondsCountFromBusySince) {
  Model model = model_of(1);
  model.busy_since = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  EXPECT_EQ(build_readout(model).busy_seconds, 0.0);  // no busy words: not busy
  model.busy_words = "reading";
  const double seconds = build_readout(model).busy_seconds;
  EXPECT_GE(seconds, 5.0);
  EXPECT_LT(seconds, 60.0);
}

// The progress keys come from the loaded selection's ProgressWord. With no word attached they read
// empty stage, no fraction and pass 0.
TEST(Snapshot, ProgressKeysComeFromTheLoadedWord) {
  Model model = model_of(1);
  model.focused = 0;
  model.loaded = LoadedSelection{};
  Readout r = build_readout(model);
  EXPECT_EQ(r.busy_stage, "");
  EXPECT_FALSE(r.busy_fraction);
  EXPECT_EQ(r.busy_pass, 0u);

  auto word = std::make_shared<ProgressWord>(0);
  // Two begin_pass calls raise the pass to 2, and report_fraction(1, 4) sets the fraction to 0.25.
  // The readout must match read_progress on the same word.
  begin_pass(word.get(), Stage::limiter);
  begin_pass(word.get(), Stage::limiter);
  report_fraction(word.get(), 1, 4);
  model.loaded->progress = word;
  r = build_readout(model);
  const ProgressReading expected = read_progress(*word);
  EXPECT_EQ(r.busy_stage, expected.stage);
  EXPECT_EQ(r.busy_stage, stage_name(static_cast<std::uint8_t>(Stage::limiter)));
  ASSERT_TRUE(r.busy_fraction);
  EXPECT_NEAR(*r.busy_fraction, 0.25, 1e-9);
  EXPECT_EQ(r.busy_pass, 2u);

  // After set_stage the readout shows the new stage name and no fraction, since none has been
  // reported for it.
  set_stage(word.get(), Stage::waveform);
  r = build_readout(model);
  EXPECT_EQ(r.busy_stage, "waveform");
  EXPECT_FALSE(r.busy_fraction);
}

// queue_remaining_s is the mean time per made track times the tracks still to make. For example, 2
// made in 40 s with 6 listed gives 20 s each times 4 left, which is 80. After a stop, only the
// tracks still reading count. When made reaches or passes the list size it is null.
TEST(Snapshot, QueueTimeTable) {
  struct Case {
    std::uint64_t made;
    bool stop;
    int reading;  // tracks in "reading"
    std::optional<double> last_make_seconds;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {2, false, 2, 40.0, 80.0},          // 2 of 6 in 40 s: 4 left
      {0, false, 2, 40.0, std::nullopt},  // nothing made yet: no mean
      {2, true, 1, 40.0, 20.0},           // stopped: only the one still reading
      {2, true, 0, 40.0, std::nullopt},   // stopped with nothing running
      {6, false, 0, 40.0, std::nullopt},  // all made
      {7, false, 0, 40.0, std::nullopt},  // more made than listed: none left, not a wrap-around
  };
  for (const Case& c : cases) {
    Model model = model_of(6);
    for (int i = 0; i < c.reading; ++i) model.tracks[static_cast<std::size_t>(i)].state = TrackState::Reading;
    model.made_count = c.made;
    model.stop_asked = c.stop;
    // make_started is now, yet queue_seconds must equal 40. While last_make_seconds is set,
    // queue_seconds is taken from it rather than from the clock.
    model.make_started = std::chrono::steady_clock::now();
    model.last_make_seconds = c.last_make_seconds;
    const Readout r = build_readout(model);
    EXPECT_EQ(r.queue_seconds, 40.0);
    EXPECT_EQ(r.queue_remaining_s, c.expected) << c.made << " " << c.stop << " " << c.reading;
  }
  Model model = model_of(6);
  model.made_count = 2;
  model.last_make_seconds = 40.0;  // without make_started the queue has no time
  Readout r = build_readout(model);
  EXPECT_EQ(r.queue_seconds, 0.0);
  EXPECT_FALSE(r.queue_remaining_s);
  // With last_make_seconds cleared, queue_seconds is the time since make_started, at least 3. The
  // remaining time is then 4 left times queue_seconds divided by 2 made.
  model.make_started = std::chrono::steady_clock::now() - std::chrono::seconds(3);
  model.last_make_seconds.reset();
  r = build_readout(model);
  EXPECT_GE(r.queue_seconds, 3.0);
  ASSERT_TRUE(r.queue_remaining_s);
  EXPECT_DOUBLE_EQ(*r.queue_remaining_s, 4.0 * r.queue_seconds / 2.0);
}

// describe_tracks_at_a_time takes the setting, the environment value, the track count and the
// cores. A setting above the track count is held to that count and adds a "list has" note; 0
// tracks or a setting of 0 still gives 1. A setting equal to the environment value is credited to
// MORVA_JOBS. With no setting it takes 30% of the cores: 8 cores give 2, and 0 cores give 1. It
// then falls to 1 because memory is not measured.
TEST(Snapshot, TracksAtATimeWordsTable) {
  struct Case {
    std::optional<std::uint64_t> jobs;
    std::optional<std::uint64_t> env;
    std::uint64_t tracks;
    std::uint64_t cores;
    const char* expected;
  };
  const Case cases[] = {
      {4, std::nullopt, 2, 4,
       "2 tracks at a time (your setting; the machine's rule would say 1; the list has 2 tracks)"},
      {4, std::nullopt, 1, 4, "1 track at a time (your setting; the machine's rule would say 1; the list has 1 track)"},
      {4, std::nullopt, 0, 4,
       "1 track at a time (your setting; the machine's rule would say 1; the list has 0 tracks)"},
      {4, std::nullopt, 9, 4, "4 tracks at a time (your setting; the machine's rule would say 1)"},
      {0, std::nullopt, 2, 4, "1 track at a time (your setting; the machine's rule would say 1)"},
      {3, 3, 5, 16, "3 tracks at a time (MORVA_JOBS=3; the machine's rule would say 1)"},
      {3, 3, 1, 16, "1 track at a time (MORVA_JOBS=3; the machine's rule would say 1; the list has 1 track)"},
      {std::nullopt, std::nullopt, 3, 8, "1 track at a time (30% of 8 cores: 2; memory not measured, so 1)"},
      {std::nullopt, std::nullopt, 3, 0, "1 track at a time (30% of 0 cores: 1; memory not measured, so 1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_tracks_at_a_time(c.jobs, c.env, c.tracks, c.cores), c.expected);
  }
}

// The setting 4 on a two-track list is held to 2. Values that parse, trimmed or with one plus, are
// named as MORVA_JOBS. "+", "-1" and a value past 64 bits are rejected, and the words fall back to
// "your setting".
TEST(Snapshot, JobsFromTheSettingAndTheEnvironment) {
  Model model = model_of(2);
  model.jobs = 4;
  {
    test::ScopedVariable unset("MORVA_JOBS", nullptr);
    const Readout r = build_readout(model);
    EXPECT_EQ(r.jobs, 2u);
    EXPECT_EQ(r.jobs_words, "2 tracks at a time (your setting; the machine's rule would say 1; the list has 2 tracks)");
  }
  const struct {
    const char* value;
    const char* expected;
  } env_cases[] = {
      {" 4 ", "2 tracks at a time (MORVA_JOBS=4; the machine's rule would say 1; the list has 2 tracks)"},
      {"+4", "2 tracks at a time (MORVA_JOBS=4; the machine's rule would say 1; the list has 2 tracks)"},
      {"+", "2 tracks at a time (your setting; the machine's rule would say 1; the list has 2 tracks)"},
      {"-1", "2 tracks at a time (your setting; the machine's rule would say 1; the list has 2 tracks)"},
      {"99999999999999999999",
       "2 tracks at a time (your setting; the machine's rule would say 1; the list has 2 tracks)"},
  };
  for (const auto& c : env_cases) {
    test::ScopedVariable set("MORVA_JOBS", c.value);
    EXPECT_EQ(build_readout(model).jobs_words, c.expected) << c.value;
  }
}

// end_busy clears only busy_words and end_loading(app, false) clears only loading.
// end_loading(app, true) clears both. Each call emits exactly one readout, so three events end at
// seq 3, and the second still shows busy.
TEST(Snapshot, EndBusyAndEndLoadingClearTheirFlagsAndEmitOnce) {
  AppState state;
  RecordingSink sink;
  const AppHandle app{&state, &sink};
  auto set_busy_loading = [&] {
    auto guard = state.lock();
    guard->busy_words = "loading the track";
    guard->loading = true;
  };

  set_busy_loading();
  end_busy(app);
  EXPECT_FALSE(state.lock()->busy_words);
  EXPECT_TRUE(state.lock()->loading);

  set_busy_loading();
  end_loading(app, false);
  EXPECT_FALSE(state.lock()->loading);
  EXPECT_TRUE(state.lock()->busy_words);

  set_busy_loading();
  end_loading(app, true);
  EXPECT_FALSE(state.lock()->loading);
  EXPECT_FALSE(state.lock()->busy_words);

  const auto events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  const ordered_json last = ordered_json::parse(events[2].second);
  EXPECT_EQ(last.at("seq"), 3);
  EXPECT_EQ(last.at("busy"), false);
  EXPECT_EQ(last.at("loading"), false);
  const ordered_json second = ordered_json::parse(events[1].second);
  EXPECT_EQ(second.at("busy"), true);
  EXPECT_EQ(second.at("busy_what"), "loading the track");
  EXPECT_EQ(second.at("loading"), false);
}

}  // namespace
}  // namespace morva

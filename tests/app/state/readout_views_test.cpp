// The snapshot's target, plan and controls keys, the match and spectrum views, the track and flagged
// rows, the release view, the loaded source and the counters: their JSON read back by Python's own parser
// (keys in order, no NaN or Infinity, strict UTF-8), and their values from hand-built models.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/engine/names.hpp"
#include "app/engine/previews.hpp"
#include "app/engine/sentences.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/state/model.hpp"
#include "app/state/readout.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/readout_tracks.hpp"
#include "app/state/readout_views.hpp"
#include "core/chain/preview.hpp"
#include "core/chain/replan.hpp"
#include "core/dsp/dither.hpp"
#include "io/write.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// The rate and length of every generated mix in the suite, so a held file of the whole length has
// about 5 × 44100 = 220500 frames.
constexpr double kRate = 44100.0;
constexpr double kSeconds = 5.0;
// NaN and infinity are fed into the model only to check that the writer turns each into null,
// which JSON itself cannot carry.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every key group filled, as the snapshot builder fills them.
Readout readout_of(const Model& model) {
  // Each fill call writes its own group of keys into the same Readout, so a test sees the snapshot
  // as the app would send it, not one group alone.
  Readout r;
  fill_track_keys(r, model);
  fill_target_keys(r, model);
  fill_view_keys(r, model);
  return r;
}

// Reads the snapshot with Python's parser: refuses NaN and Infinity and malformed UTF-8, and prints the key
// list of the snapshot and of every nested record ("name:k1,k2,..." or "name:null"), then the repr of each
// expression given over the parsed snapshot `d`.
std::map<std::string, std::string> python_reading(const std::string& json, const std::vector<std::string>& exprs = {}) {
  // The snapshot goes through a file in a temporary directory rather than the command line, so
  // bytes that are not valid UTF-8 reach Python unchanged.
  test::TempDir dir;
  const auto path = dir / "readout.json";
  std::ofstream(path, std::ios::binary) << json;
  // The script keeps each object as its list of (key, value) pairs, so key order and any repeated
  // key survive; `keys` fails on a repeat, `parse_constant` fails on NaN, Infinity and -Infinity,
  // and the strict UTF-8 decode fails on a malformed byte. Any of these ends the script with a
  // non-zero exit code. `plain` turns pair lists back into dicts for the expressions, but an empty
  // pair list stays a list, so an empty object reads as [].
  const std::string script = R"PY(
import json, sys
def refuse(name):
    raise ValueError("not finite: " + name)
text = open(sys.argv[1], 'rb').read().decode('utf-8')
top = json.loads(text, object_pairs_hook=lambda pairs: pairs, parse_constant=refuse)
def keys(pairs):
    names = [k for k, _ in pairs]
    assert len(names) == len(set(names)), names
    return names
def get(pairs, name):
    return dict(pairs)[name]
def plain(v):
    if isinstance(v, list) and all(isinstance(p, tuple) for p in v) and v:
        return {k: plain(x) for k, x in v}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v
print("readout:" + ",".join(keys(top)))
for name in ["controls", "match", "spectrum", "last_release", "release", "metadata"]:
    v = get(top, name)
    print(name + ":" + ("null" if v is None else ",".join(keys(v))))
for name in ["tracks", "flagged"]:
    for i, v in enumerate(get(top, name)):
        print("%s[%d]:%s" % (name, i, ",".join(keys(v))))
d = plain(top)
for i, e in enumerate(sys.argv[2:]):
    print("expr%d:%r" % (i, eval(e)))
)PY";
  // The JSON path comes first in argv and the expressions follow, which is why the script reads
  // them from sys.argv[2:] and numbers them expr0, expr1 and so on.
  std::vector<std::string> args{path.string()};
  args.insert(args.end(), exprs.begin(), exprs.end());
  const auto result = test::run_python(script, args);
  // A refusal in the script shows up here as a failed exit code with Python's traceback attached,
  // and the lines printed before it are still parsed below.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::map<std::string, std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    // Only the first colon splits a line, so a key list or a repr that holds colons keeps its
    // whole value, and a line without a colon (such as a traceback line) is dropped. For example
    // "expr6:(30, 30)" gives key "expr6" and value "(30, 30)".
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return lines;
}

// Builds the comma-joined key list that the script prints for a record, for example {"a", "b"}
// becomes "a,b".
std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ",")); }

// Each list gives the exact keys and their order for one nested record; the comparison is on whole
// strings, so adding, dropping or moving a key in the writer must be mirrored here.
const std::string kControlsKeys = joined({"loudness_db", "low_db", "mid_db", "high_db", "amount"});
const std::string kMatchKeys = joined({"centres_hz",
                                       "edges_hz",
                                       "mix_db",
                                       "reference_db",
                                       "raw_db",
                                       "curve_db",
                                       "binds",
                                       "applied_db",
                                       "grid_hz",
                                       "realised_db",
                                       "predicted_db",
                                       "gains_db",
                                       "group_edges_hz",
                                       "residual_db",
                                       "amount",
                                       "mix_region",
                                       "mix_region_s",
                                       "reference_region",
                                       "reference_region_s",
                                       "region_words",
                                       "lines"});
const std::string kSpectrumKeys = joined({"centres_hz", "mix_db"});
// Seven timing keys, matching the seven figures of ApplyTimings that the loaded model fills.
const std::string kTimingsKeys =
    joined({"replan_s", "read_s", "refine_s", "render_s", "preview_s", "pack_s", "total_s"});
const std::string kReleaseKeys =
    joined({"tracks",         "analysed",      "asked_lufs",     "target_lufs",     "sentence",
            "spread_db",      "acceptance_db", "holds",          "moved",           "nothing_holds",
            "missed_promise", "unpredicted",   "provisional",    "scanning",        "carried_adjustments",
            "cover_named",    "folder",        "folder_edited",  "colliding_names", "untitled",
            "cached",         "cache_mb",      "cache_budget_mb"});
const std::string kMetadataKeys =
    joined({"album", "album_artist", "year", "genre", "label", "catalogue", "cover_name", "cover_mime", "cover"});
// Every track row carries all of these keys whatever its state, as the rows of made, failed and
// unloaded tracks are compared with the same list.
const std::string kTrackRowKeys = joined({"index",
                                          "display",
                                          "path",
                                          "export_base",
                                          "state",
                                          "analysed",
                                          "landed_lufs",
                                          "export_gain_db",
                                          "predicted_lufs",
                                          "delta_db",
                                          "within_promise",
                                          "provisional",
                                          "clipper_used",
                                          "adjustments",
                                          "error",
                                          "stage",
                                          "fraction",
                                          "pass",
                                          "seconds",
                                          "route",
                                          "clips",
                                          "title",
                                          "title_suggestion",
                                          "artist",
                                          "isrc"});
const std::string kFlaggedKeys = joined({"index", "display", "path", "words"});

std::size_t key_count(const std::string& list) {
  // An empty list has no keys; otherwise the count is one more than the commas, so "a,b,c" gives
  // 3.
  return list.empty() ? 0 : std::count(list.begin(), list.end(), ',') + 1;
}

Track track_at(const std::string& path) {
  Track track;
  track.path = path;
  // The export base and the title suggestion are both the file stem, so "/music/album/01 one.wav"
  // gives "01 one".
  track.export_base = std::filesystem::path(path).stem().string();
  track.title_suggestion = track.export_base;
  return track;
}

// One short track read, matched to a reference under profile+reference and mastered once for the suite.
class LoadedTrack : public testing::Test {
 protected:
  // The mix and reference are made, analysed and mastered once for the whole suite, since each
  // render is slow; the ASSERTs here end setup early, leaving the statics null for every test in
  // the fixture.
  static void SetUpTestSuite() {
    test::TempDir dir;
    test::write_mix_wav(dir / "mix.wav", kRate, kSeconds, 7, 0.5, 0.6);
    test::write_mix_wav(dir / "reference.wav", kRate, kSeconds, 21, 0.9, 0.2);
    auto held = read_and_analyse_track(dir / "mix.wav");
    ASSERT_TRUE(held.has_value()) << held.error();
    auto reference = analyse_reference(dir / "reference.wav");
    ASSERT_TRUE(reference.has_value()) << reference.error();
    auto target = build_target(TargetMode::ProfileAndReference, Profile::Streaming, &*reference);
    ASSERT_TRUE(target.has_value()) << target.error();
    auto made = render_track_master_quietly(held->audio, *target);
    ASSERT_TRUE(made.has_value()) << describe_chain_error(made.error());
    // The plan is the replan of the made master toward the same target with no controls moved, so
    // the loaded plan and master agree.
    auto plan = replan(made->track, *target);
    ASSERT_TRUE(plan.has_value()) << describe_chain_error(plan.error());
    held_ = std::make_shared<const HeldPart>(std::move(*held));
    // Analysis, Settings and Plan are held by raw pointers owned by the suite, and are freed in
    // TearDownTestSuite.
    reference_ = new Analysis(std::move(*reference));
    target_ = new Settings(*target);
    master_ = std::make_shared<const MadeMaster>(std::move(made->track));
    plan_ = new Plan(std::move(*plan));
  }
  static void TearDownTestSuite() {
    // The shared pointers are reset as well, so the held audio and the master are released when
    // the suite ends rather than at program exit.
    held_.reset();
    master_.reset();
    delete reference_;
    delete target_;
    delete plan_;
  }

  // Two tracks (the first made and focused, the second failed), one flagged file, profile+reference with the
  // reference read, and the first track's selection loaded with its plan and master.
  static Model loaded_model() {
    Model model;
    model.profile = Profile::Streaming;
    model.target_mode = TargetMode::ProfileAndReference;
    // The reference is read here, which makes the profile+reference target complete in this model.
    model.reference = ReferenceTrack{"/refs/reference.wav", *reference_};
    model.tracks = {track_at("/music/album/01 one.wav"), track_at("/music/album/02 two.wav")};
    model.tracks[0].state = TrackState::Done;
    model.tracks[0].made_master = master_;
    model.tracks[0].held = held_;
    // The first track's prediction is the loaded plan's own, so its row and the loaded keys tell
    // of the same plan.
    model.tracks[0].predicted_lufs = plan_->predicted_lufs;
    model.tracks[1].state = TrackState::Failed;
    model.tracks[1].error = "the file is damaged or cut short";
    model.flagged = {FlaggedFile{"/music/album/notes.txt", "not an audio file", "no audio header"}};
    model.focused = 0;
    LoadedSelection loaded;
    loaded.base = *target_;
    loaded.plan = *plan_;
    loaded.held = held_;
    loaded.master = master_;
    // Selection spans frames 1000 to 50000, and the readout is expected to echo it unchanged.
    loaded.selection = {1000, 50000};
    loaded.analysis_seconds = 0.25;
    // The six stage times 0.01 to 0.06 add up to 0.21, the value given as the total.
    loaded.last_apply = ApplyTimings{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.21};
    model.loaded = std::move(loaded);
    return model;
  }

  static std::shared_ptr<const HeldPart> held_;
  static std::shared_ptr<const MadeMaster> master_;
  static Analysis* reference_;
  static Settings* target_;
  static Plan* plan_;
};

std::shared_ptr<const HeldPart> LoadedTrack::held_;
std::shared_ptr<const MadeMaster> LoadedTrack::master_;
Analysis* LoadedTrack::reference_ = nullptr;
Settings* LoadedTrack::target_ = nullptr;
Plan* LoadedTrack::plan_ = nullptr;

// The key lists every state shares.
void expect_common_keys(const std::map<std::string, std::string>& read) {
  ASSERT_TRUE(read.contains("readout"));
  // The top-level snapshot holds 132 keys in every state, so views that are absent are written as
  // null rather than left out.
  EXPECT_EQ(key_count(read.at("readout")), 132u);
  EXPECT_EQ(read.at("controls"), kControlsKeys);
  EXPECT_EQ(read.at("release"), kReleaseKeys);
  EXPECT_EQ(read.at("metadata"), kMetadataKeys);
}

TEST(ReadoutKeys, AnEmptyModelHasEveryKeyAndNoNestedViews) {
  // An empty model still writes every top-level key, with the nested views null and the track and
  // flagged lists empty.
  const auto read = python_reading(readout_json(readout_of(Model{})));
  expect_common_keys(read);
  EXPECT_EQ(read.at("match"), "null");
  EXPECT_EQ(read.at("spectrum"), "null");
  EXPECT_EQ(read.at("last_release"), "null");
  EXPECT_FALSE(read.contains("tracks[0]"));
  EXPECT_FALSE(read.contains("flagged[0]"));
}

TEST(ReadoutKeys, TracksWithNothingLoadedHaveRowsInOrder) {
  Model model;
  model.tracks = {track_at("/a/one.wav"), track_at("/a/two.wav")};
  model.flagged = {FlaggedFile{"/a/notes.txt", "not an audio file", "no header"}};
  const auto read = python_reading(readout_json(readout_of(model)));
  expect_common_keys(read);
  EXPECT_EQ(read.at("tracks[0]"), kTrackRowKeys);
  EXPECT_EQ(read.at("tracks[1]"), kTrackRowKeys);
  EXPECT_EQ(read.at("flagged[0]"), kFlaggedKeys);
  EXPECT_EQ(read.at("match"), "null");
  EXPECT_EQ(read.at("spectrum"), "null");
}

TEST_F(LoadedTrack, LoadedWithoutAPlanHasASpectrumButNoMatch) {
  Model model = loaded_model();
  // Clearing the plan, the master and the last apply leaves only the held source, which is enough
  // for the spectrum view but not for the match view.
  model.loaded->plan.reset();
  model.loaded->master.reset();
  model.loaded->last_apply.reset();
  const auto read = python_reading(readout_json(readout_of(model)));
  expect_common_keys(read);
  EXPECT_EQ(read.at("match"), "null");
  EXPECT_EQ(read.at("spectrum"), kSpectrumKeys);
  EXPECT_EQ(read.at("last_release"), "null");
}

TEST_F(LoadedTrack, LoadedWithAPlanHasEveryNestedRecordInOrder) {
  ASSERT_TRUE(plan_->match_curve.has_value());
  // The expressions check list lengths and value sets inside the match and spectrum views, which
  // the key lists alone cannot show.
  const auto read = python_reading(readout_json(readout_of(loaded_model())),
                                   {"[len(d['match'][k]) for k in ('centres_hz','mix_db','reference_db','raw_db',"
                                    "'curve_db','binds','applied_db','predicted_db','gains_db')]",
                                    "len(d['match']['edges_hz'])", "len(d['match']['group_edges_hz'])",
                                    "sorted(set(d['match']['binds']) - {'-','boost','cut'})",
                                    "len(d['match']['grid_hz']) == len(d['match']['realised_db'])",
                                    "d['match']['mix_region'] in ('drop','drop9','whole')",
                                    "len(d['spectrum']['centres_hz']), len(d['spectrum']['mix_db'])"});
  expect_common_keys(read);
  EXPECT_EQ(read.at("match"), kMatchKeys);
  EXPECT_EQ(read.at("spectrum"), kSpectrumKeys);
  EXPECT_EQ(read.at("last_release"), kTimingsKeys);
  EXPECT_EQ(read.at("tracks[0]"), kTrackRowKeys);
  EXPECT_EQ(read.at("tracks[1]"), kTrackRowKeys);
  EXPECT_EQ(read.at("flagged[0]"), kFlaggedKeys);
  // Every per-band list has 30 entries, the edges one more (31) as they bound the 30 bands, and
  // two group edges; binds hold only "-", "boost" or "cut".
  EXPECT_EQ(read.at("expr0"), "[30, 30, 30, 30, 30, 30, 30, 30, 30]");
  EXPECT_EQ(read.at("expr1"), "31");
  EXPECT_EQ(read.at("expr2"), "2");
  EXPECT_EQ(read.at("expr3"), "[]");
  EXPECT_EQ(read.at("expr4"), "True");
  EXPECT_EQ(read.at("expr5"), "True");
  EXPECT_EQ(read.at("expr6"), "(30, 30)");
}

TEST_F(LoadedTrack, TheLoadedSourceAndPlanFillTheirKeys) {
  const Model model = loaded_model();
  const Readout r = readout_of(model);
  const HeldPart& held = *held_;
  // The source keys come from the held part, and the analysis keys from the master and the loaded
  // selection.
  EXPECT_EQ(r.file, held.path.string());
  EXPECT_EQ(r.sample_rate, kRate);
  // The generated mix is stereo, and its source bit depth is expected as 24.
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.frames, held.frames);
  EXPECT_EQ(r.source_bits, std::optional<std::uint64_t>(24));
  EXPECT_EQ(r.selection, (std::array<std::uint64_t, 2>{1000, 50000}));
  EXPECT_EQ(r.input_lufs, held.analysis.lufs_i);
  EXPECT_EQ(r.input_dbtp, held.analysis.true_peak_dbtp);
  // The whole file is held, from frame 0 to the last frame.
  EXPECT_EQ(r.held_from, 0u);
  EXPECT_EQ(r.held_to, held.frames);
  EXPECT_EQ(r.analysis_seconds, 0.25);
  EXPECT_EQ(r.analysis_frames, master_->frames);
  EXPECT_EQ(r.cache_mb, static_cast<double>(cached_bytes(*master_)) / 1e6);
  EXPECT_EQ(r.held_tracks, 1u);
  // The expected held size is 2 channels × frames × 8 bytes in megabytes; for 220500 frames that
  // gives 3.528.
  EXPECT_EQ(r.held_mb, 2.0 * static_cast<double>(held.frames) * 8.0 / 1e6);

  EXPECT_TRUE(r.has_master);
  EXPECT_EQ(r.plan_gain_db, plan_->gain_db);
  EXPECT_EQ(r.plan_target_lufs, plan_->settings.lufs_i);
  EXPECT_EQ(r.plan_ceiling_dbtp, plan_->settings.ceiling_dbtp);
  EXPECT_EQ(r.reached, std::optional<bool>(plan_->reached));
  EXPECT_EQ(r.target_line, target_summary(plan_->settings, Profile::Streaming));
  EXPECT_FALSE(r.replanning);
  EXPECT_EQ(r.pending_target_line, "");
  EXPECT_TRUE(r.match_control);
  EXPECT_EQ(r.base_amount, target_->match_amount);
  // Without a measured landing the master still has a loudness, taken from the plan, and
  // master_measured stays false.
  EXPECT_FALSE(r.master_measured);
  EXPECT_EQ(r.master_lufs.has_value(), true);
  // The spectrum view shows the mix levels of the held analysis, and the match lines come from the
  // plan's match curve.
  EXPECT_EQ(r.spectrum->mix_db, held.analysis.band_spectrum->levels_db);
  EXPECT_EQ(r.match->lines, match_report(*plan_->match_curve));

  // The row of the focused, made track and of the failed one.
  ASSERT_EQ(r.tracks.size(), 2u);
  EXPECT_EQ(r.tracks[0].display, "01 one.wav");
  EXPECT_EQ(r.tracks[0].state, "done");
  EXPECT_TRUE(r.tracks[0].analysed);
  EXPECT_EQ(r.tracks[1].state, "failed");
  EXPECT_EQ(r.tracks[1].error, std::optional<std::string>("the file is damaged or cut short"));
  ASSERT_EQ(r.flagged.size(), 1u);
  EXPECT_EQ(r.flagged[0].display, "notes.txt");
  EXPECT_EQ(r.flagged[0].path, "/music/album/notes.txt");
  EXPECT_EQ(r.flagged[0].words, "not an audio file");
}

TEST_F(LoadedTrack, MovingAControlAsksForANewPlan) {
  Model model = loaded_model();
  // Moving a control away from the loaded plan's settings marks the readout as replanning and
  // shows the target those controls would give.
  model.loaded->controls.loudness_db = 1.0;
  const Readout r = readout_of(model);
  EXPECT_TRUE(r.replanning);
  Adjustments louder;
  louder.loudness_db = 1.0;
  EXPECT_EQ(r.pending_target_line, target_summary(apply_adjustments(*target_, louder), Profile::Streaming));
  EXPECT_EQ(r.controls.loudness_db, 1.0);
  EXPECT_TRUE(r.adjustments_moved);
  EXPECT_EQ(r.adjustments, describe_adjustments(louder, true));
}

TEST_F(LoadedTrack, AMasterWaveformOfTheLoadedPlanIsAMeasuredLanding) {
  Model model = loaded_model();
  // A waveform made from exactly the loaded plan counts as a measured landing, and its -13.25 LUFS
  // fills both the loaded master keys and the focused row.
  model.tracks[0].master_waveform = MasterWaveform{*plan_, -13.25, nullptr, nullptr};
  Readout r = readout_of(model);
  EXPECT_EQ(r.master_lufs, -13.25);
  EXPECT_TRUE(r.master_measured);
  EXPECT_EQ(r.tracks[0].landed_lufs, -13.25);

  // A landing stored on the track takes precedence over the waveform's figure: -13.5 is shown, not
  // -13.25.
  model.tracks[0].landed_lufs = -13.5;
  r = readout_of(model);
  EXPECT_EQ(r.master_lufs, -13.5);
  EXPECT_EQ(r.tracks[0].landed_lufs, -13.5);

  // A waveform of another plan measures nothing this plan makes.
  model.tracks[0].landed_lufs.reset();
  // A waveform whose plan differs in gain by only 0.5 dB no longer matches the loaded plan, so it
  // measures nothing.
  model.tracks[0].master_waveform->plan.gain_db += 0.5;
  r = readout_of(model);
  EXPECT_FALSE(r.master_measured);
  EXPECT_FALSE(r.tracks[0].landed_lufs.has_value());
}

TEST(ReadoutValues, NonFiniteNumbersAreWrittenAsNull) {
  Model model;
  model.tracks = {track_at("/a/one.wav")};
  model.tracks[0].predicted_lufs = kNaN;
  model.tracks[0].export_gain_db = kInf;
  model.tracks[0].landed_lufs = -kInf;
  model.release_level = -14.0;
  // Each NaN or infinity below must come out as JSON null, which Python reads as None; delta_db is
  // null as it is derived from a non-finite landing or prediction.
  model.last_read_ms = kNaN;
  LoadedSelection loaded;
  loaded.base = profile_preset(Profile::Streaming);
  loaded.base.lufs_i = kNaN;
  loaded.held = std::make_shared<const HeldPart>();
  Plan plan;
  plan.settings = loaded.base;
  plan.predicted_lufs = kNaN;
  loaded.plan = plan;
  model.loaded = loaded;
  const auto read =
      python_reading(readout_json(readout_of(model)),
                     {"d['tracks'][0]['predicted_lufs']", "d['tracks'][0]['export_gain_db']",
                      "d['tracks'][0]['landed_lufs']", "d['tracks'][0]['delta_db']", "d['last_read_ms']",
                      "d['base_lufs']", "d['predicted_lufs']", "d['release']['spread_db']", "d['fader_range']"});
  // The first eight expressions are single numbers; the ninth is the fader range, whose two ends
  // both derive from the NaN base loudness.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read.at(fmt::format("expr{}", i)), "None") << i;
  EXPECT_EQ(read.at("expr8"), "[None, None]");
  // A source whose analysis formed no spectrum has none to show.
  EXPECT_FALSE(readout_of(model).spectrum.has_value());
}

TEST(ReadoutValues, DisplayTextOfANonUtf8PathIsValidUtf8) {
  Model model;
  // Each path holds byte sequences that are not valid UTF-8, and the readout must still carry
  // display and path text that is valid UTF-8.
  model.tracks = {track_at("/a/\xff\xfe song.wav"), track_at("/b/\xc3\x28.wav")};
  model.flagged = {FlaggedFile{"/c/\xe2\x82.txt", "not an audio file", ""}};
  model.reference = ReferenceTrack{"/d/\xf0\x9f.wav", std::nullopt};
  model.target_mode = TargetMode::Reference;
  const Readout r = readout_of(model);
  // "\xEF\xBF\xBD" is the UTF-8 of the replacement character U+FFFD: two stray bytes give two
  // replacements, and a lead byte followed by "(" gives one and keeps the "(".
  EXPECT_EQ(r.tracks[0].display, "\xEF\xBF\xBD\xEF\xBF\xBD song.wav");
  EXPECT_EQ(r.tracks[0].path, "/a/\xEF\xBF\xBD\xEF\xBF\xBD song.wav");
  EXPECT_EQ(r.tracks[1].display, "\xEF\xBF\xBD(.wav");
  EXPECT_EQ(r.flagged[0].display, "\xEF\xBF\xBD.txt");  // one ill-formed sequence, one replacement
  EXPECT_EQ(r.reference, std::optional<std::string>("/d/\xEF\xBF\xBD.wav"));
  const auto read =
      python_reading(readout_json(r), {"d['tracks'][0]['display']", "d['flagged'][0]['display']", "d['reference']"});
  // Python's reading proves that the strict decode accepts the written snapshot and returns the
  // same text.
  EXPECT_EQ(read.at("expr0"), "'\xEF\xBF\xBD\xEF\xBF\xBD song.wav'");
  EXPECT_EQ(read.at("expr1"), "'\xEF\xBF\xBD.txt'");
  EXPECT_EQ(read.at("expr2"), "'/d/\xEF\xBF\xBD.wav'");
}

TEST(ReadoutValues, AnEmptyListHasAnEmptyReleaseView) {
  // A default model sets the release defaults: a 1.0 dB acceptance, a 750 MB cache budget and a 3
  // dB band range.
  const Readout r = readout_of(Model{});
  EXPECT_TRUE(r.tracks.empty());
  EXPECT_TRUE(r.flagged.empty());
  EXPECT_FALSE(r.focused.has_value());
  EXPECT_EQ(r.release.tracks, 0u);
  EXPECT_EQ(r.release.analysed, 0u);
  EXPECT_EQ(r.release.asked_lufs, 0.0);
  EXPECT_EQ(r.release.target_lufs, 0.0);
  EXPECT_EQ(r.release.sentence, "");
  EXPECT_FALSE(r.release.spread_db.has_value());
  EXPECT_FALSE(r.release.holds);
  EXPECT_EQ(r.release.acceptance_db, 1.0);
  EXPECT_EQ(r.release.cache_budget_mb, 750.0);
  EXPECT_EQ(r.release.folder, "");
  EXPECT_FALSE(r.release.cover_named.has_value());
  EXPECT_EQ(r.held_mb, 0.0);
  // The held size of an empty list is negative zero, and the writer keeps the sign as "-0".
  EXPECT_TRUE(std::signbit(r.held_mb));
  EXPECT_EQ(r.held_tracks, 0u);
  EXPECT_EQ(r.read_extensions, (std::vector<std::string>{"wav", "aif", "aiff", "aifc", "flac"}));
  EXPECT_EQ(r.band_range_db, 3.0);
  EXPECT_FALSE(r.reached.has_value());
  EXPECT_EQ(r.clipper_used_words, "The clipper was used to reach the reference's loudness.");
  EXPECT_EQ(r.decodes, file_read_count());
  EXPECT_FALSE(r.autotest);
  EXPECT_FALSE(r.autotest_dir.has_value());
  EXPECT_TRUE(r.autotest_skip.empty());
  const std::string json = readout_json(r);
  EXPECT_NE(json.find(R"("held_mb":-0,)"), std::string::npos);
  // Python parses "-0" as the integer 0, so it reads back as 0; an absent cover reads as [] since
  // the cover is written as an empty byte list.
  const auto read = python_reading(json, {"d['held_mb']", "d['cover_size']", "d['metadata']['cover']"});
  EXPECT_EQ(read.at("expr0"), "0");
  EXPECT_EQ(read.at("expr1"), "None");
  EXPECT_EQ(read.at("expr2"), "[]");
}

TEST(ReadoutValues, NothingLoadedLeavesTheLoadedKeysEmpty) {
  Model model;
  model.tracks = {track_at("/a/one.wav")};
  // An empty made master counts the track as analysed and cached, yet fills none of the loaded
  // keys, since nothing is loaded.
  model.tracks[0].made_master = std::make_shared<const MadeMaster>();
  model.tracks[0].predicted_lufs = -14.1;
  const Readout r = readout_of(model);
  EXPECT_FALSE(r.file.has_value());
  EXPECT_FALSE(r.input_lufs.has_value());
  EXPECT_FALSE(r.input_dbtp.has_value());
  EXPECT_FALSE(r.analysis_seconds.has_value());
  EXPECT_FALSE(r.analysis_frames.has_value());
  EXPECT_FALSE(r.cache_mb.has_value());
  EXPECT_FALSE(r.last_release.has_value());
  EXPECT_EQ(r.sample_rate, 0.0);
  EXPECT_EQ(r.channels, 0u);
  EXPECT_EQ(r.frames, 0u);
  EXPECT_EQ(r.held_from, 0u);
  EXPECT_EQ(r.held_to, 0u);
  EXPECT_FALSE(r.has_master);
  EXPECT_FALSE(r.plan_gain_db.has_value());
  // With nothing loaded the fader range and the A/B gains are both 0 at each end rather than null.
  EXPECT_EQ(r.fader_range, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(r.ab_gain_db, (std::array<double, 2>{0.0, 0.0}));
  EXPECT_FALSE(r.match.has_value());
  EXPECT_FALSE(r.spectrum.has_value());
  EXPECT_EQ(r.release.analysed, 1u);
  EXPECT_EQ(r.release.cached, 1u);
}

struct LandingCase {
  double lufs;
  bool measured;
  double delta_db;
  bool within;
};

TEST(ReadoutValues, ThreeLandingsAroundTheAlbumLevel) {
  // Against an album level of -14.0 the deltas are 0.0, -0.2 and -1.1 dB; the last lies outside
  // the 1.0 dB acceptance, so it alone misses the promise.
  const std::vector<LandingCase> cases = {
      {-14.0, true, 0.0, true}, {-14.2, true, -0.2, true}, {-15.1, false, -1.1, false}};
  Model model;
  model.release_level = -14.0;
  model.asked_level = -14.0;
  for (const LandingCase& c : cases) {
    Track track = track_at(fmt::format("/a/{}.wav", c.lufs));
    track.made_master = std::make_shared<const MadeMaster>();
    track.predicted_lufs = c.lufs;
    // Only the first two tracks get a measured landing; the third has a prediction only, and it is
    // still set against the album level.
    if (c.measured) track.landed_lufs = c.lufs;
    model.tracks.push_back(track);
  }
  const Readout r = readout_of(model);
  ASSERT_EQ(r.tracks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(*r.tracks[i].delta_db, cases[i].delta_db, 1e-9) << i;
    EXPECT_EQ(r.tracks[i].within_promise, std::optional<bool>(cases[i].within)) << i;
    EXPECT_EQ(r.tracks[i].landed_lufs.has_value(), cases[i].measured) << i;
  }
  // Spread is loudest minus quietest, -14.0 - (-15.1) = 1.1 dB; the tracks land near the mean,
  // (-14.0 - 14.2 - 15.1) / 3 ≈ -14.43, shown as -14.4.
  EXPECT_NEAR(*r.release.spread_db, 1.1, 1e-9);
  EXPECT_FALSE(r.release.holds);
  EXPECT_EQ(r.release.missed_promise, 1u);
  EXPECT_EQ(r.release.target_lufs, -14.0);
  EXPECT_EQ(r.release.sentence, "The album is set at -14.0 LUFS; the tracks land near -14.4 LUFS.");
  EXPECT_EQ(r.release.unpredicted, 0u);

  // Without an album level there is nothing to land against.
  model.release_level.reset();
  const Readout unlevelled = readout_of(model);
  EXPECT_FALSE(unlevelled.tracks[0].delta_db.has_value());
  EXPECT_FALSE(unlevelled.tracks[0].within_promise.has_value());
  EXPECT_EQ(unlevelled.release.sentence, "");
  EXPECT_EQ(unlevelled.release.missed_promise, 0u);
}

TEST(ReadoutValues, ReleaseCountsAndNames) {
  Model model;
  model.tracks = {track_at("/m/Late Album/a.wav"), track_at("/m/Late Album/b.wav"), track_at("/m/Late Album/c.wav")};
  model.tracks[0].made_master = std::make_shared<const MadeMaster>();
  // A title of only spaces counts as untitled, so the blank first title and the missing third
  // title make 2 untitled tracks.
  model.tracks[0].title = "  ";
  model.tracks[1].title = "Song";
  model.tracks[1].adjustments.low_db = 0.5;
  model.tracks[2].provisional = true;
  // The export bases "Same" and "same" differ only in case, and both are reported as colliding.
  model.tracks[1].export_base = "Same";
  model.tracks[2].export_base = "same";
  // The counts expected below are: one track analysed and unpredicted (a master but no
  // prediction), one provisional, and one carrying adjustments.
  model.scanning = true;
  const std::vector<unsigned char> png = {0x89, 'P',  'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,    0, 0,
                                          13,   'I',  'H', 'D', 'R',  0,    0,    0x0B, 0xB8, 0, 0,
                                          0x03, 0xE8, 8,   2,   0,    0,    0,    0,    0,    0, 0};
  model.metadata.cover = std::make_shared<const std::vector<unsigned char>>(png);
  // An upper-case MIME type still gives the ".png" extension, as the expected cover name shows.
  model.metadata.cover_mime = "image/PNG";
  const Readout r = readout_of(model);
  EXPECT_EQ(r.release.tracks, 3u);
  EXPECT_EQ(r.release.analysed, 1u);
  EXPECT_EQ(r.release.unpredicted, 1u);
  EXPECT_EQ(r.release.provisional, 1u);
  EXPECT_EQ(r.release.carried_adjustments, 1u);
  EXPECT_EQ(r.release.untitled, 2u);
  EXPECT_TRUE(r.release.scanning);
  EXPECT_EQ(r.release.folder, clean_release_name("Late Album"));
  EXPECT_EQ(r.release.cover_named, std::optional<std::string>(clean_release_name("Late Album") + ".png"));
  EXPECT_EQ(r.release.colliding_names, (std::vector<std::string>{"Same", "same"}));
  EXPECT_EQ(r.cover_bytes, png.size());
  EXPECT_EQ(r.cover_size, (std::optional<std::array<std::uint64_t, 2>>({3000, 1000})));
  EXPECT_EQ(r.cover_warnings,
            (std::vector<std::string>{"Most distributors ask for at least 3000 × 3000 px; this cover is 3000 × 1000.",
                                      "Release artwork should be square; this cover is 3000 × 1000."}));
  // The readout shares the cover bytes with the model rather than holding a copy of its own.
  EXPECT_EQ(r.metadata.cover.get(), model.metadata.cover.get());
  // The cover is written as a list of byte values, so its length in JSON equals the byte count.
  const auto read = python_reading(readout_json(r), {"d['metadata']['cover'][:4]", "len(d['metadata']['cover'])"});
  EXPECT_EQ(read.at("expr0"), "[137, 80, 78, 71]");
  EXPECT_EQ(read.at("expr1"), std::to_string(png.size()));

  // A typed folder name is in force; an album names the default; a type the export cannot write has no name.
  model.release_folder_name = "  Typed  ";
  model.release_folder_edited = true;
  model.metadata.album = " Night Songs ";
  // A GIF cover gets no cover name, and a JPEG one gets ".jpg".
  model.metadata.cover_mime = "image/gif";
  const Readout typed = readout_of(model);
  EXPECT_EQ(typed.release.folder, "Typed");
  EXPECT_TRUE(typed.release.folder_edited);
  EXPECT_FALSE(typed.release.cover_named.has_value());
  model.metadata.cover_mime = "image/jpeg";
  EXPECT_EQ(readout_of(model).release.cover_named,
            std::optional<std::string>(clean_release_name("Night Songs") + ".jpg"));
}

TEST(ReadoutValues, ATrackRowReadsItsProgressAndNotes) {
  Model model;
  model.tracks = {track_at("/a/one.wav")};
  Track& track = model.tracks[0];
  track.state = TrackState::Reading;
  track.progress = std::make_shared<ProgressWord>(0);
  // One pass has begun and one quarter is reported, so the row reads pass 1 and fraction 1/4 =
  // 0.25.
  begin_pass(track.progress.get(), Stage::limiter);
  report_fraction(track.progress.get(), 1, 4);
  track.stage = "reading the file";
  // A start three seconds back gives at least 3.0 elapsed seconds.
  track.started_at = std::chrono::steady_clock::now() - std::chrono::seconds(3);
  track.source_peaks = std::pair<double, double>{-0.05, 0.4};
  // A match amount of 0.1 is described as "match +10 %".
  track.adjustments.amount = 0.1;
  const TrackRow row = readout_of(model).tracks[0];
  EXPECT_EQ(row.state, "reading");
  EXPECT_EQ(row.stage, read_progress(*track.progress).stage);
  EXPECT_NEAR(*row.fraction, 0.25, 1e-9);
  EXPECT_EQ(row.pass, 1u);
  EXPECT_GE(*row.seconds, 3.0);
  EXPECT_EQ(row.route, std::optional<std::string>("reading the file"));
  EXPECT_EQ(row.clips, clipped_source_note(-0.05, 0.4));
  EXPECT_TRUE(row.clips.has_value());
  EXPECT_EQ(row.adjustments, "match +10 %");

  // With no progress, start time or clipping peaks the row shows no stage, fraction, pass, time or
  // clip note.
  track.progress.reset();
  track.started_at.reset();
  track.source_peaks = std::pair<double, double>{-3.0, -2.5};
  const TrackRow quiet = readout_of(model).tracks[0];
  EXPECT_EQ(quiet.stage, "");
  EXPECT_FALSE(quiet.fraction.has_value());
  EXPECT_EQ(quiet.pass, 0u);
  EXPECT_FALSE(quiet.seconds.has_value());
  EXPECT_FALSE(quiet.clips.has_value());
}

TEST(ReadoutTarget, WordsOfTheTargetWithoutALoadedTrack) {
  struct Case {
    std::optional<Profile> profile;
    TargetMode mode;
    bool reference;
    std::string profile_word;
    std::string tone_words;
    bool has_target;
    bool names_reference;
  };
  // Without a profile, or in profile+reference mode while the reference is still unread, there is
  // no target loudness and no target line; a stated reference is always named in the target
  // source.
  const std::vector<Case> cases = {
      {std::nullopt, TargetMode::Profile, false, "", "the profile's balance with your changes", false, false},
      {Profile::Club, TargetMode::Profile, false, "club", "the profile's balance with your changes", true, false},
      {std::nullopt, TargetMode::Reference, true, "", "the reference's balance with your changes", false, true},
      {Profile::Vinyl, TargetMode::ProfileAndReference, true, "vinyl", "the reference's balance with your changes",
       false, true},
  };
  for (const Case& c : cases) {
    Model model;
    model.profile = c.profile;
    model.target_mode = c.mode;
    if (c.reference) model.reference = ReferenceTrack{"/refs/Loud One.wav", std::nullopt};
    const Readout r = readout_of(model);
    EXPECT_EQ(r.profile, c.profile_word);
    EXPECT_EQ(r.target_mode, target_mode_word(c.mode));
    EXPECT_EQ(r.tone_words, c.tone_words);
    EXPECT_EQ(r.target_lufs.has_value(), c.has_target);
    EXPECT_EQ(r.target_line.empty(), !c.has_target);
    EXPECT_EQ(r.target_source.find("Loud One.wav") != std::string::npos, c.names_reference) << r.target_source;
    EXPECT_EQ(r.reference.has_value(), c.reference);
    // Attenuation is on by default in every case.
    EXPECT_TRUE(r.attenuate_master);
  }
}

TEST(ReadoutTarget, MissingTargetWords) {
  Model model;
  // The missing pieces are reported in this order: a profile for profile mode, then a reference
  // for reference mode, then an unread reference. A complete profile target yields the preset's
  // settings.
  EXPECT_EQ(missing_target_words(model).error(), "choose a profile for this target");
  model.target_mode = TargetMode::Reference;
  EXPECT_EQ(missing_target_words(model).error(), "choose a reference track for this target");
  model.reference = ReferenceTrack{"/r.wav", std::nullopt};
  EXPECT_EQ(missing_target_words(model).error(), "the reference is read when the masters are made");
  model.target_mode = TargetMode::Profile;
  model.profile = Profile::Club;
  ASSERT_TRUE(missing_target_words(model).has_value());
  EXPECT_EQ(missing_target_words(model)->lufs_i, profile_preset(Profile::Club).lufs_i);
  EXPECT_EQ(reference_file_name(model), std::optional<std::string>("r.wav"));
  // A reference path ending in a separator names no file, so no reference file name is given.
  model.reference = ReferenceTrack{"/refs/", std::nullopt};
  EXPECT_FALSE(reference_file_name(model).has_value());
}

TEST(ReadoutTarget, TheFocusedTracksAdjustmentsShowWhileNothingIsLoaded) {
  Model model;
  model.profile = Profile::Streaming;
  model.tracks = {track_at("/a/one.wav")};
  model.tracks[0].adjustments.loudness_db = 1.5;
  Readout r = readout_of(model);
  // Adjustments show only for the focused track, not for one that is merely listed.
  EXPECT_EQ(r.adjustments, "");
  model.focused = 0;
  r = readout_of(model);
  EXPECT_EQ(r.adjustments, "loudness +1.5 dB");
  EXPECT_TRUE(r.adjustments_moved);
  const Settings preset = profile_preset(Profile::Streaming);
  EXPECT_EQ(r.target_line, target_summary(apply_adjustments(preset, model.tracks[0].adjustments), Profile::Streaming));
  EXPECT_EQ(r.target_lufs, preset.lufs_i);

  // With two tracks the words stay those of the shared target.
  model.tracks.push_back(track_at("/a/two.wav"));
  EXPECT_EQ(readout_of(model).target_line, target_summary(preset, Profile::Streaming));
}

// A loaded track under the streaming profile with a hand-made plan and master.
Model streaming_loaded(double base_lufs, double source_lufs, double predicted_lufs) {
  Model model;
  model.profile = Profile::Streaming;
  model.tracks = {track_at("/a/one.wav")};
  model.focused = 0;
  LoadedSelection loaded;
  // Only the base loudness, the master's source loudness and the plan's predicted loudness vary;
  // everything else is the streaming preset.
  loaded.base = profile_preset(Profile::Streaming);
  loaded.base.lufs_i = base_lufs;
  loaded.held = std::make_shared<const HeldPart>();
  Plan plan;
  plan.settings = loaded.base;
  plan.predicted_lufs = predicted_lufs;
  loaded.plan = plan;
  auto master = std::make_shared<MadeMaster>();
  master->source_lufs = source_lufs;
  loaded.master = master;
  model.loaded = loaded;
  return model;
}

TEST(ReadoutTarget, ABGainsMatchTheLouderSideToTheOther) {
  Model model = streaming_loaded(-14.0, -10.0, -14.0);
  // The A/B pair is [source gain, master gain]: a source at -10 against a -14 prediction is the
  // louder side by 4 dB, giving {-4, 0}; a master 2 dB above a -16 source gives {0, -2}; with
  // attenuation off both stay 0.
  EXPECT_EQ(readout_of(model).ab_gain_db, (std::array<double, 2>{-4.0, 0.0}));
  auto quieter = std::make_shared<MadeMaster>();
  quieter->source_lufs = -16.0;
  model.loaded->master = quieter;
  EXPECT_EQ(readout_of(model).ab_gain_db, (std::array<double, 2>{0.0, -2.0}));
  model.attenuate = false;
  EXPECT_EQ(readout_of(model).ab_gain_db, (std::array<double, 2>{0.0, 0.0}));
}

TEST(ReadoutTarget, TheFaderReachesToTheProfilesAdvice) {
  struct Case {
    double lufs;
    std::array<double, 2> range;
    std::optional<double> reach;
  };
  // The low end is 3 dB under the base. A base of -14 reaches up to the -12.5 advice with no reach
  // flag; a base of -11, already above the advice, tops out at itself and reports -12.5 as the
  // reach.
  for (const Case& c : std::vector<Case>{{-11.0, {-14.0, -11.0}, -12.5}, {-14.0, {-17.0, -12.5}, std::nullopt}}) {
    const Readout r = readout_of(streaming_loaded(c.lufs, -10.0, c.lufs));
    EXPECT_EQ(r.fader_range, c.range) << c.lufs;
    EXPECT_EQ(r.fader_reach_lufs, c.reach) << c.lufs;
    EXPECT_EQ(r.base_lufs, c.lufs);
  }
}

TEST(ReadoutTarget, ALoadedTrackWithoutAMasterHasNoPlanKeys) {
  Model model = streaming_loaded(-14.0, -10.0, -14.0);
  model.loaded->plan.reset();
  model.loaded->master.reset();
  const Readout r = readout_of(model);
  EXPECT_FALSE(r.has_master);
  EXPECT_FALSE(r.plan_gain_db.has_value());
  EXPECT_FALSE(r.predicted_lufs.has_value());
  EXPECT_FALSE(r.master_lufs.has_value());
  EXPECT_FALSE(r.reached.has_value());
  EXPECT_EQ(r.verdict, "");
  EXPECT_FALSE(r.band_gain_db.has_value());
  // The fader range needs only the base target, so it is filled even when there is no plan or
  // master.
  EXPECT_EQ(r.fader_range, (std::array<double, 2>{-17.0, -12.5}));
}

MultibandParams bands(double low_db, double mid_db, double high_db) {
  // Only the three band gains are set; the rest of the parameters keep their defaults.
  MultibandParams params;
  params.gain_low_db = low_db;
  params.gain_mid_db = mid_db;
  params.gain_high_db = high_db;
  return params;
}

TEST(ReadoutTarget, BandGainsComeFromThePlanElseTheMaster) {
  Model model = streaming_loaded(-14.0, -10.0, -14.0);
  auto master = std::make_shared<MadeMaster>();
  master->plan.multiband = bands(1.0, 2.0, 3.0);
  model.loaded->master = master;
  // With no band gains in the plan, the master's plan supplies them; once the loaded plan has
  // gains, those take precedence.
  EXPECT_EQ(readout_of(model).band_gain_db, (std::array<double, 3>{1.0, 2.0, 3.0}));
  model.loaded->plan->multiband = bands(-1.0, 0.0, 0.5);
  EXPECT_EQ(readout_of(model).band_gain_db, (std::array<double, 3>{-1.0, 0.0, 0.5}));
}

TEST(ReadoutTarget, TheVerdictSaysHowTheGainWasFound) {
  struct Case {
    bool reached, clipper, provisional, clip_when_needed, bands_moved;
    std::string verdict;
    bool clipper_used;
  };
  // The suffix is chosen by the clipper and band state: band gains that moved make the trace
  // stale, a clipper left to decide makes the apply decide it, and otherwise the clipper stays
  // frozen.
  const std::string undecided = "; provisional: apply makes the master again and decides whether the clipper is needed";
  const std::string stale = "; provisional: the band gains moved, so the trace is stale — apply settles it";
  const std::string frozen = "; provisional: the clipper is frozen at the analysis target — apply settles it";
  // The clipper counts as used only when the target was not reached, a clipper is present and
  // clip_when_needed is set, as the second case alone shows; a provisional plan never counts it.
  const std::vector<Case> cases = {
      {true, false, false, false, false, "reached on the cache", false},
      {false, true, false, true, false, "unreachable on the cache: the nearest candidate", true},
      {false, false, false, false, false, "unreachable on the cache: the open-loop gain for this target", false},
      {true, true, true, true, true, "reached on the cache" + undecided, false},
      {true, true, true, false, true, "reached on the cache" + stale, false},
      {true, true, true, false, false, "reached on the cache" + frozen, false},
      {false, true, false, false, true, "unreachable on the cache: the nearest candidate" + stale, false},
  };
  for (const Case& c : cases) {
    Plan plan;
    plan.reached = c.reached;
    if (c.clipper) plan.clipper = ClipperParams{};
    plan.provisional = c.provisional;
    plan.settings.clip_when_needed = c.clip_when_needed;
    // stale_trace stands for "band gains moved" in each case, and only it adds the stale suffix.
    plan.stale_trace = c.bands_moved;
    EXPECT_EQ(plan_verdict(plan), c.verdict);
    EXPECT_EQ(clipper_used(plan), c.clipper_used) << c.verdict;
  }
}

}  // namespace
}  // namespace morva

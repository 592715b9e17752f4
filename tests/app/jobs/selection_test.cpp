/*
 * Tests for the selection jobs. They check that a preview of a selected frame range matches the
 * export render, that a selection is measured on both the input and master sides, and they cover
 * the attenuate switch, resetting adjustments and reading a selection window. Most tests build an
 * AppState from test::loaded_model with a made track, a held part (the whole track or a window), a
 * plan and kSelection. They then call the job and compare its answer with the chain functions
 * called directly, such as build_preview, compare_preview_with_render and measure_meter. Refusals
 * are checked as the exact sentences the jobs return, and JSON field order is pinned through
 * ordered_json.
 */
#include "app/jobs/selection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/jobs/apply.hpp"
#include "app/state/state.hpp"
#include "core/chain/multiband_plan.hpp"
#include "loaded_track.hpp"
#include "support/chain_fixtures.hpp"
#include "support/changed_files.hpp"
#include "support/lasting_app.hpp"
#include "support/oracle.hpp"
#include "support/recording_sink.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using test::MadeTrack;
using test::own_plan;
using Json = nlohmann::ordered_json;

// Frames 50000 to 120000, 70000 frames in all, which lies inside the 40000..130000 window several
// tests load, so a held window covers it.
constexpr std::pair<std::uint64_t, std::uint64_t> kSelection{50000, 120000};

// With ordered_json, items() walks keys in insertion order, so the returned list pins the order in
// which the writer emits fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The track mastered for one target kind; made once per program.
const MadeTrack& track_for(TargetMode mode, Profile profile) {
  // Allocated once and never freed, so returned references stay valid for the whole program;
  // std::map nodes do not move when later target kinds are inserted.
  static std::map<std::pair<TargetMode, Profile>, MadeTrack>* const made =
      new std::map<std::pair<TargetMode, Profile>, MadeTrack>;
  const auto key = std::make_pair(mode, profile);
  if (auto found = made->find(key); found != made->end()) return found->second;
  const Analysis reference = test::reference_analysis(-10.0, -0.5);
  // Only the profile mode builds its target without a reference; the reference and combined modes
  // are given the reference analysis built above.
  const auto target = build_target(mode, profile, mode == TargetMode::Profile ? nullptr : &reference);
  EXPECT_TRUE(target.has_value()) << target.error();
  // The key was not found above, so emplace inserts and the reference into the new node is
  // returned.
  return made->emplace(key, test::make_track(test::track_file(), *target)).first->second;
}

TEST(VerifySelection, RightAfterALoadThePreviewIsTheExport) {
  const MadeTrack& made = test::streaming_track();
  // Reads only frames 40000..130000 of the whole track, to exercise verify's whole-file reread
  // when just a window is held.
  auto part = load_track_part(*made.whole, 40000, 130000);
  ASSERT_TRUE(part.has_value()) << part.error();
  struct Case {
    const char* name;
    std::shared_ptr<const HeldPart> held;
  };
  const Case cases[] = {{"the whole track held", made.whole},
                        {"a window held: the whole file is read", std::make_shared<const HeldPart>(*part)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is built without a sink; verify_selection works on the state alone.
    AppState state(test::loaded_model(made, c.held, own_plan(made), kSelection));
    const auto result = verify_selection(state);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->identical);
    EXPECT_EQ(result->max_abs_diff, 0.0);
    EXPECT_FALSE(result->max_diff_dbfs.has_value());
    // 120000 - 50000 = 70000 frames, the same figure the JSON check below expects.
    EXPECT_EQ(result->frames, kSelection.second - kSelection.first);
    EXPECT_GE(result->seconds, 0.0);
    // The loaded plan is the made track's own plan, untouched, so it still is the analysed one;
    // after a loudness-only apply it is not.
    EXPECT_TRUE(result->plan_is_the_analysis);

    const Json json = Json::parse(verify_result_json(*result));
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"identical", "max_abs_diff", "max_diff_dbfs", "frames",
                                                       "seconds", "plan_is_the_analysis"}));
    EXPECT_EQ(json["identical"], true);
    EXPECT_EQ(json["max_abs_diff"], 0.0);
    // An identical preview has no difference to express in dB, so the figure is absent and written
    // as null.
    EXPECT_TRUE(json["max_diff_dbfs"].is_null());
    EXPECT_EQ(json["frames"], 70000u);
    EXPECT_EQ(json["plan_is_the_analysis"], true);
  }
}

TEST(VerifyResultJson, ADifferenceIsInDbfsAndNotANumberIsNull) {
  // An amplitude of 0.5 is 20 * log10(0.5), about -6.02 dBFS.
  const double half_db = 20.0 * std::log10(0.5);
  // Built positionally with identical false, max_abs_diff 0.5, max_diff_dbfs half_db, frames 100,
  // seconds 0.25 and the plan flag false, as the checks below read them back.
  const Json differs = Json::parse(verify_result_json(VerifyResult{false, 0.5, half_db, 100, 0.25, false}));
  EXPECT_EQ(differs["identical"], false);
  EXPECT_EQ(differs["max_abs_diff"].get<double>(), 0.5);
  EXPECT_EQ(differs["max_diff_dbfs"].get<double>(), half_db);
  EXPECT_EQ(differs["seconds"].get<double>(), 0.25);
  // A difference that is not a number is reported as an infinite one; JSON carries it as null.
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no infinity, so both infinite figures must come out as null rather than as an invalid
  // number.
  const Json not_a_number = Json::parse(verify_result_json(VerifyResult{false, inf, inf, 100, 0.25, false}));
  EXPECT_TRUE(not_a_number["max_abs_diff"].is_null());
  EXPECT_TRUE(not_a_number["max_diff_dbfs"].is_null());
}

// Every target kind, with and without the clipper, must still preview exactly as it renders after
// an apply that changes loudness and the high band.
TEST(VerifySelection, AfterAnApplyEveryTargetKindIsIdentical) {
  struct Case {
    const char* name;
    TargetMode mode;
    Profile profile;
    bool clipper;
  };
  const Case cases[] = {
      {"profile", TargetMode::Profile, Profile::Streaming, false},
      {"profile with clipper", TargetMode::Profile, Profile::Club, true},
      {"reference", TargetMode::Reference, Profile::Streaming, false},
      {"profile and reference", TargetMode::ProfileAndReference, Profile::Streaming, false},
      {"profile and reference with clipper", TargetMode::ProfileAndReference, Profile::Club, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MadeTrack& made = track_for(c.mode, c.profile);
    // Confirms the fixture: only the club cases make a master that clips peaks.
    EXPECT_EQ(made.base.clip_peaks, c.clipper);
    test::LastingApp app = test::lasting_app(test::loaded_model(made, made.whole, own_plan(made), kSelection));
    // Whatever apply_controls writes to stderr is captured and dropped so it does not mix with
    // test output.
    testing::internal::CaptureStderr();
    const auto applied = apply_controls(app.handle, Adjustments{.loudness_db = -1.0, .high_db = 1.0});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(applied.has_value()) << applied.error();

    {
      // Scoped so this guard is released before verify_selection is called on the same state.
      auto guard = app.state.lock();
      ASSERT_TRUE(guard->loaded && guard->loaded->plan);
      // The plan the apply left keeps a clipper stage exactly when the target clips peaks.
      EXPECT_EQ(guard->loaded->plan->clipper.has_value(), c.clipper);
    }

    const auto result = verify_selection(app.state);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->identical);
    EXPECT_EQ(result->max_abs_diff, 0.0);
    EXPECT_FALSE(result->max_diff_dbfs.has_value());
    EXPECT_EQ(result->frames, kSelection.second - kSelection.first);
    const Json json = Json::parse(verify_result_json(*result));
    EXPECT_TRUE(json["max_diff_dbfs"].is_null());
    EXPECT_EQ(json["max_abs_diff"], 0.0);
  }
}

TEST(VerifySelection, AnApplyOnTheRenderPathIsNotTheAnalysedPlan) {
  const MadeTrack& made = test::streaming_track();
  test::LastingApp app = test::lasting_app(test::loaded_model(made, made.whole, own_plan(made), kSelection));
  testing::internal::CaptureStderr();
  const auto applied = apply_controls(app.handle, Adjustments{.loudness_db = 1.0});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // A loudness-only apply keeps the same master object, so only the plan changes and it no longer
  // is the analysed one.
  ASSERT_EQ(app.state.lock()->loaded->master, made.master);  // the master was not made again

  const auto result = verify_selection(app.state);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->identical);
  EXPECT_FALSE(result->plan_is_the_analysis);
  EXPECT_EQ(Json::parse(verify_result_json(*result))["plan_is_the_analysis"], false);
}

TEST(VerifySelection, AnUnreadableFileAnswersTheReadersText) {
  const MadeTrack& made = test::streaming_track();
  test::TempDir dir;
  auto part = load_track_part(*made.whole, 40000, 130000);
  ASSERT_TRUE(part.has_value()) << part.error();
  // The temp dir is empty, so this path names a file that was never written.
  part->path = dir / "gone.wav";
  const auto reader = read_whole_track(part->path, part->identity);
  ASSERT_FALSE(reader.has_value());
  AppState state(
      test::loaded_model(made, std::make_shared<const HeldPart>(std::move(*part)), own_plan(made), kSelection));
  const auto result = verify_selection(state);
  ASSERT_FALSE(result.has_value());
  // Verify passes on the reader's own error for the same path and identity, word for word.
  EXPECT_EQ(result.error(), reader.error());
}

// Verify reads the whole file again when only a part is held: a file another tool left sounding as it was is
// verified; a file changed since its analysis is refused with the engine's sentence, never compared.
TEST(VerifySelection, OnlyTheFileTheAnalysisReadIsVerified) {
  // Each source case alters the file after the analysis; sound_kept says whether its audio still
  // sounds the same.
  for (const test::SourceCase& c : test::source_cases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::filesystem::path path = dir / "mix.wav";
    // A fresh file in its own temp dir per case, since every case changes it.
    test::write_mix_wav(path, test::kTrackRate, test::kTrackSeconds, 7, 0.5, 0.3);
    const MadeTrack made = test::make_track(path, profile_preset(Profile::Streaming));
    auto part = load_track_part(*made.whole, 40000, 130000);
    ASSERT_TRUE(part.has_value()) << part.error();
    // Stops this case if the case's own change asserted, before a state is built on a half-changed
    // file.
    ASSERT_NO_FATAL_FAILURE(c.apply(path));
    AppState state(
        test::loaded_model(made, std::make_shared<const HeldPart>(std::move(*part)), own_plan(made), kSelection));
    const auto result = verify_selection(state);
    if (c.sound_kept) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->identical);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), changed_source_sentence(path));
    }
    // The refused track is failed with its way out, for every view to tell; a kept one stays made.
    auto guard = state.lock();
    // Verify writes the refusal into the model, so the track list is read under the lock after the
    // call.
    EXPECT_EQ(guard->tracks[0].state, c.sound_kept ? TrackState::Done : TrackState::Failed);
    EXPECT_EQ(guard->tracks[0].error,
              c.sound_kept ? std::nullopt
                           : std::optional<std::string>("the file changed since it was analysed: remove it and add it "
                                                        "again"));
  }
}

// With the whole track held (a short mix, or one applied on), verify reads nothing, yet it still speaks of the file
// an export would read: a file changed since its analysis is refused and its track failed, as with a part held; a
// file another tool left sounding as it was is verified from what is held.
TEST(VerifySelection, AWholeTrackHeldStandsOnlyForTheFileTheAnalysisRead) {
  for (const test::SourceCase& c : test::source_cases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::filesystem::path path = dir / "mix.wav";
    test::write_mix_wav(path, test::kTrackRate, test::kTrackSeconds, 7, 0.5, 0.3);
    const MadeTrack made = test::make_track(path, profile_preset(Profile::Streaming));
    // Confirms the made track is held whole, so this test runs the path where verify reads no
    // audio from disk.
    ASSERT_TRUE(whole_track_loaded(*made.whole));
    ASSERT_NO_FATAL_FAILURE(c.apply(path));
    AppState state(test::loaded_model(made, made.whole, own_plan(made), kSelection));
    const auto result = verify_selection(state);
    if (c.sound_kept) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->identical);
    } else {
      ASSERT_FALSE(result.has_value()) << "a changed file was verified from the audio held before its change";
      EXPECT_EQ(result.error(), changed_source_sentence(path));
    }
    auto guard = state.lock();
    EXPECT_EQ(guard->tracks[0].state, c.sound_kept ? TrackState::Done : TrackState::Failed);
  }
}

TEST(SelectionChecks, RefuseWithoutALoadedMasterAndPlan) {
  const MadeTrack& made = test::streaming_track();
  struct Case {
    const char* name;
    std::function<void(Model&)> change;
    std::string sentence;
  };
  // Both jobs share these checks. A missing held part answers like nothing loaded, and a missing
  // master answers "analysing" even with the plan gone too, so the master is checked before the
  // plan.
  const Case cases[] = {
      {"nothing loaded", [](Model& m) { m.loaded.reset(); }, "no file"},
      {"the part is still being read", [](Model& m) { m.loaded->held = nullptr; }, "no file"},
      {"no master", [](Model& m) { m.loaded->master = nullptr; }, "analysing"},
      {"no master and no plan",
       [](Model& m) {
         m.loaded->master = nullptr;
         m.loaded->plan.reset();
       },
       "analysing"},
      {"no plan", [](Model& m) { m.loaded->plan.reset(); }, "no plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = test::loaded_model(made, made.whole, own_plan(made), kSelection);
    // Each case breaks one piece of an otherwise complete loaded model.
    c.change(model);
    AppState state(std::move(model));
    const auto verified = verify_selection(state);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), c.sentence);
    const auto measured = measure_selection(state);
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(measured.error(), c.sentence);
  }
}

TEST(SelectionChecks, TheChainsRefusalIsItsSentence) {
  const MadeTrack& made = test::streaming_track();
  const Plan plan = own_plan(made);
  auto part = load_track_part(*made.whole, 40000, 130000);
  ASSERT_TRUE(part.has_value()) << part.error();
  // The held window covers frames 40000..130000 only.
  const auto window = std::make_shared<const HeldPart>(std::move(*part));
  // The held window does not cover a selection that begins before it.
  const std::pair<std::uint64_t, std::uint64_t> early{10000, 20000};
  // The expected sentence is taken from the chain refusing the same request directly, then passed
  // through describe_chain_error.
  const auto preview = build_preview(*window, *made.master, plan, early.first, early.second, false, std::nullopt);
  ASSERT_FALSE(preview.has_value());
  AppState held_elsewhere(test::loaded_model(made, window, plan, early));
  const auto measured = measure_selection(held_elsewhere);
  ASSERT_FALSE(measured.has_value());
  EXPECT_EQ(measured.error(), describe_chain_error(preview.error()));

  // A selection past the end of the track.
  const std::pair<std::uint64_t, std::uint64_t> beyond{made.whole->frames - 100, made.whole->frames + 100};
  const auto compared = compare_preview_with_render(made.whole->audio, *made.master, plan, beyond.first, beyond.second);
  ASSERT_FALSE(compared.has_value());
  AppState past_the_end(test::loaded_model(made, made.whole, plan, beyond));
  const auto verified = verify_selection(past_the_end);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), describe_chain_error(compared.error()));
}

TEST(MeasureSelection, AttenuatedMasterIsPlayedAtTheSourcesLoudness) {
  const MadeTrack& made = test::streaming_track();
  ASSERT_TRUE(made.master->source_lufs.has_value());
  const double source = *made.master->source_lufs;
  Plan plan = own_plan(made);
  // Predicting the master 5 dB above the source makes the attenuate rule turn the master down.
  plan.predicted_lufs = source + 5.0;  // the master predicted 5 dB louder than the source
  Model model = test::loaded_model(made, made.whole, plan, kSelection);
  model.attenuate = true;
  model.profile = Profile::Streaming;
  AppState state(std::move(model));

  const auto measured = measure_selection(state);
  ASSERT_TRUE(measured.has_value()) << measured.error();
  const PreviewMeasure& m = *measured;
  const auto [start, end] = kSelection;
  EXPECT_EQ(m.target_line, target_summary(plan.settings, Profile::Streaming));
  EXPECT_TRUE(m.attenuate);
  EXPECT_EQ(m.frames, end - start);
  EXPECT_EQ(m.sample_rate, test::kTrackRate);
  ASSERT_TRUE(plan.multiband.has_value());
  ASSERT_TRUE(m.band_gain_db.has_value());
  EXPECT_EQ(*m.band_gain_db, (std::array<double, 3>{plan.multiband->gain_low_db, plan.multiband->gain_mid_db,
                                                    plan.multiband->gain_high_db}));

  // The quieter side, here the input, is played unchanged.
  EXPECT_EQ(m.input.gain_db, 0.0);
  // The gain is source minus predicted, so source - (source + 5) is -5 up to rounding, hence the
  // NEAR check after the exact one.
  EXPECT_EQ(m.master.gain_db, source - plan.predicted_lufs);
  EXPECT_NEAR(m.master.gain_db, -5.0, 1e-12);
  ASSERT_TRUE(m.master.lufs_i && m.master.played_lufs_i && m.input.lufs_i && m.input.played_lufs_i);
  // Played figures are the measured ones shifted by the side's gain, both for loudness and for
  // each band.
  EXPECT_EQ(*m.master.played_lufs_i, *m.master.lufs_i + m.master.gain_db);
  EXPECT_EQ(*m.input.played_lufs_i, *m.input.lufs_i);
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(m.master.played_band_rms_db[b], m.master.band_rms_db[b] + m.master.gain_db);
    EXPECT_EQ(m.input.played_band_rms_db[b], m.input.band_rms_db[b]);
  }

  // The sides measured are the preview's: the whole render's frames and the held input.
  const std::vector<float> master = test::render_span(made, plan, start, end);
  const std::vector<float> input = interleave_f32(made.whole->audio.channels, start, end);
  // The sum is compared exactly, so float samples are widened to double and added in sample order.
  double sum_sq = 0.0;
  for (const float s : master) sum_sq += static_cast<double>(s) * static_cast<double>(s);
  EXPECT_EQ(m.master_sum_sq, sum_sq);
  // The master meter is given its gain and the input meter 0, matching the gains the job chose.
  const Meter master_meter = measure_meter(2, test::kTrackRate, master, m.master.gain_db);
  const Meter input_meter = measure_meter(2, test::kTrackRate, input, 0.0);
  EXPECT_EQ(m.master.lufs_i, master_meter.lufs_i);
  EXPECT_EQ(m.master.band_share_db, master_meter.band_share_db);
  EXPECT_EQ(m.input.lufs_i, input_meter.lufs_i);
  EXPECT_EQ(m.input.band_rms_db, input_meter.band_rms_db);

  const Json json = Json::parse(preview_measure_json(m));
  // Top-level and nested key order are both pinned.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"target_line", "attenuate", "frames", "sample_rate",
                                                     "band_gain_db", "master_sum_sq", "input", "master"}));
  EXPECT_EQ(keys_of(json["master"]), (std::vector<std::string>{"gain_db", "lufs_i", "band_rms_db", "band_share_db",
                                                               "played_lufs_i", "played_band_rms_db"}));
  EXPECT_EQ(json["master"]["gain_db"].get<double>(), m.master.gain_db);
  EXPECT_EQ(json["band_gain_db"].size(), 3u);
  EXPECT_EQ(json["frames"], end - start);
}

TEST(MeasureSelection, APlanWithoutTheThreeBandStageHasNoBandGains) {
  const MadeTrack& made = test::streaming_track();
  Plan plan = own_plan(made);
  plan.multiband.reset();
  // A NaN prediction leaves no loudness to compare, so the attenuate rule gives the master no
  // gain.
  plan.predicted_lufs = std::nan("");
  Model model = test::loaded_model(made, made.whole, plan, kSelection);
  model.attenuate = true;
  AppState state(std::move(model));
  const auto measured = measure_selection(state);
  ASSERT_TRUE(measured.has_value()) << measured.error();
  EXPECT_FALSE(measured->band_gain_db.has_value());
  EXPECT_EQ(measured->master.gain_db, 0.0);  // no loudness to compare: nothing attenuated
  // With no three-band stage, the band gains are absent and written as null.
  EXPECT_TRUE(Json::parse(preview_measure_json(*measured))["band_gain_db"].is_null());
}

TEST(MeasureMeter, LoudnessAgreesWithLibebur128) {
  constexpr double kRate = 48000.0;
  const AudioBuffer noise =
      test::stereo(test::pink_noise(0.1, kRate, 3.0, 11), test::white_noise(0.05, kRate, 3.0, 12), kRate);
  // The samples are converted to interleaved float once and then split back into per-channel
  // doubles, so the library oracle and measure_meter read identical values.
  const std::vector<float> interleaved = interleave_f32(noise.channels, 0, noise.channels[0].size());
  std::vector<std::vector<double>> widened(2);
  // Even indices go to the first channel and odd ones to the second.
  for (std::size_t i = 0; i < interleaved.size(); ++i) widened[i % 2].push_back(interleaved[i]);
  const test::Ebur128Figures oracle = test::ebur128_measure(widened, kRate);
  ASSERT_TRUE(oracle.integrated.has_value());

  // The -2.5 dB gain leaves the measured loudness alone and shifts only the played figure.
  const Meter meter = measure_meter(2, kRate, interleaved, -2.5);
  ASSERT_TRUE(meter.lufs_i.has_value());
  EXPECT_NEAR(*meter.lufs_i, *oracle.integrated, 0.01);
  EXPECT_EQ(meter.gain_db, -2.5);
  ASSERT_TRUE(meter.played_lufs_i.has_value());
  EXPECT_EQ(*meter.played_lufs_i, *meter.lufs_i - 2.5);
}

TEST(MeasureMeter, ASineLandsInItsBand) {
  constexpr double kRate = 48000.0;
  constexpr double kAmplitude = 0.5;
  // A sine's RMS is its amplitude over the square root of two: 0.5 / 1.414, about 0.354, or about
  // -9.03 dBFS.
  const double sine_rms_db = 20.0 * std::log10(kAmplitude / std::sqrt(2.0));
  struct Case {
    double frequency_hz;
    std::size_t band;
  };
  // One tone per band (low, mid, high), each expected to land wholly in its band with the other
  // two at least 12 dB below.
  const Case cases[] = {{80.0, 0}, {700.0, 1}, {8000.0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency_hz);
    const AudioBuffer tone = test::replicate(test::sine(c.frequency_hz, kAmplitude, kRate, 2.0), kRate, 2);
    const std::vector<float> interleaved = interleave_f32(tone.channels, 0, tone.channels[0].size());
    const Meter meter = measure_meter(2, kRate, interleaved, 1.5);
    for (std::size_t b = 0; b < 3; ++b) {
      if (b == c.band) {
        EXPECT_NEAR(meter.band_rms_db[b], sine_rms_db, 0.5);
        EXPECT_NEAR(meter.band_share_db[b], 0.0, 0.5);
      } else {
        EXPECT_LT(meter.band_rms_db[b], sine_rms_db - 12.0);
        EXPECT_LT(meter.band_share_db[b], -12.0);
      }
      // The played band level is the measured level plus the 1.5 dB gain, whatever the band holds.
      EXPECT_EQ(meter.played_band_rms_db[b], meter.band_rms_db[b] + 1.5);
    }
  }
}

TEST(MeasureMeter, NoWholeFrameIsSilence) {
  const std::vector<float> one_sample{0.5f};
  // An empty span and one lone sample with two channels both hold less than one whole frame.
  for (const std::span<const float> samples : {std::span<const float>(), std::span<const float>(one_sample)}) {
    const Meter meter = measure_meter(2, 44100.0, samples, -1.0);
    EXPECT_FALSE(meter.lufs_i.has_value());
    EXPECT_FALSE(meter.played_lufs_i.has_value());
    EXPECT_EQ(meter.band_rms_db, (std::array<double, 3>{kSilenceDb, kSilenceDb, kSilenceDb}));
    EXPECT_EQ(meter.band_share_db, (std::array<double, 3>{kSilenceDb, kSilenceDb, kSilenceDb}));
    const Json json = Json::parse(meter_json(meter));
    EXPECT_TRUE(json["lufs_i"].is_null());
    EXPECT_TRUE(json["played_lufs_i"].is_null());
    // Even with nothing measured, the gain is still reported.
    EXPECT_EQ(json["gain_db"], -1.0);
  }
  // A channel count of 0 reads as one channel.
  const std::vector<float> mono(4410, 0.25f);
  EXPECT_EQ(measure_meter(0, 44100.0, mono, 0.0).band_rms_db, measure_meter(1, 44100.0, mono, 0.0).band_rms_db);
}

TEST(SetAttenuate, NothingLoadedStoresTheFlagAndAnswersNoGains) {
  AppState state;
  test::RecordingSink sink;
  const AppHandle app{&state, &sink};
  for (const bool on : {false, true}) {
    // With nothing loaded there is nothing to compare, so both gains are zero whatever the flag
    // is, and each call still sends one readout.
    EXPECT_EQ(set_attenuate(app, on), (std::pair<double, double>{0.0, 0.0}));
    EXPECT_EQ(state.lock()->attenuate, on);
  }
  EXPECT_EQ(sink.count("readout"), 2u);
}

TEST(SetAttenuate, FollowsTheBlocksGainRule) {
  const MadeTrack& made = test::streaming_track();
  const double source = *made.master->source_lufs;
  struct Case {
    const char* name;
    bool on;
    double predicted;
    std::pair<double, double> gains;
  };
  // Gains are paired as (input, master): the louder side is lowered by the difference and the
  // other stays at 0. A master predicted 1 dB below the source lowers the input by 1 dB, while
  // equal loudness, attenuate off or a NaN prediction all give zeros.
  const Case cases[] = {
      {"master louder", true, source + 5.0, {0.0, source - (source + 5.0)}},
      {"master quieter", true, source - 1.0, {(source - 1.0) - source, 0.0}},
      {"equal", true, source, {0.0, 0.0}},
      {"off", false, source + 5.0, {0.0, 0.0}},
      {"not measured", true, std::nan(""), {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = own_plan(made);
    plan.predicted_lufs = c.predicted;
    Model model = test::loaded_model(made, made.whole, plan, kSelection);
    // Starts with the opposite flag, so each call really changes it.
    model.attenuate = !c.on;
    AppState state(std::move(model));
    test::RecordingSink sink;
    EXPECT_EQ(set_attenuate(AppHandle{&state, &sink}, c.on), c.gains);
    EXPECT_EQ(state.lock()->attenuate, c.on);
    EXPECT_EQ(sink.count("readout"), 1u);
  }
}

TEST(ResetAdjustments, ZeroesTheControlsRaisesTheCounterAndSendsASnapshot) {
  const MadeTrack& made = test::streaming_track();
  // Every control is moved away from zero, so a partial reset would show up in has_adjustments.
  const Adjustments moved{.loudness_db = 1.0, .low_db = -2.0, .mid_db = 0.5, .high_db = 1.5, .amount = 0.1};
  struct Case {
    const char* name;
    std::optional<std::size_t> focused;
    bool loaded;
  };
  const Case cases[] = {
      {"focused and loaded", 0, true},
      {"no focused track", std::nullopt, true},
      {"nothing loaded", 0, false},
      {"focus past the list", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = own_plan(made);
    Model model = test::loaded_model(made, made.whole, plan, kSelection);
    model.tracks[0].adjustments = moved;
    model.loaded->controls = moved;
    model.focused = c.focused;
    if (!c.loaded) model.loaded.reset();
    // Set so the reset's single raise of the counter reads as 8.
    model.list_counter = 7;
    AppState state(std::move(model));
    test::RecordingSink sink;
    reset_adjustments(AppHandle{&state, &sink});
    EXPECT_EQ(sink.count("readout"), 1u);
    auto guard = state.lock();
    EXPECT_EQ(guard->list_counter, 8u);
    // Only a focus on index 0 names a listed track; no focus, or a focus of 3 past the one-track
    // list, leaves the track's adjustments as they were.
    const bool track_reset = c.focused == std::optional<std::size_t>(0);
    EXPECT_EQ(guard->tracks[0].adjustments.loudness_db, track_reset ? 0.0 : moved.loudness_db);
    EXPECT_EQ(has_adjustments(guard->tracks[0].adjustments), !track_reset);
    if (c.loaded) {
      EXPECT_FALSE(has_adjustments(guard->loaded->controls));
      // The reset zeroes the loaded controls but leaves the plan and the master object untouched.
      EXPECT_TRUE(same_plan(*guard->loaded->plan, plan));
      EXPECT_EQ(guard->loaded->master, made.master);
    }
  }
}

TEST(ReadSelectionPart, ReadsTheWindowOfTheAnalysedTrack) {
  const MadeTrack& made = test::streaming_track();
  const AnalysedTrack track = analysed_track(*made.whole);
  // The reported frames are the whole track's length, while the audio holds only the window,
  // starting at region_start.
  const auto part = read_selection_part(track, 40000, 130000, 0);
  ASSERT_TRUE(part.has_value()) << part.error();
  EXPECT_EQ(part->region_start, 40000u);
  EXPECT_EQ(part->frames, made.whole->frames);
  ASSERT_EQ(part->audio.channels.size(), 2u);
  EXPECT_EQ(part->audio.channels[0], std::vector<double>(made.whole->audio.channels[0].begin() + 40000,
                                                         made.whole->audio.channels[0].begin() + 130000));

  test::TempDir dir;
  AnalysedTrack gone = track;
  gone.path = dir / "gone.wav";
  const auto failed = read_selection_part(gone, 0, 1000, 1);
  ASSERT_FALSE(failed.has_value());
  // A failed read gives the same sentence as load_track_part on the same track stripped of audio.
  EXPECT_EQ(failed.error(), load_track_part(part_without_audio(gone), 0, 1000).error());
}

}  // namespace
}  // namespace morva

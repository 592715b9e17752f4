/*
 * Runs the preview-side commands on the loaded selection. Both checks take the held part, master,
 * plan, bounds, A/B switch and profile through one locked copy, then render without the lock.
 * `verify` renders the whole track and compares it with the preview; `measure` builds the preview
 * `get_preview` plays and meters both sides. The JSON tables give each answer's keys in field
 * order, and the measure nests one Meter table per side. The A/B switch and the reset change state
 * under the lock and send a snapshot only after it is released.
 */
#include "app/jobs/selection.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/jobs/preview_block.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "core/analysis/band_shares.hpp"
#include "core/analysis/loudness.hpp"
#include "core/buffer.hpp"
#include "core/chain/multiband_plan.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

// The refusal when a held part is loaded but no master is.
constexpr std::string_view kNoMaster = "analysing";
// The refusal when a master is loaded but no plan is.
constexpr std::string_view kNoPlan = "no plan";

using Clock = std::chrono::steady_clock;

// What both checks copy out of the loaded selection under the lock.
struct CheckInputs {
  // Shared pointers keep the held part and master alive after the lock is dropped; the plan is
  // copied by value.
  std::shared_ptr<const HeldPart> held;
  std::shared_ptr<const MadeMaster> master;
  Plan plan;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool attenuate = false;
  std::optional<Profile> profile;
};

// A loaded selection without its held part is still being loaded: nothing to check yet.
std::expected<CheckInputs, std::string> copy_check_inputs(AppState& state) {
  auto guard = state.lock();
  // The checks run in this order, so a selection still being read answers `kNoFile` before any
  // master or plan is checked. A held part with no master answers "analysing".
  if (!guard->loaded || guard->loaded->held == nullptr) return std::unexpected(std::string(kNoFile));
  const LoadedSelection& loaded = *guard->loaded;
  if (loaded.master == nullptr) return std::unexpected(std::string(kNoMaster));
  if (!loaded.plan) return std::unexpected(std::string(kNoPlan));
  return CheckInputs{loaded.held,      loaded.master, *loaded.plan, loaded.selection.first, loaded.selection.second,
                     guard->attenuate, guard->profile};
}

// One table serves both sides of a preview and also `meter_json`.
constexpr auto kMeterFields = std::to_array<JsonField<Meter>>({
    json_field<&Meter::gain_db>("gain_db"),
    json_field<&Meter::lufs_i>("lufs_i"),
    json_field<&Meter::band_rms_db>("band_rms_db"),
    json_field<&Meter::band_share_db>("band_share_db"),
    json_field<&Meter::played_lufs_i>("played_lufs_i"),
    json_field<&Meter::played_band_rms_db>("played_band_rms_db"),
});

constexpr auto kVerifyFields = std::to_array<JsonField<VerifyResult>>({
    json_field<&VerifyResult::identical>("identical"),
    json_field<&VerifyResult::max_abs_diff>("max_abs_diff"),
    json_field<&VerifyResult::max_diff_dbfs>("max_diff_dbfs"),
    json_field<&VerifyResult::frames>("frames"),
    json_field<&VerifyResult::seconds>("seconds"),
    json_field<&VerifyResult::plan_is_the_analysis>("plan_is_the_analysis"),
});

// The two sides have no field of their own here; each is written as a nested object through the
// Meter table.
constexpr auto kMeasureFields = std::to_array<JsonField<PreviewMeasure>>({
    json_field<&PreviewMeasure::target_line>("target_line"),
    json_field<&PreviewMeasure::attenuate>("attenuate"),
    json_field<&PreviewMeasure::frames>("frames"),
    json_field<&PreviewMeasure::sample_rate>("sample_rate"),
    json_field<&PreviewMeasure::band_gain_db>("band_gain_db"),
    json_field<&PreviewMeasure::master_sum_sq>("master_sum_sq"),
    {"input", [](JsonWriter& json, const PreviewMeasure& measure) { write_fields(json, measure.input, kMeterFields); }},
    {"master",
     [](JsonWriter& json, const PreviewMeasure& measure) { write_fields(json, measure.master, kMeterFields); }},
});

}  // namespace

std::string verify_result_json(const VerifyResult& result) { return fields_json(result, kVerifyFields); }

std::string meter_json(const Meter& meter) { return fields_json(meter, kMeterFields); }

std::string preview_measure_json(const PreviewMeasure& measure) { return fields_json(measure, kMeasureFields); }

std::expected<HeldPart, std::string> read_selection_part(const AnalysedTrack& track, std::uint64_t start,
                                                         std::uint64_t end, std::uint64_t delay_ms) {
  if (delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return load_track_part(part_without_audio(track), start, end);
}

std::expected<VerifyResult, std::string> verify_selection(AppState& state) {
  auto inputs = copy_check_inputs(state);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  const HeldPart& held = *inputs->held;

  const Clock::time_point began = Clock::now();
  std::optional<AudioBuffer> read;
  // Reads and renders the whole track, which makes `verify` the slow command. `read` receives the
  // decoded audio.
  auto whole = whole_track_as_analysed(held, read, app_executor());
  if (!whole) {
    auto guard = state.lock();
    // Records the failure on the focused track, when there is one, under the held part's path,
    // before the error is returned.
    if (guard->focused) fail_changed_track(*guard, *guard->focused, held.path, whole.error());
    return std::unexpected(std::move(whole.error()));
  }
  const auto comparison =
      compare_preview_with_render(**whole, *inputs->master, inputs->plan, inputs->start, inputs->end, app_executor());
  // Chain errors become sentences, so the caller always gets a string.
  if (!comparison) return std::unexpected(describe_chain_error(comparison.error()));

  // `seconds` spans the whole read and the comparison, and `began` is taken before both.
  return VerifyResult{
      .identical = comparison->identical,
      .max_abs_diff = comparison->max_abs_diff,
      .max_diff_dbfs = comparison->identical ? std::nullopt : std::optional<double>(comparison->max_diff_dbfs),
      .frames = comparison->frames,
      .seconds = seconds_between(began, Clock::now()),
      .plan_is_the_analysis = same_plan(inputs->plan, inputs->master->plan),
  };
}

std::expected<PreviewMeasure, std::string> measure_selection(AppState& state) {
  auto inputs = copy_check_inputs(state);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  const Plan& plan = inputs->plan;
  PreviewMeasure measure;
  measure.target_line = target_summary(plan.settings, inputs->profile);
  measure.attenuate = inputs->attenuate;
  // Only a plan with the three-band stage reports band gains; otherwise they stay none.
  if (plan.multiband) {
    const MultibandParams& bands = *plan.multiband;
    measure.band_gain_db = std::array<double, 3>{bands.gain_low_db, bands.gain_mid_db, bands.gain_high_db};
  }

  // The master's target loudness is the plan's own prediction, as in `get_preview`.
  const auto preview = build_preview(*inputs->held, *inputs->master, plan, inputs->start, inputs->end,
                                     inputs->attenuate, plan.predicted_lufs);
  if (!preview) return std::unexpected(describe_chain_error(preview.error()));

  // Every interleaved sample of every channel is added in double, so many float squares do not
  // lose precision.
  double sum_sq = 0.0;
  for (const float sample : preview->master) {
    const double value = sample;
    sum_sq += value * value;
  }
  measure.frames = preview->frames;
  measure.sample_rate = preview->sample_rate;
  measure.master_sum_sq = sum_sq;
  // A zero channel count is lifted to 1, so the interleave stride is never 0.
  const std::uint64_t channels = std::max<std::uint64_t>(preview->channels, 1);
  measure.input = measure_meter(channels, preview->sample_rate, preview->input, preview->input_gain_db);
  measure.master = measure_meter(channels, preview->sample_rate, preview->master, preview->master_gain_db);
  return measure;
}

// Splits the interleaved samples into one vector per channel. Sample f·count + c goes to channel
// c, frame f. For example, 2 channels and 7 samples give 3 frames; index 2 is channel 0, frame 1,
// and index 6 is dropped.
Meter measure_meter(std::uint64_t channels, double sample_rate, std::span<const float> samples, double gain_db) {
  const std::size_t count = static_cast<std::size_t>(std::max<std::uint64_t>(channels, 1));
  const std::size_t frames = samples.size() / count;
  AudioBuffer buffer;
  buffer.sample_rate = sample_rate;
  buffer.channels.assign(count, std::vector<double>(frames));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < count; ++c) buffer.channels[c][f] = samples[f * count + c];
  }

  Meter meter;
  meter.gain_db = gain_db;
  // With no frames, the band figures stay at silence and lufs_i stays none.
  meter.band_rms_db.fill(kSilenceDb);
  meter.band_share_db.fill(kSilenceDb);
  // The band split needs at least one frame; a level of nothing reads as silence.
  if (frames > 0) {
    const BandShareReport bands = band_share_default(buffer, kCrossoverLowHz, kCrossoverHighHz);
    meter.band_rms_db = bands.rms_db;
    meter.band_share_db = bands.shares_db;
    meter.lufs_i = integrated_loudness(buffer.channels, sample_rate);
  }
  // The played figures are the measured ones shifted by the listening gain. Played loudness stays
  // none whenever loudness is none.
  if (meter.lufs_i) meter.played_lufs_i = *meter.lufs_i + gain_db;
  for (std::size_t b = 0; b < meter.band_rms_db.size(); ++b)
    meter.played_band_rms_db[b] = meter.band_rms_db[b] + gain_db;
  return meter;
}

// The switch is stored even when nothing is loaded.
std::pair<double, double> set_attenuate(const AppHandle& app, bool on) {
  PreviewGains gains;
  {
    auto guard = app.state->lock();
    guard->attenuate = on;
    const std::optional<LoadedSelection>& loaded = guard->loaded;
    // The same rule as the preview block's gains: the louder side is brought down to the other.
    if (loaded && loaded->master != nullptr && loaded->plan) {
      // Without a loaded master and plan, the gains keep PreviewGains' defaults.
      gains = preview_gains(on, loaded->master->source_lufs, loaded->plan->predicted_lufs);
    }
  }
  // The snapshot is sent after the lock is released.
  emit_readout(app);
  return {gains.input_db, gains.master_db};
}

void reset_adjustments(const AppHandle& app) {
  {
    auto guard = app.state->lock();
    Model& model = *guard;
    if (model.loaded) model.loaded->controls = no_adjustments();
    // The index is checked against the list, so a stale focus leaves the tracks untouched.
    if (model.focused && *model.focused < model.tracks.size()) {
      model.tracks[*model.focused].adjustments = no_adjustments();
    }
    // Raising the counter makes any scan that is running drop its result and start a rescan,
    // because `start_scan` compares this counter before it stores anything.
    model.list_counter += 1;
  }
  emit_readout(app);
}

}  // namespace morva

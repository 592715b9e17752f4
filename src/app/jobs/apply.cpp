#include "app/jobs/apply.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "app/engine/diagnostics.hpp"
#include "app/engine/probe.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/meter.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/jobs/ticker.hpp"
#include "app/jobs/waveforms.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "core/analysis/waveform.hpp"
#include "core/chain/master.hpp"
#include "core/chain/preview.hpp"
#include "core/chain/replan.hpp"

namespace morva {
namespace {

constexpr std::string_view kAlreadyRunning = "an apply is already running";
constexpr std::string_view kNoTrackFocused = "no track is focused";
constexpr std::string_view kNoMasterYet = "no master yet";
constexpr std::string_view kChangedDuringRead = "the track changed while the controls were applied";
constexpr std::string_view kNothingKept = "the track changed while the controls were applied; nothing was kept";

using Clock = std::chrono::steady_clock;

// Why an apply ended without a result. A refused read of the track's own file is the track's failure as well:
// the file is no longer the one its master was made from (or cannot be read at all), so applying again cannot
// mend it, only a new make of its master.
struct ApplyFailure {
  // Not explicit: every other refusal is its sentence alone.
  ApplyFailure(std::string sentence, bool of_source_file = false)
      : text(std::move(sentence)), of_source(of_source_file) {}
  std::string text;
  bool of_source = false;
};
using Outcome = std::expected<PreviewBlock, ApplyFailure>;

std::unexpected<ApplyFailure> source_refusal(std::string sentence) {
  return std::unexpected(ApplyFailure(std::move(sentence), true));
}

std::unexpected<std::string> refusal(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

double seconds_since(Clock::time_point began) { return seconds_between(began, Clock::now()); }

// What the apply copies out of the model at its start.
struct ApplyInputs {
  std::shared_ptr<const MadeMaster> master;
  std::shared_ptr<const HeldPart> held;
  std::size_t focused = 0;
  bool attenuate = false;
  std::uint64_t counter = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Adjustments controls;
  Settings settings;
};

// Results belong to the model only while the counter has the value the apply started under and the same
// track is focused.
bool still_current(const Model& model, const ApplyInputs& inputs) {
  return model.change_counter == inputs.counter && model.focused == inputs.focused;
}

// The refusals, in their order; else marks the apply as running and copies its inputs.
std::expected<ApplyInputs, std::string> begin_apply(AppState& state, const Adjustments& controls) {
  auto guard = state.lock();
  Model& model = *guard;
  if (model.applying) return refusal(kAlreadyRunning);
  if (!model.focused || *model.focused >= model.tracks.size()) return refusal(kNoTrackFocused);
  if (!model.loaded || model.loaded->held == nullptr) return refusal(kNoFile);
  const LoadedSelection& loaded = *model.loaded;
  if (loaded.master == nullptr) return refusal(kNoMasterYet);
  // Controls past their range are refused: cut to it, the master would follow other values than the ones
  // the track then shows.
  if (auto fits = check_adjustments(loaded.base, controls); !fits) return std::unexpected(std::move(fits.error()));
  model.applying = true;
  return ApplyInputs{
      .master = loaded.master,
      .held = loaded.held,
      .focused = *model.focused,
      .attenuate = model.attenuate,
      .counter = model.change_counter,
      .start = loaded.selection.first,
      .end = loaded.selection.second,
      .controls = controls,
      .settings = apply_adjustments(loaded.base, controls),
  };
}

// The master of the whole track under the new plan, with what the waveform lane shows of it.
struct AppliedMaster {
  Plan plan;
  std::shared_ptr<const MadeMaster> master;
  std::shared_ptr<const WaveformOverview> overview;
  std::optional<double> lufs;
  double refine_s = 0.0;
  double render_s = 0.0;
};

// A provisional clipper decision is settled only by making the master again; otherwise the plan is
// rendered as it stands, its loudness measured as it renders. The master's meter is asked for at once.
std::expected<AppliedMaster, std::string> render_applied(const AppHandle& app, std::shared_ptr<const MadeMaster> master,
                                                         const AudioBuffer& whole, Plan plan) {
  AppliedMaster applied;
  AudioBuffer audio;
  if (!plan.provisional) {
    const Clock::time_point render_began = Clock::now();
    RenderedMaster measured = render_and_measure_with_plan(whole, plan, app_executor());
    applied.render_s = seconds_since(render_began);
    audio = std::move(measured.master);
    applied.lufs = measured.lufs;
    applied.plan = std::move(plan);
    applied.master = std::move(master);
  } else {
    const Clock::time_point refine_began = Clock::now();
    auto made = render_master(*master, whole, plan, app_executor());
    if (!made) return std::unexpected(describe_chain_error(made.error()));
    audio = std::move(made->master);
    auto remade = std::make_shared<const MadeMaster>(std::move(made->track));
    auto settled = replan(*remade, remade->settings, app_executor());
    if (!settled) return std::unexpected(replan_refusal_text(settled.error()));
    applied.refine_s = seconds_since(refine_began);
    applied.lufs = buffer_loudness(audio);
    applied.plan = std::move(*settled);
    applied.master = std::move(remade);
  }
  applied.overview = std::make_shared<const WaveformOverview>(waveform_overview(audio));
  request_master_meter(app, applied.overview, std::move(audio));
  return applied;
}

// The preview's audio: the held part unless it lacks the window this plan's preview reads, which is then
// read and held in its place.
std::expected<std::shared_ptr<const HeldPart>, ApplyFailure> preview_part(const AppHandle& app, const ApplyInputs& in,
                                                                          const MadeMaster& master, const Plan& plan) {
  std::shared_ptr<const HeldPart> part = in.held;
  if (whole_track_loaded(*part)) return part;
  const auto [window_start, window_end] = window_for_selection(master, plan, in.start, in.end);
  if (region_covers(*part, window_start, window_end)) return part;
  auto window = load_track_part(*part, window_start, window_end);
  if (!window) return source_refusal(std::move(window.error()));
  part = std::make_shared<const HeldPart>(std::move(*window));
  auto guard = app.state->lock();
  guard->region_reads += 1;
  if (!still_current(*guard, in)) return refusal(kChangedDuringRead);
  if (guard->loaded) guard->loaded->held = part;
  return part;
}

// The selection's preview under the plan, from the held part or the window it needs.
std::expected<TimedPreview, ApplyFailure> selection_preview(const AppHandle& app, const ApplyInputs& in,
                                                            const std::shared_ptr<const MadeMaster>& master, Plan plan,
                                                            double replan_s) {
  auto part = preview_part(app, in, *master, plan);
  if (!part) return std::unexpected(std::move(part.error()));
  auto preview = timed_preview(**part, *master, std::move(plan), replan_s, in.start, in.end, in.attenuate);
  if (!preview) return std::unexpected(describe_chain_error(preview.error()));
  return std::move(*preview);
}

void log_apply_timings(const ApplyTimings& timings, const Plan& plan) {
  log_event("timing",
            fmt::format("apply: replan {:.3f} s, read {:.1f} s, refine {:.1f} s, render {:.1f} s, preview {:.3f} s, "
                        "pack {:.3f} s; gain {:+.2f} dB, predicted {:.2f} LUFS ({})",
                        timings.replan_s, timings.read_s, timings.refine_s, timings.render_s, timings.preview_s,
                        timings.pack_s, plan.gain_db, plan.predicted_lufs, plan_verdict(plan)));
}

// The new plan and master go to the focused track and the loaded selection, unless the track changed.
Outcome keep_apply(const AppHandle& app, const ApplyInputs& in, Plan plan, std::shared_ptr<const MadeMaster> master,
                   MasterWaveform waveform, const ApplyTimings& timings, PreviewBlock block) {
  auto guard = app.state->lock();
  Model& model = *guard;
  if (!still_current(model, in)) return refusal(kNothingKept);
  if (in.focused < model.tracks.size()) {
    Track& track = model.tracks[in.focused];
    track.adjustments = in.controls;
    track.predicted_lufs = plan.predicted_lufs;
    track.landed_lufs.reset();
    track.landed_dbtp.reset();
    track.provisional = plan.provisional;
    track.made_master = master;
    track.master_waveform = std::move(waveform);
  }
  if (!model.loaded) return refusal(kNoFile);
  model.loaded->controls = in.controls;
  model.loaded->master = std::move(master);
  model.loaded->plan = std::move(plan);
  model.loaded->last_apply = timings;
  model.applies += 1;
  return block;
}

// The apply's work once it runs: everything long, outside the lock, then the store.
Outcome run_apply(const AppHandle& app, const ApplyInputs& in) {
  const Clock::time_point replan_began = Clock::now();
  auto replanned = replan(*in.master, in.settings, app_executor());
  const double replan_s = seconds_since(replan_began);
  if (!replanned) return std::unexpected(replan_refusal_text(replanned.error()));

  // The whole track: the held audio when the held part is the whole file, still the analysed one, else read.
  const Clock::time_point read_began = Clock::now();
  std::optional<AudioBuffer> read;
  auto whole = whole_track_as_analysed(*in.held, read, app_executor());
  if (!whole) return source_refusal(std::move(whole.error()));
  const double read_s = read ? seconds_since(read_began) : 0.0;

  std::expected<AppliedMaster, std::string> applied = refusal("");
  std::expected<TimedPreview, ApplyFailure> preview = refusal("");
  if (replanned->provisional) {
    applied = render_applied(app, in.master, **whole, std::move(*replanned));
    if (applied) preview = selection_preview(app, in, applied->master, std::move(applied->plan), replan_s);
  } else {
    // A plan that stands as it is needs nothing of the whole master for the selection's preview: the two are
    // rendered side by side, the preview from its own copy of the plan.
    Plan preview_plan = *replanned;
    app_executor().parallel_for(2, [&](std::size_t task) {
      if (task == 0) {
        applied = render_applied(app, in.master, **whole, std::move(*replanned));
      } else {
        preview = selection_preview(app, in, in.master, std::move(preview_plan), replan_s);
      }
    });
  }
  read.reset();
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!preview) return std::unexpected(std::move(preview.error()));
  Plan plan = std::move(preview->plan);
  PreviewBlock block = write_preview_block(preview->samples, in.start);

  ApplyTimings timings{
      .replan_s = replan_s,
      .read_s = read_s,
      .refine_s = applied->refine_s,
      .render_s = applied->render_s,
      .preview_s = preview->render_seconds,
      .pack_s = preview->pack_seconds,
  };
  timings.total_s =
      timings.replan_s + timings.preview_s + timings.pack_s + timings.read_s + timings.refine_s + timings.render_s;
  log_apply_timings(timings, plan);

  MasterWaveform waveform{plan, applied->lufs, std::move(applied->overview), nullptr};
  return keep_apply(app, in, std::move(plan), applied->master, std::move(waveform), timings, std::move(block));
}

// Whatever became of the apply: the next one may run, a failure that still concerns the model becomes
// its error (and the track's, in the short words its row shows, when the track's own file was refused), and the
// pages hear of it.
void finish_apply(const AppHandle& app, const ApplyInputs& in, const Outcome& outcome) {
  {
    auto guard = app.state->lock();
    Model& model = *guard;
    model.applying = false;
    if (!outcome && model.change_counter == in.counter) {
      model.error = outcome.error().text;
      if (outcome.error().of_source && !fail_changed_track(model, in.focused, in.held->path, outcome.error().text) &&
          in.focused < model.tracks.size() && model.tracks[in.focused].path == in.held->path) {
        model.tracks[in.focused].error = read_error_words(outcome.error().text, in.held->path);
      }
    }
  }
  emit_waveforms(app);
  end_busy(app);
}

}  // namespace

std::expected<PreviewBlock, std::string> apply_controls(const AppHandle& app, const Adjustments& controls) {
  auto inputs = begin_apply(*app.state, controls);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  Outcome outcome = refusal("");
  try {
    start_ticker(app, std::string(kApplyingWords));
    outcome = run_apply(app, *inputs);
  } catch (...) {
    // A bug that escapes the work still ends the apply, so that it does not refuse every later one.
    app.state->lock()->applying = false;
    end_busy(app);
    throw;
  }
  finish_apply(app, *inputs, outcome);
  if (!outcome) return std::unexpected(std::move(outcome.error().text));
  return std::move(*outcome);
}

}  // namespace morva

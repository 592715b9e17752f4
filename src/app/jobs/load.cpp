#include "app/jobs/load.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/meter.hpp"
#include "app/jobs/read_failure.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/jobs/ticker.hpp"
#include "app/jobs/waveforms.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/load_hook.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "app/state/target_choice.hpp"
#include "app/state/track_list.hpp"
#include "core/chain/master.hpp"
#include "core/chain/preview.hpp"
#include "core/chain/replan.hpp"

namespace morva {
namespace {

constexpr std::string_view kLoadWorker = "load";
constexpr std::string_view kNoSuchTrack = "no such track";
constexpr double kBytesPerSample = 8.0;  // the budget counts 64-bit samples
constexpr double kBytesPerMegabyte = 1e6;

std::atomic<std::uint64_t> g_read_delay_ms{0};

std::mutex& replan_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& replan_hook() {
  static std::function<void()> hook;
  return hook;
}

// Whether a load's result still belongs to the model: no focus change, make run or discard since it
// started (the counter), and the focus still on the very track it was started for. The master tells that
// track from another one put in its place: reordering the list does not by itself raise the counter.
bool load_belongs(const Model& model, const LoadRequest& request) {
  return model.change_counter == request.counter && model.focused == request.index &&
         request.index < model.tracks.size() && model.tracks[request.index].made_master == request.master;
}

// Ends the loading when this load is the newest one started; an older load leaves the flag, and the busy
// words, to the newer one. Answers whether it ended it. The caller holds the lock.
bool end_this_load(Model& model, const LoadRequest& request, bool clear_busy_words) {
  if (model.load_generation != request.generation) return false;
  model.loading = false;
  if (clear_busy_words) model.busy_words.reset();
  return true;
}

// The same in a hold of its own, then the snapshot that shows it.
void end_this_load(const LoadRequest& request) {
  bool ended = false;
  {
    auto guard = request.app.state->lock();
    ended = end_this_load(*guard, request, request.busy);
  }
  if (ended) emit_readout(request.app);
}

// What a load's plan is for: the track's target with its adjustments, at the album level when a release
// level is set; none without a target, when the master's own plan stands.
std::optional<Settings> load_settings(const Model& model, std::size_t index) {
  const Track& track = model.tracks[index];
  if (!track.target) return std::nullopt;
  if (std::optional<Settings> album = track_target(model, index)) return album;
  return apply_adjustments(*track.target, track.adjustments);
}

// The plan for `settings`, none when the replan refuses.
std::optional<Plan> replanned(const MadeMaster& master, const Settings& settings) {
  std::expected<Plan, ChainError> plan = replan(master, settings, app_executor());
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

// The same on the "load" thread, with the state lock let go: unless the settings are the master's own, the
// replan searches the gain over the whole track, a second or more on a long one.
std::optional<Plan> replanned_by_the_worker(const MadeMaster& master, const Settings& settings) {
  std::function<void()> hook;
  {
    std::lock_guard lock(replan_hook_mutex());
    hook = replan_hook();
  }
  if (hook) hook();
  return replanned(master, settings);
}

// Whether the plan for `settings` is the master's own, which a replan hands back without a search.
bool plan_is_the_masters(const MadeMaster& master, const std::optional<Settings>& settings) {
  return !settings || same_target(*settings, master.settings);
}

// The settings of the album's plan the loaded selection keeps, when the track is at the album level.
std::optional<Settings> album_settings(const Model& model, const LoadRequest& request) {
  const Track& track = model.tracks[request.index];
  if (!model.release_level || !track.made_master) return std::nullopt;
  return track_target(model, request.index);
}

void fail_read(const LoadRequest& request, std::string_view error) {
  const ReadFailure failure = read_failure_sentence(request.analysis.path, error);
  {
    auto guard = request.app.state->lock();
    Model& model = *guard;
    if (load_belongs(model, request)) {
      if (request.discard_on_failure) discard_master(model);
      if (model.focused && *model.focused < model.tracks.size()) {
        Track& track = model.tracks[*model.focused];
        track.state = TrackState::Failed;
        track.error = failure.words;
      } else {
        model.error = failure.sentence;
      }
    }
    // An overtaken load still ends the loading when no newer load has started: the command that moved
    // the counter may have started none.
    if (!end_this_load(model, request, request.busy)) return;
  }
  emit_readout(request.app);
}

// Why the analysed file can no longer be read as the analysed one, by its identity alone; none while it is.
std::optional<std::string> changed_file_refusal(const AnalysedTrack& analysis) {
  const std::expected<FileIdentity, std::string> now = identity_at(analysis.path);
  if (!now) return fmt::format("cannot read {}: {}", analysis.path.string(), now.error());
  if (*now != analysis.identity) return changed_source_sentence(analysis.path);
  return std::nullopt;
}

// The new selection of the focused track, its source figures, and at the album level its plan (found
// beforehand for the album's settings as they stand now) and master.
void store_loaded(Model& model, const LoadRequest& request, std::shared_ptr<const HeldPart> part, Settings base,
                  std::optional<Plan> album_plan) {
  Track& track = model.tracks[request.index];
  const bool album_level = model.release_level && track.made_master;
  LoadedSelection loaded;
  loaded.base = std::move(base);
  if (album_level) loaded.base.lufs_i = *model.release_level;
  loaded.controls = track.adjustments;
  loaded.selection = request.selection;
  track.source_peaks = std::pair{part->analysis.sample_peak_dbfs, part->analysis.true_peak_dbtp};
  track.source_rate = part->sample_rate;
  loaded.held = std::move(part);
  // A failed load no longer counts once a load of the track succeeds.
  if (track.state == TrackState::Failed) {
    track.state = TrackState::Queued;
    track.error.reset();
  }
  if (album_level) {
    loaded.analysis_seconds = track.analysis_seconds;
    loaded.plan = std::move(album_plan);
    loaded.master = track.made_master;
  }
  model.loaded = std::move(loaded);
}

}  // namespace

void set_load_read_delay_ms(std::uint64_t ms) { g_read_delay_ms.store(ms); }
std::uint64_t load_read_delay_ms() { return g_read_delay_ms.load(); }

void set_load_replan_hook(std::function<void()> hook) {
  std::lock_guard lock(replan_hook_mutex());
  replan_hook() = std::move(hook);
}

double held_megabytes(const HeldPart& part) {
  return static_cast<double>(part.audio.channels.size()) * static_cast<double>(count_frames(part.audio)) *
         kBytesPerSample / kBytesPerMegabyte;
}

void enforce_held_budget(std::vector<Track>& tracks, std::size_t keep, double budget_mb) {
  double total = 0.0;
  for (const Track& track : tracks) {
    if (track.held) total += held_megabytes(*track.held);
  }
  while (total > budget_mb) {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (i == keep || !tracks[i].held) continue;
      if (!oldest || tracks[i].held_stamp < tracks[*oldest].held_stamp) oldest = i;
    }
    if (!oldest) return;
    total -= held_megabytes(*tracks[*oldest].held);
    tracks[*oldest].held.reset();
  }
}

std::expected<std::optional<LoadRequest>, std::string> begin_load(const AppHandle& app, std::size_t index) {
  LoadRequest request;
  {
    auto guard = app.state->lock();
    Model& model = *guard;
    if (index >= model.tracks.size()) return std::unexpected(std::string(kNoSuchTrack));
    if (model.focused == index && model.loaded) return std::optional<LoadRequest>{};

    const Track& track = model.tracks[index];
    const bool loadable = track.made_master && track.analysis;

    // The track losing the focus keeps its selection, and its part unless that is the whole file.
    if (model.loaded && model.focused && *model.focused < model.tracks.size()) {
      Track& previous = model.tracks[*model.focused];
      previous.saved_selection = model.loaded->selection;
      if (loadable && model.loaded->held && !whole_track_loaded(*model.loaded->held)) {
        previous.held = model.loaded->held;
        previous.held_stamp = model.held_counter;
      }
    }

    if (!loadable) {
      model.change_counter += 1;
      model.focused = index;
      model.loaded.reset();
    } else {
      request.app = app;
      request.index = index;
      request.analysis = *track.analysis;
      request.master = track.made_master;
      request.held = track.held;
      request.selection = track.saved_selection.value_or(
          std::pair{track.analysis->loudest_part.start, track.analysis->loudest_part.end});
      request.settings = load_settings(model, index);
      // The master's own plan comes without a search; any other is left to the worker.
      if (!request.settings) {
        request.plan = track.made_master->plan;
      } else if (plan_is_the_masters(*track.made_master, request.settings)) {
        request.plan = replanned(*track.made_master, *request.settings).value_or(track.made_master->plan);
      }

      model.held_counter += 1;
      model.tracks[index].held_stamp = model.held_counter;
      enforce_held_budget(model.tracks, index);

      // The focus and the counter move in one hold, so no job finishing in between can take the new focus
      // for the one it was started under.
      model.focused = index;
      model.loaded.reset();
      model.change_counter += 1;
      request.discard_on_failure =
          !model.making && std::any_of(model.tracks.begin(), model.tracks.end(),
                                       [](const Track& each) { return each.made_master != nullptr; });
      model.error.reset();
      model.loading = true;
      model.load_generation += 1;
      request.counter = model.change_counter;
      request.generation = model.load_generation;
    }
  }
  if (!request.master) {
    emit_readout(app);
    return std::optional<LoadRequest>{};
  }
  // The file is looked at as the focus arrives, not read: a part held from before would otherwise stand for a
  // file that changed since, until some later read found it out.
  if (std::optional<std::string> refusal = changed_file_refusal(request.analysis)) {
    fail_read(request, *refusal);
    return std::optional<LoadRequest>{};
  }

  // Without the plan the window to read is not known yet: the worker may have to read, and replans first.
  const bool covered = request.plan && request.held && [&] {
    const auto [from, to] =
        window_for_selection(*request.master, *request.plan, request.selection.first, request.selection.second);
    return region_covers(*request.held, from, to);
  }();
  if (covered) {
    emit_readout(app);
  } else {
    request.busy = true;
    start_ticker(app, std::string(kLoadingPartWords));
  }
  return std::optional<LoadRequest>{std::move(request)};
}

std::expected<void, std::string> start_load_job(const AppHandle& app, std::size_t index) {
  std::expected<std::optional<LoadRequest>, std::string> begun = begin_load(app, index);
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (!*begun) return {};
  LoadRequest& request = **begun;
  spawn_worker(
      std::string(kLoadWorker), [request]() mutable { load_job(std::move(request)); },
      [guarded = request](const std::string& message) { clear_failed_load(guarded, message); });
  return {};
}

void install_load_job() { set_start_load_hook(start_load_job); }

void load_job(LoadRequest request) {
  panic_if_asked(kLoadWorker);
  const AppHandle& app = request.app;
  // The replan's answer for the request's settings: the album's plan when they are the album's.
  std::optional<Plan> found;
  if (!request.plan) {
    found = replanned_by_the_worker(*request.master, *request.settings);
    request.plan = found.value_or(request.master->plan);
  } else if (request.settings) {
    found = request.plan;
  }
  const auto [from, to] =
      window_for_selection(*request.master, *request.plan, request.selection.first, request.selection.second);

  std::shared_ptr<const HeldPart> part;
  const bool covered = request.held && region_covers(*request.held, from, to);
  if (covered) {
    part = request.held;
  } else {
    if (const std::uint64_t delay = load_read_delay_ms(); delay != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    std::expected<HeldPart, std::string> read = load_track_part(part_without_audio(request.analysis), from, to);
    if (!read) {
      fail_read(request, read.error());
      return;
    }
    part = std::make_shared<const HeldPart>(std::move(*read));
  }

  bool stored = false;
  bool ended = false;
  bool read_counted = covered;
  // The album's plan is the one the window was read for, unless the release level moved meanwhile: the plan
  // for the level as it stands is then found with the lock let go, and the store tried again.
  std::optional<Settings> album_for = request.settings;
  std::optional<Plan> album_plan = std::move(found);
  for (;;) {
    std::optional<Settings> replan_for;
    {
      auto guard = app.state->lock();
      Model& model = *guard;
      if (!read_counted) model.region_reads += 1;
      read_counted = true;
      if (!load_belongs(model, request)) {
        // Overtaken: nothing is stored; the loading ends here only when no newer load has started, since
        // the command that moved the counter or the focus may have started none.
        ended = end_this_load(model, request, request.busy);
      } else if (std::expected<Settings, std::string> target = missing_target_words(model); !target) {
        model.error = std::move(target.error());
        ended = end_this_load(model, request, request.busy);
      } else if (const std::optional<Settings> album = album_settings(model, request);
                 album && !(album_for && same_settings(*album, *album_for))) {
        replan_for = album;
      } else {
        store_loaded(model, request, part, std::move(*target), album ? std::move(album_plan) : std::nullopt);
        stored = true;
      }
    }
    if (!replan_for) break;
    album_plan = replanned_by_the_worker(*request.master, *replan_for);
    album_for = std::move(replan_for);
  }
  if (!stored) {
    if (ended) emit_readout(app);
    return;
  }
  request_source_meter(app, part);
  render_master_waveform(app, request.counter);
  emit_waveforms(app);
  end_this_load(request);
}

void render_master_waveform(const AppHandle& app, std::uint64_t counter) {
  std::size_t index = 0;
  std::shared_ptr<const HeldPart> held;
  std::optional<Plan> plan;
  {
    auto guard = app.state->lock();
    const Model& model = *guard;
    if (model.change_counter != counter || !model.loaded || !model.loaded->plan || !model.loaded->held ||
        !model.focused || *model.focused >= model.tracks.size()) {
      return;
    }
    index = *model.focused;
    const Track& track = model.tracks[index];
    if (track.master_waveform && same_plan(track.master_waveform->plan, *model.loaded->plan)) return;
    held = model.loaded->held;
    plan = *model.loaded->plan;
  }
  start_ticker(app, std::string(kWaveformRenderWords));
  const MonotonicInstant started = std::chrono::steady_clock::now();

  std::optional<AudioBuffer> read;
  const auto whole = whole_track_audio(*held, read, app_executor());
  std::optional<AudioBuffer> master;
  std::shared_ptr<const WaveformOverview> overview;
  std::optional<double> loudness;
  if (whole) {
    RenderedMaster measured = render_and_measure_with_plan(**whole, *plan, app_executor());
    master = std::move(measured.master);
    overview = std::make_shared<const WaveformOverview>(waveform_overview(*master));
    loudness = measured.lufs;
  }

  bool stored = false;
  {
    auto guard = app.state->lock();
    Model& model = *guard;
    if (model.change_counter == counter) {
      if (!master) {
        model.error = fmt::format("the master's waveform: {}", whole.error());
      } else if (model.focused == index && index < model.tracks.size() && model.loaded && model.loaded->plan &&
                 same_plan(*model.loaded->plan, *plan)) {
        // Only while the focus and the loaded plan are still the ones rendered: an apply in the meantime
        // stores the waveform of its own plan.
        model.tracks[index].master_waveform = MasterWaveform{*plan, loudness, overview, nullptr};
        stored = true;
        log_event("timing", fmt::format("master waveform rendered in {:.1f} s (track {})",
                                        seconds_between(started, std::chrono::steady_clock::now()), index + 1));
      }
    }
  }
  end_busy(app);
  if (stored) request_master_meter(app, std::move(overview), std::move(*master));
}

void clear_failed_load(const LoadRequest& request, const std::string& message) {
  {
    auto guard = request.app.state->lock();
    Model& model = *guard;
    if (load_belongs(model, request)) {
      if (request.discard_on_failure) discard_master(model);
      const std::string sentence =
          fmt::format("this file could not be read: it stopped on a bug in Brindlow ({})", message);
      if (model.focused && *model.focused < model.tracks.size()) {
        Track& track = model.tracks[*model.focused];
        track.state = TrackState::Failed;
        track.error = sentence;
      } else {
        model.error = sentence;
      }
    }
    end_this_load(model, request, true);
  }
  emit_readout(request.app);
}

}  // namespace morva

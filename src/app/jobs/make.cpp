#include "app/jobs/make.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/engine/busy_words.hpp"
#include "app/engine/diagnostics.hpp"
#include "app/engine/environment.hpp"
#include "app/engine/loudness_curve.hpp"
#include "app/engine/memory.hpp"
#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/text.hpp"
#include "app/engine/tracks.hpp"
#include "app/engine/tracks_at_a_time.hpp"
#include "app/jobs/load.hpp"
#include "app/jobs/pool.hpp"
#include "app/jobs/read_failure.hpp"
#include "app/jobs/scan.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/jobs/ticker.hpp"
#include "app/jobs/waveforms.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/list_summary.hpp"
#include "app/state/load_hook.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "core/buffer.hpp"

namespace morva {
namespace {

constexpr std::string_view kTrackPeaksEvent = "track_peaks";
constexpr std::string_view kReadingStage = "reading the file";
constexpr std::string_view kReferenceWords = "reading and measuring the reference";
// The make run takes no memory figure: the tracks-at-a-time rule then goes by the cores alone.
constexpr std::uint64_t kNoMemoryFigure = 0;

MonotonicInstant monotonic_now() { return std::chrono::steady_clock::now(); }

// Seconds since the run started, when it did.
std::optional<double> seconds_since_start(const Model& model) {
  if (!model.make_started) return std::nullopt;
  return seconds_between(*model.make_started, monotonic_now());
}

// The run is over: the flag that refuses list edits goes, and its length is kept.
void end_making(Model& model) {
  model.making = false;
  model.last_make_seconds = seconds_since_start(model);
}

// The track a step of the run works on: still at its place in the list and still the same file. List
// edits are refused while masters are made, so this holds; checking it keeps a result from ever landing
// in another track should an edit slip past that rule.
Track* same_track(Model& model, std::size_t index, const std::filesystem::path& path) {
  if (index >= model.tracks.size() || !same_path(model.tracks[index].path, path)) return nullptr;
  return &model.tracks[index];
}

// The self-test's hold on a make: while it has the reads slowed down (its read delay stands), a track of the
// make waits, "reading", before its file is read, until the delay is set back to 0 or a stop is asked. The
// self-test photographs and questions the making state while it stands, and a make that ended first on a
// fast or a busy machine would leave it nothing to look at. The delay is never set outside the self-test.
constexpr auto kSelfTestHoldPoll = std::chrono::milliseconds{20};
// Beyond any step of the self-test: a page that died with its delay set does not hold the make for ever.
constexpr auto kSelfTestHoldBound = std::chrono::seconds{900};

void wait_while_the_self_test_holds_reads(AppState& state) {
  const MonotonicInstant until = monotonic_now() + kSelfTestHoldBound;
  while (load_read_delay_ms() != 0 && monotonic_now() < until) {
    if (state.lock()->stop_asked) return;
    std::this_thread::sleep_for(kSelfTestHoldPoll);
  }
}

// What a whole-file read leaves once its audio is let go.
// A track the run gives up on, with the words its row shows.
void fail_track(AppState& state, std::size_t index, const std::filesystem::path& path, std::string words) {
  auto guard = state.lock();
  if (Track* track = same_track(*guard, index, path)) {
    track->state = TrackState::Failed;
    track->error = std::move(words);
    track->progress.reset();
    track->started_at.reset();
  }
}

// The guard of the worker "make": whatever the body was doing, the run ends and the tracks it was
// making fail; queued tracks stay queued.
void clear_after_make_panic(const AppHandle& app, const std::string& message) {
  {
    auto guard = app.state->lock();
    Model& model = *guard;
    end_making(model);
    model.busy_words.reset();
    for (Track& track : model.tracks) {
      if (track.state != TrackState::Reading && track.state != TrackState::Analysing) continue;
      track.state = TrackState::Failed;
      track.error =
          fmt::format("this track was not made: making the masters stopped on a bug in Brindlow ({})", message);
      track.progress.reset();
      track.started_at.reset();
    }
    model.error = fmt::format("making the masters stopped on a bug in Brindlow ({})", message);
  }
  emit_readout(app);
}

// One step of the make pool: track `index` from "reading" to "done" or "failed". A panic inside fails the
// track alone and the worker goes on.
// A track that cannot fit in the memory available, as the run began (`refusal`) or as it starts now beside
// the tracks under way, fails with its refusal, its file never read.
void make_one_track(AppState& state, const Settings& target, std::size_t index,
                    std::optional<std::uint64_t> forced_panic, RunMemory& memory, MonotonicInstant pool_start,
                    const MakeBusy& busy, const MakePeaks& peaks) {
  std::filesystem::path path;
  {
    auto guard = state.lock();
    if (index >= guard->tracks.size()) return;
    Track& track = guard->tracks[index];
    path = track.path;
    const MonotonicInstant now = monotonic_now();
    track.state = TrackState::Reading;
    track.started_at = now;
    track.began_s = seconds_between(pool_start, now);
    track.ended_s.reset();
    track.stage = kReadingStage;
  }
  busy();

  try {
    if (forced_panic == index) {
      panic(fmt::format("{}={}: this track's analysis panicked on purpose", kPanicTrackVariable, index));
    }
    wait_while_the_self_test_holds_reads(state);
    std::optional<std::string> refused = memory.refusal(index);
    FrameAllowance allowance;
    if (!refused) {
      if (auto fits = memory.begin(index, RunPhase::Making); fits) {
        allowance = std::move(*fits);
      } else {
        refused = std::move(fits.error());
      }
    }
    if (refused) {
      fail_track(state, index, path, *refused);
      busy();
    } else {
      analyse_track(state, target, index, busy, peaks, allowance);
      memory.end(index);
    }
  } catch (...) {
    memory.end(index);
    const std::string message = panic_message(std::current_exception());
    const std::string sentence = track_failure_sentence(std::current_exception());
    {
      auto guard = state.lock();
      if (Track* track = same_track(*guard, index, path)) {
        track->state = TrackState::Failed;
        track->error = sentence;
        track->progress.reset();
        track->started_at.reset();
        track->ended_s = seconds_between(pool_start, monotonic_now());
      }
    }
    // Running out of memory is no bug: the track's sentence says all there is, and a headless run prints it alone.
    if (sentence != kOutOfMemory) log_event("queue", fmt::format("track {} panicked: {}", index + 1, message));
    busy();
    return;
  }

  auto guard = state.lock();
  if (Track* track = same_track(*guard, index, path)) track->ended_s = seconds_between(pool_start, monotonic_now());
}

// The tracks of the list as the memory check reads them.
std::vector<TrackToFit> tracks_to_fit(const Model& model) {
  std::vector<TrackToFit> tracks;
  for (const Track& track : model.tracks) tracks.push_back(TrackToFit{display_text(track.path.filename()), track.path});
  return tracks;
}

// The reference is measured before any track is read, its buffers gone before the first: it is refused from its
// header when it cannot fit with the holes it leaves beside the run's tracks.
std::expected<Analysis, std::string> measure_reference_that_fits(const AppHandle& app,
                                                                 const std::filesystem::path& reference,
                                                                 std::uint64_t workers) {
  std::vector<TrackToFit> tracks;
  {
    auto guard = app.state->lock();
    tracks = tracks_to_fit(*guard);
  }
  const std::optional<std::uint64_t> available = available_memory();
  const std::expected<AudioHeader, std::string> header = read_audio_header(reference);
  if (!available || !header) return analyse_reference(reference, app_executor());
  const std::uint64_t run = run_memory_need(tracks, MasteringPath::Make, pool_worker_count(workers, tracks.size()));
  const std::expected<FrameAllowance, std::string> allowance =
      reference_allowance(display_text(reference.filename()), *header, room_beside_reference(*available, run, *header));
  if (!allowance) return std::unexpected(allowance.error());
  return analyse_reference(reference, app_executor(), *allowance);
}

}  // namespace

std::string stop_answer_json(const StopAnswer& answer) {
  static constexpr auto kFields = std::to_array<JsonField<StopAnswer>>({
      json_field<&StopAnswer::running>("running"),
      json_field<&StopAnswer::queued>("queued"),
      json_field<&StopAnswer::made>("made"),
  });
  return fields_json(answer, kFields);
}

std::optional<std::uint64_t> panic_track_from_env() {
  const std::optional<std::string> text = variable_given(kPanicTrackVariable);
  if (!text) return std::nullopt;
  // The same rule as the tracks-at-a-time override: a whole number, white space and one '+' allowed.
  return parse_jobs_value(*text);
}

std::expected<void, std::string> make_release(const AppHandle& app) {
  MakeRequest request;
  {
    auto guard = app.state->lock();
    Model& model = *guard;
    if (std::optional<std::string> blocked = edit_blocker(summarise_list(model))) {
      return std::unexpected(std::move(*blocked));
    }
    if (std::optional<std::string> blocked = make_blocker(summarise_list(model))) {
      return std::unexpected(std::move(*blocked));
    }
    if (model.reference && !model.reference->analysis && model.target_mode != TargetMode::Profile) {
      request.reference_path = model.reference->path;
    } else {
      std::expected<Settings, std::string> target = missing_target_words(model);
      if (!target) return std::unexpected(std::move(target.error()));
      request.target = std::move(*target);
    }

    model.stop_asked = false;
    model.making = true;
    model.queue_note.clear();
    model.made_count = 0;
    model.make_started = monotonic_now();
    model.last_make_seconds.reset();
    model.error.reset();
    model.loaded.reset();
    model.change_counter += 1;
    // The analysis, held audio, saved selection, source figures and the user's adjustments stay: they
    // belong to the file, not to the target.
    for (Track& track : model.tracks) {
      track.state = TrackState::Queued;
      track.made_master.reset();
      track.target.reset();
      track.source_rate.reset();
      track.predicted_lufs.reset();
      track.master_waveform.reset();
      track.landed_lufs.reset();
      track.export_gain_db.reset();
      track.error.reset();
      track.provisional = false;
    }
  }
  emit_readout(app);
  spawn_worker(
      "make", [app, request = std::move(request)] { make_job(app, request); },
      [app](const std::string& message) { clear_after_make_panic(app, message); });
  return {};
}

StopAnswer stop_release(const AppHandle& app) {
  StopAnswer answer;
  {
    auto guard = app.state->lock();
    guard->stop_asked = true;
    for (const Track& track : guard->tracks) {
      if (track.state == TrackState::Reading || track.state == TrackState::Analysing) answer.running += 1;
      if (track.state == TrackState::Queued) answer.queued += 1;
    }
    answer.made = guard->made_count;
  }
  emit_readout(app);
  return answer;
}

void make_job(const AppHandle& app, const MakeRequest& request) {
  panic_if_asked("make");

  std::string how_many;
  std::uint64_t workers = 0;
  {
    auto guard = app.state->lock();
    how_many = describe_tracks_at_a_time(*guard);
    workers = tracks_at_a_time(guard->jobs, guard->tracks.size(), available_cores(), kNoMemoryFigure);
  }
  log_event("queue", how_many);

  std::optional<Settings> target = request.target;
  if (!target) {
    const std::filesystem::path reference_path = request.reference_path.value_or(std::filesystem::path{});
    start_ticker(app, std::string(kReferenceWords));
    std::expected<Analysis, std::string> measured = measure_reference_that_fits(app, reference_path, workers);
    std::optional<std::string> stopped;
    {
      auto guard = app.state->lock();
      Model& model = *guard;
      if (measured) {
        // A reference changed while it was measured keeps no measurement of another file.
        if (model.reference && same_path(model.reference->path, reference_path)) {
          model.reference->analysis = std::move(*measured);
        }
        std::expected<Settings, std::string> built = missing_target_words(model);
        if (built) {
          target = std::move(*built);
        } else {
          stopped = std::move(built.error());
        }
      } else {
        stopped = fmt::format("reference: {}", measured.error());
      }
      if (stopped) {
        end_making(model);
        model.busy_words.reset();
        model.error = std::move(stopped);
      }
    }
    if (!target) {
      emit_readout(app);
      return;
    }
  }

  const MakeBusy busy = [&app] {
    std::string words = making_words(*app.state->lock());
    start_ticker(app, std::move(words));
  };
  const MakePeaks peaks = [&app](std::size_t index, std::string_view kind, const WaveformOverview& overview,
                                 std::uint64_t frames) { emit_track_peaks(app, index, kind, overview, frames); };
  make_tracks(*app.state, *target, workers, busy, peaks);

  app.state->lock()->list_counter += 1;

  start_ticker(app, std::string(kChoosingLevelWords));
  start_scan(app);

  bool load_first = false;
  {
    auto guard = app.state->lock();
    load_first = guard->release_level && !guard->tracks.empty() && guard->tracks.front().made_master;
  }
  if (load_first) (void)start_load(app, 0);

  {
    auto guard = app.state->lock();
    Model& model = *guard;
    end_making(model);
    if (model.busy_words == kChoosingLevelWords) model.busy_words.reset();
    std::uint64_t made = 0;
    std::uint64_t left = 0;
    for (const Track& track : model.tracks) {
      if (track.made_master) {
        made += 1;
      } else if (track.state != TrackState::Failed) {
        left += 1;
      }
    }
    if (left > 0 && model.stop_asked) {
      const std::size_t tracks = model.tracks.size();
      model.queue_note =
          fmt::format("Stopped as you asked: {} of {} master{} made.", made, tracks, tracks == 1 ? "" : "s");
    }
  }
  emit_readout(app);
}

void make_tracks(AppState& state, const Settings& target, std::uint64_t workers, const MakeBusy& busy,
                 const MakePeaks& peaks, const MakeEnded& ended, RunMemory* run_memory) {
  std::vector<TrackToFit> tracks;
  {
    auto guard = state.lock();
    tracks = tracks_to_fit(*guard);
  }
  const std::size_t count = tracks.size();
  const MonotonicInstant pool_start = monotonic_now();
  const std::optional<std::uint64_t> forced_panic = panic_track_from_env();
  // Decided from the headers before the first track is read: what cannot fit beside the others made at once
  // and the masters kept until the export. Each track is counted again as it starts, with the same figure.
  std::optional<RunMemory> own_memory;
  if (!run_memory)
    own_memory.emplace(tracks, MasteringPath::Make, pool_worker_count(workers, count), available_memory());
  RunMemory& memory = run_memory ? *run_memory : *own_memory;
  track_pool(
      count, workers, [&state] { return state.lock()->stop_asked; },
      [&](std::size_t index) {
        make_one_track(state, target, index, forced_panic, memory, pool_start, busy, peaks);
        if (ended) ended(index);
      });
}

void analyse_track(AppState& state, const Settings& target, std::size_t index, const MakeBusy& busy,
                   const MakePeaks& peaks, const FrameAllowance& allowance) {
  std::filesystem::path path;
  {
    auto guard = state.lock();
    if (index >= guard->tracks.size()) return;
    path = guard->tracks[index].path;
  }

  std::expected<HeldPart, std::string> read = read_and_analyse_track(path, app_executor(), allowance);
  if (!read) {
    // Audio past what fits in memory is told in the allowance's own words: the file itself may be sound.
    const bool past_allowance = !allowance.beyond_most_frames.empty() && read.error() == allowance.beyond_most_frames;
    fail_track(state, index, path, past_allowance ? read.error() : read_failure_sentence(path, read.error()).words);
    busy();
    return;
  }
  HeldPart source = std::move(*read);

  Adjustments adjustments;
  {
    auto guard = state.lock();
    guard->file_reads += 1;
    Track* track = same_track(*guard, index, path);
    if (track == nullptr) return;
    track->state = TrackState::Analysing;
    track->stage.reset();
    adjustments = track->adjustments;
  }
  if (source.overview) peaks(index, kSourcePeaks, *source.overview, source.frames);

  const auto progress = std::make_shared<ProgressWord>(0);
  {
    auto guard = state.lock();
    guard->loaded.reset();
    if (Track* track = same_track(*guard, index, path)) track->progress = progress;
  }
  busy();

  const Settings settings = apply_adjustments(target, adjustments);
  const MonotonicInstant render_start = monotonic_now();
  std::expected<MasterResult, ChainError> rendered =
      render_track_master(source.audio, settings, progress.get(), app_executor());
  // The source's samples are not needed past the render; a long track's are worth letting go at once.
  source.audio = AudioBuffer{};
  if (!rendered) {
    fail_track(state, index, path, describe_chain_error(rendered.error()));
    busy();
    return;
  }

  std::shared_ptr<const LoudnessCurve> meter;
  std::shared_ptr<const WaveformOverview> overview;
  std::optional<double> loudness;
  {
    // Only the master's measurements stay in the model, never its samples.
    const AudioBuffer master = std::move(rendered->master);
    const MonotonicInstant meter_start = monotonic_now();
    meter = std::make_shared<const LoudnessCurve>(meter_data(master, app_executor()));
    const std::uint64_t master_frames = count_frames(master);
    const double audio_seconds =
        master.sample_rate > 0.0 ? static_cast<double>(master_frames) / master.sample_rate : 0.0;
    log_event("timing",
              fmt::format("meter measured in {:.2f} s (master, track {}, {:.1f} s of audio, {} frames)",
                          seconds_between(meter_start, monotonic_now()), index + 1, audio_seconds, meter->frames));
    overview = std::make_shared<const WaveformOverview>(waveform_overview(master));
    loudness = buffer_loudness(master);
  }

  {
    auto made = std::make_shared<const MadeMaster>(std::move(rendered->track));
    auto guard = state.lock();
    Model& model = *guard;
    Track* track = same_track(model, index, path);
    if (track == nullptr) return;
    track->master_waveform = MasterWaveform{made->plan, loudness, overview, meter};
    track->made_master = std::move(made);
    track->analysis_seconds = seconds_between(render_start, monotonic_now());
    track->target = target;
    track->source_rate = source.sample_rate;
    track->analysis = analysed_track(source);
    track->source_peaks = std::pair{source.analysis.sample_peak_dbfs, source.analysis.true_peak_dbtp};
    track->saved_selection = std::pair{source.loudest_part.start, source.loudest_part.end};
    track->state = TrackState::Done;
    track->progress.reset();
    track->started_at.reset();
    model.made_count += 1;
  }
  busy();

  std::shared_ptr<const WaveformOverview> master_overview;
  {
    auto guard = state.lock();
    if (Track* track = same_track(*guard, index, path); track != nullptr && track->master_waveform) {
      master_overview = track->master_waveform->overview;
    }
  }
  if (master_overview) peaks(index, kMasterPeaks, *master_overview, source.frames);
}

void emit_track_peaks(const AppHandle& app, std::size_t index, std::string_view kind, const WaveformOverview& overview,
                      std::uint64_t frames) {
  std::string path;
  {
    auto guard = app.state->lock();
    if (index < guard->tracks.size()) path = display_text(guard->tracks[index].path);
  }
  const Peaks peaks = reduce_overview(overview, frames, kTrackPeaksColumns);
  JsonWriter json;
  json.begin_object();
  json.key("index");
  json.integer(index);
  json.key("path");
  json.text(path);
  json.key("kind");
  json.text(kind);
  json.key("peaks");
  write_peaks(json, peaks);
  json.end_object();
  app.sink->emit(kTrackPeaksEvent, json.str());
}

void emit_every_track_peaks(const AppHandle& app) {
  struct Lane {
    std::size_t index;
    std::string_view kind;
    std::shared_ptr<const WaveformOverview> overview;
    std::uint64_t frames;
  };
  std::vector<Lane> lanes;
  {
    auto guard = app.state->lock();
    for (std::size_t i = 0; i < guard->tracks.size(); ++i) {
      const Track& track = guard->tracks[i];
      if (!track.analysis || !track.analysis->overview) continue;
      lanes.push_back({i, kSourcePeaks, track.analysis->overview, track.analysis->frames});
      if (track.master_waveform && track.master_waveform->overview)
        lanes.push_back({i, kMasterPeaks, track.master_waveform->overview, track.analysis->frames});
    }
  }
  for (const Lane& lane : lanes) emit_track_peaks(app, lane.index, lane.kind, *lane.overview, lane.frames);
}

}  // namespace morva

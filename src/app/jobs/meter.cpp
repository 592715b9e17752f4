#include "app/jobs/meter.hpp"

#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/jobs/waveforms.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/state.hpp"

namespace morva {
namespace {

using Clock = std::chrono::steady_clock;

// Each job carries the handle of the state that asked for it, so the one worker serves whichever state
// a request came from.
struct QueuedJob {
  AppHandle app;
  MeterJob job;
};

// Unbounded, first in first out; sending never waits. It lives as long as the process and so does its
// one worker, which nothing ends: a send always reaches it.
class MeterQueue {
 public:
  void send(QueuedJob job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  QueuedJob take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !jobs_.empty(); });
    QueuedJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedJob> jobs_;
};

// Never destroyed: the detached worker waits on it until the very end, so it must not be destroyed
// under it at exit.
MeterQueue& meter_queue() {
  static MeterQueue* const queue = new MeterQueue;
  return *queue;
}

Track* first_track_at(Model& model, const std::filesystem::path& path) {
  for (Track& track : model.tracks) {
    if (same_path(track.path, path)) return &track;
  }
  return nullptr;
}

// One job at a time, in the order asked; a job that panics costs only its own curve.
[[noreturn]] void meter_worker(MeterQueue& queue) {
  for (;;) {
    QueuedJob queued = queue.take();
    try {
      measure_meters(queued.app, std::move(queued.job));
    } catch (...) {
      log_untimed("meter", "a meter job panicked; the worker goes on");
    }
  }
}

void start_meter_worker() {
  static std::once_flag started;
  std::call_once(started, [] { spawn_detached([] { meter_worker(meter_queue()); }); });
}

// Gives the curve to the track whose master waveform carries this very overview (not an equal copy);
// false when no track does.
bool store_master_meter(const AppHandle& app, const std::shared_ptr<const WaveformOverview>& overview,
                        const std::shared_ptr<const LoudnessCurve>& meter) {
  auto guard = app.state->lock();
  for (Track& track : guard->tracks) {
    if (track.master_waveform && track.master_waveform->overview == overview) {
      track.master_waveform->meter = meter;
      return true;
    }
  }
  return false;
}

void measure_master(const AppHandle& app, MasterMeterJob job, std::chrono::milliseconds master_wait) {
  const std::shared_ptr<const WaveformOverview> overview = std::move(job.overview);
  // Held by this job alone: the model has let go of that master, so its curve has nowhere to go.
  if (!overview || overview.use_count() == 1) return;

  const auto t0 = Clock::now();
  std::shared_ptr<const LoudnessCurve> meter;
  double seconds = 0.0;
  double audio_seconds = 0.0;
  {
    const AudioBuffer audio = std::move(job.audio);
    try {
      meter = std::make_shared<const LoudnessCurve>(meter_data(audio, app_executor()));
    } catch (...) {
    }
    seconds = seconds_between(t0, Clock::now());
    audio_seconds = static_cast<double>(count_frames(audio)) / audio.sample_rate;
  }
  if (!meter) {
    log_untimed("meter", "the master's meter panicked; it is not shown");
    return;
  }

  // The job that asked may store its master after asking: wait for it, outside the lock.
  enum class Placed : std::uint8_t { Stored, Replaced, Late };
  const auto t1 = Clock::now();
  const Placed placed = [&] {
    for (;;) {
      if (store_master_meter(app, overview, meter)) return Placed::Stored;
      if (overview.use_count() == 1) return Placed::Replaced;
      if (Clock::now() - t1 >= master_wait) return Placed::Late;
      std::this_thread::sleep_for(kMasterMeterPoll);
    }
  }();

  std::string suffix;
  if (placed == Placed::Replaced) suffix = "; its master was replaced meanwhile, not kept";
  if (placed == Placed::Late) {
    suffix = fmt::format("; its master was not stored within {} s, not kept", kMasterMeterWait.count());
  }
  log_event("timing", fmt::format("meter measured in {:.2f} s (master, {:.1f} s of audio, {} frames){}", seconds,
                                  audio_seconds, meter->frames, suffix));
  if (placed == Placed::Stored) emit_waveforms(app);
}

void measure_source(const AppHandle& app, SourceMeterJob job) {
  enum class Outcome : std::uint8_t { Unfocused, Unreadable, Panicked, Measured };
  Outcome outcome = Outcome::Unfocused;
  {
    auto guard = app.state->lock();
    const Model& model = *guard;
    if (job.part && model.focused && *model.focused < model.tracks.size() &&
        same_path(model.tracks[*model.focused].path, job.path)) {
      outcome = Outcome::Measured;
    }
  }

  std::string error;
  std::shared_ptr<const LoudnessCurve> meter;
  double seconds = 0.0;
  double audio_seconds = 0.0;
  if (outcome == Outcome::Measured) {
    const auto t0 = Clock::now();
    std::optional<AudioBuffer> read;
    // A part that is the whole track already holds the audio; anything less means reading the file again.
    const auto whole = whole_track_audio(*job.part, read, app_executor());
    const AudioBuffer* audio = whole.value_or(nullptr);
    if (!whole) {
      outcome = Outcome::Unreadable;
      error = whole.error();
    }
    if (outcome == Outcome::Measured) {
      try {
        meter = std::make_shared<const LoudnessCurve>(meter_data(*audio, app_executor()));
      } catch (...) {
        outcome = Outcome::Panicked;
      }
      seconds = seconds_between(t0, Clock::now());
      audio_seconds = static_cast<double>(count_frames(*audio)) / job.part->sample_rate;
    }
  }
  job.part.reset();

  {
    auto guard = app.state->lock();
    if (Track* track = first_track_at(*guard, job.path)) {
      track->meter_pending = false;
      if (meter) track->source_meter = meter;
    }
  }

  switch (outcome) {
    case Outcome::Unfocused:
      return;
    case Outcome::Unreadable:
      log_untimed("meter", fmt::format("the source's meter was not measured: {}", error));
      return;
    case Outcome::Panicked:
      log_untimed("meter", "the source's meter panicked; it is not shown");
      return;
    case Outcome::Measured:
      log_event("timing", fmt::format("meter measured in {:.2f} s (source, {:.1f} s of audio, {} frames)", seconds,
                                      audio_seconds, meter->frames));
      emit_waveforms(app);
      return;
  }
}

}  // namespace

void request_master_meter(const AppHandle& app, std::shared_ptr<const WaveformOverview> overview,
                          AudioBuffer master_audio) {
  start_meter_worker();
  meter_queue().send({app, MasterMeterJob{std::move(overview), std::move(master_audio)}});
}

void request_source_meter(const AppHandle& app, std::shared_ptr<const HeldPart> part) {
  if (!part) return;
  const std::filesystem::path path = part->path;
  {
    auto guard = app.state->lock();
    Track* track = first_track_at(*guard, path);
    // Measured once per track: a curve already there or one on its way makes a new request moot.
    if (track == nullptr || track->source_meter || track->meter_pending) return;
    track->meter_pending = true;
  }
  start_meter_worker();
  meter_queue().send({app, SourceMeterJob{std::move(part), path}});
}

void measure_meters(const AppHandle& app, MeterJob job, std::chrono::milliseconds master_wait) {
  if (auto* master = std::get_if<MasterMeterJob>(&job)) {
    measure_master(app, std::move(*master), master_wait);
  } else {
    measure_source(app, std::move(std::get<SourceMeterJob>(job)));
  }
}

}  // namespace morva

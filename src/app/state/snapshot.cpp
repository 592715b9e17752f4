/*
 * Builds the view snapshot (a Readout) from the Model and sends it as JSON text. build_readout
 * fills its keys group by group, and the disabled reason comes last because it reads the busy keys
 * already filled and the list summary taken once for the build. readout_text holds the state lock
 * only to raise readout_seq (when asked) and to build; the guard is released before the JSON is
 * written. emit_readout raises the sequence and hands the text to the sink, while readout_answer
 * builds the same text without raising it. end_busy and end_loading each change one field under
 * their own hold and release it before emitting, so none of these may be called with the lock
 * held.
 */
#include "app/state/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "app/engine/text.hpp"
#include "app/engine/tracks.hpp"
#include "app/engine/tracks_at_a_time.hpp"
#include "app/state/list_summary.hpp"
#include "app/state/model.hpp"
#include "app/state/self_test_switches.hpp"
#include "app/state/state.hpp"
#include "core/chain/progress.hpp"

namespace morva {
namespace {

// The tracks-at-a-time rule is asked without a memory figure.
constexpr std::uint64_t kUnknownMemory = 0;

// Only the Reading and Analysing states count as running; every other state does not.
bool is_running(const Track& track) {
  return track.state == TrackState::Reading || track.state == TrackState::Analysing;
}

std::uint64_t running_count(const Model& model) {
  return static_cast<std::uint64_t>(std::count_if(model.tracks.begin(), model.tracks.end(), is_running));
}

// The suffix is empty only for exactly one, so zero reads as "0 tracks".
std::string_view plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// busy, busy_what, busy_seconds.
void fill_busy_keys(Readout& r, const Model& model) {
  // busy follows the stored busy words alone, not the make run.
  r.busy = model.busy_words.has_value();
  // While a make run has running tracks, the per-track making words replace the stored busy words;
  // since busy comes from busy_words alone, these words can be present while busy is false.
  if (model.making && running_count(model) > 0) {
    r.busy_what = making_words(model);
  } else {
    r.busy_what = model.busy_words.value_or(std::string{});
  }
  // Elapsed time is measured only while busy; otherwise it is 0, so an old busy_since is never
  // shown.
  r.busy_seconds = r.busy ? seconds_between(model.busy_since, std::chrono::steady_clock::now()) : 0.0;
}

// busy_stage, busy_fraction, busy_pass: the progress word of the work on the loaded track.
void fill_progress_keys(Readout& r, const Model& model) {
  // Without a loaded track or a progress handle on it, the three progress keys keep the Readout's
  // defaults.
  if (!model.loaded || model.loaded->progress == nullptr) return;
  const ProgressReading reading = read_progress(*model.loaded->progress);
  r.busy_stage = std::string{reading.stage};
  r.busy_fraction = reading.fraction;
  r.busy_pass = reading.pass;
}

// making, made, running, jobs, jobs_words, stop_requested, the notes and the queue's time.
void fill_job_keys(Readout& r, const Model& model) {
  r.making = model.making;
  r.made = model.made_count;
  r.stop_requested = model.stop_asked;
  r.queue_note = model.queue_note;
  r.add_note = model.add_note;

  const std::uint64_t running = running_count(model);
  const std::uint64_t tracks = model.tracks.size();
  // The queue time and estimate are set only once a make run has started: the stored
  // last_make_seconds when there is one, else the time elapsed so far.
  if (model.make_started) {
    r.queue_seconds = model.last_make_seconds ? *model.last_make_seconds
                                              : seconds_between(*model.make_started, std::chrono::steady_clock::now());
    const std::uint64_t made = r.made;
    // After a stop request only the tracks still running are left; otherwise it is every track not
    // yet made, held at 0 when more were made than the list now holds.
    const std::uint64_t left = model.stop_asked ? running : (tracks > made ? tracks - made : 0);
    // The mean time per made track times the tracks left.
    if (made > 0 && left > 0) {
      r.queue_remaining_s = static_cast<double>(left) * r.queue_seconds / static_cast<double>(made);
    }
  }
  r.running = running;
  const std::uint64_t cores = available_cores();
  // The count actually used is asked without a memory figure, the same way the words below are
  // built.
  r.jobs = tracks_at_a_time(model.jobs, tracks, cores, kUnknownMemory);
  r.jobs_words = describe_tracks_at_a_time(model.jobs, jobs_from_env(), tracks, cores);
}

// The inner scope ends the guard before readout_json runs, so only the sequence raise and the
// build hold the lock.
std::string readout_text(AppState& state, bool raise_seq) {
  Readout readout;
  {
    auto guard = state.lock();
    if (raise_seq) ++guard->readout_seq;
    readout = build_readout(*guard);
  }
  return readout_json(readout);
}

}  // namespace

// One pass counts the running tracks and remembers the first; positions shown are one-based.
// Example: tracks at indices 1 and 2 running in a list of 3 give "2 of 3 tracks running"; only
// index 1 reading at a stage gives "track 2 of 3: " plus that stage. An analysing track never
// shows its stage.
std::string making_words(const Model& model) {
  const std::uint64_t total = model.tracks.size();
  std::uint64_t running = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < model.tracks.size(); ++i) {
    if (!is_running(model.tracks[i])) continue;
    if (running == 0) first = i;
    ++running;
  }
  if (running == 0) return "every track made — finishing";
  if (running == 1) {
    const Track& track = model.tracks[first];
    if (track.stage && track.state == TrackState::Reading) {
      return fmt::format("track {} of {}: {}", first + 1, total, *track.stage);
    }
    return fmt::format("track {} of {}", first + 1, total);
  }
  return fmt::format("{} of {} tracks running", running, total);
}

// The explanation is chosen in order: an environment value first, then the user's setting, else
// the cores rule spelled out; n is the count tracks_at_a_time actually answers.
std::string describe_tracks_at_a_time(std::optional<std::uint64_t> jobs, std::optional<std::uint64_t> env_jobs,
                                      std::uint64_t tracks, std::uint64_t cores) {
  const std::uint64_t n = tracks_at_a_time(jobs, tracks, cores, kUnknownMemory);
  const std::uint64_t rule = jobs_default(cores, kUnknownMemory);
  std::string text;
  if (env_jobs) {
    text = fmt::format("{} track{} at a time ({}={}; the machine's rule would say {})", n, plural(n), kJobsVariable,
                       *env_jobs, rule);
  } else if (jobs) {
    text = fmt::format("{} track{} at a time (your setting; the machine's rule would say {})", n, plural(n), rule);
  } else {
    // The rule's memory figure is not measured: it stands at its floor, and the words say so rather than give it
    // as something the memory allows.
    text = fmt::format("{} track{} at a time ({}% of {} cores: {}; memory not measured, so {})", n, plural(n),
                       kJobsCoresPercent, cores, jobs_by_cores(cores), jobs_by_memory(kUnknownMemory));
  }
  // base is the user's setting or else the rule; when n falls below it, the list's size is added
  // inside the closing parenthesis, e.g. "...; the list has 2 tracks)". The ends_with check keeps
  // the clause from being appended to text without one.
  const std::uint64_t base = jobs.value_or(rule);
  if (n < base && text.ends_with(')')) {
    text.pop_back();
    text += fmt::format("; the list has {} track{})", tracks, plural(tracks));
  }
  return text;
}

std::string describe_tracks_at_a_time(const Model& model) {
  return describe_tracks_at_a_time(model.jobs, jobs_from_env(), model.tracks.size(), available_cores());
}

// fill_busy_keys must run before disabled_reason, which reads r.busy and r.busy_what; the one
// summary feeds both the summary keys and the disabled reason.
Readout build_readout(const Model& model) {
  Readout r;
  fill_busy_keys(r, model);
  r.error = model.error;
  r.exporting = model.exporting;
  r.loading = model.loading;
  r.seq = model.readout_seq;

  fill_track_keys(r, model);
  fill_job_keys(r, model);

  const ListSummary summary = summarise_list(model);
  fill_summary_keys(r, summary);

  fill_target_keys(r, model);
  fill_view_keys(r, model);
  fill_progress_keys(r, model);
  r.disabled_reason = disabled_reason(summary, model.loaded.has_value(), r.busy, r.busy_what);
  fill_self_test_readout_keys(r);
  return r;
}

// The sequence is raised on every emit, whether or not a sink is there to take it.
void emit_readout(const AppHandle& app) {
  std::string json = readout_text(*app.state, true);
  // A window that cannot take the event misses nothing for long: the next snapshot is whole.
  if (app.sink != nullptr) app.sink->emit("readout", json);
}

// busy_words is reset in its own hold, released before emit_readout takes the lock again.
void end_busy(const AppHandle& app) {
  {
    auto guard = app.state->lock();
    guard->busy_words.reset();
  }
  emit_readout(app);
}

// The loading flag is cleared first; with also_end_busy the busy words are cleared too, and either
// way exactly one snapshot is emitted.
void end_loading(const AppHandle& app, bool also_end_busy) {
  {
    auto guard = app.state->lock();
    guard->loading = false;
  }
  if (also_end_busy) {
    end_busy(app);
  } else {
    emit_readout(app);
  }
}

// Passing false leaves readout_seq as it is, so this answer carries the number of the last emitted
// snapshot.
std::string readout_answer(AppState& state) { return readout_text(state, false); }

}  // namespace morva

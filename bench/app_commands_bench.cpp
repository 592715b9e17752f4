// The application's slow commands on the generated 5-minute 44.1 kHz stereo track (written once as a
// 24-bit WAV), sent through the command dispatcher with the arguments the pages send, as the window sends
// them: make and load of one track, apply of a loudness change, apply of a band change, verify.
//
// Each timing runs on the wall clock from the command's call until the application's own state says the
// work is over (the task's answer, or the model settled for make and load), since the jobs run on the
// application's threads and not on the benchmark's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/commands.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/jobs/load.hpp"
#include "app/engine/process_heap.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state.hpp"
#include "support/track.hpp"
#include "support/track_file.hpp"

namespace {

using namespace morva;
using nlohmann::json;

constexpr double kSampleRate = 44100.0;
// Far beyond any working build's time for one command on a loaded machine; reaching it stops the run.
constexpr std::chrono::minutes kGiveUp{10};
constexpr std::chrono::milliseconds kRecheck{50};

// The application's process sets its heap up before anything else; the benchmark's process does the same.
const bool heap_prepared = (prepare_process_heap(), true);

// The track as a 24-bit WAV, written once and removed at exit.
const bench::TrackFile& scratch() {
  static const bench::TrackFile made("morva-commands-bench", bench::five_minute_track(kSampleRate));
  return made;
}

// Counts the events the application sends and wakes the waiter at each; the events themselves are not kept.
class WakingSink : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {
    {
      std::lock_guard lock(mutex_);
      ++events_;
    }
    changed_.notify_all();
  }
  // Waits until `done` holds, asked again after every event. `done` may take the state's lock: the sink's
  // lock is not held while it is asked, so a worker that emits under the state's lock cannot deadlock.
  void wait_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    for (;;) {
      const std::uint64_t seen = count();
      if (done()) return;
      std::unique_lock lock(mutex_);
      // The events counted before the question was asked: one sent since then ends the wait at once. The
      // bound only guards a change of state that no event follows.
      changed_.wait_for(lock, kRecheck, [&] { return events_ != seen; });
      if (std::chrono::steady_clock::now() > give_up) {
        std::fputs("app_commands_bench: gave up waiting for the application\n", stderr);
        std::abort();
      }
    }
  }

 private:
  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t events_ = 0;
};

// One application: its state and sink last until the process ends, as the real program's do, since the
// workers are detached and may send a last event after the benchmark has seen what it waited for.
struct App {
  AppState state{new_model()};
  WakingSink sink;
  AppHandle handle{&state, &sink, nullptr};
};

App& new_app() {
  static std::vector<std::unique_ptr<App>> apps;
  install_load_job();
  return *apps.emplace_back(std::make_unique<App>());
}

const Dispatcher& commands() {
  static const Dispatcher dispatcher = make_command_dispatcher();
  return dispatcher;
}

// Sends one command and waits for its answer; a refusal stops the run, for a time of a refusal is no
// time of the work.
void send(App& app, std::string_view name, const json& arguments) {
  const Answer answer = commands().answer(app.handle, name, arguments);
  if (const auto* refusal = std::get_if<CommandError>(&answer)) {
    std::fprintf(stderr, "app_commands_bench: %.*s refused: %s\n", static_cast<int>(name.size()), name.data(),
                 refusal->sentence.c_str());
    std::abort();
  }
}

// The masters are made and the focused track's selection is loaded.
bool made_and_loaded(const Model& model) {
  return !model.making && !model.loading && model.loaded && model.loaded->master;
}

// Nothing of the application runs any more: the meter curves measured after the make, and after an apply
// the master's, are in as well.
bool quiet(const Model& model) {
  if (!made_and_loaded(model)) return false;
  for (const Track& track : model.tracks) {
    if (track.meter_pending) return false;
    if (track.master_waveform && !track.master_waveform->meter) return false;
  }
  return true;
}

void wait_quiet(App& app) {
  app.sink.wait_until([&] { return quiet(*app.state.lock()); });
}

template <class F>
double seconds_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the window sends to make a release of the track on the streaming profile; the work goes on after.
void add_and_make(App& app) {
  send(app, "set_profile", {{"name", "streaming"}});
  send(app, "add_tracks", {{"paths", {scratch().track.string()}}});
  send(app, "make_release", json::object());
}

// One application with the track added, made and loaded, shared by the benchmarks of the commands that
// follow a make; each returns it with nothing left running.
App& made_app() {
  static App& app = [] -> App& {
    App& made = new_app();
    add_and_make(made);
    wait_quiet(made);
    return made;
  }();
  return app;
}

// Three single rounds, reported one by one with their least and median, as the machine may be shared.
void rounds(benchmark::internal::Benchmark* bench) {
  bench->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
  bench->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::ranges::min_element(v); });
}

void BM_AppCommandsMakeAndLoad(benchmark::State& state) {
  scratch();
  for (auto _ : state) {
    App& app = new_app();
    state.SetIterationTime(seconds_of([&] {
      add_and_make(app);
      app.sink.wait_until([&] { return made_and_loaded(*app.state.lock()); });
    }));
    // The meter curves come after the load; they finish untimed so the next round starts on a quiet machine.
    wait_quiet(app);
  }
}
BENCHMARK(BM_AppCommandsMakeAndLoad)->Apply(rounds);

json controls(double loudness_db, double low_db) {
  return {{"controls", {{"loudness_db", loudness_db}, {"low_db", low_db}, {"mid_db", 0.0}, {"high_db", 0.0}}}};
}

// Each round applies a value other than the one before, so every apply is a change.
void apply_rounds(benchmark::State& state, const std::function<json(bool)>& change) {
  App& app = made_app();
  static bool other = false;
  for (auto _ : state) {
    other = !other;
    state.SetIterationTime(seconds_of([&] { send(app, "apply", change(other)); }));
    wait_quiet(app);
  }
}

void BM_AppCommandsApplyLoudness(benchmark::State& state) {
  apply_rounds(state, [](bool other) { return controls(other ? -1.0 : -2.0, 0.0); });
}
BENCHMARK(BM_AppCommandsApplyLoudness)->Apply(rounds);

void BM_AppCommandsApplyBand(benchmark::State& state) {
  apply_rounds(state, [](bool other) { return controls(0.0, other ? 1.5 : 3.0); });
}
BENCHMARK(BM_AppCommandsApplyBand)->Apply(rounds);

void BM_AppCommandsVerify(benchmark::State& state) {
  App& app = made_app();
  for (auto _ : state) state.SetIterationTime(seconds_of([&] { send(app, "verify", json::object()); }));
}
BENCHMARK(BM_AppCommandsVerify)->Apply(rounds);

}  // namespace

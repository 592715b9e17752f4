// Writing one track's deliveries from the generated 5-minute 44.1 kHz stereo track: the default rows in
// WAV, AIFF and FLAC, without and with the MP3, on one thread and on a pool of the argument's threads. The
// plan is made once; each iteration renders, measures, delivers and writes everything into a scratch folder.
// On one thread the time between progress events is reported beside the whole, in milliseconds per call, to
// show where it goes (on more the pieces overlap and the events come in bursts).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/engine/deliveries.hpp"
#include "app/jobs/thread_pool.hpp"
#include "core/chain/master.hpp"
#include "support/track.hpp"

namespace {

using namespace morva;
namespace fs = std::filesystem;

// A profile-like target with the processing stages a release usually has on.
const Plan& track_plan() {
  static const std::unique_ptr<Plan> plan = [] {
    Settings settings;
    settings.band_share_db = std::array<double, 3>{-2.5, -5.0, -9.0};
    settings.low_band_width_db = -15.0;
    settings.top_ratio_db = -12.0;
    settings.lufs_i = -10.0;
    settings.ceiling_dbtp = -1.0;
    settings.shave_peaks = true;
    settings.clip_peaks = true;
    return std::make_unique<Plan>(master_track_quietly(bench::five_minute_track(), settings, 3.0)->track.plan);
  }();
  return *plan;
}

// What a phase is called in the counters: the event that opened it.
std::string phase_of(const DeliveryProgress& event) {
  if (const auto* step = std::get_if<DeliveryStepEvent>(&event)) return step->name;
  if (const auto* file = std::get_if<DeliveryFile>(&event)) {
    const auto dot = file->name.rfind('.');
    return "write " + file->name.substr(dot + 1);
  }
  return "cover";
}

void write_track(benchmark::State& state, bool mp3) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  InlineExecutor one_thread;
  ThreadPool pool(threads);
  Executor& executor = threads == 1 ? static_cast<Executor&>(one_thread) : pool;
  const AudioBuffer& source = bench::five_minute_track();
  const Plan& plan = track_plan();
  std::string pattern = (fs::temp_directory_path() / "morva-deliveries-bench-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  const TrackDelivery delivery{folder,
                               "Bench master",
                               default_rows(),
                               {Container::Wav, Container::Aiff, Container::Flac},
                               std::nullopt,
                               std::nullopt,
                               mp3,
                               FileCreation::NewOnly};  // as an export writes: side by side when given threads

  using Clock = std::chrono::steady_clock;
  std::map<std::string, double> phase_ms;
  std::string phase;
  Clock::time_point phase_started;
  const auto close_phase = [&] {
    if (!phase.empty())
      phase_ms[phase] += std::chrono::duration<double, std::milli>(Clock::now() - phase_started).count();
  };
  const auto progress = [&](const DeliveryProgress& event) {
    close_phase();
    phase = phase_of(event);
    phase_started = Clock::now();
  };
  for (auto _ : state) {
    state.PauseTiming();
    for (const fs::directory_entry& file : fs::directory_iterator(folder)) fs::remove(file.path());
    state.ResumeTiming();
    auto report = write_deliveries(source, plan, 16, delivery, progress, executor);
    close_phase();
    phase.clear();
    if (!report) {
      state.SkipWithError(report.error().c_str());
      break;
    }
    if (report->mp3) state.counters["mp3 tries"] = report->mp3->tries;
    benchmark::DoNotOptimize(report);
  }
  if (threads == 1) {
    for (const auto& [name, ms] : phase_ms)
      state.counters[name + " ms"] = benchmark::Counter(ms / static_cast<double>(state.iterations()));
  }
  fs::remove_all(folder);
}

void BM_WriteDeliveriesDefaultRows(benchmark::State& state) { write_track(state, false); }
BENCHMARK(BM_WriteDeliveriesDefaultRows)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WriteDeliveriesDefaultRowsWithMp3(benchmark::State& state) { write_track(state, true); }
// The MP3 alone takes LAME tens of seconds (see BM_EncodeMp3Stereo5min), up to three times: one run.
BENCHMARK(BM_WriteDeliveriesDefaultRowsWithMp3)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

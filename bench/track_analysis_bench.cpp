/*
 * Times track analysis of the shared generated 5-minute track on one thread and on the
 * application's pool, the loudest-part search on the pool, and reading and analysing that track
 * from a 24-bit WAV. Every benchmark reports real time, since the pool's work runs off the timing
 * thread and that thread's CPU time alone would miss it.
 */
#include <benchmark/benchmark.h>

#include "app/engine/tracks.hpp"
#include "app/jobs/thread_pool.hpp"
#include "core/analysis/analysis.hpp"
#include "core/analysis/waveform.hpp"
#include "support/track.hpp"
#include "support/track_file.hpp"

namespace morva {
namespace {

void BM_Analyse(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  for (auto _ : state) benchmark::DoNotOptimize(analyse(track, one_thread_executor()));
  state.SetLabel("one thread");
}
BENCHMARK(BM_Analyse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyseOnThePool(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  for (auto _ : state) benchmark::DoNotOptimize(analyse(track, app_executor()));
  state.SetLabel("the application's pool");
}
BENCHMARK(BM_AnalyseOnThePool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoudestPartOnThePool(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  for (auto _ : state) benchmark::DoNotOptimize(find_loudest_part(track, app_executor()));
}
BENCHMARK(BM_LoudestPartOnThePool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole measurement of a track read from a file: decoding, analysis, overview and loudest part.
void BM_ReadAndAnalyseTrack(benchmark::State& state) {
  // Written once before the loop, so only reading and analysis are timed; its scratch folder goes
  // when this function returns.
  const bench::TrackFile file("morva-track-analysis-bench", bench::five_minute_track());
  // Arg 1 picks the one-thread executor, any other value the pool.
  Executor& executor = state.range(0) == 1 ? one_thread_executor() : app_executor();
  for (auto _ : state) benchmark::DoNotOptimize(read_and_analyse_track(file.track, executor));
  state.SetLabel(state.range(0) == 1 ? "one thread" : "the application's pool");
}
BENCHMARK(BM_ReadAndAnalyseTrack)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morva

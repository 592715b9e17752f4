#include <benchmark/benchmark.h>

#include "core/analysis/analysis.hpp"
#include "support/track.hpp"

namespace morva {
namespace {

void BM_Analyse(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  for (auto _ : state) benchmark::DoNotOptimize(analyse(track));
}
BENCHMARK(BM_Analyse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

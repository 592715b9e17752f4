/*
 * Times two preparations of the shared five-minute track for the pages: interleaving a 30-second
 * selection to 32-bit floats, and computing the meter data of the whole track.
 */
#include <benchmark/benchmark.h>

#include "app/engine/previews.hpp"
#include "app/engine/tracks.hpp"
#include "support/track.hpp"

namespace morva {
namespace {

// Packing a 30-second selection for the pages.
void BM_InterleaveF32(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  // Frames 2,646,000 to 3,969,000, which is 1,323,000 frames counted as items per iteration.
  const std::uint64_t start = 60 * 44100, end = 90 * 44100;
  for (auto _ : state) benchmark::DoNotOptimize(interleave_f32(track.channels, start, end));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (end - start)));
}
BENCHMARK(BM_InterleaveF32)->Unit(benchmark::kMillisecond);

void BM_MeterData(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  for (auto _ : state) benchmark::DoNotOptimize(meter_data(track));
}
BENCHMARK(BM_MeterData)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

// The look-ahead limiter over the generated 5-minute 44.1 kHz stereo track, in one-second blocks as the
// chain feeds it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/dsp/limiter.hpp"
#include "core/units.hpp"
#include "support/track.hpp"

namespace {

using namespace morva;

constexpr double kCeilingDbtp = -1.0;
constexpr double kLookaheadMs = 3.0;
// Loud enough that the limiter works through most of the track.
constexpr double kDriveDb = 9.0;

void run_limiter(benchmark::State& state, bool traced) {
  const AudioBuffer& track = bench::five_minute_track();
  const std::size_t frames = track.channels[0].size();
  const std::size_t block = static_cast<std::size_t>(track.sample_rate);
  std::vector<std::vector<double>> work = track.channels;
  const double drive = db_to_amplitude(kDriveDb);
  for (auto& channel : work) {
    for (double& v : channel) v *= drive;
  }
  std::vector<std::vector<double>> output = work;
  std::vector<double*> pointers;
  // The trace lists are touched once before timing, as the chain's are sized before its pass.
  GainTrace trace{std::vector<double>(frames + frames / 100, 1.0), std::vector<double>(frames + frames / 100, 1.0)};
  for (auto _ : state) {
    state.PauseTiming();
    output = work;
    trace.applied_gain.clear();
    trace.required_gain.clear();
    state.ResumeTiming();
    Limiter limiter(kCeilingDbtp, kLookaheadMs, track.sample_rate, work.size());
    for (std::size_t start = 0; start < frames; start += block) {
      limiter.process(planar_view(output, pointers, start, std::min(block, frames - start)), traced ? &trace : nullptr);
    }
    benchmark::DoNotOptimize(limiter.finish(traced ? &trace : nullptr));
    benchmark::DoNotOptimize(output[1].data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

void BM_LimiterTracedTrack(benchmark::State& state) { run_limiter(state, true); }
BENCHMARK(BM_LimiterTracedTrack)->Unit(benchmark::kMillisecond);

void BM_LimiterTrack(benchmark::State& state) { run_limiter(state, false); }
BENCHMARK(BM_LimiterTrack)->Unit(benchmark::kMillisecond);

}  // namespace

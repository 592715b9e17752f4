// The chain's processors on the generated 5-minute 44.1 kHz stereo track, fed in one-second blocks
// as the stage runner feeds them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/chain/clipper_plan.hpp"
#include "core/chain/multiband_plan.hpp"
#include "core/dsp/clipper.hpp"
#include "core/dsp/multiband.hpp"
#include "core/dsp/width.hpp"
#include "support/track.hpp"

namespace {

using morva::bench::five_minute_track;

// Runs a fresh copy of `prototype` over a working copy of the track in one-second blocks. The working
// copy is refreshed outside the timing so every iteration sees the same material.
template <class Processor>
void run_track(benchmark::State& state, const Processor& prototype) {
  const morva::AudioBuffer& track = five_minute_track();
  const std::size_t frames = track.channels[0].size();
  const std::size_t block = static_cast<std::size_t>(track.sample_rate);
  std::vector<std::vector<double>> work = track.channels;
  std::vector<double*> pointers;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t c = 0; c < work.size(); ++c)
      std::copy(track.channels[c].begin(), track.channels[c].end(), work[c].begin());
    Processor processor = prototype;
    state.ResumeTiming();
    for (std::size_t start = 0; start < frames; start += block) {
      processor.process(morva::planar_view(work, pointers, start, std::min(block, frames - start)));
    }
    benchmark::DoNotOptimize(work[1].data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

morva::Settings chain_target() {
  morva::Settings s;
  s.lufs_i = -9.0;
  s.ceiling_dbtp = -1.0;
  s.band_share_db = std::array<double, 3>{-4.0, -4.0, -9.0};
  s.shave_peaks = true;
  s.clip_peaks = true;
  return s;
}

void BM_MultibandTrack(benchmark::State& state) {
  morva::MultibandParams params{std::nullopt, 250.0, 2000.0, -1.5, 2.0, 0.5};
  run_track(state, morva::Multiband(params, 44100.0, 2));
}
BENCHMARK(BM_MultibandTrack)->Unit(benchmark::kMillisecond);

// With the shaver at the threshold the planner gives this track for a -9 LUFS master: it acts often.
void BM_MultibandWithShaverTrack(benchmark::State& state) {
  const auto plan = morva::plan_multiband(five_minute_track(), chain_target());
  morva::MultibandParams params = plan->params;
  state.counters["threshold_db"] = params.shaver->threshold_db;
  run_track(state, morva::Multiband(params, 44100.0, 2));
}
BENCHMARK(BM_MultibandWithShaverTrack)->Unit(benchmark::kMillisecond);

void BM_LowBandWidthTrack(benchmark::State& state) {
  run_track(state, morva::LowBandWidth(morva::WidthParams{150.0, -25.0, 220.0, 880.0}, 44100.0, 2));
}
BENCHMARK(BM_LowBandWidthTrack)->Unit(benchmark::kMillisecond);

void BM_SoftClipperTrack(benchmark::State& state) {
  const auto params = morva::plan_clipper(five_minute_track(), chain_target());
  state.counters["ceiling_db"] = params->ceiling_db;
  run_track(state, morva::SoftClipper(*params, 2));
}
BENCHMARK(BM_SoftClipperTrack)->Unit(benchmark::kMillisecond);

void BM_PlanMultibandTrack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morva::plan_multiband(five_minute_track(), chain_target()));
}
BENCHMARK(BM_PlanMultibandTrack)->Unit(benchmark::kMillisecond);

void BM_PlanClipperTrack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morva::plan_clipper(five_minute_track(), chain_target()));
}
BENCHMARK(BM_PlanClipperTrack)->Unit(benchmark::kMillisecond);

}  // namespace

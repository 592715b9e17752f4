// Mastering the generated 5-minute track with every stage on: the whole make, a render from its plan,
// a 20-second preview and a replan.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/chain/master.hpp"
#include "core/chain/preview.hpp"
#include "core/chain/replan.hpp"
#include "support/track.hpp"

namespace {

using morva::bench::five_minute_track;

// Turns on band shares, low-band width, top ratio, a half-strength reference match, a -10 LUFS
// target, a -1 dBTP ceiling, and shaving and clipping of peaks.
morva::Settings every_stage() {
  morva::Settings s;
  s.band_share_db = std::array<double, 3>{-2.5, -5.0, -9.0};
  s.low_band_width_db = -15.0;
  s.top_ratio_db = -12.0;
  morva::ReferenceSpectrum reference;
  // The reference falls 0.35 dB per band from -11 dB: band 0 sits at -11 dB and band 10 at -14.5
  // dB.
  for (std::size_t b = 0; b < morva::kThirdOctaveBands; ++b) reference.levels_db[b] = -11.0 - 0.35 * double(b);
  reference.selection = morva::SpectrumSelection{-20.0, 60.0, 60.0, 300.0, morva::SelectionMode::drop, false, false};
  s.match_reference = reference;
  s.match_amount = 0.5;
  s.lufs_i = -10.0;
  s.ceiling_dbtp = -1.0;
  s.shave_peaks = true;
  s.clip_peaks = true;
  s.share_estimator = 1;
  return s;
}

// One make kept for the benchmarks that start from a mastered track.
const morva::MasterResult& made() {
  // The static builds the result on the first call to made(), which each user makes before its
  // timed loop, so no timing includes the make and later benchmarks reuse it.
  static const std::unique_ptr<morva::MasterResult> result = [] {
    return std::make_unique<morva::MasterResult>(*morva::master_track_quietly(five_minute_track(), every_stage(), 3.0));
  }();
  return *result;
}

void BM_MasterTrack(benchmark::State& state) {
  const morva::AudioBuffer& audio = five_minute_track();
  for (auto _ : state) {
    // The settings are rebuilt in each iteration, inside the timing, with the same 3.0 that made()
    // passes.
    auto result = morva::master_track_quietly(audio, every_stage(), 3.0);
    benchmark::DoNotOptimize(result->master.channels[0].data());
  }
}
// Each iteration masters the whole five minutes, so the count is fixed at two.
BENCHMARK(BM_MasterTrack)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RenderWithPlan(benchmark::State& state) {
  const morva::AudioBuffer& audio = five_minute_track();
  // The plan of the kept make, so the render repeats its choices without planning again.
  const morva::Plan& plan = made().track.plan;
  for (auto _ : state) {
    morva::AudioBuffer master = morva::render_with_plan(audio, plan);
    benchmark::DoNotOptimize(master.channels[0].data());
  }
}
BENCHMARK(BM_RenderWithPlan)->Unit(benchmark::kMillisecond)->Iterations(3);

// 20 s from the middle of the track, the plan the track was made with.
void BM_PreviewTwentySeconds(benchmark::State& state) {
  const morva::AudioBuffer& audio = five_minute_track();
  const morva::MasteredTrack& track = made().track;
  // 150 × 44100 + 1234 = 6,616,234 frames, 1234 frames past the middle second of the track; the
  // end adds 20 × 44100 = 882,000 frames, which assumes a 44.1 kHz track.
  const std::uint64_t start = 150 * 44100 + 1234;
  for (auto _ : state) {
    auto preview = morva::preview_window(track, audio, track.plan, start, start + 20 * 44100);
    benchmark::DoNotOptimize(preview->master.channels[0].data());
  }
}
BENCHMARK(BM_PreviewTwentySeconds)->Unit(benchmark::kMillisecond);

// The same selection at a gain 1 dB higher: the stages restored, a fresh limiter with its run-up.
void BM_PreviewTwentySecondsOtherGain(benchmark::State& state) {
  const morva::AudioBuffer& audio = five_minute_track();
  const morva::MasteredTrack& track = made().track;
  // A copy, so the kept track's own plan stays as made while the gain differs by 1 dB.
  morva::Plan plan = track.plan;
  plan.gain_db += 1.0;
  const std::uint64_t start = 150 * 44100 + 1234;
  for (auto _ : state) {
    auto preview = morva::preview_window(track, audio, plan, start, start + 20 * 44100);
    benchmark::DoNotOptimize(preview->master.channels[0].data());
  }
}
BENCHMARK(BM_PreviewTwentySecondsOtherGain)->Unit(benchmark::kMillisecond);

void BM_ReplanLoudness(benchmark::State& state) {
  const morva::MasteredTrack& track = made().track;
  morva::Settings settings = track.settings;
  // The target is 2 dB quieter than the settings the track was made with, so the replan has a real
  // change to work out.
  settings.lufs_i -= 2.0;
  for (auto _ : state) benchmark::DoNotOptimize(morva::replan(track, settings));
}
BENCHMARK(BM_ReplanLoudness)->Unit(benchmark::kMillisecond);

void BM_ReplanBandsAndMatch(benchmark::State& state) {
  const morva::MasteredTrack& track = made().track;
  morva::Settings settings = track.settings;
  // Relative to every_stage, the first share rises by 0.5 dB, the other two fall by 0.5 dB, and
  // the match amount goes from 0.5 to 0.8.
  settings.band_share_db = std::array<double, 3>{-2.0, -5.5, -9.5};
  settings.match_amount = 0.8;
  for (auto _ : state) benchmark::DoNotOptimize(morva::replan(track, settings));
}
BENCHMARK(BM_ReplanBandsAndMatch)->Unit(benchmark::kMillisecond);

}  // namespace

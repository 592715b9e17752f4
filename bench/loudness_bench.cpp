/*
 * Times the loudness measurements on the shared generated 5-minute 44.1 kHz stereo track:
 * integrated loudness alone, integrated loudness with loudness range, the momentary curve, and a
 * meter fed the whole track in one call before its blocks are gated. Each benchmark fetches the
 * track before its timing loop, so the first fetch builds the track and generating it is never
 * timed.
 */
#include <benchmark/benchmark.h>

#include "core/analysis/loudness.hpp"
#include "core/analysis/loudness_range.hpp"
#include "support/track.hpp"

namespace morva {
namespace {

void BM_IntegratedLoudness(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  for (auto _ : state) benchmark::DoNotOptimize(integrated_loudness(track.channels, track.sample_rate));
}
BENCHMARK(BM_IntegratedLoudness)->Unit(benchmark::kMillisecond);

// Both figures of a master from one K-weighting: compare with BM_IntegratedLoudness plus BM_LoudnessRange.
void BM_IntegratedLoudnessAndRange(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  for (auto _ : state) benchmark::DoNotOptimize(integrated_loudness_and_range(track.channels, track.sample_rate));
}
BENCHMARK(BM_IntegratedLoudnessAndRange)->Unit(benchmark::kMillisecond);

void BM_MomentaryCurve(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  for (auto _ : state) benchmark::DoNotOptimize(momentary_curve(track.channels, track.sample_rate));
}
BENCHMARK(BM_MomentaryCurve)->Unit(benchmark::kMillisecond);

void BM_LoudnessMeterFeed(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  const std::size_t frames = track.channels[0].size();
  for (auto _ : state) {
    // A new meter each iteration means no blocks gathered in an earlier pass are gated again; the
    // 2 matches the two channel pointers handed to the feed.
    LoudnessMeter meter = new_loudness_meter(track.sample_rate, 2);
    const double* const channels[] = {track.channels[0].data(), track.channels[1].data()};
    feed_loudness_meter(meter, channels, frames);
    benchmark::DoNotOptimize(gated_loudness(meter.blocks, 2));
  }
}
BENCHMARK(BM_LoudnessMeterFeed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

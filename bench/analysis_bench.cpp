// Loudness range, true peak, waveform overview and loudest part on a 5-minute 44.1 kHz stereo track.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "core/analysis/loudness_range.hpp"
#include "core/analysis/truepeak.hpp"
#include "core/analysis/waveform.hpp"

namespace {

using namespace morva;

// Noise with a slowly moving level and a tone, so the gates and the peaks have work to do.
AudioBuffer make_track() {
  // The lambda fills a 300 s buffer of 300 × 44100 = 13,230,000 frames per channel, and the fixed
  // seed gives every run the same noise.
  const AudioBuffer buffer = [] {
    const double fs = 44100.0;
    const std::size_t n = static_cast<std::size_t>(300.0 * fs);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 0.1);
    AudioBuffer b{Channels(2, std::vector<double>(n)), fs};
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / fs;
      // The level swings between 0.1 and 0.9 with a 37 s period, about eight cycles over the
      // track, so the loudness gates see both loud and quiet stretches.
      const double level = 0.5 + 0.4 * std::sin(2.0 * std::numbers::pi * t / 37.0);
      const double tone = 0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * t);
      b.channels[0][i] = level * (normal(rng) + tone);
      // Both channels draw from one generator in turn, so each gets its own noise; the right also
      // gets 0.8 of the tone, so the channels differ.
      b.channels[1][i] = level * (normal(rng) + 0.8 * tone);
    }
    return b;
  }();
  return buffer;
}

// Made before any benchmark runs, so that no timing includes it.
const AudioBuffer kTrack = make_track();
// A reference to the one global, so no benchmark copies 13 million frames per channel.
const AudioBuffer& track() { return kTrack; }

void BM_TruePeak(benchmark::State& state) {
  const AudioBuffer& b = track();
  // DoNotOptimize on the result keeps the compiler from dropping a call whose value is otherwise
  // unused.
  for (auto _ : state) benchmark::DoNotOptimize(true_peak_dbtp(b.channels, b.sample_rate));
  state.SetLabel("5 min 44.1 kHz stereo");
}
BENCHMARK(BM_TruePeak)->Unit(benchmark::kMillisecond);

void BM_PeakEnvelope(benchmark::State& state) {
  const AudioBuffer& b = track();
  for (auto _ : state) {
    // 4410 frames at 44.1 kHz is 100 ms per bin, and both channels count in each timed iteration.
    for (const auto& channel : b.channels) benchmark::DoNotOptimize(peak_envelope(channel, b.sample_rate, 4410));
  }
  state.SetLabel("both channels, 100 ms bins");
}
BENCHMARK(BM_PeakEnvelope)->Unit(benchmark::kMillisecond);

void BM_LoudnessRange(benchmark::State& state) {
  const AudioBuffer& b = track();
  for (auto _ : state) benchmark::DoNotOptimize(loudness_range(b.channels, b.sample_rate));
}
BENCHMARK(BM_LoudnessRange)->Unit(benchmark::kMillisecond);

void BM_WaveformOverview(benchmark::State& state) {
  const AudioBuffer& b = track();
  for (auto _ : state) benchmark::DoNotOptimize(waveform_overview(b));
}
BENCHMARK(BM_WaveformOverview)->Unit(benchmark::kMillisecond);

void BM_LoudestPart(benchmark::State& state) {
  const AudioBuffer& b = track();
  // The whole buffer is passed, as for the waveform overview, rather than its channels and rate.
  for (auto _ : state) benchmark::DoNotOptimize(find_loudest_part(b));
}
BENCHMARK(BM_LoudestPart)->Unit(benchmark::kMillisecond);

}  // namespace

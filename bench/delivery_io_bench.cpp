// The audio-file side of a delivery on a 5-minute stereo track: 48 to 44.1 kHz conversion, one MP3 encode
// at 320 kbit/s, and decoding that MP3 again for its true peak.
#include <benchmark/benchmark.h>

#include "io/mp3.hpp"
#include "io/resample.hpp"
#include "support/track.hpp"

namespace {

using namespace morva;

void BM_Resample48To44k1Stereo5min(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track(48000.0);
  for (auto _ : state) {
    auto converted = resample_down(track, 44100.0);
    if (!converted) state.SkipWithError(converted.error().c_str());
    benchmark::DoNotOptimize(converted);
  }
}

void BM_EncodeMp3Stereo5min(benchmark::State& state) {
  const AudioBuffer& track = bench::five_minute_track();
  const LameMp3Codec codec(320);
  for (auto _ : state) {
    auto mp3 = codec.encode(track);
    if (!mp3) state.SkipWithError(mp3.error().c_str());
    benchmark::DoNotOptimize(mp3);
  }
}

void BM_Mp3TruePeakStereo5min(benchmark::State& state) {
  const LameMp3Codec codec(320);
  const auto mp3 = codec.encode(bench::five_minute_track());
  if (!mp3) {
    state.SkipWithError(mp3.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(codec.true_peak(*mp3));
}

BENCHMARK(BM_Resample48To44k1Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeMp3Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Mp3TruePeakStereo5min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The match equaliser on the generated 5-minute 44.1 kHz stereo track, fed in one-second blocks, and
// the match curve solved against that track's third-octave spectrum.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/chain/match_curve.hpp"
#include "core/dsp/match_eq.hpp"
#include "support/track.hpp"

namespace {

// Every band moved, as a full reference match leaves them.
std::array<double, morva::kThirdOctaveBands> all_bands_moved() {
  std::array<double, morva::kThirdOctaveBands> gains{};
  for (std::size_t b = 0; b < gains.size(); ++b)
    gains[b] = (b % 2 == 0 ? 1.0 : -1.0) * (0.5 + 0.1 * static_cast<double>(b));
  return gains;
}

void BM_MatchEqTrack(benchmark::State& state) {
  const morva::AudioBuffer& audio = morva::bench::five_minute_track();
  std::vector<std::vector<double>> work = audio.channels;
  const std::size_t frames = work[0].size();
  const std::size_t block = 44100;
  std::vector<double*> pointers;
  for (auto _ : state) {
    auto gains = all_bands_moved();
    morva::MatchEq eq(gains, audio.sample_rate, 2);
    for (std::size_t start = 0; start < frames; start += block) {
      eq.process(morva::planar_view(work, pointers, start, std::min(block, frames - start)));
    }
    benchmark::DoNotOptimize(work[1].data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * frames));
}
BENCHMARK(BM_MatchEqTrack)->Unit(benchmark::kMillisecond);

// Dominated by the prediction: the equaliser's response at every bin of the 32768-point spectrum.
void BM_MatchCurve(benchmark::State& state) {
  static const morva::BandSpectrum mix = *morva::third_octave_spectrum(morva::bench::five_minute_track());
  std::array<double, morva::kThirdOctaveBands> reference = mix.levels_db;
  for (std::size_t b = 0; b < reference.size(); ++b) reference[b] += b % 3 == 0 ? 2.0 : -1.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(morva::match_curve(mix, reference, mix.selection, 1.0, 44100.0, 1.0));
  }
}
BENCHMARK(BM_MatchCurve)->Unit(benchmark::kMillisecond);

}  // namespace

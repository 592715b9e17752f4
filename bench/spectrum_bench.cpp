// Spectra of a generated 5-minute 44.1 kHz stereo track, one thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/analysis/fft.hpp"
#include "core/analysis/spectrum.hpp"
#include "core/analysis/welch.hpp"
#include "core/buffer.hpp"

namespace {

// Filtered noise with a tone and a slow swell; every frame stays within a few dB of the loudest,
// so the third-octave spectrum transforms nearly every frame (its slowest case).
const morva::AudioBuffer& track() {
  static const morva::AudioBuffer audio = [] {
    const double fs = 44100.0;
    const std::size_t frames = static_cast<std::size_t>(300.0 * fs);
    morva::AudioBuffer a{{std::vector<double>(frames), std::vector<double>(frames)}, fs};
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    double lp_l = 0.0, lp_r = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const double u = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const double v = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
      lp_l = 0.95 * lp_l + 0.05 * u;
      lp_r = 0.95 * lp_r + 0.05 * v;
      const double t = static_cast<double>(i) / fs;
      const double swell = 0.8 + 0.2 * std::sin(0.05 * t);
      const double tone = 0.1 * std::sin(6.283185307179586 * 220.0 * t);
      a.channels[0][i] = swell * (2.0 * lp_l + 0.2 * u + tone);
      a.channels[1][i] = swell * (2.0 * lp_r + 0.2 * v + tone);
    }
    return a;
  }();
  return audio;
}

void BM_ThirdOctaveSpectrum(benchmark::State& state) {
  const auto& audio = track();
  for (auto _ : state) {
    auto s = morva::third_octave_spectrum(audio);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ThirdOctaveSpectrum)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WelchOneChannel(benchmark::State& state) {
  const auto& audio = track();
  for (auto _ : state) {
    auto s = morva::welch_psd(audio.channels[0], audio.sample_rate, 8192);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WelchOneChannel)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

void BM_Fft(benchmark::State& state) {
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  const morva::FftTwiddles twiddles = morva::fft_twiddles(n);
  std::vector<double> re(n), im(n);
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < n; ++i) re[i] = static_cast<double>(i % 7) - 3.0, im[i] = 0.0;
    morva::fft_in_place(re, im, twiddles);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_Fft)->Arg(8192)->Arg(32768)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A signal just shorter than the segment and not a power of two: the direct transform's n² path.
void BM_WelchDirectTransform(benchmark::State& state) {
  const std::vector<double> samples(track().channels[0].begin(), track().channels[0].begin() + 8191);
  for (auto _ : state) {
    auto s = morva::welch_psd(samples, 44100.0, 8192);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WelchDirectTransform)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// Filter throughput on a generated 5-minute 44.1 kHz stereo track.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/band_shares.hpp"
#include "core/buffer.hpp"
#include "core/dsp/crossover.hpp"
#include "core/dsp/shelf.hpp"

namespace {

constexpr double kRate = 44100.0;
// 300 × 44100 = 13,230,000 frames, written as a literal, so it must change together with kRate.
constexpr std::size_t kFrames = 300 * 44100;

// Deterministic broadband noise (xorshift), left and right decorrelated.
const morva::AudioBuffer& track() {
  // Built once on the first call, which each benchmark makes before its timed loop.
  static const morva::AudioBuffer buffer = [] {
    morva::AudioBuffer b{{std::vector<double>(kFrames), std::vector<double>(kFrames)}, kRate};
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& channel : b.channels) {
      for (double& v : channel) {
        // Xorshift with shifts 13, 7 and 17; a nonzero state never becomes zero, and the right
        // channel continues the sequence where the left one ended.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits over 2^53 give [0, 1), which is then centred and halved into [-0.25,
        // 0.25).
        v = 0.5 * (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
      }
    }
    return b;
  }();
  return buffer;
}

// The whole track in one call per channel; the output lists are sized before timing so the first
// touch of their pages is not measured.
void BM_SplitBandsTrack(benchmark::State& state) {
  const morva::AudioBuffer& audio = track();
  std::vector<double> low(kFrames, 1.0), mid(kFrames, 1.0), high(kFrames, 1.0);
  for (auto _ : state) {
    // Designed anew in each iteration, so each pass starts from a freshly made crossover, and its
    // design time is measured with the split.
    morva::Crossover crossover = morva::design_crossover(kRate, 2, 250.0, 2000.0);
    for (std::size_t c = 0; c < 2; ++c) {
      morva::split_bands(crossover, c, audio.channels[c], low, mid, high);
      benchmark::DoNotOptimize(high.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kFrames));
}
BENCHMARK(BM_SplitBandsTrack)->Unit(benchmark::kMillisecond);

// One-second blocks, as the chain feeds its processors.
void BM_SplitBandsTrackInSecondBlocks(benchmark::State& state) {
  const morva::AudioBuffer& audio = track();
  const std::size_t block = 44100;
  // Left empty, so sizing the outputs for each block is part of split_bands' measured work.
  std::vector<double> low, mid, high;
  for (auto _ : state) {
    morva::Crossover crossover = morva::design_crossover(kRate, 2, 250.0, 2000.0);
    for (std::size_t start = 0; start < kFrames; start += block) {
      for (std::size_t c = 0; c < 2; ++c) {
        // 13,230,000 is exactly 300 blocks of 44100 frames, so min never shortens a block here; it
        // only matters for other lengths.
        const std::span<const double> part(audio.channels[c].data() + start, std::min(block, kFrames - start));
        // The channel index is passed with each block, and both channels are fed in turn, block by
        // block.
        morva::split_bands(crossover, c, part, low, mid, high);
        benchmark::DoNotOptimize(high.data());
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kFrames));
}
BENCHMARK(BM_SplitBandsTrackInSecondBlocks)->Unit(benchmark::kMillisecond);

void BM_BiquadTrack(benchmark::State& state) {
  const morva::AudioBuffer& audio = track();
  // Filtered in place, so each iteration runs the shelf on the previous iteration's output; the
  // amount of work stays the same.
  std::vector<std::vector<double>> work = audio.channels;
  for (auto _ : state) {
    morva::ShelfParams params{morva::kShelfFreqHz, morva::kShelfQ, -3.0};
    morva::HighShelf shelf = morva::high_shelf(params, kRate, 2);
    std::vector<double*> pointers;
    shelf.process(morva::planar_view(work, pointers, 0, kFrames));
    benchmark::DoNotOptimize(work[1].data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kFrames));
}
BENCHMARK(BM_BiquadTrack)->Unit(benchmark::kMillisecond);

void BM_LowBandSideRatioTrack(benchmark::State& state) {
  const morva::AudioBuffer& audio = track();
  for (auto _ : state) benchmark::DoNotOptimize(morva::low_band_side_ratio(audio, 150.0));
  // Counts frames, not samples: one item per stereo frame, unlike the benchmarks above.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_LowBandSideRatioTrack)->Unit(benchmark::kMillisecond);

}  // namespace

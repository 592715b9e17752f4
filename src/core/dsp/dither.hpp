#pragma once
// Dither and quantisation: the floating-point master becomes the signed integer codes the file writers
// store, with one least significant bit of triangular (TPDF) dither on each side from a fixed-seed
// xorshift generator, so the same master always gives the same codes. Stretches of digital silence are
// written as exact zeros without dither.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/executor.hpp"

namespace morva {

// Word length of a delivery. The codes match the writers' word-length code (bits = code × 8 + 16).
enum class WordLength : std::uint8_t { Bits16 = 0, Bits24 = 1, None = 2 };

// One list of codes per channel, as long as that channel.
using Codes = std::vector<std::vector<std::int32_t>>;

inline constexpr std::uint64_t kDitherSeed = 0x5EEDD1748E120F0D;
// 2^64 / golden ratio: spreads the channel index over all bits of the seed.
inline constexpr std::uint64_t kDitherSeedMix = 0x9E3779B97F4A7C15;
// Zeros lasting at least this long are digital silence and stay exact zeros.
inline constexpr double kSilentRunSeconds = 0.02;

// Half-open range [start, end) of samples written as code 0 without dither.
struct SilentRun {
  std::size_t start = 0;
  std::size_t end = 0;
};

// 32768 for 16-bit, 8388608 for 24-bit: codes run from -S to S - 1.
double full_scale(WordLength word);
// The generator state channel `channel` starts from.
std::uint64_t dither_seed(std::uint64_t channel);
// Runs of zeros (0.0 or -0.0) at least `min_run` samples long, in order; a channel of zeros only is one
// run however short.
std::vector<SilentRun> silence_mask(std::span<const double> samples, std::uint64_t min_run);

// Quantises one channel: the generator advances twice for every sample (masked or not), a masked sample
// gives 0, any other round(x·S + u1 − u2) clamped to the code range; a NaN sample gives 0.
std::vector<std::int32_t> dither_to_i32(std::span<const double> samples, std::span<const SilentRun> mask,
                                        std::uint64_t& state, double full_scale);
// Every channel at 16 or 24 bits, with its own seed and its own silence mask: the channels side by side.
Codes dither_channels(const std::vector<std::vector<double>>& channels, double sample_rate, WordLength word,
                      Executor& executor = one_thread_executor());

}  // namespace morva

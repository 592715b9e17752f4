#include "core/dsp/dither.hpp"

#include <algorithm>
#include <cassert>

#include "core/buffer.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

constexpr double kFullScale16 = 32768.0;
constexpr double kFullScale24 = 8388608.0;
// The top 53 bits of a generator state, scaled into [0, 1).
constexpr int kUniformShift = 11;
constexpr double kUniformScale = 0x1p-53;

std::uint64_t xorshift_step(std::uint64_t s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

double uniform(std::uint64_t s) {
  // Below 2^53, so the signed conversion is exact (and cheaper than the unsigned one).
  return static_cast<double>(static_cast<std::int64_t>(s >> kUniformShift)) * kUniformScale;
}

// round(y), halves away from zero, clamped to [-S, S - 1]; NaN gives 0.
std::int32_t to_code(double y, double low, double high) {
  if (y != y) return 0;
  // Rounding is monotonic and the bounds are whole, so clamping before rounding gives the same code.
  if (y <= low) return static_cast<std::int32_t>(low);
  if (y >= high) return static_cast<std::int32_t>(high);
  const auto whole = static_cast<std::int64_t>(y);  // truncates; |y| < 2^24, so exact
  const double fraction = y - static_cast<double>(whole);
  return static_cast<std::int32_t>(whole + (fraction >= 0.5) - (fraction <= -0.5));
}

}  // namespace

double full_scale(WordLength word) {
  assert(word == WordLength::Bits16 || word == WordLength::Bits24);
  return word == WordLength::Bits16 ? kFullScale16 : kFullScale24;
}

std::uint64_t dither_seed(std::uint64_t channel) {
  const std::uint64_t seed = (channel * kDitherSeedMix) ^ kDitherSeed;
  return seed == 0 ? kDitherSeedMix : seed;
}

std::vector<SilentRun> silence_mask(std::span<const double> samples, std::uint64_t min_run) {
  std::vector<SilentRun> runs;
  const std::size_t n = samples.size();
  std::size_t i = 0;
  while (i < n) {
    if (samples[i] != 0.0) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && samples[i] == 0.0) ++i;
    const bool whole_channel = start == 0 && i == n;
    if (i - start >= min_run || whole_channel) runs.push_back({start, i});
  }
  return runs;
}

std::vector<std::int32_t> dither_to_i32(std::span<const double> samples, std::span<const SilentRun> mask,
                                        std::uint64_t& state, double full_scale) {
  const std::size_t n = samples.size();
  // Filled as it goes rather than zeroed first: the codes of a long track are a hundred megabytes.
  std::vector<std::int32_t> codes;
  reserve_frames(codes, n);
  const double low = -full_scale;
  const double high = full_scale - 1.0;
  std::uint64_t s = state;
  std::size_t i = 0;
  auto next_run = mask.begin();
  while (i < n) {
    const bool in_run = next_run != mask.end() && next_run->start <= i;
    const std::size_t end = in_run ? std::min(next_run->end, n) : (next_run != mask.end() ? next_run->start : n);
    if (in_run) {
      if (end > i) codes.resize(end);
      for (; i < end; ++i) s = xorshift_step(xorshift_step(s));
      ++next_run;
      continue;
    }
    const double* x = samples.data();
    for (; i < end; ++i) {
      const std::uint64_t s1 = xorshift_step(s);
      s = xorshift_step(s1);
      // TPDF: the difference of two uniform numbers is triangular over (-1, 1) code steps.
      codes.push_back(to_code(x[i] * full_scale + uniform(s1) - uniform(s), low, high));
    }
  }
  state = s;
  return codes;
}

Codes dither_channels(const std::vector<std::vector<double>>& channels, double sample_rate, WordLength word) {
  if (word != WordLength::Bits16 && word != WordLength::Bits24) {
    assert(!"dither_channels needs a word length of 16 or 24 bits");
    return {};
  }
  const double scale = full_scale(word);
  const std::uint64_t min_run = std::max<std::uint64_t>(round_to_frames(sample_rate * kSilentRunSeconds), 1);
  Codes codes;
  codes.reserve(channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const std::vector<SilentRun> mask = silence_mask(channels[c], min_run);
    std::uint64_t state = dither_seed(c);
    codes.push_back(dither_to_i32(channels[c], mask, state, scale));
  }
  return codes;
}

}  // namespace morva

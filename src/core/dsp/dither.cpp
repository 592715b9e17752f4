#include "core/dsp/dither.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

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

// The quantiser of one sample from the two generator states drawn for it.
std::int32_t dithered_code(double x, std::uint64_t s1, std::uint64_t s2, double full_scale, double low, double high) {
  // TPDF: the difference of two uniform numbers is triangular over (-1, 1) code steps.
  return to_code(x * full_scale + uniform(s1) - uniform(s2), low, high);
}

// The generator is linear over GF(2): a jump of any fixed length is a 64x64 bit matrix, applied here a
// byte of the state at a time. It gives exactly the state that many steps would, without the wait: the
// steps form one long chain of dependent operations, which alone costs more than all the rest of the
// quantiser. Independent stretches of a channel then run side by side, each from its own exact state.
constexpr std::size_t kLaneFrames = 256;  // samples per stretch
constexpr std::size_t kStateBytes = 8;

struct JumpTable {
  std::uint64_t bytes[kStateBytes][256];
};

// The state kLaneFrames samples (two steps each) later, as a table.
const JumpTable& lane_jump() {
  static const JumpTable table = [] {
    std::uint64_t columns[64];
    for (std::size_t bit = 0; bit < 64; ++bit) {
      std::uint64_t s = std::uint64_t{1} << bit;
      for (std::size_t k = 0; k < 2 * kLaneFrames; ++k) s = xorshift_step(s);
      columns[bit] = s;
    }
    JumpTable t{};
    for (std::size_t b = 0; b < kStateBytes; ++b) {
      for (std::size_t v = 0; v < 256; ++v) {
        std::uint64_t sum = 0;
        for (std::size_t bit = 0; bit < 8; ++bit)
          if ((v >> bit) & 1) sum ^= columns[8 * b + bit];
        t.bytes[b][v] = sum;
      }
    }
    return t;
  }();
  return table;
}

std::uint64_t jump(const JumpTable& table, std::uint64_t s) {
  std::uint64_t out = 0;
  for (std::size_t b = 0; b < kStateBytes; ++b) out ^= table.bytes[b][(s >> (8 * b)) & 0xFF];
  return out;
}

// Four stretches per register, two registers: eight stretches of kLaneFrames samples in one pass.
typedef std::uint64_t StateLanes __attribute__((vector_size(32)));
typedef double SampleLanes __attribute__((vector_size(32)));
typedef std::int32_t CodeLanes __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;
constexpr std::size_t kRegisters = 2;
constexpr std::size_t kStretches = kLanes * kRegisters;
constexpr std::size_t kChunkFrames = kStretches * kLaneFrames;

// The lane helpers are always inlined into the kernel, so they take its instruction set, and pass lanes by
// reference only.
[[gnu::always_inline]] inline void xorshift_lanes(StateLanes& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
}

// uniform() per lane, exactly: the 53-bit integer is converted in two exact halves (each placed in the
// mantissa of a power of two that is then taken away), whose sum below 2^53 is exact too.
[[gnu::always_inline]] inline void uniform_lanes(SampleLanes& u, const StateLanes& s) {
  constexpr std::uint64_t kLowBits = 0xFFFFFFFF;
  constexpr std::uint64_t kTwo52Bits = 0x4330000000000000;  // 2^52
  constexpr std::uint64_t kTwo84Bits = 0x4530000000000000;  // 2^84
  const StateLanes top = s >> kUniformShift;
  const auto high = reinterpret_cast<SampleLanes>((top >> 32) | kTwo84Bits) - 0x1p84;
  const auto low = reinterpret_cast<SampleLanes>((top & kLowBits) | kTwo52Bits) - 0x1p52;
  u = (high + low) * kUniformScale;
}

// to_code() per lane: the same clamps, NaN to 0, and halves rounded away from zero; every step is exact.
[[gnu::always_inline]] inline void code_lanes(CodeLanes& code, const SampleLanes& y, double low, double high) {
  SampleLanes c = y <= low ? SampleLanes{} + low : (y >= high ? SampleLanes{} + high : y);
  c = y != y ? SampleLanes{} : c;
  const SampleLanes whole = __builtin_convertvector(__builtin_convertvector(c, CodeLanes), SampleLanes);
  const SampleLanes fraction = c - whole;
  const SampleLanes one = SampleLanes{} + 1.0;
  const SampleLanes up = fraction >= 0.5 ? one : SampleLanes{};
  const SampleLanes down = fraction <= -0.5 ? one : SampleLanes{};
  code = __builtin_convertvector(whole + up - down, CodeLanes);
}

// One chunk of kChunkFrames samples from the state at its start: stretch k covers the samples
// [k * kLaneFrames, (k + 1) * kLaneFrames). Returns the state after the chunk.
[[gnu::target("avx2")]] std::uint64_t dither_chunk_avx2(const double* x, std::int32_t* codes, std::uint64_t state,
                                                        const JumpTable& table, double full_scale, double low,
                                                        double high) {
  StateLanes s[kRegisters];
  for (std::size_t r = 0; r < kRegisters; ++r) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      s[r][lane] = state;
      state = jump(table, state);
    }
  }
  for (std::size_t i = 0; i < kLaneFrames; ++i) {
#pragma GCC unroll 2
    for (std::size_t r = 0; r < kRegisters; ++r) {
      const std::size_t first = r * kLanes * kLaneFrames + i;
      StateLanes s1 = s[r];
      xorshift_lanes(s1);
      s[r] = s1;
      xorshift_lanes(s[r]);
      SampleLanes u1;
      SampleLanes u2;
      uniform_lanes(u1, s1);
      uniform_lanes(u2, s[r]);
      const SampleLanes samples = {x[first], x[first + kLaneFrames], x[first + 2 * kLaneFrames],
                                   x[first + 3 * kLaneFrames]};
      CodeLanes c;
      code_lanes(c, samples * full_scale + u1 - u2, low, high);
      codes[first] = c[0];
      codes[first + kLaneFrames] = c[1];
      codes[first + 2 * kLaneFrames] = c[2];
      codes[first + 3 * kLaneFrames] = c[3];
    }
  }
  return state;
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

// Samples looked at together when searching for the next zero, two to a register.
constexpr std::size_t kScanBlock = 8;
typedef double ScanLanes __attribute__((vector_size(16)));
typedef std::int64_t ScanMask __attribute__((vector_size(16)));

std::vector<SilentRun> silence_mask(std::span<const double> samples, std::uint64_t min_run) {
  std::vector<SilentRun> runs;
  const std::size_t n = samples.size();
  std::size_t i = 0;
  while (i < n) {
    // Music holds few zeros: whole blocks without one are passed over a block at a time.
    for (; i + kScanBlock <= n; i += kScanBlock) {
      ScanMask zero = {};
#pragma GCC unroll 4
      for (std::size_t k = 0; k < kScanBlock; k += 2) {
        ScanLanes v;
        std::memcpy(&v, samples.data() + i + k, sizeof v);
        zero |= v == 0.0;
      }
      if ((zero[0] | zero[1]) != 0) break;
    }
    if (i == n) break;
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
  const double* x = samples.data();
  std::uint64_t s = state;
  std::size_t i = 0;
  // Whole chunks side by side where the processor allows, each written as if no sample were masked; the
  // masked ones are then set to 0. The generator still gives every sample the states it would one by one.
  if (n >= kChunkFrames && __builtin_cpu_supports("avx2")) {
    const JumpTable& table = lane_jump();
    std::int32_t chunk[kChunkFrames];
    for (; i + kChunkFrames <= n; i += kChunkFrames) {
      s = dither_chunk_avx2(x + i, chunk, s, table, full_scale, low, high);
      codes.insert(codes.end(), chunk, chunk + kChunkFrames);
    }
    for (const SilentRun& run : mask) {
      if (run.start >= i) break;
      const std::size_t end = std::min(run.end, i);
      if (run.start < end)
        std::fill(codes.begin() + static_cast<std::ptrdiff_t>(run.start),
                  codes.begin() + static_cast<std::ptrdiff_t>(end), 0);
    }
  }
  // The rest one sample at a time.
  auto next_run = std::find_if(mask.begin(), mask.end(), [i](const SilentRun& run) { return run.end > i; });
  while (i < n) {
    const bool in_run = next_run != mask.end() && next_run->start <= i;
    const std::size_t end = in_run ? std::min(next_run->end, n) : (next_run != mask.end() ? next_run->start : n);
    if (in_run) {
      if (end > i) codes.resize(end);
      for (; i < end; ++i) s = xorshift_step(xorshift_step(s));
      ++next_run;
      continue;
    }
    for (; i < end; ++i) {
      const std::uint64_t s1 = xorshift_step(s);
      s = xorshift_step(s1);
      codes.push_back(dithered_code(x[i], s1, s, full_scale, low, high));
    }
  }
  state = s;
  return codes;
}

Codes dither_channels(const std::vector<std::vector<double>>& channels, double sample_rate, WordLength word,
                      Executor& executor) {
  if (word != WordLength::Bits16 && word != WordLength::Bits24) {
    assert(!"dither_channels needs a word length of 16 or 24 bits");
    return {};
  }
  const double scale = full_scale(word);
  const std::uint64_t min_run = std::max<std::uint64_t>(round_to_frames(sample_rate * kSilentRunSeconds), 1);
  Codes codes(channels.size());
  executor.parallel_for(channels.size(), [&](std::size_t c) {
    const std::vector<SilentRun> mask = silence_mask(channels[c], min_run);
    std::uint64_t state = dither_seed(c);
    codes[c] = dither_to_i32(channels[c], mask, state, scale);
  });
  return codes;
}

}  // namespace morva

#include "core/dsp/dither.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/executors.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool all_zero(const std::vector<std::int32_t>& codes, std::size_t start, std::size_t end) {
  return std::all_of(codes.begin() + static_cast<std::ptrdiff_t>(start),
                     codes.begin() + static_cast<std::ptrdiff_t>(end), [](std::int32_t v) { return v == 0; });
}

// The generator, the seeds, the silence mask and the rounding written out independently in python, with
// halves rounded away from zero by exact decimal arithmetic.
constexpr const char* kDitherOracle = R"PY(
import sys, numpy as np
from decimal import Decimal, ROUND_HALF_UP
path, channel, S, Z = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
x = np.fromfile(path, dtype='<f8')
M = (1 << 64) - 1
def step(s):
    s ^= (s << 13) & M; s ^= s >> 7; s ^= (s << 17) & M
    return s
s = ((channel * 0x9E3779B97F4A7C15) & M) ^ 0x5EEDD1748E120F0D
if s == 0: s = 0x9E3779B97F4A7C15
n = len(x)
marked = [False] * n
i = 0
while i < n:
    if x[i] != 0.0:
        i += 1; continue
    j = i
    while j < n and x[j] == 0.0: j += 1
    if j - i >= Z or (i == 0 and j == n):
        for k in range(i, j): marked[k] = True
    i = j
out = []
for k in range(n):
    s1 = step(s); s2 = step(s1); s = s2
    if marked[k]:
        out.append(0); continue
    v = float(x[k]) * S + (s1 >> 11) * 2.0**-53 - (s2 >> 11) * 2.0**-53
    if v != v:
        out.append(0); continue
    if v == float('inf') or v == float('-inf'):
        r = int(S) if v > 0 else -int(S)
    else:
        r = int(Decimal(v).quantize(Decimal(1), rounding=ROUND_HALF_UP))
    out.append(max(-int(S), min(int(S) - 1, r)))
print(' '.join(map(str, out)))
)PY";

TEST(DitherChannels, MatchesAnIndependentOracle) {
  const double rate = 44100.0;  // silence runs of 882 frames and more
  std::vector<double> left = test::white_noise(0.4, rate, 0.05, 11);
  std::vector<double> right = test::white_noise(0.01, rate, 0.05, 12);
  std::fill(left.begin() + 100, left.begin() + 1000, 0.0);     // 900 zeros: silent
  std::fill(right.begin() + 50, right.begin() + 931, -0.0);    // 881 zeros: dithered
  std::fill(right.begin() + 1000, right.begin() + 1882, 0.0);  // 882 zeros: silent
  std::fill(right.end() - 20, right.end(), 0.0);               // short tail: dithered
  const double edge_values[] = {1.0, -1.0, 1.5, -1.5, kNaN, kInf, -kInf, 0.5, -0.5, 0.99999, 1e-300};
  for (std::size_t k = 0; k < std::size(edge_values); ++k) left[1200 + k] = edge_values[k];

  const std::vector<std::vector<double>> channels{left, right};
  for (const WordLength word : {WordLength::Bits16, WordLength::Bits24}) {
    const Codes codes = dither_channels(channels, rate, word);
    ASSERT_EQ(codes.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
      test::TempDir dir;
      test::write_f64(dir / "x", channels[c]);
      const auto r = test::run_python(
          kDitherOracle, {(dir / "x").string(), std::to_string(c), fmt::format("{}", full_scale(word)), "882"});
      ASSERT_EQ(r.exit_code, 0) << r.output;
      const std::vector<double> want = test::parse_numbers(r.output);
      ASSERT_EQ(want.size(), codes[c].size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(codes[c][i], static_cast<std::int32_t>(want[i])) << "channel " << c << " sample " << i;
      }
    }
  }
}

// The quantiser written out one sample after another: the generator, the uniform numbers and the rounding.
std::vector<std::int32_t> one_by_one(const std::vector<double>& x, const std::vector<SilentRun>& mask, std::uint64_t& s,
                                     double scale) {
  const auto step = [](std::uint64_t v) {
    v ^= v << 13;
    v ^= v >> 7;
    v ^= v << 17;
    return v;
  };
  const auto uniform = [](std::uint64_t v) { return static_cast<double>(v >> 11) * 0x1p-53; };
  std::vector<std::int32_t> codes;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::uint64_t s1 = step(s);
    s = step(s1);
    const bool masked =
        std::any_of(mask.begin(), mask.end(), [i](const SilentRun& r) { return r.start <= i && i < r.end; });
    const double y = x[i] * scale + uniform(s1) - uniform(s);
    codes.push_back(
        masked || std::isnan(y) ? 0 : static_cast<std::int32_t>(std::clamp(std::round(y), -scale, scale - 1.0)));
  }
  return codes;
}

// Long channels are quantised many stretches at a time: every code and the final generator state still
// equal the one-by-one quantiser's, with masked runs across the stretches' edges and a tail after them.
TEST(DitherToI32, LongChannelsEqualTheOneByOneQuantiser) {
  std::vector<double> x = test::white_noise(0.3, 44100.0, 0.25, 5);
  const std::size_t n = x.size();
  const double edge_values[] = {1.0, -1.0, 1.5, -1.5, kNaN, kInf, -kInf, 0.5, -0.5, 1e-300};
  for (std::size_t k = 0; k < std::size(edge_values); ++k) x[3000 + 517 * k] = edge_values[k];
  const std::vector<SilentRun> mask = {{0, 5}, {2040, 2060}, {4095, 4097}, {6144, 8192}, {8200, 8201}, {n - 10, n}};
  for (const WordLength word : {WordLength::Bits16, WordLength::Bits24}) {
    for (const std::uint64_t seed : {dither_seed(0), dither_seed(1), std::uint64_t{1}}) {
      std::uint64_t state = seed;
      std::uint64_t expected_state = seed;
      const std::vector<std::int32_t> codes = dither_to_i32(x, mask, state, full_scale(word));
      EXPECT_EQ(codes, one_by_one(x, mask, expected_state, full_scale(word)));
      EXPECT_EQ(state, expected_state);
    }
  }
}

TEST(DitherChannels, SameBufferGivesSameCodesAndChannelsGetTheirOwnDither) {
  const auto buffer = test::replicate(test::white_noise(0.1, 48000.0, 0.5, 3), 48000.0, 2);
  const Codes first = dither_channels(buffer.channels, 48000.0, WordLength::Bits16);
  const Codes second = dither_channels(buffer.channels, 48000.0, WordLength::Bits16);
  EXPECT_EQ(first, second);
  EXPECT_NE(first[0], first[1]);
}

// The channels are quantised side by side: each keeps its own seed and mask, so many threads give the codes
// of one, on channels with silent runs of their own.
TEST(DitherChannels, ManyThreadsGiveTheCodesOfOne) {
  std::vector<std::vector<double>> channels;
  for (std::uint32_t c = 0; c < 3; ++c) {
    std::vector<double> noise = test::white_noise(0.1, 48000.0, 0.5, c + 1);
    std::fill(noise.begin() + 4000 * (c + 1), noise.begin() + 4000 * (c + 1) + 2000, 0.0);
    channels.push_back(std::move(noise));
  }
  for (const WordLength word : {WordLength::Bits16, WordLength::Bits24}) {
    test::ThreadPerTask many(3);
    EXPECT_EQ(dither_channels(channels, 48000.0, word, many), dither_channels(channels, 48000.0, word));
  }
}

TEST(DitherChannels, SeedsFollowTheChannelIndex) {
  EXPECT_EQ(dither_seed(0), kDitherSeed);
  EXPECT_EQ(dither_seed(1), kDitherSeedMix ^ kDitherSeed);
  // The channel whose mixed seed would be 0 starts from the mixing constant instead.
  std::uint64_t inverse = kDitherSeedMix;  // Newton's iteration for the inverse modulo 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - kDitherSeedMix * inverse;
  ASSERT_EQ(inverse * kDitherSeedMix, 1u);
  EXPECT_EQ(dither_seed(kDitherSeed * inverse), kDitherSeedMix);
}

// Constant inputs of a fraction of a step: TPDF dither makes the error independent of the signal, with
// no mean and an RMS of half a step (1/12 from rounding plus 1/6 from the dither).
TEST(DitherChannels, TinyConstantGivesHalfAStepOfUnbiasedError) {
  const double rate = 44100.0;
  for (const WordLength word : {WordLength::Bits16, WordLength::Bits24}) {
    for (const double steps : {0.1, 0.37, 0.5, -0.25, 3.0}) {
      const double scale = full_scale(word);
      const std::vector<double> x(static_cast<std::size_t>(rate), steps / scale);
      const Codes codes = dither_channels({x}, rate, word);
      double sum = 0.0, sum_sq = 0.0;
      for (const std::int32_t v : codes[0]) {
        const double error = static_cast<double>(v) - steps;
        sum += error;
        sum_sq += error * error;
        ASSERT_LT(std::fabs(error), 1.5);
      }
      const double n = static_cast<double>(codes[0].size());
      EXPECT_NEAR(std::sqrt(sum_sq / n), 0.5, 0.01) << steps << " steps";
      EXPECT_NEAR(sum / n, 0.0, 0.01) << steps << " steps";
    }
  }
}

TEST(DitherChannels, FullScaleAndHalfScale) {
  const std::size_t n = 2000;
  const Codes codes =
      dither_channels({std::vector<double>(n, 1.0), std::vector<double>(n, -1.0), std::vector<double>(n, 0.5)}, 44100.0,
                      WordLength::Bits16);
  bool saw_lowest = false, saw_one_above = false;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(codes[0][i], 32767);
    EXPECT_TRUE(codes[1][i] == -32768 || codes[1][i] == -32767) << codes[1][i];
    saw_lowest |= codes[1][i] == -32768;
    saw_one_above |= codes[1][i] == -32767;
    EXPECT_GE(codes[2][i], 16383);
    EXPECT_LE(codes[2][i], 16385);
  }
  EXPECT_TRUE(saw_lowest && saw_one_above);
  const Codes deep =
      dither_channels({std::vector<double>(n, 1.0), std::vector<double>(n, -1.0)}, 44100.0, WordLength::Bits24);
  EXPECT_EQ(*std::min_element(deep[0].begin(), deep[0].end()), 8388607);
  EXPECT_GE(*std::min_element(deep[1].begin(), deep[1].end()), -8388608);
}

struct ZeroRunCase {
  double rate;
  std::size_t run;
  bool silent;
};

// 20 ms is 882 frames at 44.1 kHz and 960 at 48 kHz.
constexpr ZeroRunCase kZeroRuns[] = {{44100.0, 881, false}, {44100.0, 882, true}, {44100.0, 5000, true},
                                     {48000.0, 959, false}, {48000.0, 960, true}, {96000.0, 1920, true}};

TEST(DitherChannels, ZerosOfTwentyMillisecondsStaySilent) {
  for (const ZeroRunCase& k : kZeroRuns) {
    std::vector<double> x = test::sine(440.0, 0.5, k.rate, 0.2);
    const std::size_t start = 1000;
    std::fill(x.begin() + start, x.begin() + static_cast<std::ptrdiff_t>(start + k.run), 0.0);
    for (const WordLength word : {WordLength::Bits16, WordLength::Bits24}) {
      const Codes codes = dither_channels({x}, k.rate, word);
      EXPECT_EQ(all_zero(codes[0], start, start + k.run), k.silent) << k.rate << " Hz, " << k.run << " zeros";
      for (std::size_t i = start; i < start + k.run; ++i) ASSERT_LE(std::abs(codes[0][i]), 1);
    }
  }
}

TEST(DitherChannels, ZerosAtTheEdges) {
  const double rate = 44100.0;
  // A whole channel of zeros is silence however short; so is one of negative zeros.
  for (const std::size_t n : {1u, 10u, 881u}) {
    const Codes codes =
        dither_channels({std::vector<double>(n, 0.0), std::vector<double>(n, -0.0)}, rate, WordLength::Bits16);
    EXPECT_TRUE(all_zero(codes[0], 0, n)) << n;
    EXPECT_TRUE(all_zero(codes[1], 0, n)) << n;
  }
  // Short runs at the start or the end of music are dithered; long ones are not.
  std::vector<double> x = test::sine(440.0, 0.5, rate, 0.2);
  std::fill(x.begin(), x.begin() + 500, 0.0);
  std::fill(x.end() - 500, x.end(), 0.0);
  Codes codes = dither_channels({x}, rate, WordLength::Bits16);
  EXPECT_FALSE(all_zero(codes[0], 0, 500));
  EXPECT_FALSE(all_zero(codes[0], x.size() - 500, x.size()));
  std::fill(x.begin(), x.begin() + 900, 0.0);
  std::fill(x.end() - 900, x.end(), 0.0);
  codes = dither_channels({x}, rate, WordLength::Bits16);
  EXPECT_TRUE(all_zero(codes[0], 0, 900));
  EXPECT_TRUE(all_zero(codes[0], x.size() - 900, x.size()));
  EXPECT_FALSE(all_zero(codes[0], 900, x.size() - 900));
  // An empty channel gives an empty list.
  codes = dither_channels({std::vector<double>{}, x}, rate, WordLength::Bits24);
  EXPECT_TRUE(codes[0].empty());
  EXPECT_EQ(codes[1].size(), x.size());
}

TEST(DitherChannels, NotANumberGivesZeroAndLeavesTheRestAlone) {
  std::vector<double> x = test::white_noise(0.2, 44100.0, 0.05, 5);
  const Codes clean = dither_channels({x}, 44100.0, WordLength::Bits24);
  x[700] = kNaN;
  const Codes with_nan = dither_channels({x}, 44100.0, WordLength::Bits24);
  EXPECT_EQ(with_nan[0][700], 0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i != 700) {
      ASSERT_EQ(with_nan[0][i], clean[0][i]) << i;
    }
  }
}

TEST(DitherToI32, GeneratorAdvancesTwiceForEverySampleMaskedOrNot) {
  const std::vector<double> x = test::white_noise(0.2, 44100.0, 0.01, 6);
  std::uint64_t dithered = 1234, masked = 1234;
  const std::vector<SilentRun> all{{0, x.size()}};
  const auto plain = dither_to_i32(x, {}, dithered, 32768.0);
  const auto silent = dither_to_i32(x, all, masked, 32768.0);
  EXPECT_EQ(dithered, masked);
  EXPECT_TRUE(all_zero(silent, 0, x.size()));
  // A mask in the middle changes nothing on either side of it.
  std::uint64_t state = 1234;
  const std::vector<SilentRun> middle{{100, 200}};
  const auto partly = dither_to_i32(x, middle, state, 32768.0);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(partly[i], i >= 100 && i < 200 ? 0 : plain[i]) << i;
}

TEST(SilenceMask, MarksLongRunsAndTheWholeChannel) {
  const std::vector<double> x{0, 0, 1, 0, 0, 0, 2, 0, -0.0, 0, 0, 3, 0};
  const auto runs = silence_mask(x, 3);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].start, 3u);
  EXPECT_EQ(runs[0].end, 6u);
  EXPECT_EQ(runs[1].start, 7u);
  EXPECT_EQ(runs[1].end, 11u);
  const auto whole = silence_mask(std::vector<double>(2, 0.0), 3);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].end, 2u);
  EXPECT_TRUE(silence_mask({}, 3).empty());
}

// A 16- or 24-bit PCM WAV of the codes, written here so the test needs no writer of the program's own.
void write_pcm_wav(const std::filesystem::path& path, const Codes& codes, std::uint32_t rate, std::uint16_t bits) {
  const std::uint16_t channels = static_cast<std::uint16_t>(codes.size());
  const std::uint32_t bytes_per_sample = bits / 8u;
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(codes[0].size()) * channels * bytes_per_sample;
  std::vector<unsigned char> out;
  out.reserve(44 + data_bytes);
  const auto text = [&](const char* s) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(s[k]));
  };
  const auto le = [&](std::uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
  };
  text("RIFF");
  le(36 + data_bytes, 4);
  text("WAVE");
  text("fmt ");
  le(16, 4);
  le(1, 2);  // integer PCM
  le(channels, 2);
  le(rate, 4);
  le(rate * channels * bytes_per_sample, 4);
  le(channels * bytes_per_sample, 2);
  le(bits, 2);
  text("data");
  le(data_bytes, 4);
  for (std::size_t i = 0; i < codes[0].size(); ++i) {
    for (const auto& channel : codes) le(static_cast<std::uint32_t>(channel[i]), static_cast<int>(bytes_per_sample));
  }
  test::write_bytes(path, out);
}

// sox reads the codes as a file of the word length: its statistics see every bit in use, and the samples
// it reads back lie within one and a half steps of the master (half a step of rounding, one of dither).
TEST(DitherChannels, SoxReadsTheCodesAtTheirWordLength) {
  if (!test::have_program("sox")) {
    GTEST_SKIP() << "sox is not installed";
  }
  const double rate = 48000.0;
  const auto buffer = test::stereo(test::white_noise(0.2, rate, 0.5, 8), test::sine(997.0, 0.7, rate, 0.5), rate);
  for (const auto& [word, bits] : {std::pair{WordLength::Bits16, 16}, std::pair{WordLength::Bits24, 24}}) {
    const Codes codes = dither_channels(buffer.channels, rate, word);
    test::TempDir dir;
    write_pcm_wav(dir / "codes.wav", codes, 48000, static_cast<std::uint16_t>(bits));
    const auto stats = test::run_command("sox " + test::shell_quote((dir / "codes.wav").string()) + " -n stats");
    ASSERT_EQ(stats.exit_code, 0) << stats.output;
    EXPECT_NE(stats.output.find(fmt::format("Bit-depth      {0}/{0}", bits)), std::string::npos) << stats.output;

    const auto raw = test::run_command("sox " + test::shell_quote((dir / "codes.wav").string()) + " -t f64 " +
                                       test::shell_quote((dir / "back.f64").string()));
    ASSERT_EQ(raw.exit_code, 0) << raw.output;
    const std::vector<double> back = test::read_f64(dir / "back.f64");
    ASSERT_EQ(back.size(), 2 * buffer.channels[0].size());
    const double scale = full_scale(word);
    for (std::size_t i = 0; i < back.size(); ++i) {
      const std::size_t c = i % 2, frame = i / 2;
      ASSERT_EQ(back[i] * scale, static_cast<double>(codes[c][frame])) << i;
      ASSERT_LT(std::fabs(back[i] - buffer.channels[c][frame]) * scale, 1.5) << i;
    }
  }
}

}  // namespace
}  // namespace morva

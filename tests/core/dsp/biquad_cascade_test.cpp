/*
 * Checks that BiquadCascade, which runs a list of biquad sections over several planar channels,
 * gives output bit-identical to filtering each channel through each Biquad in turn. This must hold
 * at the SSE2, AVX and AVX-512 levels, for irregular block sizes including empty blocks, from
 * non-zero starting states, with tiny signals that trigger the flush of stored outputs, and after
 * copying a running cascade. The helpers build the sections, the signals, the reference output and
 * the block-by-block feeding that the tests share.
 */
#include "core/dsp/biquad_cascade.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/dsp/match_eq.hpp"
#include "core/units.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// The three SIMD levels each test compares against the scalar reference.
constexpr SimdLevel kLevels[] = {SimdLevel::sse2, SimdLevel::avx, SimdLevel::avx512};

// `count` sections of both kinds of response, as an equaliser and a crossover use them.
std::vector<Biquad> varied_sections(std::size_t count) {
  std::vector<Biquad> sections;
  for (std::size_t k = 0; k < count; ++k) {
    // Every seventh section from k = 3 is a low-pass at 3000 + 100·k Hz, which mixes a second
    // response shape in with the peaking sections.
    if (k % 7 == 3) {
      sections.push_back(design_low_pass(3000.0 + 100.0 * double(k), 44100.0));
    } else {
      // The band index cycles through the third-octave bands, and the gain alternates in sign and
      // grows with k mod 30: for example k = 1 gives -(0.4 + 0.35) = -0.75.
      sections.push_back(
          design_peaking(44100.0, k % kThirdOctaveBands, (k % 2 == 0 ? 1.0 : -1.0) * (0.4 + 0.35 * double(k % 30))));
    }
  }
  return sections;
}

// Noise, then an impulse and a silence. At a tiny level the outputs cross zero in steps finer than
// 1e-30, so the flush of the stored outputs acts again and again.
std::vector<std::vector<double>> test_channels(std::size_t count, double rms = 0.25) {
  std::vector<std::vector<double>> channels;
  for (std::size_t c = 0; c < count; ++c) {
    // Each channel has its own seed, 40 + c, so no two channels carry the same noise.
    std::vector<double> x = test::white_noise(rms, 44100.0, 0.05, 40 + c);
    // The impulse is 4·rms on even channels and -2·rms on odd ones; the 40000 zeros after it let
    // the tail decay.
    x.push_back((c % 2 == 0 ? 4.0 : -2.0) * rms);
    x.resize(x.size() + 40000, 0.0);
    channels.push_back(std::move(x));
  }
  return channels;
}

// Each channel through each section over the whole signal, section after section.
std::vector<std::vector<double>> one_section_at_a_time(std::vector<std::vector<double>> channels,
                                                       const std::vector<Biquad>& sections) {
  for (auto& x : channels) {
    // The section is copied by value, so every channel starts from the same initial state and the
    // caller's sections stay untouched.
    for (Biquad section : sections) section.filter(x);
  }
  return channels;
}

// Cycles through sizes, clamping the last block to what remains; a size of 0 makes an empty
// process call. sizes needs at least one non-zero entry or the loop never ends.
void run_in_blocks(BiquadCascade& cascade, std::vector<std::vector<double>>& channels,
                   const std::vector<std::size_t>& sizes, SimdLevel level) {
  std::vector<double*> pointers;
  std::size_t start = 0;
  for (std::size_t i = 0; start < channels[0].size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], channels[0].size() - start);
    cascade.process(planar_view(channels, pointers, start, n), level);
    start += n;
  }
}

bool same_bits(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < a.size(); ++c) {
    // memcmp compares the raw bytes, so -0.0 against 0.0, or differing NaN payloads, count as a
    // mismatch that == would hide.
    if (a[c].size() != b[c].size() || std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

TEST(BiquadCascade, EveryLevelGivesTheBitsOfOneSectionAtATime) {
  // Section counts around the register widths and the wavefront lengths (8, 16 and 32 sections).
  for (std::size_t section_count : {1u, 2u, 5u, 9u, 16u, 17u, 30u, 33u}) {
    const std::vector<Biquad> sections = varied_sections(section_count);
    for (std::size_t channel_count : {1u, 2u, 3u}) {
      for (double rms : {0.25, 1e-27}) {
        const std::vector<std::vector<double>> input = test_channels(channel_count, rms);
        const std::vector<std::vector<double>> expected = one_section_at_a_time(input, sections);
        // Proves that the tiny signal really exercises the flush: the reference must contain
        // non-zero outputs below kFlushBelow.
        if (rms < 1e-20) {
          const auto flushed = std::count_if(expected[0].begin(), expected[0].end(),
                                             [](double y) { return y != 0.0 && std::fabs(y) < kFlushBelow; });
          ASSERT_GT(flushed, 0);
        }
        for (SimdLevel level : kLevels) {
          SCOPED_TRACE(testing::Message() << section_count << " sections, " << channel_count << " channels, rms " << rms
                                          << ", level " << static_cast<int>(level));
          std::vector<std::vector<double>> channels = input;
          // Each level gets a fresh cascade built from the same sections, so no state carries over
          // between levels.
          BiquadCascade cascade(sections, channel_count);
          // The sizes include 1, 0 and odd lengths, so blocks split each wavefront at many
          // different points.
          run_in_blocks(cascade, channels, {44100, 7, 1, 0, 12, 4410, 31}, level);
          EXPECT_TRUE(same_bits(channels, expected));
        }
      }
    }
  }
}

// The sections are warmed on noise so their stored inputs and outputs are non-zero; the cascade
// must carry on from those states, not from zeros.
TEST(BiquadCascade, StartsFromTheSectionsStates) {
  std::vector<Biquad> sections = varied_sections(11);
  std::vector<double> warm = test::white_noise(0.3, 44100.0, 0.01, 5);
  for (Biquad& s : sections) s.filter(warm);
  const std::vector<std::vector<double>> input = test_channels(2);
  const std::vector<std::vector<double>> expected = one_section_at_a_time(input, sections);
  for (SimdLevel level : kLevels) {
    std::vector<std::vector<double>> channels = input;
    BiquadCascade cascade(sections, 2);
    run_in_blocks(cascade, channels, {1000, 333}, level);
    EXPECT_TRUE(same_bits(channels, expected)) << static_cast<int>(level);
  }
}

TEST(BiquadCascade, ACopyContinuesExactlyAsTheOriginalAtAnyLevel) {
  const std::vector<Biquad> sections = varied_sections(30);
  const std::vector<std::vector<double>> input = test_channels(2);
  const std::vector<std::vector<double>> expected = one_section_at_a_time(input, sections);
  std::vector<std::vector<double>> channels = input;
  std::vector<double*> pointers;
  BiquadCascade cascade(sections, 2);
  cascade.process(planar_view(channels, pointers, 0, 3001));
  // The copy is taken after 3001 frames; the original continues at its default level, while the
  // copy switches level on every 5003-frame block, and both must reach the reference bits.
  BiquadCascade checkpoint = cascade;
  std::vector<std::vector<double>> again = channels;
  cascade.process(planar_view(channels, pointers, 3001, channels[0].size() - 3001));
  EXPECT_TRUE(same_bits(channels, expected));
  // The copy carries on at other levels, switching between blocks.
  std::size_t start = 3001;
  for (std::size_t i = 0; start < again[0].size(); ++i) {
    const std::size_t n = std::min<std::size_t>(5003, again[0].size() - start);
    checkpoint.process(planar_view(again, pointers, start, n), kLevels[i % 3]);
    start += n;
  }
  EXPECT_TRUE(same_bits(again, expected));
}

// An empty section list still reports its channel count, and processing must leave the bytes
// unchanged.
TEST(BiquadCascade, NoSectionsLeavesTheAudioAlone) {
  std::vector<std::vector<double>> channels = test_channels(2);
  const auto before = channels;
  BiquadCascade cascade({}, 2);
  run_in_blocks(cascade, channels, {512}, SimdLevel::avx);
  EXPECT_EQ(cascade.section_count(), 0u);
  EXPECT_EQ(cascade.channel_count(), 2u);
  EXPECT_TRUE(same_bits(channels, before));
}

}  // namespace
}  // namespace morva

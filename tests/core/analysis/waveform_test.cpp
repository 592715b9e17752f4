/*
 * Checks the waveform overview and the loudest-part search against hand-worked cases.
 * waveform_overview cuts each channel into bins of ten milliseconds and keeps a signed lowest and
 * highest value for each bin. chunk_peaks does the same for any chunk size. find_loudest_part
 * picks a 20 s stretch of a multichannel buffer, with candidate starts one second apart. The
 * search is repeated on multi-threaded and reversed executors, and each must give the same part as
 * the plain call.
 */
#include "core/analysis/waveform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/executors.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using test::db_amp;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

TEST(WaveformOverview, ChunksAreTenMilliseconds) {
  struct Case {
    double fs;
    std::uint64_t frames_per_bin;
  };
  // The bin is the rate times 0.01 s, so 22050 Hz gives 220.5 frames and a bin of 221. A rate of
  // 44 Hz, zero or NaN still yields one frame per bin, so the bin count below never divides by
  // zero.
  const Case cases[] = {{44100.0, 441}, {48000.0, 480}, {22050.0, 221}, {44.0, 1}, {0.0, 1}, {std::nan(""), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs);
    const WaveformOverview overview = waveform_overview(AudioBuffer{{std::vector<double>(1000, 0.5)}, c.fs});
    EXPECT_EQ(overview.frames_per_bin, c.frames_per_bin);
    ASSERT_EQ(overview.peaks.size(), 1u);
    // Ceiling division: 1000 samples at 441 frames per bin give 3 bins, the last one partial.
    EXPECT_EQ(overview.peaks[0].size(), (1000 + c.frames_per_bin - 1) / c.frames_per_bin);
  }
  // With no channels there are no peak lists, yet the sample rate is still carried through.
  const WaveformOverview none = waveform_overview(AudioBuffer{{}, 48000.0});
  EXPECT_TRUE(none.peaks.empty());
  EXPECT_EQ(none.sample_rate, 48000.0);
}

TEST(ChunkPeaks, SignedLowestAndHighestPerChunk) {
  std::vector<double> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i) - 500.0;
  const std::vector<double> reversed(ramp.rbegin(), ramp.rend());
  // ramp rises by one from -500 to 499, so a chunk's lowest and highest are its first and last
  // samples: frames 0 to 440 give -500 and -60.
  const ChannelChunkPeaks peaks = chunk_peaks({ramp, reversed}, 441);
  ASSERT_EQ(peaks.size(), 2u);
  // The last chunk covers the remaining 118 samples, 882 to 999.
  const std::vector<ChunkPeak> expected_ramp = {{-500.0f, -60.0f}, {-59.0f, 381.0f}, {382.0f, 499.0f}};
  // reversed[i] is 499 minus i, so the same three chunks hold mirrored ranges.
  const std::vector<ChunkPeak> expected_reversed = {{59.0f, 499.0f}, {-382.0f, 58.0f}, {-500.0f, -383.0f}};
  EXPECT_EQ(peaks[0], expected_ramp);
  EXPECT_EQ(peaks[1], expected_reversed);
}

TEST(ChunkPeaks, NotANumberIsPassedOverAndValuesRoundToFloat) {
  const double nan = std::nan("");
  const std::vector<double> samples = {nan, 0.1, nan, -0.3, nan, nan, 1e300, -1e-50};
  // Chunks of two pair each NaN with the value after it. The empty second channel gets an empty
  // list rather than a chunk of nothing.
  const ChannelChunkPeaks peaks = chunk_peaks({samples, {}}, 2);
  ASSERT_EQ(peaks[0].size(), 4u);
  // Each NaN is skipped, so the one real value in the pair is both bounds.
  EXPECT_EQ(peaks[0][0], ChunkPeak(0.1f, 0.1f));
  EXPECT_EQ(peaks[0][1], ChunkPeak(-0.3f, -0.3f));
  EXPECT_EQ(peaks[0][2], ChunkPeak(kInfinity, -kInfinity));  // nothing but NaN
  EXPECT_EQ(peaks[0][3], ChunkPeak(-0.0f, kInfinity));       // beyond the float range, and below its smallest
  EXPECT_TRUE(peaks[1].empty());
}

TEST(ChunkPeaks, ZeroChunkIsAProgrammingError) {
  try {
    // A chunk size of zero must throw std::logic_error with exactly this message; returning
    // normally fails the test.
    chunk_peaks({{1.0}}, 0);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "chunk size must be non-zero");
  }
}

TEST(LoudestPart, ShortBuffersAreWholeParts) {
  struct Case {
    const char* name;
    std::size_t frames;
    double fs;
    LoudestPart expected;
  };
  // 882000 frames is exactly 20 s at 44.1 kHz and comes back whole. One frame more still leaves a
  // single candidate start, so the part is the first 20 s.
  const Case cases[] = {
      {"15 s", 15 * 48000, 48000.0, {0, 15 * 48000}},
      {"exactly 20 s", 882000, 44100.0, {0, 882000}},
      {"one frame more: one candidate", 882001, 44100.0, {0, 882000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tone lasts frames divided by rate seconds, and the assertion confirms the generator
    // returns exactly that many frames.
    const std::vector<double> tone = test::sine(1000.0, 0.5, c.fs, static_cast<double>(c.frames) / c.fs);
    ASSERT_EQ(tone.size(), c.frames);
    const LoudestPart part = find_loudest_part(test::replicate(tone, c.fs, 2));
    EXPECT_EQ(part.start, c.expected.start);
    EXPECT_EQ(part.end, c.expected.end);
  }
  // An empty buffer yields the empty part from 0 to 0.
  const LoudestPart none = find_loudest_part(AudioBuffer{{}, 48000.0});
  EXPECT_EQ(none.start, 0u);
  EXPECT_EQ(none.end, 0u);
}

// Quiet noise (or silence) around a 20 s tone: only the candidate that starts with the tone has all its
// windows inside it; its neighbours each hold one window that straddles an edge and reads lower.
TEST(LoudestPart, FindsTheKnownLoudStretch) {
  struct Case {
    const char* name;
    double fs;
    double before_s, after_s;
    bool silent_around;
  };
  const Case cases[] = {
      {"middle of 90 s at 44.1k", 44100.0, 40.0, 30.0, false},
      {"early in 50 s at 48k", 48000.0, 13.0, 17.0, false},
      {"silent first minute", 44100.0, 60.0, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the time around the tone with silence or with seeded pink noise at -40 dB, using a
    // different seed for each side and channel.
    const auto around = [&](double seconds, std::uint64_t seed) {
      return c.silent_around ? std::vector<double>(static_cast<std::size_t>(seconds * c.fs), 0.0)
                             : test::pink_noise(db_amp(-40.0), c.fs, seconds, seed);
    };
    std::vector<double> left = around(c.before_s, 1);
    left = test::concat(left, test::sine(700.0, db_amp(-10.0), c.fs, 20.0));
    left = test::concat(left, around(c.after_s, 2));
    std::vector<double> right = around(c.before_s, 3);
    // The right channel's tone is 2 dB quieter; both channels are searched together.
    right = test::concat(right, test::sine(700.0, db_amp(-12.0), c.fs, 20.0, 0.5));
    right = test::concat(right, around(c.after_s, 4));
    const AudioBuffer audio = test::stereo(left, right, c.fs);
    const LoudestPart part = find_loudest_part(audio);
    // before_s is a whole number of seconds, so the tone's first frame is a candidate start. For
    // example, 40 s at 44100 Hz expects frames 1764000 to 2646000.
    EXPECT_EQ(part.start, static_cast<std::uint64_t>(c.before_s * c.fs));
    EXPECT_EQ(part.end, static_cast<std::uint64_t>((c.before_s + 20.0) * c.fs));
    // The windows measured side by side, in any order, find the same part.
    test::ThreadPerTask three(3);
    test::ReversedExecutor reversed(8);
    for (Executor* executor : {static_cast<Executor*>(&three), static_cast<Executor*>(&reversed)}) {
      const LoudestPart side_by_side = find_loudest_part(audio, *executor);
      EXPECT_EQ(side_by_side.start, part.start);
      EXPECT_EQ(side_by_side.end, part.end);
    }
  }
}

TEST(LoudestPart, EqualMeansKeepTheEarliest) {
  // Every window of silence reads -70: all candidates tie.
  const LoudestPart part = find_loudest_part(AudioBuffer{Channels(2, std::vector<double>(30 * 48000, 0.0)), 48000.0});
  // Among the tied candidates, the one at frame 0 is kept, so the part ends at 960000.
  EXPECT_EQ(part.start, 0u);
  EXPECT_EQ(part.end, 20u * 48000);
}

TEST(LoudestPart, RateBelowOneHertzHasNoPart) {
  // The one-second step would round to 0 frames.
  for (double fs : {0.9, 0.4, 0.0, -48000.0, std::nan("")}) {
    SCOPED_TRACE(fs);
    // 100 frames at a rate below one hertz, negative or NaN yield the empty part.
    const LoudestPart part = find_loudest_part(AudioBuffer{{std::vector<double>(100, 0.5)}, fs});
    EXPECT_EQ(part.start, 0u);
    EXPECT_EQ(part.end, 0u);
  }
}

TEST(LoudestPart, ShorterChannelIsAProgrammingError) {
  const double fs = 1000.0;
  // 25 s at 1000 Hz is long enough for candidates to be measured. The second channel is one frame
  // short, which must throw std::logic_error.
  AudioBuffer b{{std::vector<double>(25000, 0.1), std::vector<double>(24999, 0.1)}, fs};
  EXPECT_THROW(find_loudest_part(b), std::logic_error);
}

}  // namespace
}  // namespace morva

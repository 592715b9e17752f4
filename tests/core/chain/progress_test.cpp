/*
 * Checks the layout of the 64-bit progress word that a writer fills and another thread reads. The
 * stage code sits in the low byte, a pass count in the bits from 8, a running flag at bit 24 and a
 * 32-bit fraction in the top half. The writers begin_pass, report_fraction, set_stage and
 * reset_progress update it, each accepting a null pointer. read_progress decodes a plain value
 * back into a stage name, a pass and an optional fraction.
 */
#include "core/chain/progress.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace morva {
namespace {

constexpr std::uint64_t kAllOnes = 4294967295ull;

TEST(ProgressWord, WritersLayTheBitsOut) {
  ProgressWord word{0};
  begin_pass(&word, Stage::limiter);
  // begin_pass gives stage 6 for the limiter, counts pass 1 from 0 and sets the running flag, with
  // the fraction zero.
  EXPECT_EQ(word.load(), (1ull << 8) | (1ull << 24) | 6);
  report_fraction(&word, 1, 4);
  // One quarter is stored as 2^30, a quarter of 2^32.
  EXPECT_EQ(word.load(), (1ull << 8) | (1ull << 24) | 6 | (std::uint64_t{1073741824} << 32));
  report_fraction(&word, 9, 4);  // beyond the end reads as all done
  EXPECT_EQ(word.load() >> 32, kAllOnes);
  set_stage(&word, Stage::choosing_gain);
  // set_stage keeps the pass count but clears the running flag and the fraction.
  EXPECT_EQ(word.load(), (1ull << 8) | 7);
  begin_pass(&word, Stage::limiter);
  EXPECT_EQ(word.load(), (2ull << 8) | (1ull << 24) | 6);
  reset_progress(&word);
  EXPECT_EQ(word.load(), 0u);

  // No word: nothing to write and nothing breaks.
  reset_progress(nullptr);
  set_stage(nullptr, Stage::clipper);
  begin_pass(nullptr, Stage::limiter);
  report_fraction(nullptr, 1, 2);
}

TEST(ProgressWord, PassCountSaturates) {
  // The word starts one below the 16-bit maximum, so the next pass reaches 65535 and later passes
  // stay there.
  ProgressWord word{(65534ull << 8) | 6};
  begin_pass(&word, Stage::limiter);
  EXPECT_EQ(read_progress(word).pass, 65535);
  begin_pass(&word, Stage::limiter);
  EXPECT_EQ(read_progress(word).pass, 65535);
}

TEST(ProgressWord, AnEmptyPassEndsAtZero) {
  ProgressWord word{0};
  begin_pass(&word, Stage::limiter);
  // 0 of 0 reads as nothing done rather than dividing by zero.
  report_fraction(&word, 0, 0);
  EXPECT_EQ(read_progress(word).fraction, 0.0);
  report_fraction(&word, 5, 5);
  EXPECT_EQ(read_progress(word).fraction, 1.0);
}

TEST(ReadProgress, DecodesStageCountAndFraction) {
  struct Case {
    std::uint64_t word;
    std::string_view stage;
    std::uint16_t pass;
    std::optional<double> fraction;
  };
  // A fraction is read only when the running flag is set; stage codes 9, 10 and 255 all read as
  // "waveform".
  const Case cases[] = {
      {0, "starting", 0, std::nullopt},
      {1, "measuring the file", 0, std::nullopt},
      {(3ull << 8) | 2, "corrective shelf", 3, std::nullopt},
      {(1ull << 24) | 6 | (kAllOnes << 32), "limiter", 0, 1.0},
      {6 | (kAllOnes << 32), "limiter", 0, std::nullopt},  // fraction bits without the running bit
      {8, "matching the reference", 0, std::nullopt},
      {9, "waveform", 0, std::nullopt},
      {10, "waveform", 0, std::nullopt},
      {255, "waveform", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const ProgressReading r = read_progress(c.word);
    EXPECT_EQ(r.stage, c.stage) << c.word;
    EXPECT_EQ(r.pass, c.pass) << c.word;
    EXPECT_EQ(r.fraction, c.fraction) << c.word;
  }
}

TEST(ProgressWord, AnotherThreadReadsWholeWords) {
  ProgressWord word{0};
  constexpr std::uint64_t kFrames = 200000;
  std::jthread writer([&] {
    for (int pass = 0; pass < 20; ++pass) {
      begin_pass(&word, Stage::limiter);
      for (std::uint64_t d = 0; d < kFrames; d += 1000) report_fraction(&word, d, kFrames);
      report_fraction(&word, kFrames, kFrames);
      set_stage(&word, Stage::choosing_gain);
    }
  });
  std::uint16_t last_pass = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t w = word.load(std::memory_order_relaxed);
    // The writers never set bits 25 to 31, so a set bit there would show a word they never wrote.
    EXPECT_EQ(w & 0xFE000000ull, 0u);  // bits 25–31 stay clear
    const ProgressReading r = read_progress(w);
    // Twenty passes stay far below saturation, so the reader can check that the count never falls.
    EXPECT_GE(r.pass, last_pass);  // the count only rises
    last_pass = r.pass;
    if (r.fraction) {
      EXPECT_LE(*r.fraction, 1.0);
    }
  }
}

}  // namespace
}  // namespace morva

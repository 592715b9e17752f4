/*
 * Tests how many tracks are worked on at once. The count comes from a share of the cores, a share
 * of the memory, the track count and an optional setting. The expected values follow 30% of the
 * cores and one per 6'000'000'000 bytes of memory, each rounded down and never below 1.
 */
#include "app/engine/tracks_at_a_time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace morva {
namespace {

// At this count the expectation never forms count * 30. The count splits into hundreds and a
// remainder of 15, and 15 * 30 / 100 adds 4.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

TEST(TracksAtATime, ByCores) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1},
                                                           {1, 1},
                                                           {3, 1},
                                                           {6, 1},
                                                           {7, 2},
                                                           {9, 2},
                                                           {10, 3},
                                                           {13, 3},
                                                           {14, 4},
                                                           {16, 4},
                                                           {32, 9},
                                                           {100, 30},
                                                           {kMaxCount, kMaxCount / 100 * 30 + 4}};
  for (const auto& [cores, jobs] : cases) EXPECT_EQ(jobs_by_cores(cores), jobs) << cores;
}

TEST(TracksAtATime, ByMemory) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {5'999'999'999, 1}, {11'999'999'999, 1}, {12'000'000'000, 2}, {60'000'000'000, 10}};
  for (const auto& [memory, jobs] : cases) EXPECT_EQ(jobs_by_memory(memory), jobs) << memory;
  // The default takes the smaller share: with 32 cores, 9 against 1 for 0 bytes; with 10 cores, 3
  // against 10.
  EXPECT_EQ(jobs_default(32, 0), 1u);
  EXPECT_EQ(jobs_default(32, 12'000'000'000), 2u);
  EXPECT_EQ(jobs_default(10, 60'000'000'000), 3u);
}

TEST(TracksAtATime, TheRule) {
  struct Case {
    std::optional<std::uint64_t> setting;
    std::uint64_t tracks, cores, memory, expected;
  };
  // Without a setting, 32 cores and 24'000'000'000 bytes give min(9, 4) = 4, and 2 tracks cap that
  // at 2. A setting is capped by the track count in the same way, and even 0 tracks or a setting
  // of 0 give 1.
  const Case cases[] = {
      // No setting, any machine: the unmeasured memory gives one.
      {std::nullopt, 10, 64, 0, 1},
      {std::nullopt, 10, 0, 0, 1},
      {std::nullopt, 10, 32, 24'000'000'000, 4},
      {std::nullopt, 2, 32, 24'000'000'000, 2},
      {4, 10, 8, 0, 4},
      {4, 2, 8, 0, 2},
      {4, 0, 8, 0, 1},
      {0, 10, 8, 0, 1},
      {0, 0, 0, 0, 1},
      {kMaxCount, kMaxCount, 0, 0, kMaxCount},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tracks_at_a_time(c.setting, c.tracks, c.cores, c.memory), c.expected)
        << c.setting.value_or(999) << " " << c.tracks << " " << c.cores << " " << c.memory;
  }
  EXPECT_EQ(held_audio_budget(), 750'000'000u);
}

TEST(TracksAtATime, AvailableCoresOnThisMachine) {
  const std::uint64_t cores = available_cores();
  EXPECT_GE(cores, 1u);
  // The affinity mask never holds more processors than the machine has.
  if (const unsigned machine = std::thread::hardware_concurrency(); machine > 0) {
    // hardware_concurrency reports 0 when the count is unknown, so the upper bound is checked only
    // when a count is reported.
    EXPECT_LE(cores, machine);
  }
}

}  // namespace
}  // namespace morva

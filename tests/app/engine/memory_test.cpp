// What mastering tracks takes of memory, from their headers: which tracks cannot fit, alone or beside others
// mastered at once, the sentence that refuses them, and the test seam for the memory available.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/environment.hpp"
#include "app/engine/memory.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

// A 16-bit stereo WAV of `seconds` of silence at 44.1 kHz.
fs::path silent_wav(const test::TempDir& dir, const std::string& name, std::size_t seconds) {
  const fs::path path = dir / name;
  test::write_bytes(path, test::wav_bytes({.data = test::Bytes(44100 * 4 * seconds, 0)}));
  return path;
}

std::uint64_t need_of(const fs::path& path) {
  const auto header = read_audio_header(path);
  EXPECT_TRUE(header.has_value());
  return header ? track_memory_need(*header, MasteringPath::Make) : 0;
}

TEST(TrackMemory, TheNeedGrowsWithTheSamplesAndTheChannels) {
  const AudioHeader minute{44100 * 60, 2, 44100.0, true};
  const AudioHeader two_minutes{44100 * 120, 2, 44100.0, true};
  const AudioHeader wide{4410, 1000, 44100.0, true};
  for (const MasteringPath path : {MasteringPath::Make, MasteringPath::Export, MasteringPath::CommandLineExport,
                                   MasteringPath::CommandLineRelease}) {
    // A track is held as 64-bit floats, and mastering keeps more than one copy of it.
    EXPECT_GT(track_memory_need(minute, path), 2 * 8 * 44100 * 60 * 2);
    EXPECT_GT(track_memory_need(two_minutes, path), track_memory_need(minute, path));
    // A tenth of a second of 1000 channels is mastered in well under a gigabyte.
    EXPECT_LT(track_memory_need(wide, path), 1'000'000'000u);
  }
}

struct FitCase {
  std::string name;
  std::vector<std::size_t> seconds;  // one silent stereo track each, "t0.wav", "t1.wav", …
  std::uint64_t at_once;
  // The memory available: the sum of the needs of these tracks, less one byte when `short_by_one`.
  std::vector<std::size_t> room_of;
  bool short_by_one;
  std::vector<bool> refused;
  std::vector<std::uint64_t> others;  // for each refused track, the others counted beside it
};

TEST(TrackMemory, TheLargestTracksAreRefusedUntilTheRestFitAtOnce) {
  const std::vector<FitCase> cases = {
      {"all fit exactly", {10, 20, 30}, 1, {2}, false, {false, false, false}, {}},
      {"the longest does not fit alone", {10, 20, 30}, 1, {1}, false, {false, false, true}, {0}},
      {"two at once fit exactly", {10, 20, 30}, 2, {2, 1}, false, {false, false, false}, {}},
      {"two at once, a byte short", {10, 20, 30}, 2, {2, 1}, true, {false, false, true}, {1}},
      {"equal lengths: the earlier goes", {20, 20}, 2, {0, 1}, true, {true, false}, {1}},
      {"three at once over two tracks", {10, 20}, 3, {0, 1}, false, {false, false}, {}},
  };
  for (const FitCase& c : cases) {
    test::TempDir dir;
    std::vector<TrackToFit> tracks;
    std::vector<std::uint64_t> needs;
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
      const std::string name = "t" + std::to_string(i) + ".wav";
      tracks.push_back({name, silent_wav(dir, name, c.seconds[i])});
      needs.push_back(need_of(tracks.back().path));
    }
    std::uint64_t available = 0;
    for (const std::size_t i : c.room_of) available += needs[i];
    if (c.short_by_one) available -= 1;
    const auto refusals = tracks_that_cannot_fit(tracks, MasteringPath::Make, c.at_once, available);
    ASSERT_EQ(refusals.size(), tracks.size()) << c.name;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      EXPECT_EQ(refusals[i].has_value(), c.refused[i]) << c.name << ": " << tracks[i].name;
      if (!refusals[i] || !c.refused[i]) continue;
      // The room left beside the others at once: what is available less their needs.
      std::uint64_t beside = 0;
      for (std::size_t j : c.room_of)
        if (j != i) beside += needs[j];
      const std::uint64_t others = c.others[refused++];
      EXPECT_EQ(*refusals[i],
                memory_refusal(tracks[i].name, needs[i], others == 0 ? available : available - beside, others, true))
          << c.name;
    }
  }
}

TEST(TrackMemory, NothingIsRefusedWithoutAFigureOrAHeader) {
  test::TempDir dir;
  const std::vector<TrackToFit> tracks = {{"long.wav", silent_wav(dir, "long.wav", 30)},
                                          {"gone.wav", dir / "gone.wav"}};
  for (const auto& refusal : tracks_that_cannot_fit(tracks, MasteringPath::Export, 1, std::nullopt))
    EXPECT_FALSE(refusal.has_value());
  // A file that cannot be read is left to its read; the other is refused on its own.
  const auto refusals = tracks_that_cannot_fit(tracks, MasteringPath::Export, 2, 1);
  EXPECT_TRUE(refusals[0].has_value());
  EXPECT_FALSE(refusals[1].has_value());
}

TEST(TrackMemory, TheRefusalNamesTheFileTheNeedAndWhatIsAvailable) {
  struct Wording {
    std::uint64_t need, available, others;
    bool stated;
    std::string sentence;
  };
  const std::vector<Wording> cases = {
      {55'347'000'000, 2'000'000'000, 0, true,
       "a.flac needs about 55.3 GB of memory to master, and 2.0 GB is available"},
      {3'260'000'000, 1'040'000'000, 1, true,
       "a.flac needs about 3.3 GB of memory to master, and 1.0 GB is available beside the other track mastered at "
       "the same time"},
      {3'000'000'000, 0, 3, false,
       "a.flac needs about 3.0 GB of memory to master, and 0.0 GB is available beside the 3 other tracks mastered at "
       "the same time (the file does not state its length: it is estimated from its size)"},
  };
  for (const Wording& w : cases)
    EXPECT_EQ(memory_refusal("a.flac", w.need, w.available, w.others, w.stated), w.sentence);
}

TEST(TrackMemory, TheTestSeamStandsForTheMemoryAvailable) {
  set_environment_value(kMemoryAvailableVariable, "123456789");
  EXPECT_EQ(available_memory(), std::optional<std::uint64_t>(123456789));
  restore_environment_value(kMemoryAvailableVariable);
  // Without it, the system's figure: some memory is available to a running test.
  const std::optional<std::uint64_t> available = available_memory();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
}

}  // namespace
}  // namespace morva

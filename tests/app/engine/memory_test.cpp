// What mastering tracks takes of memory, from their headers: which tracks cannot fit, alone, beside others
// mastered at once or beside the masters kept for the export, the reference counted with them, the frames a
// read may deliver, each track counted again as it starts, the sentences that refuse them, and the test seam
// for the memory available.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/engine/environment.hpp"
#include "app/engine/memory.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"
#include "support/scoped_variable.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

constexpr double kRate = 44100.0;

// A 16-bit stereo WAV of `seconds` of silence at 44.1 kHz.
fs::path silent_wav(const test::TempDir& dir, const std::string& name, std::size_t seconds) {
  const fs::path path = dir / name;
  test::write_bytes(path, test::wav_bytes({.data = test::Bytes(44100 * 4 * seconds, 0)}));
  return path;
}

AudioHeader header_of(const fs::path& path) {
  const auto header = read_audio_header(path);
  EXPECT_TRUE(header.has_value()) << path;
  return header.value_or(AudioHeader{});
}

constexpr std::uint64_t kMegabyte = 1'000'000;

// Peaks measured on whole runs of the program (getrusage of a child, less what it held where its check runs)
// over music-like mixes: the estimate holds each, and overshoots none of a minute or more by more than 15 %.
TEST(TrackMemory, TheEstimateHoldsTheMeasuredPeaksWithinAnEighth) {
  struct Measured {
    const char* what;
    AudioHeader header;
    MasteringPath path;
    ExportWork work;
    double peak_mb;
  };
  const std::vector<Row> rows = default_rows();
  const ExportWork plain{false, false, rows, false};
  const ExportWork low{true, false, rows, false};
  const ExportWork verify{false, true, rows, false};
  const ExportWork both{true, true, rows, false};
  const ExportWork mp3{false, false, rows, true};
  const std::vector<Row> first_row = {rows.front()};
  const ExportWork one{false, false, first_row, false};
  const ExportWork one_mp3{false, false, first_row, true};
  const auto wide = [](std::uint64_t channels, double seconds) {
    return AudioHeader{static_cast<std::uint64_t>(seconds * kRate), channels, kRate, true};
  };
  const auto stereo = [](double seconds, double rate = kRate) {
    return AudioHeader{static_cast<std::uint64_t>(seconds * rate), 2, rate, true};
  };
  const AudioHeader six{static_cast<std::uint64_t>(300 * kRate), 6, kRate, true};
  const auto mono = [](double seconds) {
    return AudioHeader{static_cast<std::uint64_t>(seconds * kRate), 1, kRate, true};
  };
  const std::vector<Measured> cases = {
      {"1 min export", stereo(60), MasteringPath::CommandLineExport, plain, 185.1},
      {"10 min export", stereo(600), MasteringPath::CommandLineExport, plain, 1745.8},
      {"10 min export --low 2", stereo(600), MasteringPath::CommandLineExport, low, 2094.7},
      {"10 min export --verify", stereo(600), MasteringPath::CommandLineExport, verify, 1853.3},
      {"10 min export --low 2 --verify", stereo(600), MasteringPath::CommandLineExport, both, 2200.5},
      {"5 min 6 channels export --low 2 --verify", six, MasteringPath::CommandLineExport, both, 2841.7},
      {"5 min 96 kHz export", stereo(300, 96000.0), MasteringPath::CommandLineExport, plain, 2337.8},
      {"5 min 96 kHz export --low 2 --verify", stereo(300, 96000.0), MasteringPath::CommandLineExport, both, 2701.2},
      {"5 min window make", stereo(300), MasteringPath::Make, {}, 871.7},
      {"5 min window export", stereo(300), MasteringPath::Export, plain, 689.2},
      {"1 min window make", stereo(60), MasteringPath::Make, {}, 211.8},
      {"1 min window export", stereo(60), MasteringPath::Export, plain, 175.0},
      {"2 min FLAC window make", stereo(120), MasteringPath::Make, {}, 386.1},
      {"2 min FLAC window export", stereo(120), MasteringPath::Export, plain, 302.2},
      {"10 min window make", stereo(600), MasteringPath::Make, {}, 1679.8},
      {"10 min window export", stereo(600), MasteringPath::Export, plain, 1326.6},
      {"5 min mono window make", mono(300), MasteringPath::Make, {}, 521.6},
      {"5 min mono window export", mono(300), MasteringPath::Export, plain, 362.5},
      {"5 min 6 channels window make", six, MasteringPath::Make, {}, 2366.0},
      {"5 min 6 channels window export", six, MasteringPath::Export, plain, 2032.3},
      {"5 min 96 kHz window make", stereo(300, 96000.0), MasteringPath::Make, {}, 1856.8},
      {"5 min 96 kHz window export", stereo(300, 96000.0), MasteringPath::Export, plain, 1804.3},
      {"5 min release", stereo(300), MasteringPath::CommandLineRelease, plain, 1026.3},
      {"5 min 96 kHz release", stereo(300, 96000.0), MasteringPath::CommandLineRelease, plain, 2210.3},
      // A 48 kHz source: two of its rows are converted copies.
      {"5 min 48 kHz export", stereo(300, 48000.0), MasteringPath::CommandLineExport, plain, 1326.3},
      {"5 min 48 kHz export, MP3", stereo(300, 48000.0), MasteringPath::CommandLineExport, mp3, 1441.3},
      {"5 min 48 kHz export, one row, MP3", stereo(300, 48000.0), MasteringPath::CommandLineExport, one_mp3, 1274.3},
      {"5 min 48 kHz window export", stereo(300, 48000.0), MasteringPath::Export, plain, 1151.9},
      {"5 min 48 kHz window make", stereo(300, 48000.0), MasteringPath::Make, {}, 945.0},
      {"5 min 48 kHz release", stereo(300, 48000.0), MasteringPath::CommandLineRelease, plain, 1227.0},
      {"5 min export, MP3", stereo(300), MasteringPath::CommandLineExport, mp3, 1063.7},
      {"0.5 s export", stereo(0.5), MasteringPath::CommandLineExport, plain, 19.0},
      {"10 s export", stereo(10), MasteringPath::CommandLineExport, plain, 47.8},
      // Many channels, short: every channel's scratch whatever the length.
      {"16 channels 0.5 s export, one row", wide(16, 0.5), MasteringPath::CommandLineExport, one, 31.3},
      {"16 channels 3 s export, one row", wide(16, 3), MasteringPath::CommandLineExport, one, 103.1},
      {"16 channels 10 s export, one row", wide(16, 10), MasteringPath::CommandLineExport, one, 265.1},
      {"16 channels 60 s export, one row", wide(16, 60), MasteringPath::CommandLineExport, one, 1358.6},
      {"8 channels 10 s export, one row", wide(8, 10), MasteringPath::CommandLineExport, one, 141.2},
      {"3 channels 2 min export", wide(3, 120), MasteringPath::CommandLineExport, plain, 511.5},
      {"1000 channels 0.1 s export, one row", wide(1000, 0.1), MasteringPath::CommandLineExport, one, 290.6},
  };
  // A track under a minute counts the scratch its channels hold over their first second as measured under a
  // control group's limit, which the peaks of whole runs above show only in part.
  constexpr double kShortOvershoot = 1.7;
  for (const Measured& c : cases) {
    const double need = static_cast<double>(track_memory_need(c.header, c.path, c.work)) / kMegabyte;
    const bool short_track = static_cast<double>(c.header.frames) < 60.0 * c.header.sample_rate;
    EXPECT_GE(need, c.peak_mb) << c.what;
    EXPECT_LE(need, (short_track ? kShortOvershoot : 1.15) * c.peak_mb) << c.what;
  }
}

TEST(TrackMemory, TheNeedGrowsWithTheSamplesTheChannelsAndTheWork) {
  const AudioHeader minute{44100 * 60, 2, kRate, true};
  const AudioHeader two_minutes{44100 * 120, 2, kRate, true};
  const AudioHeader wide{4410, 1000, kRate, true};
  for (const MasteringPath path : {MasteringPath::Make, MasteringPath::Export, MasteringPath::CommandLineExport,
                                   MasteringPath::CommandLineRelease}) {
    // A track is held as 64-bit floats, and mastering keeps more than one copy of it.
    EXPECT_GT(track_memory_need(minute, path), 2 * 8 * 44100 * 60 * 2);
    EXPECT_GT(track_memory_need(two_minutes, path), track_memory_need(minute, path));
    // A tenth of a second of 1000 channels is mastered in well under a gigabyte.
    EXPECT_LT(track_memory_need(wide, path), 1'000'000'000u);
  }
  // A second master and a render beside it each take their share; a 96 kHz source's rows are converted copies.
  const std::vector<Row> rows = default_rows();
  const auto need = [&](const AudioHeader& header, bool adjusted, bool verified) {
    return track_memory_need(header, MasteringPath::CommandLineExport, ExportWork{adjusted, verified, rows, false});
  };
  EXPECT_GT(need(minute, true, false), need(minute, false, false));
  EXPECT_GT(need(minute, false, true), need(minute, false, false));
  EXPECT_GT(need(minute, true, true), need(minute, true, false));
  const AudioHeader high{96000 * 60, 2, 96000.0, true};
  EXPECT_GT(need(high, false, false), track_memory_need(high, MasteringPath::CommandLineExport, {}));
  // The release keeps its made master until the export, which starts on a heap the makes have filled.
  const std::uint64_t release = track_memory_need(minute, MasteringPath::CommandLineRelease);
  EXPECT_GE(release, track_memory_need(minute, MasteringPath::Make));
  EXPECT_EQ(release, std::max(track_memory_need(minute, MasteringPath::Make),
                              kept_master_memory(minute) + release_export_memory_need(minute)));
  EXPECT_GT(release_export_memory_need(minute), track_memory_need(minute, MasteringPath::Export));
  // A tenth of a second of 1000 channels at 96 kHz takes more than a gigabyte in a release: refused under one.
  EXPECT_GT(track_memory_need(AudioHeader{9600, 1000, 96000.0, true}, MasteringPath::CommandLineRelease),
            1'110'000'000u);
}

TEST(TrackMemory, TheFramesThatFitAreTheLongestTrackWithinTheRoom) {
  const AudioHeader header{44100 * 60, 2, kRate, true};
  for (const MasteringPath path : {MasteringPath::Make, MasteringPath::Export, MasteringPath::CommandLineExport}) {
    for (const std::uint64_t room : {std::uint64_t{100'000'000}, std::uint64_t{1'234'567'890}}) {
      const std::uint64_t frames = frames_that_fit(header, path, room);
      AudioHeader longest = header;
      longest.frames = frames;
      EXPECT_LE(track_memory_need(longest, path), room);
      longest.frames = frames + 1;
      EXPECT_GT(track_memory_need(longest, path), room);
    }
    // Not even an empty track fits in nothing.
    EXPECT_EQ(frames_that_fit(header, path, 0), 0u);
  }
  const std::uint64_t frames = reference_frames_that_fit(header, 300'000'000);
  EXPECT_LE(reference_memory_need(AudioHeader{frames, 2, kRate, true}), 300'000'000u);
  EXPECT_GT(reference_memory_need(AudioHeader{frames + 1, 2, kRate, true}), 300'000'000u);
}

TEST(TrackMemory, AReferenceCountsBeforeTheTracksWithTheHolesItLeaves) {
  EXPECT_EQ(run_with_reference(1000, 0), 1000u);
  EXPECT_EQ(run_with_reference(1000, 200), 1010u);
  EXPECT_EQ(run_with_reference(200, 1000), 1010u);
  const AudioHeader ten_minutes{44100 * 600, 2, kRate, true};
  // The reference's samples are held as 64-bit floats while they are measured.
  EXPECT_GT(reference_memory_need(ten_minutes), 8u * 44100 * 600 * 2);
  EXPECT_LT(reference_memory_need(ten_minutes), track_memory_need(ten_minutes, MasteringPath::Make));
}

struct FitCase {
  std::string name;
  std::vector<std::size_t> seconds;  // one silent stereo track each, "t0.wav", "t1.wav", …
  std::uint64_t at_once;
  // The memory available: what these tracks take as a run, less one byte when `short_by_one`.
  std::vector<std::size_t> room_of;
  bool short_by_one;
  std::vector<bool> refused;
  std::vector<std::uint64_t> others;  // for each refused track, the others counted beside it
};

// The window's export: the masters are held already, only the tracks written at once count.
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
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
      const std::string name = "t" + std::to_string(i) + ".wav";
      tracks.push_back({name, silent_wav(dir, name, c.seconds[i])});
    }
    std::vector<TrackToFit> room;
    for (const std::size_t i : c.room_of) room.push_back(tracks[i]);
    std::uint64_t available = run_memory_need(room, MasteringPath::Export, c.at_once);
    if (c.short_by_one) available -= 1;
    const auto refusals = tracks_that_cannot_fit(tracks, MasteringPath::Export, c.at_once, available);
    ASSERT_EQ(refusals.size(), tracks.size()) << c.name;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      EXPECT_EQ(refusals[i].has_value(), c.refused[i]) << c.name << ": " << tracks[i].name;
      if (!refusals[i] || !c.refused[i]) continue;
      const std::uint64_t others = c.others[refused++];
      const std::string need = fmt::format("{} needs about ", tracks[i].name);
      EXPECT_TRUE(refusals[i]->starts_with(need)) << c.name << ": " << *refusals[i];
      EXPECT_TRUE(refusals[i]->ends_with(others == 0 ? " GB is available"
                                                     : " GB is available beside the other track mastered at the same "
                                                       "time"))
          << c.name << ": " << *refusals[i];
    }
  }
  // Tracks written at once, and tracks made at once, each reach their peak.
  test::TempDir dir;
  const std::vector<TrackToFit> pair = {{"a.wav", silent_wav(dir, "a.wav", 20)},
                                        {"b.wav", silent_wav(dir, "b.wav", 20)}};
  EXPECT_EQ(run_memory_need(pair, MasteringPath::Export, 2),
            2 * track_memory_need(header_of(pair[0].path), MasteringPath::Export));
  EXPECT_EQ(
      run_memory_need(pair, MasteringPath::Make, 2) - run_memory_need(pair, MasteringPath::Make, 1),
      track_memory_need(header_of(pair[0].path), MasteringPath::Make) - kept_master_memory(header_of(pair[0].path)));
}

// A make keeps every made master until the export, and the command line's release exports with all of them
// held: the run needs room for every kept master beside the tracks under way.
TEST(TrackMemory, AMakeCountsTheMastersItKeepsUntilTheExport) {
  test::TempDir dir;
  std::vector<TrackToFit> tracks;
  std::vector<AudioHeader> headers;
  for (const std::size_t seconds : {10, 20, 30}) {
    const std::string name = fmt::format("t{}.wav", seconds);
    tracks.push_back({name, silent_wav(dir, name, seconds)});
    headers.push_back(header_of(tracks.back().path));
  }
  std::uint64_t kept = 0;
  for (const AudioHeader& header : headers) kept += kept_master_memory(header);
  const std::uint64_t longest = track_memory_need(headers[2], MasteringPath::Make);
  const std::uint64_t longest_kept = kept_master_memory(headers[2]);
  // One at a time: the longest made beside the others' masters.
  const std::uint64_t run = kept + longest - longest_kept;
  EXPECT_EQ(run_memory_need(tracks, MasteringPath::Make, 1), run);
  for (const auto& refusal : tracks_that_cannot_fit(tracks, MasteringPath::Make, 1, run)) EXPECT_FALSE(refusal);
  // A byte short, and the longest goes: what the others take is its room's shortfall.
  const auto refusals = tracks_that_cannot_fit(tracks, MasteringPath::Make, 1, run - 1);
  EXPECT_FALSE(refusals[0]);
  EXPECT_FALSE(refusals[1]);
  ASSERT_TRUE(refusals[2]);
  EXPECT_EQ(*refusals[2], memory_refusal("t30.wav", longest, longest - 1, MemoryBeside{0, 2}, true));
  // Without the masters kept, the longest alone would have fitted.
  EXPECT_LT(longest, run - 1);

  // The command line's release: every master kept while the tracks are exported.
  std::uint64_t release = 0;
  for (const AudioHeader& header : headers) release = std::max(release, release_export_memory_need(header));
  release += kept;
  EXPECT_EQ(run_memory_need(tracks, MasteringPath::CommandLineRelease, 1), std::max(run, release));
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
    std::uint64_t need, available;
    MemoryBeside beside;
    bool stated;
    std::string sentence;
  };
  const std::vector<Wording> cases = {
      {55'347'000'000,
       2'000'000'000,
       {},
       true,
       "a.flac needs about 55.35 GB of memory to master, and 2.00 GB is available"},
      // Figures that differ read differently, with as many decimals as that takes.
      {1'140'000'000,
       1'070'000'000,
       {},
       true,
       "a.flac needs about 1.14 GB of memory to master, and 1.07 GB is available"},
      {1'144'000'000,
       1'141'000'000,
       {},
       true,
       "a.flac needs about 1.144 GB of memory to master, and 1.141 GB is available"},
      {3'260'000'000,
       1'040'000'000,
       {1, 0},
       true,
       "a.flac needs about 3.26 GB of memory to master, and 1.04 GB is available beside the other track mastered at "
       "the same time"},
      {3'000'000'000,
       0,
       {3, 0},
       false,
       "a.flac needs about 3.00 GB of memory to master, and 0.00 GB is available beside the 3 other tracks mastered "
       "at the same time (the file does not state its length: it is estimated from its size)"},
      {900'000'000,
       500'000'000,
       {0, 1},
       true,
       "a.flac needs about 0.90 GB of memory to master, and 0.50 GB is available beside the master of the other "
       "track kept for the export"},
      {900'000'000,
       500'000'000,
       {1, 4},
       true,
       "a.flac needs about 0.90 GB of memory to master, and 0.50 GB is available beside the other track mastered at "
       "the same time and the masters of the 4 other tracks kept for the export"},
  };
  for (const Wording& w : cases)
    EXPECT_EQ(memory_refusal("a.flac", w.need, w.available, w.beside, w.stated), w.sentence);
  EXPECT_EQ(reference_memory_refusal("ref.wav", 2'140'000'000, 1'073'741'824, true),
            "ref.wav needs about 2.14 GB of memory to measure as the reference, and 1.07 GB is available");
  EXPECT_EQ(more_audio_than_fits("a.flac", 1'073'741'824),
            "a.flac holds more audio than its header states, more than the 1.07 GB of memory available can master");
  EXPECT_EQ(more_audio_than_fits("a.flac", 1'073'741'824, false),
            "a.flac states no length, and holds more audio than the 1.07 GB of memory available can master");
}

// A line that tells a refusal needs no other name before it: the refusals begin with the file's own, and no
// other sentence about the file, nor one about another file, reads as one of them.
TEST(TrackMemory, ARefusalIsKnownToNameItsFile) {
  struct Case {
    std::string sentence;
    std::string name;
    bool names;
  };
  const std::vector<Case> cases = {
      {memory_refusal("a.wav", 2'000'000'000, 1'000'000'000, MemoryBeside{1, 2}, true), "a.wav", true},
      {reference_memory_refusal("ref.flac", 2'000'000'000, 1'000'000'000, false), "ref.flac", true},
      {more_audio_than_fits("stated.flac", 80'000'000), "stated.flac", true},
      {more_audio_than_fits("no length.flac", 80'000'000, false), "no length.flac", true},
      {memory_refusal("a.wav", 2'000'000'000, 1'000'000'000, MemoryBeside{}, true), "b.wav", false},
      {memory_refusal("a.wav", 2'000'000'000, 1'000'000'000, MemoryBeside{}, true), "a", false},
      {"the file is damaged or cut short", "the", false},
      {"a.wav changed since it was analysed", "a.wav", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_the_file(c.sentence, c.name), c.names) << c.name << ": " << c.sentence;
}

TEST(TrackMemory, TheTestSeamStandsForTheMemoryAvailable) {
  set_environment_value(kMemoryAvailableVariable, "123456789");
  EXPECT_EQ(available_memory(), std::optional<std::uint64_t>(123456789));
  set_environment_value(kMemoryAvailableVariable, "0");
  EXPECT_EQ(available_memory(), std::optional<std::uint64_t>(0));
  // A figure that is not a whole number of bytes stands for nothing: the check goes by the system's figure
  // rather than by none, or by the digits it begins with.
  for (const char* garbage : {"garbage", "", "12abc", " 5", "-1", "99999999999999999999999"}) {
    set_environment_value(kMemoryAvailableVariable, garbage);
    const std::optional<std::uint64_t> available = available_memory();
    ASSERT_TRUE(available.has_value()) << "[" << garbage << "]";
    EXPECT_GT(*available, 1'000'000u) << "[" << garbage << "]";
  }
  restore_environment_value(kMemoryAvailableVariable);
  // Without it, the system's figure: some memory is available to a running test.
  const std::optional<std::uint64_t> available = available_memory();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
}

// A read's allowance counts samples: a stereo file swapped after the check for one of 32 channels and the
// same length is refused before its audio is read, as is one of as many samples in 32 channels, whose channels
// each hold scratch of their own; the file the check counted reads.
TEST(TrackMemory, AFileSwappedForAWiderOneIsRefusedFromItsHeader) {
  test::TempDir dir;
  const fs::path path = dir / "song.wav";
  constexpr std::uint32_t kFrames = 2 * 48000;
  const auto wav_of = [](std::uint16_t channels, std::uint32_t frames) {
    return test::wav_bytes(
        {.channels = channels, .sample_rate = 48000, .data = test::Bytes(2u * channels * frames, 0)});
  };
  test::write_bytes(path, wav_of(2, kFrames));
  const AudioHeader header = header_of(path);
  const std::vector<Row> rows = default_rows();
  for (const MasteringPath mastering : {MasteringPath::CommandLineExport, MasteringPath::CommandLineRelease}) {
    const ExportWork work{false, false, rows, false};
    // Room for a fifth more than the file the check counted.
    const std::uint64_t room = track_memory_need(header, mastering, work) / 5 * 6;
    const FrameAllowance allowance = memory_allowance("song.wav", header, mastering, room, work);
    test::write_bytes(path, wav_of(2, kFrames));
    const auto read = decode_file(path, one_thread_executor(), ReadLimits{.allowance = allowance});
    ASSERT_TRUE(read.has_value()) << read.error();
    for (const std::uint32_t frames : {kFrames, kFrames / 16}) {
      SCOPED_TRACE(frames);
      test::write_bytes(path, wav_of(32, frames));
      const auto wider = decode_file(path, one_thread_executor(), ReadLimits{.allowance = allowance});
      ASSERT_FALSE(wider.has_value());
      EXPECT_EQ(wider.error(), allowance.beyond_most_frames);
      EXPECT_TRUE(wider.error().starts_with("song.wav holds more audio than its header states")) << wider.error();
    }
  }
}

// As each track starts, it is counted with the run's own figure beside the tracks under way, and a file that
// grew since the run's check is refused unread; the samples a read may deliver are those that fit.
TEST(RunMemory, EachTrackIsCountedAgainAsItStarts) {
  test::TempDir dir;
  const TrackToFit first{"first.wav", silent_wav(dir, "first.wav", 10)};
  const TrackToFit second{"second.wav", silent_wav(dir, "second.wav", 10)};
  const std::vector<TrackToFit> both = {first, second};
  const AudioHeader header = header_of(first.path);
  const std::uint64_t need = track_memory_need(header, MasteringPath::Export);
  // Room for one and a half tracks: one at a time fits, two at once do not.
  const std::uint64_t available = need + need / 2;
  RunMemory memory(both, MasteringPath::Export, 1, available);
  EXPECT_FALSE(memory.refusal(0).has_value());
  EXPECT_FALSE(memory.refusal(1).has_value());
  const auto started = memory.begin(0, RunPhase::Exporting);
  ASSERT_TRUE(started.has_value()) << started.error();
  // Its reads may hold what fits beside nothing else under way: more than the track, never more than fits.
  ASSERT_TRUE(started->most_samples.has_value());
  EXPECT_EQ(started->channels, 2u);
  EXPECT_LE(*started->most_samples, 2 * frames_that_fit(header, MasteringPath::Export, available));
  EXPECT_GE(*started->most_samples, 2 * header.frames);
  EXPECT_GT(started->samples_per_added_channel, 0u);
  EXPECT_TRUE(started->beyond_most_frames.starts_with("first.wav holds more audio than its header states"))
      << started->beyond_most_frames;
  const auto beside = memory.begin(1, RunPhase::Exporting);
  ASSERT_FALSE(beside.has_value());
  EXPECT_TRUE(beside.error().starts_with("second.wav needs about ")) << beside.error();
  EXPECT_TRUE(beside.error().ends_with(" beside the other track mastered at the same time")) << beside.error();
  memory.end(0);
  ASSERT_TRUE(memory.begin(1, RunPhase::Exporting).has_value());
  memory.end(1);

  // The file grew since the run's check: counted as it is now, its read never begun.
  test::write_bytes(second.path, test::wav_bytes({.data = test::Bytes(44100 * 4 * 30, 0)}));
  const auto grown = memory.begin(1, RunPhase::Exporting);
  ASSERT_FALSE(grown.has_value());
  EXPECT_TRUE(grown.error().starts_with("second.wav needs about ")) << grown.error();
  EXPECT_EQ(grown.error().find("beside"), std::string::npos) << grown.error();
}

// A run the check lets through at its own figure is never refused as its tracks start, however many start
// together, in each phase of every path: the makes and the exports of a release, whose masters are all kept
// until its export, the window's make and its export; tracks of different lengths and rates, one at a time to
// eight at once, delivering every row and the MP3. A byte less and the check refuses the run.
TEST(RunMemory, ARunTheCheckLetsThroughIsNeverRefusedAsItsTracksStart) {
  test::TempDir dir;
  std::vector<TrackToFit> tracks;
  for (std::size_t k = 0; k < 8; ++k) {
    const std::string name = fmt::format("t{}.wav", k);
    const std::uint32_t rate = k % 2 == 0 ? 44100 : 48000;
    test::write_bytes(dir / name, test::wav_bytes({.sample_rate = rate, .data = test::Bytes(rate * 4 * (2 + k), 0)}));
    tracks.push_back({name, dir / name});
  }
  const std::vector<Row> rows = default_rows();
  const ExportWork work{false, false, rows, true};
  struct Case {
    MasteringPath path;
    std::vector<RunPhase> phases;
  };
  const std::vector<Case> cases = {{MasteringPath::CommandLineRelease, {RunPhase::Making, RunPhase::Exporting}},
                                   {MasteringPath::Make, {RunPhase::Making}},
                                   {MasteringPath::Export, {RunPhase::Exporting}}};
  for (const Case& c : cases) {
    for (const std::size_t count : {2u, 4u, 8u}) {
      const std::span<const TrackToFit> run(tracks.data(), count);
      for (std::uint64_t at_once = 1; at_once <= count; ++at_once) {
        SCOPED_TRACE(fmt::format("path {}, {} tracks, {} at once", static_cast<int>(c.path), count, at_once));
        const std::uint64_t figure = run_memory_need(run, c.path, at_once, work);
        RunMemory short_of_it(run, c.path, at_once, figure - 1, work);
        bool refused = false;
        for (std::size_t k = 0; k < count; ++k) refused = refused || short_of_it.refusal(k).has_value();
        EXPECT_TRUE(refused);
        RunMemory memory(run, c.path, at_once, figure, work);
        for (const RunPhase phase : c.phases) {
          // Every window of `at_once` tracks under way together, the longest last.
          for (std::size_t first = 0; first + at_once <= count; ++first) {
            for (std::size_t k = first; k < first + at_once; ++k) {
              ASSERT_FALSE(memory.refusal(k).has_value());
              const auto started = memory.begin(k, phase);
              EXPECT_TRUE(started.has_value()) << tracks[k].name << ": " << (started ? "" : started.error());
            }
            for (std::size_t k = first; k < first + at_once; ++k) memory.end(k);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace morva

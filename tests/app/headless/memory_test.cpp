// What a headless run takes of the machine's memory, as the built program: a short track of many channels
// takes memory by its length, not a second's scratch for every channel; a header claiming more than the
// memory available holds is refused from the header, before any audio is read, while a header claiming more
// than its file holds is read and refused as cut short; tracks mastered at once are refused together.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/app_run.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

// A sanitizer's shadow memory counts in the resident figure and has nothing to do with the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentFigureHolds = false;
#else
constexpr bool kResidentFigureHolds = true;
#endif

// Runs the program as the only child of a fresh interpreter and prints the child's exit code and its peak
// resident memory in kB (getrusage of the children, which counts this run alone).
constexpr const char* kPeakOfChild = R"(
import resource, subprocess, sys
done = subprocess.run(sys.argv[2:], cwd=sys.argv[1], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
sys.stderr.write(done.stderr.decode(errors='replace'))
print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
)";

// 16-bit white noise at a third of full scale, every channel its own.
constexpr const char* kWideNoise = R"(
import numpy as np, struct, sys
path, rate, channels, frames = sys.argv[1], *map(int, sys.argv[2:])
codes = (np.random.default_rng(5).standard_normal((frames, channels)) * 0.1 * 32767).astype('<i2')
data = codes.tobytes()
fmt = struct.pack('<HHIIHH', 1, channels, rate, rate * channels * 2, channels * 2, 16)
body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + data
open(path, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
)";

TEST(HeadlessMemory, AShortTrackOfManyChannelsTakesMemoryByItsLength) {
  if (!kResidentFigureHolds) GTEST_SKIP() << "a sanitizer's shadow memory is part of the resident figure";
  test::TempDir dir;
  // A tenth of a second of 1000 channels: 8.8 MB of samples, 35 MB as 64-bit floats.
  const auto made = test::run_python(kWideNoise, {(dir / "wide.wav").string(), "44100", "1000", "4410"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // A generous bound: the run's copies of the audio and the program itself take a few hundred megabytes.
  constexpr double kMostKb = 1'000'000.0;
  const auto run = test::run_python(kPeakOfChild, {dir.path().string(), MORVA_APP_PATH, "--headless", "export",
                                                   "wide.wav", "out", "--rows", "16-44.1", "--containers", "wav"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<double> figures =
      test::parse_numbers(run.output.substr(run.output.rfind('\n', run.output.size() - 2) + 1));
  ASSERT_EQ(figures.size(), 2u) << run.output;
  EXPECT_EQ(figures[0], 0.0) << run.output;
  EXPECT_LT(figures[1], kMostKb) << "peak resident kB";
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "wide master 16-44.1.wav"));
}

// The test seam: what the program takes for the memory available.
std::string available_bytes(std::uint64_t bytes) { return fmt::format("MORVA_MEMORY_AVAILABLE={}", bytes); }

constexpr std::uint64_t kTwoGigabytes = 2'000'000'000;

TEST(HeadlessMemory, AFlacClaimingHoursIsRefusedFromItsHeader) {
  test::TempDir dir;
  // One second of 96 kHz 24-bit stereo noise whose STREAMINFO claims two hours.
  const auto made = test::run_command(fmt::format("sox -D -n -r 96000 -c 2 -b 24 {} synth 1 whitenoise gain -6",
                                                  test::shell_quote((dir / "hours.flac").string())));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  test::Bytes flac = test::read_bytes(dir / "hours.flac");
  constexpr std::uint64_t kTwoHours = 2 * 3600 * 96000;
  flac[21] = static_cast<unsigned char>((flac[21] & 0xF0) | ((kTwoHours >> 32) & 0x0F));
  for (int k = 0; k < 4; ++k) flac[22 + k] = static_cast<unsigned char>(kTwoHours >> (24 - 8 * k));
  test::write_bytes(dir / "hours.flac", flac);
  // Mastering holds several copies of the audio as 64-bit floats: three copies of two hours are 33 GB.
  constexpr double kLeastGigabytes = 3.0 * 8.0 * 2.0 * kTwoHours / 1e9;
  const std::regex refusal(
      R"(hours\.flac needs about ([0-9]+\.[0-9]+) GB of memory to master, and 2\.00 GB is available\n)");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--headless", "export", "hours.flac", "out"},
                                               {"--headless", "release", "out", "--", "hours.flac"}}) {
    const test::AppRun run = test::run_app(args, dir.path(), "", {available_bytes(kTwoGigabytes)});
    EXPECT_EQ(run.exit_code, 1) << args[1];
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(run.err, figures, refusal)) << args[1] << ": " << run.err;
    EXPECT_GT(std::stod(figures[1].str()), kLeastGigabytes) << args[1];
    EXPECT_EQ(run.out, "") << args[1];
    EXPECT_FALSE(fs::exists(dir / "out")) << args[1];
  }
}

TEST(HeadlessMemory, AWavClaimingMoreThanItHoldsIsStillReadAndRefusedAsCutShort) {
  test::TempDir dir;
  // A data chunk declaring four gigabytes of 96 kHz 24-bit stereo over 1000 frames: what the file holds fits.
  test::write_bytes(dir / "lying.wav", test::wav_bytes({.channels = 2,
                                                        .sample_rate = 96000,
                                                        .bits = 24,
                                                        .data_size = 4'000'000'000u,
                                                        .data = test::Bytes(6000, 0)}));
  const test::AppRun run =
      test::run_app({"--headless", "export", "lying.wav", "out"}, dir.path(), "", {available_bytes(kTwoGigabytes)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "cannot decode lying.wav: unexpected end of file in the audio data\n");
}

TEST(HeadlessMemory, TracksThatCannotFitTogetherAreRefusedBeforeAnyIsMade) {
  test::TempDir dir;
  // A minute of 44.1 kHz stereo each: a few hundred megabytes to master, twice that two at a time.
  for (const char* name : {"one.wav", "two.wav"})
    test::write_bytes(dir / name, test::wav_bytes({.data = test::Bytes(44100 * 60 * 4, 0)}));
  const test::AppRun run = test::run_app({"--headless", "release", "out", "--jobs", "2", "--", "one.wav", "two.wav"},
                                         dir.path(), "", {available_bytes(400'000'000)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(R"(one\.wav needs about 0\.[0-9]+ GB of memory to master, and 0\.[0-9]+ GB is available )"
                          R"(beside the other track mastered at the same time and the master of the other track )"
                          R"(kept for the export\n)")))
      << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace morva

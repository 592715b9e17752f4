// What a headless run takes of the machine's memory, as the built program: a short track of many channels
// takes memory by its length, not a second's scratch for every channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_run.hpp"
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

}  // namespace
}  // namespace morva

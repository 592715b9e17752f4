// The headless runs' checks before any mastering, as the built program: crafted headers refused from the
// header alone, inputs refused with the probe's words, runs that would write nothing refused at once, the
// "--loudness" bounds, the destination's lock, flags named twice, running out of memory; and the release's
// lines, each track's together as its make ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/jobs/export_folder.hpp"
#include "core/dsp/dither.hpp"
#include "io/write.hpp"
#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

constexpr double kRate = 44100.0;
constexpr double kSeconds = 3.0;
// A virtual-memory bound the program starts under (its libraries map about 270 MB) and a header's worth of
// work fits in; what the crafted headers asked for before (gigabytes) does not. A program built with
// AddressSanitizer or ThreadSanitizer maps terabytes of shadow memory at start and cannot run under any such
// bound: there the runs go unbounded (the refusals are still checked) and the out-of-memory run is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryBoundHolds = false;
constexpr std::string_view kMemoryBound = "";
#else
constexpr bool kMemoryBoundHolds = true;
constexpr std::string_view kMemoryBound = "ulimit -v 716800;";
#endif

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A WAV of silence with any header figures: 16-bit PCM unless `bits` says otherwise; the block align wraps
// as a 16-bit field does.
void write_crafted_wav(const fs::path& path, std::uint32_t rate, std::uint32_t channels, std::uint32_t bits,
                       std::uint32_t data_bytes) {
  const std::string script = R"(
import struct, sys
path, rate, channels, bits, size = sys.argv[1], *map(int, sys.argv[2:])
align = (channels * bits // 8) & 0xFFFF
fmt = struct.pack('<HHIIHH', 1, channels, rate, (rate * align) & 0xFFFFFFFF, align, bits)
body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', size) + bytes(size)
open(path, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
)";
  const auto made = test::run_python(script, {path.string(), std::to_string(rate), std::to_string(channels),
                                              std::to_string(bits), std::to_string(data_bytes)});
  ASSERT_EQ(made.exit_code, 0) << made.output;
}

// A 16-bit mix of `channels` channels at `rate`.
void write_mix16(const fs::path& path, double rate, std::size_t channels, double seconds) {
  const AudioBuffer mix = test::noise_driven_mix(
      rate, seconds, channels, 7, 0.995, [](double, double noise, double low) { return 0.3 * noise + 0.1 * low; });
  const Codes codes = dither_channels(mix.channels, rate, WordLength::Bits16);
  ASSERT_TRUE(write_audio_file(path, Container::Wav, rate, codes, kWordCode16, std::nullopt).has_value());
}

struct Case {
  std::string input;
  std::vector<std::string> flags;
  std::string error;
};

TEST(HeadlessChecks, HeadersBeyondWhatIsMasteredAreRefusedBeforeAnyAudioIsRead) {
  test::TempDir dir;
  // 1.7 MB each: at 1 Hz a second of audio is a sample; 65535 channels of 8-bit samples.
  write_crafted_wav(dir / "one hertz.wav", 1, 2, 16, 1'700'000);
  write_crafted_wav(dir / "wide.wav", 44100, 65535, 8, 1'703'910);
  write_crafted_wav(dir / "fast.wav", 1'536'000, 2, 16, 1'700'000);
  write_mix16(dir / "three.wav", kRate, 3, 1.0);
  write_mix16(dir / "nine.wav", kRate, 9, 1.0);
  const std::vector<Case> cases = {
      {"one hertz.wav", {}, "one hertz.wav: a sample rate of 1 Hz is below the 8000 Hz this program masters"},
      {"fast.wav", {}, "fast.wav: a sample rate of 1536000 Hz is above the 768000 Hz this program masters"},
      {"wide.wav", {}, "wide.wav: 65535 channels are more than a 24-bit WAV file holds (21845 at most)"},
      {"wide.wav",
       {"--rows", "16-44.1", "--containers", "aiff"},
       "wide.wav: 65535 channels are more than a 16-bit AIFF file holds (32767 at most)"},
      {"nine.wav",
       {"--containers", "wav,aiff,flac"},
       "nine.wav: 9 channels are more than a 24-bit FLAC file holds (8 at most)"},
      {"three.wav",
       {"--rows", "16-44.1", "--containers", "flac", "--mp3"},
       "three.wav: 3 channels are more than an MP3 holds (2 at most)"},
  };
  for (const Case& c : cases) {
    for (const std::string command : {"export", "release"}) {
      std::vector<std::string> args = {"--headless", command};
      if (command == "export") args.insert(args.end(), {c.input, "out"});
      if (command == "release") args.push_back("out");
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      if (command == "release") args.insert(args.end(), {"--", c.input});
      const test::AppRun run = test::run_app(args, dir.path(), std::string(kMemoryBound));
      EXPECT_EQ(run.exit_code, 1) << command << " " << c.input;
      EXPECT_EQ(run.err, c.error + "\n") << command;
      EXPECT_EQ(run.out, "") << command;
    }
  }
}

TEST(HeadlessChecks, ABadInputIsRefusedWithTheProbesWordsBeforeAnythingIsMade) {
  test::TempDir dir;
  test::write_mix_wav(dir / "good.wav", kRate, kSeconds, 1, 0.5, 0.2);
  test::write_bytes(dir / "empty.wav", {});
  const std::string text = "not audio at all, only words\n";
  test::write_bytes(dir / "notes.wav", std::vector<unsigned char>(text.begin(), text.end()));
  // An MPEG-1 Layer III frame header, then padding.
  std::vector<unsigned char> mp3 = {0xFF, 0xFB, 0x90, 0x64};
  mp3.resize(4096, 0);
  test::write_bytes(dir / "song.wav", mp3);
  fs::create_directories(dir / "folder.wav");
  // "the file could not be read" carries what the probe found: a folder and a missing file read apart.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.wav", "cannot read empty.wav: the file is empty"},
      {"notes.wav", "cannot read notes.wav: not an audio file"},
      {"song.wav", "cannot read song.wav: an MP3 file: Brindlow reads WAV, AIFF and FLAC"},
      {"folder.wav", "cannot read folder.wav: the file could not be read (not a file)"},
      {"missing.wav", "cannot read missing.wav: the file could not be read (cannot open: No such file or directory)"},
  };
  for (const auto& [input, error] : cases) {
    const test::AppRun exported = test::run_app({"--headless", "export", input, "out"}, dir.path());
    EXPECT_EQ(exported.exit_code, 1);
    EXPECT_EQ(exported.err, error + "\n");
    // The release names it before the good track is made: nothing is printed before the error.
    const test::AppRun released = test::run_app({"--headless", "release", "out", "--", "good.wav", input}, dir.path());
    EXPECT_EQ(released.exit_code, 1);
    EXPECT_EQ(released.err, error + "\n");
    EXPECT_EQ(released.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(HeadlessChecks, ARunThatWouldWriteNothingIsRefusedAtOnceWithExitCode1) {
  test::TempDir dir;
  write_mix16(dir / "low.wav", 32000.0, 2, 1.0);
  write_mix16(dir / "cd.wav", kRate, 2, 1.0);
  const std::string low_note =
      "low.wav: no chosen file can be made: the source is 32 kHz, and the export does not raise the sample rate";
  const std::string cd_note =
      "cd.wav: no chosen file can be made: the source is 44.1 kHz, and the export does not raise the sample rate";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--headless", "export", "low.wav", "out"}, low_note},
      {{"--headless", "export", "low.wav", "out", "--rows", "16-44.1", "--mp3"}, low_note},
      {{"--headless", "export", "cd.wav", "out", "--rows", "24-48"}, cd_note},
      {{"--headless", "release", "out", "--", "cd.wav", "low.wav"}, low_note},
      {{"--headless", "release", "out", "--rows", "24-48", "--", "cd.wav"}, cd_note},
  };
  for (const auto& [args, error] : cases) {
    const test::AppRun run = test::run_app(args, dir.path());
    EXPECT_EQ(run.exit_code, 1) << args[1];
    EXPECT_EQ(run.err, error + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(HeadlessChecks, LoudnessIsATargetFromMinus70To0Lufs) {
  test::TempDir dir;
  test::write_mix_wav(dir / "mix.wav", kRate, kSeconds, 2, 0.5, 0.2);
  for (const std::string value : {"-70.01", "0.01", "1e308", "-1e308"}) {
    const test::AppRun run = test::run_app({"--headless", "export", "mix.wav", "out", "--loudness", value}, dir.path());
    EXPECT_EQ(run.exit_code, 1) << value;
    EXPECT_EQ(run.err, fmt::format("--loudness {}: a target loudness is from -70 to 0 LUFS\n", value));
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  for (const std::string value : {"-70", "0"}) {
    const test::AppRun run = test::run_app(
        {"--headless", "export", "mix.wav", "out", "--loudness", value, "--rows", "16-44.1", "--containers", "wav"},
        dir.path());
    EXPECT_EQ(run.exit_code, 0) << value << ": " << run.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "mix master 16-44.1.wav"));
  }
}

TEST(HeadlessChecks, ASecondRunIntoALockedFolderIsRefusedAtOnce) {
  test::TempDir dir;
  test::write_mix_wav(dir / "mix.wav", kRate, kSeconds, 3, 0.5, 0.2);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  std::optional<DestinationLock> held;
  {
    auto lock = lock_destination(out);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    held.emplace(std::move(*lock));
  }
  // Only the lock's own file is in the folder while it is held.
  const std::vector<std::string> lock_file = {std::string(kDestinationLockName)};
  const std::string refusal =
      fmt::format("another export is writing into {}; export again when it has finished\n", out.string());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless", "export", "mix.wav", out.string()},
        {"--headless", "release", out.string(), "--", "mix.wav"}}) {
    const test::AppRun run = test::run_app(args, dir.path());
    EXPECT_EQ(run.exit_code, 1) << args[1];
    EXPECT_EQ(run.err, refusal);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> there;
    for (const fs::directory_entry& entry : fs::directory_iterator(out)) there.push_back(entry.path().filename());
    EXPECT_EQ(there, lock_file);
  }
  held.reset();
  const test::AppRun free = test::run_app({"--headless", "export", "mix.wav", out.string()}, dir.path());
  EXPECT_EQ(free.exit_code, 0) << free.err;
  // The lock's file goes with the lock: nothing of it is left in the folder.
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"mix master 16-44.1.aiff", "mix master 16-44.1.flac", "mix master 16-44.1.wav",
                                      "mix master 24-44.1.aiff", "mix master 24-44.1.flac", "mix master 24-44.1.wav"}));
}

TEST(HeadlessChecks, ARowOrContainerNamedTwiceCountsOnce) {
  test::TempDir dir;
  write_mix16(dir / "mix.wav", kRate, 2, kSeconds);
  const test::AppRun run = test::run_app(
      {"--headless", "export", "mix.wav", "out", "--rows", "24-44.1,24-44.1", "--containers", "flac,flac"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = test::text_lines(run.out);
  EXPECT_EQ(count_of(lines, "  wrote mix master 24-44.1.flac"), 1u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("  24-44.1: warning: "); }),
            1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("export: 1 files in "); }));

  const test::AppRun released = test::run_app(
      {"--headless", "release", "out2", "--rows", "24-44.1,24-44.1", "--containers", "flac,flac", "--", "mix.wav"},
      dir.path());
  ASSERT_EQ(released.exit_code, 0) << released.err;
  EXPECT_EQ(count_of(test::text_lines(released.out), "  wrote mix master 24-44.1.flac"), 1u);
}

TEST(HeadlessChecks, RunningOutOfMemoryIsASentenceNamingTheFile) {
  if (!kMemoryBoundHolds) GTEST_SKIP() << "a sanitizer's shadow memory cannot start under a memory bound";
  test::TempDir dir;
  // Five minutes: what its master needs is far beyond the bound.
  test::write_mix_wav(dir / "long.wav", kRate, 300.0, 5, 0.5, 0.2);
  const std::string sentence = "long.wav: out of memory: the computer could not give this track the memory it needs\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless", "export", "long.wav", "out", "--rows", "16-44.1", "--containers", "wav"},
        {"--headless", "release", "out", "--rows", "16-44.1", "--containers", "wav", "--", "long.wav"}}) {
    const test::AppRun run = test::run_app(args, dir.path(), std::string(kMemoryBound));
    EXPECT_EQ(run.exit_code, 1) << args[1];
    // The sentence is the one text on standard error: no line of a worker before it.
    EXPECT_EQ(run.err, sentence) << args[1];
    // The folder the run made goes with it.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(HeadlessRelease, EachTracksLinesComeTogetherAsItsMakeEnds) {
  test::TempDir dir;
  // The long track is listed first; with two at a time the short one's make ends long before.
  test::write_mix_wav(dir / "long.wav", kRate, 60.0, 6, 0.5, 0.2);
  test::write_mix_wav(dir / "short.wav", kRate, 1.0, 7, 0.5, 0.2);
  const test::AppRun run = test::run_app({"--headless", "release", "out", "--jobs", "2", "--rows", "16-44.1",
                                          "--containers", "flac", "--", "long.wav", "short.wav"},
                                         dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = test::text_lines(run.out);
  const auto at = [&](std::string_view start) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
  };
  const auto second = at("  analysed 2 of 2 ");
  const auto first = at("  analysed 1 of 2 ");
  ASSERT_NE(second, lines.end());
  ASSERT_NE(first, lines.end());
  EXPECT_LT(second, first);
  EXPECT_TRUE(second->ends_with(": short.wav"));
  // Each analysed line is followed by its own target line.
  EXPECT_TRUE((second + 1)->starts_with("  target: "));
  EXPECT_TRUE((first + 1)->starts_with("  target: "));
  EXPECT_EQ(first, second + 2);
}

}  // namespace
}  // namespace morva

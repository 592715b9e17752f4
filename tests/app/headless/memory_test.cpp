// What a headless run takes of the machine's memory, as the built program: its peak held against its
// estimate; a short track of many channels takes memory by its length, not a second's scratch for every
// channel; a header claiming more than the memory available holds is refused from the header, before any audio
// is read, while a header claiming more than its file holds is read and refused as cut short; tracks mastered
// at once, the masters a release keeps and the reference are counted together, the reference from its header
// and only once every flag and input has been checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/engine/memory.hpp"
#include "app/engine/rows.hpp"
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

// Music-like audio from sox: pink noise and two tones under a tremolo, faded in and out, 24-bit.
void write_music(const fs::path& path, double seconds, int channels = 2, int rate = 44100, int tone = 440) {
  const auto made = test::run_command(fmt::format(
      "sox -R -q -n -r {} -c {} -b 24 {} synth {} pinknoise synth {} sine mix 55 synth {} sine mix {} tremolo 0.3 35 "
      "vol 0.35 fade 0.5 {} 2",
      rate, channels, test::shell_quote(path.string()), seconds, seconds, seconds, tone, seconds));
  ASSERT_EQ(made.exit_code, 0) << made.output;
}

AudioHeader header_of(const fs::path& path) {
  const auto header = read_audio_header(path);
  EXPECT_TRUE(header.has_value()) << path;
  return header.value_or(AudioHeader{});
}

// A run of the program in `folder`, as the only child of a fresh interpreter: its exit code and its peak
// resident memory in bytes.
struct ChildPeak {
  int exit_code = -1;
  double peak_bytes = 0.0;
};

ChildPeak peak_of(const fs::path& folder, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment = {}) {
  std::vector<std::string> script_args = {folder.string(), "env"};
  script_args.insert(script_args.end(), environment.begin(), environment.end());
  script_args.insert(script_args.end(), {MORVA_APP_PATH, "--headless"});
  script_args.insert(script_args.end(), args.begin(), args.end());
  const auto run = test::run_python(kPeakOfChild, script_args);
  const std::vector<double> figures =
      test::parse_numbers(run.output.substr(run.output.rfind('\n', run.output.size() - 2) + 1));
  EXPECT_EQ(figures.size(), 2u) << run.output;
  if (figures.size() != 2) return {};
  constexpr double kBytesPerKb = 1024.0;
  return {static_cast<int>(figures[0]), figures[1] * kBytesPerKb};
}

// The real program on a minute of generated audio: what it takes above what it held where its check ran is
// at most its estimate, and the estimate at most 1.3 times that (clear of the noise between runs).
TEST(HeadlessMemory, ThePeakOfARunIsWithinItsEstimate) {
  if (!kResidentFigureHolds) GTEST_SKIP() << "a sanitizer's heap and shadow memory are part of the resident figure";
  test::TempDir dir;
  write_music(dir / "one.wav", 60.0);
  write_music(dir / "two.wav", 60.0, 2, 44100, 660);
  write_music(dir / "three.wav", 45.0, 2, 48000, 550);
  const std::vector<Row> rows = default_rows();
  const std::vector<TrackToFit> both = {{"one.wav", dir / "one.wav"}, {"two.wav", dir / "two.wav"}};
  const std::vector<TrackToFit> three = {
      {"one.wav", dir / "one.wav"}, {"two.wav", dir / "two.wav"}, {"three.wav", dir / "three.wav"}};
  const AudioHeader header = header_of(dir / "one.wav");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::uint64_t estimate;
  };
  const std::vector<Case> cases = {
      {"export",
       {"export", "one.wav", "out"},
       track_memory_need(header, MasteringPath::CommandLineExport, ExportWork{false, false, rows, false})},
      {"export with a control and --verify",
       {"export", "one.wav", "out", "--low", "2", "--verify"},
       track_memory_need(header, MasteringPath::CommandLineExport, ExportWork{true, true, rows, false})},
      {"release of two, one at a time",
       {"release", "out", "--jobs", "1", "--", "one.wav", "two.wav"},
       run_memory_need(both, MasteringPath::CommandLineRelease, 1)},
      // Three made and written at once, every row and the MP3 of each encoded beside the others.
      {"release of three, three at a time, with the MP3",
       {"release", "out", "--jobs", "3", "--mp3", "--", "one.wav", "two.wav", "three.wav"},
       run_memory_need(three, MasteringPath::CommandLineRelease, 3, ExportWork{false, false, rows, true})},
  };
  for (const Case& c : cases) {
    // What the program holds where its check runs: the same run, refused there for want of memory.
    const ChildPeak held = peak_of(dir.path(), c.args, {available_bytes(1)});
    ASSERT_EQ(held.exit_code, 1) << c.what;
    const ChildPeak run = peak_of(dir.path(), c.args);
    ASSERT_EQ(run.exit_code, 0) << c.what;
    const double taken = run.peak_bytes - held.peak_bytes;
    const double estimate = static_cast<double>(c.estimate);
    EXPECT_GE(estimate, taken) << c.what;
    EXPECT_LE(estimate, 1.3 * taken) << c.what;
    fs::remove_all(dir / "out");
  }
}

// A release is counted once, with one figure for its makes and its exports: given exactly the memory its check
// asks for, it is made and exported whole, never refused part-way by a second count; a byte less and it is
// refused before anything is read. Tracks made and written together, one file twice through a hard link, eight
// equal tracks at once, every row and container with the MP3 at mixed rates.
TEST(HeadlessMemory, AReleaseTheCheckAcceptsIsNeverRefusedPartWay) {
  test::TempDir dir;
  write_music(dir / "a.wav", 5.0);
  write_music(dir / "b.wav", 5.0, 2, 44100, 660);
  write_music(dir / "c.wav", 4.0, 2, 48000, 550);
  write_music(dir / "d.wav", 3.0, 2, 96000, 770);
  fs::create_hard_link(dir / "a.wav", dir / "a twice.wav");
  std::vector<std::string> eight;
  for (int k = 1; k <= 8; ++k) {
    eight.push_back(fmt::format("e{}.wav", k));
    fs::copy_file(dir / "b.wav", dir / eight.back());
  }
  const std::vector<Row> rows = default_rows();
  struct Case {
    std::string what;
    std::vector<std::string> flags;
    std::vector<std::string> inputs;
    std::uint64_t at_once;
    bool mp3;
  };
  const std::vector<Case> cases = {
      {"two tracks, one at a time", {"--jobs", "1"}, {"a.wav", "b.wav"}, 1, false},
      {"one file twice through a hard link", {"--jobs", "1"}, {"a.wav", "a twice.wav"}, 1, false},
      {"eight equal tracks at once", {"--jobs", "8"}, eight, 8, false},
      {"two at once, the MP3, mixed rates", {"--jobs", "2", "--mp3"}, {"a.wav", "c.wav", "d.wav"}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TrackToFit> tracks;
    for (const std::string& input : c.inputs) tracks.push_back({input, dir / input});
    const std::uint64_t figure =
        run_memory_need(tracks, MasteringPath::CommandLineRelease, c.at_once, ExportWork{false, false, rows, c.mp3});
    std::vector<std::string> args = {"--headless", "release", "out"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("--");
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const test::AppRun refused = test::run_app(args, dir.path(), "", {available_bytes(figure - 1)});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(" GB of memory to master, and "), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
    const test::AppRun made = test::run_app(args, dir.path(), "", {available_bytes(figure)});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    const fs::path last = fs::path(c.inputs.back()).stem();
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / fmt::format("{} master 16-44.1.wav", last.string()))) << made.err;
    fs::remove_all(dir / "out");
  }
}

// A 16-bit WAV whose data chunk declares more than the file holds: its header reads, its audio is cut short.
void write_cut_short(const fs::path& path) {
  test::write_bytes(path, test::wav_bytes({.data_size = 4'000'000u, .data = test::Bytes(4000, 0)}));
}

// Every flag is read and every input checked before the reference's audio is: a mistyped flag or an input
// that cannot be read is told at once, not after the reference; a reference that cannot be read is told last.
TEST(HeadlessMemory, TheReferenceIsReadOnlyOnceEveryFlagAndInputIsChecked) {
  test::TempDir dir;
  test::write_bytes(dir / "song.wav", test::wav_bytes({.data = test::Bytes(44100 * 4, 0)}));
  write_cut_short(dir / "cut.wav");
  const std::string cut_short = "cannot decode cut.wav: unexpected end of file in the audio data\n";
  struct Case {
    std::vector<std::string> args;
    std::string err_begins;
  };
  const std::vector<Case> cases = {
      {{"export", "song.wav", "out", "--reference", "cut.wav", "--bogus"}, "unknown flag --bogus\n"},
      {{"export", "song.wav", "out", "--reference", "cut.wav", "--rows", "8-8"}, "unknown row `8-8`"},
      {{"export", "gone.wav", "out", "--reference", "cut.wav"}, "cannot read gone.wav: "},
      {{"export", "song.wav", "out", "--reference", "gone.wav"}, "cannot read gone.wav: "},
      {{"export", "song.wav", "out", "--reference", "cut.wav"}, cut_short},
      {{"release", "out", "--reference", "cut.wav", "--bogus", "--", "song.wav"}, "unknown flag --bogus\n"},
      {{"release", "out", "--reference", "cut.wav", "--", "song.wav", "gone.wav"}, "cannot read gone.wav: "},
      {{"release", "out", "--reference", "cut.wav", "--", "song.wav"}, cut_short},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::AppRun run = test::run_app(args, dir.path());
    EXPECT_EQ(run.exit_code, 1) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_TRUE(run.err.starts_with(c.err_begins)) << fmt::format("{}", fmt::join(c.args, " ")) << ": " << run.err;
    EXPECT_EQ(run.out, "") << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_FALSE(fs::exists(dir / "out")) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

// The reference is counted from its header, beside the tracks, before any audio is read: one that cannot fit
// is refused at once, and nothing is written.
TEST(HeadlessMemory, AReferenceThatCannotFitIsRefusedFromItsHeader) {
  test::TempDir dir;
  test::write_bytes(dir / "song.wav", test::wav_bytes({.data = test::Bytes(44100 * 4, 0)}));
  test::write_bytes(dir / "long ref.wav", test::wav_bytes({.data = test::Bytes(44100 * 4 * 90, 0)}));
  const AudioHeader reference = header_of(dir / "long ref.wav");
  const std::uint64_t need = reference_memory_need(reference);
  const std::vector<Row> rows = default_rows();
  struct Case {
    std::vector<std::string> args;
    std::uint64_t tracks;
  };
  const std::vector<TrackToFit> track = {{"song.wav", dir / "song.wav"}};
  const std::vector<Case> cases = {
      {{"export", "song.wav", "out", "--reference", "long ref.wav"},
       run_memory_need(track, MasteringPath::CommandLineExport, 1, ExportWork{false, false, rows, false})},
      {{"release", "out", "--reference", "long ref.wav", "--", "song.wav"},
       run_memory_need(track, MasteringPath::CommandLineRelease, 1, ExportWork{false, false, rows, false})},
  };
  for (const Case& c : cases) {
    // The tracks fit beside the reference's holes; the reference, a byte short, does not.
    const std::uint64_t holes = run_with_reference(c.tracks, need) - std::max(c.tracks, need);
    const std::uint64_t available = need + holes - 1;
    ASSERT_LT(c.tracks + holes, available);
    std::vector<std::string> args = {"--headless"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::AppRun run = test::run_app(args, dir.path(), "", {available_bytes(available)});
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    EXPECT_EQ(run.err, reference_memory_refusal("long ref.wav", need, available - holes, true) + "\n") << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_FALSE(fs::exists(dir / "out")) << c.args[0];
  }
}

// A release keeps every made master until the export: a run whose tracks fit one at a time but not beside the
// masters kept is refused before any track is read.
TEST(HeadlessMemory, AReleaseCountsTheMastersItKeepsUntilTheExport) {
  test::TempDir dir;
  std::vector<TrackToFit> tracks;
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
    test::write_bytes(dir / name, test::wav_bytes({.data = test::Bytes(44100 * 4 * 10, 0)}));
    tracks.push_back({name, dir / name});
  }
  const std::uint64_t run = run_memory_need(tracks, MasteringPath::CommandLineRelease, 1);
  const std::uint64_t one = track_memory_need(header_of(dir / "a.wav"), MasteringPath::CommandLineRelease);
  ASSERT_LT(one, run - 1);
  const std::vector<std::string> args = {"--headless", "release", "out",   "--jobs", "1",
                                         "--",         "a.wav",   "b.wav", "c.wav"};
  const test::AppRun refused = test::run_app(args, dir.path(), "", {available_bytes(run - 1)});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, memory_refusal("a.wav", one, one - 1, MemoryBeside{0, 2}, true) + "\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(fs::exists(dir / "out"));
  // With room for it all, the release is made.
  const test::AppRun made = test::run_app(args, dir.path(), "", {available_bytes(run)});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "c master 24-44.1.wav"));
}

// A tenth of a second of 1000 channels at 96 kHz takes more than a gigabyte in a release: under a gigabyte
// it is refused at once.
TEST(HeadlessMemory, AThousandChannelsAt96kHzAreRefusedUnderAGigabyte) {
  test::TempDir dir;
  const auto made = test::run_python(kWideNoise, {(dir / "wide.wav").string(), "96000", "1000", "9600"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  constexpr std::uint64_t kGibibyte = std::uint64_t{1} << 30;
  const test::AppRun run =
      test::run_app({"--headless", "release", "out", "--rows", "16-44.1", "--containers", "wav", "--", "wide.wav"},
                    dir.path(), "", {available_bytes(kGibibyte)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(R"(wide\.wav needs about 1\.[1-9][0-9] GB of memory to master, and 1\.07 GB is available\n)")))
      << run.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A FLAC that states no length has it estimated from the file's size; its reads hold no more than fits in the
// memory checked, and the run is refused with a sentence once the audio passes that, never read whole; the
// release tells it as the export does, the file named once. (A FLAC that states too short a length is refused
// by its read as soon as its audio runs past it.)
TEST(HeadlessMemory, AFlacThatStatesNoLengthIsRefusedOncePastWhatFits) {
  test::TempDir dir;
  // A second of tone and then silence: a minute of audio in a small file, so that its length estimated from
  // the file's size is some ten seconds.
  const auto made = test::run_command(fmt::format("sox -R -n -r 44100 -c 2 -b 16 {} synth 1 sine 440 vol 0.3 pad 0 59",
                                                  test::shell_quote((dir / "minute.flac").string())));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  test::Bytes flac = test::read_bytes(dir / "minute.flac");
  // STREAMINFO's 36-bit total of frames, from the low nibble of byte 21 to byte 25: 0 is unknown.
  flac[21] = static_cast<unsigned char>(flac[21] & 0xF0);
  for (int k = 0; k < 4; ++k) flac[22 + k] = 0;
  test::write_bytes(dir / "no length.flac", flac);
  const AudioHeader header = header_of(dir / "no length.flac");
  ASSERT_FALSE(header.length_stated);
  ASSERT_LT(header.frames, 44100u * 15);
  // Room for what the header is taken to hold and more, not for the minute.
  constexpr std::uint64_t kAvailable = 80'000'000;
  // Its header states no length at all: the sentence says so, and never that it holds more than it states.
  const std::regex refused(R"(no length\.flac states no length, and holds more audio than the 0\.0[78] GB )"
                           R"(of memory available can master\n)");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--headless", "export", "no length.flac", "out"},
        {"--headless", "release", "out", "--", "no length.flac"}}) {
    const test::AppRun run = test::run_app(args, dir.path(), "", {available_bytes(kAvailable)});
    EXPECT_EQ(run.exit_code, 1) << args[1];
    EXPECT_TRUE(std::regex_match(run.err, refused)) << args[1] << ": " << run.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << args[1];
  }
  // With room for the minute, the same file is mastered whole.
  const test::AppRun whole = test::run_app({"--headless", "export", "no length.flac", "out"}, dir.path(), "",
                                           {available_bytes(2'000'000'000)});
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
}

// A reference that states no length is read into channels that grow as they fill, each holding its old room
// beside the new and leaving the old in the heap: the run counts that, and given a figure takes no more than it
// above what it held where its check ran; past what fits the reference is refused with a sentence.
TEST(HeadlessMemory, AReferenceThatStatesNoLengthTakesNoMoreThanTheMemoryAvailable) {
  if (!kResidentFigureHolds) GTEST_SKIP() << "a sanitizer's heap and shadow memory are part of the resident figure";
  test::TempDir dir;
  // Five minutes of a quiet tone pack into a few megabytes: its length estimated from the file's size is
  // about a minute.
  const auto made = test::run_command(fmt::format("sox -R -n -r 44100 -c 2 -b 16 {} synth 300 sine 440 vol 0.001",
                                                  test::shell_quote((dir / "quiet.flac").string())));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  test::Bytes flac = test::read_bytes(dir / "quiet.flac");
  // STREAMINFO's 36-bit total of frames, from the low nibble of byte 21 to byte 25: 0 is unknown.
  flac[21] = static_cast<unsigned char>(flac[21] & 0xF0);
  for (int k = 0; k < 4; ++k) flac[22 + k] = 0;
  test::write_bytes(dir / "no length.flac", flac);
  ASSERT_FALSE(header_of(dir / "no length.flac").length_stated);
  ASSERT_LT(header_of(dir / "no length.flac").frames, 44100u * 120);
  write_music(dir / "mix.wav", 5.0);
  const std::vector<std::string> args = {"export", "mix.wav", "out", "--reference", "no length.flac"};
  // Room for the reference its header is taken to state, and for the track, not for five minutes grown.
  constexpr std::uint64_t kAvailable = 400'000'000;
  const ChildPeak held = peak_of(dir.path(), args, {available_bytes(1)});
  ASSERT_EQ(held.exit_code, 1);
  const ChildPeak run = peak_of(dir.path(), args, {available_bytes(kAvailable)});
  EXPECT_LE(run.peak_bytes - held.peak_bytes, static_cast<double>(kAvailable)) << "exit code " << run.exit_code;
  std::vector<std::string> headless = {"--headless"};
  headless.insert(headless.end(), args.begin(), args.end());
  const test::AppRun refused = test::run_app(headless, dir.path(), "", {available_bytes(kAvailable)});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(std::regex_match(refused.err, std::regex(R"(no length\.flac states no length, and holds more audio than )"
                                                       R"(the 0\.[0-9]+ GB of memory available can master\n)")))
      << refused.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace morva

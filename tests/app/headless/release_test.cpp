// The headless release run as the built program on generated mixes: its printed lines step by step, the
// files it writes read back by independent tools (flac, metaflac, ffprobe) and measured by libebur128
// against the landing it printed, a track failing on purpose, and the refusals of its arguments.
#include "app/headless/release.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/engine/targets.hpp"
#include "app/headless/shared.hpp"
#include "support/app_run.hpp"
#include "support/changed_files.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 3.0;
constexpr double kRate = 44100.0;
// The printed landing has two decimals; the file adds dither.
constexpr double kLoudnessToleranceLu = 0.02;

std::string quoted(const fs::path& path) { return test::shell_quote(path.string()); }

std::vector<std::vector<double>> decoded_channels(const fs::path& path) {
  const fs::path raw = path.parent_path() / "decoded.f64";
  const auto result = test::run_command(
      fmt::format("ffmpeg -v error -y -i {} -f f64le -acodec pcm_f64le {}", quoted(path), quoted(raw)));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  auto channels = test::take_planar_f64(raw, 2);
  fs::remove(raw);
  return channels;
}

// The number after "landed " in a landing line.
double landed_of(const std::string& line) {
  const std::size_t at = line.find("landed ", line.find("LUFS"));
  EXPECT_NE(at, std::string::npos) << line;
  return std::stod(line.substr(at + 7));
}

struct Released {
  test::TempDir dir;
  test::AppRun run;
  std::vector<std::string> lines;
};

// Three mixes of different tone in the folder "album", released into "out".
void release_three(Released& r, const std::vector<std::string>& flags,
                   const std::vector<std::string>& environment = {}) {
  fs::create_directories(r.dir / "album");
  const std::vector<std::string> names = {"one.wav", "two.wav", "three.wav"};
  std::vector<std::string> args = {"--headless", "release", "out"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("--");
  for (std::size_t i = 0; i < names.size(); ++i) {
    test::write_mix_wav(r.dir / "album" / names[i], kRate, kSeconds, 11 + i, 0.25 + 0.1 * static_cast<double>(i),
                        0.4 + 0.2 * static_cast<double>(i));
    args.push_back("album/" + names[i]);
  }
  r.run = test::run_app(args, r.dir.path(), "", environment);
  r.lines = test::text_lines(r.run.out);
}

TEST(HeadlessRelease, ThreeTracksPrintEachStepAndWriteTaggedFilesAtTheLevel) {
  Released r;
  release_three(r, {"--jobs", "+2", "--rows", "24-44.1", "--containers", "flac,wav"});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  // 1 jobs line, 3 × (analysed, target), scan, export, 6 written, 3 exported, 3 landed, release, sheet.
  ASSERT_EQ(r.lines.size(), 23u) << r.run.out;
  EXPECT_TRUE(r.lines[0].starts_with("  2 tracks at a time (your setting; the machine's rule would say "))
      << r.lines[0];
  // Each track's two lines together, in the order the makes end.
  const std::vector<std::string> names = {"one.wav", "two.wav", "three.wav"};
  std::set<std::size_t> reported;
  for (std::size_t line = 1; line < 7; line += 2) {
    const std::string& analysed = r.lines[line];
    const std::size_t i = static_cast<std::size_t>(analysed[11] - '1');
    ASSERT_LT(i, 3u) << analysed;
    reported.insert(i);
    EXPECT_TRUE(analysed.starts_with(fmt::format("  analysed {} of 3 in ", i + 1))) << analysed;
    EXPECT_TRUE(analysed.ends_with("): " + names[i])) << analysed;
    EXPECT_EQ(r.lines[line + 1], "  " + target_summary(profile_preset(Profile::Streaming), Profile::Streaming));
  }
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_TRUE(r.lines[7].starts_with("  scan: ")) << r.lines[7];
  EXPECT_TRUE(r.lines[7].ends_with(" against 1.0 dB; 0 provisional, 0 missing the promise")) << r.lines[7];
  EXPECT_EQ(r.lines[8], "  export: 2 track(s) at a time");

  // The written lines interleave as the workers finish; every file once, named by its stem alone.
  const std::vector<std::string> stems = {"one master", "two master", "three master"};
  std::multiset<std::string> expected_written;
  for (const std::string& stem : stems) {
    expected_written.insert("  wrote " + stem + " 24-44.1.wav");
    expected_written.insert("  wrote " + stem + " 24-44.1.flac");
  }
  EXPECT_EQ(std::multiset<std::string>(r.lines.begin() + 9, r.lines.begin() + 15), expected_written);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(r.lines[15 + i].starts_with(fmt::format("  exported {} of 3 (began +", i + 1))) << r.lines[15 + i];
  }
  std::vector<double> landed;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& line = r.lines[18 + i];
    EXPECT_TRUE(line.starts_with(fmt::format("  track {} landed target ", i + 1))) << line;
    EXPECT_TRUE(line.ends_with(" LUFS \u2014 reached")) << line;
    landed.push_back(landed_of(line));
  }
  ASSERT_TRUE(r.lines[21].starts_with("release: 3 tracks at ")) << r.lines[21];
  EXPECT_TRUE(r.lines[21].ends_with(" against 1.0 dB, met")) << r.lines[21];
  EXPECT_EQ(r.lines[22], "  wrote out/album report.txt");
  EXPECT_TRUE(fs::is_regular_file(r.dir / "out/album report.txt"));

  const fs::path out = r.dir / "out";
  for (std::size_t i = 0; i < 3; ++i) {
    const fs::path flac = out / (stems[i] + " 24-44.1.flac");
    const fs::path wav = out / (stems[i] + " 24-44.1.wav");
    const auto tested = test::run_command("flac -t -s " + quoted(flac));
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    const auto shown = test::run_command("metaflac --show-sample-rate --show-bps --show-channels " + quoted(flac));
    EXPECT_EQ(shown.output, "44100\n24\n2\n");
    // Only the number and the total: no album data, no titles.
    const auto tags = test::run_command("metaflac --export-tags-to=- " + quoted(flac));
    EXPECT_EQ(tags.output, fmt::format("TRACKNUMBER={}\nTRACKTOTAL=3\n", i + 1)) << stems[i];
    const auto probe = test::ffprobe_stream(wav);
    EXPECT_EQ(probe.at("codec_name"), "pcm_s24le");
    EXPECT_EQ(probe.at("sample_rate"), "44100");
    const test::Ebur128Figures measured = test::ebur128_measure(decoded_channels(flac), kRate);
    ASSERT_TRUE(measured.integrated.has_value());
    EXPECT_NEAR(*measured.integrated, landed[i], kLoudnessToleranceLu) << stems[i];
  }
}

TEST(HeadlessRelease, ATrackPanickingOnPurposeEndsTheRunBeforeTheExport) {
  Released r;
  release_three(r, {"--jobs", "0", "--rows", "24-44.1", "--containers", "flac"}, {"MORVA_PANIC_TRACK=1"});
  EXPECT_EQ(r.run.exit_code, 1);
  EXPECT_TRUE(r.run.err.ends_with(
      "two.wav: this track failed unexpectedly (a bug in Brindlow): MORVA_PANIC_TRACK=1: this track's analysis "
      "panicked on purpose\n"))
      << r.run.err;
  // Each made track is reported as its make ends; the failed one ends the run once every make has.
  ASSERT_EQ(r.lines.size(), 5u) << r.run.out;
  // A figure of 0 runs the pool one track at a time.
  EXPECT_TRUE(r.lines[0].starts_with("  1 track at a time (your setting; ")) << r.lines[0];
  EXPECT_TRUE(r.lines[1].starts_with("  analysed 1 of 3 in ")) << r.lines[1];
  EXPECT_TRUE(r.lines[3].starts_with("  analysed 3 of 3 in ")) << r.lines[3];
  EXPECT_FALSE(fs::exists(r.dir / "out"));
}

struct Refusal {
  std::string name;
  std::vector<std::string> args;
  std::string err;
};

std::string usage_line() { return std::string(headless_usage()) + "\n"; }

std::vector<Refusal> refusals() {
  return {
      {"Nothing", {}, usage_line()},
      {"FolderAlone", {"out"}, "no inputs: put them after `--`\n"},
      {"MarkerLast", {"out", "--mp3", "--"}, "no inputs: put them after `--`\n"},
      {"InputWithoutMarker", {"out", "mix.wav"}, "unknown flag mix.wav\n" + usage_line()},
      {"ExportFlag", {"out", "--loudness", "-8", "--", "mix.wav"}, "unknown flag --loudness\n" + usage_line()},
      {"NegativeJobs", {"out", "--jobs", "-1", "--", "mix.wav"}, "--jobs takes a number: -1\n"},
      {"JobsOverflow",
       {"out", "--jobs", "18446744073709551616", "--", "mix.wav"},
       "--jobs takes a number: 18446744073709551616\n"},
      {"JobsWithBlanks", {"out", "--jobs", " 2", "--", "mix.wav"}, "--jobs takes a number:  2\n"},
      {"JobsSignAlone", {"out", "--jobs", "+", "--", "mix.wav"}, "--jobs takes a number: +\n"},
      {"JobsWithoutValue", {"out", "--jobs"}, "--jobs needs a value\n"},
      {"ModeWithoutReference", {"out", "--reference-mode", "--", "mix.wav"}, "--reference-mode needs --reference\n"},
      {"AmountWithoutReference",
       {"out", "--amount", "50", "--", "mix.wav"},
       "--amount needs --reference: it scales the match toward the reference's spectrum\n"},
      // Named by the inputs that collide (by the shortest tail of their paths that tells them apart), each group
      // with the stem its first input gives.
      {"CollidingStems",
       {"out", "--", "left/Song.wav", "right/song.flac", "other.wav"},
       "two or more inputs would write the same files, and the later one would replace the earlier: Song.wav and "
       "song.flac (Song master). Give the input files different names.\n"},
      {"CollidingStemsInTwoGroups",
       {"out", "--", "a/mix.wav", "take.wav", "b/mix.wav", "c/mix.aiff", "old/take.flac"},
       "two or more inputs would write the same files, and the later one would replace the earlier: a/mix.wav, "
       "b/mix.wav and mix.aiff (mix master); take.wav and take.flac (take master). Give the input files different "
       "names.\n"},
  };
}

// The sheet is named after the folder that holds every input, however the inputs' paths are spelled.
TEST(HeadlessRelease, TheSheetIsNamedAfterTheInputsFolderHoweverItIsSpelled) {
  const test::TempDir dir;
  const fs::path album = dir / "Album";
  fs::create_directories(album / "in");
  test::write_mix_wav(album / "a.wav", kRate, 1.0, 21, 0.3, 0.4);
  test::write_mix_wav(album / "b.wav", kRate, 1.0, 22, 0.4, 0.6);
  const std::vector<std::vector<std::string>> spellings = {
      {"a.wav", "b.wav"}, {"./a.wav", "./b.wav"}, {"in/../a.wav", "in/../b.wav"}};
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const std::string out = fmt::format("out{}", i);
    std::vector<std::string> args = {"--headless", "release", out, "--rows", "16-44.1", "--containers", "wav", "--"};
    args.insert(args.end(), spellings[i].begin(), spellings[i].end());
    const test::AppRun run = test::run_app(args, album);
    ASSERT_EQ(run.exit_code, 0) << spellings[i][0] << ": " << run.err;
    EXPECT_EQ(test::text_lines(run.out).back(), fmt::format("  wrote {}/Album report.txt", out)) << spellings[i][0];
    EXPECT_TRUE(fs::is_regular_file(album / out / "Album report.txt")) << spellings[i][0];
  }
}

// An input changed once every track is analysed, before it is read again to be written, ends the run with
// exit code 1 and one sentence naming it; no master of it (nor any other) is left anywhere. What leaves its sound
// as it was (its permissions, a new hard link as backup tools make, its access time) does not stop the release:
// it ends with exit code 0 and every master.
TEST(HeadlessRelease, OnlyAnInputWhoseSoundIsKeptAfterItsAnalysisIsMastered) {
  for (const test::SourceCase& c :
       test::source_cases({test::SourceChange::RewrittenInPlace, test::SourceChange::ReplacedByRename})) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    fs::create_directories(dir / "album");
    const fs::path one = dir / "album" / "one.wav";
    const fs::path two = dir / "album" / "two.wav";
    test::write_mix_wav(one, kRate, kSeconds, 21, 0.3, 0.5);
    test::write_mix_wav(two, kRate, kSeconds, 22, 0.4, 0.6);
    const fs::path out = dir / "out";
    const std::vector<std::string> args = {"morva-app", "--headless", "release",   out.string(),   "--jobs",
                                           "1",         "--rows",     "24-44.1",   "--containers", "wav",
                                           "--",        one.string(), two.string()};
    std::size_t hooked = 0;
    const ReleaseMadeHook previous = set_release_made_hook([&] {
      ++hooked;
      c.apply(one);
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int exit_code = headless_exit_code([&] { return run_headless_command(args); });
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string printed = testing::internal::GetCapturedStdout();
    set_release_made_hook(previous);

    EXPECT_EQ(hooked, 1u);
    if (c.sound_kept) {
      EXPECT_EQ(exit_code, 0) << err;
      EXPECT_NE(printed.find("one master 24-44.1.wav"), std::string::npos) << printed;
      EXPECT_NE(printed.find("two master 24-44.1.wav"), std::string::npos) << printed;
      continue;
    }
    EXPECT_EQ(exit_code, 1);
    const std::string sentence = fmt::format("one master: {} changed since it was analysed\n", one.string());
    EXPECT_TRUE(err.ends_with(sentence)) << err;
    // Both tracks were analysed before the change; nothing was written after it.
    EXPECT_NE(printed.find("  analysed 1 of 2 in "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("  wrote "), std::string::npos) << printed;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().ends_with(" master 24-44.1.wav")) << entry.path();
  }
}

class HeadlessReleaseRefusal : public testing::TestWithParam<Refusal> {};

// None of these needs the inputs to exist: each is refused before anything is read or written.
TEST_P(HeadlessReleaseRefusal, OneErrorAndNothingWritten) {
  const Refusal& refusal = GetParam();
  const test::TempDir dir;
  std::vector<std::string> args = {"--headless", "release"};
  args.insert(args.end(), refusal.args.begin(), refusal.args.end());
  const test::AppRun run = test::run_app(args, dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, refusal.err);
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, HeadlessReleaseRefusal, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
}  // namespace morva

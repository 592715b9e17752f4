// The headless entry run as the built program: which argument lists reach which run, the usage text, every
// refusal of the flags with its exact words on standard error and nothing on standard output, and the exit
// codes; then the outcome of a run in-process, including what is thrown out of it.
#include "app/headless/entry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/engine/tracks.hpp"
#include "app/headless/shared.hpp"
#include "app/jobs/worker.hpp"
#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

constexpr double kMixSeconds = 1.0;
// Every other argument list starts the window, which cannot be built without a display.
constexpr const char* kWindowNotBuilt = "error while building the Brindlow window: cannot open display: \n";

// A folder holding "mix.wav", a short readable input, made once.
const test::TempDir& input_folder() {
  static const test::TempDir folder;
  static const bool written = [] {
    test::write_mix_wav(folder / "mix.wav", 44100.0, kMixSeconds, 3, 0.3, 0.5);
    return true;
  }();
  (void)written;
  return folder;
}

std::string usage_error() { return std::string(headless_usage()) + "\n"; }

std::string line(const std::string& text) { return text + "\n"; }

// The reader's own sentence for a file that is not there.

struct Case {
  std::string name;
  std::vector<std::string> args;  // after the program's name
  std::string err;
  int exit_code = 1;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> refusal_cases() {
  const std::vector<std::string> export_missing = {"--headless", "export", "missing.wav", "out"};
  const auto with = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = export_missing;
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  };
  const std::vector<std::string> export_mix = {"--headless", "export", "mix.wav", "out"};
  const auto mix_with = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = export_mix;
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  };
  std::vector<Case> cases = {
      // Anything but an exact "--headless" first is the desktop start.
      {"NoArguments", {}, kWindowNotBuilt, 101},
      {"HeadlessInOtherCase", {"--Headless", "export", "mix.wav", "out"}, kWindowNotBuilt, 101},
      {"HeadlessSecond", {"export", "--headless"}, kWindowNotBuilt, 101},
      // The subcommand and its argument count.
      {"HeadlessAlone", {"--headless"}, usage_error()},
      {"ExportAlone", {"--headless", "export"}, usage_error()},
      {"ExportWithOnlyTheInput", {"--headless", "export", "mix.wav"}, usage_error()},
      {"OtherSubcommand", {"--headless", "master", "mix.wav", "out"}, usage_error()},
      {"SubcommandInOtherCase", {"--headless", "Export", "mix.wav", "out"}, usage_error()},
      {"ReleaseAlone", {"--headless", "release"}, usage_error()},
      // Flags, read left to right before the input is read.
      {"UnknownFlag", with({"--bogus"}), line(unknown_flag_error("--bogus"))},
      {"ReleaseOnlyFlag", with({"--jobs", "2"}), line(unknown_flag_error("--jobs"))},
      {"ProfileWord", with({"--profile", "Club"}), line("profile: expected streaming, club or vinyl, got `Club`")},
      {"ValueLooksLikeAFlag", with({"--profile", "--mp3"}),
       line("profile: expected streaming, club or vinyl, got `--mp3`")},
      {"LastValueCounts", with({"--profile", "vinyl", "--profile", "Vinyl"}),
       line("profile: expected streaming, club or vinyl, got `Vinyl`")},
      {"EmptyNumber", with({"--low", ""}), line("cannot parse float from empty string")},
      {"WordForNumber", with({"--mid", "loud"}), line("invalid float literal")},
      {"AmountAbove100", with({"--amount", "101"}), line("--amount expects 0 to 100, got 101")},
      {"AmountBelow0", with({"--amount", "-0.5"}), line("--amount expects 0 to 100, got -0.5")},
      {"AmountFraction", with({"--amount", "100.25"}), line("--amount expects 0 to 100, got 100.25")},
      // A tone change past its band's range is refused with the range, never cut to it.
      {"LowAbove3", with({"--low", "6"}), line("--low expects -3 to +3 dB, got 6")},
      {"MidBelowMinus3", with({"--mid", "-3.5"}), line("--mid expects -3 to +3 dB, got -3.5")},
      {"HighJustAbove3", with({"--high", "3.001"}), line("--high expects -3 to +3 dB, got 3.001")},
      {"RowsTrailingComma", with({"--rows", "16-44.1,"}), line("unknown row ``")},
      {"RowsUnknown", with({"--rows", "24-44.1,32-96"}), line("unknown row `32-96`")},
      {"RowsNotTrimmed", with({"--rows", "24-44.1 "}), line("unknown row `24-44.1 `")},
      {"ContainerCase", with({"--containers", "wav,WAV"}), line("unknown container `WAV`")},
      {"ContainersEmpty", with({"--containers", ""}), line("unknown container ``")},
      {"RowsBeforeALaterUnknownFlag", with({"--rows", "24-96", "--bogus"}), line("unknown row `24-96`")},
      // The input and then the reference, each in the probe's words with what it found: no audio is read
      // before every input is checked.
      {"InputMissing", with({"--mp3", "--verify"}),
       line("cannot read missing.wav: the file could not be read (cannot open: No such file or directory)")},
      {"InputMissingBesideTheReference", with({"--reference", "missing-reference.wav"}),
       line("cannot read missing.wav: the file could not be read (cannot open: No such file or directory)")},
      {"ReferenceMissing", mix_with({"--reference", "missing-reference.wav"}),
       line("cannot read missing-reference.wav: the file could not be read (cannot open: No such file or "
            "directory)")},
      // Then the target.
      {"ReferenceModeAlone", mix_with({"--reference-mode"}), line("--reference-mode needs --reference")},
      {"AmountWithoutReference", mix_with({"--amount", "20"}),
       line("--amount needs --reference: it scales the match toward the reference's spectrum")},
  };
  // Every flag that takes a value, as the last argument.
  for (const char* flag :
       {"--profile", "--reference", "--amount", "--loudness", "--low", "--mid", "--high", "--rows", "--containers"}) {
    cases.push_back({fmt::format("NoValueFor{}", flag + 2), with({flag}), line(fmt::format("{} needs a value", flag))});
  }
  // Numbers that are not finite are refused like any word (the number parsers of many languages take them).
  int index = 0;
  for (const char* word : {"inf", "-inf", "+inf", "infinity", "nan", "NaN", "1e400", "-1e999", " 1", "1 ", "0x10", "1e",
                           "e5", ".", "+-1", "1,5"}) {
    cases.push_back({fmt::format("NotANumber{}", index++), with({"--loudness", word}), line("invalid float literal")});
  }
  cases.push_back({"AmountInfinite", with({"--amount", "inf"}), line("invalid float literal")});
  cases.push_back({"AmountNan", with({"--amount", "nan"}), line("invalid float literal")});
  return cases;
}

class HeadlessRefusal : public testing::TestWithParam<Case> {};

TEST_P(HeadlessRefusal, PrintsOneErrorAndNothingElse) {
  const Case& c = GetParam();
  const test::AppRun run = test::run_app(c.args, input_folder().path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.exit_code, c.exit_code);
  // Nothing is written when a run is refused before its export.
  EXPECT_FALSE(std::filesystem::exists(input_folder() / "out"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, HeadlessRefusal, testing::ValuesIn(refusal_cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(HeadlessUsage, TextLines) {
  const std::vector<std::string> lines = test::text_lines(std::string(headless_usage()));
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines.front(), "morva-app --headless export <input> <dir> [--profile <streaming|club|vinyl>]");
  EXPECT_EQ(lines.back(), "reference's spectrum (the window's fifth control); it needs --reference.");
  EXPECT_FALSE(std::string(headless_usage()).ends_with('\n'));
  for (const std::string& text : lines) {
    EXPECT_EQ(text.find("docs/"), std::string::npos) << text;
    EXPECT_EQ(text.find("session"), std::string::npos) << text;
    EXPECT_EQ(text.find("morva-cli"), std::string::npos) << text;
    // Continuation lines begin with exactly ten blanks.
    if (text.starts_with(' ')) {
      EXPECT_TRUE(text.starts_with(std::string(10, ' ') + "[")) << text;
    }
  }
}

TEST(HeadlessNumbers, DecimalForms) {
  const std::vector<std::pair<std::string, double>> numbers = {
      {"1", 1.0},
      {"-0.5", -0.5},
      {"+2", 2.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e-3", 0.001},
      {"1E+2", 100.0},
      {"-14", -14.0},
      {"007", 7.0},
      {"1e-400", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& [text, value] : numbers) {
    const auto parsed = parse_float_value(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, value) << text;
  }
  EXPECT_EQ(parse_amount_percent("0").value(), 0.0);
  EXPECT_EQ(parse_amount_percent("100").value(), 1.0);
  EXPECT_EQ(parse_amount_percent("25").value(), 0.25);
}

TEST(HeadlessTargetChoice, FromTheReferenceFlags) {
  EXPECT_EQ(headless_target_choice(false, false).value(), TargetMode::Profile);
  EXPECT_EQ(headless_target_choice(true, false).value(), TargetMode::ProfileAndReference);
  EXPECT_EQ(headless_target_choice(true, true).value(), TargetMode::Reference);
  EXPECT_EQ(headless_target_choice(false, true).error(), "--reference-mode needs --reference");
}

struct Outcome {
  int exit_code = -1;
  std::string err;
};

Outcome outcome_of(const std::function<HeadlessOutcome()>& run) {
  testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.exit_code = headless_exit_code(run);
  outcome.err = testing::internal::GetCapturedStderr();
  return outcome;
}

TEST(HeadlessOutcome, SuccessAndErrorText) {
  const Outcome success = outcome_of([] { return HeadlessOutcome{}; });
  EXPECT_EQ(success.exit_code, 0);
  EXPECT_EQ(success.err, "");
  const Outcome error = outcome_of([] { return HeadlessOutcome{std::unexpected(std::string("two\nlines"))}; });
  EXPECT_EQ(error.exit_code, 1);
  EXPECT_EQ(error.err, "two\nlines\n");
}

// A bug thrown out of a run ends it like an error, with its message, instead of aborting the process.
TEST(HeadlessOutcome, WhatIsThrownEndsTheRunWithItsMessage) {
  const Outcome panicked = outcome_of([]() -> HeadlessOutcome { panic("the pool lost a track"); });
  EXPECT_EQ(panicked.exit_code, 1);
  EXPECT_EQ(panicked.err, "the pool lost a track\n");
  const Outcome thrown = outcome_of([]() -> HeadlessOutcome { throw std::runtime_error("out of range"); });
  EXPECT_EQ(thrown.exit_code, 1);
  EXPECT_EQ(thrown.err, "out of range\n");
  const Outcome odd = outcome_of([]() -> HeadlessOutcome { throw 42; });
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_EQ(odd.err, "no message\n");
}

TEST(HeadlessEntry, OnlyAnExactSecondArgumentAsksForIt) {
  const char* exact[] = {"morva-app", "--headless"};
  const char* other_case[] = {"morva-app", "--HEADLESS"};
  const char* alone[] = {"morva-app"};
  EXPECT_TRUE(wants_headless(2, exact));
  EXPECT_FALSE(wants_headless(2, other_case));
  EXPECT_FALSE(wants_headless(1, alone));
}

}  // namespace
}  // namespace morva

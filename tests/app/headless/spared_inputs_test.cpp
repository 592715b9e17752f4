// The headless runs as the built program, given a file to read at a name they would write: an input named
// like a delivered file, the reference inside the destination, a hard link and symbolic links in either
// direction. Each is refused before anything is written, naming both files, and every file stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr double kRate = 44100.0;
constexpr double kSeconds = 2.0;

// Every entry under `folder`, by its path relative to it: a file's bytes, a link's target text, a folder as
// "folder". Links are read as links, never followed.
std::map<std::string, Bytes> tree_of(const fs::path& folder) {
  std::map<std::string, Bytes> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      const std::string target = fs::read_symlink(entry.path()).string();
      tree[name] = Bytes(target.begin(), target.end());
    } else if (entry.is_regular_file()) {
      tree[name] = test::read_bytes(entry.path());
    } else {
      tree[name] = Bytes{'f', 'o', 'l', 'd', 'e', 'r'};
    }
  }
  return tree;
}

std::string refusal(std::string_view output, std::string_view role, std::string_view read) {
  return fmt::format(
      "{} is the same file as the {} {}, and the export would replace it: choose another folder, or move the {} "
      "elsewhere, then export again\n",
      output, role, read, role);
}

struct Case {
  std::string what;
  std::function<void(const fs::path& dir)> prepare;  // writes the files into the run's folder
  std::vector<std::string> args;                     // after "--headless"
  std::string err;
};

void write_mix(const fs::path& path, unsigned seed) { test::write_mix_wav(path, kRate, kSeconds, seed, 0.5, 0.2); }

std::vector<Case> cases() {
  return {
      {"an input named like the first input's master",
       [](const fs::path& dir) {
         fs::create_directories(dir / "D");
         write_mix(dir / "D/a.wav", 1);
         write_mix(dir / "D/a master 16-44.1.wav", 2);
       },
       {"release", "D", "--", "D/a.wav", "D/a master 16-44.1.wav"},
       refusal("D/a master 16-44.1.wav", "input", "D/a master 16-44.1.wav")},
      {"the reference inside the destination under a delivered name",
       [](const fs::path& dir) {
         fs::create_directories(dir / "E");
         write_mix(dir / "E/a.wav", 3);
         write_mix(dir / "E/a master 24-44.1.wav", 4);
       },
       {"export", "E/a.wav", "E", "--reference", "E/a master 24-44.1.wav"},
       refusal("E/a master 24-44.1.wav", "reference", "E/a master 24-44.1.wav")},
      {"the release's reference at the sheet's name",
       [](const fs::path& dir) {
         fs::create_directories(dir / "in");
         write_mix(dir / "in/one.wav", 5);
         write_mix(dir / "in/two.wav", 6);
         write_mix(dir / "ref.wav", 7);
         fs::create_directories(dir / "out");
         fs::create_hard_link(dir / "ref.wav", dir / "out/in report.txt");
       },
       {"release", "out", "--rows", "16-44.1", "--containers", "wav", "--reference", "ref.wav", "--", "in/one.wav",
        "in/two.wav"},
       refusal("out/in report.txt", "reference", "ref.wav")},
      {"a hard link to the input at a delivered name",
       [](const fs::path& dir) {
         fs::create_directories(dir / "in");
         write_mix(dir / "in/a.wav", 8);
         fs::create_directories(dir / "out");
         fs::create_hard_link(dir / "in/a.wav", dir / "out/a master 16-44.1.flac");
       },
       {"export", "in/a.wav", "out"},
       refusal("out/a master 16-44.1.flac", "input", "in/a.wav")},
      {"a link to the input at a delivered name",
       [](const fs::path& dir) {
         fs::create_directories(dir / "in");
         write_mix(dir / "in/a.wav", 9);
         fs::create_directories(dir / "out");
         fs::create_symlink("../in/a.wav", dir / "out/a master 24-44.1.aiff");
       },
       {"release", "out", "--", "in/a.wav"},
       refusal("out/a master 24-44.1.aiff", "input", "in/a.wav")},
      {"an input that is a link to a delivered name",
       [](const fs::path& dir) {
         fs::create_directories(dir / "out");
         write_mix(dir / "out/a master 16-44.1.wav", 10);
         fs::create_symlink("out/a master 16-44.1.wav", dir / "a.wav");
       },
       {"export", "a.wav", "out", "--rows", "16-44.1", "--containers", "wav"},
       refusal("out/a master 16-44.1.wav", "input", "a.wav")},
  };
}

TEST(HeadlessOutputs, AFileTheRunReadsIsNeverReplacedAndNothingIsWritten) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    c.prepare(dir.path());
    const std::map<std::string, Bytes> before = tree_of(dir.path());
    std::vector<std::string> args = {"--headless"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::AppRun run = test::run_app(args, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(tree_of(dir.path()), before);
  }
}

// A file at a name the run writes that is not one it reads is still replaced: the check is by identity,
// not by name.
TEST(HeadlessOutputs, ACopyOfTheInputAtADeliveredNameIsReplaced) {
  const test::TempDir dir;
  write_mix(dir / "a.wav", 11);
  fs::create_directories(dir / "out");
  fs::copy_file(dir / "a.wav", dir / "out/a master 16-44.1.wav");
  const Bytes input = test::read_bytes(dir / "a.wav");
  const test::AppRun run =
      test::run_app({"--headless", "export", "a.wav", "out", "--rows", "16-44.1", "--containers", "wav"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(test::read_bytes(dir / "a.wav"), input);
  EXPECT_NE(test::read_bytes(dir / "out/a master 16-44.1.wav"), input);
}

}  // namespace
}  // namespace morva

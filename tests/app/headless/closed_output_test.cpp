// The headless runs with a standard output whose reader has gone, as `morva-app … | head -1` leaves it: the
// run goes on to its end, writes every file it would have written, leaves no working folder, tells no error and
// exits with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/app_run.hpp"
#include "support/mix_files.hpp"
#include "support/oracle.hpp"

extern char** environ;

namespace morva {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// How a child ended: its exit code, or the signal that ended it.
struct Ended {
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string err;
};

// The built program run in `folder` with `args`, its standard output the write end of a pipe whose read end is
// closed before the program starts: its first line meets a reader that has gone. SIGPIPE is left at its default
// in the child, whatever the test process does with it.
Ended run_with_closed_output(const std::vector<std::string>& args, const fs::path& folder) {
  const test::TempDir streams;
  const fs::path err = streams / "err";
  // Without a display, as every run of the program in these tests.
  std::string command = fmt::format("cd {} && exec env -u DISPLAY -u WAYLAND_DISPLAY {}",
                                    test::shell_quote(folder.string()), test::shell_quote(MORVA_APP_PATH));
  for (const std::string& arg : args) command += " " + test::shell_quote(arg);
  command += fmt::format(" 2>{}", test::shell_quote(err.string()));

  int ends[2];
  if (::pipe(ends) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  ::close(ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv = {"/bin/sh", "-c", command};
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  Ended ended;
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    return ended;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ended.exited = WIFEXITED(status);
  ended.code = ended.exited ? WEXITSTATUS(status) : -1;
  ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  ended.err = test::file_text(err);
  return ended;
}

// Every entry of a folder with its bytes; a folder's entry holds nothing.
std::map<std::string, Bytes> contents_of(const fs::path& folder) {
  std::map<std::string, Bytes> contents;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    contents[entry.path().filename().string()] = entry.is_regular_file() ? test::read_bytes(entry.path()) : Bytes{};
  return contents;
}

std::vector<std::string> names_of(const std::map<std::string, Bytes>& contents) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : contents) names.push_back(name);
  return names;
}

class ClosedOutput : public testing::TestWithParam<std::string_view> {};

INSTANTIATE_TEST_SUITE_P(Runs, ClosedOutput, testing::Values("export", "release"));

TEST_P(ClosedOutput, TheRunGoesOnToEveryFileAndExitsWithZero) {
  test::TempDir dir;
  const std::vector<fs::path> inputs = {dir / "mix.wav", dir / "second.wav"};
  test::write_mix_wav(inputs[0], 44100.0, 3.0, 11, 0.5, 0.2);
  test::write_mix_wav(inputs[1], 44100.0, 3.0, 12, 0.4, 0.3);
  const std::vector<std::string> flags = {"--rows", "16-44.1,24-44.1", "--containers", "wav,flac", "--mp3"};
  const auto args = [&](const fs::path& out) {
    std::vector<std::string> list = {"--headless", std::string(GetParam())};
    if (GetParam() == "export") {
      list.insert(list.end(), {inputs[0].string(), out.string()});
      list.insert(list.end(), flags.begin(), flags.end());
    } else {
      // Two tracks: the export's workers print too, and a sheet is written after the last line of them.
      list.push_back(out.string());
      list.insert(list.end(), flags.begin(), flags.end());
      list.push_back("--");
      for (const fs::path& input : inputs) list.push_back(input.string());
    }
    return list;
  };

  // What the same run writes with its output read to the end.
  const test::AppRun read = test::run_app(args(dir / "read"), dir.path());
  ASSERT_EQ(read.exit_code, 0) << read.err;
  ASSERT_FALSE(read.out.empty());
  const std::map<std::string, Bytes> whole = contents_of(dir / "read");
  ASSERT_EQ(whole.size(), GetParam() == "export" ? 5u : 11u);

  const Ended closed = run_with_closed_output(args(dir / "closed"), dir.path());
  EXPECT_TRUE(closed.exited) << "ended by signal " << closed.signal;
  EXPECT_EQ(closed.code, 0);
  // Standard error holds the program's tagged log lines ("[export] …") and no error text.
  for (const std::string& line : test::text_lines(closed.err))
    EXPECT_TRUE(line.empty() || line.starts_with('[')) << closed.err;
  // Every file, byte for byte, and nothing else: no working folder is left.
  ASSERT_TRUE(fs::is_directory(dir / "closed"));
  const std::map<std::string, Bytes> written = contents_of(dir / "closed");
  EXPECT_EQ(names_of(written), names_of(whole));
  for (const auto& [name, bytes] : whole) {
    const auto found = written.find(name);
    EXPECT_TRUE(found != written.end() && found->second == bytes) << name;
  }
}

}  // namespace
}  // namespace morva

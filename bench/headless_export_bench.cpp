// The headless export of the generated 5-minute 44.1 kHz stereo track (written once as a 24-bit WAV), run
// as the built program with the default rows and containers (six files from a 44.1 kHz source), beside
// ffmpeg's two-pass loudnorm to one 24-bit WAV at the same target (-14 LUFS, -1 dBTP). Both are timed on
// the wall clock from the start of the child processes to their end; the counters give the peak resident
// memory of the program's run and the number of files it wrote.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/track.hpp"
#include "support/track_file.hpp"

extern char** environ;

namespace {

using namespace morva;
namespace fs = std::filesystem;

constexpr const char* kLoudnorm = "loudnorm=I=-14:TP=-1:LRA=11";
constexpr double kKilobytesPerMegabyte = 1024.0;
constexpr double kSampleRate = 44100.0;

// The track, made here rather than taken from the shared cache, so that its memory goes before the children
// start: a spawned child's peak counts the parent's resident memory at the spawn. Removed at exit.
const bench::TrackFile& scratch() {
  static const bench::TrackFile made("morva-headless-bench", bench::make_five_minute_track(kSampleRate));
  return made;
}

struct ChildRun {
  int status = -1;
  long peak_kilobytes = 0;
};

constexpr const char* kTimeProgram = "/usr/bin/time";

// Runs a program with its output thrown away and waits for it. Its peak resident size comes from
// /usr/bin/time when there is one: a child spawned straight from here would report this process's own
// peak, which the kernel hands on to a child that shares its memory until it starts the new program.
ChildRun run_child(const std::vector<std::string>& program) {
  const fs::path peak_file = scratch().folder / "peak.txt";
  std::vector<std::string> args;
  const bool timed = ::access(kTimeProgram, X_OK) == 0;
  if (timed) args = {kTimeProgram, "-f", "%M", "-o", peak_file.string()};
  args.insert(args.end(), program.begin(), program.end());
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ChildRun run;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    rusage usage{};
    if (::wait4(pid, &run.status, 0, &usage) == pid) run.peak_kilobytes = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (timed) {
    std::ifstream peak(peak_file);
    peak >> run.peak_kilobytes;
  }
  return run;
}

// The standard error of a shell command line.
std::string stderr_of(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen((command + " 2>&1 >/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
  ::pclose(pipe);
  return text;
}

// The value of `"key" : "value"` in loudnorm's JSON summary.
std::optional<std::string> json_value(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t open = text.find('"', text.find(':', at) + 1);
  const std::size_t close = text.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

void BM_HeadlessExportFiveMinutes(benchmark::State& state) {
  const bench::TrackFile& s = scratch();
  const fs::path out = s.folder / "masters";
  ChildRun run;
  for (auto _ : state) {
    run = run_child({MORVA_APP_PATH, "--headless", "export", s.track.string(), out.string()});
    if (run.status != 0) state.SkipWithError("morva-app failed");
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(out)) files += entry.is_regular_file() ? 1 : 0;
  state.counters["files"] = static_cast<double>(files);
  state.counters["peak_MB"] = static_cast<double>(run.peak_kilobytes) / kKilobytesPerMegabyte;
  fs::remove_all(out);
}
BENCHMARK(BM_HeadlessExportFiveMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FfmpegLoudnormTwoPassFiveMinutes(benchmark::State& state) {
  const bench::TrackFile& s = scratch();
  const std::string input = s.track.string();
  const std::string output = (s.folder / "loudnorm.wav").string();
  ChildRun second;
  for (auto _ : state) {
    const std::string measured =
        stderr_of("ffmpeg -hide_banner -nostats -i '" + input + "' -af " + kLoudnorm + ":print_format=json -f null -");
    std::string filter = kLoudnorm;
    for (const auto& [key, option] :
         {std::pair{"input_i", "measured_I"}, std::pair{"input_tp", "measured_TP"},
          std::pair{"input_lra", "measured_LRA"}, std::pair{"input_thresh", "measured_thresh"},
          std::pair{"target_offset", "offset"}}) {
      const auto value = json_value(measured, key);
      if (!value) {
        state.SkipWithError("loudnorm's first pass printed no measurement");
        return;
      }
      filter += std::string(":") + option + "=" + *value;
    }
    filter += ":linear=true";
    second = run_child({"ffmpeg", "-y", "-hide_banner", "-nostats", "-i", input, "-af", filter, "-ar", "44100", "-c:a",
                        "pcm_s24le", output});
    if (second.status != 0) state.SkipWithError("ffmpeg's second pass failed");
  }
  state.counters["files"] = 1;
  state.counters["peak_MB"] = static_cast<double>(second.peak_kilobytes) / kKilobytesPerMegabyte;
}
BENCHMARK(BM_FfmpegLoudnormTwoPassFiveMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

#pragma once
// Runs the built program (its path comes from the build: MORVA_APP_PATH) in a folder and keeps what it
// wrote on each stream apart.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/oracle.hpp"

namespace morva::test {

struct AppRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string file_text(const std::filesystem::path& path) {
  const std::vector<unsigned char> bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// `limits` is shell text run in the program's subshell first, such as "ulimit -f 200;". `environment` holds
// NAME=value assignments for the program alone (the test process's own environment is never changed: other
// threads may be reading it).
inline AppRun run_app(const std::vector<std::string>& args, const std::filesystem::path& folder,
                      const std::string& limits = "", const std::vector<std::string>& environment = {}) {
  const TempDir streams;
  // In a subshell: run_command sends the standard error of the whole line to its output.
  // Without a display: a run that is not headless then ends at once instead of opening a window.
  std::string command =
      fmt::format("(cd {} && {} env -u DISPLAY -u WAYLAND_DISPLAY", shell_quote(folder.string()), limits);
  for (const std::string& assignment : environment) command += " " + shell_quote(assignment);
  command += " " + shell_quote(MORVA_APP_PATH);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  command +=
      fmt::format(" >{} 2>{})", shell_quote((streams / "out").string()), shell_quote((streams / "err").string()));
  AppRun run;
  run.exit_code = run_command(command).exit_code;
  run.out = file_text(streams / "out");
  run.err = file_text(streams / "err");
  return run;
}

// The lines of a text, each without its line feed.
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace morva::test

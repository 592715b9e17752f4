#pragma once
// The headless command line: the same executable that opens the window masters files without one when
// its first argument is "--headless". The entry chooses the run ("export" or "release"), prints the usage
// text when the arguments do not fit, and turns the run's outcome into the exit code.
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace morva {

inline constexpr std::string_view kHeadlessArgument = "--headless";
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

// A run's outcome: nothing on success, else the one error text.
using HeadlessOutcome = std::expected<void, std::string>;

// The argument list (program name first) asks for the headless command line: its first argument after the
// program name is exactly "--headless".
bool wants_headless(int argc, const char* const* argv);

// The headless command line over the whole argument list (program name first, "--headless" second);
// answers the process's exit code.
int run_headless(int argc, const char* const* argv);

// The run chosen by the arguments after "--headless": "export <input> <dir> [flags]", "release [args]";
// anything else is the usage text as the error.
HeadlessOutcome run_headless_command(std::span<const std::string> args);

// Runs `run` and gives its exit code: 0 on success; 1 after its error text and a line feed on standard
// error. Anything thrown out of the run (a panic, an exception) ends it the same way with its message, so
// that nothing aborts the process.
int headless_exit_code(const std::function<HeadlessOutcome()>& run);

}  // namespace morva

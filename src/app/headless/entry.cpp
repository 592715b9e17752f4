#include "app/headless/entry.hpp"

#include <csignal>
#include <exception>
#include <limits>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/headless/export.hpp"
#include "app/headless/release.hpp"
#include "app/headless/shared.hpp"
#include "app/jobs/worker.hpp"

namespace morva {
namespace {

// Positions in the whole argument list: the program, "--headless", the subcommand, then its arguments.
constexpr std::size_t kSubcommandAt = 2;
constexpr std::size_t kExportInputAt = 3;
constexpr std::size_t kExportFolderAt = 4;
constexpr std::size_t kExportFlagsAt = 5;
constexpr std::size_t kReleaseArgumentsAt = 3;

HeadlessOutcome usage() { return std::unexpected(std::string(headless_usage())); }

// A run allocates and frees track-sized buffers (hundreds of megabytes each) again and again. glibc maps
// every such block on its own and hands it back to the kernel when it is freed, and the kernel zeroes fresh
// pages for the next: about a seventh of a 5-minute export went into that. A run is short, so large blocks
// come from the heap and freed memory stays there for the next buffer; the peak stays within a few
// megabytes of what it was.
void keep_freed_memory() {
#ifdef __GLIBC__
  constexpr int kNoMappedBlocks = 0;
  constexpr int kTrimAboveBytes = std::numeric_limits<int>::max();  // 2 GiB free at the heap's top
  mallopt(M_MMAP_MAX, kNoMappedBlocks);
  mallopt(M_TRIM_THRESHOLD, kTrimAboveBytes);
#endif
}

}  // namespace

bool wants_headless(int argc, const char* const* argv) {
  return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kHeadlessArgument;
}

HeadlessOutcome run_headless_command(std::span<const std::string> args) {
  if (args.size() <= kSubcommandAt) return usage();
  const std::string& subcommand = args[kSubcommandAt];
  if (subcommand == "export") {
    if (args.size() < kExportFlagsAt) return usage();
    return run_headless_export(args[kExportInputAt], args[kExportFolderAt], args.subspan(kExportFlagsAt));
  }
  if (subcommand == "release") return run_headless_release(args.subspan(kReleaseArgumentsAt));
  return usage();
}

int headless_exit_code(const std::function<HeadlessOutcome()>& run) {
  std::string error;
  try {
    const HeadlessOutcome outcome = run();
    if (outcome) return kExitSuccess;
    error = outcome.error();
  } catch (...) {
    // A bug, not an error the run words: its message still ends the run as one text, never an abort.
    error = panic_message(std::current_exception());
  }
  print_error_line(error);
  return kExitFailure;
}

int run_headless(int argc, const char* const* argv) {
  keep_freed_memory();
  // A reader that closes standard output early (`| head -1`) would otherwise end the run on its next line,
  // without a word and with its working folder left behind. Ignored, the write fails with EPIPE, the run
  // stops printing and goes on to its end.
  std::signal(SIGPIPE, SIG_IGN);
  // On Windows the windowed executable attaches its parent's console here. A Linux program inherits its
  // parent's standard streams, so there is nothing to attach.
  return headless_exit_code([&]() -> HeadlessOutcome {
    const std::vector<std::string> args(argv, argv + argc);
    return run_headless_command(args);
  });
}

}  // namespace morva

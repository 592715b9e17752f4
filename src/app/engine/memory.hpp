#pragma once
// What mastering a track takes of the machine's memory, told from its file's header before any audio is read,
// and what the machine has to give: a track, or the tracks mastered at once, that cannot fit is refused with
// a sentence instead of running until the system ends the process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/decode.hpp"

namespace morva {

// The ways a track is mastered, each with its own peak: the window's make (read, measured, mastered with the
// checkpoints its previews restore), the window's export (read again, measured, rendered, delivered), the
// command line's export (measured while mastered, then delivered) and the command line's release (a make,
// then an export, one after the other).
enum class MasteringPath : std::uint8_t { Make, Export, CommandLineExport, CommandLineRelease };

// The peak memory in bytes mastering audio of `header`'s length and channels takes on `path`, above what
// the process already holds.
std::uint64_t track_memory_need(const AudioHeader& header, MasteringPath path);

// The test seam: a figure in bytes that stands for the memory available, so that tests can make it small
// without taking the machine's memory. Only tests set it.
inline constexpr std::string_view kMemoryAvailableVariable = "MORVA_MEMORY_AVAILABLE";

// The memory this process can still take, in bytes: the system's MemAvailable, or the room left under the
// memory limit of the process's control group (its reclaimable file cache counted as room) when that is
// lower; to either is added what the process's own heap holds in memory freed for reuse. The heap's room set
// aside at start is untouched address space: it holds no memory and counts neither way. None when the
// system says nothing.
std::optional<std::uint64_t> available_memory();

// One track to be mastered: its name as the user reads it, its file and, once read, its header.
struct TrackToFit {
  std::string name;
  std::filesystem::path path;
};

// The refusal of every track that cannot fit, in list order (none for a track that fits), when up to
// `at_once` tracks are mastered at a time on `path` and `available` bytes are free. The largest tracks are
// refused first, until the largest `at_once` of those left fit together. A file whose header cannot be read
// is left to its read, which words the failure.
std::vector<std::optional<std::string>> tracks_that_cannot_fit(std::span<const TrackToFit> tracks, MasteringPath path,
                                                               std::uint64_t at_once,
                                                               std::optional<std::uint64_t> available);

// "{name} needs about {x} GB of memory to master, and {y} GB is available", the figures in gigabytes with
// one decimal; with others at once, "… available beside the {n} other track(s) mastered at the same time";
// for a length estimated from the file's size, a note that says so.
std::string memory_refusal(std::string_view name, std::uint64_t need, std::uint64_t available, std::uint64_t others,
                           bool length_stated);

}  // namespace morva

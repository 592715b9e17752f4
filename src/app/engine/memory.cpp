#include "app/engine/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <numeric>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "app/engine/environment.hpp"
#include "app/engine/process_heap.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

// What a track takes at its peak, above what the process holds when it starts: so much for every sample (a
// frame of one channel), for every channel whatever its length (the converters' filters, the processors'
// states) and for the process's own growth while it works (its threads, its libraries' tables). Measured as
// the peak resident memory (/usr/bin/time -v) of whole headless runs over sox-made pink-noise mixes (60 s,
// 5 min, 10 min and 1 h of 44.1 kHz 16-bit stereo; 5 min mono, 6 channels and 96 kHz 24-bit stereo; 0.1 s of
// 100 and 1000 channels at 44.1 and 96 kHz), less the 52 MB the program holds at start, with every row and
// container asked for:
// - the command line's export: 31 to 32 bytes a sample at 44.1 kHz, 36 for mono, 39 at 96 kHz (the rows
//   converted down), 0.1 to 0.5 MB a channel (the most where the rows are converted), 13 MB for the process;
// - the command line's release (a make, then an export): 36 to 40 bytes a sample, 0.3 to 0.5 MB a channel.
// The window's make and export are the release's two halves, each with the release's figures. Each figure is
// the highest its runs gave, rounded up.
struct MemoryFactors {
  double bytes_per_sample = 0.0;
  double bytes_per_channel = 0.0;
  double bytes_per_process = 0.0;
};

constexpr MemoryFactors factors_of(MasteringPath path) {
  constexpr double kBytesPerSample = 40.0;
  constexpr double kBytesPerProcess = 50e6;
  if (path == MasteringPath::CommandLineExport) return {kBytesPerSample, 500e3, kBytesPerProcess};
  return {kBytesPerSample, 600e3, kBytesPerProcess};
}

constexpr double kBytesPerGigabyte = 1e9;
// A control group's limit at or above this is no limit (cgroup v1 writes its "unlimited" as 2^63 rounded down
// to a page).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 62;

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The first number of the file, as the kernel writes its figures; none for "max" or a file not there.
std::optional<std::uint64_t> file_count(const fs::path& path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word)) return std::nullopt;
  return parse_count(word);
}

// The number after `key` in a file of "key value" lines (/proc/meminfo's "MemAvailable:", memory.stat's
// "inactive_file").
std::optional<std::uint64_t> keyed_count(const fs::path& path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(key) || line.size() == key.size() || (line[key.size()] != ' ' && line[key.size()] != '\t'))
      continue;
    std::istringstream rest(line.substr(key.size()));
    std::string word;
    if (rest >> word) return parse_count(word);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> system_available() {
  constexpr std::uint64_t kBytesPerKb = 1024;
  const std::optional<std::uint64_t> kb = keyed_count("/proc/meminfo", "MemAvailable:");
  if (!kb) return std::nullopt;
  return *kb * kBytesPerKb;
}

// The room under one control group's limit: the limit less what it holds, its inactive file cache (which the
// kernel reclaims before it refuses memory) counted as room. None without a limit.
std::optional<std::uint64_t> group_room(const fs::path& group, bool unified) {
  const std::optional<std::uint64_t> limit = file_count(group / (unified ? "memory.max" : "memory.limit_in_bytes"));
  const std::optional<std::uint64_t> usage = file_count(group / (unified ? "memory.current" : "memory.usage_in_bytes"));
  if (!limit || !usage || *limit >= kNoLimit) return std::nullopt;
  const std::uint64_t cache =
      keyed_count(group / "memory.stat", unified ? "inactive_file" : "total_inactive_file").value_or(0);
  const std::uint64_t held = *usage - std::min(*usage, cache);
  return *limit - std::min(*limit, held);
}

// The least room of the process's control group and every group above it, each of which limits it.
std::optional<std::uint64_t> control_group_room() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  std::optional<std::uint64_t> least;
  while (std::getline(file, line)) {
    // "hierarchy:controllers:path"; the unified hierarchy has no controllers listed.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool unified = controllers.empty();
    std::istringstream list(controllers);
    std::string controller;
    bool memory = false;
    while (std::getline(list, controller, ',')) memory = memory || controller == "memory";
    if (!unified && !memory) continue;
    const fs::path own = fs::path(line.substr(second + 1)).relative_path();
    const std::vector<fs::path> roots = unified ? std::vector<fs::path>{"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}
                                                : std::vector<fs::path>{"/sys/fs/cgroup/memory"};
    for (const fs::path& root : roots) {
      for (fs::path group = own;; group = group.parent_path()) {
        if (const std::optional<std::uint64_t> room = group_room(root / group, unified))
          least = least ? std::min(*least, *room) : *room;
        if (group.empty()) break;
      }
    }
  }
  return least;
}

// Memory this process's heap holds but no buffer uses: freed buffers stay in the heap for the next (the
// system counts them as the process's), and the heap's warmers bring in pages ahead of use. What the
// process holds of anonymous memory less what the heap hands out; the untouched room is in neither.
std::uint64_t own_free_heap() {
#ifdef MORVA_SANITIZED_HEAP
  return 0;  // a sanitizer keeps its own heap and shadow memory: nothing here is free for a buffer
#else
  constexpr std::uint64_t kBytesPerKb = 1024;
  const std::optional<std::uint64_t> resident_kb = keyed_count("/proc/self/status", "RssAnon:");
  if (!resident_kb) return 0;
  const struct mallinfo2 usage = mallinfo2();
  const std::uint64_t in_use = usage.uordblks + usage.hblkhd;
  const std::uint64_t resident = *resident_kb * kBytesPerKb;
  return resident > in_use ? resident - in_use : 0;
#endif
}

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / kBytesPerGigabyte);
}

}  // namespace

std::uint64_t track_memory_need(const AudioHeader& header, MasteringPath path) {
  const MemoryFactors factors = factors_of(path);
  const double samples = static_cast<double>(header.frames) * static_cast<double>(header.channels);
  const double need = factors.bytes_per_sample * samples +
                      factors.bytes_per_channel * static_cast<double>(header.channels) + factors.bytes_per_process;
  // Beyond any machine: the figure only has to be too large.
  constexpr double kMostBytes = 1e18;
  return static_cast<std::uint64_t>(std::min(need, kMostBytes));
}

std::optional<std::uint64_t> available_memory() {
  if (const std::optional<std::string> given = variable_given(kMemoryAvailableVariable)) return parse_count(*given);
  std::optional<std::uint64_t> room = system_available();
  if (const std::optional<std::uint64_t> group = control_group_room()) room = room ? std::min(*room, *group) : *group;
  if (!room) return std::nullopt;
  return *room + own_free_heap();
}

std::vector<std::optional<std::string>> tracks_that_cannot_fit(std::span<const TrackToFit> tracks, MasteringPath path,
                                                               std::uint64_t at_once,
                                                               std::optional<std::uint64_t> available) {
  std::vector<std::optional<std::string>> refusals(tracks.size());
  if (!available) return refusals;
  std::vector<std::uint64_t> needs(tracks.size(), 0);
  std::vector<bool> stated(tracks.size(), true);
  std::vector<std::size_t> left;
  for (std::size_t index = 0; index < tracks.size(); ++index) {
    const std::expected<AudioHeader, std::string> header = read_audio_header(tracks[index].path);
    if (!header) continue;
    needs[index] = track_memory_need(*header, path);
    stated[index] = header->length_stated;
    left.push_back(index);
  }
  // Largest first; of equal needs, the earlier in the list.
  std::stable_sort(left.begin(), left.end(), [&](std::size_t a, std::size_t b) { return needs[a] > needs[b]; });
  const std::size_t others_at_once = static_cast<std::size_t>(std::max<std::uint64_t>(at_once, 1) - 1);
  std::size_t first = 0;
  while (first < left.size()) {
    const std::size_t largest = left[first];
    const std::size_t others = std::min(others_at_once, left.size() - first - 1);
    const std::uint64_t beside =
        std::accumulate(left.begin() + static_cast<std::ptrdiff_t>(first + 1),
                        left.begin() + static_cast<std::ptrdiff_t>(first + 1 + others), std::uint64_t{0},
                        [&](std::uint64_t sum, std::size_t index) { return sum + needs[index]; });
    if (needs[largest] + beside <= *available) break;
    const std::uint64_t room = *available - std::min(*available, beside);
    refusals[largest] = memory_refusal(tracks[largest].name, needs[largest], room, others, stated[largest]);
    ++first;
  }
  return refusals;
}

std::string memory_refusal(std::string_view name, std::uint64_t need, std::uint64_t available, std::uint64_t others,
                           bool length_stated) {
  std::string beside;
  if (others == 1) beside = " beside the other track mastered at the same time";
  if (others > 1) beside = fmt::format(" beside the {} other tracks mastered at the same time", others);
  return fmt::format("{} needs about {} GB of memory to master, and {} GB is available{}{}", name, gigabytes(need),
                     gigabytes(available), beside,
                     length_stated ? "" : " (the file does not state its length: it is estimated from its size)");
}

}  // namespace morva

#include "app/engine/tracks_at_a_time.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace morva {
namespace {

constexpr std::uint64_t kWholePercent = 100;
// The affinity mask is asked for in ever larger sets up to this many processors.
constexpr int kLargestCpuSet = 1 << 16;

// The processors in this process's affinity mask, or 0 when the system will not tell.
std::uint64_t affinity_cores() {
  // EINVAL means the kernel's mask is wider than the set offered: ask again with a set twice as large.
  for (int cpus = CPU_SETSIZE; cpus <= kLargestCpuSet; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const bool read = sched_getaffinity(0, bytes, set) == 0;
    const bool too_small = !read && errno == EINVAL;
    const std::uint64_t count = read ? static_cast<std::uint64_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (!too_small) return count;
  }
  return 0;
}

}  // namespace

std::uint64_t jobs_by_cores(std::uint64_t cores) {
  // Division first keeps the product within range for any count; the floor is the same.
  const std::uint64_t share =
      cores / kWholePercent * kJobsCoresPercent + cores % kWholePercent * kJobsCoresPercent / kWholePercent;
  return std::max<std::uint64_t>(1, share);
}

std::uint64_t jobs_by_memory(std::uint64_t memory_bytes) {
  if (memory_bytes == 0) return 1;
  return std::max<std::uint64_t>(1, memory_bytes / kMemoryPerTrackBytes);
}

std::uint64_t jobs_default(std::uint64_t cores, std::uint64_t memory_bytes) {
  return std::min(jobs_by_memory(memory_bytes), jobs_by_cores(cores));
}

std::uint64_t tracks_at_a_time(std::optional<std::uint64_t> setting, std::uint64_t tracks, std::uint64_t cores,
                               std::uint64_t memory_bytes) {
  const std::uint64_t n = setting ? *setting : jobs_default(cores, memory_bytes);
  if (n == 0) return 1;
  return std::min(n, std::max<std::uint64_t>(tracks, 1));
}

std::uint64_t held_audio_budget() { return kHeldAudioBudgetBytes; }

std::uint64_t available_cores() {
  if (const std::uint64_t cores = affinity_cores(); cores > 0) return cores;
  return std::thread::hardware_concurrency();
}

}  // namespace morva

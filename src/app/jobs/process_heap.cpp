#include "app/jobs/process_heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace morva {
namespace {

// Freed memory at the heap's top goes back to the system only past this.
constexpr int kReturnedPastBytes = 1 << 30;
// The room set aside: half the machine's memory, at most this.
constexpr std::size_t kMostRoomBytes = std::size_t{16} << 30;
// Larger than any block freed before main runs, so that the heap's top must give it: it then lies above the room.
constexpr std::size_t kAboveRoomBytes = std::size_t{1} << 20;
constexpr std::uintptr_t kLargePageBytes = std::uintptr_t{2} << 20;

// By default each large buffer comes fresh from the kernel (its own mapping, zeroed page by page on first
// touch, unmapped when freed), and that zeroing was a fifth of an export's work. One heap that keeps what is
// freed lets the next buffer take the same pages: every thread allocates from it (another arena would map its
// large buffers anyway) and no buffer gets a mapping of its own.
void keep_freed_buffers_for_reuse() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, kReturnedPastBytes);
}

// Under strict accounting untouched room still counts against the system's commit limit.
bool untouched_memory_is_free() {
  std::ifstream file("/proc/sys/vm/overcommit_memory");
  std::string mode;
  return !(file >> mode) || mode != "2";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVA_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MORVA_SANITIZED_HEAP 1
#endif
#endif

// Even reused, every page is faulted in once, and on a virtual machine a fault on each 4 KB page costs more
// than the work done on it. The heap's room is set aside at once, untouched (it costs no memory until a buffer
// lands on it), and marked for 2 MB pages: a fault then brings in 512 pages. A small block kept above it for
// good keeps the freed room from going back to the system. Without the room (a small machine, strict
// accounting, a sanitizer's own heap) the heap grows as before.
void set_room_on_large_pages() {
#ifndef MORVA_SANITIZED_HEAP
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_bytes <= 0 || !untouched_memory_is_free()) return;
  const std::size_t room_bytes =
      std::min(static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page_bytes), kMostRoomBytes);
  if (room_bytes <= 2 * kLargePageBytes) return;
  void* room = std::malloc(room_bytes);
  if (room == nullptr) return;
  void* above = std::malloc(kAboveRoomBytes);
  if (above == nullptr || above < room) {
    std::free(above);
    std::free(room);
    return;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(room);
  const std::uintptr_t first = (begin + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const std::uintptr_t last = (begin + room_bytes) & ~(kLargePageBytes - 1);
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  std::free(room);
#endif
}
#undef MORVA_SANITIZED_HEAP

}  // namespace

void prepare_process_heap() {
  keep_freed_buffers_for_reuse();
  set_room_on_large_pages();
}

}  // namespace morva

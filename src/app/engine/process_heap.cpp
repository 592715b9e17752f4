#include "app/engine/process_heap.hpp"

#include <alloca.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morva {
namespace {

// Freed memory at the heap's top goes back to the system only past this.
constexpr int kReturnedPastBytes = 1 << 30;
// The room set aside: half the machine's memory, at most this.
constexpr std::size_t kMostRoomBytes = std::size_t{16} << 30;
// Larger than any block freed before main runs, so that the heap's top must give it: it then lies above the room.
constexpr std::size_t kAboveRoomBytes = std::size_t{1} << 20;
constexpr std::uintptr_t kLargePageBytes = std::uintptr_t{2} << 20;

// The room's pages, [first, last); empty when none was set aside. Written once, before any thread starts.
std::uintptr_t g_room_first = 0;
std::uintptr_t g_room_last = 0;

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
[[maybe_unused]] bool untouched_memory_is_free() {
  std::ifstream file("/proc/sys/vm/overcommit_memory");
  std::string mode;
  return !(file >> mode) || mode != "2";
}

// Even reused, every page is faulted in once, and on a virtual machine a fault on each 4 KB page costs more
// than the work done on it. The heap's room is set aside at once, untouched (it costs no memory until a buffer
// lands on it), and marked for 2 MB pages: a fault then brings in 512 pages. A small block kept above it for
// good keeps the freed room from going back to the system. Without the room (a small machine, strict
// accounting, a sanitizer's own heap) the heap grows as before.
void set_room_on_large_pages() {
#if !defined(MORVA_SANITIZED_HEAP) && defined(MADV_HUGEPAGE)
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
  const auto page = static_cast<std::uintptr_t>(page_bytes);
  const std::uintptr_t first = (begin + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const std::uintptr_t last = (begin + room_bytes) & ~(kLargePageBytes - 1);
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0) {
    // The pages before the first large one are the first a buffer takes.
    g_room_first = (begin + page - 1) & ~(page - 1);
    g_room_last = last;
  }
  std::free(room);
#endif
}

// Bringing in fresh pages is slow on some machines (a virtual machine's host backs each one as it is first
// touched) and most of it falls on a chain's serial stages. The room fills from its start as the heap grows,
// so the warmers bring it in from there, a large page at a time, up to a target each track raises. They are
// never joined: the process may end while one waits for a core. Bringing in a page that is already in changes
// nothing, so they may run over buffers in use.
// They run at the program's own priority: each step holds the address space's lock, which every mapping,
// unmapping and growth of the process waits on (the web views' allocator among them). Under the idle policy a
// loaded machine left a warmer that held it without a core for tens of seconds, and the window with it.
class RoomWarmer {
 public:
  // The threads start here, waiting: a thread made while others bring pages in would wait for them to map
  // its stack.
  RoomWarmer() : next_(g_room_first), target_(g_room_first) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) std::thread([this] { work(); }).detach();
  }

  void warm_up_to(std::uintptr_t target) {
    {
      std::lock_guard lock(mutex_);
      if (target <= target_) return;
      target_ = target;
    }
    asked_.notify_all();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      asked_.wait(lock, [this] { return failed_ || next_ < target_; });
      if (failed_) return;
      // Up to the next large page's start: the first stretch may be shorter.
      const std::uintptr_t first = next_;
      next_ = std::min(target_, (first + kLargePageBytes) & ~(kLargePageBytes - 1));
      const std::uintptr_t last = next_;
      lock.unlock();
      const bool brought = bring_in(first, last);
      lock.lock();
      failed_ = failed_ || !brought;
    }
  }

  static bool bring_in(std::uintptr_t first, std::uintptr_t last) {
#ifdef MADV_POPULATE_WRITE
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
    (void)first;
    (void)last;
    return false;
#endif
  }

  std::mutex mutex_;
  std::condition_variable asked_;
  std::uintptr_t next_;    // the next page to bring in
  std::uintptr_t target_;  // where bringing in stops
  bool failed_ = false;    // the system cannot bring pages in ahead: no warmer tries again
};

// The main thread's stack grows a page at a time as calls go deeper, and each growth takes the address space's
// lock for writing: behind a warmer bringing pages in, a call could wait tens of milliseconds. It is grown
// once, before any warmer runs, as deep as the work goes.
[[gnu::noinline]] void grow_stack() {
  constexpr std::size_t kStackBytes = std::size_t{1} << 20;
  constexpr std::size_t kStep = 4096;
  volatile char* stack = static_cast<char*>(alloca(kStackBytes));
  for (std::size_t at = 0; at < kStackBytes; at += kStep) stack[at] = 0;
}

// Made with the room, before any other thread.
RoomWarmer* g_warmer = nullptr;

}  // namespace

void prepare_process_heap() {
  keep_freed_buffers_for_reuse();
  set_room_on_large_pages();
  if (g_room_first == g_room_last) return;
  grow_stack();
  g_warmer = new RoomWarmer;  // outlives every warmer thread: never destroyed
}

void expect_heap_growth(std::size_t bytes) {
  if (g_warmer == nullptr) return;
  const struct mallinfo2 usage = mallinfo2();
  const std::uintptr_t wanted = g_room_first + std::min(usage.uordblks + bytes, g_room_last - g_room_first);
  g_warmer->warm_up_to(wanted & ~(static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)) - 1));
}

}  // namespace morva

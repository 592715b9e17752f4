#include "app/engine/process_heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace morva {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif

constexpr std::size_t kMb = std::size_t{1} << 20;
constexpr std::size_t kExpected = 64 * kMb;

long resident_bytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return -1;
  const int read = std::fscanf(file, "%ld %ld", &pages, &resident);
  std::fclose(file);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// In a fresh process: the room is set aside, the growth asked for is brought in by the warmers, and the next
// buffer of that size lands on it: the process holds no more pages for it. Each failure exits with its own code.
[[noreturn]] void prepare_warm_and_allocate() {
  prepare_process_heap();
  if (mallinfo2().arena < (std::size_t{1} << 30)) std::_Exit(2);  // no room
  const long before = resident_bytes();
  expect_heap_growth(kExpected);
  // Generous: the warmers share the cores with everything else, and other tests may keep every core busy for
  // minutes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (resident_bytes() < before + static_cast<long>(kExpected - 4 * kMb)) {
    if (std::chrono::steady_clock::now() > give_up) std::_Exit(3);  // not brought in
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Half the growth: it lies well inside what is in, whatever the warmers still bring in past it while the
  // buffer is filled (a few large pages).
  const long warmed = resident_bytes();
  std::vector<char> buffer(kExpected / 2, 1);
  if (resident_bytes() - warmed > static_cast<long>(kExpected / 8)) std::_Exit(4);  // the buffer's pages were not in
  std::_Exit(buffer[buffer.size() / 2] == 1 ? 0 : 5);
}

// Whether this system brings pages in on request (Linux 5.14 on) and lets untouched memory go uncounted: the
// heap sets no room, or warms none of it, otherwise.
bool system_can_warm() {
#ifdef MADV_POPULATE_WRITE
  std::ifstream accounting("/proc/sys/vm/overcommit_memory");
  std::string mode;
  if (accounting >> mode && mode == "2") return false;
  const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  const bool brought = madvise(page, bytes, MADV_POPULATE_WRITE) == 0;
  munmap(page, bytes);
  return brought;
#else
  return false;
#endif
}

TEST(ProcessHeap, ExpectedGrowthIsBroughtInAheadOfTheBuffers) {
  if (kSanitizedHeap) GTEST_SKIP() << "a sanitizer keeps its own heap";
  if (!system_can_warm()) GTEST_SKIP() << "this system cannot bring pages in ahead";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(prepare_warm_and_allocate(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morva

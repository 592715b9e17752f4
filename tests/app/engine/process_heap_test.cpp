#include "app/engine/process_heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  // Generous: the warmers run only on idle cores.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (resident_bytes() < before + static_cast<long>(kExpected - 4 * kMb)) {
    if (std::chrono::steady_clock::now() > give_up) std::_Exit(3);  // not brought in
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long warmed = resident_bytes();
  std::vector<char> buffer(kExpected - 8 * kMb, 1);
  if (resident_bytes() - warmed > static_cast<long>(4 * kMb)) std::_Exit(4);  // the buffer's pages were not in
  std::_Exit(buffer[buffer.size() / 2] == 1 ? 0 : 5);
}

TEST(ProcessHeap, ExpectedGrowthIsBroughtInAheadOfTheBuffers) {
  if (kSanitizedHeap) GTEST_SKIP() << "a sanitizer keeps its own heap";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(prepare_warm_and_allocate(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morva

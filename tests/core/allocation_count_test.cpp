// The tests' allocation counter, which the processors' no-allocation checks rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

#include "support/allocations.hpp"

namespace morva {
namespace {

constexpr std::uint64_t kOtherAllocations = 1000;

// The other thread allocates while this one counts: none of its allocations enters this thread's count, and
// its own count holds every one of them.
TEST(AllocationCount, AnotherThreadsAllocationsNeverEnterACount) {
  std::atomic<int> step{0};  // 1: allocate, 2: done
  std::uint64_t counted_there = 0;
  void* volatile held = nullptr;
  std::thread other([&] {
    step.wait(0);
    const std::uint64_t before = test::allocation_count();
    // Called as functions, not through new-expressions, so that no allocation can be left out.
    for (std::uint64_t i = 0; i < kOtherAllocations; ++i) {
      held = ::operator new(16);
      ::operator delete(held);
    }
    counted_there = test::allocation_count() - before;
    step.store(2);
    step.notify_one();
  });
  const std::uint64_t before = test::allocation_count();
  step.store(1);
  step.notify_one();
  step.wait(1);
  const std::uint64_t here = test::allocation_count() - before;
  other.join();
  EXPECT_EQ(here, 0u);
  EXPECT_EQ(counted_there, kOtherAllocations);

  // This thread's own allocations are counted.
  const std::uint64_t mine = test::allocation_count();
  held = ::operator new(16);
  ::operator delete(held);
  EXPECT_EQ(test::allocation_count() - mine, 1u);
}

}  // namespace
}  // namespace morva

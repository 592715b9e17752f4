#include "app/jobs/thread_pool.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morva {
namespace {

TEST(ThreadPool, RunsEveryIndexExactlyOnce) {
  for (const std::size_t threads : {1u, 2u, 5u}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (const std::size_t count : {0u, 1u, 3u, 100u}) {
      std::vector<std::atomic<int>> runs(count);
      pool.parallel_for(count, [&runs](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " " << count << " " << i;
    }
  }
}

// Every task waits for all the others: only a pool whose threads really run them side by side gets through.
TEST(ThreadPool, TasksRunSideBySideOnItsThreads) {
  ThreadPool pool(3);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t arrived = 0;
  bool all_met = true;
  pool.parallel_for(3, [&](std::size_t) {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    // A generous bound: a pool that ran them one by one would wait here for ever.
    all_met = changed.wait_for(lock, std::chrono::minutes(2), [&] { return arrived == 3; }) && all_met;
  });
  EXPECT_TRUE(all_met);
}

// Tasks that run work of their own on the same pool, deeper than it has threads, all end.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Its threads look a moment for the next round before they sleep, and no longer: a pool with nothing to do
// costs next to no processor time.
TEST(ThreadPool, AnIdlePoolSleeps) {
  ThreadPool pool(4);
  std::atomic<int> ran{0};
  pool.parallel_for(8, [&](std::size_t) { ran += 1; });
  ASSERT_EQ(ran.load(), 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Three threads looking all along would have taken 1.5 s.
  EXPECT_LT(process_cpu_seconds() - before, 0.1);
}

TEST(ThreadPool, NestedWorkOnTheSamePoolEnds) {
  ThreadPool pool(2);
  std::atomic<int> leaves{0};
  pool.parallel_for(4, [&](std::size_t) {
    pool.parallel_for(4, [&](std::size_t) { pool.parallel_for(3, [&](std::size_t) { ++leaves; }); });
  });
  EXPECT_EQ(leaves.load(), 4 * 4 * 3);
}

TEST(ThreadPool, AFailedTaskIsRaisedToTheCallerOnceEveryTaskHasEnded) {
  ThreadPool pool(3);
  std::atomic<int> ended{0};
  try {
    pool.parallel_for(8, [&](std::size_t i) {
      ++ended;
      if (i == 5) throw std::runtime_error("task 5");
    });
    FAIL() << "the pool swallowed the failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "task 5");
  }
  EXPECT_EQ(ended.load(), 8);
  // The pool still works after a failure.
  std::atomic<int> again{0};
  pool.parallel_for(4, [&](std::size_t) { ++again; });
  EXPECT_EQ(again.load(), 4);
}

}  // namespace
}  // namespace morva

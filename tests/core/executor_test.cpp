/*
 * Pins down InlineExecutor's behaviour: parallel_for runs tasks 0 to count-1 one after another on
 * the calling thread, in index order, and runs nothing for a count of zero. Nested calls finish
 * inside their outer task, and a thrown exception ends the call with the later tasks never run.
 * FunctionRef is checked to call the callable it was bound to, with changes to that callable's
 * captured state showing through.
 */
#include "core/executor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace morva {
namespace {

TEST(InlineExecutor, RunsEveryTaskOnceInOrderOnTheCaller) {
  InlineExecutor executor;
  EXPECT_EQ(executor.threads(), 1u);
  std::vector<std::size_t> seen;
  executor.parallel_for(5, [&seen](std::size_t i) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // A count of 0 runs no task, so seen keeps its five entries.
  executor.parallel_for(0, [&seen](std::size_t i) { seen.push_back(100 + i); });
  EXPECT_EQ(seen.size(), 5u);
}

TEST(InlineExecutor, NestedWorkRunsInsideItsTask) {
  InlineExecutor executor;
  std::vector<std::size_t> seen;
  executor.parallel_for(2, [&](std::size_t outer) {
    executor.parallel_for(3, [&](std::size_t inner) { seen.push_back(outer * 10 + inner); });
  });
  // Each outer task runs all three inner tasks before the next outer one starts.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 10, 11, 12}));
}

TEST(InlineExecutor, ATaskThatThrowsEndsTheCall) {
  InlineExecutor executor;
  std::vector<std::size_t> seen;
  EXPECT_THROW(executor.parallel_for(4,
                                     [&seen](std::size_t i) {
                                       if (i == 2) throw std::runtime_error("task 2");
                                       seen.push_back(i);
                                     }),
               std::runtime_error);
  // Tasks 0 and 1 ran, task 2 threw before pushing, and task 3 never started.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

TEST(FunctionRef, CallsTheCallableItWasGivenWithItsState) {
  int calls = 0;
  auto count = [&calls](int step) { return calls += step; };
  const FunctionRef<int(int)> ref = count;
  // Each call adds its step to the captured counter, so the results go 2, then 5.
  EXPECT_EQ(ref(2), 2);
  EXPECT_EQ(ref(3), 5);
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace morva

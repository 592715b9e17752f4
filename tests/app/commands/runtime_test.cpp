#include "app/commands/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "app/jobs/worker.hpp"

namespace morva {
namespace {

// Work that blocks does not hold up other work: many pieces that each wait for all the others to have
// started can only finish if each got a thread of its own.
TEST(BlockingPool, GrowsSoThatBlockingWorkRunsSideBySide) {
  constexpr int kPieces = 12;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::promise<void> finished;
  int finished_count = 0;
  for (int i = 0; i < kPieces; ++i) {
    run_blocking([&] {
      std::unique_lock lock(mutex);
      started += 1;
      all_started.notify_all();
      const bool all = all_started.wait_for(lock, std::chrono::seconds(60), [&] { return started == kPieces; });
      EXPECT_TRUE(all);
      if (++finished_count == kPieces) finished.set_value();
    });
  }
  finished.get_future().wait();
}

TEST(BlockingPool, APanickingTaskAnswersTheRunTimesSentence) {
  std::promise<std::string> failed;
  run_task(
      "verify", [] { panic("the render broke"); }, [&failed](std::string sentence) { failed.set_value(sentence); });
  EXPECT_EQ(failed.get_future().get(), "the verify task panicked: the render broke");

  std::promise<std::string> ran;
  run_task(
      "apply", [&ran] { ran.set_value("done"); }, [&ran](std::string sentence) { ran.set_value(sentence); });
  EXPECT_EQ(ran.get_future().get(), "done");
}

}  // namespace
}  // namespace morva

#include "app/commands/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "app/jobs/worker.hpp"

namespace morva {
namespace {

// Work that blocks does not hold up other work: many pieces that each wait for all the others to have
// started can only finish if each got a thread of its own.
TEST(BlockingPool, GrowsSoThatBlockingWorkRunsSideBySide) {
  constexpr int kPieces = 12;
  // Shared with the pieces, which may still be unlocking it when the test has seen the last one finish.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    int finished = 0;
    std::promise<void> all_finished;
  };
  auto meeting = std::make_shared<Meeting>();
  std::future<void> finished = meeting->all_finished.get_future();
  for (int i = 0; i < kPieces; ++i) {
    run_blocking([meeting] {
      std::unique_lock lock(meeting->mutex);
      meeting->started += 1;
      meeting->all_started.notify_all();
      const bool all =
          meeting->all_started.wait_for(lock, std::chrono::seconds(60), [&] { return meeting->started == kPieces; });
      EXPECT_TRUE(all);
      if (++meeting->finished == kPieces) meeting->all_finished.set_value();
    });
  }
  finished.wait();
}

TEST(BlockingPool, APanickingTaskAnswersTheRunTimesSentence) {
  auto failed = std::make_shared<std::promise<std::string>>();
  std::future<std::string> failure = failed->get_future();
  run_task(
      "verify", [] { panic("the render broke"); }, [failed](std::string sentence) { failed->set_value(sentence); });
  EXPECT_EQ(failure.get(), "the verify task panicked: the render broke");

  auto ran = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = ran->get_future();
  run_task(
      "apply", [ran] { ran->set_value("done"); }, [ran](std::string sentence) { ran->set_value(sentence); });
  EXPECT_EQ(done.get(), "done");
}

}  // namespace
}  // namespace morva

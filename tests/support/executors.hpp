#pragma once
// Executors for comparing parallel work with the one-thread executor: real concurrency with no pool, and
// every task on the caller in reverse order.
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "core/executor.hpp"

namespace morva::test {

// Each task on a thread of its own, all started at once (the last first, when asked, so that no task can
// count on the ones before it having begun); `threads()` is what the caller sizes its batches by.
class ThreadPerTask final : public Executor {
 public:
  enum class Start { first_first, last_first };

  explicit ThreadPerTask(std::size_t threads = 8, Start start = Start::first_first)
      : threads_(threads), start_(start) {}
  std::size_t threads() const override { return threads_; }
  void parallel_for(std::size_t count, FunctionRef<void(std::size_t)> task) override {
    std::vector<std::exception_ptr> failures(count);
    {
      std::vector<std::jthread> running;
      running.reserve(count);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = start_ == Start::last_first ? count - 1 - k : k;
        running.emplace_back([&task, &failures, i] {
          try {
            task(i);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        });
      }
    }
    for (const std::exception_ptr& failure : failures)
      if (failure) std::rethrow_exception(failure);
  }

 private:
  std::size_t threads_;
  Start start_;
};

// Every task on the calling thread, the last first, while claiming `threads` threads.
class ReversedExecutor final : public Executor {
 public:
  explicit ReversedExecutor(std::size_t threads) : threads_(threads) {}
  std::size_t threads() const override { return threads_; }
  void parallel_for(std::size_t count, FunctionRef<void(std::size_t)> task) override {
    for (std::size_t i = count; i > 0; --i) task(i - 1);
  }

 private:
  std::size_t threads_;
};

}  // namespace morva::test

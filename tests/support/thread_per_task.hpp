#pragma once
// An executor that runs every task of a call on a thread of its own, all at once: the parallel paths meet
// real concurrency in the tests, and ThreadSanitizer sees it.
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "core/executor.hpp"

namespace morva::test {

class ThreadPerTask final : public Executor {
 public:
  explicit ThreadPerTask(std::size_t threads = 8) : threads_(threads) {}
  std::size_t threads() const override { return threads_; }
  void parallel_for(std::size_t count, FunctionRef<void(std::size_t)> task) override {
    std::vector<std::exception_ptr> failures(count);
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&task, &failures, i] {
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
};

}  // namespace morva::test

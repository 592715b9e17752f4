#pragma once
// The application's one pool of threads, sized to the cores: the tracks-at-a-time workers and the chain's
// parallel parts all draw from it, so a release of many tracks does not ask for more threads than the
// machine has.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/executor.hpp"

namespace morva {

class ThreadPool final : public Executor {
 public:
  // `threads` counts the calling thread: a pool of 1 starts no thread and runs every task on the caller.
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool() override;

  std::size_t threads() const override { return workers_.size() + 1; }
  void parallel_for(std::size_t count, FunctionRef<void(std::size_t)> task) override;

 private:
  struct Batch;
  void work();
  // Both under the lock: the next index of a batch that has one left, and the end of one of its tasks.
  std::size_t take_index(Batch& batch);
  void end_task(Batch& batch, std::exception_ptr failure);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_ended_;
  std::deque<Batch*> open_;  // batches with indices not yet taken, oldest first
  // How many batches `open_` holds, also read without the lock by a worker waiting a moment for the next.
  std::atomic<std::size_t> open_count_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

// The pool every job of this process shares: one thread per available core (the caller counted).
Executor& app_executor();

}  // namespace morva

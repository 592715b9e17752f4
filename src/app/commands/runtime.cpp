/*
 * Runs blocking work on detached threads that share one queue under one mutex. `post` queues the
 * work, then either wakes a waiting thread or, when fewer threads are idle than items are queued,
 * starts a new one, up to kBlockingThreadsMost. Each thread's `serve` takes work off the queue,
 * runs it without the lock, and ends after kBlockingIdle with nothing queued. `run_task` wraps
 * work so that an escaping exception becomes a sentence handed to `failed`.
 */
#include "app/commands/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/jobs/worker.hpp"

namespace morva {
namespace {

class BlockingPool {
 public:
  void post(std::function<void()> work) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      // The test runs after the push, so the new item counts: 2 idle threads with 2 queued items
      // means each item has a waiter and no thread starts.
      if (idle_ >= queue_.size()) {
        // An idle thread takes it.
      } else if (threads_ < kBlockingThreadsMost) {
        threads_ += 1;
        start = true;
      }
    }
    if (start) {
      spawn_detached([this] { serve(); });
    } else {
      ready_.notify_one();
    }
  }

 private:
  void serve() {
    name_this_thread("blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      idle_ += 1;
      // With the predicate, wait_for answers false only when the time ran out and the queue is
      // still empty; that ends this thread, and the count drops under the lock.
      const bool woken = ready_.wait_for(lock, kBlockingIdle, [&] { return !queue_.empty(); });
      idle_ -= 1;
      if (!woken) {
        threads_ -= 1;
        return;
      }
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what the work held goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Never destroyed: its detached threads may still wait on it while the process ends.
BlockingPool& blocking_pool() {
  static BlockingPool* const pool = new BlockingPool;
  return *pool;
}

}  // namespace

void run_blocking(std::function<void()> work) { blocking_pool().post(std::move(work)); }

std::string task_panicked(std::string_view task, std::string_view message) {
  return fmt::format("the {} task panicked: {}", task, message);
}

void run_task(std::string_view task, std::function<void()> work, std::function<void(std::string)> failed) {
  // The name is copied into a string because the lambda runs later, on another thread.
  run_blocking([task = std::string(task), work = std::move(work), failed = std::move(failed)] {
    std::string message;
    try {
      work();
      return;
    } catch (...) {
      message = panic_message(std::current_exception());
    }
    failed(task_panicked(task, message));
  });
}

}  // namespace morva

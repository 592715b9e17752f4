#include "app/jobs/thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/engine/tracks_at_a_time.hpp"

namespace morva {

struct ThreadPool::Batch {
  FunctionRef<void(std::size_t)> task;
  std::size_t count = 0;
  std::size_t next = 0;  // the next index to hand out
  // Indices handed out or waiting that have not ended: changed under the lock, also read without it by the
  // owner waiting a moment for the last of them.
  std::atomic<std::size_t> unfinished = 0;
  std::exception_ptr first_failure;
};

ThreadPool::ThreadPool(std::size_t threads) {
  const std::size_t started = std::max<std::size_t>(threads, 1) - 1;
  workers_.reserve(started);
  for (std::size_t i = 0; i < started; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.clear();  // joins
}

std::size_t ThreadPool::take_index(Batch& batch) {
  const std::size_t index = batch.next++;
  if (batch.next == batch.count) {
    std::erase(open_, &batch);
    open_count_.store(open_.size());
  }
  return index;
}

namespace {

// A pipeline's rounds follow each other a millisecond or so apart: a thread that would sleep first looks a
// moment for what it waits for, as waking from sleep costs far more than that round's own work between
// them. Bounded, so an idle pool soon costs nothing.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(150);

template <class Ready>
bool ready_within_a_moment(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
  for (;;) {
    for (int k = 0; k < 32; ++k) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

std::exception_ptr run_caught(FunctionRef<void(std::size_t)> task, std::size_t index) {
  try {
    task(index);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

void ThreadPool::end_task(Batch& batch, std::exception_ptr failure) {
  if (failure && !batch.first_failure) batch.first_failure = std::move(failure);
  // The owner may return as soon as the count reaches zero: the batch is not touched after that.
  if (--batch.unfinished == 0) batch_ended_.notify_all();
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_ && open_.empty()) {
      lock.unlock();
      ready_within_a_moment([this] { return open_count_.load(std::memory_order_relaxed) != 0; });
      lock.lock();
    }
    work_ready_.wait(lock, [this] { return stopping_ || !open_.empty(); });
    if (stopping_) return;
    Batch& batch = *open_.front();
    const std::size_t index = take_index(batch);
    lock.unlock();
    std::exception_ptr failure = run_caught(batch.task, index);
    lock.lock();
    end_task(batch, std::move(failure));
  }
}

void ThreadPool::parallel_for(std::size_t count, FunctionRef<void(std::size_t)> task) {
  if (count == 0) return;
  Batch batch{task, count, 0, count, nullptr};
  std::unique_lock lock(mutex_);
  if (!workers_.empty() && count > 1) {
    open_.push_back(&batch);
    open_count_.store(open_.size());
    work_ready_.notify_all();
  }
  // The caller takes its own batch's indices until none is left, then waits for those that others took.
  while (batch.next < count) {
    const std::size_t index = take_index(batch);
    lock.unlock();
    std::exception_ptr failure = run_caught(task, index);
    lock.lock();
    end_task(batch, std::move(failure));
  }
  if (batch.unfinished != 0) {
    lock.unlock();
    ready_within_a_moment([&batch] { return batch.unfinished.load() == 0; });
    lock.lock();
  }
  batch_ended_.wait(lock, [&batch] { return batch.unfinished == 0; });
  lock.unlock();
  if (batch.first_failure) std::rethrow_exception(batch.first_failure);
}

// Never destroyed: a detached worker (the meter's) may still be running work on it as the process exits.
Executor& app_executor() {
  static ThreadPool* const pool =
      new ThreadPool(static_cast<std::size_t>(std::max<std::uint64_t>(available_cores(), 1)));
  return *pool;
}

}  // namespace morva

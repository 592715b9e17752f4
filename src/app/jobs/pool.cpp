#include "app/jobs/pool.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

namespace morva {

std::size_t pool_worker_count(std::uint64_t figure, std::size_t count) {
  if (figure == 0) return 1;
  const std::uint64_t most = std::max<std::uint64_t>(count, 1);
  return static_cast<std::size_t>(std::min(figure, most));
}

namespace {

struct PoolQueue {
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<std::size_t> order;
};

struct FirstPanic {
  std::mutex mutex;
  std::exception_ptr payload;
};

void worker_loop(std::size_t count, PoolQueue& queue, FirstPanic& first, const std::function<bool()>& stop,
                 const std::function<void(std::size_t)>& step) {
  for (;;) {
    try {
      if (stop()) return;
      std::size_t index = 0;
      {
        std::lock_guard lock(queue.mutex);
        if (queue.next >= count) return;
        index = queue.next++;
        queue.order.push_back(index);
      }
      step(index);
    } catch (...) {
      std::lock_guard lock(first.mutex);
      if (!first.payload) first.payload = std::current_exception();
    }
  }
}

}  // namespace

std::vector<std::size_t> track_pool(std::size_t count, std::uint64_t figure, const std::function<bool()>& stop,
                                    const std::function<void(std::size_t)>& step, Executor& executor) {
  PoolQueue queue;
  queue.order.reserve(count);
  FirstPanic first;
  // The workers are tasks on the shared pool, the calling thread one of them: tracks and the work inside
  // each track share its threads, and never more run at once than it has.
  executor.parallel_for(pool_worker_count(figure, count),
                        [&](std::size_t) { worker_loop(count, queue, first, stop, step); });
  if (first.payload) std::rethrow_exception(first.payload);
  return std::move(queue.order);
}

}  // namespace morva

#include "app/jobs/pool.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/jobs/worker.hpp"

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
                                    const std::function<void(std::size_t)>& step) {
  PoolQueue queue;
  queue.order.reserve(count);
  FirstPanic first;
  const std::size_t workers = pool_worker_count(figure, count);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    std::string spawn_failure;
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        threads.emplace_back([&] { worker_loop(count, queue, first, stop, step); });
      } catch (const std::system_error& error) {
        spawn_failure = error.what();
        break;
      }
    }
    threads.clear();  // joins every worker started
    if (!spawn_failure.empty()) panic(fmt::format("failed to spawn thread: {}", spawn_failure));
  }
  if (first.payload) std::rethrow_exception(first.payload);
  return std::move(queue.order);
}

}  // namespace morva

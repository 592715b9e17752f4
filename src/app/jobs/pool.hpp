#pragma once
// The track pool: a fixed number of workers that take indices 0, 1, 2, … one at a time from a shared
// counter until the list is used up or the job's stop test says stop. It knows nothing of tracks; the
// make and export jobs give it the count, the stop test and the per-index step.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/jobs/thread_pool.hpp"

namespace morva {

// 1 for a figure of 0; otherwise the smaller of the figure and max(count, 1).
std::size_t pool_worker_count(std::uint64_t figure, std::size_t count);

// Runs the pool and returns, once every worker has ended, the indices in the order they were handed
// out. `stop` is asked before each new index; `step` guards its own work. A panic escaping a step is
// kept (the first one only), the worker goes on, and the first is raised again here after all workers
// have ended. The workers run on `executor`, so no more run at once than it has threads.
std::vector<std::size_t> track_pool(std::size_t count, std::uint64_t figure, const std::function<bool()>& stop,
                                    const std::function<void(std::size_t)>& step, Executor& executor = app_executor());

}  // namespace morva

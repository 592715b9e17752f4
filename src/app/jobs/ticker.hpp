#pragma once
// The ticker: while a job has busy words, a snapshot goes out every 200 ms so the pages can run a clock
// and show progress without the jobs sending snapshots themselves. At most one ticker runs.
#include <chrono>
#include <string>

#include "app/state/app_state.hpp"

namespace morva {

inline constexpr std::chrono::milliseconds kTickerPeriod{200};

// Makes `words` the busy words and restarts the busy clock, sends a snapshot, and starts the ticker
// unless one runs. Must be called without the state lock.
void start_ticker(const AppHandle& app, std::string words);

// The ticker thread's body: a snapshot every period while busy words are set; on finding none it clears
// `ticking` in the same hold of the lock, sends the last snapshot and ends.
void ticker_job(const AppHandle& app);

}  // namespace morva

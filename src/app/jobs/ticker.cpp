/*
 * Shares one flag, `ticking`, between callers and the loop: start_ticker sets the busy words and
 * starts a loop only when the flag was clear, and the loop clears it in the same hold of the lock
 * that finds no words.
 */
#include "app/jobs/ticker.hpp"

#include <thread>

#include "app/jobs/worker.hpp"
#include "app/state/snapshot.hpp"

namespace morva {

void start_ticker(const AppHandle& app, std::string words) {
  bool start = false;
  {
    auto guard = app.state->lock();
    guard->busy_words = std::move(words);
    guard->busy_since = std::chrono::steady_clock::now();
    if (!guard->ticking) {
      guard->ticking = true;
      start = true;
    }
  }
  emit_readout(app);
  if (!start) return;
  spawn_worker(
      "ticker", [app] { ticker_job(app); },
      [app](const std::string&) {
        // If the loop's body throws, the flag is cleared here so the next call can start another
        // loop.
        app.state->lock()->ticking = false;
        emit_readout(app);
      });
}

void ticker_job(const AppHandle& app) {
  panic_if_asked("ticker");
  for (;;) {
    std::this_thread::sleep_for(kTickerPeriod);
    {
      auto guard = app.state->lock();
      if (!guard->busy_words) {
        guard->ticking = false;
        break;
      }
    }
    emit_readout(app);
  }
  emit_readout(app);
}

}  // namespace morva

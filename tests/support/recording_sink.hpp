#pragma once
// An event sink that keeps every event it is given, for tests of commands that send snapshots. Tests of
// threads wait on it instead of sleeping: `wait_until` returns as soon as the events seen so far satisfy
// the test, whatever the machine's speed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"

namespace morva::test {

class RecordingSink : public EventSink {
 public:
  using Events = std::vector<std::pair<std::string, std::string>>;

  void emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string{event}, std::string{payload});
    }
    changed_.notify_all();
  }
  Events events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `done` holds for the events so far; false only when a generous bound (meant never to be
  // reached on a working build) passes first.
  bool wait_until(const std::function<bool(const Events&)>& done,
                  std::chrono::seconds bound = std::chrono::seconds{120}) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(events_); });
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, payload] : events_) n += name == event ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Events events_;
};

}  // namespace morva::test

#pragma once
// An event sink that keeps every event it is given, for tests of commands that send snapshots.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"

namespace morva::test {

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string{event}, std::string{payload});
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace morva::test

#pragma once
// The one lock round the Model. A guard released while an exception unwinds marks the state poisoned;
// the mark stops nothing (the model is used as it is), it only tells that a change may be half made.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "app/state/model.hpp"

namespace morva {

class AppState {
 public:
  AppState() = default;
  explicit AppState(Model model) : model_(std::move(model)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Holds the lock for its lifetime and gives the model.
  class Guard {
   public:
    explicit Guard(AppState& state) : state_(state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) state_.poisoned_.store(true);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Model& model() { return state_.model_; }
    Model* operator->() { return &state_.model_; }
    Model& operator*() { return state_.model_; }

   private:
    AppState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  Model model_;
  std::atomic<bool> poisoned_{false};
};

// Where events for the pages go: every window receives each one. The desktop shell sends them to its
// web views; tests record them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is the event's JSON text. A failure to deliver is the sink's own affair.
  virtual void emit(std::string_view event, std::string_view payload) = 0;
};

class Desktop;

// What command bodies and workers carry: the managed state, the way to the pages and, in the desktop
// application, its windows (none without a window: the command line, most tests).
struct AppHandle {
  AppState* state = nullptr;
  EventSink* sink = nullptr;
  Desktop* desktop = nullptr;
};

}  // namespace morva

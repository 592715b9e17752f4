#pragma once
// The one lock round the Model. A guard released while an exception unwinds marks the state poisoned;
// the mark stops nothing (the model is used as it is), it only tells that a change may be half made.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/model.hpp"

namespace morva {

// What quitting now would lose: the figures the quit question is worded from.
struct WorkAtStake {
  bool making = false;
  std::uint64_t in_progress = 0;  // tracks reading or analysing, counted only while a make runs
  std::uint64_t made = 0;         // masters made in the current make
  bool exporting = false;
  friend bool operator==(const WorkAtStake&, const WorkAtStake&) = default;
};
WorkAtStake work_at_stake(const Model& model);

// What the window's thread reads of the model without its lock: the work at stake and every track's state, in
// list order, both as the model stood when its lock was last let go.
struct PublishedWork {
  WorkAtStake work;
  std::vector<TrackState> states;
};

class AppState {
 public:
  AppState() { publish(); }
  explicit AppState(Model model) : model_(std::move(model)) { publish(); }
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Holds the lock for its lifetime and gives the model.
  class Guard {
   public:
    explicit Guard(AppState& state) : state_(state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) state_.poisoned_.store(true);
      state_.publish();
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

  // The work at stake as the model stood when its lock was last let go, read without waiting for whoever
  // holds the lock now: the window's thread asks it on every close and quit, and must never wait on a job.
  WorkAtStake published_work_at_stake() const {
    std::lock_guard lock(published_mutex_);
    return published_.work;
  }
  // The same, with the tracks' states taken at the same instant.
  PublishedWork published_work() const {
    std::lock_guard lock(published_mutex_);
    return published_;
  }

 private:
  // With the lock held, as it is let go.
  void publish() {
    const WorkAtStake now = work_at_stake(model_);
    std::lock_guard lock(published_mutex_);
    published_.work = now;
    // Assigned in place: the list's room is kept from one release of the lock to the next.
    published_.states.resize(model_.tracks.size());
    for (std::size_t i = 0; i < model_.tracks.size(); ++i) published_.states[i] = model_.tracks[i].state;
  }

  std::mutex mutex_;
  Model model_;
  std::atomic<bool> poisoned_{false};
  // Held only for a copy of the figures.
  mutable std::mutex published_mutex_;
  PublishedWork published_;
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

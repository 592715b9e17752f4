#pragma once
// Where the chain's parallel work runs. The core starts no threads of its own: the application lends it
// an executor (its pool), and a one-thread executor gives the same bits as any other, since a task writes
// only what is its own and every sum over the tasks' results is made afterwards in their fixed order.
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace morva {

template <typename Signature>
class FunctionRef;

// A callable borrowed for the length of one call: nothing is allocated or copied, so the callable must
// outlive every call made through the reference.
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& callable)
  noexcept  // NOLINT(google-explicit-constructor): passed where a callable is expected
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

class Executor {
 public:
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor() = default;

  // How many tasks may run at once, the calling thread included; at least 1.
  virtual std::size_t threads() const = 0;
  // Runs task(0), …, task(count - 1), each exactly once, and returns when every one has ended. Tasks may
  // run at the same time and in any order. The calling thread takes part in the work, so a task may itself
  // call parallel_for on the same executor without waiting on a thread that waits on it. An exception
  // escaping a task is raised again here (the first one only); the tasks not yet begun may not run.
  virtual void parallel_for(std::size_t count, FunctionRef<void(std::size_t)> task) = 0;
};

// Every task in order, on the calling thread.
class InlineExecutor final : public Executor {
 public:
  std::size_t threads() const override { return 1; }
  void parallel_for(std::size_t count, FunctionRef<void(std::size_t)> task) override {
    for (std::size_t i = 0; i < count; ++i) task(i);
  }
};

// A one-thread executor for callers with no pool of their own; it holds no state, so any thread may use it.
inline Executor& one_thread_executor() {
  static InlineExecutor executor;
  return executor;
}

}  // namespace morva

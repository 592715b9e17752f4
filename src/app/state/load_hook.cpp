#include "app/state/load_hook.hpp"

#include <mutex>
#include <utility>

namespace morva {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

StartLoadHook& hook() {
  static StartLoadHook starter;
  return starter;
}

}  // namespace

StartLoadHook set_start_load_hook(StartLoadHook starter) {
  const std::lock_guard lock(hook_mutex());
  return std::exchange(hook(), std::move(starter));
}

std::expected<void, std::string> start_load(const AppHandle& app, std::size_t index) {
  StartLoadHook starter;
  {
    // Copied out so that the starter runs without this mutex: it may take the state lock and start threads.
    const std::lock_guard lock(hook_mutex());
    starter = hook();
  }
  if (!starter) return {};
  return starter(app, index);
}

}  // namespace morva

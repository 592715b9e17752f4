/*
 * Keeps the page's last sign of life as whole seconds on the monotonic clock in an atomic; each
 * line js_log writes refreshes it, and page_sign_of_life reads it from any thread.
 */
#include "app/shell/page_log.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "app/engine/diagnostics.hpp"

namespace morva {
namespace {

std::atomic<std::uint64_t> last_sign_of_life{0};

}  // namespace

std::uint64_t sign_of_life_seconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The steady clock's epoch is unspecified, so a zero or negative count is stored as 0, the same
  // value as before any store.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Relaxed order is enough: only this one number is shared, and nothing else is published with it.
void refresh_page_sign_of_life() { last_sign_of_life.store(sign_of_life_seconds(), std::memory_order_relaxed); }

std::uint64_t page_sign_of_life() { return last_sign_of_life.load(std::memory_order_relaxed); }

void js_log(std::string_view line) {
  refresh_page_sign_of_life();
  log_event("page", line);
}

}  // namespace morva

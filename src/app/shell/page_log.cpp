#include "app/shell/page_log.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "app/diagnostics.hpp"

namespace morva {
namespace {

std::atomic<std::uint64_t> last_sign_of_life{0};

// A signed 64-bit count of seconds always fits the unsigned value, so only a clock before 1970 needs care.
std::uint64_t whole_seconds_since_1970() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

void refresh_page_sign_of_life() { last_sign_of_life.store(whole_seconds_since_1970(), std::memory_order_relaxed); }

std::uint64_t page_sign_of_life() { return last_sign_of_life.load(std::memory_order_relaxed); }

void js_log(std::string_view line) {
  refresh_page_sign_of_life();
  log_event("page", line);
}

}  // namespace morva

#pragma once
// The pages' own log lines, written into the application's log, and the page's last sign of life: the
// self-test's idle watch ends a run whose page has stopped talking.
#include <cstdint>
#include <string_view>

namespace morva {

// Stores the wall-clock time in whole seconds since 1970-01-01 (truncated; 0 before 1970) as
// the page's last sign of life.
void refresh_page_sign_of_life();
// The last stored sign of life; 0 until one is stored.
std::uint64_t page_sign_of_life();

// `js_log`: refreshes the sign of life, then writes "[page T] {line}" with the line unchanged (the page
// numbers its lines itself).
void js_log(std::string_view line);

}  // namespace morva

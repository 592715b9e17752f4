#pragma once
// The pages' own log lines, written into the application's log, and the page's last sign of life: the
// self-test's idle watch ends a run whose page has stopped talking.
#include <cstdint>
#include <string_view>

namespace morva {

// Whole seconds on the monotonic clock: what the sign of life is kept in. Setting the wall clock back or
// forward (a time sync during a run) must neither end a healthy run nor hide a silent one.
std::uint64_t sign_of_life_seconds();

// Stores sign_of_life_seconds() as the page's last sign of life. Only the page's own lines refresh it:
// work the back end does without the page (an export's progress) would hide a page that hangs.
void refresh_page_sign_of_life();
// The last stored sign of life; 0 until one is stored.
std::uint64_t page_sign_of_life();

// `js_log`: refreshes the sign of life, then writes "[page T] {line}" with the line unchanged (the page
// numbers its lines itself).
void js_log(std::string_view line);

}  // namespace morva

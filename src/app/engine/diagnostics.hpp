#pragma once
// Diagnostics: one line per event on standard error, "[tag T.ttt] text".
#include <string_view>

namespace morva {

// Wall-clock seconds since 1970-01-01 UTC with the fraction; 0 when the clock reads earlier.
double now_seconds();

// "[tag T.ttt] text" with now_seconds.
void log_event(std::string_view tag, std::string_view text);
// "[tag] text", for the lines the program writes without a time.
void log_untimed(std::string_view tag, std::string_view text);
// "text", for the lines without a tag.
void log_plain(std::string_view text);

}  // namespace morva

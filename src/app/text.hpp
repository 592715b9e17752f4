#pragma once
// UTF-8 text as text: scalar values one at a time, Unicode white space, widths counted in scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace morva {

struct Utf8Scalar {
  char32_t value = 0;      // U+FFFD for a byte that does not start a well-formed sequence
  std::size_t length = 0;  // bytes taken: 1 for such a byte
};

// The scalar value whose encoding begins at byte `at` (which must be below the text's size).
Utf8Scalar decode_scalar(std::string_view text, std::size_t at);

// The bytes as UTF-8 text, each byte that begins no well-formed character shown as U+FFFD.
std::string with_replacements(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t scalar);
// Without the white space at both ends.
std::string_view trim_white_space(std::string_view text);
// Empty once trimmed.
bool is_blank(std::string_view text);
// The number of scalar values (a malformed byte counts as one).
std::size_t scalar_count(std::string_view text);

}  // namespace morva

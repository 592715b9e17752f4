#pragma once
// UTF-8 text as text: scalar values one at a time, Unicode white space, widths counted in scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace morva {

struct Utf8Scalar {
  char32_t value = 0;      // U+FFFD for an ill-formed sequence
  std::size_t length = 0;  // bytes taken; for an ill-formed sequence, its maximal subpart (at least 1)
  bool malformed = false;
};

// The scalar value whose encoding begins at byte `at` (which must be below the text's size).
Utf8Scalar decode_scalar(std::string_view text, std::size_t at);

// The bytes as UTF-8 text, each maximal ill-formed subsequence shown as U+FFFD (Unicode's recommended practice).
std::string with_replacements(std::string_view bytes);

// Every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t scalar);
// Without the white space at both ends.
std::string_view trim_white_space(std::string_view text);
// Empty once trimmed.
bool is_blank(std::string_view text);
// The number of scalar values (a malformed byte counts as one).
std::size_t scalar_count(std::string_view text);

// A text in double quotation marks, with backslash escapes for quotes, backslashes and control characters.
std::string quoted_words(std::string_view text);

}  // namespace morva

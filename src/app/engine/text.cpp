/*
 * Decodes UTF-8 one scalar at a time and builds repair, validation, trimming, counting and quoting
 * on that. decode_scalar always returns a length of at least one, so every loop that steps by it
 * moves forward, and a malformed stretch is stepped over as its maximal subpart. trim_white_space
 * and scalar_count treat each malformed subpart as a single U+FFFD, which is not white space.
 */
#include "app/engine/text.hpp"

#include <fmt/format.h>

namespace morva {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A continuation of 0, the default, marks the bytes 80–C1 and F5–FF, which cannot start a
// character.
struct Utf8Lead {
  std::size_t continuation = 0;  // 0: the byte cannot begin a character
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
};

// The continuation bytes a lead byte asks for, and the range of the first of them, which rules out overlong
// forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
Utf8Lead utf8_lead(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

}  // namespace

// Expects at < text.size(); the byte at `at` is read without a bounds check.
Utf8Scalar decode_scalar(std::string_view text, std::size_t at) {
  const auto lead_byte = static_cast<unsigned char>(text[at]);
  if (lead_byte < 0x80) return {lead_byte, 1, false};
  const Utf8Lead lead = utf8_lead(lead_byte);
  // The longest prefix that could still begin a well-formed character (Unicode's maximal subpart).
  std::size_t valid = 1;
  // Keeps the lead's payload bits: 5 for two-byte forms (0x1F), 4 for three-byte forms and 3 for
  // four-byte forms.
  char32_t value = lead_byte & (0x3F >> lead.continuation);
  while (valid <= lead.continuation && at + valid < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + valid]);
    const unsigned char low = valid == 1 ? lead.second_low : 0x80;
    const unsigned char high = valid == 1 ? lead.second_high : 0xBF;
    // E0 80 stops here because E0 needs A0–BF next, giving a replacement of length 1; the 80 then
    // becomes its own replacement.
    if (next < low || next > high) break;
    value = (value << 6) | (next & 0x3F);
    ++valid;
  }
  // E2 82 AC decodes to U+20AC with length 3; a sequence cut off by the end of the text falls
  // through as malformed.
  if (lead.continuation > 0 && valid == lead.continuation + 1) return {value, valid, false};
  return {kReplacement, valid, true};
}

std::string with_replacements(std::string_view bytes) {
  constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Scalar scalar = decode_scalar(bytes, at);
    // Well-formed bytes are copied as they are; each malformed subpart becomes one U+FFFD.
    text.append(scalar.malformed ? kReplacementCharacter : bytes.substr(at, scalar.length));
    at += scalar.length;
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Scalar scalar = decode_scalar(text, at);
    if (scalar.malformed) return false;
    at += scalar.length;
  }
  return true;
}

// Matches the scalars of Unicode's White_Space property.
bool is_white_space(char32_t scalar) {
  switch (scalar) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Scalar scalar = decode_scalar(text, begin);
    if (!is_white_space(scalar.value)) break;
    begin += scalar.length;
  }
  // The end of the last non-white scalar, found walking forward so that malformed bytes stay whole.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const Utf8Scalar scalar = decode_scalar(text, at);
    at += scalar.length;
    if (!is_white_space(scalar.value)) end = at;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode_scalar(text, at).length) ++count;
  return count;
}

std::string quoted_words(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace morva

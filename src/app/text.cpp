/*
 * Reads UTF-8 one scalar value at a time and strictly: an overlong form, a surrogate, a value
 * above U+10FFFF, a bad lead byte or a broken or cut-off sequence each gives U+FFFD for one byte,
 * so a scan resumes at the very next byte. The trimming, counting and replacing functions all step
 * through text by decode_scalar's lengths, so each malformed byte is always one step.
 */
#include "app/text.hpp"

namespace morva {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Scalar decode_scalar(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;  // overlong encodings are malformed
  // Lead bytes 0xC0 and 0xC1 fall through to the replacement, since they could only begin overlong
  // two-byte forms; so do 0xF5 and above.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // A sequence cut off by the end of the text: only its lead byte is replaced and consumed.
  if (text.size() - at < length) return {kReplacement, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return {kReplacement, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // For example E0 80 80 builds the value 0, below the smallest three-byte value 0x800, so it is
  // rejected as overlong.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kReplacement, 1};
  return {value, length};
}

std::string with_replacements(std::string_view bytes) {
  constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Scalar scalar = decode_scalar(bytes, at);
    // A genuine U+FFFD in the input decodes with length 3, so it is copied as its own bytes rather
    // than counted as malformed.
    const bool malformed = scalar.length == 1 && scalar.value == kReplacement;
    text.append(malformed ? kReplacementCharacter : bytes.substr(at, scalar.length));
    at += scalar.length;
  }
  return text;
}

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
  // Every step advances at least one byte, so the loop always ends.
  for (std::size_t at = 0; at < text.size(); at += decode_scalar(text, at).length) ++count;
  return count;
}

}  // namespace morva

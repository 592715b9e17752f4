/*
 * Writes JSON into the one string out_, with separate() called before each value to decide on a
 * comma. has_value_ keeps one flag per open object or array, and after_key_ stops the comma for a
 * value that follows its key. Begin calls push a flag and end calls pop it, so the calls must nest
 * and each key must be followed by one value. Text goes through write_string's escaping, and
 * bytes() writes its digits straight into the buffer.
 */
#include "app/state/json_writer.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "app/engine/text.hpp"

namespace morva {

// In [1,2], writing 1 finds the flag false and only sets it; writing 2 finds it true and puts the
// comma first. With no container open, nothing is written.
void JsonWriter::separate() {
  // The key already wrote any comma and claimed the slot, so its value adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_.push_back(',');
    has_value_.back() = true;
  }
}

void JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  has_value_.push_back(false);
}

void JsonWriter::end_object() {
  // No separate(): a closing bracket never takes a comma.
  out_.push_back('}');
  has_value_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  has_value_.push_back(false);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  has_value_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  // The comma between members therefore lands before the key, not before its value.
  separate();
  write_string(name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::number(double value) {
  // NaN or infinity, for example 1.0/0.0, is written as null.
  if (!std::isfinite(value)) return null();
  separate();
  // fmt's default form for a double is the shortest one that reads back exactly, for example 0.1
  // rather than 0.1000000000000000055.
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::float_number(float value) {
  if (!std::isfinite(value)) return null();
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::integer(std::uint64_t value) {
  separate();
  const fmt::format_int digits(value);
  out_.append(digits.data(), digits.size());
}

void JsonWriter::signed_integer(std::int64_t value) {
  separate();
  const fmt::format_int digits(value);
  out_.append(digits.data(), digits.size());
}

void JsonWriter::text(std::string_view value) {
  separate();
  write_string(value);
}

void JsonWriter::write_string(std::string_view value) {
  out_.push_back('"');
  for (std::size_t at = 0; at < value.size();) {
    const unsigned char byte = static_cast<unsigned char>(value[at]);
    // Printable ASCII is copied as is; only the quote and the backslash gain a backslash.
    if (byte >= 0x20 && byte < 0x80) {
      if (byte == '"' || byte == '\\') out_.push_back('\\');
      out_.push_back(static_cast<char>(byte));
      ++at;
      continue;
    }
    if (byte < 0x20) {
      switch (byte) {
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          fmt::format_to(std::back_inserter(out_), "\\u{:04x}", byte);
      }
      ++at;
      continue;
    }
    // A byte of 0x80 or above starts a multi-byte sequence, which is copied unchanged when it
    // decodes.
    const Utf8Scalar scalar = decode_scalar(value, at);
    if (scalar.malformed) {
      // The three UTF-8 bytes of the replacement character stand in for the malformed sequence,
      // which is then skipped by its decoded length.
      out_ += "\xEF\xBF\xBD";
    } else {
      out_.append(value.substr(at, scalar.length));
    }
    at += scalar.length;
  }
  out_.push_back('"');
}

void JsonWriter::optional_number(std::optional<double> value) {
  if (!value) return null();
  number(*value);
}

void JsonWriter::optional_integer(std::optional<std::uint64_t> value) {
  if (!value) return null();
  integer(*value);
}

void JsonWriter::optional_text(const std::optional<std::string>& value) {
  if (!value) return null();
  text(std::string_view(*value));
}

void JsonWriter::bytes(std::span<const unsigned char> value) {
  begin_array();
  // Each entry: the digit count, then the digits; the digit slots past the count are never shown.
  static constexpr auto kDigits = [] {
    // Slot 0 holds the digit count and slots 1 to 3 the digits: 42 becomes count 2 with '4','2'; 7
    // becomes count 1 with '7'.
    std::array<std::array<char, 4>, 256> table{};
    for (int b = 0; b < 256; ++b) {
      int n = 0;
      if (b >= 100) table[b][1 + n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) table[b][1 + n++] = static_cast<char>('0' + b / 10 % 10);
      table[b][1 + n++] = static_cast<char>('0' + b % 10);
      table[b][0] = static_cast<char>(n);
    }
    return table;
  }();
  // A cover image is megabytes: the digits go straight into the text, at most four characters a byte
  // ("255,"), three digit slots copied whole and the cursor moved by the digit count.
  constexpr std::size_t kMaxCharsPerByte = 4;
  const std::size_t start = out_.size();
  // The buffer is grown to the worst case of four characters a byte, and the returned length trims
  // it: {7, 255} writes "7,255", 5 of the 8 reserved. The three-slot copy may leave stale digits
  // past the cursor, which the next comma or the trim drops.
  out_.resize_and_overwrite(start + value.size() * kMaxCharsPerByte, [&](char* text, std::size_t) {
    char* at = text + start;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // separate() is not called per byte, so the comma goes in by hand before every byte but the
      // first.
      if (i != 0) *at++ = ',';
      const auto& digits = kDigits[value[i]];
      std::memcpy(at, &digits[1], 3);
      at += digits[0];
    }
    return static_cast<std::size_t>(at - text);
  });
  // Set by hand because the digits bypass separate(); it is the array's own flag, popped by
  // end_array.
  if (!value.empty()) has_value_.back() = true;
  end_array();
}

void JsonWriter::numbers(std::span<const double> values) {
  begin_array();
  // Each value goes through number(), so a non-finite entry becomes a null element.
  for (const double value : values) number(value);
  end_array();
}

}  // namespace morva

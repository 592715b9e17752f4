#pragma once
// A compact JSON writer that streams into one text: keys in the order they are written, numbers in the
// shortest form that reads back to the same value, a number that is not finite written as null, and text
// escaped so that any byte sequence comes out as valid UTF-8.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve_bytes) { out_.reserve(reserve_bytes); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next value inside an object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void number(double value);  // null when not finite
  // A 32-bit value in the shortest form that reads back to the same 32-bit value; null when not finite.
  void float_number(float value);
  void integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  void text(std::string_view value);  // malformed UTF-8 becomes U+FFFD

  void optional_number(std::optional<double> value);
  void optional_integer(std::optional<std::uint64_t> value);
  void optional_text(const std::optional<std::string>& value);
  // An array of byte values, each written as an integer.
  void bytes(std::span<const unsigned char> value);
  void numbers(std::span<const double> values);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  void write_string(std::string_view value);

  std::string out_;
  // One entry per open object or array: whether a value has been written in it yet.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

}  // namespace morva

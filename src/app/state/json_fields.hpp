#pragma once
// A JSON record as data: one table of (key, field) per record, walked in order by one writer, so a key and
// the field it carries are named once, side by side, and the way a value is written follows from its type.
// A field whose JSON is not its own value (a fixed null, bytes behind a shared handle) takes a writer of
// its own in the table.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/state/json_writer.hpp"

namespace morva {

template <class Record>
struct JsonField {
  std::string_view key;
  void (*write)(JsonWriter& json, const Record& record);
};

inline void write_value(JsonWriter& json, bool value) { json.boolean(value); }
inline void write_value(JsonWriter& json, double value) { json.number(value); }
inline void write_value(JsonWriter& json, std::string_view value) { json.text(value); }
inline void write_value(JsonWriter& json, const std::string& value) { json.text(value); }
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void write_value(JsonWriter& json, T value) { json.integer(value); }
template <std::size_t N>
void write_value(JsonWriter& json, const std::array<double, N>& values) {
  json.numbers(values);
}
inline void write_value(JsonWriter& json, const std::vector<double>& values) { json.numbers(values); }

// A nested record is written by its own table's writer, found by its namespace.
template <class T>
requires requires(JsonWriter& json, const T& value) { write_json(json, value); }
void write_value(JsonWriter& json, const T& value) { write_json(json, value); }

template <class T>
void write_value(JsonWriter& json, const std::optional<T>& value);

// Any other list: an array of its values.
template <std::ranges::input_range Values>
requires(!std::convertible_to<const Values&, std::string_view> &&
         !std::convertible_to<const Values&, std::span<const double>>) void write_value(JsonWriter& json,
                                                                                        const Values& values) {
  json.begin_array();
  for (const auto& value : values) write_value(json, value);
  json.end_array();
}

// An absent value is null.
template <class T>
void write_value(JsonWriter& json, const std::optional<T>& value) {
  if (!value) return json.null();
  write_value(json, *value);
}

namespace json_fields_detail {
template <class Member>
struct MemberOf;
template <class Record, class Value>
struct MemberOf<Value Record::*> {
  using record = Record;
};
}  // namespace json_fields_detail

// The row of one field: its key and the member it carries.
template <auto Member>
constexpr auto json_field(std::string_view key) {
  using Record = typename json_fields_detail::MemberOf<decltype(Member)>::record;
  return JsonField<Record>{key, [](JsonWriter& json, const Record& record) { write_value(json, record.*Member); }};
}

// A key whose value is null in every record.
template <class Record>
constexpr JsonField<Record> json_null(std::string_view key) {
  return JsonField<Record>{key, [](JsonWriter& json, const Record&) { json.null(); }};
}

template <class Record, std::size_t N>
void write_fields(JsonWriter& json, const Record& record, const std::array<JsonField<Record>, N>& fields) {
  json.begin_object();
  for (const JsonField<Record>& field : fields) {
    json.key(field.key);
    field.write(json, record);
  }
  json.end_object();
}

// The record as a JSON text of its own.
template <class Record, std::size_t N>
std::string fields_json(const Record& record, const std::array<JsonField<Record>, N>& fields) {
  JsonWriter json;
  write_fields(json, record, fields);
  return json.take();
}

}  // namespace morva

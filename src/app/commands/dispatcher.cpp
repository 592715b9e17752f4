/*
 * Turns a command name and its payload into exactly one Answer. Registered bodies live in one
 * name-ordered map. dispatch finds the body and wraps the payload in an Arguments view that
 * borrows the map's key and the caller's payload. It then either replies at once with a quick
 * body's Answer or hands the reply slot to a task body. Argument getters go through take_required
 * or take_optional, which use find or require and then a read_* function; reader failures are
 * worded by describe_json_value and Arguments::refuse adds key and command. invoke and answer wrap
 * dispatch in a promise so callers can block for the result.
 */
#include "app/commands/dispatcher.hpp"

#include <cassert>
#include <cmath>
#include <future>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "app/state/json_writer.hpp"

namespace morva {

namespace {

// What the JSON reader says it wanted, per kind.
constexpr std::string_view kWantText = "a string";
// The expected-kind words for integers are the target type names, so 300 read as a byte is refused
// as "invalid value: integer `300`, expected u8".
constexpr std::string_view kWantWholeNumber = "u64";
constexpr std::string_view kWantSmallInteger = "i32";
constexpr std::string_view kWantByte = "u8";
constexpr std::string_view kWantNumber = "f64";
constexpr std::string_view kWantFlag = "a boolean";
constexpr std::string_view kWantList = "a sequence";
constexpr std::string_view kWantArgumentsObject = "a map";

// A float as the JSON reader shows it: shortest round trip, always with a decimal point or an exponent.
std::string float_words(double value) {
  // fmt's default formatting gives the shortest text that reads back to the same double, so 3.0
  // prints as "3" and 1e20 as "1e+20".
  std::string text = fmt::format("{}", value);
  // Any of '.', 'e', 'n', 'i' already marks the text as a float, inf and nan included; otherwise
  // "3" becomes "3.0".
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  // Drops the plus after the exponent mark, so "1e+20" becomes "1e20"; a negative exponent such as
  // "1e-07" is left alone.
  if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  return text;
}

// The reason for a value of the right JSON kind that does not fit the target type, as opposed to
// invalid_type for the wrong kind.
std::string invalid_value(const nlohmann::json& found, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(found), wanted);
}

// An integer written without fraction or exponent, within [low, high]; the reader keeps the two apart.
template <class Int>
std::expected<Int, std::string> read_integer(const nlohmann::json& value, std::string_view wanted) {
  // Unsigned JSON integers are checked first because nlohmann also reports is_number_integer for
  // them; only the upper bound can fail here.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // Int's maximum widened to 64 bits, e.g. 255 for u8 or 2147483647 for i32, so 4294967296 is
    // refused for i32.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::unexpected(invalid_value(value, wanted));
    }
    return static_cast<Int>(number);
  }
  // Reached only for values stored as signed 64-bit integers.
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    // A negative value is refused outright for an unsigned Int, e.g. -1 read as u64.
    if (number < 0 && !std::numeric_limits<Int>::is_signed) return std::unexpected(invalid_value(value, wanted));
    if constexpr (std::numeric_limits<Int>::is_signed) {
      // For a signed Int the value must lie in [min, max], so -2147483649 is refused for i32.
      if (number < std::numeric_limits<Int>::min() || number > std::numeric_limits<Int>::max()) {
        return std::unexpected(invalid_value(value, wanted));
      }
    } else {
      // The value is non-negative here, so the cast keeps it; 256 is refused for u8.
      if (static_cast<std::uint64_t>(number) > std::numeric_limits<Int>::max()) {
        return std::unexpected(invalid_value(value, wanted));
      }
    }
    return static_cast<Int>(number);
  }
  // Floats, even whole ones, and strings, null and every other kind get a type refusal, e.g.
  // "invalid type: floating point `3.0`, expected i32".
  return std::unexpected(invalid_type(value, wanted));
}

template <class T>
std::expected<std::vector<T>, std::string> read_list(
    const nlohmann::json& value, std::expected<T, std::string> (*read_element)(const nlohmann::json&)) {
  // A non-array is refused as a whole before any element is read.
  if (!value.is_array()) return std::unexpected(invalid_type(value, kWantList));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto taken = read_element(element);
    // The first failing element stops the read; its reason is returned as the element reader gave
    // it, without the element's index.
    if (!taken) return std::unexpected(std::move(taken.error()));
    out.push_back(std::move(*taken));
  }
  return out;
}

// A required argument: present (null included) and read by `read`.
template <class T>
std::expected<T, std::string> take_required(const Arguments& args, std::string_view key,
                                            std::expected<T, std::string> (*read)(const nlohmann::json&)) {
  // Arguments::take refuses a missing key itself; a key present with null reaches `read`, so a
  // null text argument is refused as "invalid type: null, expected a string".
  return args.take(key, read);
}

// An optional argument: left out or null is absent.
template <class T>
std::expected<std::optional<T>, std::string> take_optional(
    const Arguments& args, std::string_view key, std::expected<T, std::string> (*read)(const nlohmann::json&)) {
  auto value = args.find(key);
  // A byte payload or non-object arguments refuse every key, with the sentence find has already
  // wrapped.
  if (!value) return std::unexpected(std::move(value.error()));
  // Outer nullptr means the key was left out, inner null means it was sent as JSON null; both give
  // an empty optional, unlike take_required.
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
  auto taken = read(**value);
  // Only a present, non-null value of the wrong kind or range is refused, wrapped with key and
  // command.
  if (!taken) return std::unexpected(args.refuse(key, taken.error()));
  return std::optional<T>{std::move(*taken)};
}

}  // namespace

// --- Answers ----------------------------------------------------------------------------------------------

namespace detail {
Answer answer_json_text(std::string text) { return JsonText{std::move(text)}; }
Answer answer_bytes(Bytes bytes) { return bytes; }
}  // namespace detail

// The JSON literal null, which to_answer uses for bodies returning std::expected<void,
// std::string>.
Answer answer_nothing() { return JsonText{"null"}; }

Answer answer_text(std::string_view text) {
  // The text is written through JsonWriter rather than copied in, since JsonText must hold a
  // written JSON value.
  JsonWriter out;
  out.text(text);
  return JsonText{out.take()};
}

Answer answer_flag(bool value) { return JsonText{value ? "true" : "false"}; }

Answer answer_whole(std::uint64_t value) {
  JsonWriter out;
  out.integer(value);
  return JsonText{out.take()};
}

Answer answer_number(double value) {
  JsonWriter out;
  out.number(value);
  return JsonText{out.take()};
}

// Encoded as a two-element JSON array, first then second.
Answer answer_pair(std::pair<double, double> value) {
  JsonWriter out;
  out.begin_array();
  out.number(value.first);
  out.number(value.second);
  out.end_array();
  return JsonText{out.take()};
}

Answer answer_texts(const std::vector<std::string>& texts) {
  JsonWriter out;
  out.begin_array();
  for (const auto& text : texts) out.text(text);
  out.end_array();
  return JsonText{out.take()};
}

// A refusal is its own Answer alternative; the sentence is passed on unchanged.
Answer answer_refusal(std::string sentence) { return CommandError{std::move(sentence)}; }

// --- Reading values ---------------------------------------------------------------------------------------

std::string describe_json_value(const nlohmann::json& value) {
  // Scalars carry their value in backticks, e.g. "integer `3`"; arrays, objects and binary values
  // are named without their contents.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // discarded, nlohmann's marker for a value dropped during parsing, is worded like null.
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      // Floats go through float_words, so 2.0 reads "floating point `2.0`" rather than "2".
      return fmt::format("floating point `{}`", float_words(value.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + quoted_words(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
  }
  // Reached only for a type value outside the listed enumerators; it is worded as null.
  return "null";
}

std::string invalid_type(const nlohmann::json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), wanted);
}

std::expected<std::string, std::string> read_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, kWantText));
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> read_whole_number(const nlohmann::json& value) {
  return read_integer<std::uint64_t>(value, kWantWholeNumber);
}

std::expected<std::int32_t, std::string> read_small_integer(const nlohmann::json& value) {
  return read_integer<std::int32_t>(value, kWantSmallInteger);
}

std::expected<std::uint8_t, std::string> read_byte(const nlohmann::json& value) {
  return read_integer<std::uint8_t>(value, kWantByte);
}

std::expected<double, std::string> read_number(const nlohmann::json& value) {
  // Any JSON number is accepted, integer or float, and converted to double, so 3 reads as 3.0.
  if (!value.is_number()) return std::unexpected(invalid_type(value, kWantNumber));
  return value.get<double>();
}

std::expected<bool, std::string> read_flag(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, kWantFlag));
  return value.get<bool>();
}

std::expected<std::vector<std::string>, std::string> read_texts(const nlohmann::json& value) {
  return read_list<std::string>(value, &read_text);
}

std::expected<Bytes, std::string> read_bytes(const nlohmann::json& value) {
  // Bytes come as a JSON array of integers 0..255, each read by read_byte; a binary JSON value is
  // not an array and is refused as "byte array, expected a sequence".
  return read_list<std::uint8_t>(value, &read_byte);
}

// --- Arguments --------------------------------------------------------------------------------------------

std::string Arguments::refuse(std::string_view key, std::string_view reason) const {
  // Example: key `from`, command `set_selection` and reason "invalid type: null, expected u64"
  // give "invalid args `from` for command `set_selection`: invalid type: null, expected u64".
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::expected<const nlohmann::json*, std::string> Arguments::find(std::string_view key) const {
  // object_ is nullptr when the CallPayload held Bytes, as the constructor's get_if leaves it.
  if (object_ == nullptr) {
    return std::unexpected(refuse(key, "the call carried raw bytes, not a JSON object of arguments"));
  }
  const auto& object = *object_;
  if (!object.is_object()) return std::unexpected(refuse(key, invalid_type(object, kWantArgumentsObject)));
  auto found = object.find(key);
  // A missing key is a success holding nullptr, so callers can tell "left out" apart from a
  // refusal.
  if (found == object.end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*found;
}

std::expected<const nlohmann::json*, std::string> Arguments::require(std::string_view key) const {
  auto value = find(key);
  // Only a key left out is refused here; a key present with JSON null yields a pointer to that
  // null value.
  if (value && *value == nullptr)
    return std::unexpected(fmt::format("command {} missing required key {}", command_, key));
  return value;
}

std::expected<std::string, std::string> Arguments::text(std::string_view key) const {
  return take_required(*this, key, &read_text);
}

std::expected<std::optional<std::string>, std::string> Arguments::optional_text(std::string_view key) const {
  return take_optional(*this, key, &read_text);
}

std::expected<std::uint64_t, std::string> Arguments::whole_number(std::string_view key) const {
  return take_required(*this, key, &read_whole_number);
}

std::expected<std::optional<std::uint64_t>, std::string> Arguments::optional_whole_number(std::string_view key) const {
  return take_optional(*this, key, &read_whole_number);
}

std::expected<std::optional<std::int32_t>, std::string> Arguments::optional_small_integer(std::string_view key) const {
  return take_optional(*this, key, &read_small_integer);
}

std::expected<double, std::string> Arguments::number(std::string_view key) const {
  return take_required(*this, key, &read_number);
}

std::expected<bool, std::string> Arguments::flag(std::string_view key) const {
  return take_required(*this, key, &read_flag);
}

std::expected<std::vector<std::string>, std::string> Arguments::texts(std::string_view key) const {
  return take_required(*this, key, &read_texts);
}

// --- Dispatcher -------------------------------------------------------------------------------------------

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

void Dispatcher::add(std::string name, CommandBody body) {
  // emplace leaves an existing entry untouched, so without assertions a second registration of a
  // name is dropped and the first body stays.
  [[maybe_unused]] bool added = commands_.emplace(std::move(name), std::move(body)).second;
  assert(added && "a command name is registered once");
}

void Dispatcher::add_task(std::string name, TaskBody body) {
  // Quick and task bodies share one map, so a name can be only one of the two.
  [[maybe_unused]] bool added = commands_.emplace(std::move(name), std::move(body)).second;
  assert(added && "a command name is registered once");
}

// The map's std::less<> comparator allows lookup by string_view without building a std::string.
bool Dispatcher::knows(std::string_view name) const { return commands_.find(name) != commands_.end(); }

bool Dispatcher::dispatch(const AppHandle& app, std::string_view name, const CallPayload& payload, Reply reply) const {
  auto command = commands_.find(name);
  // An unknown name returns false without reading the payload and without calling reply.
  if (command == commands_.end()) return false;
  // Arguments borrows the map's key and the caller's payload, and args ends when dispatch returns,
  // so a task body has to read its arguments before returning.
  const Arguments args(command->first, payload);
  if (const auto* quick = std::get_if<CommandBody>(&command->second)) {
    reply((*quick)(app, args));
  } else {
    // reply is moved into the task body, which from then on is the one to call it.
    std::get<TaskBody>(command->second)(app, args, std::move(reply));
  }
  return true;
}

std::optional<Answer> Dispatcher::invoke(const AppHandle& app, std::string_view name,
                                         const CallPayload& payload) const {
  // std::function needs a copyable callable and std::promise is move-only, so the lambda holds a
  // shared_ptr to the promise.
  auto answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
  // When dispatch returns false the lambda is never called, and the unset promise is destroyed
  // unused.
  if (!dispatch(app, name, payload, [answered](Answer value) { answered->set_value(std::move(value)); })) {
    return std::nullopt;
  }
  // Blocks until reply has run: a quick body has already set the value, and a task sets it later.
  // A second reply call would make set_value throw std::future_error.
  return answer.get();
}

Answer Dispatcher::answer(const AppHandle& app, std::string_view name, const CallPayload& payload) const {
  auto answered = invoke(app, name, payload);
  // Example: an unknown name `foo` gives the refusal "Command foo not found".
  if (!answered) return answer_refusal(command_not_found(name));
  return std::move(*answered);
}

}  // namespace morva

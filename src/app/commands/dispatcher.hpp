#pragma once
// The pages drive the back-end only through named commands. A call brings a command name and one JSON
// object of keyed arguments (or, from some shells, a raw byte payload); it is answered exactly once with a
// JSON value, a binary block or one refusal sentence. The transport (web view, test) is the shell's affair.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/engine/text.hpp"
#include "app/state/app_state.hpp"

namespace morva {

using Bytes = std::vector<std::uint8_t>;

// What the shell delivers as arguments: a JSON object, or raw bytes in its place.
using CallPayload = std::variant<nlohmann::json, Bytes>;

// A JSON value already written (compact, valid UTF-8), as the page receives it.
struct JsonText {
  std::string text;
};

// One sentence; the page's call rejects with it, unchanged.
struct CommandError {
  std::string sentence;
};

using Answer = std::variant<JsonText, Bytes, CommandError>;

// --- Answers, one per answer kind --------------------------------------------------------------------

Answer answer_nothing();  // null
Answer answer_text(std::string_view text);
Answer answer_flag(bool value);
Answer answer_whole(std::uint64_t value);
Answer answer_number(double value);                   // null when not finite
Answer answer_pair(std::pair<double, double> value);  // [first, second], each null when not finite
Answer answer_texts(const std::vector<std::string>& texts);
Answer answer_refusal(std::string sentence);

// A body's outcome turned into its answer: the value by its type, a refusal as the body's sentence as it
// stands. `void` answers null; a record is handed over already written, as JsonText.
template <class T>
Answer to_answer(const std::expected<T, std::string>& outcome);

// --- Reading what was found, as the JSON reader words it ---------------------------------------------

// "null", "boolean `true`", "integer `3`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: {found}, expected {wanted}".
std::string invalid_type(const nlohmann::json& found, std::string_view wanted);

// Kinds read from one JSON value; the error is the reason, without key or command.
std::expected<std::string, std::string> read_text(const nlohmann::json& value);
std::expected<std::uint64_t, std::string> read_whole_number(const nlohmann::json& value);
std::expected<std::int32_t, std::string> read_small_integer(const nlohmann::json& value);
std::expected<std::uint8_t, std::string> read_byte(const nlohmann::json& value);
std::expected<double, std::string> read_number(const nlohmann::json& value);
std::expected<bool, std::string> read_flag(const nlohmann::json& value);
std::expected<std::vector<std::string>, std::string> read_texts(const nlohmann::json& value);
std::expected<Bytes, std::string> read_bytes(const nlohmann::json& value);

// --- The arguments of one call ------------------------------------------------------------------------

// Looks arguments up by exact key; keys a command does not name are never looked at. Every error is the
// whole refusal sentence, naming the key and the command.
class Arguments {
 public:
  // Both are borrowed for the Arguments' lifetime.
  Arguments(std::string_view command, const nlohmann::json& object) : command_(command), object_(&object) {}
  Arguments(std::string_view command, const CallPayload& payload)
      : command_(command), object_(std::get_if<nlohmann::json>(&payload)) {}

  std::string_view command() const { return command_; }

  // The value under `key`: nullptr when the key is left out. A raw byte payload or arguments that are
  // not an object refuse every key.
  std::expected<const nlohmann::json*, std::string> find(std::string_view key) const;
  // The value under `key`, refused when the key is left out.
  std::expected<const nlohmann::json*, std::string> require(std::string_view key) const;
  // The refusal of the argument `key` for the reason given by the JSON reader.
  std::string refuse(std::string_view key, std::string_view reason) const;

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::uint64_t, std::string> whole_number(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_whole_number(std::string_view key) const;
  std::expected<std::optional<std::int32_t>, std::string> optional_small_integer(std::string_view key) const;
  std::expected<double, std::string> number(std::string_view key) const;
  std::expected<bool, std::string> flag(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;

  // A required argument read by `read` (a record reader, say); its reason is wrapped in the refusal.
  template <class T>
  std::expected<T, std::string> take(std::string_view key,
                                     std::expected<T, std::string> (*read)(const nlohmann::json&)) const {
    auto value = require(key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto taken = read(**value);
    if (!taken) return std::unexpected(refuse(key, taken.error()));
    return taken;
  }

 private:
  std::string_view command_;
  const nlohmann::json* object_;  // nullptr: the call carried raw bytes
};

// --- Commands and the dispatcher ------------------------------------------------------------------------

// A quick command's wrapper: takes its arguments, runs the body, encodes the answer.
using CommandBody = std::function<Answer(const AppHandle& app, const Arguments& args)>;

// The answer slot of one call: called exactly once, on whatever thread the answer is ready.
using Reply = std::function<void(Answer)>;

// A task's wrapper: takes its arguments during the call (a refusal is answered at once), then hands its
// work to the run time and returns; the work answers through `reply` when it ends.
using TaskBody = std::function<void(const AppHandle& app, const Arguments& args, Reply reply)>;

// One keyed argument of a command, taken by `Arguments::*` (e.g. `arg(&Arguments::whole_number, "from")`).
template <class T>
struct ArgumentTake {
  std::expected<T, std::string> (Arguments::*take)(std::string_view) const;
  std::string_view key;
  std::expected<T, std::string> operator()(const Arguments& args) const { return (args.*take)(key); }
};
template <class T>
ArgumentTake<T> arg(std::expected<T, std::string> (Arguments::*take)(std::string_view) const, std::string_view key) {
  return {take, key};
}

// A wrapper from a body over typed arguments: `body(app, values...)` returns std::expected<T, std::string>.
// Each take is a callable `(const Arguments&) -> std::expected<V, std::string>`, run left to right; the
// first refusal answers the call and neither the later takes nor the body run.
template <class Body, class... Takes>
CommandBody with_arguments(Body body, Takes... takes);

// The shell's refusal of a name that is not a command.
std::string command_not_found(std::string_view name);  // "Command {} not found"

class Dispatcher {
 public:
  // A name is registered once.
  void add(std::string name, CommandBody body);
  void add_task(std::string name, TaskBody body);
  bool knows(std::string_view name) const;
  // Hands the call to its command: false (not handled) exactly when the name is not a command, byte for
  // byte, without a look at the arguments. A quick command has answered through `reply` by the time this
  // returns; a task answers later, from the run time.
  bool dispatch(const AppHandle& app, std::string_view name, const CallPayload& payload, Reply reply) const;
  // The call's answer, waiting for a task's; std::nullopt when the name is not a command. For callers
  // that may block (tests, the command line); the shell dispatches.
  std::optional<Answer> invoke(const AppHandle& app, std::string_view name, const CallPayload& payload) const;
  // As invoke, with the shell's not-found refusal for an unknown name.
  Answer answer(const AppHandle& app, std::string_view name, const CallPayload& payload) const;

 private:
  std::map<std::string, std::variant<CommandBody, TaskBody>, std::less<>> commands_;
};

// --- Templates ------------------------------------------------------------------------------------------

namespace detail {
Answer answer_json_text(std::string text);
Answer answer_bytes(Bytes bytes);

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Runs one take unless an earlier one refused; the first refusal is kept.
template <class Take>
auto take_unless_refused(const Take& take, const Arguments& args, std::optional<std::string>& refusal) {
  using Value = typename std::invoke_result_t<const Take&, const Arguments&>::value_type;
  std::optional<Value> value;
  if (refusal) return value;
  auto taken = take(args);
  if (taken) {
    value.emplace(std::move(*taken));
  } else {
    refusal = std::move(taken.error());
  }
  return value;
}
}  // namespace detail

template <class T>
Answer to_answer(const std::expected<T, std::string>& outcome) {
  if (!outcome) return answer_refusal(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return answer_nothing();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return answer_text(*outcome);
  } else if constexpr (std::is_same_v<T, bool>) {
    return answer_flag(*outcome);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return answer_whole(*outcome);
  } else if constexpr (std::is_same_v<T, double>) {
    return answer_number(*outcome);
  } else if constexpr (std::is_same_v<T, std::pair<double, double>>) {
    return answer_pair(*outcome);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return answer_texts(*outcome);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return detail::answer_json_text(outcome->text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return detail::answer_bytes(*outcome);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no answer kind for this type");
  }
}

template <class Body, class... Takes>
CommandBody with_arguments(Body body, Takes... takes) {
  return [body = std::move(body), ... takes = std::move(takes)](const AppHandle& app, const Arguments& args) -> Answer {
    std::optional<std::string> refusal;
    // Braced initialisation runs the takes left to right.
    std::tuple<decltype(detail::take_unless_refused(takes, args, refusal))...> values{
        detail::take_unless_refused(takes, args, refusal)...};
    if (refusal) return answer_refusal(std::move(*refusal));
    return std::apply([&](auto&... value) { return to_answer(body(app, std::move(*value)...)); }, values);
  };
}

}  // namespace morva

/*
 * Tests the generic dispatcher apart from the real command table: how each argument reader accepts
 * or refuses JSON values and words its refusal, and how a call is answered. A helper registers one
 * echoing command per reader kind, and a parameter table drives each one through invoke, comparing
 * the answer text and whether the body ran. Further tests cover readers running in order and
 * stopping at the first refusal, unknown names, raw byte payloads, the handle reaching the body,
 * and body refusals. The rest cover how to_answer encodes each return type and the phrases used to
 * describe a JSON value that was found.
 */
#include "app/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace morva {
namespace {

using nlohmann::json;

// The answer as one line for comparison: JSON text as it stands, an error prefixed with "error: ",
// bytes as "bytes: n".
std::string show(const Answer& answer) {
  // Checked in this order; anything that is neither text nor error is taken to be bytes, and only
  // their count is shown.
  if (const auto* text = std::get_if<JsonText>(&answer)) return text->text;
  if (const auto* error = std::get_if<CommandError>(&answer)) return "error: " + error->sentence;
  return "bytes: " + std::to_string(std::get<Bytes>(answer).size());
}

// The value a body received, written back as JSON (an absent value as null).
template <class T>
std::expected<JsonText, std::string> echo(const T& value) {
  // Uses nlohmann's own dump, so a double comes out with a fraction, as in 800.0, unlike to_answer
  // further down.
  return JsonText{json(value).dump()};
}
template <class T>
std::expected<JsonText, std::string> echo(const std::optional<T>& value) {
  // Overload resolution prefers this more specialised template for optionals, so an empty value
  // echoes as null.
  return JsonText{value ? json(*value).dump() : "null"};
}

// One command per argument kind, each taking the key "value" and counting its body's runs.
struct KindCommands {
  // Every command's lambda captures this, so a KindCommands must stay where it was built; a copy
  // or move would leave the lambdas counting into the old object.
  Dispatcher dispatcher;
  int body_runs = 0;

  template <class T>
  void add(std::string name, std::expected<T, std::string> (Arguments::*take)(std::string_view) const) {
    // with_arguments runs the reader for "value" first and calls the body only if it succeeds; the
    // body counts the run and echoes what it got.
    dispatcher.add(std::move(name), with_arguments(
                                        [this](const AppHandle&, T value) {
                                          ++body_runs;
                                          return echo(value);
                                        },
                                        arg(take, "value")));
  }

  KindCommands() {
    // Eight commands, one per plain reader; the record kinds are tested elsewhere.
    add("take_text", &Arguments::text);
    add("take_optional_text", &Arguments::optional_text);
    add("take_whole", &Arguments::whole_number);
    add("take_optional_whole", &Arguments::optional_whole_number);
    add("take_small", &Arguments::optional_small_integer);
    add("take_number", &Arguments::number);
    add("take_flag", &Arguments::flag);
    add("take_texts", &Arguments::texts);
  }
};

// One table row: which command to call, the JSON text of its arguments (parsed before the call, so
// it must be valid JSON) and the expected answer as show writes it.
struct KindCase {
  const char* command;
  const char* arguments;
  const char* answer;  // the JSON the body echoed, or "error: " and the refusal
};

// Rules the table fixes: whole numbers refuse any float, even 1.0 and 1e3 (described as 1000.0),
// and call a negative integer an invalid value rather than an invalid type; the small integer
// takes exactly -2147483648 to 2147483647; number takes integers and echoes them as doubles; flag
// refuses 0 and 1; a list refusal names the bad element's type.
class ArgumentKinds : public ::testing::TestWithParam<KindCase> {};

// Names in the table are all registered, so invoke must return a value; it is empty only for an
// unknown name. Key matching is exact and unknown keys are ignored; null for a required key is a
// type refusal, not a missing key, while for an optional key null and absence both give null.
TEST_P(ArgumentKinds, TakeOrRefuseWithTheReadersWords) {
  const KindCase& c = GetParam();
  // A fresh set of commands for each case keeps body_runs counting only this call.
  KindCommands commands;
  AppHandle app;
  auto answer = commands.dispatcher.invoke(app, c.command, json::parse(c.arguments));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(show(*answer), c.answer);
  bool refused = std::holds_alternative<CommandError>(*answer);
  // Together with the answer, this shows a refusal comes before the body and a success runs it
  // once.
  EXPECT_EQ(commands.body_runs, refused ? 0 : 1) << "the body runs exactly when nothing was refused";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ArgumentKinds, ::testing::Values(
    KindCase{"take_text", R"({"value": "a"})", R"("a")"},
    KindCase{"take_text", R"({"value": "a", "extra": 1, "app": 2, "state": 3})", R"("a")"},
    KindCase{"take_text", R"({"value": ""})", R"("")"},
    KindCase{"take_text", R"({})", "error: command take_text missing required key value"},
    KindCase{"take_text", R"({"Value": "a"})", "error: command take_text missing required key value"},
    KindCase{"take_text", R"({"value": null})", "error: invalid args `value` for command `take_text`: invalid type: null, expected a string"},
    KindCase{"take_text", R"({"value": 3})", "error: invalid args `value` for command `take_text`: invalid type: integer `3`, expected a string"},
    KindCase{"take_text", R"({"value": ["a"]})", "error: invalid args `value` for command `take_text`: invalid type: sequence, expected a string"},
    KindCase{"take_text", R"({"value": {"a": 1}})", "error: invalid args `value` for command `take_text`: invalid type: map, expected a string"},

    KindCase{"take_optional_text", R"({"value": "p"})", R"("p")"},
    KindCase{"take_optional_text", R"({"value": null})", "null"},
    KindCase{"take_optional_text", R"({})", "null"},
    KindCase{"take_optional_text", R"({"value": 3})", "error: invalid args `value` for command `take_optional_text`: invalid type: integer `3`, expected a string"},
    KindCase{"take_optional_text", R"({"value": false})", "error: invalid args `value` for command `take_optional_text`: invalid type: boolean `false`, expected a string"},

    KindCase{"take_whole", R"({"value": 1})", "1"},
    KindCase{"take_whole", R"({"value": 0})", "0"},
    KindCase{"take_whole", R"({"value": 18446744073709551615})", "18446744073709551615"},
    KindCase{"take_whole", R"({"value": 1.0})", "error: invalid args `value` for command `take_whole`: invalid type: floating point `1.0`, expected u64"},
    KindCase{"take_whole", R"({"value": 1e3})", "error: invalid args `value` for command `take_whole`: invalid type: floating point `1000.0`, expected u64"},
    KindCase{"take_whole", R"({"value": 1.5})", "error: invalid args `value` for command `take_whole`: invalid type: floating point `1.5`, expected u64"},
    KindCase{"take_whole", R"({"value": -1})", "error: invalid args `value` for command `take_whole`: invalid value: integer `-1`, expected u64"},
    KindCase{"take_whole", R"({"value": "1"})", "error: invalid args `value` for command `take_whole`: invalid type: string \"1\", expected u64"},
    KindCase{"take_whole", R"({"value": null})", "error: invalid args `value` for command `take_whole`: invalid type: null, expected u64"},
    KindCase{"take_whole", R"({"value": true})", "error: invalid args `value` for command `take_whole`: invalid type: boolean `true`, expected u64"},
    KindCase{"take_whole", R"({})", "error: command take_whole missing required key value"},

    KindCase{"take_optional_whole", R"({"value": 4})", "4"},
    KindCase{"take_optional_whole", R"({"value": null})", "null"},
    KindCase{"take_optional_whole", R"({})", "null"},
    KindCase{"take_optional_whole", R"({"value": -1})", "error: invalid args `value` for command `take_optional_whole`: invalid value: integer `-1`, expected u64"},
    KindCase{"take_optional_whole", R"({"value": 1.5})", "error: invalid args `value` for command `take_optional_whole`: invalid type: floating point `1.5`, expected u64"},

    KindCase{"take_small", R"({})", "null"},
    KindCase{"take_small", R"({"value": null})", "null"},
    KindCase{"take_small", R"({"value": 2})", "2"},
    KindCase{"take_small", R"({"value": 2147483647})", "2147483647"},
    KindCase{"take_small", R"({"value": -2147483648})", "-2147483648"},
    KindCase{"take_small", R"({"value": 2147483648})", "error: invalid args `value` for command `take_small`: invalid value: integer `2147483648`, expected i32"},
    KindCase{"take_small", R"({"value": -2147483649})", "error: invalid args `value` for command `take_small`: invalid value: integer `-2147483649`, expected i32"},
    KindCase{"take_small", R"({"value": 2.0})", "error: invalid args `value` for command `take_small`: invalid type: floating point `2.0`, expected i32"},
    KindCase{"take_small", R"({"value": "2"})", "error: invalid args `value` for command `take_small`: invalid type: string \"2\", expected i32"},

    KindCase{"take_number", R"({"value": 800})", "800.0"},
    KindCase{"take_number", R"({"value": -3})", "-3.0"},
    KindCase{"take_number", R"({"value": 0.25})", "0.25"},
    KindCase{"take_number", R"({"value": "1"})", "error: invalid args `value` for command `take_number`: invalid type: string \"1\", expected f64"},
    KindCase{"take_number", R"({"value": null})", "error: invalid args `value` for command `take_number`: invalid type: null, expected f64"},
    KindCase{"take_number", R"({"value": false})", "error: invalid args `value` for command `take_number`: invalid type: boolean `false`, expected f64"},

    KindCase{"take_flag", R"({"value": true})", "true"},
    KindCase{"take_flag", R"({"value": false})", "false"},
    KindCase{"take_flag", R"({"value": 1})", "error: invalid args `value` for command `take_flag`: invalid type: integer `1`, expected a boolean"},
    KindCase{"take_flag", R"({"value": 0})", "error: invalid args `value` for command `take_flag`: invalid type: integer `0`, expected a boolean"},
    KindCase{"take_flag", R"({"value": "true"})", "error: invalid args `value` for command `take_flag`: invalid type: string \"true\", expected a boolean"},

    KindCase{"take_texts", R"({"value": ["24-44.1", "16-44.1"]})", R"(["24-44.1","16-44.1"])"},
    KindCase{"take_texts", R"({"value": []})", "[]"},
    KindCase{"take_texts", R"({"value": ["24-44.1", 5]})", "error: invalid args `value` for command `take_texts`: invalid type: integer `5`, expected a string"},
    KindCase{"take_texts", R"({"value": "24-44.1"})", "error: invalid args `value` for command `take_texts`: invalid type: string \"24-44.1\", expected a sequence"},
    KindCase{"take_texts", R"({"value": null})", "error: invalid args `value` for command `take_texts`: invalid type: null, expected a sequence"},
    KindCase{"take_texts", R"({})", "error: command take_texts missing required key value"}));
// clang-format on

TEST(Dispatcher, FirstRefusedArgumentStopsTheCall) {
  Dispatcher dispatcher;
  int body_runs = 0;
  int later_takes = 0;
  // A plain callable taking the arguments also serves as a reader; it counts how often reading
  // gets this far.
  auto counted_third = [&later_takes](const Arguments& args) {
    ++later_takes;
    return args.whole_number("third");
  };
  dispatcher.add("move_track",
                 with_arguments(
                     [&body_runs](const AppHandle&, std::uint64_t, std::uint64_t, std::uint64_t) {
                       ++body_runs;
                       return std::expected<void, std::string>{};
                     },
                     arg(&Arguments::whole_number, "from"), arg(&Arguments::whole_number, "to"), counted_third));
  AppHandle app;
  // With nothing given, the first required key is the one named.
  EXPECT_EQ(show(*dispatcher.invoke(app, "move_track", json::object())),
            "error: command move_track missing required key from");
  EXPECT_EQ(show(*dispatcher.invoke(app, "move_track", json{{"from", 1}})),
            "error: command move_track missing required key to");
  // Both values are wrong, but only "from" is reported, because reading stops at the first
  // refusal.
  EXPECT_EQ(show(*dispatcher.invoke(app, "move_track", json{{"from", "x"}, {"to", -1}})),
            "error: invalid args `from` for command `move_track`: invalid type: string \"x\", expected u64");
  EXPECT_EQ(body_runs, 0);
  EXPECT_EQ(later_takes, 0) << "arguments after the refused one are not looked at";

  // A body returning an empty expected answers null.
  EXPECT_EQ(show(*dispatcher.invoke(app, "move_track", json{{"from", 1}, {"to", 2}, {"third", 3}})), "null");
  EXPECT_EQ(body_runs, 1);
  EXPECT_EQ(later_takes, 1);
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  Dispatcher dispatcher;
  int body_runs = 0;
  // A body registered directly takes the whole Arguments and does its own reading; answer_nothing
  // gives the null answer.
  dispatcher.add("readout", [&body_runs](const AppHandle&, const Arguments&) {
    ++body_runs;
    return answer_nothing();
  });
  AppHandle app;
  EXPECT_TRUE(dispatcher.knows("readout"));
  // Case changes, leading or trailing spaces and the empty name all count as different names.
  for (const char* name : {"make_master", "go_to_step", "Readout", "readout ", " readout", ""}) {
    EXPECT_FALSE(dispatcher.knows(name)) << name;
    // invoke gives no value at all for an unknown name, leaving the wording of the refusal to
    // answer.
    EXPECT_FALSE(dispatcher.invoke(app, name, json{{"step", "processing"}}).has_value()) << name;
  }
  // answer turns an unknown name into a CommandError with this sentence, "Command" capitalised.
  EXPECT_EQ(show(dispatcher.answer(app, "make_master", json::object())), "error: Command make_master not found");
  auto go_to_step = dispatcher.answer(app, "go_to_step", json{{"step", "processing"}});
  EXPECT_NE(std::get<CommandError>(go_to_step).sentence.find("not found"), std::string::npos);
  EXPECT_EQ(body_runs, 0);
  // The raw body never reads "extra", so nothing refuses it.
  EXPECT_EQ(show(dispatcher.answer(app, "readout", json{{"extra", 1}})), "null");
  EXPECT_EQ(body_runs, 1);
}

TEST(Dispatcher, RawBytesRefuseKeyedCommandsOnly) {
  Dispatcher dispatcher;
  int body_runs = 0;
  dispatcher.add("open_file", with_arguments(
                                  [&body_runs](const AppHandle&, std::string) {
                                    ++body_runs;
                                    return std::expected<void, std::string>{};
                                  },
                                  arg(&Arguments::text, "path")));
  dispatcher.add("clear_cover", with_arguments([&body_runs](const AppHandle&) {
                   ++body_runs;
                   return std::expected<void, std::string>{};
                 }));
  AppHandle app;
  // A command with at least one key refuses a byte payload and names its first key.
  EXPECT_EQ(show(dispatcher.answer(app, "open_file", Bytes{1, 2, 3})),
            "error: invalid args `path` for command `open_file`: the call carried raw bytes, not a JSON object of "
            "arguments");
  // A JSON array is not an argument object; the refusal again names the first key.
  EXPECT_EQ(show(dispatcher.answer(app, "open_file", json::array({"a"}))),
            "error: invalid args `path` for command `open_file`: invalid type: sequence, expected a map");
  EXPECT_EQ(body_runs, 0);
  // A command without keys never looks at the payload, so bytes and an empty object both reach the
  // body.
  EXPECT_EQ(show(dispatcher.answer(app, "clear_cover", Bytes{1, 2, 3})), "null");
  EXPECT_EQ(show(dispatcher.answer(app, "clear_cover", json::object())), "null");
  EXPECT_EQ(body_runs, 2);
}

TEST(Dispatcher, BodyReceivesTheHandleAndAKeyNamedStateIsPlainArgument) {
  Dispatcher dispatcher;
  const AppHandle* seen = nullptr;
  dispatcher.add(
      "autotest_snapshot",
      with_arguments(
          [&seen](const AppHandle& app, std::string state, std::string html, std::optional<std::string> theme) {
            // The address is kept to show the body gets the caller's handle itself.
            seen = &app;
            // A string result is encoded as a JSON string, quotes included.
            return std::expected<std::string, std::string>{state + "|" + html + "|" + theme.value_or("absent")};
          },
          arg(&Arguments::text, "state"), arg(&Arguments::text, "html"), arg(&Arguments::optional_text, "theme")));
  AppHandle app;
  // A key named state is read as plain text like any other; theme is left out, so the body sees it
  // empty.
  EXPECT_EQ(show(dispatcher.answer(app, "autotest_snapshot", json{{"state", "empty"}, {"html", "<p>"}})),
            R"("empty|<p>|absent")");
  EXPECT_EQ(seen, &app);
  EXPECT_EQ(
      show(dispatcher.answer(app, "autotest_snapshot", json{{"state", "empty"}, {"html", "h"}, {"theme", nullptr}})),
      R"("empty|h|absent")");
  EXPECT_EQ(show(dispatcher.answer(app, "autotest_snapshot", json{{"state", "s"}, {"html", "h"}, {"theme", "dark"}})),
            R"("s|h|dark")");
}

TEST(Dispatcher, BodyRefusalPassesUnchanged) {
  Dispatcher dispatcher;
  const std::string sentence = "EXISTS\na 24-44.1.wav\nb 24-44.1.wav";
  dispatcher.add("export_release", with_arguments([&sentence](const AppHandle&) {
                   // std::unexpect builds the error alternative directly from the sentence.
                   return std::expected<void, std::string>{std::unexpect, sentence};
                 }));
  AppHandle app;
  // Newlines and every other character of the body's sentence reach the answer untouched, with no
  // command or key prefix.
  EXPECT_EQ(std::get<CommandError>(dispatcher.answer(app, "export_release", json::object())).sentence, sentence);
}

TEST(Answers, EachKindEncodes) {
  using Fail = std::string;
  const double inf = std::numeric_limits<double>::infinity();
  // Success with no value encodes as null.
  EXPECT_EQ(show(to_answer(std::expected<void, Fail>{})), "null");
  // The quotes and the newline are escaped in the JSON text.
  EXPECT_EQ(show(to_answer(std::expected<std::string, Fail>{"a \"b\"\n"})), R"("a \"b\"\n")");
  EXPECT_EQ(show(to_answer(std::expected<bool, Fail>{true})), "true");
  EXPECT_EQ(show(to_answer(std::expected<std::uint64_t, Fail>{std::numeric_limits<std::uint64_t>::max()})),
            "18446744073709551615");
  // NaN has no JSON form and becomes null; so does the infinity in the pair below.
  EXPECT_EQ(show(to_answer(std::expected<double, Fail>{std::nan("")})), "null");
  // The finite double is written without a fraction here, whereas the nlohmann-based echo above
  // writes 800.0.
  EXPECT_EQ(show(to_answer(std::expected<std::pair<double, double>, Fail>{std::pair{800.0, inf}})), "[800,null]");
  EXPECT_EQ(show(to_answer(std::expected<std::vector<std::string>, Fail>{std::vector<std::string>{"a", "b"}})),
            R"(["a","b"])");
  // JsonText is passed on verbatim, not re-encoded as a string.
  EXPECT_EQ(show(to_answer(std::expected<JsonText, Fail>{JsonText{R"({"names":[],"skipped":[]})"}})),
            R"({"names":[],"skipped":[]})");
  // A Bytes result stays a Bytes answer, unchanged, rather than becoming JSON.
  EXPECT_EQ(std::get<Bytes>(to_answer(std::expected<Bytes, Fail>{Bytes{0x56, 0x52, 0x4F, 0x4D}})),
            (Bytes{0x56, 0x52, 0x4F, 0x4D}));
  // A failure becomes a CommandError whose sentence is the error text as given.
  EXPECT_EQ(show(to_answer(std::expected<bool, Fail>{std::unexpect, "no"})), "error: no");
  // A text that is not valid UTF-8 still reaches the page as valid JSON.
  EXPECT_EQ(show(answer_text("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonReaderWords, DescribeWhatWasFound) {
  // Each found value is named by its JSON type and shown: numbers in backticks, strings in double
  // quotes with JSON escapes; the refusal tables rely on exactly this wording.
  EXPECT_EQ(describe_json_value(json::parse("1e300")), "floating point `1e300`");
  EXPECT_EQ(describe_json_value(json::parse("-0.5")), "floating point `-0.5`");
  EXPECT_EQ(describe_json_value(json::parse(R"("a\"b\\c\nd")")), R"(string "a\"b\\c\nd")");
  EXPECT_EQ(describe_json_value(json::parse("-7")), "integer `-7`");
  // invalid_type builds the whole sentence from the found value's type and the expected name; an
  // object is called a map.
  EXPECT_EQ(invalid_type(json::object(), "u64"), "invalid type: map, expected u64");
}

}  // namespace
}  // namespace morva

/*
 * Tests the readers that turn a JSON value into the controls, metadata and export records, and the
 * argument readers that wrap them for the dispatcher. Each record is accepted either as an object
 * with named fields or as a positional array, and optional trailing fields take defaults. A
 * parameter table fixes every refusal sentence letter for letter, including which fault is
 * reported when several are present. The last tests show the record refusal prefixed with the key
 * and command, and that a refused record keeps the command body from running.
 */
#include "app/commands/requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva {
namespace {

using nlohmann::json;

template <class T>
std::string error_of(const std::expected<T, std::string>& taken) {
  // A success becomes the marker "(taken)", which no refusal sentence equals, so a value that is
  // wrongly accepted shows up in the comparison.
  return taken ? std::string("(taken)") : taken.error();
}

TEST(ControlsJson, ObjectFormTakesDefaultAmountAndIgnoresUnknownKeys) {
  // Only the four required fields are given; amount is absent.
  auto controls = read_controls(json::parse(R"({"loudness_db": 2, "low_db": -1.5, "mid_db": 0, "high_db": 0.25})"));
  ASSERT_TRUE(controls) << controls.error();
  EXPECT_EQ(controls->loudness_db, 2.0);
  EXPECT_EQ(controls->low_db, -1.5);
  EXPECT_EQ(controls->mid_db, 0.0);
  EXPECT_EQ(controls->high_db, 0.25);
  // An absent amount reads as zero.
  EXPECT_EQ(controls->amount, 0.0);

  auto with_gain = read_controls(
      json::parse(R"({"loudness_db": 2, "low_db": 0, "mid_db": 0, "high_db": 0, "amount": -0.5, "gain": 9})"));
  ASSERT_TRUE(with_gain) << with_gain.error();
  EXPECT_EQ(with_gain->loudness_db, 2.0);
  EXPECT_EQ(with_gain->amount, -0.5);
}

TEST(ControlsJson, ArrayFormDropsTheTrailingAmount) {
  // Four elements leave amount at zero; a fifth element fills it.
  auto four = read_controls(json::parse("[1, 0, 0, 0]"));
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->loudness_db, 1.0);
  EXPECT_EQ(four->amount, 0.0);
  auto five = read_controls(json::parse("[1, 2, 3, 4, 0.5]"));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->loudness_db, 1.0);
  EXPECT_EQ(five->low_db, 2.0);
  EXPECT_EQ(five->mid_db, 3.0);
  EXPECT_EQ(five->high_db, 4.0);
  EXPECT_EQ(five->amount, 0.5);
}

// The table rows show the order of checks. For objects, a wrong type is found before a missing
// field, and keys are read in sorted order. For arrays, elements are type-checked before extra
// length is reported, so [0,0,"x",0,0,0] names the string. Too few elements report the record's
// full field count, too many report "fewer elements", and a value that is neither object nor array
// names the record.
struct RefusalCase {
  const char* record;  // "controls", "metadata" or "export"
  const char* value;
  const char* sentence;
};

// Any record name other than these two goes to the export reader.
std::string refusal_of(const RefusalCase& c) {
  json value = json::parse(c.value);
  std::string record = c.record;
  if (record == "controls") return error_of(read_controls(value));
  if (record == "metadata") return error_of(read_metadata(value));
  return error_of(read_export(value));
}

// More rules from the table: cover bytes must be integers from 0 to 255, so 256, -1 and 1.0 are
// refused; cover_name, when present, must be a string and not null; mp3 and overwrite must be
// booleans, and overwrite may be left out.
class RecordRefusals : public ::testing::TestWithParam<RefusalCase> {};

// The whole sentence is compared, so any change of wording fails.
TEST_P(RecordRefusals, SentenceToTheLetter) { EXPECT_EQ(refusal_of(GetParam()), GetParam().sentence); }

// Kept without braces so tests can wrap it in braces, or append cover fields before closing.
constexpr const char* kSixTexts =
    R"("album": "A", "album_artist": "B", "year": "2024", "genre": "G", "label": "L", "catalogue": "C")";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, RecordRefusals, ::testing::Values(
    RefusalCase{"controls", "{}", "missing field `loudness_db`"},
    RefusalCase{"controls", R"({"loudness_db": 0, "low_db": 0, "mid_db": 0})", "missing field `high_db`"},
    RefusalCase{"controls", R"({"loudness_db": 0, "mid_db": 0, "high_db": 0, "amount": 1})", "missing field `low_db`"},
    RefusalCase{"controls", "[0, 0, 0]", "invalid length 3, expected struct ControlsJson with 5 elements"},
    RefusalCase{"controls", "[]", "invalid length 0, expected struct ControlsJson with 5 elements"},
    RefusalCase{"controls", "[0, 0, 0, 0, 0, 0]", "invalid length 6, expected fewer elements in array"},
    RefusalCase{"controls", R"([0, 0, "x", 0, 0, 0])", "invalid type: string \"x\", expected f64"},
    RefusalCase{"controls", R"({"loudness_db": "1", "low_db": 0, "mid_db": 0, "high_db": 0})", "invalid type: string \"1\", expected f64"},
    RefusalCase{"controls", R"({"loudness_db": 0, "low_db": 0, "mid_db": 0, "high_db": 0, "amount": null})", "invalid type: null, expected f64"},
    // Keys are read in sorted order: a bad `amount` is met before a bad `low_db`.
    RefusalCase{"controls", R"({"loudness_db": 0, "low_db": true, "mid_db": 0, "high_db": 0, "amount": "a"})", "invalid type: string \"a\", expected f64"},
    // A wrong kind is met before a missing field is looked for.
    RefusalCase{"controls", R"({"low_db": []})", "invalid type: sequence, expected f64"},
    RefusalCase{"controls", "null", "invalid type: null, expected struct ControlsJson"},
    RefusalCase{"controls", R"("controls")", "invalid type: string \"controls\", expected struct ControlsJson"},
    RefusalCase{"controls", "7", "invalid type: integer `7`, expected struct ControlsJson"},
    RefusalCase{"controls", "true", "invalid type: boolean `true`, expected struct ControlsJson"},

    RefusalCase{"metadata", "{}", "missing field `album`"},
    RefusalCase{"metadata", R"({"album": "A", "album_artist": "B", "year": "2024", "genre": "G", "label": "L"})", "missing field `catalogue`"},
    RefusalCase{"metadata", R"({"album": "A", "album_artist": "B", "year": 2024, "genre": "G", "label": "L", "catalogue": "C"})", "invalid type: integer `2024`, expected a string"},
    RefusalCase{"metadata", R"({"album": "A", "album_artist": "B", "year": "2024", "genre": "G", "label": "L", "catalogue": "C", "cover": [255, 0, 256]})", "invalid value: integer `256`, expected u8"},
    RefusalCase{"metadata", R"({"album": "A", "album_artist": "B", "year": "2024", "genre": "G", "label": "L", "catalogue": "C", "cover": [-1]})", "invalid value: integer `-1`, expected u8"},
    RefusalCase{"metadata", R"({"album": "A", "album_artist": "B", "year": "2024", "genre": "G", "label": "L", "catalogue": "C", "cover": [1.0]})", "invalid type: floating point `1.0`, expected u8"},
    RefusalCase{"metadata", R"({"album": "A", "album_artist": "B", "year": "2024", "genre": "G", "label": "L", "catalogue": "C", "cover": "AAEC"})", "invalid type: string \"AAEC\", expected a sequence"},
    RefusalCase{"metadata", R"({"album": "A", "album_artist": "B", "year": "2024", "genre": "G", "label": "L", "catalogue": "C", "cover_name": null})", "invalid type: null, expected a string"},
    RefusalCase{"metadata", R"(["A", "B", "2024", "G", "L"])", "invalid length 5, expected struct MetadataJson with 9 elements"},
    RefusalCase{"metadata", R"(["A", "B", "2024", "G", "L", "C", "n", "m", [], 0])", "invalid length 10, expected fewer elements in array"},
    RefusalCase{"metadata", "[]", "invalid length 0, expected struct MetadataJson with 9 elements"},
    RefusalCase{"metadata", "1.5", "invalid type: floating point `1.5`, expected struct MetadataJson"},

    RefusalCase{"export", R"({"dir": "/out", "rows": ["24-44.1"], "containers": ["wav"]})", "missing field `mp3`"},
    RefusalCase{"export", "{}", "missing field `dir`"},
    RefusalCase{"export", R"({"dir": "/out", "rows": "24-44.1", "containers": ["wav"], "mp3": false})", "invalid type: string \"24-44.1\", expected a sequence"},
    RefusalCase{"export", R"({"dir": "/out", "rows": ["24-44.1", 5], "containers": ["wav"], "mp3": false})", "invalid type: integer `5`, expected a string"},
    RefusalCase{"export", R"({"dir": "/out", "rows": [], "containers": [], "mp3": 0})", "invalid type: integer `0`, expected a boolean"},
    RefusalCase{"export", R"({"dir": "/out", "rows": [], "containers": [], "mp3": false, "overwrite": null})", "invalid type: null, expected a boolean"},
    RefusalCase{"export", R"(["/out", [], []])", "invalid length 3, expected struct ExportJson with 5 elements"},
    RefusalCase{"export", R"(["/out", [], [], false, false, 1])", "invalid length 6, expected fewer elements in array"},
    RefusalCase{"export", R"(["/out", [], [], "no"])", "invalid type: string \"no\", expected a boolean"},
    RefusalCase{"export", R"([["/out"], [], [], false])", "invalid type: sequence, expected a string"}));
// clang-format on

TEST(MetadataJson, SixTextsLeaveTheCoverEmpty) {
  // Wrapping the six texts in braces gives the smallest accepted metadata object.
  auto metadata = read_metadata(json::parse(std::string("{") + kSixTexts + "}"));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->album, "A");
  EXPECT_EQ(metadata->album_artist, "B");
  EXPECT_EQ(metadata->year, "2024");
  EXPECT_EQ(metadata->genre, "G");
  EXPECT_EQ(metadata->label, "L");
  EXPECT_EQ(metadata->catalogue, "C");
  // Cover name, mime and bytes are empty when absent.
  EXPECT_EQ(metadata->cover_name, "");
  EXPECT_EQ(metadata->cover_mime, "");
  EXPECT_TRUE(metadata->cover.empty());
}

TEST(MetadataJson, CoverBytesAndArrayForm) {
  auto object =
      read_metadata(json::parse(std::string("{") + kSixTexts +
                                R"(, "cover_name": "front.png", "cover_mime": "image/png", "cover": [255, 0, 137]})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->cover_name, "front.png");
  EXPECT_EQ(object->cover_mime, "image/png");
  EXPECT_EQ(object->cover, (Bytes{255, 0, 137}));

  // Seven positional elements are accepted: the six texts and the cover name, with mime and cover
  // left empty.
  auto seven = read_metadata(json::parse(R"(["", "", "", "", "", "", "front.jpg"])"));
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->album, "");
  EXPECT_EQ(seven->cover_name, "front.jpg");
  EXPECT_EQ(seven->cover_mime, "");
  EXPECT_TRUE(seven->cover.empty());

  // Nine elements fill every field, the last one being the cover bytes.
  auto nine = read_metadata(json::parse(R"(["A", "B", "2024", "G", "L", "C", "n", "m", [1, 2]])"));
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_EQ(nine->catalogue, "C");
  EXPECT_EQ(nine->cover, (Bytes{1, 2}));
}

TEST(ExportJson, OverwriteDefaultsToFalseAndNothingIsJudged) {
  // overwrite is left out and reads as false.
  auto request =
      read_export(json::parse(R"({"dir": "/out", "rows": ["24-44.1"], "containers": ["wav"], "mp3": false})"));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->dir, "/out");
  EXPECT_EQ(request->rows, (std::vector<std::string>{"24-44.1"}));
  EXPECT_EQ(request->containers, (std::vector<std::string>{"wav"}));
  EXPECT_FALSE(request->mp3);
  EXPECT_FALSE(request->overwrite);

  // Five positional elements, the fifth being overwrite; an empty directory and an unknown
  // container name are both accepted, because the reader checks only types.
  auto empty = read_export(json::parse(R"(["", [], ["no such container"], true, true])"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dir, "");
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->containers, (std::vector<std::string>{"no such container"}));
  EXPECT_TRUE(empty->mp3);
  EXPECT_TRUE(empty->overwrite);
}

TEST(RequestArguments, RecordRefusalIsWrappedInTheArgumentRefusal) {
  // One call object serves all three readers, each reading its own key.
  json call = json::parse(R"({"controls": [0, 0, 0], "metadata": {}, "request": null})");
  // Arguments pairs a command name with the call's JSON; a record refusal is prefixed with the key
  // and command.
  EXPECT_EQ(error_of(controls_arg(Arguments("apply", call))),
            "invalid args `controls` for command `apply`: invalid length 3, expected struct ControlsJson with 5 "
            "elements");
  EXPECT_EQ(error_of(metadata_arg(Arguments("set_metadata", call))),
            "invalid args `metadata` for command `set_metadata`: missing field `album`");
  // An explicit null does not count as missing: the record reader refuses it as a wrong type.
  EXPECT_EQ(error_of(export_arg(Arguments("export_release", call))),
            "invalid args `request` for command `export_release`: invalid type: null, expected struct ExportJson");
  json empty = json::object();
  // A missing key gives the dispatcher's missing-key sentence, not a record refusal.
  EXPECT_EQ(error_of(controls_arg(Arguments("apply", empty))), "command apply missing required key controls");
  EXPECT_EQ(error_of(export_arg(Arguments("export_release", empty))),
            "command export_release missing required key request");
}

TEST(RequestArguments, RefusedRecordNeverRunsTheBody) {
  Dispatcher dispatcher;
  int body_runs = 0;
  ControlsJson last;
  dispatcher.add("apply", with_arguments(
                              [&](const AppHandle&, ControlsJson controls) {
                                ++body_runs;
                                last = controls;
                                return std::expected<void, std::string>{};
                              },
                              controls_arg));
  AppHandle app;
  // An empty object, a short array, a string and a call with no controls key each refuse before
  // the body.
  for (const char* bad : {R"({"controls": {}})", R"({"controls": [0, 0, 0]})", R"({"controls": "x"})", R"({})"}) {
    EXPECT_TRUE(std::holds_alternative<CommandError>(dispatcher.answer(app, "apply", json::parse(bad)))) << bad;
  }
  EXPECT_EQ(body_runs, 0);
  // Extra keys next to controls are ignored; the five-element array sets amount.
  dispatcher.answer(app, "apply", json::parse(R"({"controls": [1, 0, 0, 0, 0.5], "extra": true})"));
  EXPECT_EQ(body_runs, 1);
  EXPECT_EQ(last.loudness_db, 1.0);
  EXPECT_EQ(last.amount, 0.5);
}

}  // namespace
}  // namespace morva

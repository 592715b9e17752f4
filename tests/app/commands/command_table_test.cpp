/*
 * Checks the shipped command table against the dispatcher built from it: its size, unique names,
 * lowercase keys and the eight commands that run as tasks, exact-spelling lookup, and that each
 * row's declared keys are enforced. A table-driven test builds an accepted argument object for
 * every row from its key kinds, then spoils, removes or adds one key at a time and classifies the
 * refusal sentence. Two tests hold the app state lock to show that a task answers only after its
 * work runs, that a quick command answers during dispatch, and that a task's argument refusal
 * comes back at once. The last test runs the preview commands on a loaded track.
 */
#include "app/commands/command_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "../jobs/loaded_track.hpp"
#include "app/commands/commands.hpp"
#include "support/lasting_app.hpp"

namespace morva {
namespace {

using nlohmann::json;
using test::lasting_app;
using test::LastingApp;

// Built once on the first call and never destroyed, so every test shares one dispatcher; the
// language makes this static initialisation thread-safe.
const Dispatcher& dispatcher() {
  static const Dispatcher* const made = new Dispatcher(make_command_dispatcher());
  return *made;
}

// A value of the kind, and one the kind refuses.
json right_value(ArgumentKind kind) {
  // For each kind, gives a value the dispatcher should accept; each record kind gets an object
  // with every required field of that record, so only the key under test can fail.
  switch (kind) {
    case ArgumentKind::text:
    case ArgumentKind::optional_text:
      return "x";
    case ArgumentKind::whole_number:
    case ArgumentKind::optional_whole_number:
    case ArgumentKind::optional_small_integer:
      return 1;
    case ArgumentKind::number:
      return 1.5;
    case ArgumentKind::flag:
      return false;
    case ArgumentKind::texts:
      return json::array();
    case ArgumentKind::controls:
      return json{{"loudness_db", 0}, {"low_db", 0}, {"mid_db", 0}, {"high_db", 0}};
    case ArgumentKind::metadata:
      return json{{"album", ""}, {"album_artist", ""}, {"year", ""}, {"genre", ""}, {"label", ""}, {"catalogue", ""}};
    case ArgumentKind::export_request:
      return json{{"dir", ""}, {"rows", json::array()}, {"containers", json::array()}, {"mp3", false}};
  }
  // Reached only for a kind value outside the enumerators listed above.
  return nullptr;
}
// Picks a value of another JSON type: a fraction for whole numbers, a numeric string for the small
// integer, number and flag, an array with an integer element for texts, and the integer 3 for
// every other kind, the record kinds included.
json wrong_value(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::whole_number:
    case ArgumentKind::optional_whole_number:
      return 1.5;
    case ArgumentKind::optional_small_integer:
    case ArgumentKind::number:
    case ArgumentKind::flag:
      return "1";
    case ArgumentKind::texts:
      return json::array({"a", 5});
    default:
      return 3;
  }
}
// These are the kinds whose key may be left out without an argument refusal.
bool optional_kind(ArgumentKind kind) {
  return kind == ArgumentKind::optional_text || kind == ArgumentKind::optional_whole_number ||
         kind == ArgumentKind::optional_small_integer;
}

json right_arguments(const CommandRow& row) {
  json args = json::object();
  // Each key gets the accepted value for its kind, so the object as a whole passes argument
  // checking.
  for (std::size_t i = 0; i < row.key_count; ++i) args[std::string(row.keys[i].key)] = right_value(row.keys[i].kind);
  return args;
}

std::string refusal_of(const Answer& answer) {
  const auto* error = std::get_if<CommandError>(&answer);
  // A non-error answer gives the empty string, which neither refusal check below matches.
  return error ? error->sentence : std::string();
}

bool argument_refusal(const std::string& sentence) {
  // Matches only the dispatcher's two argument refusals; a refusal raised by a command's own body,
  // such as having no file, is not counted.
  return sentence.starts_with("invalid args") || sentence.find("missing required key") != std::string::npos;
}

TEST(CommandTable, HoldsFiftySevenCommandsOfWhichEightAreTasks) {
  EXPECT_EQ(kCommandTable.size(), 57u);
  std::set<std::string_view> names;
  std::size_t tasks = 0;
  for (const CommandRow& row : kCommandTable) {
    // insert reports false for a repeated name, so each duplicate fails once.
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
    tasks += row.runs == Runs::task ? 1 : 0;
    for (std::size_t i = 0; i < row.key_count; ++i) {
      // Only lowercase keys are allowed; argument lookup is case-sensitive, so a capitalised key
      // would be a different key.
      for (char c : row.keys[i].key) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << row.name;
    }
  }
  EXPECT_EQ(tasks, 8u);
  std::set<std::string_view> task_names;
  for (const CommandRow& row : kCommandTable) {
    if (row.runs == Runs::task) task_names.insert(row.name);
  }
  // The exact set of task names is fixed, not just their count of eight.
  EXPECT_EQ(task_names,
            (std::set<std::string_view>{"set_selection", "get_preview", "apply", "verify", "measure_preview",
                                        "autotest_close_main", "autotest_close_window", "autotest_system_quit"}));
}

TEST(CommandTable, EveryNameDispatchesAndNoOtherSpellingDoes) {
  for (const CommandRow& row : kCommandTable) {
    EXPECT_TRUE(dispatcher().knows(row.name)) << row.name;
    std::string shouted(row.name);
    // Capitalising only the first letter, and below adding a trailing space, checks that lookup
    // matches the whole name exactly.
    shouted[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted[0])));
    EXPECT_FALSE(dispatcher().knows(shouted)) << shouted;
    EXPECT_FALSE(dispatcher().knows(std::string(row.name) + " ")) << row.name;
  }
  LastingApp app = lasting_app();
  for (const char* name : {"make_master", "go_to_step", "Readout"}) {
    // Unknown names are refused with a sentence containing "not found", whatever arguments come
    // with them.
    const Answer answer = dispatcher().answer(app.handle, name, json{{"step", "processing"}});
    EXPECT_NE(refusal_of(answer).find("not found"), std::string::npos) << name;
  }
}

// Each key of each row is taken as the row says: a required key left out, and any key of the wrong kind,
// refuse the call naming that key and the command before the body runs; the right kinds reach the body.
TEST(CommandTable, EachCommandTakesItsKeysAsItsRowSays) {
  LastingApp app = lasting_app();
  for (const CommandRow& row : kCommandTable) {
    SCOPED_TRACE(std::string(row.name));
    const json right = right_arguments(row);
    for (std::size_t i = 0; i < row.key_count; ++i) {
      const std::string key(row.keys[i].key);
      // Only this key is spoilt; every other key keeps its accepted value, so the refusal must
      // name this key.
      json wrong = right;
      wrong[key] = wrong_value(row.keys[i].kind);
      const std::string wrong_refusal = refusal_of(dispatcher().answer(app.handle, row.name, wrong));
      // rfind from position 0 returns 0 exactly when the refusal starts with this prefix; the text
      // after the colon depends on the kind and is not compared.
      EXPECT_EQ(wrong_refusal.rfind(fmt::format("invalid args `{}` for command `{}`: ", key, row.name), 0), 0u)
          << wrong_refusal;

      json missing = right;
      missing.erase(key);
      const std::string missing_refusal = refusal_of(dispatcher().answer(app.handle, row.name, missing));
      // An optional key left out must not cause an argument refusal; the body may still refuse for
      // its own reasons, and that is allowed.
      if (optional_kind(row.keys[i].kind)) {
        EXPECT_FALSE(argument_refusal(missing_refusal)) << missing_refusal;
      } else {
        // A required key left out gives this exact sentence, which, unlike the wrong-kind refusal,
        // has no backticks.
        EXPECT_EQ(missing_refusal, fmt::format("command {} missing required key {}", row.name, key));
      }
    }
    json extra = right;
    // Unknown keys are ignored rather than refused.
    extra["not_a_key"] = 1;
    const std::string refusal = refusal_of(dispatcher().answer(app.handle, row.name, extra));
    EXPECT_FALSE(argument_refusal(refusal)) << refusal;
  }
}

TEST(CommandTable, ATaskAnswersWhenItsWorkEndsAndAQuickCallMayBeAnsweredFirst) {
  LastingApp app = lasting_app();
  // Kept alive by the reply, which the pool may still be running when the test has its answer.
  auto previewed = std::make_shared<std::promise<Answer>>();
  std::future<Answer> preview_answer = previewed->get_future();
  {
    // The task's work takes the lock first thing, so it cannot end while the test holds it.
    auto guard = app.state.lock();
    // dispatch returning true means the name was known; for a task, the reply is called later from
    // the pool.
    ASSERT_TRUE(dispatcher().dispatch(app.handle, "get_preview", json::object(),
                                      [previewed](Answer answer) { previewed->set_value(std::move(answer)); }));
    std::optional<Answer> quick;
    // js_log is not a task, so its reply is called before dispatch returns, even while the lock is
    // held; that is what makes capturing quick by reference sound here.
    ASSERT_TRUE(
        dispatcher().dispatch(app.handle, "js_log", json{{"line", "x"}}, [&quick](Answer answer) { quick = answer; }));
    EXPECT_TRUE(quick.has_value());
    // A zero-length wait that times out shows the task has not answered while the lock is held.
    EXPECT_EQ(preview_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  // Releasing the guard lets the task run; with no track loaded it refuses with "no file", and get
  // blocks until that answer arrives.
  EXPECT_EQ(refusal_of(preview_answer.get()), "no file");
}

TEST(CommandTable, ATasksArgumentRefusalIsAnsweredAtOnce) {
  LastingApp app = lasting_app();
  std::optional<Answer> answer;
  // seq is left out on purpose.
  ASSERT_TRUE(dispatcher().dispatch(app.handle, "set_selection", json{{"start", 0}, {"end", 1}},
                                    [&answer](Answer given) { answer = std::move(given); }));
  // The refusal arrives before dispatch returns, without waiting for the pool.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(refusal_of(*answer), "command set_selection missing required key seq");
  auto guard = app.state.lock();
  // The counter is still 0, so the body never ran.
  EXPECT_EQ(guard->selection_seq, 0u);
}

// The preview commands through the table, on a loaded track: verify answers its record as JSON, the
// preview its block as bytes, and set_attenuate its pair.
TEST(CommandTable, ThePreviewCommandsAnswerTheirKinds) {
  const test::MadeTrack& made = test::streaming_track();
  LastingApp app = lasting_app(test::loaded_model(made, made.whole, test::own_plan(made), {1000, 23050}));
  const Answer verified = dispatcher().answer(app.handle, "verify", json::object());
  ASSERT_TRUE(std::holds_alternative<JsonText>(verified)) << refusal_of(verified);
  const json record = json::parse(std::get<JsonText>(verified).text);
  EXPECT_EQ(record["identical"], true);
  EXPECT_EQ(record["frames"], 22050);
  EXPECT_TRUE(record["max_diff_dbfs"].is_null());

  const Answer block = dispatcher().answer(app.handle, "get_preview", json::object());
  ASSERT_TRUE(std::holds_alternative<Bytes>(block)) << refusal_of(block);
  // Worked out, 32 + 2 × 2 × 22050 × 4 = 32 + 352,800 = 352,832 bytes.
  EXPECT_EQ(std::get<Bytes>(block).size(), 32u + 2u * 2u * 22050u * 4u);

  const Answer pair = dispatcher().answer(app.handle, "set_attenuate", json{{"on", false}});
  ASSERT_TRUE(std::holds_alternative<JsonText>(pair));
  // With attenuation off, the pair is written as a JSON array of two zeros.
  EXPECT_EQ(std::get<JsonText>(pair).text, "[0,0]");
  // An integer is not a flag; the refusal names the key and the command, then describes the value
  // found.
  EXPECT_EQ(refusal_of(dispatcher().answer(app.handle, "set_attenuate", json{{"on", 1}})),
            "invalid args `on` for command `set_attenuate`: invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace morva

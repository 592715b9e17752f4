#pragma once
// Every command the pages may send, as data: its name, the keys it takes in the order they are taken
// with the kind of each, the injected arguments its body takes, the kind of its answer, and whether it
// runs to its end inside the call or as a task of the run time. The dispatcher is built from this table:
// a body is bound to its row, the row's keys are taken for it, and the compiler checks that the body
// takes the row's kinds and answers the row's answer kind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/requests.hpp"
#include "app/commands/runtime.hpp"

namespace morva {

enum class ArgumentKind : std::uint8_t {
  text,
  optional_text,
  whole_number,
  optional_whole_number,
  optional_small_integer,
  number,
  flag,
  texts,
  controls,        // record ControlsJson
  metadata,        // record MetadataJson
  export_request,  // record ExportJson
};

enum class AnswerKind : std::uint8_t { nothing, text, flag, whole_number, number, pair, texts, record, binary };

enum class Runs : std::uint8_t { quick, task };

// The arguments the shell supplies rather than the page.
enum Injected : std::uint8_t { kInjectsNone = 0, kInjectsApp = 1, kInjectsState = 2 };

struct CommandKey {
  std::string_view key;
  ArgumentKind kind = ArgumentKind::text;
};

inline constexpr std::size_t kMostCommandKeys = 3;

struct CommandRow {
  std::string_view name;
  std::array<CommandKey, kMostCommandKeys> keys{};
  std::size_t key_count = 0;
  std::uint8_t injected = kInjectsNone;
  AnswerKind answer = AnswerKind::nothing;
  Runs runs = Runs::quick;
};

constexpr CommandRow command_row(std::string_view name, std::uint8_t injected, AnswerKind answer, Runs runs,
                                 std::initializer_list<CommandKey> keys = {}) {
  CommandRow row{
      .name = name, .keys = {}, .key_count = keys.size(), .injected = injected, .answer = answer, .runs = runs};
  std::size_t i = 0;
  for (const CommandKey& key : keys) row.keys[i++] = key;
  return row;
}

namespace table_words {
using enum ArgumentKind;
inline constexpr std::uint8_t app = kInjectsApp;
inline constexpr std::uint8_t state = kInjectsState;
inline constexpr std::uint8_t both = kInjectsApp | kInjectsState;
inline constexpr std::uint8_t none = kInjectsNone;
inline constexpr Runs quick = Runs::quick;
inline constexpr Runs task = Runs::task;
inline constexpr AnswerKind nothing = AnswerKind::nothing;
inline constexpr AnswerKind text_answer = AnswerKind::text;
inline constexpr AnswerKind flag_answer = AnswerKind::flag;
inline constexpr AnswerKind whole_answer = AnswerKind::whole_number;
inline constexpr AnswerKind number_answer = AnswerKind::number;
inline constexpr AnswerKind pair_answer = AnswerKind::pair;
inline constexpr AnswerKind texts_answer = AnswerKind::texts;
inline constexpr AnswerKind record = AnswerKind::record;
inline constexpr AnswerKind binary = AnswerKind::binary;
}  // namespace table_words

// clang-format off
inline constexpr auto kCommandTable = [] {
  using namespace table_words;
  return std::array{
      // State
      command_row("readout", state, record, quick),
      // Track list
      command_row("add_tracks", app, nothing, quick, {{"paths", texts}}),
      command_row("open_file", app, nothing, quick, {{"path", text}}),
      command_row("remove_flagged", both, nothing, quick, {{"index", whole_number}}),
      command_row("remove_track", both, nothing, quick, {{"index", whole_number}}),
      command_row("move_track", both, nothing, quick, {{"from", whole_number}, {"to", whole_number}}),
      command_row("focus_track", app, nothing, quick, {{"index", whole_number}}),
      command_row("set_track_field", both, nothing, quick,
                  {{"index", whole_number}, {"field", text}, {"value", text}}),
      command_row("use_suggested_titles", both, nothing, quick),
      // Target
      command_row("set_profile", both, nothing, quick, {{"name", text}}),
      command_row("set_reference", both, nothing, quick, {{"path", optional_text}}),
      command_row("set_target_mode", both, nothing, quick, {{"mode", text}}),
      // Preview and tone
      command_row("set_selection", app, nothing, task,
                  {{"start", whole_number}, {"end", whole_number}, {"seq", whole_number}}),
      command_row("get_preview", app, binary, task),
      command_row("apply", app, binary, task, {{"controls", controls}}),
      command_row("verify", app, record, task),
      command_row("measure_preview", app, record, task),
      command_row("set_attenuate", both, pair_answer, quick, {{"on", flag}}),
      command_row("reset_adjustments", both, nothing, quick),
      // Making and export
      command_row("make_release", both, nothing, quick),
      command_row("stop_release", both, record, quick),
      command_row("release_export_names", state, record, quick,
                  {{"rows", texts}, {"containers", texts}, {"mp3", flag}}),
      command_row("export_release", both, nothing, quick, {{"request", export_request}}),
      command_row("show_exported_folder", state, text_answer, quick),
      // Release data
      command_row("set_metadata", both, nothing, quick, {{"metadata", metadata}}),
      command_row("set_cover", both, text_answer, quick, {{"path", text}}),
      command_row("clear_cover", both, nothing, quick),
      command_row("set_release_folder", both, nothing, quick, {{"name", text}}),
      // Settings
      command_row("get_jobs", state, record, quick),
      command_row("set_jobs", state, nothing, quick, {{"jobs", optional_whole_number}}),
      command_row("get_theme", state, text_answer, quick),
      command_row("set_theme", both, nothing, quick, {{"theme", text}}),
      // Shell
      command_row("about_info", app, record, quick),
      command_row("open_settings", app, nothing, quick),
      command_row("open_link", none, text_answer, quick, {{"which", text}}),
      command_row("copy_text", none, whole_answer, quick, {{"text", text}}),
      command_row("js_log", none, nothing, quick, {{"line", text}}),
      command_row("page_size", app, pair_answer, quick, {{"width", number}, {"height", number}}),
      command_row("quit", app, nothing, quick, {{"code", optional_small_integer}}),
      // Self-test
      command_row("clear_exported", none, whole_answer, quick, {{"dir", text}}),
      command_row("autotest_snapshot", app, record, quick,
                  {{"state", text}, {"html", text}, {"theme", optional_text}}),
      command_row("autotest_menu_log", app, nothing, quick),
      command_row("autotest_menu_view", app, nothing, quick, {{"id", text}}),
      command_row("autotest_list_dir", none, texts_answer, quick, {{"dir", text}}),
      command_row("autotest_read_text", none, text_answer, quick, {{"path", text}}),
      command_row("autotest_clipboard", none, text_answer, quick),
      command_row("autotest_hide_main", app, nothing, quick),
      command_row("autotest_main_visible", app, flag_answer, quick),
      command_row("autotest_window_size", app, nothing, quick, {{"width", number}, {"height", number}}),
      command_row("autotest_read_delay", app, nothing, quick, {{"ms", whole_number}}),
      command_row("autotest_audio_seconds", none, number_answer, quick, {{"path", text}}),
      command_row("autotest_quit_question", app, record, quick),
      command_row("autotest_make_unfinished", none, nothing, quick, {{"dir", text}}),
      command_row("autotest_settings_file", app, record, quick),
      command_row("autotest_close_main", app, nothing, task),
      command_row("autotest_close_window", app, record, task, {{"label", text}}),
      command_row("autotest_system_quit", app, record, task),
  };
}();
// clang-format on

// The row of `name`; a name that is not in the table does not compile where a constant is needed.
consteval std::size_t command_row_of(std::string_view name) {
  for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
    if (kCommandTable[i].name == name) return i;
  }
  throw "not a command of the table";
}

// Takes one argument of any kind and drops its value: the refusal it would give, or none.
std::optional<std::string> check_argument(const Arguments& args, const CommandKey& key);

// A record's outcome as the JSON the page receives, written by `write`.
template <class Record>
std::expected<JsonText, std::string> record_answer(std::expected<Record, std::string> outcome,
                                                   std::string (*write)(const Record&)) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return JsonText{write(*outcome)};
}

// --- Binding a body to its row ----------------------------------------------------------------------------

namespace table_detail {

template <ArgumentKind Kind>
auto take_kind(const Arguments& args, std::string_view key) {
  using enum ArgumentKind;
  if constexpr (Kind == text)
    return args.text(key);
  else if constexpr (Kind == optional_text)
    return args.optional_text(key);
  else if constexpr (Kind == whole_number)
    return args.whole_number(key);
  else if constexpr (Kind == optional_whole_number)
    return args.optional_whole_number(key);
  else if constexpr (Kind == optional_small_integer)
    return args.optional_small_integer(key);
  else if constexpr (Kind == number)
    return args.number(key);
  else if constexpr (Kind == flag)
    return args.flag(key);
  else if constexpr (Kind == texts)
    return args.texts(key);
  else if constexpr (Kind == controls)
    return args.take(key, &read_controls);
  else if constexpr (Kind == metadata)
    return args.take(key, &read_metadata);
  else
    return args.take(key, &read_export);
}

template <std::size_t Row, std::size_t Index>
struct KeyTake {
  auto operator()(const Arguments& args) const {
    constexpr CommandKey key = kCommandTable[Row].keys[Index];
    return take_kind<key.kind>(args, key.key);
  }
};

template <class T>
inline constexpr bool kIsExpected = false;
template <class T>
inline constexpr bool kIsExpected<std::expected<T, std::string>> = true;

template <class T>
constexpr AnswerKind answer_kind_of() {
  if constexpr (std::is_void_v<T>)
    return AnswerKind::nothing;
  else if constexpr (std::is_same_v<T, std::string>)
    return AnswerKind::text;
  else if constexpr (std::is_same_v<T, bool>)
    return AnswerKind::flag;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return AnswerKind::whole_number;
  else if constexpr (std::is_same_v<T, double>)
    return AnswerKind::number;
  else if constexpr (std::is_same_v<T, std::pair<double, double>>)
    return AnswerKind::pair;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return AnswerKind::texts;
  else if constexpr (std::is_same_v<T, JsonText>)
    return AnswerKind::record;
  else
    return AnswerKind::binary;
}

template <std::size_t Row, class Body, std::size_t... Index>
void check_body(std::index_sequence<Index...>) {
  using Outcome =
      std::invoke_result_t<Body&, const AppHandle&,
                           typename std::invoke_result_t<KeyTake<Row, Index>, const Arguments&>::value_type...>;
  static_assert(kIsExpected<Outcome>, "a body answers std::expected<T, std::string>");
  static_assert(answer_kind_of<typename Outcome::value_type>() == kCommandTable[Row].answer,
                "the body's answer is not the kind its row gives");
}

}  // namespace table_detail

// The quick command of row `Row`: `body(app, values...)` with the row's keys taken in order.
template <std::size_t Row, class Body>
void bind_quick(Dispatcher& dispatcher, Body body) {
  static_assert(kCommandTable[Row].runs == Runs::quick);
  constexpr auto keys = std::make_index_sequence<kCommandTable[Row].key_count>{};
  table_detail::check_body<Row, Body>(keys);
  [&]<std::size_t... Index>(std::index_sequence<Index...>) {
    dispatcher.add(std::string(kCommandTable[Row].name),
                   with_arguments(std::move(body), table_detail::KeyTake<Row, Index>{}...));
  }
  (keys);
}

// The task of row `Row`: its keys are taken during the call; `work(app, values...)` runs on the run
// time's blocking pool and answers when it ends. A panic in the work answers the run time's sentence.
template <std::size_t Row, class Work>
void bind_task(Dispatcher& dispatcher, Work work) {
  static_assert(kCommandTable[Row].runs == Runs::task);
  constexpr auto keys = std::make_index_sequence<kCommandTable[Row].key_count>{};
  table_detail::check_body<Row, Work>(keys);
  [&]<std::size_t... Index>(std::index_sequence<Index...>) {
    dispatcher.add_task(std::string(kCommandTable[Row].name),
                        [work = std::move(work)](const AppHandle& app, const Arguments& args, Reply reply) {
                          // Taking the values is a body of its own: its refusal answers the call at once.
                          CommandBody start = with_arguments(
                              [&](const AppHandle& handle, auto... values) -> std::expected<void, std::string> {
                                run_task(
                                    kCommandTable[Row].name,
                                    [work, handle, reply, ... values = std::move(values)]() mutable {
                                      reply(to_answer(work(handle, std::move(values)...)));
                                    },
                                    [reply](std::string sentence) { reply(answer_refusal(std::move(sentence))); });
                                return {};
                              },
                              table_detail::KeyTake<Row, Index>{}...);
                          Answer taken = start(app, args);
                          if (std::holds_alternative<CommandError>(taken)) reply(std::move(taken));
                        });
  }
  (keys);
}

}  // namespace morva

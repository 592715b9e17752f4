/*
 * Binds the self-test commands to the dispatcher. Most go through `bind_in_self_test`, which
 * checks `self_test_mode` on every call, not once at binding, and answers the row's refusal when
 * the mode is off. Three commands bind without that wrapper: `autotest_read_delay` checks its mode
 * in its own body, and `autotest_quit_question` answers in every mode. The three window-closing
 * legs go through `bind_task` and pass their reports to `record_answer` with a JSON function each.
 */
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/commands/command_table.hpp"
#include "app/commands/commands.hpp"
#include "app/selftest/close_legs.hpp"
#include "app/selftest/selftest_commands.hpp"
#include "app/selftest/switches.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/quit.hpp"

namespace morva {
namespace {

// The quick command of row `Row`, answering its refusal sentence and changing nothing unless the
// self-test mode is on (MORVA_AUTOTEST present).
template <std::size_t Row, class Body>
void bind_in_self_test(Dispatcher& d, Body body) {
  // The wrapper declares the body's own return type, so the refusal built with std::unexpected
  // converts into whatever expected type that body answers.
  bind_quick<Row>(d, [body](const AppHandle& app, const auto&... values) -> decltype(body(app, values...)) {
    // The refusal sentence is looked up by the row's name in kCommandTable, so it names the
    // command that was refused.
    if (!self_test_mode()) return std::unexpected(std::string{*self_test_refusal(kCommandTable[Row].name)});
    return body(app, values...);
  });
}

}  // namespace

void bind_selftest_commands(Dispatcher& d) {
  bind_in_self_test<command_row_of("clear_exported")>(
      d, [](const AppHandle&, const std::string& dir) { return clear_exported(dir); });
  bind_in_self_test<command_row_of("autotest_menu_log")>(d, [](const AppHandle& app) {
    toggle_log(app);
    return std::expected<void, std::string>{};
  });
  bind_in_self_test<command_row_of("autotest_menu_view")>(
      d, [](const AppHandle& app, const std::string& id) { return autotest_menu_view(app, id); });
  bind_in_self_test<command_row_of("autotest_list_dir")>(
      d, [](const AppHandle&, const std::string& dir) { return autotest_list_dir(dir); });
  bind_in_self_test<command_row_of("autotest_read_text")>(
      d, [](const AppHandle&, const std::string& path) { return autotest_read_text(path); });
  bind_in_self_test<command_row_of("autotest_clipboard")>(d,
                                                          [](const AppHandle& app) { return autotest_clipboard(app); });
  bind_in_self_test<command_row_of("autotest_hide_main")>(d,
                                                          [](const AppHandle& app) { return autotest_hide_main(app); });
  bind_in_self_test<command_row_of("autotest_main_visible")>(
      d, [](const AppHandle& app) { return autotest_main_visible(app); });
  bind_in_self_test<command_row_of("autotest_window_size")>(
      d, [](const AppHandle& app, double width, double height) { return autotest_window_size(app, width, height); });
  // Its mode is tested under the state lock, inside the body.
  bind_quick<command_row_of("autotest_read_delay")>(
      d, [](const AppHandle& app, std::uint64_t ms) { return autotest_read_delay(app, ms); });
  bind_in_self_test<command_row_of("autotest_audio_seconds")>(
      d, [](const AppHandle&, const std::string& path) { return autotest_audio_seconds(path); });
  bind_in_self_test<command_row_of("autotest_make_unfinished")>(
      d, [](const AppHandle&, const std::string& dir) { return autotest_make_unfinished(dir); });
  bind_in_self_test<command_row_of("autotest_settings_file")>(d, [](const AppHandle& app) {
    const SettingsFileReport report = autotest_settings_file(app);
    // A report with no path gives a JSON null for "path", so the answer always has all three keys.
    const nlohmann::json answer{{"path", report.path ? nlohmann::json(*report.path) : nlohmann::json(nullptr)},
                                {"in_memory", report.in_memory},
                                {"inside", report.inside}};
    // The object is dumped to text once here, and that text is the command's whole answer.
    return std::expected<JsonText, std::string>(JsonText{answer.dump()});
  });
  // The legs that end windows: each tests its own switch, then waits on the run time's blocking pool.
  bind_task<command_row_of("autotest_close_main")>(d, [](const AppHandle& app) { return autotest_close_main(app); });
  // The report and close_window_report_json go to record_answer together, as the other two legs do
  // with their own report functions.
  bind_task<command_row_of("autotest_close_window")>(d, [](const AppHandle& app, const std::string& label) {
    return record_answer(autotest_close_window(app, label), close_window_report_json);
  });
  bind_task<command_row_of("autotest_system_quit")>(
      d, [](const AppHandle& app) { return record_answer(autotest_system_quit(app), system_quit_report_json); });
  // Answers in every mode.
  bind_quick<command_row_of("autotest_quit_question")>(d, [](const AppHandle& app) {
    // It reads the quit question's report from the app state directly, with no mode check.
    return std::expected<JsonText, std::string>(JsonText{quit_question_report_json(quit_question_report(*app.state))});
  });
}

}  // namespace morva

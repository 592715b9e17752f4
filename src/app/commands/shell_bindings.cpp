/*
 * Binds the shell's quick commands to the dispatcher. Each lambda forwards its arguments to a
 * shell function and returns that function's answer. `about_info` and `js_log` are the exceptions:
 * the first serializes the about info to JSON text, and the second always answers success.
 */
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/commands/command_table.hpp"
#include "app/commands/commands.hpp"
#include "app/shell/page_log.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/shell/small_windows.hpp"

namespace morva {

void bind_shell_commands(Dispatcher& d) {
  // The app handle goes unused here: the about info does not depend on the window.
  bind_quick<command_row_of("about_info")>(d, [](const AppHandle&) {
    return std::expected<JsonText, std::string>(JsonText{about_info_json(about_info())});
  });
  bind_quick<command_row_of("open_settings")>(d, [](const AppHandle& app) { return open_settings(app); });
  bind_quick<command_row_of("open_link")>(
      d, [](const AppHandle& app, const std::string& which) { return open_link(app, which); });
  bind_quick<command_row_of("copy_text")>(
      d, [](const AppHandle& app, const std::string& text) { return copy_text(app, text); });
  bind_quick<command_row_of("js_log")>(d, [](const AppHandle&, const std::string& line) {
    js_log(line);
    return std::expected<void, std::string>{};
  });
  bind_quick<command_row_of("page_size")>(
      d, [](const AppHandle& app, double width, double height) { return page_size(app, width, height); });
  // The quit code is optional, so the page can quit without giving one.
  bind_quick<command_row_of("quit")>(
      d, [](const AppHandle& app, std::optional<std::int32_t> code) { return quit(app, code); });
}

}  // namespace morva

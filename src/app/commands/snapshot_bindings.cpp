/*
 * Binds the `autotest_snapshot` command: the state, the html and an optional theme go to
 * `autotest_snapshot`, and the result goes to record_answer with snapshot_info_json.
 */
#include <expected>
#include <optional>
#include <string>

#include "app/commands/command_table.hpp"
#include "app/commands/commands.hpp"
#include "app/selftest/snapshot.hpp"

namespace morva {

void bind_snapshot_command(Dispatcher& d) {
  bind_quick<command_row_of("autotest_snapshot")>(
      d, [](const AppHandle& app, const std::string& state, const std::string& html,
            const std::optional<std::string>& theme) {
        return record_answer(autotest_snapshot(app, state, html, theme), snapshot_info_json);
      });
}

}  // namespace morva

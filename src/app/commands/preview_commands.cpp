#include <cstdint>
#include <expected>
#include <string>

#include "app/commands/command_table.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/requests.hpp"
#include "app/jobs/apply.hpp"
#include "app/jobs/preview_block.hpp"

namespace morva {
namespace {

consteval std::size_t at(std::string_view name) { return command_row_of(name); }

Adjustments adjustments_of(const ControlsJson& controls) {
  return Adjustments{.loudness_db = controls.loudness_db,
                     .low_db = controls.low_db,
                     .mid_db = controls.mid_db,
                     .high_db = controls.high_db,
                     .amount = controls.amount};
}

}  // namespace

void bind_preview_commands(Dispatcher& d) {
  bind_task<at("get_preview")>(d, [](const AppHandle& app) { return restore_snapshot(*app.state); });
  bind_task<at("apply")>(d, [](const AppHandle& app, const ControlsJson& controls) {
    return apply_controls(app, adjustments_of(controls));
  });
}

}  // namespace morva

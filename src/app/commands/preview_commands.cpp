/*
 * Registers the preview commands on a dispatcher: five tasks (selection, preview, apply, verify,
 * measurement) and two quick commands (attenuation and resetting adjustments). Each binding names
 * its command row and gives a lambda over typed values. The lambdas forward to job and state
 * functions and turn record results into answers through record_answer with the matching JSON
 * writer.
 */
#include <cstdint>
#include <expected>
#include <string>

#include "app/commands/command_table.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/requests.hpp"
#include "app/commands/selection_task.hpp"
#include "app/jobs/apply.hpp"
#include "app/jobs/preview_block.hpp"
#include "app/jobs/selection.hpp"
#include "app/state/snapshot.hpp"

namespace morva {
namespace {

Adjustments adjustments_of(const ControlsJson& controls) {
  // Copies the five control values field by field; apply's record type and the job's Adjustments
  // are separate types.
  return Adjustments{.loudness_db = controls.loudness_db,
                     .low_db = controls.low_db,
                     .mid_db = controls.mid_db,
                     .high_db = controls.high_db,
                     .amount = controls.amount};
}

}  // namespace

void bind_preview_commands(Dispatcher& d) {
  bind_task<command_row_of("set_selection")>(
      d, [](const AppHandle& app, std::uint64_t start, std::uint64_t end, std::uint64_t seq) {
        return set_selection(app, start, end, seq, read_selection_part);
      });
  bind_task<command_row_of("get_preview")>(d, [](const AppHandle& app) { return restore_snapshot(*app.state); });
  bind_task<command_row_of("apply")>(d, [](const AppHandle& app, const ControlsJson& controls) {
    return apply_controls(app, adjustments_of(controls));
  });
  bind_task<command_row_of("verify")>(d, [](const AppHandle& app) {
    auto verified = verify_selection(*app.state);
    // A refused check may have failed its track: the views hear of it with the answer.
    if (!verified) emit_readout(app);
    return record_answer(std::move(verified), verify_result_json);
  });
  bind_task<command_row_of("measure_preview")>(
      d, [](const AppHandle& app) { return record_answer(measure_selection(*app.state), preview_measure_json); });
  bind_quick<command_row_of("set_attenuate")>(d, [](const AppHandle& app, bool on) {
    // set_attenuate's result is wrapped in std::expected with a pair of doubles as the value, so
    // this body has the same result shape as the others.
    return std::expected<std::pair<double, double>, std::string>(set_attenuate(app, on));
  });
  bind_quick<command_row_of("reset_adjustments")>(d, [](const AppHandle& app) -> std::expected<void, std::string> {
    reset_adjustments(app);
    // An empty std::expected<void, std::string> is a success that carries no value.
    return {};
  });
}

}  // namespace morva

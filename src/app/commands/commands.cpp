/*
 * Builds the dispatcher from the command table. Each row with a body here is bound by bind_quick,
 * whose compile-time checks tie the body's parameters and answer type to the row; the preview,
 * shell and self-test rows are bound by their own functions. The track-list bodies change the
 * model through change_then_emit, and two of them then start a load. Once all binding is done,
 * every row still unknown to the dispatcher gets a body that takes the row's keys in order and
 * then refuses, so each row of the table answers.
 */
#include "app/commands/commands.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_table.hpp"
#include "app/commands/requests.hpp"
#include "app/engine/tracks_at_a_time.hpp"
#include "app/jobs/export_request.hpp"
#include "app/jobs/make.hpp"
#include "app/state/add_tracks.hpp"
#include "app/state/load_hook.hpp"
#include "app/state/release_data.hpp"
#include "app/state/settings_file.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "app/state/target_choice.hpp"
#include "app/state/track_list.hpp"

namespace morva {
namespace {

using Done = std::expected<void, std::string>;

// Adapts setters that answer an optional refusal to the Done outcome that bind_quick requires. An
// empty optional means success.
Done refusal_or_done(std::optional<std::string> refusal) {
  if (refusal) return std::unexpected(std::move(*refusal));
  return {};
}

// --- Track list -----------------------------------------------------------------------------------------

Done remove_track_command(const AppHandle& app, std::uint64_t index) {
  // The outcome nests an optional inside an expected. The error is the refusal; a present inner
  // value is the index of a track to load once the removal is done, and an absent one means
  // nothing to load.
  auto due = change_then_emit(app, [&](Model& model, const ListSummary& summary) {
    return remove_track(model, summary, static_cast<std::size_t>(index));
  });
  if (!due) return std::unexpected(std::move(due.error()));
  // The load's outcome becomes the command's outcome, so a failed load refuses the removal call
  // even though the removal itself succeeded.
  if (*due) return start_load(app, **due);
  return {};
}

Done move_track_command(const AppHandle& app, std::uint64_t from, std::uint64_t to) {
  return change_then_emit(app, [&](Model& model, const ListSummary& summary) {
    return move_track(model, summary, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  });
}

Done focus_track_command(const AppHandle& app, std::uint64_t index) {
  // The state lock lives only inside this lambda, so it is released before start_load runs. A
  // sentence from focus_track refuses the command and no load starts.
  std::optional<std::string> busy = [&] {
    auto guard = app.state->lock();
    return focus_track(summarise_list(*guard));
  }();
  if (busy) return std::unexpected(std::move(*busy));
  return start_load(app, static_cast<std::size_t>(index));
}

Done set_track_field_command(const AppHandle& app, std::uint64_t index, const std::string& field,
                             const std::string& value) {
  // set_track_field's own outcome is returned through change_then_emit. The list summary is not
  // needed for this change.
  return change_then_emit(app, [&](Model& model, const ListSummary&) {
    return set_track_field(model, static_cast<std::size_t>(index), field, value);
  });
}

Done use_suggested_titles_command(const AppHandle& app) {
  // use_suggested_titles cannot refuse, so the change always succeeds, and only change_then_emit's
  // own outcome can fail the command.
  return change_then_emit(app, [](Model& model, const ListSummary&) -> Done {
    use_suggested_titles(model);
    return {};
  });
}

// --- Rows without a body here -----------------------------------------------------------------------------

std::string not_available(std::string_view name) {
  return fmt::format("the {} command is not available in this build", name);
}

// Gives a row without a body a command of the same run kind. Its keys are checked first, in row
// order, with the same takes the real command uses. A malformed argument therefore gets the usual
// refusal, and only a well-formed call gets the not-available sentence.
void bind_unavailable(Dispatcher& dispatcher, const CommandRow& row) {
  // refuse always returns a sentence: the first key's refusal or not_available. This is why both
  // callers dereference it without a test. row refers into kCommandTable, which has static
  // storage.
  auto refuse = [&row](const Arguments& args) -> std::optional<std::string> {
    for (std::size_t i = 0; i < row.key_count; ++i) {
      if (auto refusal = check_argument(args, row.keys[i])) return refusal;
    }
    return not_available(row.name);
  };
  // Quick rows answer within the call. Task rows answer through reply at once, and no work is
  // started.
  if (row.runs == Runs::quick) {
    dispatcher.add(std::string(row.name),
                   [refuse](const AppHandle&, const Arguments& args) { return answer_refusal(*refuse(args)); });
  } else {
    dispatcher.add_task(std::string(row.name), [refuse](const AppHandle&, const Arguments& args, Reply reply) {
      reply(answer_refusal(*refuse(args)));
    });
  }
}

}  // namespace

Dispatcher make_command_dispatcher() {
  Dispatcher d;
  // State
  bind_quick<command_row_of("readout")>(d, [](const AppHandle& app) {
    // The readout is written straight from the shared state.
    return std::expected<JsonText, std::string>(JsonText{readout_answer(*app.state)});
  });
  // Track list
  bind_quick<command_row_of("add_tracks")>(
      d, [](const AppHandle& app, const std::vector<std::string>& paths) { return add_tracks(app, paths); });
  bind_quick<command_row_of("open_file")>(
      d, [](const AppHandle& app, const std::string& path) { return open_file(app, path); });
  // The page's 64-bit index is narrowed to size_t before it reaches remove_flagged.
  bind_quick<command_row_of("remove_flagged")>(d, [](const AppHandle& app, std::uint64_t index) {
    return remove_flagged(app, static_cast<std::size_t>(index));
  });
  bind_quick<command_row_of("remove_track")>(d, remove_track_command);
  bind_quick<command_row_of("move_track")>(d, move_track_command);
  bind_quick<command_row_of("focus_track")>(d, focus_track_command);
  bind_quick<command_row_of("set_track_field")>(d, set_track_field_command);
  bind_quick<command_row_of("use_suggested_titles")>(d, use_suggested_titles_command);
  // Target
  bind_quick<command_row_of("set_profile")>(
      d, [](const AppHandle& app, const std::string& name) { return set_profile(app, name); });
  bind_quick<command_row_of("set_reference")>(
      d, [](const AppHandle& app, const std::optional<std::string>& path) { return set_reference(app, path); });
  bind_quick<command_row_of("set_target_mode")>(
      d, [](const AppHandle& app, const std::string& mode) { return set_target_mode(app, mode); });
  // Preview and tone
  bind_preview_commands(d);
  // Making and export
  bind_quick<command_row_of("make_release")>(d, [](const AppHandle& app) { return make_release(app); });
  // stop_release's result is written as JSON so it matches the row's record answer.
  bind_quick<command_row_of("stop_release")>(d, [](const AppHandle& app) {
    return std::expected<JsonText, std::string>(JsonText{stop_answer_json(stop_release(app))});
  });
  bind_quick<command_row_of("release_export_names")>(d, [](const AppHandle& app, const std::vector<std::string>& rows,
                                                           const std::vector<std::string>& containers, bool mp3) {
    // record_answer passes a refusal through unchanged and writes a success with
    // export_names_json.
    return record_answer(release_export_names(*app.state, rows, containers, mp3), export_names_json);
  });
  bind_quick<command_row_of("export_release")>(
      d, [](const AppHandle& app, const ExportJson& request) { return export_release(app, request); });
  bind_quick<command_row_of("show_exported_folder")>(
      d, [](const AppHandle& app) { return show_exported_folder(*app.state); });
  // Release data
  bind_quick<command_row_of("set_metadata")>(d, [](const AppHandle& app, const MetadataJson& metadata) -> Done {
    // set_metadata and clear_cover answer nothing, so these bodies always succeed.
    set_metadata(app, metadata);
    return {};
  });
  bind_quick<command_row_of("set_cover")>(
      d, [](const AppHandle& app, const std::string& path) { return set_cover(app, path); });
  bind_quick<command_row_of("clear_cover")>(d, [](const AppHandle& app) -> Done {
    clear_cover(app);
    return {};
  });
  bind_quick<command_row_of("set_release_folder")>(
      d, [](const AppHandle& app, const std::string& name) { return set_release_folder(app, name); });
  // Settings
  bind_quick<command_row_of("get_jobs")>(d, [](const AppHandle& app) {
    // The core count and the environment value are read before the lock is taken, so the lock
    // covers only get_jobs on the state.
    const std::uint64_t cores = available_cores();
    const std::optional<std::uint64_t> env = jobs_from_env();
    auto guard = app.state->lock();
    return std::expected<JsonText, std::string>(JsonText{jobs_info_json(get_jobs(*guard, cores, env))});
  });
  bind_quick<command_row_of("set_jobs")>(d, [](const AppHandle& app, std::optional<std::uint64_t> jobs) {
    // The environment value is read on every call and handed to set_jobs along with the page's
    // value. An absent jobs value is passed on as is.
    return refusal_or_done(set_jobs(app, jobs, jobs_from_env()));
  });
  bind_quick<command_row_of("get_theme")>(d, [](const AppHandle& app) {
    // The theme is read under the state lock, and the string becomes the row's text answer.
    auto guard = app.state->lock();
    return std::expected<std::string, std::string>(get_theme(*guard));
  });
  bind_quick<command_row_of("set_theme")>(
      d, [](const AppHandle& app, const std::string& theme) { return refusal_or_done(set_theme(app, theme)); });

  // Shell
  bind_shell_commands(d);
  // Self-test
  bind_selftest_commands(d);
  bind_snapshot_command(d);

  // Must run after every other bind, since d.knows is what tells a row that already has a body
  // from one that does not.
  for (const CommandRow& row : kCommandTable) {
    if (!d.knows(row.name)) bind_unavailable(d, row);
  }
  return d;
}

}  // namespace morva

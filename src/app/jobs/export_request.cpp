#include "app/jobs/export_request.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/engine/busy_words.hpp"
#include "app/engine/diagnostics.hpp"
#include "app/jobs/export.hpp"
#include "app/jobs/export_folder.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/list_summary.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/release_data.hpp"
#include "app/state/self_test_switches.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/track_list.hpp"
#include "io/formats.hpp"
#include "io/tags.hpp"

namespace morva {
namespace fs = std::filesystem;

namespace {

// The rate planned for a track whose source rate is not known yet.
constexpr double kUnknownSourceRateHz = 48000.0;
constexpr std::string_view kFolderAlreadyThere = "  (a folder of that name is already there)";
// The cover's extension when its type maps to none: the names listed are only a preview.
constexpr std::string_view kFallbackCoverExtension = "png";

struct Choice {
  std::vector<Row> rows;
  std::vector<Container> containers;
};

// Every row word first, then every container word; the first that is not one answers.
std::expected<Choice, std::string> parse_choice(std::span<const std::string> rows,
                                                std::span<const std::string> containers) {
  Choice choice;
  for (const std::string& word : rows) {
    auto row = parse_row(word);
    if (!row) return std::unexpected(std::move(row.error()));
    choice.rows.push_back(*row);
  }
  for (const std::string& word : containers) {
    auto container = parse_container(word);
    if (!container) return std::unexpected(std::move(container.error()));
    choice.containers.push_back(*container);
  }
  return choice;
}

std::vector<ExportTrack> planned_tracks(const Model& model) {
  std::vector<ExportTrack> tracks;
  tracks.reserve(model.tracks.size());
  for (const Track& track : model.tracks)
    tracks.push_back(ExportTrack{track.export_base, track.source_rate.value_or(kUnknownSourceRateHz)});
  return tracks;
}

// The list summary as the export's gating reads it. The export renders every track from its made master
// and its target, never from the loaded selection: a track lacking either has no master to export, and
// whether the focused track's master is loaded plays no part.
ListSummary export_summary(const Model& model) {
  ListSummary summary = summarise_list(model);
  summary.unmade =
      static_cast<std::uint64_t>(std::count_if(model.tracks.begin(), model.tracks.end(), [](const Track& t) {
        return t.made_master == nullptr || !t.target.has_value();
      }));
  summary.master_loaded = true;
  return summary;
}

// The file names the export would write into the folder it writes last into, in writing order.
std::expected<std::vector<std::string>, std::string> planned_names(const Model& model, const Choice& choice, bool mp3,
                                                                   std::string_view release_name) {
  std::vector<std::string> names = track_export_names(planned_tracks(model), choice.rows, choice.containers, mp3);
  if (has_export_cover(model.metadata) && writes_cover_file(choice.containers)) {
    auto extension = cover_extension(model.metadata.cover_mime);
    if (!extension) return std::unexpected(std::move(extension.error()));
    names.push_back(fmt::format("{}.{}", release_name, *extension));
  }
  if (model.tracks.size() >= 2) names.push_back(fmt::format("{} report.txt", release_name));
  return names;
}

// The planned names an entry of `folder` already has, ASCII letters compared without their case, in planned
// order. A folder that is missing or cannot be read holds nothing.
std::vector<std::string> existing_names(const fs::path& folder, std::span<const std::string> planned) {
  std::set<std::string> present;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator(); entry.increment(error))
    present.insert(to_lower_ascii(entry->path().filename().native()));
  std::vector<std::string> existing;
  for (const std::string& name : planned)
    if (present.contains(to_lower_ascii(name))) existing.push_back(name);
  return existing;
}

// Every track's source, then the reference when one is chosen.
std::vector<ReadFile> read_files(const Model& model) {
  std::vector<ReadFile> files;
  files.reserve(model.tracks.size() + 1);
  for (const Track& track : model.tracks) files.push_back(ReadFile{track.path, kInputRole});
  if (model.reference) files.push_back(ReadFile{model.reference->path, kReferenceRole});
  return files;
}

// Hands the folder to the desktop's default handler for folders. The path goes as a file:// URI, never
// through a shell, since album names become folder names.
std::expected<void, std::string> open_in_file_manager(const fs::path& folder) {
  GError* error = nullptr;
  const auto failure = [&error] {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  };
  std::error_code absolute_error;
  const fs::path absolute = fs::absolute(folder, absolute_error);
  gchar* uri = g_filename_to_uri(absolute_error ? folder.c_str() : absolute.c_str(), nullptr, &error);
  if (uri == nullptr) return failure();
  const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) return failure();
  return {};
}

}  // namespace

std::expected<void, std::string> export_release(const AppHandle& app, const ExportJson& request) {
  ExportJobInput input;
  {
    auto guard = app.state->lock();
    Model& model = *guard;
    if (model.exporting) return std::unexpected(std::string("already exporting"));
    if (model.tracks.empty()) return std::unexpected(std::string("no tracks"));
    if (const std::vector<std::string> colliding = colliding_names(model.tracks); !colliding.empty()) {
      return std::unexpected(
          fmt::format("two or more tracks would write the same files, and the later one would replace the earlier: "
                      "{}. Give them different names on step 4 before exporting.",
                      fmt::join(colliding, ", ")));
    }
    auto choice = parse_choice(request.rows, request.containers);
    if (!choice) return std::unexpected(std::move(choice.error()));
    if (auto nothing = check_export_choice(choice->rows.size(), choice->containers.size(), request.mp3); !nothing)
      return std::unexpected(std::move(nothing.error()));
    // The window's gating: nothing is exported while masters are made, the level is chosen or a track
    // loads, and no track is left out for want of a master.
    if (auto blocked = release_blocker(export_summary(model))) return std::unexpected(std::move(*blocked));
    if (!model.release_level) return std::unexpected(std::string("nothing has been analysed yet"));

    const std::string release_name = default_release_folder(model);
    auto planned = planned_names(model, *choice, request.mp3, release_name);
    if (!planned) return std::unexpected(std::move(planned.error()));

    const fs::path dir(request.dir);
    const std::string folder_name = release_folder(model);
    const fs::path final_folder = folder_name.empty() ? dir : dir / folder_name;
    // Every file is written into a marked working folder first: beside the release folder it becomes, or,
    // for a single track, in the destination its files move into.
    const fs::path working_folder =
        dir / working_folder_name(folder_name.empty() ? model.tracks.front().export_base : folder_name);
    // Into another export's working folder, its files and this one's would mix.
    for (const fs::path& destination : {dir, final_folder})
      if (auto outside = check_outside_working_folders(destination); !outside)
        return std::unexpected(std::move(outside.error()));
    if (auto foreign = foreign_working_folder(working_folder)) return std::unexpected(std::move(*foreign));
    const std::vector<ReadFile> read = read_files(model);
    // The job clears what an earlier export left there: never a file this one reads.
    if (auto spared = check_unfinished_spare_reads(std::span(&working_folder, 1), read); !spared)
      return std::unexpected(std::move(spared.error()));
    // Before anything is offered for replacing: the page never asks whether to replace an input.
    if (auto spared = check_outputs_spare_inputs(final_paths(final_folder, *planned), read); !spared)
      return std::unexpected(std::move(spared.error()));
    if (!folder_name.empty()) {
      std::error_code error;
      const fs::file_type there = fs::symlink_status(final_folder, error).type();
      if (there != fs::file_type::not_found && there != fs::file_type::none && !request.overwrite)
        return std::unexpected(fmt::format("{}\n{}{}", kExistsAnswer, display_text(final_folder), kFolderAlreadyThere));
    }
    const std::vector<std::string> existing = existing_names(final_folder, *planned);
    if (!existing.empty() && !request.overwrite)
      return std::unexpected(fmt::format("{}\n{}", kExistsAnswer, fmt::join(existing, "\n")));

    // Held from here to the job's end: a headless run into the same folder is refused meanwhile, and this
    // export is refused while one runs there.
    auto lock = lock_destination(dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    input.lock = std::make_shared<const DestinationLock>(std::move(*lock));
    // A single track's job first puts back what other interrupted exports stopped part-way in the destination:
    // looked at under the lock, so that no export is making those moves now.
    if (folder_name.empty()) {
      auto stopped = stopped_placements_into(dir, working_folder);
      if (!stopped) return std::unexpected(std::move(stopped.error()));
      if (auto spared = check_undone_spare_reads(*stopped, read); !spared)
        return std::unexpected(std::move(spared.error()));
    }

    // Every track is in the export: the gating above refused any track without a master and a target.
    const double release_level = *model.release_level;
    input.jobs.reserve(model.tracks.size());
    for (std::size_t i = 0; i < model.tracks.size(); ++i)
      input.jobs.push_back(build_track_job(model, i, release_level));

    model.exporting = true;
    model.last_export_folder.reset();
    model.error.reset();

    input.folder = final_folder;
    input.rows = std::move(choice->rows);
    input.containers = std::move(choice->containers);
    input.mp3 = request.mp3;
    input.release_name = release_name;
    input.working_folder = working_folder;
    input.names = *planned;
    input.moves_into_folder = folder_name.empty();
    input.release_level = release_level;
    input.write_sheet = model.tracks.size() >= 2;
  }
  emit_readout(app);
  start_export(app, std::move(input));
  return {};
}

std::expected<ExportNames, std::string> release_export_names(AppState& state, std::span<const std::string> rows,
                                                             std::span<const std::string> containers, bool mp3) {
  auto guard = state.lock();
  const Model& model = *guard;
  auto choice = parse_choice(rows, containers);
  if (!choice) return std::unexpected(std::move(choice.error()));
  ExportNames names = plan_export_names(planned_tracks(model), choice->rows, choice->containers, mp3);
  const std::string release_name = default_release_folder(model);
  if (has_export_cover(model.metadata) && writes_cover_file(choice->containers)) {
    const std::string extension =
        cover_extension(model.metadata.cover_mime).value_or(std::string(kFallbackCoverExtension));
    names.names.push_back(fmt::format("{}.{}", release_name, extension));
  }
  if (model.tracks.size() >= 2) names.names.push_back(fmt::format("{} report.txt", release_name));
  return names;
}

std::string export_names_json(const ExportNames& names) {
  static constexpr auto kFields = std::to_array<JsonField<ExportNames>>({
      json_field<&ExportNames::names>("names"),
      json_field<&ExportNames::skipped>("skipped"),
  });
  return fields_json(names, kFields);
}

std::expected<std::string, std::string> show_exported_folder(AppState& state) {
  std::optional<fs::path> folder;
  {
    auto guard = state.lock();
    folder = guard->last_export_folder;
  }
  if (!folder) return std::unexpected(std::string("no export has finished yet"));
  std::string text = display_text(*folder);
  if (self_test_mode_on()) {
    log_event("export", fmt::format("show: {} (not opened: the self-test)", text));
    return text;
  }
  if (auto opened = open_in_file_manager(*folder); !opened)
    return std::unexpected(fmt::format("{} could not be opened: {}", text, opened.error()));
  return text;
}

}  // namespace morva

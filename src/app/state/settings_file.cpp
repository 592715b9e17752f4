/*
 * Finds, reads, checks and writes the user's two settings, the theme and the tracks-at-a-time
 * figure, and runs the commands that change them. settings_places gathers MORVA_SETTINGS, the
 * self-test state and GLib's per-user data folder, and settings_path picks one file from them.
 * read_settings_file reads the file with a size cap, and parse_settings_text keeps only the values
 * it understands and writes one sentence about the rest. The whole commands do their file reading
 * and checks outside the state lock, run a body over the Model under the lock, then log and send
 * the theme event through finish once unlocked. Each set_ body saves through write_settings_file,
 * which writes a sibling, syncs it and renames it over the file, and puts the old value back when
 * the save fails.
 */
#include "app/state/settings_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/engine/diagnostics.hpp"
#include "app/engine/environment.hpp"
#include "app/engine/tracks_at_a_time.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/json_writer.hpp"
#include "app/state/self_test_switches.hpp"
#include "io/formats.hpp"

namespace morva {
namespace {

constexpr std::string_view kSettingsLogTag = "settings";
constexpr std::string_view kSettingsVariable = "MORVA_SETTINGS";
constexpr std::string_view kJobsKey = "jobs";
constexpr std::string_view kThemeKey = "theme";
constexpr std::array<std::string_view, 3> kThemes = {"dark", "light", "system"};
// What the log line shows for a path when no settings file could be placed (U+2014).
constexpr std::string_view kNoPath = "\u2014";

// The file is a few dozen bytes; a larger one is not read whole into memory.
constexpr std::uint64_t kLargestSettingsBytes = 1 << 20;
// JSON nested deeper than this is refused before it is parsed: writing such a value back into a warning
// would recurse once per level.
constexpr std::size_t kDeepestSettingsNesting = 128;

// Exact, case-sensitive match against kThemes: "Dark" or " dark" is not a theme.
bool is_theme(std::string_view word) {
  for (const std::string_view theme : kThemes)
    if (word == theme) return true;
  return false;
}

// For example "/x/settings.json: not read (larger than 1048576 bytes); the defaults are used".
std::string defaults_used(const std::filesystem::path& path, std::string_view reason) {
  return fmt::format("{}: not read ({}); the defaults are used", path.string(), reason);
}

// Whether brackets outside strings open more than `limit` levels at some point of the text.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Brackets inside strings are not counted, and a backslash in a string makes the next character
  // literal, so "\"[" neither ends the string nor opens a level.
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 128, the 129th open level gives depth 129 and is refused, so exactly 128
      // levels still pass.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Checking depth > 0 keeps a stray closer from wrapping the unsigned counter; malformed text
      // is left for the parser to report.
      --depth;
    }
  }
  return false;
}

// The whole file as bytes, or the failure: none when it does not exist.
std::expected<std::string, std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) {
    const OpenFailure& failure = opened.error();
    // Only a file missing at the open step gives no sentence, and the defaults are then used
    // silently. Every other failure becomes a sentence.
    if (failure.step == OpenFailure::Step::Open && failure.error == ENOENT) return std::unexpected(std::nullopt);
    return std::unexpected(open_failure_text(failure));
  }
  const RegularFile& file = *opened;
  // The size is checked before anything is read, so a file over 1048576 bytes is never read whole.
  if (file.size() > kLargestSettingsBytes)
    return std::unexpected(fmt::format("larger than {} bytes", kLargestSettingsBytes));
  auto bytes = file.read_all();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::move(*bytes);
}

std::string jobs_text(std::optional<std::uint64_t> jobs) {
  // For example 4 gives "4", and none gives "the default".
  return jobs ? fmt::format("{}", *jobs) : std::string("the default");
}

// The figure in force: MORVA_JOBS when it gives one, else the setting; either held to the cores.
std::optional<std::uint64_t> jobs_in_force(std::optional<std::uint64_t> setting, std::optional<std::uint64_t> env_jobs,
                                           std::uint64_t cores) {
  // MORVA_JOBS wins even over a stored figure. With a setting of 4, MORVA_JOBS at 16 and 8 cores,
  // the result is 8. When both are absent it stays none.
  return clamp_jobs(env_jobs ? env_jobs : setting, cores);
}

std::string clamped_note(std::uint64_t asked, std::uint64_t cores) {
  // With 12 asked on 8 cores: "tracks at a time 12 is more than this computer's 8 cores: held to
  // 8". With 0 cores the bound is 1.
  return fmt::format("tracks at a time {} is more than this computer's {} cores: held to {}", asked, jobs_bound(cores),
                     jobs_bound(cores));
}

std::string theme_payload(std::string_view theme) {
  JsonWriter json;
  json.text(theme);
  return json.take();
}

// Removes a file this write made; a failure to remove is of no further use to the caller.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload keeps the removal from throwing.
  std::filesystem::remove(path, ignored);
}

std::expected<void, std::string> write_sibling(const std::filesystem::path& sibling, std::string_view text) {
  // A link left at the sibling's name would have the write go through it into whatever file it names.
  std::error_code status_error;
  // A status that cannot be read counts as no link, and the create goes ahead.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(sibling, status_error))) remove_quietly(sibling);
  auto created = create_regular_file(sibling);
  if (!created) return std::unexpected(created.error());
  OutputFile& file = *created;
  // Every failing step goes through this one lambda, so the single removal below covers each of
  // them.
  auto written = [&]() -> std::expected<void, std::string> {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto done = file.write(bytes); !done) return done;
    // On the disk before the rename, so the name never points at a file whose bytes are still to come.
    if (auto done = file.sync(); !done) return done;
    // A failing close counts as a failed write too.
    return file.close();
  }();
  // A half-written sibling is removed; the previous settings file was never touched.
  if (!written) remove_quietly(sibling);
  return written;
}

}  // namespace

// Precedence: MORVA_SETTINGS, then the self-test folder, then memory, then the per-user folder.
// Because memory comes before the per-user folder, a self-test without a folder never reaches the
// person's own file.
std::optional<std::filesystem::path> settings_path(const SettingsPlaces& places) {
  if (places.settings_variable) return places.settings_variable;
  if (places.self_test_folder) return *places.self_test_folder / kSettingsFileName;
  if (settings_held_in_memory(places)) return std::nullopt;
  if (places.user_data_folder) return *places.user_data_folder / kAppDataFolderName / kSettingsFileName;
  // No place at all: the caller logs "no app data folder" and uses the defaults.
  return std::nullopt;
}

bool settings_held_in_memory(const SettingsPlaces& places) {
  return !places.settings_variable && !places.self_test_folder && places.self_test_without_folder;
}

SettingsPlaces settings_places(std::optional<std::filesystem::path> self_test_folder) {
  SettingsPlaces places;
  if (const std::optional<std::string> value = environment_value(kSettingsVariable))
    places.settings_variable = std::filesystem::path(*value);
  // True only when no folder was handed in and the self-test mode switch answers on. Before the
  // switches are handed in it is false.
  places.self_test_without_folder = !self_test_folder && self_test_mode_on();
  places.self_test_folder = std::move(self_test_folder);
  // GLib's answer is its own, cached for the process; it is not to be freed.
  if (const char* folder = g_get_user_data_dir(); folder != nullptr && *folder != '\0')
    places.user_data_folder = std::filesystem::path(folder);
  return places;
}

SettingsFileContent read_settings_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    SettingsFileContent nothing;
    if (bytes.error()) nothing.message = defaults_used(path, *bytes.error());
    return nothing;
  }
  return parse_settings_text(path, *bytes);
}

SettingsFileContent parse_settings_text(const std::filesystem::path& path, std::string_view text) {
  SettingsFileContent content;
  // The depth check runs before parsing, so the parser never sees text nested deeper than 128
  // levels.
  if (nested_deeper_than(text, kDeepestSettingsNesting)) {
    content.message = defaults_used(path, fmt::format("nested deeper than {} levels", kDeepestSettingsNesting));
    return content;
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    // A syntax error, and also a number too large for a double ("1e999"), which the reader reports apart.
    content.message = defaults_used(path, error.what());
    return content;
  }
  // Valid JSON that is not an object, such as "[1]" or "3", gives no values and one message.
  if (!value.is_object()) {
    content.message = fmt::format("{}: not an object; the defaults are used", path.string());
    return content;
  }
  std::vector<std::string> warnings;
  // An absent or null key is neither used nor warned about. A wrong value is warned about with its
  // JSON text, for example theme "blue".
  if (const auto theme = value.find(kThemeKey); theme != value.end() && !theme->is_null()) {
    if (theme->is_string() && is_theme(theme->get_ref<const std::string&>()))
      content.theme = theme->get<std::string>();
    else
      warnings.push_back(fmt::format("theme {}", theme->dump()));
  }
  // Zero is unsigned but still refused by the >= 1 test, so {"jobs":0} is warned about.
  if (const auto jobs = value.find(kJobsKey); jobs != value.end() && !jobs->is_null()) {
    // Only a literal whole number is unsigned here: 2.0, 1e3 and -1 are read as other kinds.
    if (jobs->is_number_unsigned() && jobs->get<std::uint64_t>() >= 1)
      content.jobs = jobs->get<std::uint64_t>();
    else
      warnings.push_back(fmt::format("jobs {}", jobs->dump()));
  }
  // Every warning goes into one sentence, for example "p: theme \"blue\", jobs 0 not understood
  // and not used". The values that were understood are kept.
  if (!warnings.empty())
    content.message = fmt::format("{}: {} not understood and not used", path.string(), fmt::join(warnings, ", "));
  return content;
}

std::string settings_json(std::optional<std::uint64_t> jobs, const std::optional<std::string>& theme) {
  JsonWriter json;
  json.begin_object();
  json.key(kJobsKey);
  json.optional_integer(jobs);
  json.key(kThemeKey);
  json.optional_text(theme);
  json.end_object();
  return json.take();
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     std::optional<std::uint64_t> jobs,
                                                     const std::optional<std::string>& theme) {
  // A theme or a zero that a later read would not understand is refused before anything touches
  // the disk. A figure over the cores is not checked here.
  if (theme) {
    if (auto checked = check_theme_setting(*theme); !checked) return checked;
  }
  // Comparing the optional with 0u is true only when it holds zero; none passes.
  if (jobs == 0u) return std::unexpected(std::string("zero tracks at a time would make nothing"));
  // A bare "settings.json" has no parent folder, and no folder is created for it.
  if (const std::filesystem::path folder = path.parent_path(); !folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("{}: {}", folder.string(), error.message()));
  }
  // A path that ends without a file name ("" or "folder/") has no sibling to write through.
  if (path.filename().empty())
    return std::unexpected(fmt::format(
        "{}: {}", path.string(),
        std::make_error_code(path.empty() ? std::errc::no_such_file_or_directory : std::errc::is_a_directory)
            .message()));
  std::filesystem::path sibling = path;
  // The extension is replaced: "/a/settings.json" becomes "/a/settings.json.new", and "conf"
  // becomes "conf.json.new". The sibling sits in the same folder as the file.
  sibling.replace_extension(kSettingsWriteExtension);
  if (auto written = write_sibling(sibling, settings_json(jobs, theme)); !written)
    return std::unexpected(fmt::format("{}: {}", sibling.string(), written.error()));
  std::error_code error;
  // The rename replaces the previous file in one step, so a reader sees either the old bytes or
  // the new ones.
  std::filesystem::rename(sibling, path, error);
  if (error) {
    // A failed rename removes the sibling, so none is left behind.
    remove_quietly(sibling);
    return std::unexpected(fmt::format("{}: {}", path.string(), error.message()));
  }
  return {};
}

std::expected<void, std::string> save_settings(const Model& model) {
  // Settings held in memory count as saved, so the set_ bodies keep the new value for the run.
  if (model.settings_in_memory) return {};
  // With no path and not in memory, the save is refused and the set_ bodies restore the old value.
  if (!model.settings_path) return std::unexpected(std::string("the settings have no file"));
  return write_settings_file(*model.settings_path, model.jobs_setting, model.theme);
}

std::expected<void, std::string> check_jobs_setting(std::optional<std::uint64_t> jobs, std::uint64_t cores) {
  // None asks for the default figure and is always accepted. With 8 cores, 9 is refused; with 0
  // cores, only 1 passes.
  if (!jobs) return {};
  if (*jobs == 0) return std::unexpected(std::string("zero tracks at a time would make nothing"));
  if (*jobs > jobs_bound(cores))
    return std::unexpected(fmt::format("{} is more than this computer's {} cores", *jobs, jobs_bound(cores)));
  return {};
}

std::expected<void, std::string> check_theme_setting(std::string_view theme) {
  if (is_theme(theme)) return {};
  return std::unexpected(fmt::format("\u00ab{}\u00bb is not a theme (dark, light or system)", theme));
}

std::string theme_or_default(const std::optional<std::string>& theme) {
  // An absent or unknown theme falls back to "system".
  if (theme && is_theme(*theme)) return *theme;
  return std::string(kDefaultTheme);
}

// When the system reports 0 cores, the bound is 1.
std::uint64_t jobs_bound(std::uint64_t cores) { return std::max<std::uint64_t>(cores, 1); }

std::optional<std::uint64_t> clamp_jobs(std::optional<std::uint64_t> jobs, std::uint64_t cores) {
  // For example 12 on 8 cores gives 8; none stays none.
  if (!jobs) return jobs;
  return std::min(*jobs, jobs_bound(cores));
}

std::string jobs_info_json(const JobsInfo& info) {
  // The table fixes the JSON keys and their order; "default" is the key for default_jobs.
  static constexpr auto kFields = std::to_array<JsonField<JobsInfo>>({
      json_field<&JobsInfo::setting>("setting"),
      json_field<&JobsInfo::default_jobs>("default"),
      json_field<&JobsInfo::cores>("cores"),
      json_field<&JobsInfo::by_cores>("by_cores"),
      json_field<&JobsInfo::memory>("memory"),
      json_field<&JobsInfo::share>("share"),
      json_field<&JobsInfo::env>("env"),
  });
  return fields_json(info, kFields);
}

SettingsOutcome load_settings(Model& model, const std::optional<std::filesystem::path>& path,
                              const SettingsFileContent& file, std::optional<std::uint64_t> env_jobs,
                              std::uint64_t cores) {
  SettingsOutcome outcome;
  model.theme = theme_or_default(file.theme);
  // The stored setting is the file's figure held to the cores, without MORVA_JOBS. The figure in
  // force takes MORVA_JOBS first. With a file value of 4, MORVA_JOBS at 16 and 8 cores, the
  // setting is 4 and the figure in force is 8.
  model.jobs_setting = clamp_jobs(file.jobs, cores);
  model.jobs = jobs_in_force(file.jobs, env_jobs, cores);
  model.settings_path = path;
  const std::string env_note = env_jobs ? fmt::format(" (MORVA_JOBS={} wins)", *env_jobs) : std::string();
  outcome.log_texts.push_back(fmt::format("{}: theme {}, tracks at a time {}{}",
                                          path ? path->string() : std::string(kNoPath), model.theme,
                                          jobs_text(file.jobs), env_note));
  if (file.message) outcome.log_texts.push_back(*file.message);
  // One note for each figure over the bound, MORVA_JOBS first; both may appear.
  for (const std::optional<std::uint64_t> asked : {env_jobs, file.jobs})
    if (asked && *asked > jobs_bound(cores)) outcome.log_texts.push_back(clamped_note(*asked, cores));
  return outcome;
}

JobsInfo get_jobs(const Model& model, std::uint64_t cores, std::optional<std::uint64_t> env_jobs) {
  // The memory figure is not asked of the system: the rule by memory is given 0 and answers 1.
  constexpr std::uint64_t kUnknownMemory = 0;
  // The setting reported here is model.jobs_setting, which is already held to the cores at load.
  return JobsInfo{
      .setting = model.jobs_setting,
      .default_jobs = jobs_default(cores, kUnknownMemory),
      .cores = cores,
      .by_cores = jobs_by_cores(cores),
      .memory = jobs_by_memory(kUnknownMemory),
      .share = kJobsCoresPercent,
      .env = env_jobs,
  };
}

SettingsOutcome set_jobs(Model& model, std::optional<std::uint64_t> jobs, std::uint64_t cores,
                         std::optional<std::uint64_t> env_jobs) {
  SettingsOutcome outcome;
  // The whole command checks before locking; this body checks again so that it holds when called
  // on its own.
  if (auto checked = check_jobs_setting(jobs, cores); !checked) {
    outcome.refusal = checked.error();
    return outcome;
  }
  const std::optional<std::uint64_t> old_setting = model.jobs_setting;
  // model.jobs is left alone until the save succeeds, so a failed write changes nothing in force.
  model.jobs_setting = jobs;
  if (auto saved = save_settings(model); !saved) {
    model.jobs_setting = old_setting;
    outcome.refusal = saved.error();
    return outcome;
  }
  model.jobs = jobs_in_force(jobs, env_jobs, cores);
  outcome.log_texts.push_back(fmt::format("tracks at a time: {}", jobs_text(jobs)));
  // Only MORVA_JOBS can be over the bound here, since a typed figure over it was refused above.
  if (env_jobs && *env_jobs > jobs_bound(cores)) outcome.log_texts.push_back(clamped_note(*env_jobs, cores));
  return outcome;
}

std::string get_theme(const Model& model) { return model.theme; }

SettingsOutcome set_theme(Model& model, std::string_view theme) {
  SettingsOutcome outcome;
  if (auto checked = check_theme_setting(theme); !checked) {
    outcome.refusal = checked.error();
    return outcome;
  }
  // The old theme is kept so that a failed save can put it back.
  std::string old_theme = std::exchange(model.theme, std::string(theme));
  if (auto saved = save_settings(model); !saved) {
    model.theme = std::move(old_theme);
    outcome.refusal = saved.error();
    return outcome;
  }
  outcome.log_texts.push_back(fmt::format("theme: {}", theme));
  // The event is sent only after a successful save.
  outcome.theme_event = theme_payload(theme);
  return outcome;
}

namespace {

SettingsFileContent no_settings_file() {
  SettingsFileContent nothing;
  nothing.message = "no app data folder: the defaults are used";
  return nothing;
}

SettingsFileContent settings_in_memory() {
  SettingsFileContent nothing;
  nothing.message = "MORVA_AUTOTEST names no folder: the settings are held in memory, with their defaults";
  return nothing;
}

std::optional<std::string> finish(const AppHandle& app, SettingsOutcome outcome) {
  // Logs every line first, then sends the event only when a sink exists. The refusal is handed
  // back to the caller.
  for (const std::string& text : outcome.log_texts) log_event(kSettingsLogTag, text);
  if (outcome.theme_event && app.sink != nullptr) app.sink->emit(kThemeEvent, *outcome.theme_event);
  return std::move(outcome.refusal);
}

}  // namespace

void load_settings(const AppHandle& app, std::optional<std::filesystem::path> self_test_folder,
                   std::optional<std::uint64_t> env_jobs) {
  const SettingsPlaces places = settings_places(std::move(self_test_folder));
  const bool in_memory = settings_held_in_memory(places);
  const std::optional<std::filesystem::path> path = settings_path(places);
  // The file is read before the lock is taken; only the storing holds it.
  const SettingsFileContent file = in_memory ? settings_in_memory()
                                   : path    ? read_settings_file(*path)
                                             : no_settings_file();
  // The core count is read outside the lock.
  const std::uint64_t cores = available_cores();
  SettingsOutcome outcome;
  {
    auto guard = app.state->lock();
    outcome = load_settings(guard.model(), path, file, env_jobs, cores);
    // Set under the same lock as the values, so a later save_settings sees it together with them.
    guard->settings_in_memory = in_memory;
  }
  // Loading has no refusal, so the result of finish is dropped.
  finish(app, std::move(outcome));
}

std::optional<std::string> set_jobs(const AppHandle& app, std::optional<std::uint64_t> jobs,
                                    std::optional<std::uint64_t> env_jobs) {
  const std::uint64_t cores = available_cores();
  // A bad figure is refused before the lock is taken, and then nothing is logged.
  if (auto checked = check_jobs_setting(jobs, cores); !checked) return checked.error();
  SettingsOutcome outcome;
  {
    auto guard = app.state->lock();
    outcome = set_jobs(guard.model(), jobs, cores, env_jobs);
  }
  return finish(app, std::move(outcome));
}

std::optional<std::string> set_theme(const AppHandle& app, std::string_view theme) {
  // A word that names no theme is refused here without locking, and no event is sent.
  if (auto checked = check_theme_setting(theme); !checked) return checked.error();
  SettingsOutcome outcome;
  {
    auto guard = app.state->lock();
    outcome = set_theme(guard.model(), theme);
  }
  return finish(app, std::move(outcome));
}

}  // namespace morva

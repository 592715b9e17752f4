#pragma once
// The user's two settings, the colour theme and how many tracks are made and exported at a time: where
// their file lives, how it is read (tolerantly: what is not understood is dropped and said once) and
// written (whole or not at all), and the bodies of the commands that read and change them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/state/model.hpp"

namespace morva {

// The application's own folder inside the per-user data folder.
inline constexpr std::string_view kAppDataFolderName = "com.brindlow.app";
inline constexpr std::string_view kSettingsFileName = "settings.json";
// The sibling a write goes through: the settings file's extension replaced by this.
inline constexpr std::string_view kSettingsWriteExtension = "json.new";
// The event the windows receive after a theme change; its payload is the theme word as a JSON string.
inline constexpr std::string_view kThemeEvent = "theme";
// The theme before the file is read and whenever it names none.
inline constexpr std::string_view kDefaultTheme = "system";

// What the path rule looks at, in its order of precedence.
struct SettingsPlaces {
  std::optional<std::filesystem::path> settings_variable;  // MORVA_SETTINGS when set: the file itself
  std::optional<std::filesystem::path> self_test_folder;   // MORVA_AUTOTEST when set: the self-test folder
  std::optional<std::filesystem::path> user_data_folder;   // the per-user data folder, when the system has one
  bool self_test_without_folder = false;                   // MORVA_AUTOTEST present but naming no folder
};

// The settings file named by MORVA_SETTINGS, else "settings.json" in the self-test folder, else in the
// application's folder of the per-user data folder; none when there is no such folder, and none for a
// self-test that names no folder (its settings are held in memory).
std::optional<std::filesystem::path> settings_path(const SettingsPlaces& places);
// Whether the settings are held in memory with their defaults, neither read nor written: a self-test that
// names no folder would otherwise put "settings.json" in the working folder, or fall back to the person's
// own file and overwrite it with what the run chose.
bool settings_held_in_memory(const SettingsPlaces& places);
// MORVA_SETTINGS, the self-test mode and GLib's per-user data folder as this process sees them, with the
// self-test folder as the caller found it.
SettingsPlaces settings_places(std::optional<std::filesystem::path> self_test_folder);

// What the file gave: each value only when it was understood, and at most one sentence to log.
struct SettingsFileContent {
  std::optional<std::string> theme;
  std::optional<std::uint64_t> jobs;
  std::optional<std::string> message;
};

// A missing file gives nothing and no message; any other failure, a malformed or odd file gives the
// values it could and one message.
SettingsFileContent read_settings_file(const std::filesystem::path& path);
// The reading of a file's bytes already in hand; `path` only names the file in the message.
SettingsFileContent parse_settings_text(const std::filesystem::path& path, std::string_view text);

// {"jobs":…,"theme":…}: compact, these keys in this order, null for an absent value, no final newline.
std::string settings_json(std::optional<std::uint64_t> jobs, const std::optional<std::string>& theme);
// Writes the file through its sibling "….json.new" and a rename, creating the folders above it: a
// failure leaves the previous file as it was and no sibling behind.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     std::optional<std::uint64_t> jobs,
                                                     const std::optional<std::string>& theme);
// Writes the model's settings to its settings file (lock held); settings held in memory write nothing.
std::expected<void, std::string> save_settings(const Model& model);

std::expected<void, std::string> check_jobs_setting(std::optional<std::uint64_t> jobs, std::uint64_t cores);
std::expected<void, std::string> check_theme_setting(std::string_view theme);
// The theme when it is "dark", "light" or "system", else "system".
std::string theme_or_default(const std::optional<std::string>& theme);

// The most tracks at a time this computer is given: its cores, and at least one when it cannot tell.
std::uint64_t jobs_bound(std::uint64_t cores);
// A tracks-at-a-time figure held to jobs_bound. Each track in flight holds about a gigabyte, so a figure
// written for a larger computer (or a mistyped MORVA_JOBS) must not start more tracks than there are cores.
std::optional<std::uint64_t> clamp_jobs(std::optional<std::uint64_t> jobs, std::uint64_t cores);

// The answer of get_jobs.
struct JobsInfo {
  std::optional<std::uint64_t> setting;  // as the file holds it
  std::uint64_t default_jobs = 0;        // the machine's rule for this computer ("default")
  std::uint64_t cores = 0;               // 0 when the system cannot tell
  std::uint64_t by_cores = 0;
  std::uint64_t memory = 0;
  std::uint64_t share = 0;           // percent of the cores the rule uses
  std::optional<std::uint64_t> env;  // MORVA_JOBS when it parses
};
std::string jobs_info_json(const JobsInfo& info);

// What a settings body leaves to its caller once the lock is released.
struct SettingsOutcome {
  std::optional<std::string> refusal;      // the command's answer: none, or the sentence
  std::vector<std::string> log_texts;      // "settings" log lines, in order
  std::optional<std::string> theme_event;  // the "theme" event's payload, JSON text, to send to every window
};

// The bodies, each with the state lock held by the caller. `cores` is the system's processor count (0
// when it cannot tell); `env_jobs` is the parsed MORVA_JOBS.

// Stores what was read from `path` (none: no settings file could be placed) in the model.
SettingsOutcome load_settings(Model& model, const std::optional<std::filesystem::path>& path,
                              const SettingsFileContent& file, std::optional<std::uint64_t> env_jobs,
                              std::uint64_t cores);
JobsInfo get_jobs(const Model& model, std::uint64_t cores, std::optional<std::uint64_t> env_jobs);
// Refuses a figure over the cores; otherwise stores it, writes the file and, only once it is written,
// puts the new figure (or MORVA_JOBS) in force. A failed write keeps the old setting.
SettingsOutcome set_jobs(Model& model, std::optional<std::uint64_t> jobs, std::uint64_t cores,
                         std::optional<std::uint64_t> env_jobs);
std::string get_theme(const Model& model);
// Refuses a word that names no theme; otherwise stores it and writes the file. A failed write keeps the
// old theme; a success leaves the "theme" event to send.
SettingsOutcome set_theme(Model& model, std::string_view theme);

// The whole of each, with the lock: read the file outside it, lock, store, unlock, log, and send the
// "theme" event to the windows when there is one. The answer is the refusal sentence, or none.
void load_settings(const AppHandle& app, std::optional<std::filesystem::path> self_test_folder,
                   std::optional<std::uint64_t> env_jobs);
std::optional<std::string> set_jobs(const AppHandle& app, std::optional<std::uint64_t> jobs,
                                    std::optional<std::uint64_t> env_jobs);
std::optional<std::string> set_theme(const AppHandle& app, std::string_view theme);

}  // namespace morva

#pragma once
// The self-test's quick commands: what the in-page run cannot do by itself (read back a report, list and
// clear its own export folders, read the clipboard, run a menu item, hide or resize the main window, slow
// the reads down, ask what a quit would say, leave an unfinished release folder). Each body here assumes
// the mode was tested; `self_test_refusal` gives the sentence a command answers when it is off.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"

namespace morva {

// The sentence a self-test command answers when its mode test fails; none for a name that is not one of
// the self-test's quick commands tested on MORVA_AUTOTEST present.
std::optional<std::string_view> self_test_refusal(std::string_view command);

// The text of a ".txt" file (the extension compared exactly), read whole as UTF-8.
std::expected<std::string, std::string> autotest_read_text(const std::string& path);
// The names of every entry directly inside `dir`, sorted in byte order.
std::expected<std::vector<std::string>, std::string> autotest_list_dir(const std::string& dir);
// The clipboard's text, unchanged, through the desktop.
std::expected<std::string, std::string> autotest_clipboard(const AppHandle& app);
std::expected<void, std::string> autotest_hide_main(const AppHandle& app);
std::expected<bool, std::string> autotest_main_visible(const AppHandle& app);
// Sets the main window's size so that the page's own viewport becomes width × height.
std::expected<void, std::string> autotest_window_size(const AppHandle& app, double width, double height);
// The View menu's item `id` run as if chosen.
std::expected<void, std::string> autotest_menu_view(const AppHandle& app, std::string_view id);
// Tests the mode under the state lock, then sets the read delay.
std::expected<void, std::string> autotest_read_delay(const AppHandle& app, std::uint64_t ms);
// The decoded length of an audio file in seconds (one whole-file read).
std::expected<double, std::string> autotest_audio_seconds(const std::string& path);
// Where this run's settings live, as the settings commands read and write them.
struct SettingsFileReport {
  std::optional<std::string> path;  // the settings file in use; none when they are held in memory
  bool in_memory = false;
  bool inside = false;  // the file lies inside the self-test folder, so a run never touches the person's own
};
SettingsFileReport autotest_settings_file(const AppHandle& app);
// Creates `dir` (its name must end with " (writing…)") and leaves "stale.txt" in it.
std::expected<void, std::string> autotest_make_unfinished(const std::string& dir);

// Deletes the audio, report and image files directly inside `dir` and one folder level below it, then
// removes the folders below that became empty; answers how many files were deleted. Only the self-test's
// own output folders (the self-test folder and MORVA_AUTOTEST_ALBUM_OUT, and folders inside them) are
// cleared, and symbolic links are never followed: a link inside is left as it is, a `dir` that is a link
// is refused.
std::expected<std::uint64_t, std::string> clear_exported(const std::string& dir);

}  // namespace morva

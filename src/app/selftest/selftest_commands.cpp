#include "app/selftest/selftest_commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/engine/text.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/export.hpp"
#include "app/jobs/load.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/selftest/close_legs.hpp"
#include "app/selftest/switches.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/menu.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/small_windows.hpp"
#include "app/shell/windows.hpp"
#include "app/state/state.hpp"
#include "io/formats.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReportExtension = "txt";
// What an export and its report leave behind: the files the self-test may delete.
constexpr std::array<std::string_view, 7> kExportedExtensions{"wav", "mp3", "txt", "png", "jpg", "aiff", "flac"};
constexpr std::string_view kStaleFileName = "stale.txt";
constexpr std::string_view kStaleFileText = "left by an interrupted export";
// The clipboard is read through GTK on this platform; its failures name the call that reads it.
constexpr std::string_view kClipboardReader = "gtk_clipboard_wait_for_text";

struct Refusal {
  std::string_view command;
  std::string_view sentence;
};

constexpr std::array<Refusal, 13> kRefusals{{
    {"autotest_menu_log", "only the self-test runs the menu's item by command"},
    {"autotest_menu_view", "only the self-test runs the menu's item by command"},
    {"autotest_list_dir", "only the self-test lists its own export folder"},
    {"autotest_read_text", "only the self-test reads its own report back"},
    {"autotest_clipboard", "only the self-test reads the clipboard back"},
    {"autotest_hide_main", "only the self-test hides the main window"},
    {"autotest_main_visible", "only the self-test asks"},
    {"autotest_window_size", "only the self-test resizes the window"},
    {"autotest_read_delay", "only the self-test may slow reads down"},
    {"autotest_audio_seconds", "only the self-test measures its own exports"},
    {"autotest_make_unfinished", "only the self-test leaves an unfinished folder"},
    {"clear_exported", "only the self-test clears its own exports"},
    {"autotest_settings_file", "only the self-test asks where its settings live"},
}};

// Where the first ill-formed UTF-8 sequence begins, in the decoder's words; none for valid text.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Scalar scalar = decode_scalar(bytes, at);
    if (scalar.malformed) return fmt::format("invalid UTF-8 sequence at byte {}", at);
    at += scalar.length;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> read_file_bytes(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(open_failure_text(opened.error()));
  return opened->read_all();
}

// --- Clearing the self-test's exports --------------------------------------------------------------------

bool is_exported_file(const fs::path& path) {
  const std::string extension = lowercase_extension(path);
  return std::find(kExportedExtensions.begin(), kExportedExtensions.end(), extension) != kExportedExtensions.end();
}

// Whether `inner` is `outer` or lies inside it; both canonical.
bool within(const fs::path& inner, const fs::path& outer) {
  const fs::path relative = inner.lexically_relative(outer);
  return !relative.empty() && *relative.begin() != "..";
}

// The self-test's own output folders, canonical; those that do not exist are left out.
std::vector<fs::path> own_output_folders() {
  std::vector<fs::path> folders;
  for (const std::optional<std::string>& named :
       {variable_given(kSelfTestVariable), variable_given(kSelfTestAlbumOutVariable)}) {
    if (!named) continue;
    std::error_code error;
    fs::path folder = fs::canonical(*named, error);
    if (!error) folders.push_back(std::move(folder));
  }
  return folders;
}

bool is_own_output_folder(const fs::path& dir) {
  std::error_code error;
  const fs::path resolved = fs::canonical(dir, error);
  if (error) return false;
  const std::vector<fs::path> folders = own_output_folders();
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& own) { return within(resolved, own); });
}

enum class EntryKind { file, folder, other };

// The entry's own type: a symbolic link is neither a file nor a folder here, whatever it points at.
EntryKind entry_kind(const fs::directory_entry& entry) {
  std::error_code error;
  const fs::file_status status = entry.symlink_status(error);
  if (error) return EntryKind::other;
  if (fs::is_regular_file(status)) return EntryKind::file;
  if (fs::is_directory(status)) return EntryKind::folder;
  return EntryKind::other;
}

// Deletes the exported files directly inside `folder`; with `enter_folders`, also those one level below,
// removing each such folder once it is empty. Answers the files deleted.
std::uint64_t clear_folder(const fs::path& folder, bool enter_folders) {
  std::uint64_t deleted = 0;
  std::error_code error;
  fs::directory_iterator entry(folder, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    switch (entry_kind(*entry)) {
      case EntryKind::file:
        if (is_exported_file(entry->path())) {
          std::error_code removed;
          if (fs::remove(entry->path(), removed) && !removed) ++deleted;
        }
        break;
      case EntryKind::folder:
        if (enter_folders) {
          deleted += clear_folder(entry->path(), false);
          std::error_code removed;
          fs::remove(entry->path(), removed);  // only an empty folder goes
        }
        break;
      case EntryKind::other:
        break;
    }
  }
  return deleted;
}

// A shortest exact form: 1100 for a whole number, 0.1 for a fraction that needs one digit.
std::string shortest(double value) { return fmt::format("{}", value); }

}  // namespace

std::optional<std::string_view> self_test_refusal(std::string_view command) {
  const auto found = std::find_if(kRefusals.begin(), kRefusals.end(),
                                  [&](const Refusal& refusal) { return refusal.command == command; });
  if (found == kRefusals.end()) return std::nullopt;
  return found->sentence;
}

std::expected<std::string, std::string> autotest_read_text(const std::string& path) {
  if (file_extension(path) != std::optional<std::string>{std::string{kReportExtension}}) {
    return std::unexpected(fmt::format("{} is not a report", path));
  }
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", path, bytes.error()));
  if (auto fault = utf8_fault(*bytes)) return std::unexpected(fmt::format("cannot read {}: {}", path, *fault));
  return std::move(*bytes);
}

std::expected<std::vector<std::string>, std::string> autotest_list_dir(const std::string& dir) {
  std::error_code error;
  fs::directory_iterator entry(dir, error);
  if (error) return std::unexpected(fmt::format("cannot list {}: {}", dir, error.message()));
  std::vector<std::string> names;
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    names.push_back(with_replacements(entry->path().filename().native()));
  }
  // std::string compares its bytes as unsigned values: capitals before small letters, UTF-8 by code point.
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::string, std::string> autotest_clipboard(const AppHandle& app) {
  if (app.desktop == nullptr) {
    return std::unexpected(fmt::format("`{}` could not be started: {}", kClipboardReader, kNoMainWindow));
  }
  auto text = app.desktop->clipboard_text();
  if (!text) return std::unexpected(fmt::format("`{}` failed (no text): {}", kClipboardReader, text.error()));
  if (auto fault = utf8_fault(*text)) return std::unexpected(fmt::format("the clipboard is not UTF-8: {}", *fault));
  return std::move(*text);
}

std::expected<void, std::string> autotest_hide_main(const AppHandle& app) {
  if (!has_window(app, kMainWindowLabel)) return std::unexpected(std::string{kNoMainWindow});
  return app.desktop->hide_window(kMainWindowLabel);
}

std::expected<bool, std::string> autotest_main_visible(const AppHandle& app) {
  if (!has_window(app, kMainWindowLabel)) return std::unexpected(std::string{kNoMainWindow});
  return app.desktop->window_visible(kMainWindowLabel);
}

std::expected<void, std::string> autotest_window_size(const AppHandle& app, double width, double height) {
  if (!has_window(app, kMainWindowLabel)) return std::unexpected(std::string{kNoMainWindow});
  // The frame is what the window adds round the page, as the page last measured it (none before then).
  const PageFrame frame = stored_page_frame();
  if (auto resized = app.desktop->set_size(kMainWindowLabel, width + frame.width, height + frame.height); !resized) {
    return std::unexpected(fmt::format("the window could not be resized to a page of {} × {}: {}", shortest(width),
                                       shortest(height), resized.error()));
  }
  start_self_test(app, resized_phase(width, height));
  return {};
}

std::expected<void, std::string> autotest_menu_view(const AppHandle& app, std::string_view id) {
  const auto item =
      std::find_if(kViewItems.begin(), kViewItems.end(), [&](const ViewMenuItem& view) { return view.id == id; });
  if (item == kViewItems.end()) return std::unexpected(fmt::format("the menu has no item “{}”", id));
  show_view(app, item->view);
  return {};
}

std::expected<void, std::string> autotest_read_delay(const AppHandle& app, std::uint64_t ms) {
  bool mode = false;
  {
    // The same reading the snapshot's `autotest` key gives, taken under the same lock.
    auto guard = app.state->lock();
    mode = self_test_mode();
  }
  if (!mode) return std::unexpected(std::string{*self_test_refusal("autotest_read_delay")});
  set_load_read_delay_ms(ms);
  return {};
}

std::expected<double, std::string> autotest_audio_seconds(const std::string& path) {
  auto read = read_and_analyse_track(path, app_executor());
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<double>(read->frames) / read->sample_rate;
}

SettingsFileReport autotest_settings_file(const AppHandle& app) {
  SettingsFileReport report;
  {
    auto guard = app.state->lock();
    const Model& model = guard.model();
    report.in_memory = model.settings_in_memory;
    if (model.settings_path && !model.settings_in_memory) report.path = model.settings_path->string();
  }
  const std::optional<std::string> folder = variable_given(kSelfTestVariable);
  if (!report.path || !folder) return report;
  // The file may not exist yet (nothing was saved): its folder is what is compared.
  std::error_code error;
  const fs::path file_folder = fs::weakly_canonical(fs::path(*report.path).parent_path(), error);
  if (error) return report;
  const fs::path own = fs::weakly_canonical(*folder, error);
  if (error) return report;
  report.inside = file_folder == own || within(file_folder, own);
  return report;
}

std::expected<void, std::string> autotest_make_unfinished(const std::string& dir) {
  if (!fs::path(dir).filename().string().ends_with(kWorkingSuffix)) {
    return std::unexpected(fmt::format("{} is not an unfinished release folder", dir));
  }
  // As an interrupted export leaves its folder: made with the export's own mark, so that the next export
  // knows it for one of its own and clears it.
  const std::string stale(kStaleFileName);
  if (auto made = make_working_folder(dir, std::span(&stale, 1)); !made) return std::unexpected(fmt::format("{}: {}", dir, made.error()));
  const auto text = std::span(reinterpret_cast<const std::uint8_t*>(kStaleFileText.data()), kStaleFileText.size());
  if (auto written = write_whole_file(fs::path(dir) / kStaleFileName, text); !written) {
    return std::unexpected(fmt::format("{}: {}", dir, written.error()));
  }
  return {};
}

std::expected<std::uint64_t, std::string> clear_exported(const std::string& dir) {
  std::error_code error;
  if (!fs::is_directory(dir, error)) return std::unexpected(fmt::format("cannot read {}: not a directory", dir));
  // The folder as named, without a trailing separator (which would make the link test look through it).
  fs::path named = fs::path(dir).lexically_normal();
  if (named.filename().empty() && named.has_parent_path()) named = named.parent_path();
  const bool linked = fs::is_symlink(fs::symlink_status(named, error));
  if (linked || error || !is_own_output_folder(named)) {
    return std::unexpected(fmt::format("{} is not one of the self-test's own folders", dir));
  }
  return clear_folder(named, true);
}

}  // namespace morva

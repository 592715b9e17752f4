/*
 * Answers the page's shell commands through the AppHandle's desktop: the about figures as JSON,
 * the settings window through open_small_window, a fixed set of links looked up by key, clipboard
 * copies, and quitting. Each command that needs the desktop answers the no-main-window sentence
 * when the handle has none, and every failure comes back as a sentence in the expected's error
 * rather than as an exception.
 */
#include "app/shell/shell_commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/small_windows.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/json_writer.hpp"
#include "app/state/self_test_switches.hpp"

namespace morva {
namespace {

// The build text: a build may name itself with MORVA_BUILD_TEXT; a developer's build is "dev".
#ifdef MORVA_BUILD_TEXT
constexpr std::string_view kBuildText = MORVA_BUILD_TEXT;
#else
constexpr std::string_view kBuildText = "dev";
#endif

// The shell's page commands write under the menu's tag, as the small windows they open do.
constexpr std::string_view kShellTag = "menu";

// The keys open_link accepts; a key not listed here is refused with a sentence that names it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kLinks{{
    {"site", kSiteLink},
    {"mail", kMailLink},
}};

}  // namespace

AboutInfo about_info() { return {kAppVersion, kBuildText, kAppPlatform}; }

std::string about_info_json(const AboutInfo& info) {
  // The key each AboutInfo member is written under by fields_json; static, so the table is built
  // once.
  static constexpr auto kFields = std::to_array<JsonField<AboutInfo>>({
      json_field<&AboutInfo::version>("version"),
      json_field<&AboutInfo::build>("build"),
      json_field<&AboutInfo::platform>("platform"),
  });
  return fields_json(info, kFields);
}

std::expected<void, std::string> open_settings(const AppHandle& app) {
  return open_small_window(app, kSettingsWindowLabel);
}

std::expected<std::string, std::string> open_link(const AppHandle& app, std::string_view which) {
  const auto link = std::find_if(kLinks.begin(), kLinks.end(), [&](const auto& known) { return known.first == which; });
  if (link == kLinks.end()) return std::unexpected(fmt::format("no link named {}", which));
  std::string target{link->second};
  // Under the self-test no browser or mail program is started: the log line is written instead of
  // the open, and the target is still answered as if it had opened.
  if (self_test_mode_on()) {
    log_event(kShellTag, fmt::format("link: {} (not opened: the self-test)", target));
    return target;
  }
  if (app.desktop == nullptr) return std::unexpected(fmt::format("{} could not be opened: {}", target, kNoMainWindow));
  if (auto opened = app.desktop->open_uri(target); !opened) {
    return std::unexpected(fmt::format("{} could not be opened: {}", target, opened.error()));
  }
  return target;
}

std::expected<std::uint64_t, std::string> copy_text(const AppHandle& app, std::string_view text) {
  // Wraps every clipboard failure, a missing desktop included, in the same leading sentence.
  const auto refused = [](std::string_view error) {
    return std::unexpected(fmt::format("the clipboard did not take the text: {}", error));
  };
  if (app.desktop == nullptr) return refused(kNoMainWindow);
  if (auto copied = app.desktop->copy_to_clipboard(text); !copied) return refused(copied.error());
  // The count is taken only after the clipboard accepted the text; a refused copy answers no
  // count.
  return count_text_lines(text);
}

std::uint64_t count_text_lines(std::string_view text) {
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a feed still counts: "a\nb" has one feed plus one for the unterminated
  // "b".
  const bool unterminated_last = !text.empty() && text.back() != '\n';
  return feeds + (unterminated_last ? 1 : 0);
}

std::expected<void, std::string> quit(const AppHandle& app, std::optional<std::int32_t> code) {
  if (app.desktop == nullptr) return std::unexpected(std::string{kNoMainWindow});
  app.desktop->exit(code.value_or(0));
  return {};
}

}  // namespace morva

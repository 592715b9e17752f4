#pragma once
// The page commands that belong to the shell: the about figures, the settings window, links handed to the
// desktop's browser or mail program, the clipboard, and quitting with a code. Their failures are sentences
// the page shows; none changes state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"

namespace morva {

inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::string_view kAppPlatform = "linux";

struct AboutInfo {
  std::string_view version;
  std::string_view build;
  std::string_view platform;
};

AboutInfo about_info();
std::string about_info_json(const AboutInfo& info);

// Opens the settings window, or shows and focuses it.
std::expected<void, std::string> open_settings(const AppHandle& app);

// The links the pages may open, by key.
inline constexpr std::string_view kSiteLink = "https://brindlow.app";
inline constexpr std::string_view kMailLink = "mailto:hello@brindlow.app";

// Opens the link named `which` ("site", "mail") with the desktop's default program and answers the
// target. Under the self-test nothing is opened: one log line names the target.
std::expected<std::string, std::string> open_link(const AppHandle& app, std::string_view which);

// Copies `text` to the system clipboard and answers its number of lines.
std::expected<std::uint64_t, std::string> copy_text(const AppHandle& app, std::string_view text);

// Lines are the pieces between line feeds; the empty piece after a final line feed is not one, so ""
// has 0 lines, "word" 1 and "a\nb\n" 2.
std::uint64_t count_text_lines(std::string_view text);

// Ends the application; the process exits with `code`, 0 when there is none.
std::expected<void, std::string> quit(const AppHandle& app, std::optional<std::int32_t> code);

}  // namespace morva

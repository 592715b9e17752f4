/*
 * Checks and writes a page's snapshot text to {folder}/snapshots/{state}.html and reports its size
 * and element count, then optionally captures the main window as a PNG. `autotest_snapshot` is the
 * entry point. It refuses unless the self-test folder is given, lets `write_ui_snapshot` check and
 * write the file, and only then calls `capture_snapshot_picture` when the shots switch is set. A
 * failed picture is only logged under the "shots" tag and never changes the command's answer.
 * State and theme words share one rule, `state_name_refusal`, because both end up in file names.
 */
#include "app/selftest/snapshot.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/engine/text.hpp"
#include "app/selftest/switches.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/windows.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/json_writer.hpp"
#include "io/formats.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotFolder = "snapshots";
constexpr std::string_view kSnapshotExtension = ".html";
constexpr std::string_view kPictureExtension = ".png";
constexpr std::string_view kDefaultTheme = "dark";
constexpr std::string_view kShotsTag = "shots";
// The answer when MORVA_AUTOTEST gives no folder to write into.
constexpr std::string_view kNotSelfTest = "only the self-test writes a snapshot";

// Upper-case letters, dots, slashes and underscores fall outside this set, so a state word can
// never hold a path separator or "..".
bool state_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::uint64_t count_marks(std::string_view text, std::string_view mark) {
  std::uint64_t count = 0;
  // The search resumes after the end of each match, so matches never overlap: the mark "aa" counts
  // 2 in "aaaa", not 3.
  for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + mark.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::optional<std::string> state_name_refusal(std::string_view state) {
  // For example "main-list" is taken, while "", "-a", "a-", "Main" and a 41-byte word are each
  // refused.
  const bool taken = !state.empty() && state.size() <= kLongestStateName && state.front() != '-' &&
                     state.back() != '-' && std::all_of(state.begin(), state.end(), state_character);
  if (taken) return std::nullopt;
  return fmt::format("{} is not a state name (lower-case letters, digits and hyphens, at most {})", quoted_words(state),
                     kLongestStateName);
}

fs::path snapshot_path(const fs::path& folder, std::string_view state) {
  return folder / kSnapshotFolder / fmt::format("{}{}", state, kSnapshotExtension);
}

std::expected<SnapshotInfo, std::string> write_ui_snapshot(const fs::path& folder, std::string_view state,
                                                           std::string_view html) {
  if (auto refusal = state_name_refusal(state)) return std::unexpected(std::move(*refusal));
  // A blank text is refused before any folder is created, so a refusal leaves nothing on disk.
  if (is_blank(html)) {
    return std::unexpected(fmt::format("the snapshot for {} is empty", state));
  }
  // This is a plain substring search anywhere in the text, not a parse of the root element.
  if (html.find(kSnapshotRootMark) == std::string_view::npos) {
    return std::unexpected(
        fmt::format("the text for {} is not a snapshot: no {} on its root", state, kSnapshotRootMark));
  }
  const fs::path path = snapshot_path(folder, state);
  std::error_code error;
  // The call also succeeds when the folder already exists; on failure no file is written.
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), error.message()));
  // The text's bytes are written exactly as received, with no re-encoding.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(html.data()), html.size());
  if (auto written = write_whole_file(path, bytes); !written) {
    return std::unexpected(fmt::format("{}: {}", path.string(), written.error()));
  }
  return SnapshotInfo{.state = std::string(state),
                      .path = path.string(),
                      .bytes = html.size(),
                      .elements = count_marks(html, kElementMark)};
}

std::string snapshot_info_json(const SnapshotInfo& info) {
  // These names become the JSON keys, in this order.
  static constexpr auto kFields = std::to_array<JsonField<SnapshotInfo>>({
      json_field<&SnapshotInfo::state>("state"),
      json_field<&SnapshotInfo::path>("path"),
      json_field<&SnapshotInfo::bytes>("bytes"),
      json_field<&SnapshotInfo::elements>("elements"),
  });
  return fields_json(info, kFields);
}

void capture_snapshot_picture(const AppHandle& app, const fs::path& shots, std::string_view state,
                              std::string_view theme) {
  // Each refusal is logged as "{state}-{theme}: not captured: {reason}".
  auto not_captured = [state](std::string_view theme_words, std::string_view reason) {
    log_event(kShotsTag, fmt::format("{}-{}: not captured: {}", state, theme_words, reason));
  };
  // The theme names the picture's file, so it is held to the state word's rule; a refused one is shown quoted.
  if (auto refusal = state_name_refusal(theme)) {
    not_captured(quoted_words(theme), *refusal);
    return;
  }
  // There is no desktop on the command line, and a main window may also be missing.
  if (app.desktop == nullptr || !app.desktop->has_window(kMainWindowLabel)) {
    not_captured(theme, kNoMainWindow);
    return;
  }
  std::error_code error;
  fs::create_directories(shots, error);
  if (error) {
    not_captured(theme, fmt::format("{}: {}", shots.string(), error.message()));
    return;
  }
  // For example, state "idle" and theme "dark" give {shots}/idle-dark.png.
  const fs::path picture = shots / fmt::format("{}-{}{}", state, theme, kPictureExtension);
  if (auto captured = app.desktop->capture_window(kMainWindowLabel, picture.string()); !captured) {
    not_captured(theme, captured.error());
    return;
  }
  // On success only the picture's path is logged.
  log_event(kShotsTag, picture.string());
}

std::expected<SnapshotInfo, std::string> autotest_snapshot(const AppHandle& app, std::string_view state,
                                                           std::string_view html,
                                                           const std::optional<std::string>& theme) {
  const std::optional<std::string> folder = variable_given(kSelfTestVariable);
  if (!folder) return std::unexpected(std::string(kNotSelfTest));
  auto info = write_ui_snapshot(*folder, state, html);
  // A refused or failed write returns before any picture is attempted.
  if (!info) return info;
  if (const std::optional<std::string> shots = environment_value(kSelfTestShotsVariable)) {
    // The theme defaults to "dark". The capture's outcome is not part of the answer.
    capture_snapshot_picture(app, *shots, state, theme.value_or(std::string(kDefaultTheme)));
  }
  return info;
}

}  // namespace morva

#pragma once
// The window's snapshots during the self-test: the page's measurable copy of itself checked and written into
// the folder "snapshots" of the self-test folder, and, when pictures are asked for, a picture of the window.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"

namespace morva {

// A state word: 1 to this many bytes of a-z, 0-9 and "-", neither first nor last a hyphen.
inline constexpr std::size_t kLongestStateName = 40;
// The text a snapshot's root carries, and so the text a page's snapshot must hold.
inline constexpr std::string_view kSnapshotRootMark = "data-mv-viewport=";
inline constexpr std::string_view kElementMark = "data-mv-i=";

// What `autotest_snapshot` answers.
struct SnapshotInfo {
  std::string state;
  std::string path;
  std::uint64_t bytes = 0;     // the page text's length in bytes
  std::uint64_t elements = 0;  // how often kElementMark occurs in it, without overlap
};

// The refusal of a state word, none when it is one.
std::optional<std::string> state_name_refusal(std::string_view state);
// The file a state's snapshot is written to: {folder}/snapshots/{state}.html.
std::filesystem::path snapshot_path(const std::filesystem::path& folder, std::string_view state);
// Checks the state word and the text, then writes the text as sent, replacing an earlier file of that name.
// Every refusal writes nothing.
std::expected<SnapshotInfo, std::string> write_ui_snapshot(const std::filesystem::path& folder, std::string_view state,
                                                           std::string_view html);
std::string snapshot_info_json(const SnapshotInfo& info);

// Captures the main window into {shots}/{state}-{theme}.png and logs the outcome under the tag "shots"; a
// failure is only logged. The theme word is checked as a state word: it names the file.
void capture_snapshot_picture(const AppHandle& app, const std::filesystem::path& shots, std::string_view state,
                              std::string_view theme);

// The command: only while the self-test runs with a folder; the picture follows when MORVA_AUTOTEST_SHOTS is
// present, and whatever it does the answer is the snapshot's.
std::expected<SnapshotInfo, std::string> autotest_snapshot(const AppHandle& app, std::string_view state,
                                                           std::string_view html,
                                                           const std::optional<std::string>& theme);

}  // namespace morva

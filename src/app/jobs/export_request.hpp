#pragma once
// The pages' three export commands: checking an export request against the state and the destination
// and starting the export job; listing the names an export would write; and showing the folder of the
// last export that finished.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/release_folder.hpp"
#include "app/engine/rows.hpp"
#include "app/state/app_state.hpp"
#include "app/state/requests.hpp"

namespace morva {

// The first line of the answer that lists what an export would replace; the page asks, then repeats the
// request with `overwrite` set.
inline constexpr std::string_view kExistsAnswer = "EXISTS";

// Checks the request under the lock, marks the application as exporting and starts the export job; answers
// at once, before anything is written. Every refusal leaves the state as it was.
std::expected<void, std::string> export_release(const AppHandle& app, const ExportJson& request);

// The names an export with this choice would write and the rows it would leave out; writes nothing.
std::expected<ExportNames, std::string> release_export_names(AppState& state, std::span<const std::string> rows,
                                                             std::span<const std::string> containers, bool mp3);
// {"names": [...], "skipped": [...]}
std::string export_names_json(const ExportNames& names);

// Opens the folder of the last export that finished in the desktop's file manager (not under the
// self-test); answers its path.
std::expected<std::string, std::string> show_exported_folder(AppState& state);

}  // namespace morva

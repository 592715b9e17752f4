#pragma once
// The headless export: "morva-app --headless export <input> <dir> [flags]" masters one file into a folder
// without a window and without the application's state, one printed line per step.
#include <span>
#include <string>

#include "app/headless/entry.hpp"

namespace morva {

// Reads and measures `input`, masters it for the flags' target and writes its deliveries into `folder`;
// nothing on success, else the one error text. Files written before an error stay.
HeadlessOutcome run_headless_export(const std::string& input, const std::string& folder,
                                    std::span<const std::string> flags);

}  // namespace morva

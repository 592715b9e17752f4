#pragma once
// The headless release: "morva-app --headless release <dir> [flags] -- <input>...".
#include <span>
#include <string>

#include "app/headless/entry.hpp"

namespace morva {

// The arguments after "release", possibly none; nothing on success, else the one error text.
HeadlessOutcome run_headless_release(std::span<const std::string> args);

}  // namespace morva

#pragma once
// The headless release: "morva-app --headless release <dir> [flags] -- <input>...".
#include <functional>
#include <span>
#include <string>

#include "app/headless/entry.hpp"

namespace morva {

// The arguments after "release", possibly none; nothing on success, else the one error text.
HeadlessOutcome run_headless_release(std::span<const std::string> args);

// Runs in every release once all its tracks are made and the level is chosen, before any input is read
// again for the export: the tests change an input there, as someone may while a long release runs. None by
// default; answers the hook it replaces.
using ReleaseMadeHook = std::function<void()>;
ReleaseMadeHook set_release_made_hook(ReleaseMadeHook hook);

}  // namespace morva

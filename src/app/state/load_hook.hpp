#pragma once
// How the list commands start loading the focused track's selection. The load job lives apart from the
// list; the program sets its starter once before the first command, and tests set their own to watch
// the calls. Until one is set, a due load is simply not started.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "app/state/app_state.hpp"

namespace morva {

// Focuses the track at the index and starts loading its selection; answers "no such track" for an
// index outside the list.
using StartLoadHook = std::function<std::expected<void, std::string>(const AppHandle&, std::size_t)>;

// Sets the starter and answers the one it replaces (empty when none was set).
StartLoadHook set_start_load_hook(StartLoadHook hook);

// The starter's answer; nothing when none is set. Must be called without the state lock held.
std::expected<void, std::string> start_load(const AppHandle& app, std::size_t index);

}  // namespace morva

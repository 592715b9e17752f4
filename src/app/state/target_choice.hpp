#pragma once
// The release's target as the user chooses it: a profile, a reference track and where the target comes
// from. The commands only record the choice (the next make run reads the reference); a real change while
// masters exist throws every master away and keeps the user's adjustments.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/list_summary.hpp"
#include "app/engine/targets.hpp"
#include "app/state/app_state.hpp"
#include "core/chain/plan.hpp"

namespace morva {

// Each body runs with the lock held by the caller and the list summary taken under that hold; each is
// refused with the busy sentence while masters are made or an export writes, and clears the error once
// accepted.

std::expected<void, std::string> set_profile(Model& model, const ListSummary& summary, Profile profile);
// No path clears the reference (the mode goes back to "profile"); a path, stored unchecked, chooses it
// and moves the mode "profile" to "reference", or to "profile+reference" when a profile is chosen.
std::expected<void, std::string> set_reference(Model& model, const ListSummary& summary,
                                               const std::optional<std::filesystem::path>& path);
// Also refused with "choose a reference track first" for a mode that needs a reference when none is chosen.
std::expected<void, std::string> set_target_mode(Model& model, const ListSummary& summary, TargetMode mode);

// The whole commands: the word parsed before anything is locked, the change in one hold of the lock,
// then a snapshot. A refusal sends none.
std::expected<void, std::string> set_profile(const AppHandle& app, std::string_view name);
std::expected<void, std::string> set_reference(const AppHandle& app, const std::optional<std::string>& path);
std::expected<void, std::string> set_target_mode(const AppHandle& app, std::string_view mode);

// The track's target at the album level: its made target with its adjustments, its loudness the release
// level plus its loudness adjustment. None without a made target or a release level. The index must be
// within the list; the caller holds the lock.
std::optional<Settings> track_target(const Model& model, std::size_t index);

}  // namespace morva

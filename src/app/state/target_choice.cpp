/*
 * Records the release's target choice: the profile, the reference path and the target mode. Each
 * Model-level setter first asks refuse_while_busy, whose value also says whether masters exist;
 * masters are discarded and the change logged only when they exist and the choice really changes.
 * The AppHandle overloads parse their word before locking and pass the setter to change_then_emit,
 * so an accepted change sends one snapshot and a refusal sends none. track_target combines a
 * track's made target with its adjustments and the release level.
 */
#include "app/state/target_choice.hpp"

#include <cassert>
#include <utility>

#include "app/engine/busy_words.hpp"
#include "app/engine/diagnostics.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"

namespace morva {
namespace {

constexpr std::string_view kTargetChangedLine =
    "the target changed with masters made: the masters are discarded, the changes kept";
constexpr std::string_view kNoReference = "choose a reference track first";

void discard_for_target_change(Model& model) {
  discard_master(model);
  log_event("flow", kTargetChangedLine);
}

bool needs_reference(TargetMode mode) { return mode != TargetMode::Profile; }

}  // namespace

std::expected<void, std::string> set_profile(Model& model, const ListSummary& summary, Profile profile) {
  const std::expected<bool, std::string> masters = refuse_while_busy(summary);
  if (!masters) return std::unexpected(masters.error());
  // Setting the profile already chosen keeps the masters.
  if (*masters && model.profile != profile) discard_for_target_change(model);
  model.profile = profile;
  model.error.reset();
  return {};
}

std::expected<void, std::string> set_reference(Model& model, const ListSummary& summary,
                                               const std::optional<std::filesystem::path>& path) {
  const std::expected<bool, std::string> masters = refuse_while_busy(summary);
  if (!masters) return std::unexpected(masters.error());

  if (!path) {
    // Clearing discards masters only when there was a reference or a mode other than Profile;
    // clearing twice keeps them.
    if (model.reference || model.target_mode != TargetMode::Profile) {
      if (*masters) discard_for_target_change(model);
    }
    model.target_mode = TargetMode::Profile;
    model.reference.reset();
  } else {
    TargetMode mode = model.target_mode;
    // Choosing a reference from Profile mode picks ProfileAndReference when a profile is set and
    // Reference when none is; a mode that already uses a reference stays.
    if (mode == TargetMode::Profile) mode = model.profile ? TargetMode::ProfileAndReference : TargetMode::Reference;
    const bool same_file = model.reference && same_path(model.reference->path, *path);
    // The same file in the same mode changes nothing, so its measurement and the masters survive.
    if (!same_file || mode != model.target_mode) {
      if (*masters) discard_for_target_change(model);
      model.target_mode = mode;
      // The same file keeps its measurement; another one is measured by the next make run.
      if (!same_file) model.reference = ReferenceTrack{*path, std::nullopt};
    }
  }
  model.error.reset();
  return {};
}

std::expected<void, std::string> set_target_mode(Model& model, const ListSummary& summary, TargetMode mode) {
  const std::expected<bool, std::string> masters = refuse_while_busy(summary);
  if (!masters) return std::unexpected(masters.error());
  // The busy refusal is checked first, so while busy it wins over the missing-reference refusal.
  if (needs_reference(mode) && !model.reference) return std::unexpected(std::string(kNoReference));
  if (*masters && mode != model.target_mode) discard_for_target_change(model);
  model.target_mode = mode;
  model.error.reset();
  return {};
}

std::expected<void, std::string> set_profile(const AppHandle& app, std::string_view name) {
  const std::expected<Profile, std::string> profile = parse_profile(name);
  if (!profile) return std::unexpected(profile.error());
  return change_then_emit(
      app, [&](Model& model, const ListSummary& summary) { return set_profile(model, summary, *profile); });
}

std::expected<void, std::string> set_reference(const AppHandle& app, const std::optional<std::string>& path) {
  std::optional<std::filesystem::path> chosen;
  if (path) chosen = std::filesystem::path(*path);
  return change_then_emit(
      app, [&](Model& model, const ListSummary& summary) { return set_reference(model, summary, chosen); });
}

std::expected<void, std::string> set_target_mode(const AppHandle& app, std::string_view mode) {
  const std::expected<TargetMode, std::string> parsed = parse_target_mode(mode);
  if (!parsed) return std::unexpected(parsed.error());
  return change_then_emit(
      app, [&](Model& model, const ListSummary& summary) { return set_target_mode(model, summary, *parsed); });
}

// Example: a release level of -14 and a loudness adjustment of +1.5 give lufs_i -12.5, replacing
// whatever apply_adjustments put there.
std::optional<Settings> track_target(const Model& model, std::size_t index) {
  assert(index < model.tracks.size());
  const Track& track = model.tracks[index];
  if (!track.target || !model.release_level) return std::nullopt;
  Settings target = apply_adjustments(*track.target, track.adjustments);
  target.lufs_i = *model.release_level + track.adjustments.loudness_db;
  return target;
}

}  // namespace morva

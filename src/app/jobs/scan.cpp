#include "app/jobs/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "app/jobs/thread_pool.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/snapshot.hpp"

namespace morva {

namespace {

// The self-test hook's name for the scan body, whichever worker runs it.
constexpr std::string_view kScanHookName = "scan";
constexpr const char* kRescanLabel = "rescan";

LevelEntry level_entry(const LevelCandidate& candidate) {
  // The search asks every candidate at the level itself: no offset.
  return {replan_level_outcome(candidate.made_master, candidate.target, app_executor()), 0.0};
}

// What a scan that panicked leaves behind: no scan running, the make job's scan words gone, and why.
// The stored level stays as it was.
void clear_scan_state(const AppHandle& app, const std::string& message) {
  auto guard = app.state->lock();
  guard->scanning = false;
  if (guard->busy_words && *guard->busy_words == kChoosingLevelWords) guard->busy_words.reset();
  guard->error = fmt::format("the release level could not be chosen: it stopped on a bug in Brindlow ({})", message);
}

void store_scan(Model& model, const ScanResult& result) {
  const double chosen = result.level.level_lufs;
  // Landed figures belong to an export at another level; NaN compares unequal, so it always clears them.
  if (!model.release_level || !(*model.release_level == chosen)) {
    for (Track& track : model.tracks) {
      track.landed_lufs.reset();
      track.landed_dbtp.reset();
    }
  }
  model.release_level = chosen;
  model.asked_level = result.level.asked_lufs;
  model.level_moved = std::abs(result.level.asked_lufs - chosen) > kLevelsDifferDb;
  model.level_fell_back = result.level.nothing_holds;
  const std::size_t count = std::min(result.per_track.size(), model.tracks.size());
  for (std::size_t i = 0; i < count; ++i) model.tracks[i].predicted_lufs = result.per_track[i];
}

void start_rescan(const AppHandle& app) {
  spawn_worker(
      kRescanLabel, [app] { release_level_job(app); },
      [app](const std::string& message) {
        clear_scan_state(app, message);
        emit_readout(app);
      });
}

}  // namespace

std::optional<double> predicted_at(const LevelCandidate& candidate, double level_lufs) {
  if (!candidate.made_master) return std::nullopt;
  const LevelOutcome outcome =
      replan_outcome_at(*candidate.made_master, candidate.target, level_lufs, app_executor());
  if (outcome.kind == LevelKind::failed) return std::nullopt;
  return outcome.predicted_lufs;
}

std::optional<ScanInputs> collect_scan_inputs(const Model& model) {
  const auto target = missing_target_words(model);
  if (!target) return std::nullopt;
  ScanInputs inputs;
  inputs.asked = target->lufs_i;
  for (std::size_t i = 0; i < model.tracks.size(); ++i) {
    const Track& track = model.tracks[i];
    if (!track.made_master || !track.target) continue;
    inputs.candidates.push_back({*track.target, track.made_master});
    inputs.candidate_tracks.push_back(i);
    if (has_adjustments(track.adjustments)) {
      inputs.adjusted.push_back(
          {apply_adjustments(*track.target, track.adjustments), track.made_master, i, track.adjustments.loudness_db});
    }
  }
  if (inputs.candidates.empty()) return std::nullopt;
  inputs.track_count = model.tracks.size();
  return inputs;
}

ScanResult scan_release(const ScanInputs& inputs) {
  std::vector<LevelEntry> entries;
  entries.reserve(inputs.candidates.size());
  for (const LevelCandidate& candidate : inputs.candidates) entries.push_back(level_entry(candidate));

  ScanResult result;
  result.level = choose_release_level(entries, inputs.asked);
  const double chosen = result.level.level_lufs;
  result.per_track.assign(inputs.track_count, std::nullopt);
  // Indices outside the list are a bug in whoever built the inputs: .at() turns them into a panic.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const LevelHold hold = level_holds(entries[k], chosen);
    result.per_track.at(inputs.candidate_tracks.at(k)) =
        hold.holds ? std::optional<double>{hold.predicted_lufs} : std::nullopt;
  }
  // A track the user moved is predicted with its adjusted tone at the album level, then its own
  // loudness change on top; this replaces its plain prediction.
  for (const AdjustedCandidate& adjusted : inputs.adjusted) {
    const std::optional<double> predicted = predicted_at({adjusted.settings, adjusted.made_master}, chosen);
    result.per_track.at(adjusted.track) =
        predicted ? std::optional<double>{*predicted + adjusted.loudness_db} : std::nullopt;
  }
  return result;
}

ScanOutcome scan_worker(std::string_view label, const std::optional<ScanInputs>& inputs, const AppHandle& app) {
  ScanOutcome outcome;
  const bool returned = run_guarded(
      label,
      [&] {
        panic_if_asked(kScanHookName);
        if (inputs) outcome.result = scan_release(*inputs);
      },
      [&](const std::string& message) { clear_scan_state(app, message); });
  if (!returned) {
    outcome.result.reset();
    outcome.panicked = true;
  }
  return outcome;
}

void start_scan(const AppHandle& app) {
  std::uint64_t noted = 0;
  {
    auto guard = app.state->lock();
    const std::vector<Track>& tracks = guard->tracks;
    if (guard->scanning || tracks.empty() ||
        std::ranges::none_of(tracks, [](const Track& track) { return track.made_master != nullptr; })) {
      return;
    }
    guard->scanning = true;
    noted = guard->list_counter;
  }
  emit_readout(app);

  std::optional<ScanInputs> inputs;
  {
    auto guard = app.state->lock();
    inputs = collect_scan_inputs(*guard);
  }

  const ScanOutcome outcome = scan_worker(kScanHookName, inputs, app);
  if (outcome.panicked) {
    emit_readout(app);
    return;
  }

  {
    auto guard = app.state->lock();
    guard->scanning = false;
    // Any change of the list while the scan worked (tracks added, moved or removed, adjustments reset,
    // masters discarded or made) makes its result stale.
    if (outcome.result && guard->list_counter == noted) store_scan(*guard, *outcome.result);
  }
  emit_readout(app);

  bool list_moved = false;
  {
    auto guard = app.state->lock();
    list_moved = guard->list_counter != noted;
  }
  if (list_moved) start_rescan(app);
}

void release_level_job(const AppHandle& app) { start_scan(app); }

std::optional<ScanResult> scan_now(const Model& model) {
  std::optional<ScanInputs> inputs = collect_scan_inputs(model);
  if (!inputs) return std::nullopt;
  return scan_release(*inputs);
}

}  // namespace morva

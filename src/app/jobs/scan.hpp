#pragma once
// The release level scan: one album loudness at which every made track of the list holds together,
// chosen by the engine's level search over the made masters (replans only, no audio read), stored in
// the model with each track's predicted loudness at that level. A scan whose list changed while it
// worked keeps nothing and hands over to a fresh scan on the "rescan" worker.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/release_level.hpp"
#include "app/engine/targets.hpp"
#include "app/state/app_state.hpp"
#include "app/state/model.hpp"
#include "core/chain/plan.hpp"

namespace morva {

// The busy words the make job shows while its scan runs; a panicking scan clears exactly these.
inline constexpr std::string_view kChoosingLevelWords = "choosing the release level";

// One made track as the level search sees it: its target as the make stored it, without the user's
// adjustments, and its made master (shared and read-only, so the search may ask it any number of times).
struct LevelCandidate {
  Settings target;
  std::shared_ptr<const MadeMaster> made_master;
};

// A made track whose adjustments are not all zero: its adjusted target and its loudness adjustment.
struct AdjustedCandidate {
  Settings settings;
  std::shared_ptr<const MadeMaster> made_master;
  std::size_t track = 0;
  double loudness_db = 0.0;
};

// What a scan works from, copied out of the model under the lock.
struct ScanInputs {
  std::vector<LevelCandidate> candidates;  // list order
  std::vector<std::size_t> candidate_tracks;
  std::vector<AdjustedCandidate> adjusted;  // list order
  double asked = 0.0;                       // LUFS: the release target's loudness
  std::size_t track_count = 0;
};

struct ScanResult {
  ReleaseLevel level;
  // One entry per track of the list the inputs were taken from: the predicted loudness at the chosen
  // level; none for a track that is no candidate or whose plan cannot be re-made there.
  std::vector<std::optional<double>> per_track;
};

// What the guarded scan body gave: a result, no level (there were no inputs), or a panic the guard has
// already logged and cleared.
struct ScanOutcome {
  std::optional<ScanResult> result;
  bool panicked = false;
};

// The candidate's predicted loudness with its settings at `level_lufs`; none when the plan cannot be re-made.
std::optional<double> predicted_at(const LevelCandidate& candidate, double level_lufs);

// None without a target or without a made track that has one. The caller holds the lock.
std::optional<ScanInputs> collect_scan_inputs(const Model& model);
// The level search and the per-track predictions. Pure computation: no lock, nothing stored.
ScanResult scan_release(const ScanInputs& inputs);
// The scan body under the panic guard with `label`: a panic logs the "[thread]" line and, under the
// lock, clears `scanning`, the make job's scan words and sets the error sentence.
ScanOutcome scan_worker(std::string_view label, const std::optional<ScanInputs>& inputs, const AppHandle& app);
// Runs one scan in the calling thread and stores it when the list did not change meanwhile; otherwise
// starts the "rescan" worker. Does nothing (and sends nothing) while a scan runs or when nothing is made.
// Must be called without the lock.
void start_scan(const AppHandle& app);
// The body of the "rescan" worker.
void release_level_job(const AppHandle& app);
// Collects and scans in the calling thread, unguarded and storing nothing (the headless release run).
std::optional<ScanResult> scan_now(const Model& model);

}  // namespace morva

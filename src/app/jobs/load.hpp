#pragma once
// Loading the focused track's selection for listening: the focus moves on the caller's thread, the audio
// the preview of the selection needs is read on the worker "load", and the master of the whole track is
// rendered once for its waveform. Every result is stored only while the model still asks for it: the
// change counter has not moved and the focus is still on the track the job was started for.
//
// A plan that differs from the master's own is found by a replan, which searches the gain over the whole
// track (a second or more on a long one): the "load" thread makes it, never the caller's thread and never
// under the state lock.
//
// Also here: the memory budget of the parts of earlier focused tracks kept for instant refocusing, and
// the self-test's read delay, which slows every part read down so that races can be seen.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/state/model.hpp"
#include "core/chain/plan.hpp"

namespace morva {

// Held parts of all tracks together may not stay above this many megabytes of 64-bit samples (decimal).
inline constexpr double kHeldBudgetMb = 512.0;
inline constexpr std::string_view kWaveformRenderWords = "rendering the master for its waveform";

// What the "load" thread works from, moved into it.
struct LoadRequest {
  AppHandle app;
  std::size_t index = 0;  // the track the load is for; it stores nothing into any other
  AnalysedTrack analysis;
  std::shared_ptr<const MadeMaster> master;
  // What the selection's plan is for (none: the master's own plan), and the plan once found: at once when it
  // is the master's own, else by the "load" thread.
  std::optional<Settings> settings;
  std::optional<Plan> plan;
  std::shared_ptr<const HeldPart> held;  // the track's held part when it had one
  std::pair<std::uint64_t, std::uint64_t> selection;
  std::uint64_t counter = 0;     // change_counter once the load started
  std::uint64_t generation = 0;  // load_generation of this load; the newest load ends the loading
  bool discard_on_failure = false;
  bool busy = false;  // the load set the busy words
};

// Focuses the track at `index` and starts loading its selection on the worker "load"; "no such track"
// for an index outside the list. Focusing the focused track whose selection is loaded does nothing.
// Must be called without the state lock.
std::expected<void, std::string> start_load_job(const AppHandle& app, std::size_t index);

// The first half of start_load_job: the focus change in one hold of the lock, then the snapshot or the
// busy words (always the busy words while the plan is still to be found). Answers the request for the
// worker, or none when no load is started.
std::expected<std::optional<LoadRequest>, std::string> begin_load(const AppHandle& app, std::size_t index);

// Makes start_load_job the starter the list commands call (load_hook.hpp).
void install_load_job();

// The body of the "load" thread.
void load_job(LoadRequest request);

// What the "load" worker's guard clears when its body panics with `message`.
void clear_failed_load(const LoadRequest& request, const std::string& message);

// Renders the focused track's master for its waveform unless the waveform it has belongs to the loaded
// plan; does nothing once `counter` (the change counter the caller loaded under) has moved.
void render_master_waveform(const AppHandle& app, std::uint64_t counter);

// Megabytes of 64-bit samples the part holds.
double held_megabytes(const HeldPart& part);

// Drops the held parts of tracks other than `keep`, the smallest `held_stamp` first (on equal stamps the
// earlier track), while all held parts together are above `budget_mb`.
void enforce_held_budget(std::vector<Track>& tracks, std::size_t keep, double budget_mb = kHeldBudgetMb);

// The self-test's read delay: every part read of a load waits this long first. 0 at start.
void set_load_read_delay_ms(std::uint64_t ms);
std::uint64_t load_read_delay_ms();

// For tests: called on the "load" thread just before each replan it makes. None at start.
void set_load_replan_hook(std::function<void()> hook);

}  // namespace morva

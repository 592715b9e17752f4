#pragma once
// The whole view snapshot: built from the Model under the lock, written as JSON without it, and sent
// to every window as the event "readout". Every emit raises the model's sequence number, so the page
// can drop a snapshot that overtook a newer one on the way.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/engine/list_summary.hpp"
#include "app/state/app_state.hpp"
#include "app/state/list_summary.hpp"
#include "app/state/readout.hpp"

namespace morva {

// The caller holds the state lock for the whole call. Writes nothing into the model; copies only
// shared handles of large data.
Readout build_readout(const Model& model);

// Locks, raises readout_seq, builds, unlocks, then sends "readout". Must be called without the lock.
void emit_readout(const AppHandle& app);
// Clears the busy words, then emits.
void end_busy(const AppHandle& app);
// Clears the loading flag, then ends the busy words too when the load had set them, else only emits.
void end_loading(const AppHandle& app, bool also_end_busy);
// A command's change to the model in one hold of the lock: `body(model, summary)` runs with the list
// summary taken under that hold and answers a std::expected. Once unlocked, an accepted change is sent
// as a snapshot; a refusal is answered as it is, with none.
template <typename Body>
auto change_then_emit(const AppHandle& app, Body&& body) {
  auto answer = [&] {
    auto guard = app.state->lock();
    const ListSummary summary = summarise_list(*guard);
    return std::forward<Body>(body)(*guard, summary);
  }();
  if (answer) emit_readout(app);
  return answer;
}

// The `readout` command's answer: the snapshot with the current sequence number (not raised), as JSON
// text exactly as the event carries it.
std::string readout_answer(AppState& state);

// What the make run is doing, from the tracks being read or analysed: "track 2 of 3: making the
// master", "track 2 of 3", "2 of 3 tracks running", or "every track made — finishing".
std::string making_words(const Model& model);

// How many tracks run at once and why, e.g. "2 tracks at a time (your setting; the machine's rule would
// say 1; the list has 2 tracks)". `env_jobs` is the MORVA_JOBS number when it holds one.
std::string describe_tracks_at_a_time(std::optional<std::uint64_t> jobs, std::optional<std::uint64_t> env_jobs,
                                      std::uint64_t tracks, std::uint64_t cores);
// The same for the model, with MORVA_JOBS and the processors this process may use.
std::string describe_tracks_at_a_time(const Model& model);

}  // namespace morva

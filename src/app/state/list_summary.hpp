#pragma once
// The list summary read out of the Model, and the status sentences the snapshot takes from it: why the
// target cannot be used yet, why the work views wait, what the running job blocks, what a change would
// discard, and why listening is disabled.
#include <string>
#include <string_view>

#include "app/engine/list_summary.hpp"

namespace morva {

struct Model;
struct Readout;

// Reads only; the caller holds the state lock.
ListSummary summarise_list(const Model& model);

// "exporting", "making", "made" or "idle".
std::string_view state_word(const ListSummary& summary);

// to_target_reason, to_work_reason, moves_reason, busy_reason, the three costs and state.
void fill_summary_keys(Readout& readout, const ListSummary& summary);

// Why the Sound view cannot play the master: nothing loaded (with or without tracks), or a loaded track
// without a master, explained by the running job's words when busy. Empty when the master is loaded.
std::string disabled_reason(const ListSummary& summary, bool track_loaded, bool busy, std::string_view busy_what);

}  // namespace morva

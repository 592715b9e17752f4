#pragma once
// Replanning a mastered track for changed settings without analysing or rendering it again: only
// the loudness target, the band shares and the match amount may change; the gain is chosen anew by
// replaying the limiter's gain law over the trace the mastering kept.
#include <expected>
#include <string>

#include "core/chain/master.hpp"
#include "core/chain/plan.hpp"

namespace morva {

// The replays of the gain law run on `executor`; the plan is the same on any executor.
std::expected<Plan, ChainError> replan(const MasteredTrack& track, const Settings& settings,
                                       Executor& executor = one_thread_executor());

// A refusal of replan as its variant and fields, e.g. `NeedsAnalysis { field: "lufs_i" }`: what the
// apply, the export and the command line answer with. Unlike the debug form, the sample rate keeps a
// decimal point (44100.0).
std::string replan_refusal_text(const ChainError& error);

}  // namespace morva

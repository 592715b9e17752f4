#pragma once
// Replanning a mastered track for changed settings without analysing or rendering it again: only
// the loudness target, the band shares and the match amount may change; the gain is chosen anew by
// replaying the limiter's gain law over the trace the mastering kept.
#include <expected>
#include <string>

#include "core/chain/master.hpp"
#include "core/chain/plan.hpp"

namespace morva {

std::expected<Plan, ChainError> replan(const MasteredTrack& track, const Settings& settings);

// A refusal of replan as its variant and fields, e.g. `NeedsAnalysis { field: "lufs_i" }`: what the
// apply, the export and the command line answer with. Unlike the debug form, the sample rate keeps a
// decimal point (44100.0).
std::string replan_refusal_text(const ChainError& error);

}  // namespace morva

#pragma once
// Replanning a mastered track for changed settings without analysing or rendering it again: only
// the loudness target, the band shares and the match amount may change; the gain is chosen anew by
// replaying the limiter's gain law over the trace the mastering kept.
#include <expected>

#include "core/chain/master.hpp"
#include "core/chain/plan.hpp"

namespace morva {

std::expected<Plan, ChainError> replan(const MasteredTrack& track, const Settings& settings);

}  // namespace morva

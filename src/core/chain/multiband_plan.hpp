#pragma once
// Planning the three-band stage: its band gains from the track's band shares and the target's, and
// the peak shaver's threshold from the track's loudness and the target's.
#include <optional>

#include "core/analysis/band_shares.hpp"
#include "core/buffer.hpp"
#include "core/executor.hpp"
#include "core/chain/plan.hpp"

namespace morva {

inline constexpr double kCrossoverLowHz = 250.0;
inline constexpr double kCrossoverHighHz = 2000.0;
inline constexpr double kShaverWindowMs = 1.5;
inline constexpr double kShaverReleaseLowMs = 50.0;
inline constexpr double kShaverReleaseMidMs = 10.0;
inline constexpr double kShaverReleaseHighMs = 5.0;

// The stage's parameters and the band measurement its gains were solved from.
struct MultibandPlan {
  MultibandParams params;
  BandShareReport shares;
};

// None when the target asks neither for band shares nor for shaving, or asks only for shaving and the
// track's loudness cannot be measured. The loudness and the band measurement are made side by side.
std::optional<MultibandPlan> plan_multiband(const AudioBuffer& buffer, const Settings& settings,
                                            Executor& executor = one_thread_executor());

}  // namespace morva

#pragma once
// Planning the soft clipper: the ceiling, at the chain's input level, that the master gain will carry
// to just under the true-peak ceiling.
#include <optional>

#include "core/buffer.hpp"
#include "core/chain/plan.hpp"

namespace morva {

inline constexpr double kClipperKneeDb = 2.0;
// The clipped peaks sit this far under the ceiling after the gain.
inline constexpr double kClipperHeadroomDb = 0.3;
// The clipper never sits further than this under the input's sample peak.
inline constexpr double kClipperMaxDepthDb = 6.0;

// None unless `clip_peaks` is set and the buffer holds measurable audio.
std::optional<ClipperParams> plan_clipper(const AudioBuffer& buffer, const Settings& settings);

}  // namespace morva

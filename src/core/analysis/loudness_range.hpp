#pragma once
// Loudness range in LU: the spread of the loudness of 3-second windows stepped by one second, in the
// shape of EBU Tech 3342 (absolute gate -70 LUFS, relative gate 20 LU down, 10th to 95th percentile).
#include <optional>

#include "core/analysis/loudness.hpp"

namespace morva {

// None when the programme is too short, too quiet, too uniform to gate, or holds a non-finite sample.
std::optional<double> loudness_range(const Channels& channels, double sample_rate);

}  // namespace morva

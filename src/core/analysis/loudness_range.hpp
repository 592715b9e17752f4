#pragma once
// Loudness range in LU: the spread of the loudness of 3-second windows stepped by one second, in the
// shape of EBU Tech 3342 (absolute gate -70 LUFS, relative gate 20 LU down, 10th to 95th percentile).
#include <optional>

#include "core/analysis/loudness.hpp"

namespace morva {

// None when the programme is too short, too quiet, too uniform to gate, or holds a non-finite sample.
std::optional<double> loudness_range(const Channels& channels, double sample_rate);

// The two loudness figures of a master.
struct LoudnessFigures {
  std::optional<double> lufs_i;  // integrated_loudness
  std::optional<double> lra_lu;  // loudness_range
};
// integrated_loudness and loudness_range of the same channels, to the bit, with one K-weighting pass for
// both where the channels allow.
LoudnessFigures integrated_loudness_and_range(const Channels& channels, double sample_rate);

}  // namespace morva

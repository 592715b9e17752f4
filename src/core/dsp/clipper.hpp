#pragma once
// The soft clipper: bends the highest peaks into a ceiling with a quadratic knee, before the limiter.
#include <cstddef>
#include <cstdint>

#include "core/dsp/planar_block.hpp"

namespace morva {

struct ClipperParams {
  double ceiling_db = 0.0;  // dBFS at the chain's input level, before the gain
  double knee_db = 0.0;
};

class SoftClipper {
 public:
  // Ceiling c = 10^(ceiling_db / 20); the knee starts knee_db under it (a negative knee counts as 0).
  SoftClipper(const ClipperParams& params, std::size_t channel_count);

  // Clips in place and counts the frames that went above the knee and those that reached the
  // ceiling. Keeps no state between samples, so block sizes cannot matter.
  void process(PlanarBlock block);

  double ceiling() const { return ceiling_; }
  double knee_start() const { return knee_start_; }
  std::uint64_t frames_over_knee() const { return frames_over_knee_; }
  std::uint64_t frames_at_ceiling() const { return frames_at_ceiling_; }

 private:
  double ceiling_ = 0.0;     // linear
  double knee_start_ = 0.0;  // linear, at most the ceiling
  std::size_t channels_ = 0;
  std::uint64_t frames_over_knee_ = 0;
  std::uint64_t frames_at_ceiling_ = 0;
};

}  // namespace morva

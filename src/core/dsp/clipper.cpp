#include "core/dsp/clipper.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/units.hpp"

namespace morva {

SoftClipper::SoftClipper(const ClipperParams& params, std::size_t channel_count)
    : ceiling_(db_to_amplitude(params.ceiling_db)), channels_(channel_count) {
  // std::min keeps the product when the ceiling is NaN.
  knee_start_ = std::min(db_to_amplitude(-std::max(params.knee_db, 0.0)) * ceiling_, ceiling_);
}

void SoftClipper::process(PlanarBlock block) {
  assert(block.channels.size() == channels_);
  const std::size_t channels = std::min(block.channels.size(), channels_);
  const double c = ceiling_;
  const double k = knee_start_;
  const double k0 = k > 0.0 ? std::min(k, c) : c;  // where the curve leaves the straight line
  const double l = k0 / c;
  const bool clips = c > 0.0;
  const bool hard = l >= 1.0;
  // Quadratic knee: leaves the line at l·c with slope 1 and meets the ceiling with slope 0 at (2 − l)·c.
  const double top = 2.0 - l;
  const double bend = 4.0 * (1.0 - l);

  for (std::size_t i = 0; i < block.frames; ++i) {
    bool over_knee = false;
    bool at_ceiling = false;
    for (std::size_t ch = 0; ch < channels; ++ch) {
      double& x = block.channels[ch][i];
      const double magnitude = std::fabs(x);
      if (!(magnitude > k)) continue;
      over_knee = true;
      double result = magnitude;
      if (clips && magnitude > k0) {
        if (hard) {
          result = c;
        } else {
          const double v = magnitude / c;
          result = v >= top ? c : c * (v - (v - l) * (v - l) / bend);
        }
        x = std::copysign(result, x);
      }
      if (result >= c) at_ceiling = true;
    }
    frames_over_knee_ += over_knee ? 1 : 0;
    frames_at_ceiling_ += at_ceiling ? 1 : 0;
  }
}

}  // namespace morva

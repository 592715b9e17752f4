#pragma once
// The corrective high shelf: a gentle 6 kHz shelf that only cuts, by at most 6 dB.
#include <cstddef>
#include <span>
#include <vector>

#include "core/dsp/biquad.hpp"
#include "core/dsp/planar_block.hpp"

namespace morva {

struct ShelfParams {
  double freq_hz = 0;
  double q = 0;
  double gain_db = 0;
  bool operator==(const ShelfParams&) const = default;
};

inline constexpr double kShelfFreqHz = 6000.0;
inline constexpr double kShelfQ = 0.7071067811865476;
inline constexpr double kShelfMinGainDb = -6.0;
inline constexpr double kShelfMaxGainDb = 0.0;

// One section per channel, same coefficients, independent states. No latency.
class HighShelf {
 public:
  // Clamps `params.gain_db` to -6..0 and writes the clamped value back.
  HighShelf(ShelfParams& params, double sample_rate, std::size_t channel_count);

  // Each channel through its own section, in place.
  void process(PlanarBlock block);

  const ShelfParams& params() const { return params_; }
  std::span<const Biquad> sections() const { return sections_; }

 private:
  ShelfParams params_;  // gain already clamped
  std::vector<Biquad> sections_;
};

inline HighShelf high_shelf(ShelfParams& params, double sample_rate, std::size_t channel_count) {
  return HighShelf(params, sample_rate, channel_count);
}

}  // namespace morva

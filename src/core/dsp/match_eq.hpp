#pragma once
// The match equaliser: thirty one-third-octave peaking sections, one on each third-octave centre,
// applying the reference match's gains to every channel.
#include <array>
#include <cstddef>
#include <vector>

#include "core/dsp/biquad.hpp"
#include "core/dsp/biquad_cascade.hpp"
#include "core/dsp/planar_block.hpp"
#include "core/third_octave.hpp"
#include "core/units.hpp"

namespace morva {

// Each band's gain is held to ±12 dB.
inline constexpr double kMatchEqMaxGainDb = 12.0;

// Peaking section (RBJ cookbook, bandwidth one third of an octave) on the centre of `band` (0..29).
Biquad design_peaking(double sample_rate, std::size_t band, double gain_db);

// A band is kept while its upper edge, centre × 2^(1/6), lies below the Nyquist frequency.
bool match_band_kept(double sample_rate, std::size_t band);

class MatchEq {
 public:
  // Clamps each gain to ±12 dB, sets the gain of a band at or above Nyquist to 0, and writes the
  // limited gains back into `gains_db`.
  MatchEq(std::array<double, kThirdOctaveBands>& gains_db, double sample_rate, std::size_t channel_count);

  // Filters in place; a band whose gain is 0 is skipped. Any block size gives the same bits.
  void process(PlanarBlock block);
  std::size_t latency_frames() const { return 0; }

  const std::array<double, kThirdOctaveBands>& gains_db() const { return gains_db_; }
  double sample_rate() const { return sample_rate_; }
  std::size_t channel_count() const { return channel_count_; }

 private:
  BiquadCascade cascade_;  // the bands with a gain, in band order
  std::array<double, kThirdOctaveBands> gains_db_{};
  double sample_rate_ = 0.0;
  std::size_t channel_count_ = 0;
};

}  // namespace morva

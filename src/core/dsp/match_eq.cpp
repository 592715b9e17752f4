#include "core/dsp/match_eq.hpp"

#include <cassert>
#include <cmath>

#include "core/units.hpp"

namespace morva {
namespace {

// ln 2 / 2: with the bandwidth in octaves it gives the RBJ peaking filter's α.
constexpr double kHalfLn2 = 0.34657359027997264;
constexpr double kBandwidthOctaves = 0.3333333333333333;
// 2^(1/6): a band's upper edge over its centre.
constexpr double kUpperEdgeRatio = 1.122462048309373;

}  // namespace

Biquad design_peaking(double sample_rate, std::size_t band, double gain_db) {
  assert(band < kThirdOctaveBands);
  static const auto centres = third_octave_centres();
  const double w = centres[band] * kTwoPi / sample_rate;
  const double s = std::sin(w);
  const double c = std::cos(w);
  const double alpha = s * std::sinh(kHalfLn2 * kBandwidthOctaves * w / s);
  const double A = std::pow(10.0, gain_db / 40.0);
  const double a0 = 1.0 + alpha / A;
  Biquad h;
  h.b0 = (1.0 + alpha * A) / a0;
  h.b1 = -2.0 * c / a0;
  h.b2 = (1.0 - alpha * A) / a0;
  h.a1 = -2.0 * c / a0;
  h.a2 = (1.0 - alpha / A) / a0;
  return h;
}

bool match_band_kept(double sample_rate, std::size_t band) {
  static const auto centres = third_octave_centres();
  return sample_rate * 0.5 > centres[band] * kUpperEdgeRatio;
}

MatchEq::MatchEq(std::array<double, kThirdOctaveBands>& gains_db, double sample_rate, std::size_t channel_count)
    : sample_rate_(sample_rate), channel_count_(channel_count) {
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
    double g = gains_db[b];
    // A NaN gain would turn every sample into NaN; a flat band is the safe reading.
    if (!match_band_kept(sample_rate, b) || std::isnan(g)) g = 0.0;
    gains_db[b] = g < -kMatchEqMaxGainDb ? -kMatchEqMaxGainDb : (g > kMatchEqMaxGainDb ? kMatchEqMaxGainDb : g);
  }
  gains_db_ = gains_db;

  // A band of 0 dB is an identity section: it is left out of the cascade altogether.
  std::vector<Biquad> sections;
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
    if (gains_db_[b] != 0.0) sections.push_back(design_peaking(sample_rate, b, gains_db_[b]));
  }
  cascade_ = BiquadCascade(sections, channel_count);
}

void MatchEq::process(PlanarBlock block) {
  assert(block.channels.size() == channel_count_);
  if (block.channels.size() != channel_count_) return;
  cascade_.process(block);
}

}  // namespace morva

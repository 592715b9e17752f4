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
  active_bands_ = sections.size();
  for (std::size_t p = 0; p < channel_count / 2; ++p) {
    for (const Biquad& s : sections) pairs_.emplace_back(s, s);
  }
  if (channel_count % 2 == 1) single_ = sections;
}

void MatchEq::process(PlanarBlock block) {
  assert(block.channels.size() == channel_count_);
  if (block.channels.size() != channel_count_ || active_bands_ == 0) return;
  const std::size_t n = block.frames;
  const std::size_t bands = active_bands_;
  // Sample by sample through the cascade: the sections' recursions overlap, where band after band
  // over the block would wait on one recursion at a time. Each section performs the same operations
  // on the same inputs either way, so the bits are those of running the bands one after another.
  for (std::size_t p = 0; p < channel_count_ / 2; ++p) {
    double* left = block.channels[2 * p];
    double* right = block.channels[2 * p + 1];
    BiquadPair* sections = pairs_.data() + p * bands;
    for (std::size_t i = 0; i < n; ++i) {
      BiquadLanes v{left[i], right[i]};
      for (std::size_t k = 0; k < bands; ++k) v = sections[k].step(v);
      left[i] = v[0];
      right[i] = v[1];
    }
  }
  if (channel_count_ % 2 == 1) {
    double* x = block.channels[channel_count_ - 1];
    Biquad* sections = single_.data();
    for (std::size_t i = 0; i < n; ++i) {
      double v = x[i];
      for (std::size_t k = 0; k < bands; ++k) v = sections[k].step(v);
      x[i] = v;
    }
  }
}

}  // namespace morva

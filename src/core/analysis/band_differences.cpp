#include "core/analysis/band_differences.hpp"

#include <cmath>
#include <cstddef>

#include "core/analysis/spectrum.hpp"

namespace morva {
namespace {

constexpr std::size_t kBands = kThirdOctaveBands;
constexpr double kClampDb = 12.0;
constexpr double kCutLimitDb = -6.0;
constexpr double kBoostLimitDb = 3.0;
// Bands 0..3 (centres up to 39.37 Hz) are never boosted.
constexpr std::size_t kDeepBassBands = 4;
// A mix band this far below its smoothed neighbourhood is a notch: never boosted into.
constexpr double kNotchDepthDb = 10.0;

// Taps 0.25, 0.5, 0.25, divided by the weights of the taps that exist.
std::array<double, kBands> smooth_three_taps(const std::array<double, kBands>& v) {
  std::array<double, kBands> out{};
  out[0] = (0.5 * v[0] + 0.25 * v[1]) / 0.75;
  for (std::size_t i = 1; i + 1 < kBands; ++i) out[i] = (0.25 * v[i - 1] + 0.5 * v[i] + 0.25 * v[i + 1]) / 1.0;
  out[kBands - 1] = (0.25 * v[kBands - 2] + 0.5 * v[kBands - 1]) / 0.75;
  return out;
}

}  // namespace

BandDifferences band_differences(const std::array<double, 30>& reference_db, const std::array<double, 30>& mix_db,
                                 double limit_scale) {
  BandDifferences d;
  for (std::size_t i = 0; i < kBands; ++i) {
    d.raw[i] = reference_db[i] - mix_db[i];
    const double r = d.raw[i];
    d.clamped[i] = r > kClampDb ? kClampDb : (r < -kClampDb ? -kClampDb : r);
  }
  d.smoothed = smooth_three_taps(d.clamped);

  // The loudest bands of a group weigh most in its mean.
  std::array<double, 3> weighted{};
  std::array<double, 3> weights{};
  for (std::size_t i = 0; i < kBands; ++i) {
    const double p = std::pow(10.0, mix_db[i] / 10.0);
    weighted[third_octave_group(i)] += p * d.smoothed[i];
    weights[third_octave_group(i)] += p;
  }
  std::array<double, 3> group_mean{};
  for (int g = 0; g < 3; ++g) group_mean[g] = weights[g] > 0.0 ? weighted[g] / weights[g] : 0.0;
  for (std::size_t i = 0; i < kBands; ++i) d.balanced[i] = d.smoothed[i] - group_mean[third_octave_group(i)];

  // An infinite scale lifts the limits altogether.
  const double scale = limit_scale > 0.0 ? limit_scale : 0.0;
  const std::array<double, kBands> mix_smoothed = smooth_three_taps(mix_db);
  const double lower = kCutLimitDb * scale;
  for (std::size_t i = 0; i < kBands; ++i) {
    const bool notch = mix_db[i] < mix_smoothed[i] - kNotchDepthDb;
    const double upper = (i < kDeepBassBands || notch) ? 0.0 : kBoostLimitDb * scale;
    const double b = d.balanced[i];
    if (b > upper) {
      d.curve[i] = upper;
      d.binds[i] = LimitBind::boost;
    } else if (b < lower) {
      d.curve[i] = lower;
      d.binds[i] = LimitBind::cut;
    } else {
      d.curve[i] = b;
      d.binds[i] = LimitBind::none;
    }
  }
  return d;
}

}  // namespace morva

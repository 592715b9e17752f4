#include "core/dsp/crossover.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/units.hpp"

namespace morva {
namespace {

enum Section : std::size_t {
  kLowPass1A,
  kLowPass1B,
  kHighPass1A,
  kHighPass1B,
  kLowPass2A,
  kLowPass2B,
  kHighPass2A,
  kHighPass2B,
  kAllPass2,
};

}  // namespace

Crossover design_crossover(double sample_rate, std::size_t channel_count, double f1_hz, double f2_hz) {
  CrossoverChannel channel;
  auto& s = channel.sections;
  s[kLowPass1A] = s[kLowPass1B] = design_low_pass(f1_hz, sample_rate);
  s[kHighPass1A] = s[kHighPass1B] = design_high_pass(f1_hz, sample_rate);
  s[kLowPass2A] = s[kLowPass2B] = design_low_pass(f2_hz, sample_rate);
  s[kHighPass2A] = s[kHighPass2B] = design_high_pass(f2_hz, sample_rate);
  s[kAllPass2] = design_all_pass(f2_hz, sample_rate);
  return Crossover{std::vector<CrossoverChannel>(channel_count, channel)};
}

void split_bands(Crossover& crossover, std::size_t channel, std::span<const double> samples, std::vector<double>& low,
                 std::vector<double>& mid, std::vector<double>& high) {
  if (channel >= crossover.channels.size()) throw std::logic_error("split_bands: channel index out of range");
  const std::size_t n = samples.size();
  low.resize(n);
  mid.resize(n);
  high.resize(n);
  // Local copies keep the nine states in registers; the three chains are independent, so the
  // processor overlaps them within each sample.
  std::array<Biquad, 9> s = crossover.channels[channel].sections;
  const double* x = samples.data();
  double* lo = low.data();
  double* mi = mid.data();
  double* hi = high.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double low_a = s[kLowPass1B].step(s[kLowPass1A].step(x[i]));
    const double high_a = s[kHighPass1B].step(s[kHighPass1A].step(x[i]));
    lo[i] = s[kAllPass2].step(low_a);
    mi[i] = s[kLowPass2B].step(s[kLowPass2A].step(high_a));
    hi[i] = s[kHighPass2B].step(s[kHighPass2A].step(high_a));
  }
  crossover.channels[channel].sections = s;
}

std::optional<double> low_band_side_ratio(const AudioBuffer& buffer, double cutoff_hz) {
  if (buffer.channels.size() < 2) return std::nullopt;
  const std::vector<double>& left = buffer.channels[0];
  const std::vector<double>& right = buffer.channels[1];
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return std::nullopt;
  Biquad left_filter = design_low_pass(cutoff_hz, buffer.sample_rate);
  Biquad right_filter = left_filter;
  double mid_sum = 0.0;
  double side_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double l = left_filter.step(left[i]);
    const double r = right_filter.step(right[i]);
    const double m = (l + r) * 0.5;
    const double s = (l - r) * 0.5;
    mid_sum += m * m;
    side_sum += s * s;
  }
  if (!(mid_sum > 0.0)) return std::nullopt;
  const double ratio = side_sum / mid_sum;
  return ratio > 0.0 ? 10.0 * std::log10(ratio) : kSilenceDb;
}

}  // namespace morva

#include "core/dsp/crossover.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/dsp/biquad_pair.hpp"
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
  std::array<Biquad, 9>& sections = crossover.channels[channel].sections;
  // The low-pass and high-pass at each position of the two cascades run side by side in one pair;
  // the all-pass of the low band runs alone.
  BiquadPair first(sections[kLowPass1A], sections[kHighPass1A]);
  BiquadPair second(sections[kLowPass1B], sections[kHighPass1B]);
  BiquadPair third(sections[kLowPass2A], sections[kHighPass2A]);
  BiquadPair fourth(sections[kLowPass2B], sections[kHighPass2B]);
  Biquad all_pass = sections[kAllPass2];
  const double* x = samples.data();
  double* lo = low.data();
  double* mi = mid.data();
  double* hi = high.data();
  for (std::size_t i = 0; i < n; ++i) {
    const BiquadLanes split = second.step(first.step(BiquadLanes{x[i], x[i]}));  // {low A, high A}
    lo[i] = all_pass.step(split[0]);
    const BiquadLanes upper = fourth.step(third.step(BiquadLanes{split[1], split[1]}));  // {mid, high}
    mi[i] = upper[0];
    hi[i] = upper[1];
  }
  first.unpack(sections[kLowPass1A], sections[kHighPass1A]);
  second.unpack(sections[kLowPass1B], sections[kHighPass1B]);
  third.unpack(sections[kLowPass2A], sections[kHighPass2A]);
  fourth.unpack(sections[kLowPass2B], sections[kHighPass2B]);
  sections[kAllPass2] = all_pass;
}

std::optional<double> low_band_side_ratio(const AudioBuffer& buffer, double cutoff_hz) {
  if (buffer.channels.size() < 2) return std::nullopt;
  const std::vector<double>& left = buffer.channels[0];
  const std::vector<double>& right = buffer.channels[1];
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return std::nullopt;
  const Biquad section = design_low_pass(cutoff_hz, buffer.sample_rate);
  BiquadPair filters(section, section);  // left and right, each with its own state
  double mid_sum = 0.0;
  double side_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const BiquadLanes y = filters.step(BiquadLanes{left[i], right[i]});
    const double m = (y[0] + y[1]) * 0.5;
    const double s = (y[0] - y[1]) * 0.5;
    mid_sum += m * m;
    side_sum += s * s;
  }
  if (!(mid_sum > 0.0)) return std::nullopt;
  const double ratio = side_sum / mid_sum;
  return ratio > 0.0 ? 10.0 * std::log10(ratio) : kSilenceDb;
}

}  // namespace morva

#include "core/dsp/crossover.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Two sections stepped together in the two lanes of a 128-bit vector. Each lane performs exactly
// the operations of Biquad::step in the same order, so the results are bit for bit those of two
// separate sections.
using Pair = double __attribute__((vector_size(16)));
using PairBits = std::int64_t __attribute__((vector_size(16)));

struct SectionPair {
  Pair b0, b1, b2, a1, a2, x1, x2, y1, y2;
};

SectionPair pack(const Biquad& a, const Biquad& b) {
  return {Pair{a.b0, b.b0}, Pair{a.b1, b.b1}, Pair{a.b2, b.b2}, Pair{a.a1, b.a1}, Pair{a.a2, b.a2},
          Pair{a.x1, b.x1}, Pair{a.x2, b.x2}, Pair{a.y1, b.y1}, Pair{a.y2, b.y2}};
}

void unpack(const SectionPair& p, Biquad& a, Biquad& b) {
  a.x1 = p.x1[0], a.x2 = p.x2[0], a.y1 = p.y1[0], a.y2 = p.y2[0];
  b.x1 = p.x1[1], b.x2 = p.x2[1], b.y1 = p.y1[1], b.y2 = p.y2[1];
}

inline Pair step(SectionPair& s, Pair x) {
  const Pair y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  constexpr PairBits kMagnitudeBits = {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF};
  constexpr Pair kFlush = {kFlushBelow, kFlushBelow};
  const PairBits tiny = reinterpret_cast<Pair>(reinterpret_cast<PairBits>(y) & kMagnitudeBits) < kFlush;
  s.y1 = reinterpret_cast<Pair>(reinterpret_cast<PairBits>(y) & ~tiny);
  return y;
}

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
  SectionPair first = pack(sections[kLowPass1A], sections[kHighPass1A]);
  SectionPair second = pack(sections[kLowPass1B], sections[kHighPass1B]);
  SectionPair third = pack(sections[kLowPass2A], sections[kHighPass2A]);
  SectionPair fourth = pack(sections[kLowPass2B], sections[kHighPass2B]);
  Biquad all_pass = sections[kAllPass2];
  const double* x = samples.data();
  double* lo = low.data();
  double* mi = mid.data();
  double* hi = high.data();
  for (std::size_t i = 0; i < n; ++i) {
    const Pair split = step(second, step(first, Pair{x[i], x[i]}));  // {low A, high A}
    lo[i] = all_pass.step(split[0]);
    const Pair upper = step(fourth, step(third, Pair{split[1], split[1]}));  // {mid, high}
    mi[i] = upper[0];
    hi[i] = upper[1];
  }
  unpack(first, sections[kLowPass1A], sections[kHighPass1A]);
  unpack(second, sections[kLowPass1B], sections[kHighPass1B]);
  unpack(third, sections[kLowPass2A], sections[kHighPass2A]);
  unpack(fourth, sections[kLowPass2B], sections[kHighPass2B]);
  sections[kAllPass2] = all_pass;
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

#include "core/dsp/crossover.hpp"

#include <cassert>

#include "core/dsp/biquad_pair.hpp"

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

Crossover::Crossover(double sample_rate, std::size_t channel_count, double f1_hz, double f2_hz) {
  CrossoverChannel channel;
  auto& s = channel.sections;
  s[kLowPass1A] = s[kLowPass1B] = design_low_pass(f1_hz, sample_rate);
  s[kHighPass1A] = s[kHighPass1B] = design_high_pass(f1_hz, sample_rate);
  s[kLowPass2A] = s[kLowPass2B] = design_low_pass(f2_hz, sample_rate);
  s[kHighPass2A] = s[kHighPass2B] = design_high_pass(f2_hz, sample_rate);
  s[kAllPass2] = design_all_pass(f2_hz, sample_rate);
  channels_.assign(channel_count, channel);
}

void Crossover::split_channel(std::size_t channel, const double* input, std::size_t frames, double* lo, double* mi,
                              double* hi) {
  assert(channel < channels_.size());
  const std::size_t n = frames;
  std::array<Biquad, 9>& sections = channels_[channel].sections;
  // The low-pass and high-pass at each position of the two cascades run side by side in one pair;
  // the all-pass of the low band runs alone.
  BiquadPair first(sections[kLowPass1A], sections[kHighPass1A]);
  BiquadPair second(sections[kLowPass1B], sections[kHighPass1B]);
  BiquadPair third(sections[kLowPass2A], sections[kHighPass2A]);
  BiquadPair fourth(sections[kLowPass2B], sections[kHighPass2B]);
  Biquad all_pass = sections[kAllPass2];
  const double* x = input;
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

void Crossover::split(PlanarBlock input, PlanarBlock low, PlanarBlock mid, PlanarBlock high) {
  assert(input.channels.size() == channels_.size());
  assert(low.channels.size() == channels_.size() && mid.channels.size() == channels_.size() &&
         high.channels.size() == channels_.size());
  assert(low.frames == input.frames && mid.frames == input.frames && high.frames == input.frames);
  for (std::size_t c = 0; c < channels_.size(); ++c) {
    split_channel(c, input.channels[c], input.frames, low.channels[c], mid.channels[c], high.channels[c]);
  }
}

void split_bands(Crossover& crossover, std::size_t channel, std::span<const double> samples, std::vector<double>& low,
                 std::vector<double>& mid, std::vector<double>& high) {
  const std::size_t n = samples.size();
  low.resize(n);
  mid.resize(n);
  high.resize(n);
  crossover.split_channel(channel, samples.data(), n, low.data(), mid.data(), high.data());
}

}  // namespace morva

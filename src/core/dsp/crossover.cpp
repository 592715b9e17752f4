/*
 * Splits each channel into low, mid and high bands with Biquad sections held in the lanes of
 * vector registers. Per sample, the low-pass and high-pass at f1 step side by side, and the low
 * side then passes through the all-pass at f2. The high side goes through the low-pass and
 * high-pass at f2, giving mid and high. `split` sends channel pairs to AVX kernels that hold both
 * channels in four lanes, and sends the other channels to `split_channel`, which runs the two
 * halves over short runs. Every path loads its section states from `channels_` and writes them
 * back afterwards, so a filter's state carries from one call to the next.
 */
#include "core/dsp/crossover.hpp"

#include <algorithm>
#include <cassert>

#include "core/dsp/biquad_pair.hpp"

namespace morva {
namespace {

// Indexes `CrossoverChannel::sections` in the order the header gives. Each A/B pair is the same
// design run twice in a row, which makes the fourth-order stage.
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

// Channels `left` and `right` side by side, the low-pass and high-pass at each position of the two
// cascades in the four lanes {low-pass left, high-pass left, low-pass right, high-pass right}, the
// low band's all-pass for both channels in a pair: per lane the steps of split_channel.
[[gnu::always_inline]] inline void split_two(std::array<Biquad, 9>& left, std::array<Biquad, 9>& right,
                                             const double* x_left, const double* x_right, std::size_t frames,
                                             double* const* bands_left, double* const* bands_right) {
  // Lanes 0–1 are the left channel's low-pass and high-pass, and lanes 2–3 the right channel's.
  // `first` and `second` are the two stages at f1, `third` and `fourth` the two stages at f2.
  BiquadQuad first, second, third, fourth;
  first.pack(left[kLowPass1A], left[kHighPass1A], right[kLowPass1A], right[kHighPass1A]);
  second.pack(left[kLowPass1B], left[kHighPass1B], right[kLowPass1B], right[kHighPass1B]);
  third.pack(left[kLowPass2A], left[kHighPass2A], right[kLowPass2A], right[kHighPass2A]);
  fourth.pack(left[kLowPass2B], left[kHighPass2B], right[kLowPass2B], right[kHighPass2B]);
  // Only the low bands pass the all-pass, so two lanes hold it: left and right.
  BiquadPair all_pass(left[kAllPass2], right[kAllPass2]);
  double* const low_left = bands_left[0];
  double* const mid_left = bands_left[1];
  double* const high_left = bands_left[2];
  double* const low_right = bands_right[0];
  double* const mid_right = bands_right[1];
  double* const high_right = bands_right[2];
  for (std::size_t i = 0; i < frames; ++i) {
    BiquadQuadLanes a, split, b, upper;
    // Each channel's sample goes to both its low-pass and its high-pass lane.
    first.step(BiquadQuadLanes{x_left[i], x_left[i], x_right[i], x_right[i]}, a);
    second.step(a, split);  // {low A, high A} of each channel
    // Lanes 0 and 2 of `split` are the left and right low sides.
    const BiquadLanes low = all_pass.step(BiquadLanes{split[0], split[2]});
    // Copies each channel's high side (lanes 1 and 3) into both of that channel's lanes, so the f2
    // low-pass and high-pass get the same input.
    third.step(__builtin_shufflevector(split, split, 1, 1, 3, 3), b);
    fourth.step(b, upper);  // {mid, high} of each channel
    low_left[i] = low[0];
    low_right[i] = low[1];
    mid_left[i] = upper[0];
    high_left[i] = upper[1];
    mid_right[i] = upper[2];
    high_right[i] = upper[3];
  }
  // Without this write-back, the next block would start from the states this one began with.
  first.unpack(left[kLowPass1A], left[kHighPass1A], right[kLowPass1A], right[kHighPass1A]);
  second.unpack(left[kLowPass1B], left[kHighPass1B], right[kLowPass1B], right[kHighPass1B]);
  third.unpack(left[kLowPass2A], left[kHighPass2A], right[kLowPass2A], right[kHighPass2A]);
  fourth.unpack(left[kLowPass2B], left[kHighPass2B], right[kLowPass2B], right[kHighPass2B]);
  all_pass.unpack(left[kAllPass2], right[kAllPass2]);
}

// `split_two` is always inlined, so here it is compiled with AVX instructions.
[[gnu::target("avx")]] void split_two_avx(std::array<Biquad, 9>& left, std::array<Biquad, 9>& right,
                                          const double* x_left, const double* x_right, std::size_t frames,
                                          double* const* bands_left, double* const* bands_right) {
  split_two(left, right, x_left, x_right, frames, bands_left, bands_right);
}

// The same instructions with the 32 registers of AVX-512, which hold the states without spilling.
[[gnu::target("avx512f,avx512vl")]] void split_two_avx512(std::array<Biquad, 9>& left, std::array<Biquad, 9>& right,
                                                          const double* x_left, const double* x_right,
                                                          std::size_t frames, double* const* bands_left,
                                                          double* const* bands_right) {
  split_two(left, right, x_left, x_right, frames, bands_left, bands_right);
}

}  // namespace

// One channel's sections are designed once and then copied to every channel. A channel count of
// zero leaves `channels_` empty, and `split` then does nothing.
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
  // The two halves over short runs, the high side of the first split point between them in a small buffer.
  constexpr std::size_t kRun = 256;
  // `rest` holds only kRun samples, so the halves alternate run by run. For example, 600 frames
  // give runs of 256, 256 and 88; zero frames run nothing.
  std::array<double, kRun> rest;
  for (std::size_t start = 0; start < frames; start += kRun) {
    const std::size_t n = std::min(kRun, frames - start);
    // Each half moves only its own sections, so alternating them per run leaves each cascade
    // seeing its samples in order.
    split_channel_first(channel, input + start, n, lo + start, rest.data());
    split_channel_second(channel, rest.data(), n, mi + start, hi + start);
  }
}

void Crossover::split(PlanarBlock input, PlanarBlock low, PlanarBlock mid, PlanarBlock high, SimdLevel level) {
  assert(input.channels.size() == channels_.size());
  assert(low.channels.size() == channels_.size() && mid.channels.size() == channels_.size() &&
         high.channels.size() == channels_.size());
  assert(low.frames == input.frames && mid.frames == input.frames && high.frames == input.frames);
  const std::size_t n = channels_.size();
  std::size_t c = 0;
  // A requested level above what the processor has is lowered to the widest it supports.
  level = std::min(level, widest_simd_level());
  if (level >= SimdLevel::avx) {
    // Takes channels two at a time. With n = 5, channels 0–1 and 2–3 go to the kernel and channel
    // 4 to the loop below.
    for (; c + 1 < n; c += 2) {
      double* const bands_left[] = {low.channels[c], mid.channels[c], high.channels[c]};
      double* const bands_right[] = {low.channels[c + 1], mid.channels[c + 1], high.channels[c + 1]};
      (level == SimdLevel::avx512 ? split_two_avx512 : split_two_avx)(channels_[c].sections, channels_[c + 1].sections,
                                                                      input.channels[c], input.channels[c + 1],
                                                                      input.frames, bands_left, bands_right);
    }
  }
  // Handles the odd last channel, or every channel when the level is below AVX.
  for (; c < n; ++c) {
    split_channel(c, input.channels[c], input.frames, low.channels[c], mid.channels[c], high.channels[c]);
  }
}

void Crossover::split_channel_first(std::size_t channel, const double* input, std::size_t frames, double* low,
                                    double* rest) {
  assert(channel < channels_.size());
  std::array<Biquad, 9>& sections = channels_[channel].sections;
  // Lane 0 is the low-pass at f1 and lane 1 the high-pass; `second` is the next stage of each.
  BiquadPair first(sections[kLowPass1A], sections[kHighPass1A]);
  BiquadPair second(sections[kLowPass1B], sections[kHighPass1B]);
  // Stepped as a local copy and stored back after the loop.
  Biquad all_pass = sections[kAllPass2];
  for (std::size_t i = 0; i < frames; ++i) {
    const BiquadLanes split = second.step(first.step(BiquadLanes{input[i], input[i]}));  // {low A, high A}
    low[i] = all_pass.step(split[0]);
    rest[i] = split[1];
  }
  first.unpack(sections[kLowPass1A], sections[kHighPass1A]);
  second.unpack(sections[kLowPass1B], sections[kHighPass1B]);
  sections[kAllPass2] = all_pass;
}

void Crossover::split_channel_second(std::size_t channel, const double* rest, std::size_t frames, double* mid,
                                     double* high) {
  assert(channel < channels_.size());
  std::array<Biquad, 9>& sections = channels_[channel].sections;
  // The f2 cascade, fed the high side of f1 in both lanes.
  BiquadPair third(sections[kLowPass2A], sections[kHighPass2A]);
  BiquadPair fourth(sections[kLowPass2B], sections[kHighPass2B]);
  for (std::size_t i = 0; i < frames; ++i) {
    const BiquadLanes upper = fourth.step(third.step(BiquadLanes{rest[i], rest[i]}));  // {mid, high}
    mid[i] = upper[0];
    high[i] = upper[1];
  }
  third.unpack(sections[kLowPass2A], sections[kHighPass2A]);
  fourth.unpack(sections[kLowPass2B], sections[kHighPass2B]);
}

void split_bands(Crossover& crossover, std::size_t channel, std::span<const double> samples, std::vector<double>& low,
                 std::vector<double>& mid, std::vector<double>& high) {
  const std::size_t n = samples.size();
  // Sizes the outputs so the raw pointers below can take n writes each.
  low.resize(n);
  mid.resize(n);
  high.resize(n);
  crossover.split_channel(channel, samples.data(), n, low.data(), mid.data(), high.data());
}

}  // namespace morva

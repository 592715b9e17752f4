#pragma once
// The three-band crossover: fourth-order Linkwitz–Riley at two frequencies, the low band passed
// through an all-pass at the upper one so the bands sum to an all-pass copy of the input.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "core/dsp/biquad.hpp"
#include "core/dsp/planar_block.hpp"
#include "core/simd.hpp"

namespace morva {

// Sections of one channel, in this order: low-pass at f1 twice, high-pass at f1 twice, low-pass at
// f2 twice, high-pass at f2 twice, all-pass at f2.
struct CrossoverChannel {
  std::array<Biquad, 9> sections;
};

class Crossover {
 public:
  Crossover(double sample_rate, std::size_t channel_count, double f1_hz, double f2_hz);

  // Splits every channel of `input` (left as it is) into the three band blocks, which have the
  // input's channel count and frames. The states carry over to the next block. Every level gives the
  // bits of split_channel on each channel; a level the processor lacks falls back to the widest it has.
  void split(PlanarBlock input, PlanarBlock low, PlanarBlock mid, PlanarBlock high,
             SimdLevel level = widest_simd_level());
  // One channel's `frames` samples into three outputs of the same length.
  void split_channel(std::size_t channel, const double* input, std::size_t frames, double* low, double* mid,
                     double* high);

  // split_channel in two halves, for a caller that runs them apart (one block's first half beside the
  // block before it's second): the first gives the low band and the high side of the first split point,
  // which the second splits into the mid and the high band. Each half moves only its own sections, and one
  // after the other over the same samples they give the bits of split_channel.
  void split_channel_first(std::size_t channel, const double* input, std::size_t frames, double* low, double* rest);
  void split_channel_second(std::size_t channel, const double* rest, std::size_t frames, double* mid, double* high);

  std::size_t channel_count() const { return channels_.size(); }
  const CrossoverChannel& channel(std::size_t index) const { return channels_[index]; }

 private:
  std::vector<CrossoverChannel> channels_;
};

inline Crossover design_crossover(double sample_rate, std::size_t channel_count, double f1_hz, double f2_hz) {
  return Crossover(sample_rate, channel_count, f1_hz, f2_hz);
}

// Splits one channel's samples; each output list is resized to the input's length.
void split_bands(Crossover& crossover, std::size_t channel, std::span<const double> samples, std::vector<double>& low,
                 std::vector<double>& mid, std::vector<double>& high);

}  // namespace morva

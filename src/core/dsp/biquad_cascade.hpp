#pragma once
// A chain of Biquad sections run over every channel of a block, as fast as the processor allows and bit
// for bit as if each section filtered the whole signal in turn.
#include <cstddef>
#include <span>

#include "core/dsp/biquad.hpp"
#include "core/dsp/planar_block.hpp"
#include "core/simd.hpp"

namespace morva {

class BiquadCascade {
 public:
  BiquadCascade() = default;
  // The sections in the order a sample passes them, each with its coefficients and state, given to
  // every one of `channel_count` channels.
  BiquadCascade(std::span<const Biquad> sections, std::size_t channel_count);

  // In place; each channel runs through every section in order, exactly as Biquad::step would take it.
  // Any block size and any level give the same bits; a level the processor lacks falls back to the
  // widest it has.
  void process(PlanarBlock block, SimdLevel level = widest_simd_level());

  std::size_t section_count() const { return sections_; }
  std::size_t channel_count() const { return channels_; }

 private:
  // The sections step as a wavefront: at step t section k takes sample t - k, so the sections of a step
  // are independent and fill the lanes of a register. Lane 2k + c of a row belongs to section k of
  // channel c of a channel pair (an odd last channel pairs with itself). Each pair owns nine rows of
  // `stride_` lanes: five coefficients, then the last two inputs and the last two stored outputs, in
  // rows that take turns by the parity of frame + section.
  SimdVector<double> lanes_;  // [pair][row][lane]
  std::size_t sections_ = 0;
  std::size_t channels_ = 0;
  std::size_t stride_ = 0;
  std::size_t phase_ = 0;  // frames filtered so far, modulo 2
};

}  // namespace morva

#pragma once
// Feeding a processor a buffer in chosen block lengths, for the block-size and checkpoint tests.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dsp/planar_block.hpp"

namespace morva::test {

using Planar = std::vector<std::vector<double>>;

// Block lengths that cover `frames`: one block; blocks of `block` frames (the last shorter); random
// lengths from 0 to `max_block`, empty and one-frame blocks among them.
std::vector<std::size_t> one_block(std::size_t frames);
std::vector<std::size_t> fixed_blocks(std::size_t frames, std::size_t block);
std::vector<std::size_t> random_blocks(std::size_t frames, std::size_t max_block, std::uint64_t seed);

// Processes `audio` in place from frame `start`, block after block; returns the frame after the last.
template <class Processor>
std::size_t process_blocks(Processor& processor, Planar& audio, std::size_t start, std::span<const std::size_t> sizes) {
  std::vector<double*> pointers;
  for (std::size_t n : sizes) {
    processor.process(planar_view(audio, pointers, start, n));
    start += n;
  }
  return start;
}

}  // namespace morva::test

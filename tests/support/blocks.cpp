/*
 * Builds lists of block lengths that add up to a frame count, for feeding a processor a buffer
 * piece by piece.
 */
#include "support/blocks.hpp"

#include <algorithm>
#include <random>

namespace morva::test {

std::vector<std::size_t> one_block(std::size_t frames) { return {frames}; }

std::vector<std::size_t> fixed_blocks(std::size_t frames, std::size_t block) {
  std::vector<std::size_t> sizes;
  // Every block is `block` long but the last, which takes what remains: 10 frames in blocks of 4
  // give 4, 4, 2.
  for (std::size_t start = 0; start < frames; start += block) sizes.push_back(std::min(block, frames - start));
  return sizes;
}

std::vector<std::size_t> random_blocks(std::size_t frames, std::size_t max_block, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> length(0, max_block);
  // Every random list opens with an empty block and a one-frame block; the loop covers the rest,
  // clipping the last draw to what remains.
  std::vector<std::size_t> sizes{0, 1};
  std::size_t covered = 1;
  while (covered < frames) {
    const std::size_t n = std::min(length(rng), frames - covered);
    sizes.push_back(n);
    covered += n;
  }
  return sizes;
}

}  // namespace morva::test

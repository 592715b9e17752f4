#pragma once
// Feeding a processor a buffer in chosen block lengths, for the block-size and checkpoint tests.
#include <gtest/gtest.h>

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

// Appends what a processor with a delay still holds (its finish); nothing for one without.
template <class Processor>
void append_tail(Processor& processor, Planar& audio) {
  if constexpr (requires { processor.finish(); }) {
    const auto tail = processor.finish();
    for (std::size_t c = 0; c < audio.size(); ++c) {
      audio[c].insert(audio[c].end(), tail.channels[c].begin(), tail.channels[c].end());
    }
  }
}

// Copies of `fresh` fed `input` in one block, in blocks of `block` frames and in random blocks give
// the same samples (with the finish tail, where there is one) and end in the same observed state
// (`observe` gives something comparable); so does a copy taken mid-stream, going on in other blocks
// beside the processor it was copied from.
template <class Processor, class Observe>
void expect_blocks_do_not_matter(const Processor& fresh, const Planar& input, std::size_t block, std::uint64_t seed,
                                 Observe observe) {
  const std::size_t n = input.empty() ? 0 : input[0].size();
  auto run = [&](Processor& processor, std::span<const std::size_t> sizes) {
    Planar audio = input;
    process_blocks(processor, audio, 0, sizes);
    const auto state = observe(processor);
    append_tail(processor, audio);
    return std::pair{audio, state};
  };
  Processor whole = fresh;
  const auto want = run(whole, one_block(n));
  Processor in_blocks = fresh;
  EXPECT_TRUE(run(in_blocks, fixed_blocks(n, block)) == want) << "blocks of " << block;
  Processor at_random = fresh;
  EXPECT_TRUE(run(at_random, random_blocks(n, block / 2, seed)) == want) << "random blocks";

  Processor original = fresh;
  Planar a = input;
  const std::size_t split = process_blocks(original, a, 0, fixed_blocks(n / 2 + 17, block));
  Processor copy = original;
  Planar b = a;
  process_blocks(original, a, split, fixed_blocks(n - split, block));
  process_blocks(copy, b, split, random_blocks(n - split, block / 4, seed + 1));
  EXPECT_TRUE(observe(original) == want.second && observe(copy) == want.second) << "state after a copy";
  append_tail(original, a);
  append_tail(copy, b);
  EXPECT_TRUE(a == want.first) << "the original after a copy";
  EXPECT_TRUE(b == want.first) << "the copy";
}

}  // namespace morva::test

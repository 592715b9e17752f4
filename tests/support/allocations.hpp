#pragma once
// Counts every call of the global operator new in the test program, thread by thread, to show that a
// processor's block processing allocates nothing: a count is of the calling thread's allocations alone.
#include <cstdint>
#include <span>
#include <vector>

#include "support/blocks.hpp"

namespace morva::test {

// The calling thread's allocations so far.
std::uint64_t allocation_count();

// How many allocations `processor` makes while processing `audio` in blocks of the given lengths.
template <class Processor>
std::uint64_t allocations_while_processing(Processor& processor, Planar& audio, std::span<const std::size_t> sizes) {
  std::vector<double*> pointers(audio.size());
  const std::uint64_t before = allocation_count();
  std::size_t start = 0;
  for (std::size_t n : sizes) {
    processor.process(planar_view(audio, pointers, start, n));
    start += n;
  }
  return allocation_count() - before;
}

}  // namespace morva::test

#pragma once
// Equal-length channels viewed in place: what every processor of the chain reads and writes.
#include <cstddef>
#include <span>
#include <vector>

namespace morva {

struct PlanarBlock {
  std::span<double* const> channels;
  std::size_t frames = 0;
};

// Pointers to frames [start, start + frames) of each list, for building a PlanarBlock over owned audio.
// The pointer list is the caller's, so a block loop reuses it instead of allocating per block.
inline PlanarBlock planar_view(std::vector<std::vector<double>>& lists, std::vector<double*>& pointers,
                               std::size_t start, std::size_t frames) {
  pointers.resize(lists.size());
  for (std::size_t c = 0; c < lists.size(); ++c) pointers[c] = lists[c].data() + start;
  return PlanarBlock{std::span<double* const>(pointers.data(), pointers.size()), frames};
}

}  // namespace morva

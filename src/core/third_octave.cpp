/*
 * Builds the third-octave grid from powers of two around 1000 Hz; the edges are computed from the
 * centres, so the two always match.
 */
#include "core/third_octave.hpp"

#include <cmath>

namespace morva {
namespace {

constexpr int kLowestBand = -17;  // 1000·2^(−17/3) ≈ 19.69 Hz

}  // namespace

std::array<double, kThirdOctaveBands> third_octave_centres() {
  std::array<double, kThirdOctaveBands> centres{};
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
    // Band 0 has k = −17 and band 29 has k = 12; band 17 gives k = 0 and exactly 1000 Hz.
    const int k = static_cast<int>(b) + kLowestBand;
    centres[b] = 1000.0 * std::pow(2.0, static_cast<double>(k) / 3.0);
  }
  return centres;
}

std::array<double, kThirdOctaveBands + 1> third_octave_edges() {
  const auto centres = third_octave_centres();
  const double down = std::pow(2.0, -1.0 / 6.0);
  const double up = std::pow(2.0, 1.0 / 6.0);
  std::array<double, kThirdOctaveBands + 1> edges{};
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) edges[b] = centres[b] * down;
  edges[kThirdOctaveBands] = centres[kThirdOctaveBands - 1] * up;
  return edges;
}

}  // namespace morva

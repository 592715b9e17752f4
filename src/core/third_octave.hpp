#pragma once
// The third-octave grid shared by the spectrum and the match equaliser: 30 bands from 19.69 Hz to
// 16 kHz, centres 1000·2^(k/3) Hz for k = −17 … 12, edges at centre·2^(±1/6).
#include <array>
#include <cstddef>

namespace morva {

inline constexpr std::size_t kThirdOctaveBands = 30;

// The 30 centres in Hz, ascending.
std::array<double, kThirdOctaveBands> third_octave_centres();
// The 31 band edges in Hz: edge b is the lower edge of band b, edge 30 the upper edge of band 29.
std::array<double, kThirdOctaveBands + 1> third_octave_edges();

}  // namespace morva

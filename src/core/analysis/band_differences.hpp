#pragma once
// The limited difference between a reference's third-octave balance and a mix's: what the
// reference match may correct, band by band.
#include <array>
#include <cstdint>

namespace morva {

// Which limit held a band's correction.
enum class LimitBind : std::uint8_t { none = 0, boost = 1, cut = 2 };

// Thirty entries each, in band order (19.69 Hz to 16 kHz), dB.
struct BandDifferences {
  std::array<double, 30> raw{};       // reference level - mix level
  std::array<double, 30> clamped{};   // raw held to ±12
  std::array<double, 30> smoothed{};  // clamped, three-tap smoothing across bands
  std::array<double, 30> balanced{};  // smoothed less its group's power-weighted mean
  std::array<double, 30> curve{};     // balanced held between the band's limits
  std::array<LimitBind, 30> binds{};
};

// Both level lists are relative third-octave levels (each band against the total of the thirty).
// `limit_scale` scales the cut limit (-6 dB) and the boost limit (+3 dB); not above 0 means no correction.
BandDifferences band_differences(const std::array<double, 30>& reference_db, const std::array<double, 30>& mix_db,
                                 double limit_scale);

}  // namespace morva

#pragma once
// The three-band processor's gains: how far to move the low, mid and high bands toward target band
// shares without turning their measured loudness order around.
#include <array>

namespace morva {

// The limit the chain passes: the mid band moves at most this far against the low band.
inline constexpr double kBandGainPairLimitDb = 3.0;

// Gains in dB (low, mid, high), each within ±6 dB, from measured and target shares in dB.
// `limit_db` (not below 0) bounds the mid band's move relative to the low band's.
std::array<double, 3> solve_band_gains(const std::array<double, 3>& measured_db, const std::array<double, 3>& target_db,
                                       double limit_db);

// How much louder in gain a band measured quieter may end than one measured `diff_db` (≥ 0) louder.
double band_order_allowance(double diff_db);

}  // namespace morva

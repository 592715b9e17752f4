#pragma once
// Small numeric conventions shared by every measurement and processor.
#include <cmath>
#include <cstdint>
#include <limits>

namespace morva {

inline constexpr double kTwoPi = 6.283185307179586;

// Level of nothing, in dB.
inline constexpr double kSilenceDb = -200.0;
// Recursive states and smoothed gains below this magnitude are set to 0.
inline constexpr double kFlushBelow = 1e-30;

// A length in frames from a real number: rounded half away from zero, negative or NaN gives 0,
// beyond the unsigned range saturates.
inline std::uint64_t round_to_frames(double value) {
  if (!(value > 0.0)) return 0;
  const double r = std::round(value);
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

inline double db_to_amplitude(double db) { return std::pow(10.0, db / 20.0); }
inline double db_to_power(double db) { return std::pow(10.0, db / 10.0); }

// 20·log10|x|, with -200 for silence.
inline double amplitude_to_db(double amplitude) {
  const double a = std::fabs(amplitude);
  return a > 0.0 ? 20.0 * std::log10(a) : kSilenceDb;
}

// 10·log10(part / whole), with -200 when either holds no power.
inline double power_ratio_db(double part, double whole) {
  return part > 0.0 && whole > 0.0 ? 10.0 * std::log10(part / whole) : kSilenceDb;
}

inline double flush_tiny(double state) { return std::fabs(state) < kFlushBelow ? 0.0 : state; }

// One-pole smoothing coefficient for a time constant in frames.
inline double one_pole_coefficient(double time_frames) {
  return time_frames > 0.0 ? 1.0 - std::exp(-1.0 / time_frames) : 1.0;
}

}  // namespace morva

#pragma once
// The second-order section every equalising filter is built from, its designs, and the corrective
// high shelf with the solver that picks its gain from a power spectrum.
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/buffer.hpp"

namespace morva {

// Direct form I, coefficients divided by a0. Copying a section copies its state.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  // The stored output is flushed to 0 below 1e-30 so a decaying tail never reaches denormals;
  // the returned sample is the unflushed one.
  double step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    // One comparison of |y| keeps this branch-free; a signed pair of tests compiles to a branch
    // that noise mispredicts half the time.
    y1 = std::fabs(y) < 1e-30 ? 0.0 : y;
    return y;
  }

  // Filters in place, carrying the state from one call to the next.
  void filter(std::span<double> samples);
};

// Butterworth (q = 1/√2) sections; two in cascade make a fourth-order Linkwitz–Riley filter.
Biquad design_low_pass(double cutoff_hz, double sample_rate);
Biquad design_high_pass(double cutoff_hz, double sample_rate);
// All-pass with the same poles as the Butterworth pair at `freq_hz`.
Biquad design_all_pass(double freq_hz, double sample_rate);
// RBJ cookbook high shelf, A = 10^(gain/40).
Biquad design_high_shelf(double freq_hz, double q, double gain_db, double sample_rate);

// |H|² of the section's coefficients at `freq_hz`.
double power_response(const Biquad& section, double freq_hz, double sample_rate);

struct ShelfParams {
  double freq_hz = 0;
  double q = 0;
  double gain_db = 0;
  bool operator==(const ShelfParams&) const = default;
};

inline constexpr double kShelfFreqHz = 6000.0;
inline constexpr double kShelfQ = 0.7071067811865476;
inline constexpr double kShelfMinGainDb = -6.0;
inline constexpr double kShelfMaxGainDb = 0.0;

// The corrective shelf: one section per channel, same coefficients, independent states. No latency.
struct HighShelf {
  ShelfParams params;  // gain already clamped to -6..0
  std::vector<Biquad> sections;

  // Each channel through its own section, in place; channel i uses section i.
  void process(std::span<std::vector<double>> channels);
};

// Clamps `params.gain_db` to -6..0 and writes the clamped value back.
HighShelf high_shelf(ShelfParams& params, double sample_rate, std::size_t channel_count);

// Top ratio in dB (power 6–20 kHz over power 2–6 kHz) of a power spectrum after a 6 kHz shelf of
// `gain_db`; absent when either region holds no power.
std::optional<double> top_ratio(std::span<const double> freqs, std::span<const double> powers, double sample_rate,
                                double gain_db);
// The gain in -6..0 dB of the 6 kHz shelf that brings the top ratio to `target_db`.
std::optional<double> top_shelf_solver(std::span<const double> freqs, std::span<const double> powers,
                                       double sample_rate, double target_db);

// The corrective shelf a track's plan carries: solved from the Welch spectrum of the mono mix when the target
// asks for a top-end balance; none when it does not, when the buffer holds no audio, or when the solved gain is 0.
std::optional<ShelfParams> plan_corrective_shelf(const AudioBuffer& buffer, std::optional<double> top_ratio_db);

}  // namespace morva

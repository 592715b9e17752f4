#pragma once
// The second-order section every equalising filter is built from, and its designs.
#include <cmath>
#include <cstddef>
#include <span>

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

}  // namespace morva

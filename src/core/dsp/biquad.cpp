/*
 * Designs second-order sections and evaluates their response. The three Butterworth-pole designs
 * share one set of terms from butterworth_terms, with every coefficient divided by a0. The high
 * shelf follows the cookbook formulas with its own q. filter runs step over a span, and
 * power_response gives |H|² from the coefficients alone.
 */
#include "core/dsp/biquad.hpp"

#include <cmath>

#include "core/units.hpp"

namespace morva {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

struct ButterworthTerms {
  double c = 0, alpha = 0, a0 = 0;
};

// With q = 1/√2, alpha = sin(w)/(2q) reduces to sin(w)/√2.
ButterworthTerms butterworth_terms(double freq_hz, double sample_rate) {
  const double w = kTwoPi * freq_hz / sample_rate;
  const double alpha = std::sin(w) / kSqrt2;
  return {std::cos(w), alpha, 1.0 + alpha};
}

}  // namespace

void Biquad::filter(std::span<double> samples) {
  // Work on a local copy so the state lives in registers through the loop.
  Biquad s = *this;
  // Each sample's output feeds the next through the copied state, and that state is written back
  // after the loop.
  for (double& v : samples) v = s.step(v);
  *this = s;
}

Biquad design_low_pass(double cutoff_hz, double sample_rate) {
  const auto [c, alpha, a0] = butterworth_terms(cutoff_hz, sample_rate);
  Biquad s;
  s.b0 = (1.0 - c) / 2.0 / a0;
  s.b1 = (1.0 - c) / a0;
  s.b2 = s.b0;
  s.a1 = -2.0 * c / a0;
  s.a2 = (1.0 - alpha) / a0;
  return s;
}

Biquad design_high_pass(double cutoff_hz, double sample_rate) {
  const auto [c, alpha, a0] = butterworth_terms(cutoff_hz, sample_rate);
  Biquad s;
  s.b0 = (1.0 + c) / 2.0 / a0;
  s.b1 = -(1.0 + c) / a0;
  s.b2 = s.b0;
  s.a1 = -2.0 * c / a0;
  s.a2 = (1.0 - alpha) / a0;
  return s;
}

Biquad design_all_pass(double freq_hz, double sample_rate) {
  const auto [c, alpha, a0] = butterworth_terms(freq_hz, sample_rate);
  Biquad s;
  s.b0 = (1.0 - alpha) / a0;
  s.b1 = -2.0 * c / a0;
  // The numerator is the denominator reversed, and b2 is a0/a0, so the gain is 1 at every
  // frequency.
  s.b2 = 1.0;
  s.a1 = -2.0 * c / a0;
  s.a2 = (1.0 - alpha) / a0;
  return s;
}

Biquad design_high_shelf(double freq_hz, double q, double gain_db, double sample_rate) {
  // The amplitude above the shelf is A², so +6 dB gives A ≈ 1.41 and a top gain of about 2.
  const double A = std::pow(10.0, gain_db / 40.0);
  const double w0 = kTwoPi * freq_hz / sample_rate;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double c = std::cos(w0);
  const double two_sqrt_a_alpha = 2.0 * std::sqrt(A) * alpha;
  const double a0 = (A + 1.0) - (A - 1.0) * c + two_sqrt_a_alpha;
  Biquad s;
  s.b0 = A * ((A + 1.0) + (A - 1.0) * c + two_sqrt_a_alpha) / a0;
  s.b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0;
  s.b2 = A * ((A + 1.0) + (A - 1.0) * c - two_sqrt_a_alpha) / a0;
  s.a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0;
  s.a2 = ((A + 1.0) - (A - 1.0) * c - two_sqrt_a_alpha) / a0;
  return s;
}

// B and A are evaluated at e^{jw}, with a0 taken as 1. At 0 Hz both cosines are 1, so the result
// is ((b0+b1+b2)/(1+a1+a2))². For the low-pass that ratio is (2−2c)/a0 over (2−2c)/a0, which is
// unity.
double power_response(const Biquad& h, double freq_hz, double sample_rate) {
  const double w = kTwoPi * freq_hz / sample_rate;
  const double cw = std::cos(w);
  const double c2w = std::cos(2.0 * w);
  const double num =
      h.b0 * h.b0 + h.b1 * h.b1 + h.b2 * h.b2 + 2.0 * (h.b0 * h.b1 + h.b1 * h.b2) * cw + 2.0 * h.b0 * h.b2 * c2w;
  const double den = 1.0 + h.a1 * h.a1 + h.a2 * h.a2 + 2.0 * (h.a1 + h.a1 * h.a2) * cw + 2.0 * h.a2 * c2w;
  return num / den;
}

}  // namespace morva

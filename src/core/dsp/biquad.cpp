#include "core/dsp/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/analysis/welch.hpp"
#include "core/dsp/biquad_pair.hpp"
#include "core/units.hpp"

namespace morva {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// Presence region and top region of the top ratio, Hz, each [low, high).
constexpr double kPresenceLowHz = 2000.0;
constexpr double kTopLowHz = 6000.0;
constexpr double kTopHighHz = 20000.0;

constexpr int kSolverHalvings = 48;

struct ButterworthTerms {
  double c = 0, alpha = 0, a0 = 0;
};

ButterworthTerms butterworth_terms(double freq_hz, double sample_rate) {
  const double w = kTwoPi * freq_hz / sample_rate;
  const double alpha = std::sin(w) / kSqrt2;
  return {std::cos(w), alpha, 1.0 + alpha};
}

// The bins of a spectrum that the top ratio reads, with cos ω and cos 2ω computed once so that
// the solver's fifty evaluations only redo the products.
struct TopRatioBins {
  std::vector<double> cos_w, cos_2w, power;
  std::vector<unsigned char> in_top;  // 1: 6–20 kHz, 0: 2–6 kHz
};

TopRatioBins top_ratio_bins(std::span<const double> freqs, std::span<const double> powers, double sample_rate) {
  TopRatioBins bins;
  const std::size_t n = std::min(freqs.size(), powers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double f = freqs[i];
    const bool presence = f >= kPresenceLowHz && f < kTopLowHz;
    const bool top = f >= kTopLowHz && f < kTopHighHz;
    if (!presence && !top) continue;
    const double w = kTwoPi * f / sample_rate;
    bins.cos_w.push_back(std::cos(w));
    bins.cos_2w.push_back(std::cos(2.0 * w));
    bins.power.push_back(powers[i]);
    bins.in_top.push_back(top ? 1 : 0);
  }
  return bins;
}

std::optional<double> shaped_top_ratio(const TopRatioBins& bins, double sample_rate, double gain_db) {
  const Biquad h = design_high_shelf(kShelfFreqHz, kShelfQ, gain_db, sample_rate);
  const double n0 = h.b0 * h.b0 + h.b1 * h.b1 + h.b2 * h.b2;
  const double n1 = 2.0 * (h.b0 * h.b1 + h.b1 * h.b2);
  const double n2 = 2.0 * h.b0 * h.b2;
  const double d0 = 1.0 + h.a1 * h.a1 + h.a2 * h.a2;
  const double d1 = 2.0 * (h.a1 + h.a1 * h.a2);
  const double d2 = 2.0 * h.a2;
  double reference = 0.0;
  double top = 0.0;
  for (std::size_t i = 0; i < bins.power.size(); ++i) {
    const double response = (n0 + n1 * bins.cos_w[i] + n2 * bins.cos_2w[i]) / (d0 + d1 * bins.cos_w[i] + d2 * bins.cos_2w[i]);
    const double shaped = bins.power[i] * response;
    if (bins.in_top[i]) top += shaped;
    else reference += shaped;
  }
  if (reference > 0.0 && top > 0.0) return 10.0 * std::log10(top / reference);
  return std::nullopt;
}

}  // namespace

void Biquad::filter(std::span<double> samples) {
  // Work on a local copy so the state lives in registers through the loop.
  Biquad s = *this;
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
  s.b2 = 1.0;
  s.a1 = -2.0 * c / a0;
  s.a2 = (1.0 - alpha) / a0;
  return s;
}

Biquad design_high_shelf(double freq_hz, double q, double gain_db, double sample_rate) {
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

double power_response(const Biquad& h, double freq_hz, double sample_rate) {
  const double w = kTwoPi * freq_hz / sample_rate;
  const double cw = std::cos(w);
  const double c2w = std::cos(2.0 * w);
  const double num = h.b0 * h.b0 + h.b1 * h.b1 + h.b2 * h.b2 + 2.0 * (h.b0 * h.b1 + h.b1 * h.b2) * cw + 2.0 * h.b0 * h.b2 * c2w;
  const double den = 1.0 + h.a1 * h.a1 + h.a2 * h.a2 + 2.0 * (h.a1 + h.a1 * h.a2) * cw + 2.0 * h.a2 * c2w;
  return num / den;
}

void HighShelf::process(std::span<std::vector<double>> channels) {
  if (channels.size() > sections.size()) throw std::logic_error("HighShelf: more channels than sections");
  std::size_t c = 0;
  // Channels two at a time where they have the same length: the two recursions overlap.
  for (; c + 1 < channels.size(); c += 2) {
    std::vector<double>& a = channels[c];
    std::vector<double>& b = channels[c + 1];
    if (a.size() != b.size()) {
      sections[c].filter(a);
      sections[c + 1].filter(b);
      continue;
    }
    BiquadPair pair(sections[c], sections[c + 1]);
    for (std::size_t i = 0; i < a.size(); ++i) {
      const BiquadLanes y = pair.step(BiquadLanes{a[i], b[i]});
      a[i] = y[0];
      b[i] = y[1];
    }
    pair.unpack(sections[c], sections[c + 1]);
  }
  for (; c < channels.size(); ++c) sections[c].filter(channels[c]);
}

HighShelf high_shelf(ShelfParams& params, double sample_rate, std::size_t channel_count) {
  // A NaN gain would turn every sample into NaN; a flat shelf is the safe reading.
  if (std::isnan(params.gain_db)) params.gain_db = kShelfMaxGainDb;
  params.gain_db = std::clamp(params.gain_db, kShelfMinGainDb, kShelfMaxGainDb);
  HighShelf shelf;
  shelf.params = params;
  shelf.sections.assign(channel_count, design_high_shelf(params.freq_hz, params.q, params.gain_db, sample_rate));
  return shelf;
}

std::optional<double> top_ratio(std::span<const double> freqs, std::span<const double> powers, double sample_rate,
                                double gain_db) {
  return shaped_top_ratio(top_ratio_bins(freqs, powers, sample_rate), sample_rate, gain_db);
}

std::optional<double> top_shelf_solver(std::span<const double> freqs, std::span<const double> powers,
                                       double sample_rate, double target_db) {
  if (!std::isfinite(target_db)) return std::nullopt;
  const TopRatioBins bins = top_ratio_bins(freqs, powers, sample_rate);
  const auto strongest = shaped_top_ratio(bins, sample_rate, kShelfMinGainDb);
  if (!strongest) return std::nullopt;
  if (*strongest >= target_db) return kShelfMinGainDb;
  const auto flat = shaped_top_ratio(bins, sample_rate, kShelfMaxGainDb);
  if (!flat) return std::nullopt;
  if (target_db >= *flat) return kShelfMaxGainDb;
  double lo = kShelfMinGainDb;
  double hi = kShelfMaxGainDb;
  for (int i = 0; i < kSolverHalvings; ++i) {
    const double mid = (lo + hi) * 0.5;
    const auto r = shaped_top_ratio(bins, sample_rate, mid);
    if (!r) return std::nullopt;
    if (*r < target_db) lo = mid;
    else hi = mid;
  }
  return (lo + hi) * 0.5;
}

std::optional<ShelfParams> plan_corrective_shelf(const AudioBuffer& buffer, std::optional<double> top_ratio_db) {
  const std::uint64_t frames = count_frames(buffer);
  if (!top_ratio_db || frames == 0) return std::nullopt;
  const std::vector<double> mono = mono_mix(buffer, 0, frames);
  const WelchSpectrum spectrum = welch_psd(mono, buffer.sample_rate, kWelchSegment);
  const auto gain = top_shelf_solver(spectrum.freqs, spectrum.power, buffer.sample_rate, *top_ratio_db);
  if (!gain || *gain == 0.0) return std::nullopt;
  return ShelfParams{kShelfFreqHz, kShelfQ, *gain};
}

}  // namespace morva

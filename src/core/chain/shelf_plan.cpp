/*
 * Plans the corrective high shelf. top_ratio_bins keeps the spectrum's bins in the 2–6 kHz and
 * 6–20 kHz regions once. shaped_top_ratio weights them by the shelf's squared magnitude response
 * at a given gain and compares the two sums in dB. top_shelf_solver checks both ends of the gain
 * range and then bisects for the target. plan_corrective_shelf feeds it the Welch spectrum of the
 * mono mix.
 */
#include "core/chain/shelf_plan.hpp"

#include <cmath>

#include "core/analysis/band_shares.hpp"
#include "core/analysis/welch.hpp"
#include "core/units.hpp"

namespace morva {

namespace {

// Each halving halves the bracket, so 48 shrink the gain range by 2^48.
constexpr int kSolverHalvings = 48;

// The bins of a spectrum that the top ratio reads, with cos ω and cos 2ω computed once so that
// the solver's fifty evaluations only redo the products.
struct TopRatioBins {
  std::vector<double> cos_w, cos_2w, power;
  std::vector<unsigned char> in_top;  // 1: 6–20 kHz, 0: 2–6 kHz
};

TopRatioBins top_ratio_bins(std::span<const double> freqs, std::span<const double> powers, double sample_rate) {
  TopRatioBins bins;
  // Extra entries in the longer span are ignored.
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
  // These terms give the squared magnitude response |H|² as (n0 + n1 cos ω + n2 cos 2ω) / (d0 + d1
  // cos ω + d2 cos 2ω). The d0 term takes the leading denominator coefficient as 1.
  const double n0 = h.b0 * h.b0 + h.b1 * h.b1 + h.b2 * h.b2;
  const double n1 = 2.0 * (h.b0 * h.b1 + h.b1 * h.b2);
  const double n2 = 2.0 * h.b0 * h.b2;
  const double d0 = 1.0 + h.a1 * h.a1 + h.a2 * h.a2;
  const double d1 = 2.0 * (h.a1 + h.a1 * h.a2);
  const double d2 = 2.0 * h.a2;
  double reference = 0.0;
  double top = 0.0;
  for (std::size_t i = 0; i < bins.power.size(); ++i) {
    const double response =
        (n0 + n1 * bins.cos_w[i] + n2 * bins.cos_2w[i]) / (d0 + d1 * bins.cos_w[i] + d2 * bins.cos_2w[i]);
    const double shaped = bins.power[i] * response;
    if (bins.in_top[i])
      top += shaped;
    else
      reference += shaped;
  }
  // An empty region, or a sum of zero, leaves the ratio undefined.
  if (reference > 0.0 && top > 0.0) return 10.0 * std::log10(top / reference);
  return std::nullopt;
}

}  // namespace

std::optional<double> top_ratio(std::span<const double> freqs, std::span<const double> powers, double sample_rate,
                                double gain_db) {
  return shaped_top_ratio(top_ratio_bins(freqs, powers, sample_rate), sample_rate, gain_db);
}

std::optional<double> top_shelf_solver(std::span<const double> freqs, std::span<const double> powers,
                                       double sample_rate, double target_db) {
  if (!std::isfinite(target_db)) return std::nullopt;
  const TopRatioBins bins = top_ratio_bins(freqs, powers, sample_rate);
  // The bisection takes the ratio to rise with the gain. If even the lowest gain reaches the
  // target, it is returned; if the highest falls short, that end is returned.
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
    // A ratio under the target moves the lower bound up, toward a flatter shelf.
    if (*r < target_db)
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) * 0.5;
}

std::optional<ShelfParams> plan_corrective_shelf(const AudioBuffer& buffer, std::optional<double> top_ratio_db) {
  const std::uint64_t frames = count_frames(buffer);
  if (!top_ratio_db || frames == 0) return std::nullopt;
  const std::vector<double> mono = mono_mix(buffer, 0, frames);
  const WelchSpectrum spectrum = welch_psd(mono, buffer.sample_rate, kWelchSegment);
  const auto gain = top_shelf_solver(spectrum.freqs, spectrum.power, buffer.sample_rate, *top_ratio_db);
  // A gain of exactly 0 plans no shelf.
  if (!gain || *gain == 0.0) return std::nullopt;
  return ShelfParams{kShelfFreqHz, kShelfQ, *gain};
}

}  // namespace morva

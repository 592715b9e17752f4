#pragma once
// The reference-match curve: the limited difference between a mix's third-octave balance and a
// reference's, the correction aimed at, the match equaliser gains solved to realise it, and the
// record that documents each step (with its twelve-line report).
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/band_differences.hpp"
#include "core/analysis/spectrum.hpp"

namespace morva {

inline constexpr std::size_t kMatchGridPoints = 121;

struct MatchCurve {
  std::vector<double> grid_hz;      // 121 points, 20 Hz … 20 kHz, 40 a decade
  std::vector<double> realised_db;  // the equaliser's response at each grid point
  SpectrumSelection mix_selection;
  SpectrumSelection reference_selection;
  std::array<double, kThirdOctaveBands> centres_hz{};
  std::array<double, kThirdOctaveBands + 1> edges_hz{};
  std::array<double, kThirdOctaveBands> mix_db{};
  std::array<double, kThirdOctaveBands> reference_db{};
  std::array<double, kThirdOctaveBands> raw_db{};
  std::array<double, kThirdOctaveBands> curve_db{};
  std::array<double, kThirdOctaveBands> applied_db{};
  std::array<double, kThirdOctaveBands> predicted_db{};
  std::array<double, 2> group_edges_hz{};
  double amount = 0.0;
  std::array<double, kThirdOctaveBands> gains_db{};
  double residual_db = 0.0;
  std::array<LimitBind, kThirdOctaveBands> binds{};
};

struct MatchResult {
  MatchCurve curve;
  std::optional<std::array<double, kThirdOctaveBands>> gains_db;  // present exactly when the amount is above 0
};

MatchResult match_curve(const BandSpectrum& mix, const std::array<double, kThirdOctaveBands>& reference_db,
                        const SpectrumSelection& reference_selection, double amount, double sample_rate,
                        double limit_scale);
std::vector<std::string> match_report(const MatchCurve& curve);
MatchCurve clone_match_curve(const MatchCurve& curve);
// How a selection's frames were chosen, in words ("drop 42.0 s", ...).
std::string measured_on_words(const SpectrumSelection& selection);

}  // namespace morva

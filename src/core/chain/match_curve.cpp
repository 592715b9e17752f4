#include "core/chain/match_curve.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "core/dsp/match_eq.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

using Bands = std::array<double, kThirdOctaveBands>;

// The fine grid: 40 points a decade from 20 Hz to 20 kHz.
constexpr double kGridLowHz = 20.0;
constexpr double kGridHighHz = 20000.0;
constexpr double kGridDecadesSpan = 1000.0;  // kGridHighHz / kGridLowHz
constexpr double kGridSteps = 120.0;
// The limits of the low, mid and high groups.
constexpr std::array<double, 2> kGroupEdgesHz = {250.0, 2000.0};
constexpr int kCorrectionPasses = 16;
// Neighbouring bins' weights when the equaliser's power gains are smoothed for the prediction.
constexpr double kSideWeight = 1.0 / 6.0;
constexpr double kCentreWeight = 2.0 / 3.0;
// The selection rule's figures as the report words them (see the third-octave spectrum).
constexpr double kWidenedRangeDb = 9.0;
constexpr double kFallbackBelowSeconds = 20.0;

// cos ω, sin ω, cos 2ω, sin 2ω of one frequency.
struct Phase {
  double c1 = 0, s1 = 0, c2 = 0, s2 = 0;
};

Phase phase_of(double frequency_hz, double sample_rate) {
  const double w = kTwoPi * frequency_hz / sample_rate;
  return {std::cos(w), std::sin(w), std::cos(2.0 * w), std::sin(2.0 * w)};
}

// The sections of the equaliser that act: a gain that is not 0 on a band below Nyquist.
struct ActiveSections {
  std::array<Biquad, kThirdOctaveBands> sections;
  std::size_t count = 0;
};

ActiveSections active_sections(const Bands& gains_db, double sample_rate) {
  ActiveSections a;
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
    if (gains_db[b] != 0.0 && match_band_kept(sample_rate, b)) {
      a.sections[a.count++] = design_peaking(sample_rate, b, gains_db[b]);
    }
  }
  return a;
}

// The equaliser's response in dB: the sum of 10·log10(|B|² / |A|²) over the active sections, from -0
// so that an equaliser with nothing to do reads -0 dB.
double response_db(const ActiveSections& a, const Phase& p) {
  double sum = -0.0;
  for (std::size_t i = 0; i < a.count; ++i) {
    const Biquad& h = a.sections[i];
    const double b_re = h.b0 + h.b1 * p.c1 + h.b2 * p.c2;
    const double b_im = h.b1 * p.s1 + h.b2 * p.s2;
    const double a_re = 1.0 + h.a1 * p.c1 + h.a2 * p.c2;
    const double a_im = h.a1 * p.s1 + h.a2 * p.s2;
    sum += 10.0 * std::log10((b_re * b_re + b_im * b_im) / (a_re * a_re + a_im * a_im));
  }
  return sum;
}

struct Solved {
  Bands gains_db{};
  double residual_db = 0.0;
};

// Overlapping peaking sections move each other's centres, so the gains are corrected by what is
// still missing at every centre, a fixed number of times.
Solved solve_gains(const Bands& target_db, double sample_rate) {
  const auto centres = third_octave_centres();
  std::array<Phase, kThirdOctaveBands> phases;
  std::array<bool, kThirdOctaveBands> active{};
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
    phases[b] = phase_of(centres[b], sample_rate);
    active[b] = match_band_kept(sample_rate, b);
  }
  Solved s;
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) s.gains_db[b] = active[b] ? target_db[b] : 0.0;
  Bands error{};
  auto evaluate = [&] {
    const ActiveSections sections = active_sections(s.gains_db, sample_rate);
    double worst = 0.0;
    bool finite = true;
    for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
      error[b] = active[b] ? target_db[b] - response_db(sections, phases[b]) : 0.0;
      if (!std::isfinite(error[b])) finite = false;
      worst = std::max(worst, std::fabs(error[b]));
    }
    s.residual_db = finite ? worst : std::numeric_limits<double>::infinity();
  };
  evaluate();
  for (int pass = 0; pass < kCorrectionPasses && std::isfinite(s.residual_db) && s.residual_db != 0.0; ++pass) {
    for (std::size_t b = 0; b < kThirdOctaveBands; ++b) {
      if (active[b]) s.gains_db[b] = std::clamp(s.gains_db[b] + error[b], -kMatchEqMaxGainDb, kMatchEqMaxGainDb);
    }
    evaluate();
  }
  return s;
}

// The mix's band levels after the equaliser: each bin's power scaled by the equaliser's power gain,
// smoothed over neighbouring bins, summed into the bands.
Bands predicted_levels(const BandSpectrum& mix, const ActiveSections& sections, double sample_rate) {
  const std::size_t bins = mix.spectrum.size();
  const double size = static_cast<double>(mix.fft_size);
  auto band_of = [&](std::size_t k) { return third_octave_band_of(static_cast<double>(k) * mix.sample_rate / size); };
  // Only the bins inside the band range and their neighbours are needed.
  std::size_t first = bins;
  std::size_t last = 0;
  for (std::size_t k = 0; k < bins; ++k) {
    if (band_of(k)) {
      first = std::min(first, k);
      last = k;
    }
  }
  Bands powers{};
  if (first < bins) {
    const std::size_t lo = first > 0 ? first - 1 : 0;
    const std::size_t hi = std::min(last + 1, bins - 1);
    std::vector<double> gain(bins, 0.0);
    for (std::size_t k = lo; k <= hi; ++k) {
      const double f = static_cast<double>(k) * mix.sample_rate / size;
      gain[k] = db_to_power(response_db(sections, phase_of(f, sample_rate)));
    }
    for (std::size_t k = first; k <= last; ++k) {
      const auto band = band_of(k);
      if (!band) continue;
      double weighted = 0.0;
      double weights = 0.0;
      if (k > 0) {
        weighted += kSideWeight * gain[k - 1];
        weights += kSideWeight;
      }
      weighted += kCentreWeight * gain[k];
      weights += kCentreWeight;
      if (k + 1 < bins) {
        weighted += kSideWeight * gain[k + 1];
        weights += kSideWeight;
      }
      powers[*band] += weighted / weights * mix.spectrum[k];
    }
  }
  double total = 0.0;
  for (double p : powers) total += p;
  Bands levels{};
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) levels[b] = power_ratio_db(powers[b], total);
  return levels;
}

std::string numbers(std::span<const double> values) { return fmt::format("{:.3f}", fmt::join(values, " ")); }

const char* bind_word(LimitBind bind) {
  switch (bind) {
    case LimitBind::boost:
      return "boost";
    case LimitBind::cut:
      return "cut";
    case LimitBind::none:
      break;
  }
  return "-";
}

}  // namespace

MatchResult match_curve(const BandSpectrum& mix, const std::array<double, kThirdOctaveBands>& reference_db,
                        const SpectrumSelection& reference_selection, double amount, double sample_rate,
                        double limit_scale) {
  MatchResult result;
  MatchCurve& m = result.curve;
  // Not above 0, or not a number, is no match at all.
  m.amount = amount > 0.0 ? std::min(amount, 1.0) : 0.0;

  const BandDifferences differences = band_differences(reference_db, mix.levels_db, limit_scale);
  m.raw_db = differences.raw;
  m.curve_db = differences.curve;
  m.binds = differences.binds;
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) m.applied_db[b] = m.amount * m.curve_db[b];

  if (m.amount > 0.0) {
    const Solved solved = solve_gains(m.applied_db, sample_rate);
    m.gains_db = solved.gains_db;
    m.residual_db = solved.residual_db;
    result.gains_db = m.gains_db;
  }

  const ActiveSections sections = active_sections(m.gains_db, sample_rate);
  m.grid_hz.resize(kMatchGridPoints);
  m.realised_db.resize(kMatchGridPoints);
  for (std::size_t i = 0; i < kMatchGridPoints; ++i) {
    m.grid_hz[i] = i + 1 == kMatchGridPoints
                       ? kGridHighHz
                       : kGridLowHz * std::pow(kGridDecadesSpan, static_cast<double>(i) / kGridSteps);
    m.realised_db[i] = response_db(sections, phase_of(m.grid_hz[i], sample_rate));
  }

  // An equaliser with nothing to do leaves the levels as measured; summing the bins again would
  // only differ from them by rounding (after re-weighted band shares).
  m.predicted_db = sections.count == 0 ? mix.levels_db : predicted_levels(mix, sections, sample_rate);

  m.mix_selection = mix.selection;
  m.reference_selection = reference_selection;
  m.centres_hz = third_octave_centres();
  m.edges_hz = third_octave_edges();
  m.mix_db = mix.levels_db;
  m.reference_db = reference_db;
  m.group_edges_hz = kGroupEdgesHz;
  return result;
}

std::vector<std::string> match_report(const MatchCurve& m) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "match: amount {:.1f} %; mix measured on {}; reference measured on {}; solver residual {:.4f} dB at the "
      "centres; stage {}",
      100.0 * m.amount, measured_on_words(m.mix_selection), measured_on_words(m.reference_selection), m.residual_db,
      m.amount > 0.0 ? "built" : "not built (amount 0)"));
  lines.push_back(fmt::format("match centres hz: {}", numbers(m.centres_hz)));
  lines.push_back(fmt::format("match mix db: {}", numbers(m.mix_db)));
  lines.push_back(fmt::format("match reference db: {}", numbers(m.reference_db)));
  lines.push_back(fmt::format("match raw db: {}", numbers(m.raw_db)));
  lines.push_back(fmt::format("match curve db: {}", numbers(m.curve_db)));
  std::vector<const char*> binds;
  for (LimitBind bind : m.binds) binds.push_back(bind_word(bind));
  lines.push_back(fmt::format("match binds: {}", fmt::join(binds, " ")));
  lines.push_back(fmt::format("match applied db: {}", numbers(m.applied_db)));
  lines.push_back(fmt::format("match gains db: {}", numbers(m.gains_db)));
  lines.push_back(fmt::format("match predicted db: {}", numbers(m.predicted_db)));
  const double first = m.grid_hz.empty() ? 0.0 : m.grid_hz.front();
  const double last = m.grid_hz.empty() ? 0.0 : m.grid_hz.back();
  lines.push_back(fmt::format("match grid hz: {} points, {:.1f} \u2026 {:.1f}", m.grid_hz.size(), first, last));
  lines.push_back(fmt::format("match realised db: {}", numbers(m.realised_db)));
  return lines;
}

MatchCurve clone_match_curve(const MatchCurve& curve) { return curve; }

std::string measured_on_words(const SpectrumSelection& selection) {
  switch (selection.mode) {
    case SelectionMode::drop:
      return fmt::format("drop {:.1f} s", selection.selected_seconds);
    case SelectionMode::drop_widened:
      return fmt::format("drop widened to {:.0f} dB {:.1f} s", kWidenedRangeDb, selection.selected_seconds);
    case SelectionMode::whole:
      break;
  }
  if (selection.is_short) return fmt::format("whole {:.1f} s (short)", selection.active_seconds);
  if (selection.fell_back) {
    return fmt::format("whole {:.1f} s (drop {:.1f} s, under {:.0f})", selection.active_seconds, selection.drop_seconds,
                       kFallbackBelowSeconds);
  }
  // A whole-track selection always carries one of the two reasons; without one, just the length.
  return fmt::format("whole {:.1f} s", selection.active_seconds);
}

}  // namespace morva

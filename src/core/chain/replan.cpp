/*
 * Answers a settings change on an already mastered track without a new analysis. replan copies the
 * stored plan. It refuses any change that refused_field lists. For the rest, it moves band gains
 * and the match curve when their settings moved. It then searches the gain by replaying the
 * limiter on the kept trace, and shifts the result by the loudness the new band gains are
 * estimated to add. replan_refusal_text turns a refusal into the text users see.
 */
#include "core/chain/replan.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/chain/band_gains.hpp"
#include "core/chain/gain.hpp"
#include "core/chain/multiband_plan.hpp"

namespace morva {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
bool same_optional_value(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Two absent values count as equal; two present ones must compare equal with ==.
  return !a || *a == *b;
}

bool same_shares(const std::optional<std::array<double, 3>>& a, const std::optional<std::array<double, 3>>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Element-wise == comparison, so a NaN share never matches and always reads as changed.
  return !a || ((*a)[0] == (*b)[0] && (*a)[1] == (*b)[1] && (*a)[2] == (*b)[2]);
}

// The first field, in the fixed order, that a replan cannot take on: it needs a new analysis.
std::optional<const char*> refused_field(const MasteredTrack& track, const Settings& wanted) {
  const Settings& had = track.settings;
  if (!same_reference(wanted.match_reference, had.match_reference)) return "match_reference";
  if (!(wanted.match_limit_scale == had.match_limit_scale)) return "match_limit_scale";
  if (wanted.share_estimator != had.share_estimator) return "share_estimator";
  if (!(wanted.ceiling_dbtp == had.ceiling_dbtp)) return "ceiling_dbtp";
  if (wanted.shave_peaks != had.shave_peaks) return "shave_peaks";
  if (wanted.clip_peaks != had.clip_peaks) return "clip_peaks";
  if (!same_optional_value(wanted.low_band_width_db, had.low_band_width_db)) return "low_band_width_db";
  if (!same_optional_value(wanted.top_ratio_db, had.top_ratio_db)) return "top_ratio_db";
  if (wanted.clip_when_needed != had.clip_when_needed) return "clip_when_needed";
  // Every change that gets this far needs a gain search on the trace, so a track mastered without
  // one is refused.
  if (!track.trace) return "lufs_i";
  // Band shares can be changed but not removed.
  if (had.band_share_db && !wanted.band_share_db) return "band_share_db";
  // reshare_bands dereferences the multiband plan and the three-band levels, so new shares are
  // accepted only when both were kept.
  if (wanted.band_share_db && !same_shares(wanted.band_share_db, had.band_share_db) &&
      (!track.plan.multiband || !track.three_band_levels)) {
    return "band_share_db";
  }
  return std::nullopt;
}

Plan own_plan(const MasteredTrack& track) {
  Plan plan = track.plan;
  // Swapping in clone_match_curve's result leaves the returned plan independent of the track's
  // curve.
  if (track.match_curve) plan.match_curve = clone_match_curve(*track.match_curve);
  plan.gain_points = track.search.gain_points;
  plan.open_loop_gain_db = track.search.open_loop_gain_db;
  // NaN marks a search that recorded no master loudness.
  plan.predicted_lufs = track.search.master_lufs.value_or(kNaN);
  plan.reached = track.search.reached;
  return plan;
}

// What new band shares did: the loudness change they bring, and whether they moved at all.
struct BandChange {
  double loudness_db = 0.0;
  bool changed = false;
};

// Band shares: new gains from the measured shares; their effect on loudness estimated from the
// trace's K-weighted band energies. The spectrum a match is built on moves with them.
BandChange reshare_bands(const MasteredTrack& track, const Settings& effective, Plan& plan,
                         std::optional<BandSpectrum>& spectrum) {
  BandChange change;
  // No shares, or the same shares the track was mastered with, leave the plan alone with a change
  // of 0 dB.
  if (!effective.band_share_db || same_shares(effective.band_share_db, track.settings.band_share_db)) return change;
  const MultibandParams& old = *track.plan.multiband;
  const std::array<double, 3> gains =
      solve_band_gains(track.three_band_levels->shares_db, *effective.band_share_db, kBandGainPairLimitDb);
  MultibandParams params = old;
  // Changing shares resets the shaver's timing to the fixed constants, whatever the mastered plan
  // held.
  if (params.shaver) {
    params.shaver->window_ms = kShaverWindowMs;
    params.shaver->release_low_ms = kShaverReleaseLowMs;
    params.shaver->release_mid_ms = kShaverReleaseMidMs;
    params.shaver->release_high_ms = kShaverReleaseHighMs;
  }
  params.gain_low_db = gains[0];
  params.gain_mid_db = gains[1];
  params.gain_high_db = gains[2];
  // Per-band gain changes in dB against the mastered gains, which also shift the spectrum below.
  const std::array<double, 3> delta = {gains[0] - old.gain_low_db, gains[1] - old.gain_mid_db,
                                       gains[2] - old.gain_high_db};
  const std::array<double, 3>& e = track.trace->band_energies;
  const double energy = e[0] + e[1] + e[2];
  const double moved = e[0] * db_to_power(delta[0]) + e[1] * db_to_power(delta[1]) + e[2] * db_to_power(delta[2]);
  // Worked example: energies 1, 1 and 2 (total 4) with the low band raised 3 dB give about 1.995 +
  // 1 + 2 = 4.995. The ratio 4.995 / 4 is about 1.249, or about +0.97 dB. Zero energy leaves 0 dB.
  if (energy > 0.0 && moved > 0.0) change.loudness_db = 10.0 * std::log10(moved / energy);
  if (spectrum) spectrum = apply_band_shares(*spectrum, delta[0], delta[1], delta[2]);
  plan.multiband = params;
  change.changed = true;
  return change;
}

// A new match curve when its amount or the bands under it moved; true when it was rebuilt.
bool rebuild_match(const MasteredTrack& track, const Settings& effective, const std::optional<BandSpectrum>& spectrum,
                   bool bands_changed, Plan& plan) {
  // Kept when there is no spectrum or reference, or when neither the amount nor the bands moved.
  if (!spectrum || !effective.match_reference ||
      (effective.match_amount == track.settings.match_amount && !bands_changed)) {
    return false;
  }
  MatchResult match = match_curve(*spectrum, effective.match_reference->levels_db, effective.match_reference->selection,
                                  effective.match_amount, track.sample_rate, effective.match_limit_scale);
  plan.match_eq_db = match.gains_db;
  plan.match_curve = std::move(match.curve);
  return true;
}

// The points tried, the one chosen, and the open-loop gain the search started from.
struct TraceGainSearch {
  std::vector<std::pair<double, double>> points;
  // Index into points of the one the plan takes.
  std::size_t chosen = 0;
  double open_loop_db = 0.0;
  // True only when nearest_point found a point without its second mode.
  bool reached = false;
};

// The gain: secant steps over the limiter's gain law replayed on the trace.
TraceGainSearch search_gain_on_trace(const MasteredTrack& track, const Settings& effective, Executor& executor) {
  const LimiterTrace& trace = *track.trace;
  const double target = effective.lufs_i;
  const double lookahead = track.plan.lookahead_ms;
  TraceGainSearch search;
  std::vector<std::pair<double, double>>& points = search.points;
  // The trace's own (gain, loudness) pair seeds the secant steps.
  points.push_back(trace.trace_point);
  while (std::optional<double> guess = next_gain_guess(points, target)) {
    const std::optional<double> lufs =
        limit_preview_at_gain(trace, effective.ceiling_dbtp, lookahead, track.sample_rate, *guess, executor);
    // A replay that yields no loudness ends the search with the points so far.
    if (!lufs) break;
    points.emplace_back(*guess, *lufs);
  }
  // Worked example: mastered at -14 LUFS with a trace gain of 3 dB and a new target of -10 gives 3
  // + 4 = 7 dB.
  search.open_loop_db = target - track.settings.lufs_i + trace.trace_point.first;
  if (std::optional<std::size_t> best = nearest_point(points, target, false)) {
    search.chosen = *best;
    search.reached = true;
  } else if (track.plan.clipper) {
    search.chosen = nearest_point(points, target, true).value_or(0);
  } else {
    // Without one, one more replay at the open-loop gain is added and chosen, borrowing the trace
    // point's loudness if that replay fails.
    const std::optional<double> lufs =
        limit_preview_at_gain(trace, effective.ceiling_dbtp, lookahead, track.sample_rate, search.open_loop_db,
                              executor);
    points.emplace_back(search.open_loop_db, lufs.value_or(trace.trace_point.second));
    search.chosen = points.size() - 1;
  }
  return search;
}

}  // namespace

std::expected<Plan, ChainError> replan(const MasteredTrack& track, const Settings& settings, Executor& executor) {
  Settings effective = settings;
  // When both ask to clip only when needed, the mastered clip_peaks is kept, so the clipper's own
  // choice does not read as a refused change.
  if (track.settings.clip_when_needed && settings.clip_when_needed) effective.clip_peaks = track.settings.clip_peaks;
  // Unchanged settings return the stored plan with its recorded search, not a fresh one.
  if (same_settings(effective, track.settings)) return own_plan(track);
  if (std::optional<const char*> field = refused_field(track, effective)) {
    return std::unexpected(ChainError{ChainError::NeedsAnalysis{*field}});
  }

  Plan plan = track.plan;
  plan.settings = effective;
  if (track.match_curve) plan.match_curve = clone_match_curve(*track.match_curve);
  std::optional<BandSpectrum> spectrum = track.match_spectrum;
  const BandChange bands = reshare_bands(track, effective, plan, spectrum);
  const bool match_rebuilt = rebuild_match(track, effective, spectrum, bands.changed, plan);

  TraceGainSearch search = search_gain_on_trace(track, effective, executor);
  // The trace was made with the old band gains, so their estimated loudness change is taken off
  // the gain. For example, a chosen 5 dB with bands adding 0.97 dB becomes 4.03 dB.
  plan.gain_db = search.points[search.chosen].first - bands.loudness_db;
  plan.predicted_lufs = search.points[search.chosen].second;
  for (auto& point : search.points) point.first -= bands.loudness_db;
  plan.gain_points = std::move(search.points);
  plan.open_loop_gain_db = search.open_loop_db - bands.loudness_db;
  plan.reached = search.reached;
  // A trace recorded before the bands or match moved no longer matches the audio the plan would
  // render.
  plan.stale_trace = bands.changed || match_rebuilt;
  plan.provisional = effective.clip_when_needed || plan.stale_trace || plan.clipper.has_value();
  return plan;
}

namespace {

// The sample rate as the structured text writes it: always with a decimal point.
std::string rate_with_point(double rate) {
  std::string text = shortest_decimal(rate);
  // Only text made of digits and a minus sign gets ".0": 44100 becomes 44100.0, while 44100.5
  // stays as it is.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string replan_refusal_text(const ChainError& error) {
  // The doubled braces are fmt's escape for literal braces. Variants not named here fall back to
  // the debug form.
  if (const auto* e = std::get_if<ChainError::WrongFile>(&error.kind)) {
    return fmt::format("WrongFile {{ frames: {}, sample_rate: {} }}", e->frames, rate_with_point(e->sample_rate));
  }
  if (const auto* e = std::get_if<ChainError::RateTooHigh>(&error.kind)) {
    return fmt::format("RateTooHigh {{ sample_rate: {} }}", rate_with_point(e->sample_rate));
  }
  if (const auto* e = std::get_if<ChainError::RateTooLow>(&error.kind)) {
    return fmt::format("RateTooLow {{ sample_rate: {} }}", rate_with_point(e->sample_rate));
  }
  return debug_chain_error(error);
}

}  // namespace morva

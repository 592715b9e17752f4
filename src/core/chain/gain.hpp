#pragma once
// The gain search: the gain in front of the limiter that lands the master on its loudness target
// while the limiter holds the ceiling. It renders the limiter once at the open-loop gain, keeps the
// limiter's per-frame gain requirement, and judges further gains by replaying only the limiter's
// gain law on that requirement.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/chain/match_curve.hpp"
#include "core/chain/plan.hpp"
#include "core/chain/progress.hpp"
#include "core/chain/stages.hpp"
#include "core/dsp/limiter.hpp"
#include "core/executor.hpp"

namespace morva {

// What the gain search found: kept with a master as its record.
struct GainSearch {
  std::optional<double> master_lufs;
  std::optional<std::array<double, 3>> band_gains_db;
  std::optional<double> clip_ceiling_db;
  std::optional<std::uint64_t> frames_over_knee;
  std::optional<std::uint64_t> frames_at_ceiling;
  std::vector<std::pair<double, double>> gain_points;
  std::optional<MatchCurve> match_curve;
  double open_loop_gain_db = 0.0;
  double gain_db = 0.0;
  std::uint32_t renders = 0;
  bool reached = false;
};

struct GainChoice {
  GainSearch search;
  std::vector<std::vector<double>> master;  // the limited channels of the kept render
  std::optional<LimiterTrace> trace;        // from the first render; absent when it measured nothing
};

// `executor` runs the trace's spectra beside the kept render; the choice is the same on any executor.
GainChoice choose_gain(const StageOutput& staged, const Plan& plan, StageCheckpoints* checkpoints,
                       ProgressWord* progress, Executor& executor = one_thread_executor());

// The loudness the limiter stage would give at `gain_db`, replaying the gain law on a requirement
// recorded at `recording_gain_db`; none when the requirement's length does not fit or nothing is measurable.
// The law is replayed a stretch ahead of the meter on `executor`; the bits are the same on any executor.
std::optional<double> limit_at_gain(double sample_rate, std::size_t channels, std::uint64_t frames,
                                    const AudioBuffer& staged, std::span<const double> requirement, double ceiling_dbtp,
                                    double lookahead_ms, double recording_gain_db, double gain_db,
                                    Executor& executor = one_thread_executor());

// The same on a kept trace (32-bit audio and requirement).
std::optional<double> limit_preview_at_gain(const LimiterTrace& trace, double ceiling_dbtp, double lookahead_ms,
                                            double sample_rate, double gain_db,
                                            Executor& executor = one_thread_executor());

// The K-weighted power of the staged audio below f1, from f1 to f2 and above (Welch, each channel's spectrum
// in turn added in).
std::array<double, 3> k_weighted_band_energies(const AudioBuffer& staged, double f1_hz, double f2_hz,
                                               Executor& executor = one_thread_executor());

// The kept trace of a first render: its audio and requirement in 32 bits beside the given figures; none
// without a point of the search.
std::optional<LimiterTrace> limiter_trace(const std::vector<std::pair<double, double>>& points,
                                          const AudioBuffer& staged, double trace_gain_db,
                                          const std::array<double, 3>& band_energies, std::vector<double> requirement,
                                          Executor& executor = one_thread_executor());

// One step of the secant iteration over (gain, LUFS) points toward `target_lufs`: the next gain, or none to stop.
std::optional<double> next_gain_guess(const std::vector<std::pair<double, double>>& points, double target_lufs);

// The index of the point nearest the target among those within the reached tolerance (earliest on a tie),
// or with `any_point` the nearest overall; none when no point qualifies.
std::optional<std::size_t> nearest_point(const std::vector<std::pair<double, double>>& points, double target_lufs,
                                         bool any_point);

}  // namespace morva

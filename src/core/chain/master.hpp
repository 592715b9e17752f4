#pragma once
// Mastering a track: a decoded track and its settings become a master that lands its loudness
// target under its true-peak ceiling, kept with everything later work on the same track needs (the
// plan, the search's figures, the processors at every second, the limiter trace, the source's
// loudness, waveform and loudest part).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "core/analysis/band_shares.hpp"
#include "core/analysis/spectrum.hpp"
#include "core/analysis/waveform.hpp"
#include "core/buffer.hpp"
#include "core/chain/gain.hpp"
#include "core/chain/plan.hpp"
#include "core/chain/progress.hpp"
#include "core/chain/stages.hpp"
#include "core/executor.hpp"

namespace morva {

struct MasteredTrack {
  Settings settings;
  GainSearch search;
  std::optional<double> source_lufs;
  Plan plan;  // the first eight fields: what the master was rendered with
  std::optional<BandShareReport> three_band_levels;
  std::optional<double> planned_gain_db;
  WaveformOverview source_waveform;
  StageCheckpoints checkpoints;
  std::optional<LimiterTrace> trace;
  std::optional<BandSpectrum> match_spectrum;
  std::optional<MatchCurve> match_curve;
  double lookahead_ms = 0.0;
  double sample_rate = 0.0;
  std::uint64_t frames = 0;
  std::uint64_t loudest_start = 0;
  std::uint64_t loudest_end = 0;
  std::uint64_t channels = 0;
  std::uint64_t block_frames = 1;
  std::uint64_t stage_latency_frames = 0;
  std::uint64_t limiter_latency_frames = 0;
  bool has_match_eq = false;
  bool has_shelf = false;
  bool has_multiband = false;
  bool has_width = false;
  bool has_clipper = false;
};

struct MasterResult {
  AudioBuffer master;
  MasteredTrack track;
};

// The highest sample rate the chain masters: the fastest converters in use run at 768 kHz, and a
// header claiming more would only make the loudness meters ask for absurd amounts of memory.
inline constexpr double kMaxMasteringRateHz = 768000.0;
// The lowest: no real recording is made below telephone rate, and the chain's per-second bookkeeping
// (a limiter checkpoint per second of audio) would come to one per sample near 1 Hz.
inline constexpr double kMinMasteringRateHz = 8000.0;

// Refuses a source the chain cannot master sensibly: a rate above 768 kHz (or not a number) or below 8 kHz, or a
// sample that is not finite (it would poison every filter state and leave the rest of the master silent).
std::optional<ChainError> refuse_unmasterable(const AudioBuffer& source);

// `executor` runs the source's measurements beside the chain and parts of the gain search side by side; the
// result is the same, bit for bit, on any executor.
std::expected<MasterResult, ChainError> master_track(const AudioBuffer& source, const Settings& settings,
                                                     double lookahead_ms, ProgressWord* progress,
                                                     Executor& executor = one_thread_executor());
std::expected<MasterResult, ChainError> master_track_quietly(const AudioBuffer& source, const Settings& settings,
                                                             double lookahead_ms,
                                                             Executor& executor = one_thread_executor());
// Renders the whole track again from a new plan (the match and the clipper derived afresh, the gain
// chosen again); refuses a source of another length or rate than the record's.
std::expected<MasterResult, ChainError> render_master(const MasteredTrack& track, const AudioBuffer& source,
                                                      const Plan& plan, Executor& executor = one_thread_executor());
// The master of a plan exactly as planned, at its gain.
AudioBuffer render_with_plan(const AudioBuffer& source, const Plan& plan, Executor& executor = one_thread_executor());
// That master (`master`) and its integrated loudness (`lufs`, none when it has none), with integrated_loudness's
// bits; a pair of channels is measured as the render goes.
RenderedMaster render_and_measure_with_plan(const AudioBuffer& source, const Plan& plan, Executor& executor);

}  // namespace morva

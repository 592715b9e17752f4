#pragma once
// The stages a track passes through before the limiter (corrective shelf, three-band processor,
// match equaliser, low-band width, soft clipper), planned from the audio and the settings and run
// over the whole track a second at a time, with a copy of every processor at each block start so
// that a selection can later be rendered from the middle of the track; then the gain and the
// limiter.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/analysis/band_shares.hpp"
#include "core/analysis/spectrum.hpp"
#include "core/buffer.hpp"
#include "core/chain/match_curve.hpp"
#include "core/chain/plan.hpp"
#include "core/chain/progress.hpp"
#include "core/dsp/clipper.hpp"
#include "core/dsp/limiter.hpp"
#include "core/dsp/match_eq.hpp"
#include "core/dsp/multiband.hpp"
#include "core/dsp/planar_block.hpp"
#include "core/dsp/shelf.hpp"
#include "core/dsp/width.hpp"
#include "core/executor.hpp"

namespace morva {

// The chain's block: one second, max(round(rate), 1) frames.
std::uint64_t chain_block_frames(double sample_rate);

// Audio after the stages: the input itself when no stage ran (referred to, never copied), else a
// buffer of the stages' own.
// The integrated loudness of a stage's output, measured as the stage made it.
struct StagedLoudness {
  std::optional<double> lufs;
};

class StagedAudio {
 public:
  static StagedAudio refer(const AudioBuffer& input) { return StagedAudio(&input, {}); }
  static StagedAudio own(AudioBuffer owned, std::optional<StagedLoudness> loudness = std::nullopt) {
    StagedAudio staged(nullptr, std::move(owned));
    staged.loudness_ = loudness;
    return staged;
  }
  StagedAudio(const StagedAudio&) = delete;
  StagedAudio& operator=(const StagedAudio&) = delete;
  StagedAudio(StagedAudio&&) = default;
  StagedAudio& operator=(StagedAudio&&) = default;

  const AudioBuffer& get() const { return input_ ? *input_ : owned_; }
  bool is_input() const { return input_ != nullptr; }
  // The audio's loudness when the stage that made it measured it.
  const std::optional<StagedLoudness>& loudness() const { return loudness_; }
  // The audio to work on in place: the stages' own buffer handed over, or a copy of the input.
  AudioBuffer take() && { return input_ ? *input_ : std::move(owned_); }

 private:
  StagedAudio(const AudioBuffer* input, AudioBuffer owned) : input_(input), owned_(std::move(owned)) {}

  const AudioBuffer* input_;
  AudioBuffer owned_;
  std::optional<StagedLoudness> loudness_;
};

struct StageMatch {
  BandSpectrum spectrum;  // what the match was computed on
  MatchCurve curve;
};

struct StageOutput {
  explicit StageOutput(StagedAudio staged) : audio(std::move(staged)) {}

  std::optional<std::array<double, 3>> band_gains_db;
  std::optional<double> clip_ceiling_db;
  std::optional<std::uint64_t> frames_over_knee;
  std::optional<std::uint64_t> frames_at_ceiling;
  StagedAudio audio;
  std::optional<StageMatch> match;
};

// Entry r of each list is the processor as it stood at the start of block r.
struct StageCheckpoints {
  std::vector<HighShelf> shelf;
  std::vector<Multiband> multiband;
  std::vector<MatchEq> match_eq;
  std::vector<LowBandWidth> width;
  std::vector<Limiter> limiter;
};

// The processors of every stage for block-wise processing.
struct StageChain {
  explicit StageChain(Limiter limiter) : limiter(std::move(limiter)) {}

  std::optional<HighShelf> shelf;
  std::optional<Multiband> multiband;
  std::optional<MatchEq> match_eq;
  std::optional<LowBandWidth> width;
  std::optional<SoftClipper> clipper;
  Limiter limiter;
  double gain = 1.0;  // linear
  std::size_t channels = 0;
  double sample_rate = 0.0;
  // Frames the three-band stage still owes to the past: its first outputs after a fresh start or a
  // restore belong to frames before the chain's first, and are dropped before the later stages.
  std::uint64_t multiband_skip = 0;
};

// A chain from a plan at a rate and channel count: every stage the plan has, fresh.
StageChain build_stage_chain(const Plan& plan, double sample_rate, std::size_t channels);

// Runs the block in place through every present stage and the gain (not the limiter). While the
// three-band stage's delay is being dropped the block shrinks: the result is how many frames of it,
// from its start, now hold output.
std::size_t process_chain_block(StageChain& chain, PlanarBlock block);
// What the stages still hold (the three-band stage's delayed frames), through the later stages and the gain.
std::vector<std::vector<double>> flush_chain(StageChain& chain);
// The chain's tail through the limiter, then the limiter's own finish, appended to `out`; the
// required gains of those steps appended to `trace` when given.
void flush_chain_and_limiter(StageChain& chain, std::vector<std::vector<double>>& out, std::vector<double>* trace);

struct PlannedStages {
  explicit PlannedStages(StageOutput staged) : output(std::move(staged)) {}

  StageOutput output;
  Plan plan;  // the first eight fields; gain_db 0
  std::optional<BandShareReport> three_band_levels;
};

PlannedStages plan_and_run_stages(const AudioBuffer& audio, const Settings& settings, double lookahead_ms,
                                  StageCheckpoints* checkpoints, ProgressWord* progress, Executor& executor);

struct RunStages {
  explicit RunStages(StageOutput staged) : output(std::move(staged)) {}

  StageOutput output;
  std::optional<ClipperParams> clipper;                              // what the clipper ran with
  std::optional<std::array<double, kThirdOctaveBands>> match_eq_db;  // the gains in force
};

RunStages run_planned_stages(const AudioBuffer& audio, const Plan& plan, bool rederive, StageCheckpoints* checkpoints,
                             Executor& executor);

struct LimitedChannels {
  std::vector<std::vector<double>> channels;  // as many frames as the input
  std::vector<double> trace;                  // latency + frames required gains, when asked
  std::optional<double> lufs;                 // the channels' integrated loudness, when asked
};

// The limiter's peak measures are made ahead on `executor`, and the output's loudness a group of blocks behind
// the pass; the bits are the same on any executor.
LimitedChannels run_limiter_stage(const AudioBuffer& staged, double ceiling_dbtp, double gain_db, double lookahead_ms,
                                  bool trace, std::vector<Limiter>* checkpoints, ProgressWord* progress,
                                  Executor& executor = one_thread_executor(), bool measure_loudness = false);

struct RenderedMaster {
  AudioBuffer master;
  std::optional<std::uint64_t> frames_over_knee;
  std::optional<std::uint64_t> frames_at_ceiling;
  std::optional<double> lufs;  // the master's integrated loudness, when asked for and it has one
};

// The stages of a plan as planned, the gain and the limiter, in one pass of one-second blocks.
// The stages, the limiter's peak measures and the limiter run side by side on `executor`, each over its blocks
// in order, and a pair's loudness, when asked for, a round behind them: the bits are the same on any executor.
RenderedMaster render_stages_and_limit(const AudioBuffer& audio, const Plan& plan,
                                       Executor& executor = one_thread_executor(), bool measure_loudness = false);

// Frames the plan's stages delay the signal before the limiter: the three-band stage's look-ahead.
std::uint64_t stage_latency(const Plan& plan, double sample_rate, std::size_t channels);

struct PlannedMatch {
  std::optional<std::array<double, kThirdOctaveBands>> gains_db;  // absent when the amount is 0
  StageMatch match;
};

// Nothing without a reference, or when the audio has no spectrum or only a short one.
std::optional<PlannedMatch> plan_match(const AudioBuffer& audio, const Settings& settings);

AudioBuffer run_shelf_stage(const AudioBuffer& audio, ShelfParams params, std::vector<HighShelf>* checkpoints);
// Each block's split runs beside the combination of the block before it, on two of the executor's threads;
// with `loudness`, a pair's output is measured a block behind on a third (set when it was).
AudioBuffer run_multiband_stage(const AudioBuffer& audio, MultibandParams params, std::vector<Multiband>* checkpoints,
                                Executor& executor = one_thread_executor(),
                                std::optional<StagedLoudness>* loudness = nullptr);
AudioBuffer run_match_eq_stage(const AudioBuffer& audio, std::array<double, kThirdOctaveBands> gains_db,
                               std::vector<MatchEq>* checkpoints);
AudioBuffer run_width_stage(const AudioBuffer& audio, const WidthParams& params,
                            std::vector<LowBandWidth>* checkpoints);

}  // namespace morva

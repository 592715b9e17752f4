#include "core/chain/stages.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/analysis/loudness.hpp"
#include "core/chain/clipper_plan.hpp"
#include "core/chain/multiband_plan.hpp"
#include "core/chain/shelf_plan.hpp"
#include "core/units.hpp"

namespace morva {

namespace {

// The low-band width stage's fixed parameters.
constexpr double kWidthCutoffHz = 150.0;
constexpr double kWidthSmoothingMs = 220.0;
constexpr double kWidthReleaseMs = 880.0;

AudioBuffer empty_like(std::size_t channels, double sample_rate, std::uint64_t room) {
  AudioBuffer out;
  out.sample_rate = sample_rate;
  out.channels.resize(channels);
  for (auto& channel : out.channels) reserve_frames(channel, room);
  return out;
}

// Appends frames [start, start + n) of every input channel to the output channels and returns a
// block over the appended frames.
PlanarBlock append_block(const std::vector<std::vector<double>>& input, std::vector<std::vector<double>>& out,
                         std::vector<double*>& pointers, std::uint64_t start, std::size_t n) {
  for (std::size_t c = 0; c < out.size(); ++c) {
    const double* from = input[c].data() + start;
    out[c].insert(out[c].end(), from, from + n);
  }
  return planar_view(out, pointers, out.empty() ? 0 : out[0].size() - n, n);
}

void append_channels(std::vector<std::vector<double>>& out, const std::vector<std::vector<double>>& tail) {
  for (std::size_t c = 0; c < out.size() && c < tail.size(); ++c) {
    out[c].insert(out[c].end(), tail[c].begin(), tail[c].end());
  }
}

// Drops the first `latency` samples of every channel (they belong to frames before the first) and
// cuts it to `frames`: output frame k then belongs to input frame k.
void align_output(std::vector<std::vector<double>>& out, std::uint64_t latency, std::uint64_t frames) {
  for (auto& channel : out) {
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(channel.size(), latency));
    channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(drop));
    if (channel.size() > frames) channel.resize(static_cast<std::size_t>(frames));
  }
}

std::vector<std::vector<double>> tail_channels(AudioBuffer tail) { return std::move(tail.channels); }

// The room a block's scratch needs: a block of one second, or the whole track when it is shorter. Scratch kept
// per channel is sized by it, so that a short track of many channels does not take a second of each.
std::size_t block_room(std::uint64_t block, std::uint64_t frames) {
  return static_cast<std::size_t>(std::min(block, frames));
}

// Starts measuring a pair's loudness behind a pass that writes output frame k at k + latency of `out`, whose
// room already holds every frame and the latency, so nothing moves before the output is aligned. Nothing for
// another channel count, or when not asked for.
void measure_pair_behind(bool asked, std::vector<std::vector<double>>& out, std::uint64_t latency, std::uint64_t frames,
                         double sample_rate, std::optional<PairLoudnessAlongside>& loudness) {
  if (asked && out.size() == 2) loudness.emplace(out[0].data() + latency, out[1].data() + latency, frames, sample_rate);
}

// Aligns a finished pass's output and gives the loudness asked for: the pair's measured behind the pass
// (finished while the frames still lie where it reads them), else the whole aligned output's.
std::optional<double> align_and_measure(std::vector<std::vector<double>>& out, std::uint64_t latency,
                                        std::uint64_t frames, double sample_rate, bool asked,
                                        std::optional<PairLoudnessAlongside>& loudness) {
  std::optional<double> lufs;
  if (loudness) lufs = loudness->finish();
  align_output(out, latency, frames);
  if (asked && !loudness) lufs = integrated_loudness(out, sample_rate);
  return lufs;
}

// One stage over the whole track in blocks of one second, with a copy of the processor before each
// block when checkpoints are asked for.
template <class Processor>
AudioBuffer run_block_stage(const AudioBuffer& audio, Processor processor, std::vector<Processor>* checkpoints) {
  const std::uint64_t frames = count_frames(audio);
  std::uint64_t latency = 0;
  if constexpr (requires { processor.latency_frames(); }) latency = processor.latency_frames();
  const std::uint64_t block = chain_block_frames(audio.sample_rate);
  AudioBuffer out = empty_like(audio.channels.size(), audio.sample_rate, frames + latency);
  if (checkpoints) checkpoints->reserve(checkpoints->size() + static_cast<std::size_t>((frames + block - 1) / block));
  std::vector<double*> pointers;
  for (std::uint64_t start = 0; start < frames; start += block) {
    if (checkpoints) checkpoints->push_back(processor);
    const std::size_t n = static_cast<std::size_t>(std::min(block, frames - start));
    processor.process(append_block(audio.channels, out.channels, pointers, start, n));
  }
  if constexpr (requires { processor.finish(); }) {
    append_channels(out.channels, tail_channels(processor.finish()));
  }
  align_output(out.channels, latency, frames);
  return out;
}

// Brings in the pages of values [0, count) of each list, whose room is reserved, piece by piece on the
// executor's threads: zeroing fresh pages is most of the cost of a long output's first touch, too slow for
// the one thread that fills the list.
void bring_in_side_by_side(std::span<std::vector<double>* const> lists, std::uint64_t count, Executor& executor) {
  const std::uint64_t pieces = std::min<std::uint64_t>(4 * executor.threads(), count);
  executor.parallel_for(static_cast<std::size_t>(pieces * lists.size()), [&](std::size_t task) {
    const std::uint64_t piece = task / lists.size();
    bring_in(*lists[task % lists.size()], count * piece / pieces, count * (piece + 1) / pieces);
  });
}

// Sizes reserved output channels to `frames`, their pages brought in side by side first.
void size_side_by_side(std::vector<std::vector<double>>& channels, std::uint64_t frames, Executor& executor) {
  std::vector<std::vector<double>*> lists;
  for (auto& channel : channels) lists.push_back(&channel);
  bring_in_side_by_side(lists, frames, executor);
  for (auto& channel : channels) channel.resize(static_cast<std::size_t>(frames));
}

// Shifts the block's frames [drop, frames) to its start.
PlanarBlock drop_leading(PlanarBlock block, std::size_t drop) {
  if (drop == 0) return block;
  const std::size_t kept = block.frames - drop;
  for (double* channel : block.channels) std::memmove(channel, channel + drop, kept * sizeof(double));
  return PlanarBlock{block.channels, kept};
}

void apply_gain(PlanarBlock block, double gain) {
  for (double* channel : block.channels) {
    for (std::size_t i = 0; i < block.frames; ++i) channel[i] *= gain;
  }
}

// Everything after the three-band stage, in order.
void process_after_multiband(StageChain& chain, PlanarBlock block) {
  if (block.frames == 0) return;
  if (chain.match_eq) chain.match_eq->process(block);
  if (chain.width) chain.width->process(block);
  if (chain.clipper) chain.clipper->process(block);
  apply_gain(block, chain.gain);
}

// The limiter over a block, its required gains appended to `trace` when given.
// With `ahead`, the peak measures made ahead of the pass.
void limit_block(Limiter& limiter, PlanarBlock block, std::vector<double>* trace, GainTrace& scratch,
                 const Limiter::AheadMeasures* ahead = nullptr) {
  if (!trace) {
    if (ahead) {
      limiter.process(block, nullptr, *ahead);
    } else {
      limiter.process(block, nullptr);
    }
    return;
  }
  scratch.applied_gain.clear();
  scratch.required_gain.clear();
  if (ahead) {
    limiter.process(block, &scratch, *ahead);
  } else {
    limiter.process(block, &scratch);
  }
  trace->insert(trace->end(), scratch.required_gain.begin(), scratch.required_gain.end());
}

}  // namespace

std::uint64_t chain_block_frames(double sample_rate) {
  return std::max<std::uint64_t>(round_to_frames(sample_rate), 1);
}

StageChain build_stage_chain(const Plan& plan, double sample_rate, std::size_t channels) {
  StageChain chain(Limiter(plan.settings.ceiling_dbtp, plan.lookahead_ms, sample_rate, channels));
  if (plan.corrective_shelf) {
    ShelfParams params = *plan.corrective_shelf;
    chain.shelf.emplace(params, sample_rate, channels);
  }
  if (plan.multiband) {
    MultibandParams params = *plan.multiband;
    chain.multiband.emplace(params, sample_rate, channels);
    chain.multiband_skip = chain.multiband->latency_frames();
  }
  if (plan.match_eq_db) {
    std::array<double, kThirdOctaveBands> gains = *plan.match_eq_db;
    chain.match_eq.emplace(gains, sample_rate, channels);
  }
  if (plan.low_band_width) chain.width.emplace(*plan.low_band_width, sample_rate, channels);
  if (plan.clipper) chain.clipper.emplace(*plan.clipper, channels);
  chain.gain = db_to_amplitude(plan.gain_db);
  chain.channels = channels;
  chain.sample_rate = sample_rate;
  return chain;
}

namespace {

// What follows the three-band stage's processing of a block: its latency dropped from the front, then the
// later stages and the gain. Returns the frames kept.
std::size_t finish_chain_block(StageChain& chain, PlanarBlock block) {
  if (chain.multiband) {
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(chain.multiband_skip, block.frames));
    chain.multiband_skip -= drop;
    block = drop_leading(block, drop);
  }
  process_after_multiband(chain, block);
  return block.frames;
}

bool shelf_applies(const StageChain& chain, std::size_t channels) {
  return chain.shelf && chain.shelf->sections().size() == channels;
}

}  // namespace

std::size_t process_chain_block(StageChain& chain, PlanarBlock block) {
  if (shelf_applies(chain, block.channels.size())) chain.shelf->process(block);
  if (chain.multiband) chain.multiband->process(block);
  return finish_chain_block(chain, block);
}

std::vector<std::vector<double>> flush_chain(StageChain& chain) {
  if (!chain.multiband) return std::vector<std::vector<double>>(chain.channels);
  std::vector<std::vector<double>> tail = tail_channels(chain.multiband->finish());
  const std::size_t drop =
      static_cast<std::size_t>(std::min<std::uint64_t>(chain.multiband_skip, tail.empty() ? 0 : tail[0].size()));
  chain.multiband_skip -= drop;
  for (auto& channel : tail) channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(drop));
  std::vector<double*> pointers;
  process_after_multiband(chain, planar_view(tail, pointers, 0, tail.empty() ? 0 : tail[0].size()));
  return tail;
}

void flush_chain_and_limiter(StageChain& chain, std::vector<std::vector<double>>& out, std::vector<double>* trace) {
  std::vector<std::vector<double>> tail = flush_chain(chain);
  GainTrace scratch;
  std::vector<double*> pointers;
  limit_block(chain.limiter, planar_view(tail, pointers, 0, tail.empty() ? 0 : tail[0].size()), trace, scratch);
  append_channels(out, tail);
  if (trace) {
    scratch.applied_gain.clear();
    scratch.required_gain.clear();
    append_channels(out, tail_channels(chain.limiter.finish(&scratch)));
    trace->insert(trace->end(), scratch.required_gain.begin(), scratch.required_gain.end());
  } else {
    append_channels(out, tail_channels(chain.limiter.finish(nullptr)));
  }
}

AudioBuffer run_shelf_stage(const AudioBuffer& audio, ShelfParams params, std::vector<HighShelf>* checkpoints) {
  return run_block_stage(audio, HighShelf(params, audio.sample_rate, audio.channels.size()), checkpoints);
}

AudioBuffer run_multiband_stage(const AudioBuffer& audio, MultibandParams params, std::vector<Multiband>* checkpoints,
                                Executor& executor, std::optional<StagedLoudness>* loudness) {
  const std::size_t channels = audio.channels.size();
  Multiband processor(params, audio.sample_rate, channels);
  if (executor.threads() == 1) return run_block_stage(audio, std::move(processor), checkpoints);
  const std::uint64_t frames = count_frames(audio);
  const std::uint64_t latency = processor.latency_frames();
  const std::uint64_t block = chain_block_frames(audio.sample_rate);
  const std::uint64_t blocks = (frames + block - 1) / block;
  AudioBuffer out = empty_like(channels, audio.sample_rate, frames + latency);
  size_side_by_side(out.channels, frames, executor);
  if (checkpoints) checkpoints->reserve(checkpoints->size() + static_cast<std::size_t>(blocks));
  // Two sets of bands, [set][band][channel]: the block being split and the one being combined.
  const std::size_t span = block_room(block, frames);
  std::vector<double> bands(2 * 3 * channels * span);
  std::vector<double*> band_pointers(2 * 3 * channels);
  for (std::size_t k = 0; k < band_pointers.size(); ++k) band_pointers[k] = bands.data() + k * span;
  const auto set_of = [&](std::uint64_t b) {
    return std::span<double* const>(band_pointers).subspan((b % 2) * 3 * channels, 3 * channels);
  };
  const auto frames_of = [&](std::uint64_t b) { return static_cast<std::size_t>(std::min(block, frames - b * block)); };
  std::vector<const double*> input(channels);
  std::vector<double*> pointers;
  // Output frame k lies at k + latency until the output is aligned; the room holds the latency's tail too, so
  // nothing moves before then.
  std::optional<PairLoudnessAlongside> measured;
  if (loudness && channels == 2) {
    measured.emplace(out.channels[0].data() + latency, out.channels[1].data() + latency, frames, audio.sample_rate);
  }
  for (std::uint64_t b = 0; b <= blocks; ++b) {
    // The processor as it stands before block b: its crossover now, its shaver once block b - 1 is combined.
    std::optional<Multiband> checkpoint;
    if (checkpoints && b < blocks) checkpoint.emplace(processor);
    // The split touches only the crossover and the combination only the shaver: both may run at once, and the
    // loudness of the output combined before block b - 1 beside them.
    executor.parallel_for(measured ? 3 : 2, [&](std::size_t task) {
      if (task == 2) {
        const std::uint64_t combined = b > 1 ? (b - 1) * block : 0;
        return measured->advance(combined > latency ? combined - latency : 0);
      }
      if (task == 0) {
        if (b == blocks) return;
        for (std::size_t c = 0; c < channels; ++c) input[c] = audio.channels[c].data() + b * block;
        processor.split(input.data(), frames_of(b), set_of(b));
      } else if (b > 0) {
        const std::uint64_t start = (b - 1) * block;
        const std::size_t n = frames_of(b - 1);
        for (std::size_t c = 0; c < channels; ++c) {
          const double* from = audio.channels[c].data() + start;
          std::copy(from, from + n, out.channels[c].begin() + static_cast<std::ptrdiff_t>(start));
        }
        processor.combine(set_of(b - 1), planar_view(out.channels, pointers, start, n));
      }
    });
    if (checkpoint) {
      checkpoint->take_shaver(processor);
      checkpoints->push_back(std::move(*checkpoint));
    }
  }
  append_channels(out.channels, tail_channels(processor.finish()));
  if (measured) loudness->emplace(StagedLoudness{measured->finish()});
  align_output(out.channels, latency, frames);
  return out;
}

AudioBuffer run_match_eq_stage(const AudioBuffer& audio, std::array<double, kThirdOctaveBands> gains_db,
                               std::vector<MatchEq>* checkpoints) {
  return run_block_stage(audio, MatchEq(gains_db, audio.sample_rate, audio.channels.size()), checkpoints);
}

AudioBuffer run_width_stage(const AudioBuffer& audio, const WidthParams& params,
                            std::vector<LowBandWidth>* checkpoints) {
  return run_block_stage(audio, LowBandWidth(params, audio.sample_rate, audio.channels.size()), checkpoints);
}

std::optional<PlannedMatch> plan_match(const AudioBuffer& audio, const Settings& settings) {
  if (!settings.match_reference) return std::nullopt;
  std::optional<BandSpectrum> spectrum = third_octave_spectrum(audio);
  if (!spectrum || spectrum->selection.is_short) return std::nullopt;
  MatchResult result = match_curve(*spectrum, settings.match_reference->levels_db, settings.match_reference->selection,
                                   settings.match_amount, audio.sample_rate, settings.match_limit_scale);
  return PlannedMatch{result.gains_db, StageMatch{std::move(*spectrum), std::move(result.curve)}};
}

namespace {

struct ClipperRun {
  AudioBuffer audio;
  std::uint64_t frames_over_knee = 0;
  std::uint64_t frames_at_ceiling = 0;
};

// The clipper keeps no state between samples: one pass over the whole audio, in place on the stages'
// own buffer (a copy only when no earlier stage ran).
ClipperRun run_clipper(AudioBuffer audio, const ClipperParams& params) {
  ClipperRun run{std::move(audio)};
  SoftClipper clipper(params, run.audio.channels.size());
  std::vector<double*> pointers;
  clipper.process(planar_view(run.audio.channels, pointers, 0, static_cast<std::size_t>(count_frames(run.audio))));
  run.frames_over_knee = clipper.frames_over_knee();
  run.frames_at_ceiling = clipper.frames_at_ceiling();
  return run;
}

void record_clipper(StageOutput& output, const ClipperParams& params, const ClipperRun& run) {
  output.clip_ceiling_db = params.ceiling_db;
  output.frames_over_knee = run.frames_over_knee;
  output.frames_at_ceiling = run.frames_at_ceiling;
}

}  // namespace

PlannedStages plan_and_run_stages(const AudioBuffer& audio, const Settings& settings, double lookahead_ms,
                                  StageCheckpoints* checkpoints, ProgressWord* progress, Executor& executor) {
  PlannedStages result(StageOutput(StagedAudio::refer(audio)));
  StageOutput& output = result.output;
  Plan& plan = result.plan;
  plan.settings = settings;
  plan.lookahead_ms = lookahead_ms;
  plan.gain_db = 0.0;

  set_stage(progress, Stage::measuring);
  if (std::optional<ShelfParams> shelf = plan_corrective_shelf(output.audio.get(), settings.top_ratio_db)) {
    set_stage(progress, Stage::corrective_shelf);
    output.audio =
        StagedAudio::own(run_shelf_stage(output.audio.get(), *shelf, checkpoints ? &checkpoints->shelf : nullptr));
    plan.corrective_shelf = shelf;
  }
  set_stage(progress, Stage::measuring);

  if (auto multiband = plan_multiband(output.audio.get(), settings, executor)) {
    set_stage(progress, Stage::multiband);
    MultibandParams params = multiband->params;
    // Its loudness is the gain search's first measure when no stage follows (a later one drops it).
    std::optional<StagedLoudness> loudness;
    AudioBuffer banded = run_multiband_stage(output.audio.get(), params,
                                             checkpoints ? &checkpoints->multiband : nullptr, executor, &loudness);
    output.audio = StagedAudio::own(std::move(banded), loudness);
    output.band_gains_db = std::array<double, 3>{params.gain_low_db, params.gain_mid_db, params.gain_high_db};
    plan.multiband = params;
    result.three_band_levels = std::move(multiband->shares);
  }
  set_stage(progress, Stage::measuring);

  if (std::optional<PlannedMatch> match = plan_match(output.audio.get(), settings)) {
    if (match->gains_db) {
      set_stage(progress, Stage::matching_reference);
      output.audio = StagedAudio::own(
          run_match_eq_stage(output.audio.get(), *match->gains_db, checkpoints ? &checkpoints->match_eq : nullptr));
      plan.match_eq_db = match->gains_db;
    }
    output.match = std::move(match->match);
  }

  if (output.audio.get().channels.size() == 2 && settings.low_band_width_db) {
    const WidthParams params{kWidthCutoffHz, *settings.low_band_width_db, kWidthSmoothingMs, kWidthReleaseMs};
    set_stage(progress, Stage::low_band_width);
    output.audio =
        StagedAudio::own(run_width_stage(output.audio.get(), params, checkpoints ? &checkpoints->width : nullptr));
    plan.low_band_width = params;
  }
  set_stage(progress, Stage::measuring);

  if (std::optional<ClipperParams> clipper = plan_clipper(output.audio.get(), settings)) {
    set_stage(progress, Stage::clipper);
    ClipperRun run = run_clipper(std::move(output.audio).take(), *clipper);
    record_clipper(output, *clipper, run);
    output.audio = StagedAudio::own(std::move(run.audio));
    plan.clipper = clipper;
  }
  return result;
}

RunStages run_planned_stages(const AudioBuffer& audio, const Plan& plan, bool rederive, StageCheckpoints* checkpoints,
                             Executor& executor) {
  RunStages result(StageOutput(StagedAudio::refer(audio)));
  StageOutput& output = result.output;
  if (plan.corrective_shelf) {
    output.audio = StagedAudio::own(
        run_shelf_stage(output.audio.get(), *plan.corrective_shelf, checkpoints ? &checkpoints->shelf : nullptr));
  }
  if (plan.multiband) {
    const MultibandParams& params = *plan.multiband;
    std::optional<StagedLoudness> loudness;
    AudioBuffer banded = run_multiband_stage(output.audio.get(), params,
                                             checkpoints ? &checkpoints->multiband : nullptr, executor, &loudness);
    output.audio = StagedAudio::own(std::move(banded), loudness);
    output.band_gains_db = std::array<double, 3>{params.gain_low_db, params.gain_mid_db, params.gain_high_db};
  }
  result.match_eq_db = plan.match_eq_db;
  if (rederive && plan.settings.match_reference) {
    if (std::optional<PlannedMatch> match = plan_match(output.audio.get(), plan.settings)) {
      result.match_eq_db = match->gains_db;
      output.match = std::move(match->match);
    }
  }
  if (result.match_eq_db) {
    output.audio = StagedAudio::own(
        run_match_eq_stage(output.audio.get(), *result.match_eq_db, checkpoints ? &checkpoints->match_eq : nullptr));
  }
  if (plan.low_band_width) {
    output.audio = StagedAudio::own(
        run_width_stage(output.audio.get(), *plan.low_band_width, checkpoints ? &checkpoints->width : nullptr));
  }
  if (plan.clipper) {
    ClipperParams params = *plan.clipper;
    if (rederive) {
      if (std::optional<ClipperParams> replanned = plan_clipper(output.audio.get(), plan.settings)) params = *replanned;
    }
    ClipperRun run = run_clipper(std::move(output.audio).take(), params);
    record_clipper(output, params, run);
    output.audio = StagedAudio::own(std::move(run.audio));
    result.clipper = params;
  }
  return result;
}

LimitedChannels run_limiter_stage(const AudioBuffer& staged, double ceiling_dbtp, double gain_db, double lookahead_ms,
                                  bool trace, std::vector<Limiter>* checkpoints, ProgressWord* progress,
                                  Executor& executor, bool measure_loudness) {
  const std::size_t channels = staged.channels.size();
  const std::uint64_t frames = count_frames(staged);
  StageChain chain(Limiter(ceiling_dbtp, lookahead_ms, staged.sample_rate, channels));
  chain.gain = db_to_amplitude(gain_db);
  chain.channels = channels;
  chain.sample_rate = staged.sample_rate;
  const std::uint64_t latency = chain.limiter.latency_frames();
  const std::uint64_t block = chain_block_frames(staged.sample_rate);

  LimitedChannels result;
  result.channels = empty_like(channels, staged.sample_rate, frames + latency).channels;
  if (trace) result.trace.reserve(static_cast<std::size_t>(latency + frames));
  if (checkpoints) checkpoints->reserve(checkpoints->size() + static_cast<std::size_t>((frames + block - 1) / block));
  std::vector<double>* trace_list = trace ? &result.trace : nullptr;
  GainTrace scratch;
  std::vector<double*> pointers;

  // The block at `start`: without measures ahead it is taken from the staged audio and passed through the
  // chain (the gain) here; with them it already holds the chain's output, written when it was measured.
  const auto limit_next = [&](std::uint64_t start, const Limiter::AheadMeasures* ahead) {
    report_fraction(progress, start, frames);
    if (checkpoints) checkpoints->push_back(chain.limiter);
    const std::size_t n = static_cast<std::size_t>(std::min(block, frames - start));
    PlanarBlock view;
    if (ahead) {
      view = planar_view(result.channels, pointers, start, n);
    } else {
      view = append_block(staged.channels, result.channels, pointers, start, n);
      view.frames = process_chain_block(chain, view);
    }
    limit_block(chain.limiter, view, trace_list, scratch, ahead);
  };

  // A pair's loudness is measured behind the pass; any other output's once it is complete.
  std::optional<PairLoudnessAlongside> loudness;

  begin_pass(progress, Stage::limiter);
  if (executor.threads() == 1) {
    for (std::uint64_t start = 0; start < frames; start += block) limit_next(start, nullptr);
  } else {
    // Measuring the peaks is most of a pass (every frame exactly when traced), and the measures depend on the
    // limiter's input alone (the staged audio times the gain): the next few blocks are measured on the
    // executor's other threads while the blocks measured before them are limited in order.
    // No more blocks to a group than the track holds: with fewer, the first group is the whole track either way.
    const std::size_t group = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(executor.threads() - 1, 1, std::max<std::uint64_t>((frames + block - 1) / block, 1)));
    const std::size_t span = block_room(block, frames);
    const std::uint64_t group_frames = group * block;
    const std::size_t slots = 2 * group;  // two sets of blocks: the one being limited and the one being measured
    std::vector<double> estimates(slots * span);
    std::vector<double> bounds(trace ? 0 : slots * span);
    std::vector<double> scratch_lists(trace ? 0 : slots * 3 * (kLimiterHeldInputs + span));
    std::vector<std::vector<double>> inputs(slots * channels, std::vector<double>(kLimiterHeldInputs + span));
    std::vector<std::vector<const double*>> histories(slots, std::vector<const double*>(channels));
    std::vector<Limiter::AheadMeasures> measures(slots);
    for (std::size_t t = 0; t < slots; ++t) {
      for (std::size_t c = 0; c < channels; ++c) histories[t][c] = inputs[t * channels + c].data();
      measures[t] = {estimates.data() + t * span, trace ? nullptr : bounds.data() + t * span};
    }
    const auto blocks_from = [&](std::uint64_t first) {
      return first >= frames
                 ? std::size_t{0}
                 : static_cast<std::size_t>(std::min<std::uint64_t>(group, (frames - first + block - 1) / block));
    };
    // Block t of the group beginning at `first`, into slot `slot` of the set.
    const auto measure = [&](std::uint64_t first, std::size_t set, std::size_t t) {
      const std::size_t slot = set * group + t;
      const std::uint64_t start = first + t * block;
      const auto n = static_cast<std::size_t>(std::min(block, frames - start));
      for (std::size_t c = 0; c < channels; ++c) {
        double* input = inputs[slot * channels + c].data();
        for (std::size_t i = 0; i < kLimiterHeldInputs + n; ++i) {
          const std::uint64_t at = start + i;
          // The product the chain's gain makes, so that each measure is the one the pass would take.
          input[i] = at < kLimiterHeldInputs ? 0.0 : staged.channels[c][at - kLimiterHeldInputs] * chain.gain;
        }
      }
      const std::size_t scratch_size = trace ? 0 : 3 * (kLimiterHeldInputs + span);
      const std::span<double> scratch_list =
          trace ? std::span<double>() : std::span<double>(scratch_lists).subspan(slot * scratch_size, scratch_size);
      chain.limiter.estimate_ahead(histories[slot].data(), n, measures[slot], scratch_list);
      // The block itself, through the chain (its gain alone), where the limiter will take it.
      for (std::size_t c = 0; c < channels; ++c) {
        const double* input = inputs[slot * channels + c].data() + kLimiterHeldInputs;
        std::copy(input, input + n, result.channels[c].begin() + static_cast<std::ptrdiff_t>(start));
      }
    };
    // The output's room is sized before the blocks are written into it, its pages (and the trace's) brought in
    // side by side.
    size_side_by_side(result.channels, frames, executor);
    if (trace) {
      std::vector<double>* lists[] = {&result.trace};
      bring_in_side_by_side(lists, latency + frames, executor);
    }
    measure_pair_behind(measure_loudness, result.channels, latency, frames, staged.sample_rate, loudness);
    executor.parallel_for(blocks_from(0), [&](std::size_t t) { measure(0, 0, t); });
    std::size_t set = 0;
    for (std::uint64_t first = 0; first < frames; first += group_frames, set ^= 1) {
      const std::size_t blocks = blocks_from(first);
      const std::uint64_t next = first + group_frames;
      // Task 0 limits this group; the others measure the next one into the other set, and the last, when
      // asked, the loudness of the output the groups before this one have made. The limiter's state is
      // touched by task 0 alone: measuring reads only its fixed settings.
      const std::size_t measuring = blocks_from(next);
      executor.parallel_for(1 + measuring + (loudness ? 1 : 0), [&](std::size_t task) {
        if (task > measuring) return loudness->advance(first > latency ? first - latency : 0);
        if (task > 0) return measure(next, set ^ 1, task - 1);
        for (std::size_t t = 0; t < blocks; ++t) limit_next(first + t * block, &measures[set * group + t]);
      });
    }
  }
  report_fraction(progress, frames, frames);
  flush_chain_and_limiter(chain, result.channels, trace_list);
  result.lufs = align_and_measure(result.channels, latency, frames, staged.sample_rate, measure_loudness, loudness);
  return result;
}

namespace {

// The render on one thread: each block through the stages, then the limiter.
void render_blocks_in_order(const AudioBuffer& audio, StageChain& chain, std::vector<std::vector<double>>& out) {
  const std::uint64_t frames = count_frames(audio);
  const std::uint64_t block = chain_block_frames(audio.sample_rate);
  GainTrace scratch;
  std::vector<double*> pointers;
  for (std::uint64_t start = 0; start < frames; start += block) {
    const std::size_t n = static_cast<std::size_t>(std::min(block, frames - start));
    PlanarBlock view = append_block(audio.channels, out, pointers, start, n);
    const std::size_t kept = process_chain_block(chain, view);
    for (auto& channel : out) channel.resize(channel.size() - (n - kept));
    view.frames = kept;
    limit_block(chain.limiter, view, nullptr, scratch);
  }
}

// The render as three stages side by side, each seeing its blocks in order: block b + 2 through the stages,
// the limiter's peaks of block b + 1 measured, block b limited. The stages' output is written in place
// into `out` (sized to the frames), where the limiter later takes it. `loudness`, when given, measures the
// limited output a round behind the limiter.
void render_blocks_side_by_side(const AudioBuffer& audio, StageChain& chain, std::vector<std::vector<double>>& out,
                                PairLoudnessAlongside* loudness, Executor& executor) {
  const std::size_t channels = audio.channels.size();
  const std::uint64_t frames = count_frames(audio);
  const std::uint64_t block = chain_block_frames(audio.sample_rate);
  const std::uint64_t blocks = (frames + block - 1) / block;
  const std::size_t span = block_room(block, frames);
  size_side_by_side(out, frames, executor);

  // Where each block's output lies in `out` and how long it is: the three-band stage drops its latency.
  std::vector<std::uint64_t> at(static_cast<std::size_t>(blocks) + 1, 0);
  std::vector<std::size_t> kept(static_cast<std::size_t>(blocks), 0);
  // The stages' output just before each block, as the limiter's measure reads it: three slots, one written
  // by the stages while another is read by the measure.
  constexpr std::size_t kHeld = kLimiterHeldInputs;
  std::vector<std::vector<double>> before(3 * channels, std::vector<double>(kHeld, 0.0));
  // The measure's results: two slots, one measured into while the other is limited from. The measure runs as
  // two halves of the block, each with its input (the held samples before its first frame, then its frames)
  // and working memory.
  const std::size_t half_span = span - span / 2;
  std::vector<std::vector<double>> inputs(2 * 2 * channels, std::vector<double>(kHeld + half_span));
  std::vector<std::vector<const double*>> histories(2 * 2, std::vector<const double*>(channels));
  std::vector<double> scratch_lists(2 * 2 * 3 * (kHeld + half_span));
  for (std::size_t part = 0; part < 2 * 2; ++part) {
    for (std::size_t c = 0; c < channels; ++c) histories[part][c] = inputs[part * channels + c].data();
  }
  std::vector<double> estimates(2 * span);
  std::vector<double> bounds(2 * span);
  std::vector<Limiter::AheadMeasures> measures(2);
  for (std::size_t slot = 0; slot < 2; ++slot)
    measures[slot] = {estimates.data() + slot * span, bounds.data() + slot * span};
  std::vector<double*> stage_pointers;
  std::vector<double*> limit_pointers;
  GainTrace scratch;

  const auto frames_of = [&](std::uint64_t b) { return static_cast<std::size_t>(std::min(block, frames - b * block)); };
  // Block b's output is at[b], k frames long: where the next one goes, and the held samples the limiter's
  // measure of the next block reads.
  const auto settle = [&](std::uint64_t b, std::size_t k) {
    kept[b] = k;
    at[b + 1] = at[b] + k;
    // The held samples before the next block: the last of these before this one, then this block's output.
    for (std::size_t c = 0; c < channels; ++c) {
      const std::vector<double>& previous = before[(b % 3) * channels + c];
      std::vector<double>& next = before[((b + 1) % 3) * channels + c];
      const double* output = out[c].data() + at[b];
      for (std::size_t i = 0; i < kHeld; ++i) {
        const std::size_t from_end = kHeld - i;  // 1 ..= kHeld samples before the next block
        next[i] = from_end <= k ? output[k - from_end] : previous[kHeld - (from_end - k)];
      }
    }
  };
  const auto run_stages = [&](std::uint64_t b) {
    const std::size_t n = frames_of(b);
    for (std::size_t c = 0; c < channels; ++c) {
      const double* from = audio.channels[c].data() + b * block;
      std::copy(from, from + n, out[c].begin() + static_cast<std::ptrdiff_t>(at[b]));
    }
    settle(b, process_chain_block(chain, planar_view(out, stage_pointers, at[b], n)));
  };
  // With a three-band stage its crossover split is a pipeline stage of its own, a block ahead of the rest of
  // the chain: the split (after the shelf, on a copy) moves only the crossover and the shelf, the
  // combination only the shaver, and the combination writes the block's output where the rest works on it.
  const bool split_apart = chain.multiband.has_value();
  std::vector<double> band_store(split_apart ? 2 * 3 * channels * span : 0);
  std::vector<double*> band_pointers(band_store.empty() ? 0 : 2 * 3 * channels);
  for (std::size_t k = 0; k < band_pointers.size(); ++k) band_pointers[k] = band_store.data() + k * span;
  const auto bands_of = [&](std::uint64_t b) {
    return std::span<double* const>(band_pointers).subspan((b % 2) * 3 * channels, 3 * channels);
  };
  const bool shelved = split_apart && shelf_applies(chain, channels);
  std::vector<std::vector<std::vector<double>>> shelf_copies(
      shelved ? 2 : 0, std::vector<std::vector<double>>(channels, std::vector<double>(span)));
  std::vector<const double*> split_input(channels);
  std::vector<double*> shelf_pointers;
  const auto split = [&](std::uint64_t b) {
    const std::size_t n = frames_of(b);
    for (std::size_t c = 0; c < channels; ++c) split_input[c] = audio.channels[c].data() + b * block;
    if (shelved) {
      std::vector<std::vector<double>>& copy = shelf_copies[b % 2];
      for (std::size_t c = 0; c < channels; ++c) {
        std::copy(split_input[c], split_input[c] + n, copy[c].begin());
        split_input[c] = copy[c].data();
      }
      chain.shelf->process(planar_view(copy, shelf_pointers, 0, n));
    }
    chain.multiband->split(split_input.data(), n, bands_of(b));
  };
  const auto combine = [&](std::uint64_t b) {
    const PlanarBlock view = planar_view(out, stage_pointers, at[b], frames_of(b));
    chain.multiband->combine(bands_of(b), view);
    settle(b, finish_chain_block(chain, view));
  };
  // Half `half` of block b's measures: the first half's frames, or the rest. Each frame's measure reads the
  // held samples before it and the frame, so the halves give the measures of the whole block.
  const auto measure = [&](std::uint64_t b, std::size_t half) {
    const std::size_t slot = b % 2;
    const std::size_t first = half == 0 ? 0 : kept[b] / 2;
    const std::size_t last = half == 0 ? kept[b] / 2 : kept[b];
    if (first == last) return;
    const std::size_t part = slot * 2 + half;
    // Positions [first, kHeld + last) of the held samples followed by the block's output.
    for (std::size_t c = 0; c < channels; ++c) {
      double* input = inputs[part * channels + c].data();
      const std::vector<double>& held = before[(b % 3) * channels + c];
      const double* output = out[c].data() + at[b];
      const std::size_t from_held = first < kHeld ? kHeld - first : 0;
      std::copy(held.end() - static_cast<std::ptrdiff_t>(from_held), held.end(), input);
      std::copy(output + (first + from_held - kHeld), output + last, input + from_held);
    }
    const std::size_t scratch_size = 3 * (kHeld + half_span);
    const std::span<double> scratch_list = std::span<double>(scratch_lists).subspan(part * scratch_size, scratch_size);
    const Limiter::AheadMeasures ahead{measures[slot].estimates + first, measures[slot].bounds + first};
    chain.limiter.estimate_ahead(histories[part].data(), last - first, ahead, scratch_list);
  };
  const auto limit = [&](std::uint64_t b) {
    limit_block(chain.limiter, planar_view(out, limit_pointers, at[b], kept[b]), nullptr, scratch, &measures[b % 2]);
  };
  // The stages touch only their own processors, the limiter's pass only its state; the measure reads the
  // limiter's fixed settings alone. Stage s works on the block s rounds behind the first stage's; the measure's
  // second half is a task of its own after the stages. The loudness, when measured, reads only the output of
  // the blocks limited in the rounds before.
  const std::uint64_t stages = split_apart ? 4 : 3;
  const std::uint64_t measure_stage = stages - 2;
  const std::uint64_t latency = chain.limiter.latency_frames();
  for (std::uint64_t round = 0; round < blocks + stages - 1; ++round) {
    executor.parallel_for(static_cast<std::size_t>(stages) + 1 + (loudness ? 1 : 0), [&](std::size_t task) {
      if (task == stages + 1) {
        const std::uint64_t limited = round >= stages ? at[round - stages + 1] : 0;
        return loudness->advance(limited > latency ? limited - latency : 0);
      }
      const std::uint64_t stage = task == stages ? measure_stage : task;
      if (round < stage || round - stage >= blocks) return;
      const std::uint64_t b = round - stage;
      const std::size_t step = split_apart ? stage : stage + 1;  // 0 split, 1 the rest of the chain, 2 measure, 3 limit
      if (step == 0) split(b);
      if (step == 1) split_apart ? combine(b) : run_stages(b);
      if (step == 2) measure(b, task == stages ? 1 : 0);
      if (step == 3) limit(b);
    });
  }
  for (auto& channel : out) channel.resize(static_cast<std::size_t>(at[blocks]));
}

}  // namespace

RenderedMaster render_stages_and_limit(const AudioBuffer& audio, const Plan& plan, Executor& executor,
                                       bool measure_loudness) {
  const std::size_t channels = audio.channels.size();
  const std::uint64_t frames = count_frames(audio);
  StageChain chain = build_stage_chain(plan, audio.sample_rate, channels);
  const std::uint64_t latency = chain.limiter.latency_frames();

  RenderedMaster result;
  result.master = empty_like(channels, audio.sample_rate, frames + latency + chain.multiband_skip);
  std::vector<std::vector<double>>& out = result.master.channels;
  std::optional<PairLoudnessAlongside> loudness;
  if (executor.threads() == 1 || frames == 0) {
    render_blocks_in_order(audio, chain, out);
  } else {
    measure_pair_behind(measure_loudness, out, latency, frames, audio.sample_rate, loudness);
    render_blocks_side_by_side(audio, chain, out, loudness ? &*loudness : nullptr, executor);
  }
  flush_chain_and_limiter(chain, out, nullptr);
  result.lufs = align_and_measure(out, latency, frames, audio.sample_rate, measure_loudness, loudness);
  if (chain.clipper) {
    result.frames_over_knee = chain.clipper->frames_over_knee();
    result.frames_at_ceiling = chain.clipper->frames_at_ceiling();
  }
  return result;
}

std::uint64_t stage_latency(const Plan& plan, double sample_rate, std::size_t channels) {
  if (!plan.multiband) return 0;
  MultibandParams params = *plan.multiband;
  return Multiband(params, sample_rate, channels).latency_frames();
}

}  // namespace morva

/*
 * Renders one selection of an already mastered track through a plan, without running the whole
 * track again. The plan is first compared with the track's own. An identical plan restores the
 * stage and limiter states saved at the window's starting block. A plan with the same stages
 * restores only the stage states and starts a run-up earlier. Any other plan builds a fresh chain
 * behind the same run-up. window_for_selection tells a caller which frames preview_region needs,
 * while preview_window takes them from the whole track.
 */
#include "core/chain/preview.hpp"

#include <algorithm>

#include "core/chain/stages.hpp"
#include "core/units.hpp"

namespace morva {

namespace {

// Seconds of run-up a preview renders before its selection when it cannot restore the limiter.
constexpr double kRunUpSeconds = 20.0;

enum class Relation { same_plan, same_stages, other };

Relation relation_of(const MasteredTrack& track, const Plan& plan) {
  if (same_plan_as(plan, track.plan)) return Relation::same_plan;
  if (same_stages(plan, track.plan)) return Relation::same_stages;
  return Relation::other;
}

// Take blocks of 4096 frames at 48000 Hz, where the run-up is 960000 frames, and a selection from
// frame 1000000. An identical plan starts at 999424, the block boundary whose checkpoint is
// restored. Same stages start at 40000 - 40000 % 4096 = 36864. Another plan starts at 40000
// itself, since it restores nothing. A start inside the run-up clamps early to 0.
std::uint64_t window_start(const MasteredTrack& track, Relation relation, std::uint64_t start) {
  const std::uint64_t block = track.block_frames;
  const std::uint64_t run_up = round_to_frames(kRunUpSeconds * track.sample_rate);
  const std::uint64_t early = start > run_up ? start - run_up : 0;
  switch (relation) {
    case Relation::same_plan:
      return start - start % block;
    case Relation::same_stages:
      return early - early % block;
    case Relation::other:
      break;
  }
  return early;
}

// The window runs past the selection by the stage and limiter delays, so the selection's last
// frames come out, and it stops at the track's end. Only another plan's stage delay is worked out
// afresh; the other cases use the delay saved with the track.
std::uint64_t window_end(const MasteredTrack& track, const Plan& plan, Relation relation, std::uint64_t end) {
  const std::uint64_t stages = relation == Relation::other
                                   ? stage_latency(plan, track.sample_rate, static_cast<std::size_t>(track.channels))
                                   : track.stage_latency_frames;
  return std::min(end + stages + track.limiter_latency_frames, track.frames);
}

// A stage the chain lacks stays absent. If no checkpoint exists for that block, the stage keeps
// its fresh state.
template <class Processor>
void restore(std::optional<Processor>& slot, const std::vector<Processor>& checkpoints, std::uint64_t index) {
  if (slot && index < checkpoints.size()) slot = checkpoints[static_cast<std::size_t>(index)];
}

// The checkpoint index is the block the window starts in, and window_start aligned w to it for
// both restoring relations. The same plan also restores the limiter. Same stages are built from
// the new plan and keep a fresh limiter ahead of the run-up.
StageChain chain_for_window(const MasteredTrack& track, const Plan& plan, Relation relation, std::uint64_t w) {
  const std::size_t channels = static_cast<std::size_t>(track.channels);
  const std::uint64_t index = w / track.block_frames;
  const StageCheckpoints& saved = track.checkpoints;
  if (relation == Relation::other) return build_stage_chain(plan, track.sample_rate, channels);
  StageChain chain =
      build_stage_chain(relation == Relation::same_plan ? track.plan : plan, track.sample_rate, channels);
  restore(chain.shelf, saved.shelf, index);
  restore(chain.multiband, saved.multiband, index);
  restore(chain.match_eq, saved.match_eq, index);
  restore(chain.width, saved.width, index);
  if (relation == Relation::same_plan && index < saved.limiter.size()) {
    chain.limiter = saved.limiter[static_cast<std::size_t>(index)];
  }
  return chain;
}

// Renders frames [w, e) of the track (held in `audio` from frame `offset` on) through the chain and
// the limiter and cuts the selection out of it.
PreviewRender run_window(const MasteredTrack& track, StageChain chain, const AudioBuffer& audio, std::uint64_t offset,
                         std::uint64_t w, std::uint64_t e, std::uint64_t start, std::uint64_t end) {
  const std::size_t n = static_cast<std::size_t>(e - w);
  const std::uint64_t multiband_latency = chain.multiband ? chain.multiband->latency_frames() : 0;
  const std::uint64_t limiter_latency = chain.limiter.latency_frames();
  std::vector<std::vector<double>> out(audio.channels.size());
  for (std::size_t c = 0; c < out.size(); ++c) {
    reserve_frames(out[c], n + limiter_latency);
    const double* from = audio.channels[c].data() + (w - offset);
    out[c].assign(from, from + n);
  }
  std::vector<double*> pointers;
  PlanarBlock block = planar_view(out, pointers, 0, n);
  // Every channel is then cut to the block's final frame count.
  block.frames = process_chain_block(chain, block);
  chain.limiter.process(block, nullptr);
  for (auto& channel : out) channel.resize(block.frames);
  // A window cut at the track's end lacks the frames that would push the delayed ones out: flush.
  if (e == track.frames || e < end + multiband_latency + limiter_latency) {
    flush_chain_and_limiter(chain, out, nullptr);
  }
  PreviewRender render;
  render.master.sample_rate = track.sample_rate;
  // The cut skips the run-up and the limiter's delay at the front. With w = 36864, start = 40000,
  // end = 88000 and a 240-frame delay, frames 3376 to 51376 are kept. Both ends are clamped to the
  // channel length, so a short output gives a shorter cut instead of a read past its end.
  const std::size_t from = static_cast<std::size_t>(limiter_latency + (start - w));
  const std::size_t to = static_cast<std::size_t>(limiter_latency + (end - w));
  for (auto& channel : out) {
    render.master.channels.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(std::min(from, channel.size())),
                                        channel.begin() + static_cast<std::ptrdiff_t>(std::min(to, channel.size())));
  }
  render.run_up_frames = start - w;
  render.tail_frames = e - end;
  render.window_frames = e - w;
  return render;
}

std::optional<ChainError> refuse_selection(std::uint64_t start, std::uint64_t end, std::uint64_t frames) {
  if (!(start < end)) return ChainError{ChainError::EmptySelection{start, end}};
  if (end > frames) return ChainError{ChainError::OutOfRange{end, frames}};
  return std::nullopt;
}

// The error names these fields as needing a new analysis, so a plan that changes the ceiling or
// the lookahead is refused. The negated == refuses a NaN as well.
std::optional<ChainError> refuse_limiter_change(const MasteredTrack& track, const Plan& plan) {
  if (!(plan.settings.ceiling_dbtp == track.settings.ceiling_dbtp)) {
    return ChainError{ChainError::NeedsAnalysis{"ceiling_dbtp"}};
  }
  if (!(plan.lookahead_ms == track.lookahead_ms)) return ChainError{ChainError::NeedsAnalysis{"lookahead_ms"}};
  return std::nullopt;
}

// Channel count and equal channel lengths; the first channel's length, or the refusal.
std::expected<std::uint64_t, ChainError> checked_layout(const MasteredTrack& track, const AudioBuffer& audio) {
  // A wrong channel count is refused first. A channel whose length differs from count_frames'
  // result is reported as WrongFile with that count.
  if (audio.channels.size() != track.channels) {
    return std::unexpected(ChainError{ChainError::WrongChannels{track.channels, audio.channels.size()}});
  }
  const std::uint64_t frames = count_frames(audio);
  for (const auto& channel : audio.channels) {
    if (channel.size() != frames) return std::unexpected(ChainError{ChainError::WrongFile{frames, audio.sample_rate}});
  }
  return frames;
}

}  // namespace

// Returns the frames [w, e) that preview_region must be given for the same track, plan and
// selection, by the computation preview_region makes.
std::pair<std::uint64_t, std::uint64_t> window_for_selection(const MasteredTrack& track, const Plan& plan,
                                                             std::uint64_t start, std::uint64_t end) {
  const Relation relation = relation_of(track, plan);
  return {window_start(track, relation, start), window_end(track, plan, relation, end)};
}

std::expected<PreviewRender, ChainError> preview_window(const MasteredTrack& track, const AudioBuffer& audio,
                                                        const Plan& plan, std::uint64_t start, std::uint64_t end) {
  const Relation relation = relation_of(track, plan);
  const std::expected<std::uint64_t, ChainError> frames = checked_layout(track, audio);
  if (!frames) return std::unexpected(frames.error());
  if (*frames != track.frames || !(audio.sample_rate == track.sample_rate)) {
    return std::unexpected(ChainError{ChainError::WrongFile{*frames, audio.sample_rate}});
  }
  if (auto refusal = refuse_selection(start, end, track.frames)) return std::unexpected(std::move(*refusal));
  // An identical plan already carries the track's ceiling and lookahead, so only other plans are
  // checked.
  if (relation != Relation::same_plan) {
    if (auto refusal = refuse_limiter_change(track, plan)) return std::unexpected(std::move(*refusal));
  }
  const std::uint64_t w = window_start(track, relation, start);
  const std::uint64_t e = window_end(track, plan, relation, end);
  return run_window(track, chain_for_window(track, plan, relation, w), audio, 0, w, e, start, end);
}

std::expected<PreviewRender, ChainError> preview_region(const MasteredTrack& track, const AudioBuffer& region,
                                                        std::uint64_t region_start, const Plan& plan,
                                                        std::uint64_t start, std::uint64_t end) {
  if (auto refusal = refuse_selection(start, end, track.frames)) return std::unexpected(std::move(*refusal));
  const std::expected<std::uint64_t, ChainError> frames = checked_layout(track, region);
  if (!frames) return std::unexpected(frames.error());
  if (!(region.sample_rate == track.sample_rate)) {
    return std::unexpected(ChainError{ChainError::WrongFile{track.frames, region.sample_rate}});
  }
  if (auto refusal = refuse_limiter_change(track, plan)) return std::unexpected(std::move(*refusal));
  const Relation relation = relation_of(track, plan);
  const std::uint64_t w = window_start(track, relation, start);
  const std::uint64_t e = window_end(track, plan, relation, end);
  const std::uint64_t region_end = region_start + *frames;
  // The region must cover the whole window, run-up and tail included, or it is refused with both
  // ranges.
  if (region_start > w || e > region_end) {
    return std::unexpected(ChainError{ChainError::WrongRegion{{w, e}, {region_start, region_end}}});
  }
  return run_window(track, chain_for_window(track, plan, relation, w), region, region_start, w, e, start, end);
}

// Counts four bytes per cached value: the gain requirement's values plus every channel's audio
// samples. A track without a trace counts as zero.
std::uint64_t cached_bytes(const MasteredTrack& track) {
  if (!track.trace) return 0;
  std::uint64_t values = track.trace->gain_requirement.size();
  for (const auto& channel : track.trace->audio) values += channel.size();
  return 4 * values;
}

}  // namespace morva

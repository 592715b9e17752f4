/*
 * Turns a selection of a held track part into samples ready to play. render_selection renders
 * track frames [start, end), refuse_unheld rejects ranges outside the held frames, pack
 * interleaves master and input as floats, and preview_gains adds gains that level the two.
 * build_preview and timed_preview run that path in the same order, and the timed one stamps each
 * stage with a steady clock. compare_preview_with_render makes the whole render and a window side
 * by side, then measures their largest sample difference with compare_channels. The last two
 * functions pass every mastering call the shared look-ahead.
 */
#include "app/engine/previews.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "core/chain/preview.hpp"

namespace morva {
namespace {

using Clock = std::chrono::steady_clock;

// Named apart from the state's seconds_between, which a unity build may put beside it.
double seconds_from(Clock::time_point from, Clock::time_point to) {
  // Subtracting the time points gives a duration in clock ticks, and converting it to a
  // double-valued duration yields seconds, so 1500 ms reads as 1.5.
  return std::chrono::duration<double>(to - from).count();
}

// A held part that is not the whole track is previewed from its own frames.
std::expected<PreviewRender, ChainError> render_selection(const HeldPart& held, const MasteredTrack& track,
                                                          const Plan& plan, std::uint64_t start, std::uint64_t end) {
  // The region variant is also given region_start, where the held frames begin within the track.
  if (whole_track_loaded(held)) return preview_window(track, held.audio, plan, start, end);
  return preview_region(track, held.audio, held.region_start, plan, start, end);
}

// The preview has checked the selection against the held frames; this keeps the packing within them
// whatever the held part claims.
std::optional<ChainError> refuse_unheld(const HeldPart& held, std::uint64_t start, std::uint64_t end) {
  // held_end is one past the last held track frame. With region_start 48000 and 96000 held frames
  // it is 144000, so [50000, 144000) passes and an end of 144001 is refused.
  const std::uint64_t held_end = held.region_start + count_frames(held.audio);
  if (start < held.region_start || end > held_end) {
    return ChainError{ChainError::WrongRegion{{start, end}, {held.region_start, held_end}}};
  }
  return std::nullopt;
}

// The master render covers only the selection, so it is read from its own frame 0, while the input
// is read at offsets relative to region_start. With region_start 1000, start 1200 and end 1300,
// the master is read over [0, 100) and the input over [200, 300), 100 frames each.
PreviewSamples pack(const HeldPart& held, const PreviewRender& render, std::uint64_t start, std::uint64_t end) {
  PreviewSamples samples;
  samples.master = interleave_f32(render.master.channels, 0, end - start);
  samples.input = interleave_f32(held.audio.channels, start - held.region_start, end - held.region_start);
  // The rate and channel count are taken from the held part for both streams.
  samples.sample_rate = held.sample_rate;
  samples.channels = held.channel_count;
  samples.frames = end - start;
  return samples;
}

}  // namespace

// Only the louder side is turned down, by the gap between them, and the quieter one keeps 0 dB.
PreviewGains preview_gains(bool attenuate, std::optional<double> source_lufs, std::optional<double> master_lufs) {
  // Attenuation off or a missing figure leaves both gains at 0 dB.
  if (!attenuate || !source_lufs || !master_lufs) return {};
  const double s = *source_lufs;
  const double l = *master_lufs;
  // A NaN or infinite figure would make the gap meaningless, so it also yields zero gains.
  if (!std::isfinite(s) || !std::isfinite(l)) return {};
  // With source -20 and master -14, the input gets min(6, 0) = 0 and the master gets min(-6, 0) =
  // -6, so the master plays 6 dB down.
  return PreviewGains{std::min(l - s, 0.0), std::min(s - l, 0.0)};
}

std::expected<PreviewSamples, ChainError> build_preview(const HeldPart& held, const MasteredTrack& track,
                                                        const Plan& plan, std::uint64_t start, std::uint64_t end,
                                                        bool attenuate, std::optional<double> master_lufs) {
  // Rendering runs before the range check, so a render error is returned in preference to a
  // WrongRegion refusal.
  auto render = render_selection(held, track, plan, start, end);
  if (!render) return std::unexpected(std::move(render.error()));
  // Guards pack, whose input offsets subtract region_start and read up to end; outside the held
  // frames that subtraction would wrap or read past the audio.
  if (auto refusal = refuse_unheld(held, start, end)) return std::unexpected(std::move(*refusal));
  PreviewSamples samples = pack(held, *render, start, end);
  // Compares the track's source loudness with the master figure the caller supplies.
  const PreviewGains gains = preview_gains(attenuate, track.source_lufs, master_lufs);
  samples.input_gain_db = gains.input_db;
  samples.master_gain_db = gains.master_db;
  return samples;
}

// The plan is taken by value so that it can be moved into the result.
std::expected<TimedPreview, ChainError> timed_preview(const HeldPart& held, const MasteredTrack& track, Plan plan,
                                                      double earlier_seconds, std::uint64_t start, std::uint64_t end,
                                                      bool attenuate) {
  // The rendered stamp comes after the range check, so render_seconds covers both. total_seconds
  // adds earlier_seconds to the time from began to packed.
  const Clock::time_point began = Clock::now();
  auto render = render_selection(held, track, plan, start, end);
  if (!render) return std::unexpected(std::move(render.error()));
  if (auto refusal = refuse_unheld(held, start, end)) return std::unexpected(std::move(*refusal));
  const Clock::time_point rendered = Clock::now();
  PreviewSamples samples = pack(held, *render, start, end);
  const Clock::time_point packed = Clock::now();
  // Here the master figure is the plan's own predicted loudness rather than one the caller
  // supplies.
  const PreviewGains gains = preview_gains(attenuate, track.source_lufs, plan.predicted_lufs);
  samples.input_gain_db = gains.input_db;
  samples.master_gain_db = gains.master_db;
  return TimedPreview{
      .plan = std::move(plan),
      .samples = std::move(samples),
      .earlier_seconds = earlier_seconds,
      .render_seconds = seconds_from(began, rendered),
      .pack_seconds = seconds_from(rendered, packed),
      .total_seconds = earlier_seconds + seconds_from(began, packed),
  };
}

std::vector<float> interleave_f32(std::span<const std::vector<double>> channels, std::uint64_t start,
                                  std::uint64_t end) {
  // An empty or reversed range, or no channels, returns an empty vector before end - start could
  // wrap around.
  if (end <= start || channels.empty()) return {};
  const std::size_t count = channels.size();
  const std::size_t frames = end - start;
  // The output holds frames × channels samples, and frame i of channel c lands at i * count + c;
  // with two channels that gives L0 R0 L1 R1.
  std::vector<float> out(frames * count);
  // Channel by channel: each input is read straight through, written at the channel's stride.
  for (std::size_t c = 0; c < count; ++c) {
    // The rule that every channel holds at least end samples is checked only where asserts are
    // enabled.
    assert(channels[c].size() >= end);
    const double* in = channels[c].data() + start;
    float* dst = out.data() + c;
    for (std::size_t i = 0; i < frames; ++i) dst[i * count] = static_cast<float>(in[i]);
  }
  return out;
}

RenderComparison compare_channels(const Channels& preview, const Channels& render) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The difference reported when the shapes disagree: full scale.
  constexpr double kShapeDiffers = 1.0;
  // The shapes match only when the channel counts agree and each pair of channels has the same
  // length.
  const bool same_shape =
      preview.size() == render.size() &&
      std::equal(preview.begin(), preview.end(), render.begin(),
                 [](const std::vector<double>& p, const std::vector<double>& r) { return p.size() == r.size(); });
  double largest = 0.0;
  if (!same_shape) {
    // A shape mismatch reports 1.0, which gives 0 dBFS below.
    largest = kShapeDiffers;
  } else {
    // The outer loop stops once a NaN has set infinity, because the inner break leaves only the
    // current channel.
    for (std::size_t c = 0; c < preview.size() && largest != kInfinity; ++c) {
      const std::vector<double>& p = preview[c];
      const std::vector<double>& r = render[c];
      for (std::size_t i = 0; i < p.size(); ++i) {
        const double diff = std::fabs(p[i] - r[i]);
        // A NaN on either side is as far from the render as a sample can be.
        if (std::isnan(diff)) {
          largest = kInfinity;
          break;
        }
        largest = std::max(largest, diff);
      }
    }
  }
  RenderComparison result;
  result.max_abs_diff = largest;
  // Zero maps to -inf dBFS and anything else to 20·log10: 0.001 gives -60 dBFS, and infinity stays
  // +inf.
  result.max_diff_dbfs = largest == 0.0 ? -kInfinity : 20.0 * std::log10(largest);
  // frames counts the first preview channel, so a shape mismatch still reports the preview's
  // length.
  result.frames = preview.empty() ? 0 : preview.front().size();
  result.identical = largest == 0.0;
  return result;
}

std::expected<RenderComparison, ChainError> compare_preview_with_render(const AudioBuffer& whole,
                                                                        const MasteredTrack& track, const Plan& plan,
                                                                        std::uint64_t start, std::uint64_t end,
                                                                        Executor& executor) {
  // The preview and the whole render read only the source and the plan: they are made side by side.
  std::optional<decltype(preview_window(track, whole, plan, start, end))> preview;
  AudioBuffer render;
  executor.parallel_for(2, [&](std::size_t task) {
    if (task == 0) {
      // The whole render uses the same executor that runs this task.
      render = render_with_plan(whole, plan, executor);
    } else {
      preview.emplace(preview_window(track, whole, plan, start, end));
    }
  });
  // Only the preview can fail here, because the whole render returns a plain buffer.
  if (!*preview) return std::unexpected(std::move(preview->error()));
  // Each render channel is cut to [start, end), with both bounds clamped to its length. A
  // 1000-sample channel with [900, 1200) keeps samples 900–999, and the shorter channel then shows
  // up as a shape mismatch.
  for (auto& channel : render.channels) {
    const std::size_t from = std::min<std::size_t>(start, channel.size());
    const std::size_t to = std::min<std::size_t>(end, channel.size());
    // Resizing before erasing keeps the erase bounds inside the channel.
    channel.resize(to);
    channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(from));
  }
  return compare_channels((*preview)->master.channels, render.channels);
}

std::expected<MasterResult, ChainError> render_track_master(const AudioBuffer& source, const Settings& settings,
                                                            ProgressWord* progress, Executor& executor) {
  // Both mastering entry points pass kMasterLookaheadMs, and the quiet variant takes no progress
  // word.
  return master_track(source, settings, kMasterLookaheadMs, progress, executor);
}

std::expected<MasterResult, ChainError> render_track_master_quietly(const AudioBuffer& source, const Settings& settings,
                                                                    Executor& executor) {
  return master_track_quietly(source, settings, kMasterLookaheadMs, executor);
}

}  // namespace morva

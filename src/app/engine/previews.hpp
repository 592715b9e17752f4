#pragma once
// The engine's side of listening: a selection of the focused track as the samples the pages play (input
// and master, interleaved 32-bit floats, with the gains that compare them at equal loudness), the same
// work timed, the check that a preview equals the full render of its frames, and the full mastering of
// a track.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "app/engine/tracks.hpp"
#include "core/analysis/loudness.hpp"
#include "core/buffer.hpp"
#include "core/chain/master.hpp"
#include "core/chain/plan.hpp"
#include "core/chain/progress.hpp"
#include "core/executor.hpp"

namespace morva {

// Every render of a track's master uses this look-ahead.
inline constexpr double kMasterLookaheadMs = 3.0;

struct PreviewSamples {
  std::vector<float> master;  // interleaved frame by frame
  std::vector<float> input;   // the same frames of the loaded input
  double sample_rate = 0.0;   // Hz
  std::uint64_t channels = 0;
  std::uint64_t frames = 0;
  double input_gain_db = 0.0;   // 0 or negative
  double master_gain_db = 0.0;  // 0 or negative
};

struct TimedPreview {
  Plan plan;
  PreviewSamples samples;
  double earlier_seconds = 0.0;
  double render_seconds = 0.0;
  double pack_seconds = 0.0;
  double total_seconds = 0.0;  // earlier_seconds and everything timed_preview did
};

struct RenderComparison {
  double max_abs_diff = 0.0;
  double max_diff_dbfs = 0.0;  // -inf when identical, +inf when a difference is not a number
  std::uint64_t frames = 0;
  bool identical = false;
};

struct PreviewGains {
  double input_db = 0.0;
  double master_db = 0.0;
};

// The louder of source and master is played at the loudness of the other: both 0 unless attenuation is
// on and both loudness figures are given and finite.
PreviewGains preview_gains(bool attenuate, std::optional<double> source_lufs, std::optional<double> master_lufs);

// Track frames [start, end) of the held part: its master from the held audio, and the input. The
// master's loudness is the one the gains compare against the source's.
std::expected<PreviewSamples, ChainError> build_preview(const HeldPart& held, const MasteredTrack& track,
                                                        const Plan& plan, std::uint64_t start, std::uint64_t end,
                                                        bool attenuate, std::optional<double> master_lufs);
// The same with the plan's predicted loudness, timed on a monotonic clock.
std::expected<TimedPreview, ChainError> timed_preview(const HeldPart& held, const MasteredTrack& track, Plan plan,
                                                      double earlier_seconds, std::uint64_t start, std::uint64_t end,
                                                      bool attenuate);

// Frames [start, end) of every channel, all channels of a frame together, each sample rounded to the
// nearest 32-bit float. The range must lie within every channel.
std::vector<float> interleave_f32(std::span<const std::vector<double>> channels, std::uint64_t start,
                                  std::uint64_t end);

// The preview of [start, end) against the whole render of the plan (made on `executor`) cut to the same frames.
std::expected<RenderComparison, ChainError> compare_preview_with_render(const AudioBuffer& whole,
                                                                        const MasteredTrack& track, const Plan& plan,
                                                                        std::uint64_t start, std::uint64_t end,
                                                                        Executor& executor = one_thread_executor());
// The sample-by-sample comparison behind it. A difference that is not a number counts as an infinite
// one: a preview of NaN is never reported identical.
RenderComparison compare_channels(const Channels& preview, const Channels& render);

std::expected<MasterResult, ChainError> render_track_master(const AudioBuffer& source, const Settings& settings,
                                                            ProgressWord* progress,
                                                            Executor& executor = one_thread_executor());
std::expected<MasterResult, ChainError> render_track_master_quietly(const AudioBuffer& source, const Settings& settings,
                                                                    Executor& executor = one_thread_executor());

}  // namespace morva

#pragma once
// The look-ahead true-peak limiter at the end of the chain: it delays the audio by its look-ahead plus half
// the interpolator, finds the smallest gain every upcoming inter-sample peak needs (BS.1770 style
// oversampling), and glides toward it, down quickly and up slowly, the release lengthening from 30 to 400 ms
// the longer it has been working. Also the trace records that let another gain be tried without it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/buffer.hpp"
#include "core/dsp/peak_interpolator.hpp"
#include "core/dsp/planar_block.hpp"
#include "core/units.hpp"

namespace morva {

inline constexpr double kLimiterMinLookaheadMs = 1.5;
inline constexpr double kLimiterMaxLookaheadMs = 5.0;
// The limiter aims this far under the ceiling it is given.
inline constexpr double kLimiterMarginDb = 0.3;
// Inputs the peak measure reads before a frame's own.
inline constexpr std::size_t kLimiterHeldInputs = kInterpolatorTaps - 1;
// Steps of the release table between the fastest and the slowest release.
inline constexpr std::size_t kReleaseSteps = 256;

// What the gain law carries from one step to the next.
struct GainLawState {
  double activity = 0.0;  // recent share of time spent limiting, 0..1
  double follower = 1.0;  // the gain the applied gain glides toward
  double gain = 1.0;      // the gain applied to the output
};

// The limiter's gain smoothing, also replayed on a recorded requirement by the gain search and the preview.
struct GainLaw {
  double attack_coefficient = 1.0;    // a time constant of a twentieth of the look-ahead
  double release_coefficient = 1.0;   // the follower's release, 30 ms
  double activity_coefficient = 1.0;  // 200 ms
  // Release coefficients of the applied gain, from 30 ms when idle (entry 0) to 400 ms when always limiting.
  std::array<double, kReleaseSteps + 1> release_table{};

  // One step toward min(requirement, 1); returns the new applied gain. Each state is flushed to 0 below
  // 1e-30 right after its update.
  double step(GainLawState& state, double requirement) const {
    constexpr double kWorkingBelow = 0.999;
    const double limit = std::min(requirement, 1.0);
    state.activity =
        flush_tiny(state.activity + ((limit < kWorkingBelow ? 1.0 : 0.0) - state.activity) * activity_coefficient);
    state.follower =
        flush_tiny(state.follower +
                   (limit - state.follower) * (limit < state.follower ? attack_coefficient : release_coefficient));
    // The release step is the activity rounded half away from zero, done here without a library call: the
    // scaled value lies in 0..256, where subtracting its whole part is exact.
    const double scaled = std::clamp(state.activity, 0.0, 1.0) * static_cast<double>(kReleaseSteps);
    const auto whole = static_cast<std::size_t>(scaled);
    const std::size_t release_step = whole + (scaled - static_cast<double>(whole) >= 0.5 ? 1 : 0);
    const double k = state.gain > state.follower ? attack_coefficient : release_table[release_step];
    state.gain = flush_tiny(state.gain + (state.follower - state.gain) * k);
    return state.gain;
  }
};

// Per processed frame, when the caller asks for it. Reserve room beforehand to keep `process` from allocating.
struct GainTrace {
  std::vector<double> applied_gain;   // the gain the frame left with
  std::vector<double> required_gain;  // the window minimum before the cap at 1; +inf before any requirement
};

// What the limiter saw when a master was made, kept so that another gain can be tried without running the
// stages again. Samples and requirements are rounded to 32-bit floats.
struct LimiterTrace {
  std::vector<std::vector<float>> audio;  // the signal entering the limiter's gain, per channel, whole track
  std::vector<float> gain_requirement;    // one value per limiter step: latency + frames values
  double trace_gain_db = 0.0;             // the gain the requirement was recorded at
  std::pair<double, double> trace_point;  // (gain dB, LUFS): the gain search's first point
  std::array<double, 3> band_energies{};  // K-weighted power in the low, mid and high band, over channels
};

class Limiter {
 public:
  // Look-ahead clamped to 1.5..5 ms; a ceiling in dBTP, held 0.3 dB under.
  Limiter(double ceiling_dbtp, double lookahead_ms, double sample_rate, std::size_t channel_count);

  // In place; the output is the input delayed by `latency_frames()` times the gain. With a trace every frame
  // is measured exactly and appends one value to each list; the samples are the same either way.
  void process(PlanarBlock block, GainTrace* trace = nullptr);
  // Pushes `latency_frames()` of silence through and returns them (the delayed tail), then starts afresh;
  // the two frame counters are kept.
  AudioBuffer finish(GainTrace* trace = nullptr);

  // The peak measures depend on the input alone, so they may be made ahead, on other threads, for `frames`
  // inputs whose channel pointers are each preceded by the `kLimiterHeldInputs` inputs before them (zeros
  // before the first). For a traced pass every frame's exact estimate; for an untraced one (`bounds` given)
  // every frame's quick bound, and the exact estimate where the bound does not settle the frame. `scratch`
  // holds 3 × (kLimiterHeldInputs + frames) values. `process` with those measures gives the bits of
  // `process` without them, the two frame counters included.
  struct AheadMeasures {
    double* estimates = nullptr;
    double* bounds = nullptr;  // untraced passes only
  };
  void estimate_ahead(const double* const* history, std::size_t frames, const AheadMeasures& ahead,
                      std::span<double> scratch) const;
  void process(PlanarBlock block, GainTrace* trace, const AheadMeasures& ahead);

  std::size_t latency_frames() const { return latency_; }
  std::size_t lookahead_frames() const { return lookahead_; }
  std::size_t channel_count() const { return channels_; }
  double sample_rate() const { return sample_rate_; }
  // The linear level the limiter holds the true peak under.
  double ceiling() const { return ceiling_; }
  const GainLaw& gain_law() const { return law_; }
  // Frames whose peak estimate was settled by the quick bound alone, and frames measured exactly.
  std::uint64_t bound_frames() const { return bound_frames_; }
  std::uint64_t exact_frames() const { return exact_frames_; }

 private:
  struct Requirement {
    std::uint64_t index;
    double gain;
  };
  struct RequirementWindow;

  void process_chunk(double* const* channels, std::size_t offset, std::size_t frames, GainTrace* trace,
                     const AheadMeasures* ahead);
  void estimate_peaks(std::size_t frames, bool traced);
  void reset();

  // Built once.
  double sample_rate_;
  std::size_t channels_;
  std::size_t lookahead_;
  std::size_t latency_;
  double ceiling_;
  PhaseInterpolator interpolator_;
  double bound_factor_;
  GainLaw law_;

  // State.
  std::vector<std::vector<double>> history_;  // per channel: the 47 inputs before the chunk, then the chunk
  std::vector<std::vector<double>> delay_;    // per channel, `latency_` samples, circular
  std::size_t delay_pos_ = 0;
  std::vector<Requirement> queue_;  // circular; gains rise from oldest to newest
  std::size_t queue_head_ = 0;
  std::size_t queue_size_ = 0;
  GainLawState gain_;
  double previous_estimate_ = 0.0;
  std::uint64_t frame_ = 0;
  std::uint64_t bound_frames_ = 0;
  std::uint64_t exact_frames_ = 0;

  // Scratch of one chunk.
  std::vector<double> loudest_;  // per history position: the largest |sample| over channels
  std::vector<double> rising_;   // running maxima of `loudest_` within runs of 48, forward and backward
  std::vector<double> falling_;
  std::vector<double> bound_;                // per frame
  std::vector<double> estimate_;             // per frame
  std::vector<double> required_;             // per frame
  std::vector<double> applied_;              // per frame
  std::vector<const double*> history_view_;  // per channel, rebound to history_ on every chunk
};

}  // namespace morva

#pragma once
// The peak shaver inside the three-band processor: it looks ahead by a short window, finds the
// full-band peak over it, and turns each band down (by at most 6 dB) before the peak leaves the
// delay line, so the limiter sees fewer short overs.
#include <array>
#include <cstddef>
#include <vector>

#include "core/dsp/planar_block.hpp"

namespace morva {

struct ShaverParams {
  double threshold_db = 0.0;  // dBFS at the chain's input level
  double window_ms = 0.0;
  double release_low_ms = 0.0;
  double release_mid_ms = 0.0;
  double release_high_ms = 0.0;
};

// The most a peak is ever shaved, in dB.
inline constexpr double kShaverMaxReductionDb = 6.0;

class Shaver {
 public:
  // The look-ahead is round(window_ms / 1000 × rate) frames, at least 1 (66 at 44.1 kHz).
  Shaver(const ShaverParams& params, double sample_rate, std::size_t channel_count);

  // The three post-gain bands of one block, in place: each comes out delayed by the look-ahead and
  // scaled by its band's reduction. All three have the shaver's channel count and one frame count.
  void process(PlanarBlock low, PlanarBlock mid, PlanarBlock high);
  // Back to the state of a new shaver.
  void reset();

  std::size_t latency_frames() const { return window_; }
  const ShaverParams& params() const { return params_; }
  // Current reduction of the low, mid and high band, dB (0 or more).
  const std::array<double, 3>& reductions_db() const { return reduction_db_; }

 private:
  // Blocks are worked through in chunks of this many frames: the peaks of a chunk, their window
  // maxima, the reductions needed, each band's gains, then the delay lines, each loop free of the
  // others' state.
  static constexpr std::size_t kChunkFrames = 64;

  void process_chunk(const std::array<PlanarBlock, 3>& bands, std::size_t start, std::size_t frames);
  double needed_reduction_db(double window_peak);

  ShaverParams params_;
  std::size_t channels_ = 0;
  std::size_t window_ = 1;
  double threshold_ = 0.0;  // linear
  double attack_ = 1.0;
  std::array<double, 3> release_{};  // low, mid, high

  // The window maximum over the frames [n - window_, n], taken in runs of window_ + 1 frames (van Herk
  // and Gil-Werman): the running maximum of the current run from its start, and the maxima of the
  // previous run from each of its frames to its end. The window of frame j of a run is the previous
  // run from j + 1 on and the current one up to j.
  std::vector<double> run_peaks_;    // the peaks of the current run so far
  std::vector<double> tail_maxima_;  // window_ + 2 entries: the previous run's, then 0 past its end
  std::size_t run_position_ = 0;
  double run_maximum_ = 0.0;
  // Delay lines of window_ samples per band and channel, all written at the same place of their ring.
  std::vector<double> delay_;  // [band][channel][window_]
  std::size_t delay_position_ = 0;
  std::array<double, 3> reduction_db_{};

  // Caches of the last conversions, kept because the window peak and the reductions often hold
  // still for many frames; they change no result.
  double cached_peak_ = 0.0;
  double cached_needed_db_ = 0.0;
  std::array<double, 3> cached_reduction_db_{};
  std::array<double, 3> cached_factor_{1.0, 1.0, 1.0};
  std::vector<double> scratch_;  // the chunk's peaks (then window maxima), needed reductions, factors [band][frame]
};

}  // namespace morva

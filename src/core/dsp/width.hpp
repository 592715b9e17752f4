#pragma once
// The low-band width stage: narrows the stereo image below the cut-off toward mono, so the side
// energy of the low band stays at or below a target ratio to its mid energy. Stereo only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dsp/biquad.hpp"
#include "core/dsp/planar_block.hpp"
#include "core/simd.hpp"

namespace morva {

struct WidthParams {
  double cutoff_hz = 0.0;
  double width_db = 0.0;
  double smoothing_ms = 0.0;
  double release_ms = 0.0;
};

// The side of the low band is only ever cut, by at most this much.
inline constexpr double kWidthMaxCutDb = -24.0;

class LowBandWidth {
 public:
  // Filters exist only when built for exactly two channels; any other count passes through.
  LowBandWidth(const WidthParams& params, double sample_rate, std::size_t channel_count);

  // In place; no delay. Each output channel is its high band plus the low band's mid and its
  // (possibly reduced) side, so even with the side untouched it is an all-pass copy of the input.
  // Every level gives the same bits; a level the processor lacks falls back to the widest it has.
  void process(PlanarBlock block, SimdLevel level = widest_simd_level());

  const WidthParams& params() const { return params_; }
  // The gain in dB applied to the low band's side now (0 or less).
  double side_gain_db() const { return side_gain_db_; }
  // Frames in the warm-up and in a ramp (the smoothing time, at least 1: 9702 at 44.1 kHz).
  std::uint64_t ramp_frames() const { return ramp_frames_; }

 private:
  // Blocks are worked through in chunks of this many frames: first the filters for the whole chunk,
  // then the gain, so the filter loop keeps its state in registers.
  static constexpr std::size_t kChunkFrames = 64;

  void process_chunk(double* left, double* right, std::size_t frames, SimdLevel level);

  WidthParams params_;
  std::size_t channels_ = 0;
  bool stereo_ = false;
  // Each channel's fourth-order Linkwitz–Riley pair: low-pass, low-pass, high-pass, high-pass.
  std::array<std::array<Biquad, 4>, 2> filters_{};  // left, right
  double power_coefficient_ = 1.0;
  double release_coefficient_ = 1.0;
  std::uint64_t ramp_frames_ = 1;

  double mid_power_ = 0.0;
  double side_power_ = 0.0;
  std::uint64_t warm_up_ = 0;
  std::uint64_t ramp_position_ = 0;
  double ramp_start_db_ = 0.0;
  double tracked_width_db_ = 0.0;
  double side_gain_db_ = 0.0;
  // Linear factor of the last side gain converted; the gain often holds still for many frames.
  double cached_gain_db_ = 0.0;
  double cached_factor_ = 1.0;
  std::vector<double> scratch_;  // side, mid power, side power of the current chunk
};

}  // namespace morva

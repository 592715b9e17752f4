#pragma once
// The three-band processor: splits at the two crossover frequencies, sets each band's level by at
// most 6 dB, optionally shaves the short peaks, and adds the bands back together.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/buffer.hpp"
#include "core/dsp/crossover.hpp"
#include "core/dsp/planar_block.hpp"
#include "core/dsp/shaver.hpp"

namespace morva {

struct MultibandParams {
  std::optional<ShaverParams> shaver;
  double crossover_low_hz = 0.0;
  double crossover_high_hz = 0.0;
  double gain_low_db = 0.0;
  double gain_mid_db = 0.0;
  double gain_high_db = 0.0;
};

// The band gains stay within ±6 dB.
inline constexpr double kBandGainMaxDb = 6.0;

class Multiband {
 public:
  // Clamps the three band gains to ±6 dB and writes the clamped values back into `params`.
  Multiband(MultibandParams& params, double sample_rate, std::size_t channel_count);

  // In place; any block size gives the same output. With a shaver the output is delayed by its
  // look-ahead, otherwise not at all.
  void process(PlanarBlock block);
  // Pushes the look-ahead's worth of silence through and returns those frames (the tail of what was
  // processed; no frames without a shaver), then resets to the state of a new processor.
  AudioBuffer finish();
  std::size_t latency_frames() const { return shaver_ ? shaver_->latency_frames() : 0; }

  // The two halves of `process`, for a caller that runs them apart (one block's split beside the
  // combination of the block before it): `split` moves only the crossover, `combine` only the shaver, and
  // one after the other over the same frames they give the bits of `process`. `bands` points at
  // [band][channel] lists of the block's frames; the input is only read.
  void split(const double* const* input, std::size_t frames, std::span<double* const> bands);
  void combine(std::span<double* const> bands, PlanarBlock output);
  // Takes the shaver's state from `later`: a copy made before a block's split is then the processor as it
  // stood before that block, once the block before it has been combined in `later`.
  void take_shaver(const Multiband& later) { shaver_ = later.shaver_; }

  const MultibandParams& params() const { return params_; }
  const std::optional<Shaver>& shaver() const { return shaver_; }

 private:
  // Blocks are worked through in chunks of this many frames, so the band scratch is small and
  // fixed whatever block size the caller feeds.
  static constexpr std::size_t kChunkFrames = 64;

  void process_chunk(PlanarBlock block, std::size_t start, std::size_t frames);

  MultibandParams params_;  // gains clamped
  double sample_rate_ = 0.0;
  std::size_t channels_ = 0;
  Crossover crossover_;
  std::optional<Shaver> shaver_;
  std::array<double, 3> factors_{};      // linear low, mid, high gains
  std::vector<double> scratch_;          // [band][channel][kChunkFrames]
  std::vector<double*> band_pointers_;   // [band][channel], rebound to scratch_ on every call
  std::vector<double*> input_pointers_;  // [channel], the current chunk of the block
};

}  // namespace morva

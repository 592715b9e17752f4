#include "core/dsp/shaver.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "core/units.hpp"

namespace morva {
namespace {

// The reductions follow the needed reduction with an attack of an eighth of the window.
constexpr double kAttackWindowFraction = 0.125;
// A reduction smaller than this is no reduction.
constexpr double kReductionFloorDb = 1e-9;
constexpr double kMsPerSecond = 1000.0;

using Lanes = double __attribute__((vector_size(16)));

// out[i] becomes ring[i] × scale[i] and ring[i] takes the old out[i], two lanes at a time.
void swap_through_delay(double* out, double* ring, const double* scale, std::size_t count) {
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    Lanes input, delayed, factor;
    std::memcpy(&input, out + i, sizeof input);
    std::memcpy(&delayed, ring + i, sizeof delayed);
    std::memcpy(&factor, scale + i, sizeof factor);
    const Lanes product = delayed * factor;
    std::memcpy(out + i, &product, sizeof product);
    std::memcpy(ring + i, &input, sizeof input);
  }
  for (; i < count; ++i) {
    const double input = out[i];
    out[i] = ring[i] * scale[i];
    ring[i] = input;
  }
}

}  // namespace

Shaver::Shaver(const ShaverParams& params, double sample_rate, std::size_t channel_count)
    : params_(params), channels_(channel_count) {
  window_ = static_cast<std::size_t>(
      std::max<std::uint64_t>(round_to_frames(params.window_ms / kMsPerSecond * sample_rate), 1));
  threshold_ = db_to_amplitude(params.threshold_db);
  attack_ = one_pole_coefficient(static_cast<double>(window_) * kAttackWindowFraction);
  release_ = {one_pole_coefficient(params.release_low_ms / kMsPerSecond * sample_rate),
              one_pole_coefficient(params.release_mid_ms / kMsPerSecond * sample_rate),
              one_pole_coefficient(params.release_high_ms / kMsPerSecond * sample_rate)};
  run_peaks_.assign(window_ + 1, 0.0);
  tail_maxima_.assign(window_ + 2, 0.0);
  delay_.assign(3 * channels_ * window_, 0.0);
  scratch_.assign(5 * kChunkFrames, 0.0);
}

void Shaver::reset() {
  std::fill(run_peaks_.begin(), run_peaks_.end(), 0.0);
  std::fill(tail_maxima_.begin(), tail_maxima_.end(), 0.0);
  run_position_ = 0;
  run_maximum_ = 0.0;
  std::fill(delay_.begin(), delay_.end(), 0.0);
  delay_position_ = 0;
  reduction_db_ = {};
}

double Shaver::needed_reduction_db(double window_peak) {
  if (window_peak != cached_peak_) {
    cached_peak_ = window_peak;
    cached_needed_db_ =
        window_peak > threshold_ ? std::min(amplitude_to_db(window_peak / threshold_), kShaverMaxReductionDb) : 0.0;
  }
  return cached_needed_db_;
}

void Shaver::process(PlanarBlock low, PlanarBlock mid, PlanarBlock high) {
  assert(low.channels.size() == channels_ && mid.channels.size() == channels_ && high.channels.size() == channels_);
  assert(mid.frames == low.frames && high.frames == low.frames);
  const std::size_t frames = std::min({low.frames, mid.frames, high.frames});
  const std::array<PlanarBlock, 3> bands = {low, mid, high};
  for (std::size_t start = 0; start < frames; start += kChunkFrames) {
    process_chunk(bands, start, std::min(kChunkFrames, frames - start));
  }
}

void Shaver::process_chunk(const std::array<PlanarBlock, 3>& bands, std::size_t start, std::size_t frames) {
  double* peaks = scratch_.data();
  double* needed = peaks + kChunkFrames;
  double* factors = needed + kChunkFrames;  // [band][frame]

  // Full-band peak of each frame over the channels; a NaN sum is passed over.
  std::fill(peaks, peaks + frames, 0.0);
  for (std::size_t c = 0; c < channels_; ++c) {
    const double* l = bands[0].channels[c] + start;
    const double* m = bands[1].channels[c] + start;
    const double* h = bands[2].channels[c] + start;
    for (std::size_t i = 0; i < frames; ++i) {
      const double magnitude = std::fabs(l[i] + m[i] + h[i]);
      peaks[i] = magnitude > peaks[i] ? magnitude : peaks[i];
    }
  }

  // The window maximum of each frame, in place of its peak. Before the first full window the previous
  // run counts as silence, and every peak is at least 0, so the maximum is that of the frames so far.
  // The state lives in locals through the loops, since the stores could otherwise alias it.
  const std::size_t run_length = window_ + 1;
  double* run = run_peaks_.data();
  double* tail = tail_maxima_.data();
  std::size_t position = run_position_;
  double run_maximum = run_maximum_;
  for (std::size_t i = 0; i < frames; ++i) {
    const double peak = peaks[i];
    run[position] = peak;
    run_maximum = peak > run_maximum ? peak : run_maximum;
    const double earlier = tail[position + 1];
    peaks[i] = earlier > run_maximum ? earlier : run_maximum;
    if (++position == run_length) {
      double maximum = 0.0;
      for (std::size_t j = run_length; j-- > 0;) {
        maximum = run[j] > maximum ? run[j] : maximum;
        tail[j] = maximum;
      }
      position = 0;
      run_maximum = 0.0;
    }
  }
  run_position_ = position;
  run_maximum_ = run_maximum;

  // The reduction each window maximum needs; 0 wherever it stays under the threshold.
  bool any_needed = false;
  for (std::size_t i = 0; i < frames; ++i) {
    needed[i] = needed_reduction_db(peaks[i]);
    any_needed = any_needed || needed[i] != 0.0;
  }

  // Each band's reduction follows, frame by frame. Its factor is 1 where the reduction is 0, which
  // leaves a sample exactly as it is; a band at rest that needs nothing stays so all chunk.
  for (std::size_t b = 0; b < 3; ++b) {
    double* factor = factors + b * kChunkFrames;
    double r = reduction_db_[b];
    if (r == 0.0 && !any_needed) {
      std::fill(factor, factor + frames, 1.0);
      continue;
    }
    const double release = release_[b];
    double cached_r = cached_reduction_db_[b];
    double cached_factor = cached_factor_[b];
    for (std::size_t i = 0; i < frames; ++i) {
      r = r + (needed[i] - r) * (r < needed[i] ? attack_ : release);
      if (r < kReductionFloorDb) r = 0.0;
      if (r != cached_r) {
        cached_r = r;
        cached_factor = db_to_amplitude(-r);
      }
      factor[i] = r > 0.0 ? cached_factor : 1.0;
    }
    reduction_db_[b] = r;
    cached_reduction_db_[b] = cached_r;
    cached_factor_[b] = cached_factor;
  }

  // Out goes the sample of w frames ago, scaled by the reduction of now: the look-ahead. Every line
  // holds the last w inputs in a ring, oldest at the shared position, so each frame swaps its input
  // for that oldest sample, in runs up to the ring's end.
  const std::size_t w = window_;
  const std::size_t position_before = delay_position_;
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t c = 0; c < channels_; ++c) {
      double* const line = delay_.data() + (b * channels_ + c) * w;
      double* const x = bands[b].channels[c] + start;
      const double* const factor = factors + b * kChunkFrames;
      std::size_t at = position_before;
      for (std::size_t done = 0; done < frames;) {
        const std::size_t count = std::min(frames - done, w - at);
        swap_through_delay(x + done, line + at, factor + done, count);
        done += count;
        at = at + count == w ? 0 : at + count;
      }
    }
  }
  delay_position_ = (position_before + frames) % w;
}

}  // namespace morva

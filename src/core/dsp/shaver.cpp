#include "core/dsp/shaver.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/units.hpp"

namespace morva {
namespace {

// The reductions follow the needed reduction with an attack of an eighth of the window.
constexpr double kAttackWindowFraction = 0.125;
// A reduction smaller than this is no reduction.
constexpr double kReductionFloorDb = 1e-9;
constexpr double kMsPerSecond = 1000.0;

}  // namespace

Shaver::Shaver(const ShaverParams& params, double sample_rate, std::size_t channel_count)
    : params_(params), channels_(channel_count) {
  window_ = static_cast<std::size_t>(std::max<std::uint64_t>(round_to_frames(params.window_ms / kMsPerSecond * sample_rate), 1));
  threshold_ = db_to_amplitude(params.threshold_db);
  attack_ = one_pole_coefficient(static_cast<double>(window_) * kAttackWindowFraction);
  release_ = {one_pole_coefficient(params.release_low_ms / kMsPerSecond * sample_rate),
              one_pole_coefficient(params.release_mid_ms / kMsPerSecond * sample_rate),
              one_pole_coefficient(params.release_high_ms / kMsPerSecond * sample_rate)};
  queue_.resize(window_ + 1);
  delay_.assign(3 * channels_ * window_, 0.0);
  scratch_.assign(4 * kChunkFrames, 0.0);
  delayed_.assign(window_ + kChunkFrames, 0.0);
}

void Shaver::reset() {
  queue_head_ = 0;
  queue_size_ = 0;
  std::fill(delay_.begin(), delay_.end(), 0.0);
  reduction_db_ = {};
  frame_counter_ = 0;
}

double Shaver::needed_reduction_db(double window_peak) {
  if (window_peak != cached_peak_) {
    cached_peak_ = window_peak;
    cached_needed_db_ = window_peak > threshold_
                            ? std::min(amplitude_to_db(window_peak / threshold_), kShaverMaxReductionDb)
                            : 0.0;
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
  double* factors = peaks + kChunkFrames;  // [band][frame]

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

  // The window maximum and the three reductions, frame by frame. Each band's factor is 1 where its
  // reduction is 0, which leaves a sample exactly as it is. The counters live in locals through the
  // loop, since the factor stores could otherwise alias them.
  Candidate* queue = queue_.data();
  const std::size_t capacity = queue_.size();
  const std::uint64_t w = window_;
  std::size_t head = queue_head_;
  std::size_t size = queue_size_;
  std::uint64_t counter = frame_counter_;
  std::array<double, 3> reduction = reduction_db_;
  for (std::size_t i = 0; i < frames; ++i) {
    const double peak = peaks[i];
    // Sliding maximum over this frame and the w before it. Dropping the expired candidates first
    // keeps the ring within w + 1 entries and removes the same set as dropping them last.
    const std::uint64_t oldest = counter >= w ? counter - w : 0;
    while (size > 0 && queue[head].frame < oldest) {
      head = head + 1 == capacity ? 0 : head + 1;
      --size;
    }
    while (size > 0) {
      std::size_t back = head + size - 1;
      if (back >= capacity) back -= capacity;
      if (queue[back].peak > peak) break;
      --size;
    }
    std::size_t slot = head + size;
    if (slot >= capacity) slot -= capacity;
    queue[slot] = Candidate{counter, peak};
    ++size;
    ++counter;
    const double needed = needed_reduction_db(queue[head].peak);

    for (std::size_t b = 0; b < 3; ++b) {
      double r = reduction[b];
      r = r + (needed - r) * (r < needed ? attack_ : release_[b]);
      if (r < kReductionFloorDb) r = 0.0;
      reduction[b] = r;
      if (r != cached_reduction_db_[b]) {
        cached_reduction_db_[b] = r;
        cached_factor_[b] = db_to_amplitude(-r);
      }
      factors[b * kChunkFrames + i] = r > 0.0 ? cached_factor_[b] : 1.0;
    }
  }
  queue_head_ = head;
  queue_size_ = size;
  frame_counter_ = counter;
  reduction_db_ = reduction;

  // Out goes the sample of w frames ago, scaled by the reduction of now: the look-ahead. Each delay
  // line holds the last w inputs oldest first; ahead of the chunk they make one run of w + frames
  // samples, whose first `frames` go out and whose last w stay.
  double* run = delayed_.data();
  for (std::size_t b = 0; b < 3; ++b) {
    const double* factor = factors + b * kChunkFrames;
    for (std::size_t c = 0; c < channels_; ++c) {
      double* line = delay_.data() + (b * channels_ + c) * window_;
      double* x = bands[b].channels[c] + start;
      std::copy(line, line + window_, run);
      std::copy(x, x + frames, run + window_);
      for (std::size_t i = 0; i < frames; ++i) x[i] = run[i] * factor[i];
      std::copy(run + frames, run + frames + window_, line);
    }
  }
}

}  // namespace morva

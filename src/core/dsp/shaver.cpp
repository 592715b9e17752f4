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
}

void Shaver::reset() {
  queue_head_ = 0;
  queue_size_ = 0;
  std::fill(delay_.begin(), delay_.end(), 0.0);
  write_pos_ = 0;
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
  const PlanarBlock bands[3] = {low, mid, high};
  const std::size_t capacity = queue_.size();
  const std::size_t w = window_;

  for (std::size_t i = 0; i < frames; ++i) {
    // Full-band peak of this frame over the channels; a NaN sum is passed over.
    double peak = 0.0;
    for (std::size_t c = 0; c < channels_; ++c) {
      const double magnitude = std::fabs(low.channels[c][i] + mid.channels[c][i] + high.channels[c][i]);
      if (magnitude > peak) peak = magnitude;
    }

    // Sliding maximum over this frame and the w before it. Dropping the expired candidates first
    // keeps the ring within w + 1 entries and removes the same set as dropping them last.
    const std::uint64_t oldest = frame_counter_ >= w ? frame_counter_ - w : 0;
    while (queue_size_ > 0 && queue_[queue_head_].frame < oldest) {
      queue_head_ = queue_head_ + 1 == capacity ? 0 : queue_head_ + 1;
      --queue_size_;
    }
    while (queue_size_ > 0) {
      std::size_t back = queue_head_ + queue_size_ - 1;
      if (back >= capacity) back -= capacity;
      if (queue_[back].peak > peak) break;
      --queue_size_;
    }
    std::size_t slot = queue_head_ + queue_size_;
    if (slot >= capacity) slot -= capacity;
    queue_[slot] = Candidate{frame_counter_, peak};
    ++queue_size_;
    const double needed = needed_reduction_db(queue_[queue_head_].peak);

    for (std::size_t b = 0; b < 3; ++b) {
      double r = reduction_db_[b];
      r = r + (needed - r) * (r < needed ? attack_ : release_[b]);
      if (r < kReductionFloorDb) r = 0.0;
      reduction_db_[b] = r;
      if (r != cached_reduction_db_[b]) {
        cached_reduction_db_[b] = r;
        cached_factor_[b] = db_to_amplitude(-r);
      }
    }

    // Out goes the sample of w frames ago, scaled by the reduction now: the look-ahead.
    for (std::size_t b = 0; b < 3; ++b) {
      const bool reduce = reduction_db_[b] > 0.0;
      const double factor = cached_factor_[b];
      double* line = delay_.data() + b * channels_ * w + write_pos_;
      for (std::size_t c = 0; c < channels_; ++c, line += w) {
        double& sample = bands[b].channels[c][i];
        const double old = *line;
        *line = sample;
        sample = reduce ? old * factor : old;
      }
    }
    write_pos_ = write_pos_ + 1 == w ? 0 : write_pos_ + 1;
    ++frame_counter_;
  }
}

}  // namespace morva

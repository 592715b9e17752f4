#include "core/dsp/limiter.hpp"

#include <bit>
#include <cassert>
#include <limits>
#include <span>

namespace morva {
namespace {

// The interpolator reads 47 inputs before the newest; the point it describes lies 24 frames back, so the
// first requirement comes 24 frames after a start and the audio waits 24 frames beyond the look-ahead.
constexpr std::size_t kHeldInputs = kLimiterHeldInputs;
constexpr std::size_t kCentreDelay = kInterpolatorTaps / 2;
constexpr std::size_t kCentreTap = kCentreDelay - 1;

constexpr double kEightPhaseMaxRate = 48000.0;
constexpr double kFourPhaseMaxRate = 96000.0;
// The attack's time constant is this fraction of the look-ahead, so it has settled long before a peak leaves.
constexpr double kAttackLookaheadDivisor = 20.0;
constexpr double kFastReleaseS = 0.03;
constexpr double kSlowReleaseS = 0.4;
constexpr double kActivityS = 0.2;

// Frames handled at once: the inputs, bounds, estimates and gains of one chunk sit in small scratch lists.
constexpr std::size_t kChunkFrames = 256;
// Frames measured exactly side by side; a group is measured whole when any of its frames needs it.
constexpr std::size_t kExactGroupFrames = 16;

constexpr double kNoRequirement = std::numeric_limits<double>::infinity();

std::size_t phase_count_for(double sample_rate) {
  if (sample_rate <= kEightPhaseMaxRate) return 8;
  if (sample_rate <= kFourPhaseMaxRate) return 4;
  return 2;
}

// A not-a-number candidate never wins.
double raise(double peak, double candidate) { return candidate > peak ? candidate : peak; }

// The largest interpolation gain of any phase: no phase can turn samples within ±x into more than this × x.
double bound_factor_of(const OversamplingTaps& taps) {
  double factor = 1.0;
  for (const auto& phase : taps) {
    double sum = 0.0;
    for (double tap : phase) sum += std::fabs(tap);
    factor = std::max(factor, sum);
  }
  return factor;
}

GainLaw gain_law_for(std::size_t lookahead_frames, double sample_rate) {
  GainLaw law;
  law.attack_coefficient = one_pole_coefficient(static_cast<double>(lookahead_frames) / kAttackLookaheadDivisor);
  law.release_coefficient = one_pole_coefficient(kFastReleaseS * sample_rate);
  law.activity_coefficient = one_pole_coefficient(kActivityS * sample_rate);
  const double fastest = kFastReleaseS * sample_rate;
  const double slowest = kSlowReleaseS * sample_rate;
  for (std::size_t i = 0; i <= kReleaseSteps; ++i) {
    const double share = static_cast<double>(i) / static_cast<double>(kReleaseSteps);
    law.release_table[i] = one_pole_coefficient(share * (slowest - fastest) + fastest);
  }
  return law;
}

// The quick bound of `frames` frames whose measures read history positions f .. f + 47: the bound factor
// times the largest |sample| over channels there. Maxima over sliding windows of 48 (van Herk, Gil and
// Werman): within each aligned run of 48 positions a running maximum from its start and one from its end; a
// window spans at most two runs. The scratch lists hold kHeldInputs + frames positions each.
void bounds_of(const double* const* history, std::size_t channels, std::size_t frames, double factor, double* loudest,
               double* rising, double* falling, double* bounds) {
  const std::size_t positions = kHeldInputs + frames;
  for (std::size_t p = 0; p < positions; ++p) {
    double peak = 0.0;
    for (std::size_t c = 0; c < channels; ++c) peak = raise(peak, std::fabs(history[c][p]));
    loudest[p] = peak;
  }
  for (std::size_t start = 0; start < positions; start += kInterpolatorTaps) {
    const std::size_t end = std::min(start + kInterpolatorTaps, positions);
    rising[start] = loudest[start];
    for (std::size_t p = start + 1; p < end; ++p) rising[p] = std::max(rising[p - 1], loudest[p]);
    falling[end - 1] = loudest[end - 1];
    for (std::size_t p = end - 1; p > start; --p) falling[p - 1] = std::max(falling[p], loudest[p - 1]);
  }
  for (std::size_t f = 0; f < frames; ++f) bounds[f] = factor * std::max(falling[f], rising[f + kHeldInputs]);
}

// The exact estimate of every frame `needs` asks for: the largest of the centre sample and the interpolated
// points after it, over all channels. Frames are measured in groups of kExactGroupFrames, a group whole when
// any of its frames needs it; a frame's estimate does not depend on the group it was measured in.
template <class Needs>
void exact_estimates(const double* const* history, std::size_t channels, std::size_t frames,
                     const PhaseInterpolator& interpolator, double* estimates, Needs needs) {
  const std::size_t positions = kHeldInputs + frames;
  const auto group_needs_exact = [&](std::size_t first) {
    const std::size_t last = std::min(first + kExactGroupFrames, frames);
    for (std::size_t f = first; f < last; ++f) {
      if (needs(f)) return true;
    }
    return false;
  };
  std::size_t first = 0;
  while (first < frames) {
    if (!group_needs_exact(first)) {
      first += kExactGroupFrames;
      continue;
    }
    std::size_t last = std::min(first + kExactGroupFrames, frames);
    while (last < frames && group_needs_exact(last)) last = std::min(last + kExactGroupFrames, frames);
    for (std::size_t f = first; f < last; ++f) {
      double peak = 0.0;
      for (std::size_t c = 0; c < channels; ++c) peak = raise(peak, std::fabs(history[c][f + kCentreTap]));
      estimates[f] = peak;
    }
    for (std::size_t c = 0; c < channels; ++c) {
      raise_interpolated_peaks(std::span<const double>(history[c], positions), interpolator, first + kCentreTap,
                               last + kCentreTap, std::span<double>(estimates + first, last - first));
    }
    first = last;
  }
}

}  // namespace

// The requirements of indices index - h .. index that can still be the smallest, oldest first with rising
// gains, in a circular list whose length is a power of two.
struct Limiter::RequirementWindow {
  Requirement* entries;
  std::size_t mask;
  std::size_t head;
  std::size_t size;

  // Adds the requirement of `index` and returns the smallest over the window that ends there.
  double minimum(std::uint64_t index, double gain, std::size_t lookahead) {
    while (size > 0 && entries[(head + size - 1) & mask].gain >= gain) --size;
    assert(size <= mask);
    entries[(head + size) & mask] = Requirement{index, gain};
    ++size;
    const std::uint64_t oldest = index >= lookahead ? index - lookahead : 0;
    while (size > 0 && entries[head].index < oldest) {
      head = (head + 1) & mask;
      --size;
    }
    return size > 0 ? entries[head].gain : 1.0;
  }
};

Limiter::Limiter(double ceiling_dbtp, double lookahead_ms, double sample_rate, std::size_t channel_count)
    : sample_rate_(sample_rate),
      channels_(channel_count),
      lookahead_(std::max<std::size_t>(
          round_to_frames(std::clamp(lookahead_ms, kLimiterMinLookaheadMs, kLimiterMaxLookaheadMs) / 1000.0 *
                          sample_rate),
          1)),
      latency_(lookahead_ + kCentreDelay),
      ceiling_(db_to_amplitude(ceiling_dbtp - kLimiterMarginDb)),
      interpolator_(phase_count_for(sample_rate)),
      bound_factor_(bound_factor_of(interpolator_.taps)),
      law_(gain_law_for(lookahead_, sample_rate)),
      history_(channel_count, std::vector<double>(kHeldInputs + kChunkFrames, 0.0)),
      delay_(channel_count, std::vector<double>(latency_, 0.0)),
      // The window holds one entry per requirement index, and only the start repeats index 0; a power of
      // two wraps by masking.
      queue_(std::bit_ceil(lookahead_ + kCentreDelay + 1)),
      loudest_(kHeldInputs + kChunkFrames),
      rising_(kHeldInputs + kChunkFrames),
      falling_(kHeldInputs + kChunkFrames),
      bound_(kChunkFrames),
      estimate_(kChunkFrames),
      required_(kChunkFrames),
      applied_(kChunkFrames),
      history_view_(channel_count) {}

void Limiter::process(PlanarBlock block, GainTrace* trace) {
  assert(block.channels.size() == channels_);
  for (std::size_t offset = 0; offset < block.frames; offset += kChunkFrames) {
    process_chunk(block.channels.data(), offset, std::min(kChunkFrames, block.frames - offset), trace, nullptr);
  }
}

void Limiter::process(PlanarBlock block, GainTrace* trace, const AheadMeasures& ahead) {
  assert(block.channels.size() == channels_);
  assert(trace != nullptr || ahead.bounds != nullptr);
  for (std::size_t offset = 0; offset < block.frames; offset += kChunkFrames) {
    const AheadMeasures chunk{ahead.estimates + offset, ahead.bounds ? ahead.bounds + offset : nullptr};
    process_chunk(block.channels.data(), offset, std::min(kChunkFrames, block.frames - offset), trace, &chunk);
  }
}

void Limiter::estimate_ahead(const double* const* history, std::size_t frames, const AheadMeasures& ahead,
                             std::span<double> scratch) const {
  if (!ahead.bounds) {
    exact_estimates(history, channels_, frames, interpolator_, ahead.estimates, [](std::size_t) { return true; });
    return;
  }
  const std::size_t positions = kHeldInputs + frames;
  assert(scratch.size() >= 3 * positions);
  bounds_of(history, channels_, frames, bound_factor_, scratch.data(), scratch.data() + positions,
            scratch.data() + 2 * positions, ahead.bounds);
  // A frame before the first requirement needs no measure; measuring it anyway changes nothing.
  exact_estimates(history, channels_, frames, interpolator_, ahead.estimates,
                  [&](std::size_t f) { return !(ceiling_ > ahead.bounds[f]); });
}

AudioBuffer Limiter::finish(GainTrace* trace) {
  AudioBuffer tail{std::vector<std::vector<double>>(channels_, std::vector<double>(latency_, 0.0)), sample_rate_};
  std::vector<double*> pointers;
  const PlanarBlock block = planar_view(tail.channels, pointers, 0, latency_);
  process(block, trace);
  reset();
  return tail;
}

void Limiter::process_chunk(double* const* channels, std::size_t offset, std::size_t frames, GainTrace* trace,
                            const AheadMeasures* ahead) {
  for (std::size_t c = 0; c < channels_; ++c) {
    std::copy(channels[c] + offset, channels[c] + offset + frames, history_[c].begin() + kHeldInputs);
  }
  if (ahead) {
    std::copy(ahead->estimates, ahead->estimates + frames, estimate_.begin());
    if (ahead->bounds) std::copy(ahead->bounds, ahead->bounds + frames, bound_.begin());
  } else {
    estimate_peaks(frames, trace != nullptr);
  }

  // The frame loop works on local copies of the state, so that its chains stay in registers.
  const bool traced = trace != nullptr;
  GainLawState gain = gain_;
  double previous_estimate = previous_estimate_;
  std::uint64_t bound_frames = bound_frames_;
  std::uint64_t exact_frames = exact_frames_;
  RequirementWindow window{queue_.data(), queue_.size() - 1, queue_head_, queue_size_};
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint64_t counter = frame_ + f;
    double requirement = kNoRequirement;
    if (counter >= kCentreDelay) {
      double estimate;
      if (!traced && ceiling_ > bound_[f]) {
        estimate = bound_[f];
        ++bound_frames;
      } else {
        estimate = estimate_[f];
        ++exact_frames;
      }
      // A peak between this sample and the one before counts for both.
      const double peak = raise(estimate, previous_estimate);
      previous_estimate = estimate;
      requirement = peak > 0.0 ? ceiling_ / peak : kNoRequirement;
    }
    const std::uint64_t index = counter >= kCentreDelay ? counter - kCentreDelay : 0;
    required_[f] = window.minimum(index, requirement, lookahead_);
    applied_[f] = law_.step(gain, required_[f]);
  }
  gain_ = gain;
  previous_estimate_ = previous_estimate;
  bound_frames_ = bound_frames;
  exact_frames_ = exact_frames;
  queue_head_ = window.head;
  queue_size_ = window.size;
  if (traced) {
    trace->applied_gain.insert(trace->applied_gain.end(), applied_.begin(), applied_.begin() + frames);
    trace->required_gain.insert(trace->required_gain.end(), required_.begin(), required_.begin() + frames);
  }

  for (std::size_t c = 0; c < channels_; ++c) {
    const double* input = history_[c].data() + kHeldInputs;
    double* output = channels[c] + offset;
    double* line = delay_[c].data();
    std::size_t pos = delay_pos_;
    for (std::size_t f = 0; f < frames; ++f) {
      const double delayed = flush_tiny(line[pos]);
      line[pos] = input[f];
      output[f] = delayed * applied_[f];
      if (++pos == latency_) pos = 0;
    }
  }
  delay_pos_ = (delay_pos_ + frames) % latency_;
  frame_ += frames;
  for (auto& history : history_)
    std::copy(history.begin() + frames, history.begin() + frames + kHeldInputs, history.begin());
}

// Frame f of the chunk sees the history positions f .. f + 47, its own input last. Its bound is the bound
// factor times the largest |sample| there; its exact estimate the largest of the centre sample and the
// interpolated points after it, over all channels.
void Limiter::estimate_peaks(std::size_t frames, bool traced) {
  for (std::size_t c = 0; c < channels_; ++c) history_view_[c] = history_[c].data();
  const double* const* history = history_view_.data();
  if (traced) {
    exact_estimates(history, channels_, frames, interpolator_, estimate_.data(), [](std::size_t) { return true; });
    return;
  }
  bounds_of(history, channels_, frames, bound_factor_, loudest_.data(), rising_.data(), falling_.data(), bound_.data());
  exact_estimates(history, channels_, frames, interpolator_, estimate_.data(),
                  [&](std::size_t f) { return frame_ + f >= kCentreDelay && !(ceiling_ > bound_[f]); });
}

void Limiter::reset() {
  for (auto& history : history_) std::fill(history.begin(), history.end(), 0.0);
  for (auto& line : delay_) std::fill(line.begin(), line.end(), 0.0);
  delay_pos_ = 0;
  queue_head_ = 0;
  queue_size_ = 0;
  gain_ = GainLawState{};
  previous_estimate_ = 0.0;
  frame_ = 0;
}

}  // namespace morva

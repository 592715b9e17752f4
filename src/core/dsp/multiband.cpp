/*
 * Splits every channel into low, mid and high bands with the crossover, scales each band by its
 * own gain, and sums the three back into the channel in place. A block is handled in chunks of
 * kChunkFrames, so each band of each channel fits one scratch slice. Band pointers are band-major:
 * band b of channel c sits at b × channels + c. Without a shaver, one weighted sum both scales and
 * sums; with one, scaling, shaving and summing are separate passes. finish pushes the shaver's
 * latency of silence through, then resets the shaver and rebuilds the crossover.
 */
#include "core/dsp/multiband.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "core/units.hpp"

namespace morva {
namespace {

// The loops below go two samples at a time (SSE2, part of every x86-64), each lane with the operations
// of one sample in their order.
using Lanes = double __attribute__((vector_size(16)));

inline Lanes load_lanes(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Pairs first, then one scalar step for an odd count: with 5 frames, lanes cover 0..3 and the tail
// loop handles x[4].
void scale(double* x, std::size_t frames, double factor) {
  std::size_t i = 0;
  for (; i + 2 <= frames; i += 2) store_lanes(x + i, load_lanes(x + i) * factor);
  for (; i < frames; ++i) x[i] *= factor;
}

// The tail uses the same expression as the lanes, (l·gl + m·gm) + h·gh, so a frame's result does
// not depend on whether it falls in a pair or the tail.
void weighted_sum(double* out, const double* l, const double* m, const double* h, std::size_t frames, double gl,
                  double gm, double gh) {
  std::size_t i = 0;
  for (; i + 2 <= frames; i += 2) {
    store_lanes(out + i, load_lanes(l + i) * gl + load_lanes(m + i) * gm + load_lanes(h + i) * gh);
  }
  for (; i < frames; ++i) out[i] = l[i] * gl + m[i] * gm + h[i] * gh;
}

void sum(double* out, const double* l, const double* m, const double* h, std::size_t frames) {
  std::size_t i = 0;
  for (; i + 2 <= frames; i += 2) store_lanes(out + i, load_lanes(l + i) + load_lanes(m + i) + load_lanes(h + i));
  for (; i < frames; ++i) out[i] = l[i] + m[i] + h[i];
}

double clamp_band_gain(double gain_db) {
  // A NaN gain would turn the band into NaN; a flat band is the safe reading.
  if (std::isnan(gain_db)) return 0.0;
  return std::clamp(gain_db, -kBandGainMaxDb, kBandGainMaxDb);
}

}  // namespace

// The clamped gains are written back into `params`, so the caller sees the values actually used.
// The factors are computed from those clamped gains.
Multiband::Multiband(MultibandParams& params, double sample_rate, std::size_t channel_count)
    : sample_rate_(sample_rate),
      channels_(channel_count),
      crossover_(sample_rate, channel_count, params.crossover_low_hz, params.crossover_high_hz) {
  params.gain_low_db = clamp_band_gain(params.gain_low_db);
  params.gain_mid_db = clamp_band_gain(params.gain_mid_db);
  params.gain_high_db = clamp_band_gain(params.gain_high_db);
  params_ = params;
  if (params.shaver) shaver_.emplace(*params.shaver, sample_rate, channel_count);
  factors_ = {db_to_amplitude(params.gain_low_db), db_to_amplitude(params.gain_mid_db),
              db_to_amplitude(params.gain_high_db)};
  // Three bands per channel, each one chunk long; band_pointers_ is filled from this on every
  // process call.
  scratch_.assign(3 * channels_ * kChunkFrames, 0.0);
  band_pointers_.resize(3 * channels_);
  input_pointers_.resize(channels_);
}

void Multiband::process(PlanarBlock block) {
  assert(block.channels.size() == channels_);
  if (block.channels.size() != channels_) return;
  // Scratch pointers are set here rather than kept from construction: a copy owns its own scratch.
  for (std::size_t k = 0; k < band_pointers_.size(); ++k) band_pointers_[k] = scratch_.data() + k * kChunkFrames;
  // The last chunk takes whatever remains, so any block length is covered.
  for (std::size_t start = 0; start < block.frames; start += kChunkFrames) {
    process_chunk(block, start, std::min(kChunkFrames, block.frames - start));
  }
}

void Multiband::process_chunk(PlanarBlock block, std::size_t start, std::size_t frames) {
  for (std::size_t c = 0; c < channels_; ++c) input_pointers_[c] = block.channels[c] + start;
  // The split reads the chunk before combine overwrites the same input pointers, which is what
  // makes the stage work in place.
  split(input_pointers_.data(), frames, band_pointers_);
  combine(band_pointers_, PlanarBlock{input_pointers_, frames});
}

void Multiband::split(const double* const* input, std::size_t frames, std::span<double* const> bands) {
  assert(bands.size() == 3 * channels_);
  const std::size_t n = channels_;
  // The crossover only reads its input.
  const auto in = std::span<double* const>(const_cast<double* const*>(input), n);
  crossover_.split(PlanarBlock{in, frames}, PlanarBlock{bands.subspan(0, n), frames},
                   PlanarBlock{bands.subspan(n, n), frames}, PlanarBlock{bands.subspan(2 * n, n), frames});
}

void Multiband::combine(std::span<double* const> bands, PlanarBlock output) {
  assert(bands.size() == 3 * channels_ && output.channels.size() == channels_);
  const std::size_t n = channels_;
  const std::size_t frames = output.frames;
  if (!shaver_) {
    // Scale and sum in one pass: the same products added in the same order.
    const auto [gl, gm, gh] = factors_;
    for (std::size_t c = 0; c < n; ++c)
      weighted_sum(output.channels[c], bands[c], bands[n + c], bands[2 * n + c], frames, gl, gm, gh);
    return;
  }
  // Gains go on before the shaver, so the shaver works on the scaled bands.
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t c = 0; c < n; ++c) scale(bands[b * n + c], frames, factors_[b]);
  }
  shaver_->process(PlanarBlock{bands.subspan(0, n), frames}, PlanarBlock{bands.subspan(n, n), frames},
                   PlanarBlock{bands.subspan(2 * n, n), frames});
  for (std::size_t c = 0; c < n; ++c) sum(output.channels[c], bands[c], bands[n + c], bands[2 * n + c], frames);
}

AudioBuffer Multiband::finish() {
  // Without a shaver, every tail channel holds zero frames.
  AudioBuffer tail{std::vector<std::vector<double>>(channels_), sample_rate_};
  if (shaver_) {
    for (auto& channel : tail.channels) channel.assign(shaver_->latency_frames(), 0.0);
    std::vector<double*> pointers;
    process(planar_view(tail.channels, pointers, 0, shaver_->latency_frames()));
    shaver_->reset();
  }
  // A new crossover built from the stored parameters replaces the filter state left by the last
  // block.
  crossover_ = Crossover(sample_rate_, channels_, params_.crossover_low_hz, params_.crossover_high_hz);
  return tail;
}

}  // namespace morva

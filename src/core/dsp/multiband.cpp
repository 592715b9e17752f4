#include "core/dsp/multiband.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/units.hpp"

namespace morva {
namespace {

double clamp_band_gain(double gain_db) {
  // A NaN gain would turn the band into NaN; a flat band is the safe reading.
  if (std::isnan(gain_db)) return 0.0;
  return std::clamp(gain_db, -kBandGainMaxDb, kBandGainMaxDb);
}

}  // namespace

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
  scratch_.assign(3 * channels_ * kChunkFrames, 0.0);
  band_pointers_.resize(3 * channels_);
  input_pointers_.resize(channels_);
}

void Multiband::process(PlanarBlock block) {
  assert(block.channels.size() == channels_);
  if (block.channels.size() != channels_) return;
  // Scratch pointers are set here rather than kept from construction: a copy owns its own scratch.
  for (std::size_t k = 0; k < band_pointers_.size(); ++k) band_pointers_[k] = scratch_.data() + k * kChunkFrames;
  for (std::size_t start = 0; start < block.frames; start += kChunkFrames) {
    process_chunk(block, start, std::min(kChunkFrames, block.frames - start));
  }
}

void Multiband::process_chunk(PlanarBlock block, std::size_t start, std::size_t frames) {
  const std::size_t n = channels_;
  double* const* low = band_pointers_.data();
  double* const* mid = low + n;
  double* const* high = mid + n;
  for (std::size_t c = 0; c < n; ++c) input_pointers_[c] = block.channels[c] + start;
  crossover_.split(PlanarBlock{std::span<double* const>(input_pointers_.data(), n), frames},
                   PlanarBlock{std::span<double* const>(low, n), frames},
                   PlanarBlock{std::span<double* const>(mid, n), frames},
                   PlanarBlock{std::span<double* const>(high, n), frames});
  if (!shaver_) {
    // Scale and sum in one pass: the same products added in the same order.
    const auto [gl, gm, gh] = factors_;
    for (std::size_t c = 0; c < n; ++c) {
      double* out = block.channels[c] + start;
      const double* l = low[c];
      const double* m = mid[c];
      const double* h = high[c];
      for (std::size_t i = 0; i < frames; ++i) out[i] = l[i] * gl + m[i] * gm + h[i] * gh;
    }
    return;
  }
  for (std::size_t b = 0; b < 3; ++b) {
    const double factor = factors_[b];
    for (std::size_t c = 0; c < n; ++c) {
      double* band = band_pointers_[b * n + c];
      for (std::size_t i = 0; i < frames; ++i) band[i] *= factor;
    }
  }
  shaver_->process(PlanarBlock{std::span<double* const>(low, n), frames},
                   PlanarBlock{std::span<double* const>(mid, n), frames},
                   PlanarBlock{std::span<double* const>(high, n), frames});
  for (std::size_t c = 0; c < n; ++c) {
    double* out = block.channels[c] + start;
    const double* l = low[c];
    const double* m = mid[c];
    const double* h = high[c];
    for (std::size_t i = 0; i < frames; ++i) out[i] = l[i] + m[i] + h[i];
  }
}

AudioBuffer Multiband::finish() {
  AudioBuffer tail{std::vector<std::vector<double>>(channels_), sample_rate_};
  if (shaver_) {
    for (auto& channel : tail.channels) channel.assign(shaver_->latency_frames(), 0.0);
    std::vector<double*> pointers;
    process(planar_view(tail.channels, pointers, 0, shaver_->latency_frames()));
    shaver_->reset();
  }
  crossover_ = Crossover(sample_rate_, channels_, params_.crossover_low_hz, params_.crossover_high_hz);
  return tail;
}

}  // namespace morva

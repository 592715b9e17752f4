#include "core/dsp/width.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/dsp/biquad_pair.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

// Mid power at or below this (about -80 dBFS) counts as no low-band signal: the gain holds.
constexpr double kLowBandPresentPower = 1e-8;
constexpr double kMsPerSecond = 1000.0;
constexpr std::size_t kStereo = 2;

enum Section : std::size_t { kLowA, kLowB, kHighA, kHighB };

// The chunk's low and high bands of both channels, then from the low band its mid and side and their
// smoothed powers. Each channel keeps its high band plus the low band's mid; the side is added once
// its gain is known.
struct FilterPass {
  double* left;
  double* right;
  double* side;
  double* mid_power;
  double* side_power;
  std::size_t frames;
  double alpha;  // the power smoothing coefficient
};

[[gnu::always_inline]] inline void split_mid_side(const FilterPass& pass, std::size_t k, double low_left,
                                                  double low_right, double high_left, double high_right, double& pm,
                                                  double& ps) {
  const double m = (low_left + low_right) / 2.0;
  const double s = (low_left - low_right) / 2.0;
  pm = flush_tiny(pm + pass.alpha * (m * m - pm));
  ps = flush_tiny(ps + pass.alpha * (s * s - ps));
  pass.left[k] = high_left + m;
  pass.right[k] = high_right + m;
  pass.side[k] = s;
  pass.mid_power[k] = pm;
  pass.side_power[k] = ps;
}

// Left and right in the two lanes of each section pair.
void filter_pass_sse2(std::array<Biquad, 4>& left, std::array<Biquad, 4>& right, FilterPass pass, double& mid_power,
                      double& side_power) {
  double pm = mid_power;
  double ps = side_power;
  BiquadPair low_a(left[kLowA], right[kLowA]);
  BiquadPair low_b(left[kLowB], right[kLowB]);
  BiquadPair high_a(left[kHighA], right[kHighA]);
  BiquadPair high_b(left[kHighB], right[kHighB]);
  for (std::size_t k = 0; k < pass.frames; ++k) {
    const BiquadLanes x{pass.left[k], pass.right[k]};
    const BiquadLanes low = low_b.step(low_a.step(x));
    const BiquadLanes high = high_b.step(high_a.step(x));
    split_mid_side(pass, k, low[0], low[1], high[0], high[1], pm, ps);
  }
  low_a.unpack(left[kLowA], right[kLowA]);
  low_b.unpack(left[kLowB], right[kLowB]);
  high_a.unpack(left[kHighA], right[kHighA]);
  high_b.unpack(left[kHighB], right[kHighB]);
  mid_power = pm;
  side_power = ps;
}

// The same steps, the low-pass and high-pass of both channels in the four lanes of one register.
[[gnu::target("avx")]] void filter_pass_avx(std::array<Biquad, 4>& left, std::array<Biquad, 4>& right, FilterPass pass,
                                            double& mid_power, double& side_power) {
  double pm = mid_power;
  double ps = side_power;
  BiquadQuad first, second;  // {low left, low right, high left, high right}
  first.pack(left[kLowA], right[kLowA], left[kHighA], right[kHighA]);
  second.pack(left[kLowB], right[kLowB], left[kHighB], right[kHighB]);
  // Two frames a turn: the states then rotate through the registers without moves or spills.
#pragma GCC unroll 2
  for (std::size_t k = 0; k < pass.frames; ++k) {
    BiquadQuadLanes a, y;
    first.step(BiquadQuadLanes{pass.left[k], pass.right[k], pass.left[k], pass.right[k]}, a);
    second.step(a, y);
    split_mid_side(pass, k, y[0], y[1], y[2], y[3], pm, ps);
  }
  first.unpack(left[kLowA], right[kLowA], left[kHighA], right[kHighA]);
  second.unpack(left[kLowB], right[kLowB], left[kHighB], right[kHighB]);
  mid_power = pm;
  side_power = ps;
}

}  // namespace

LowBandWidth::LowBandWidth(const WidthParams& params, double sample_rate, std::size_t channel_count)
    : params_(params), channels_(channel_count), stereo_(channel_count == kStereo) {
  if (stereo_) {
    const Biquad low = design_low_pass(params.cutoff_hz, sample_rate);
    const Biquad high = design_high_pass(params.cutoff_hz, sample_rate);
    filters_[0] = filters_[1] = std::array<Biquad, 4>{low, low, high, high};
    scratch_.assign(3 * kChunkFrames, 0.0);
  }
  const double smoothing_frames = params.smoothing_ms / kMsPerSecond * sample_rate;
  power_coefficient_ = one_pole_coefficient(smoothing_frames);
  release_coefficient_ = one_pole_coefficient(params.release_ms / kMsPerSecond * sample_rate);
  ramp_frames_ = std::max<std::uint64_t>(round_to_frames(smoothing_frames), 1);
  tracked_width_db_ = params.width_db;
}

void LowBandWidth::process(PlanarBlock block, SimdLevel level) {
  assert(block.channels.size() == channels_);
  if (!stereo_ || block.channels.size() != kStereo || block.frames == 0) return;
  level = std::min(level, widest_simd_level());
  for (std::size_t start = 0; start < block.frames; start += kChunkFrames) {
    process_chunk(block.channels[0] + start, block.channels[1] + start, std::min(kChunkFrames, block.frames - start),
                  level);
  }
}

void LowBandWidth::process_chunk(double* left, double* right, std::size_t frames, SimdLevel level) {
  double* side = scratch_.data();
  double* mid_power = side + kChunkFrames;
  double* side_power = mid_power + kChunkFrames;
  // In place of the side power come the measured width, the side gain and its factor: each pass reads
  // a frame's entry before it writes that frame's.
  double* measured_db = side_power;
  double* gains_db = side_power;
  double* factors = side_power;

  // First the filters and the power estimates, which do not depend on the gain.
  const FilterPass pass{left, right, side, mid_power, side_power, frames, power_coefficient_};
  if (level >= SimdLevel::avx) {
    filter_pass_avx(filters_[0], filters_[1], pass, mid_power_, side_power_);
  } else {
    filter_pass_sse2(filters_[0], filters_[1], pass, mid_power_, side_power_);
  }

  // Then the measured width of every frame with a low band, the gain frame by frame, its factors,
  // and the side they scale; a factor of 1 leaves the side exactly as it is. Each loop is free of the
  // others' branches and calls, and the state lives in locals through them, since the stores could
  // otherwise alias it.
  for (std::size_t k = 0; k < frames; ++k) {
    measured_db[k] = mid_power[k] > kLowBandPresentPower ? power_ratio_db(side_power[k], mid_power[k]) : 0.0;
  }

  const std::uint64_t ramp_frames = ramp_frames_;
  const double ramp = static_cast<double>(ramp_frames);
  const double release = release_coefficient_;
  const double width_db = params_.width_db;
  std::uint64_t warm_up = warm_up_;
  std::uint64_t ramp_position = ramp_position_;
  double ramp_start_db = ramp_start_db_;
  double tracked_db = tracked_width_db_;
  double gain_db = side_gain_db_;
  for (std::size_t k = 0; k < frames; ++k) {
    if (mid_power[k] > kLowBandPresentPower) {
      // The first frames of low-band signal only warm the power estimates up; the gain holds until
      // they are full, then a new ramp starts from the held gain.
      bool update = true;
      if (warm_up < ramp_frames) {
        ++warm_up;
        if (warm_up == ramp_frames) {
          ramp_start_db = gain_db;
          ramp_position = 0;
        } else {
          update = false;
        }
      }
      if (update) {
        // The tracker rises at once and falls with the release time.
        const double measured = measured_db[k];
        const double released = tracked_db + (measured - tracked_db) * release;
        tracked_db = tracked_db < measured ? measured : released;
        const double wanted = std::clamp(width_db - tracked_db, kWidthMaxCutDb, 0.0);
        const double wanted_db = std::isnan(wanted) ? 0.0 : wanted;  // a NaN target narrows nothing
        if (ramp_position < ramp_frames) {
          ++ramp_position;
          gain_db = ramp_position == ramp_frames
                        ? wanted_db
                        : ramp_start_db + (wanted_db - ramp_start_db) * static_cast<double>(ramp_position) / ramp;
        } else {
          gain_db = wanted_db;
        }
      }
    } else {
      warm_up = 0;
    }
    gains_db[k] = gain_db;
  }
  warm_up_ = warm_up;
  ramp_position_ = ramp_position;
  ramp_start_db_ = ramp_start_db;
  tracked_width_db_ = tracked_db;
  side_gain_db_ = gain_db;

  double cached_gain_db = cached_gain_db_;
  double cached_factor = cached_factor_;
  for (std::size_t k = 0; k < frames; ++k) {
    const double g = gains_db[k];
    if (g != 0.0 && g != cached_gain_db) {
      cached_gain_db = g;
      cached_factor = db_to_amplitude(g);
    }
    factors[k] = g != 0.0 ? cached_factor : 1.0;
  }
  cached_gain_db_ = cached_gain_db;
  cached_factor_ = cached_factor;

  for (std::size_t k = 0; k < frames; ++k) {
    const double shaped_side = side[k] * factors[k];
    left[k] = left[k] + shaped_side;
    right[k] = right[k] - shaped_side;
  }
}

}  // namespace morva

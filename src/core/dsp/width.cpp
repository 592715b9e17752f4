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

}  // namespace

LowBandWidth::LowBandWidth(const WidthParams& params, double sample_rate, std::size_t channel_count)
    : params_(params), channels_(channel_count), stereo_(channel_count == kStereo) {
  if (stereo_) {
    const Biquad low = design_low_pass(params.cutoff_hz, sample_rate);
    const Biquad high = design_high_pass(params.cutoff_hz, sample_rate);
    filters_[0] = filters_[1] = Cascades{low, low, high, high};
    scratch_.assign(3 * kChunkFrames, 0.0);
  }
  const double smoothing_frames = params.smoothing_ms / kMsPerSecond * sample_rate;
  power_coefficient_ = one_pole_coefficient(smoothing_frames);
  release_coefficient_ = one_pole_coefficient(params.release_ms / kMsPerSecond * sample_rate);
  ramp_frames_ = std::max<std::uint64_t>(round_to_frames(smoothing_frames), 1);
  tracked_width_db_ = params.width_db;
}

void LowBandWidth::process(PlanarBlock block) {
  assert(block.channels.size() == channels_);
  if (!stereo_ || block.channels.size() != kStereo || block.frames == 0) return;
  for (std::size_t start = 0; start < block.frames; start += kChunkFrames) {
    process_chunk(block.channels[0] + start, block.channels[1] + start, std::min(kChunkFrames, block.frames - start));
  }
}

void LowBandWidth::process_chunk(double* left, double* right, std::size_t frames) {
  double* side = scratch_.data();
  double* mid_power = side + kChunkFrames;
  double* side_power = mid_power + kChunkFrames;

  // First the filters and the power estimates, which do not depend on the gain. Each channel keeps
  // its high band plus the low band's mid; the side is added once its gain is known.
  {
    BiquadPair low_a(filters_[0].low_a, filters_[1].low_a);  // left and right in the two lanes
    BiquadPair low_b(filters_[0].low_b, filters_[1].low_b);
    BiquadPair high_a(filters_[0].high_a, filters_[1].high_a);
    BiquadPair high_b(filters_[0].high_b, filters_[1].high_b);
    const double alpha = power_coefficient_;
    double pm = mid_power_;
    double ps = side_power_;
    for (std::size_t k = 0; k < frames; ++k) {
      const BiquadLanes x{left[k], right[k]};
      const BiquadLanes low = low_b.step(low_a.step(x));
      const BiquadLanes high = high_b.step(high_a.step(x));
      const double m = (low[0] + low[1]) / 2.0;
      const double s = (low[0] - low[1]) / 2.0;
      pm = flush_tiny(pm + alpha * (m * m - pm));
      ps = flush_tiny(ps + alpha * (s * s - ps));
      left[k] = high[0] + m;
      right[k] = high[1] + m;
      side[k] = s;
      mid_power[k] = pm;
      side_power[k] = ps;
    }
    mid_power_ = pm;
    side_power_ = ps;
    low_a.unpack(filters_[0].low_a, filters_[1].low_a);
    low_b.unpack(filters_[0].low_b, filters_[1].low_b);
    high_a.unpack(filters_[0].high_a, filters_[1].high_a);
    high_b.unpack(filters_[0].high_b, filters_[1].high_b);
  }

  // Then the gain, frame by frame, and the side it scales.
  const double ramp = static_cast<double>(ramp_frames_);
  for (std::size_t k = 0; k < frames; ++k) {
    if (mid_power[k] > kLowBandPresentPower) {
      // The first frames of low-band signal only warm the power estimates up; the gain holds until
      // they are full, then a new ramp starts from the held gain.
      bool update = true;
      if (warm_up_ < ramp_frames_) {
        ++warm_up_;
        if (warm_up_ == ramp_frames_) {
          ramp_start_db_ = side_gain_db_;
          ramp_position_ = 0;
        } else {
          update = false;
        }
      }
      if (update) {
        const double measured_db = power_ratio_db(side_power[k], mid_power[k]);
        // The tracker rises at once and falls with the release time.
        if (tracked_width_db_ < measured_db) tracked_width_db_ = measured_db;
        else tracked_width_db_ = tracked_width_db_ + (measured_db - tracked_width_db_) * release_coefficient_;
        double wanted_db = std::clamp(params_.width_db - tracked_width_db_, kWidthMaxCutDb, 0.0);
        if (std::isnan(wanted_db)) wanted_db = 0.0;  // a NaN target narrows nothing
        if (ramp_position_ < ramp_frames_) {
          ++ramp_position_;
          side_gain_db_ = ramp_position_ == ramp_frames_
                              ? wanted_db
                              : ramp_start_db_ + (wanted_db - ramp_start_db_) * static_cast<double>(ramp_position_) / ramp;
        } else {
          side_gain_db_ = wanted_db;
        }
      }
    } else {
      warm_up_ = 0;
    }

    double shaped_side = side[k];
    if (side_gain_db_ != 0.0) {
      if (side_gain_db_ != cached_gain_db_) {
        cached_gain_db_ = side_gain_db_;
        cached_factor_ = db_to_amplitude(side_gain_db_);
      }
      shaped_side = side[k] * cached_factor_;
    }
    left[k] = left[k] + shaped_side;
    right[k] = right[k] - shaped_side;
  }
}

}  // namespace morva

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
  double* left = block.channels[0];
  double* right = block.channels[1];
  // Left and right run side by side in the two lanes of each pair.
  BiquadPair low_a(filters_[0].low_a, filters_[1].low_a);
  BiquadPair low_b(filters_[0].low_b, filters_[1].low_b);
  BiquadPair high_a(filters_[0].high_a, filters_[1].high_a);
  BiquadPair high_b(filters_[0].high_b, filters_[1].high_b);
  const double ramp = static_cast<double>(ramp_frames_);

  for (std::size_t k = 0; k < block.frames; ++k) {
    const BiquadLanes x{left[k], right[k]};
    const BiquadLanes low = low_b.step(low_a.step(x));
    const BiquadLanes high = high_b.step(high_a.step(x));
    const double mid = (low[0] + low[1]) / 2.0;
    const double side = (low[0] - low[1]) / 2.0;
    mid_power_ = flush_tiny(mid_power_ + power_coefficient_ * (mid * mid - mid_power_));
    side_power_ = flush_tiny(side_power_ + power_coefficient_ * (side * side - side_power_));

    if (mid_power_ > kLowBandPresentPower) {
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
        const double measured_db = power_ratio_db(side_power_, mid_power_);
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

    double shaped_side = side;
    if (side_gain_db_ != 0.0) {
      if (side_gain_db_ != cached_gain_db_) {
        cached_gain_db_ = side_gain_db_;
        cached_factor_ = db_to_amplitude(side_gain_db_);
      }
      shaped_side = side * cached_factor_;
    }
    left[k] = high[0] + mid + shaped_side;
    right[k] = high[1] + mid - shaped_side;
  }
  low_a.unpack(filters_[0].low_a, filters_[1].low_a);
  low_b.unpack(filters_[0].low_b, filters_[1].low_b);
  high_a.unpack(filters_[0].high_a, filters_[1].high_a);
  high_b.unpack(filters_[0].high_b, filters_[1].high_b);
}

}  // namespace morva

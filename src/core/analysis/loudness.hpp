#pragma once
// Loudness after ITU-R BS.1770: K-weighting, 400 ms gating blocks, gated integrated loudness,
// the momentary curve and an incremental meter that yields the very same blocks.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morva {

using Channels = std::vector<std::vector<double>>;

// One second-order stage of the K-weighting filter (a0 normalised to 1).
struct KStage {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  double process(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = std::fabs(y) < 1e-30 ? 0.0 : y;  // flushed; the output itself is y
    return y;
  }
};

// The K-weighting of one channel: the high shelf, then the high-pass.
struct KWeighting {
  KStage shelf;
  KStage high_pass;

  double process(double x) { return high_pass.process(shelf.process(x)); }
};

struct GatingLengths {
  std::uint64_t block_len = 0;  // 400 ms
  std::uint64_t hop_len = 0;    // a quarter block
};
GatingLengths gating_lengths(double sample_rate);

double channel_weight(std::size_t index, std::size_t channel_count);

KWeighting design_k_weighting(double sample_rate);
std::vector<double> k_weight(std::span<const double> samples, double sample_rate);
// Mean square of the K-weighted samples per gating block, one list per channel.
Channels block_powers(const Channels& channels, double sample_rate);
// Loudness of one block from the channels' powers at index `block`; minus infinity when silent.
double block_loudness(const Channels& powers, std::size_t block, std::size_t channel_count);
std::optional<double> gated_loudness(const Channels& powers, std::size_t channel_count);
std::optional<double> integrated_loudness(const Channels& channels, double sample_rate);
std::vector<std::optional<double>> momentary_curve(const Channels& channels, double sample_rate);

struct LoudnessMeter {
  std::vector<KWeighting> filters;
  Channels ring;    // squared K-weighted samples of the last block_len frames, circular
  Channels blocks;  // completed block powers per channel
  std::uint64_t block_len = 0;
  std::uint64_t hop_len = 0;
  std::uint64_t ring_pos = 0;
  std::uint64_t frames_fed = 0;
};

LoudnessMeter new_loudness_meter(double sample_rate, std::size_t channel_count);
// Feeds one frame: one sample per channel. Allocates only when a block completes.
void feed_loudness_meter(LoudnessMeter& meter, std::span<const double> frame);

}  // namespace morva

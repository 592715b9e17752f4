#pragma once
// Loudness after ITU-R BS.1770: K-weighting, 400 ms gating blocks, gated integrated loudness,
// the momentary curve and an incremental meter that yields the very same blocks.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/dsp/biquad.hpp"

namespace morva {

using Channels = std::vector<std::vector<double>>;

// Loudness is -0.691 + 10·log10 of the weighted mean square; nothing at or below -70 LUFS passes a gate.
inline constexpr double kLoudnessOffset = -0.691;
inline constexpr double kAbsoluteGateLufs = -70.0;

// The K-weighting of one channel: the high shelf, then the high-pass.
struct KWeighting {
  Biquad shelf;
  Biquad high_pass;

  double process(double x) { return high_pass.step(shelf.step(x)); }
};

struct GatingLengths {
  std::uint64_t block_len = 0;  // 400 ms
  std::uint64_t hop_len = 0;    // a quarter block
};
GatingLengths gating_lengths(double sample_rate);

double channel_weight(std::size_t index, std::size_t channel_count);
bool all_samples_finite(const Channels& channels);

KWeighting design_k_weighting(double sample_rate);
std::vector<double> k_weight(std::span<const double> samples, double sample_rate);
// Mean square of the K-weighted samples of every window [j·step, j·step + window) that ends within the first
// channel, one list per channel; each window's squares are summed in order.
Channels windowed_k_powers(const Channels& channels, double sample_rate, std::uint64_t window, std::uint64_t step);
// A window length and step for windowed_k_powers, in frames.
struct PowerWindows {
  std::uint64_t window = 0;
  std::uint64_t step = 0;
};
// windowed_k_powers for each of `windows` in turn, with the very same bits, or none when a sample of any
// channel is not finite; a pair of channels of equal length is read and K-weighted once for all of it.
std::optional<std::vector<Channels>> windowed_k_powers_if_finite(const Channels& channels, double sample_rate,
                                                                 std::span<const PowerWindows> windows);
// Mean square of the K-weighted samples per gating block, one list per channel.
Channels block_powers(const Channels& channels, double sample_rate);
// Loudness of one block from the channels' powers at index `block`; minus infinity when silent.
double block_loudness(const Channels& powers, std::size_t block, std::size_t channel_count);
std::optional<double> gated_loudness(const Channels& powers, std::size_t channel_count);
std::optional<double> integrated_loudness(const Channels& channels, double sample_rate);
// Working memory for measuring many stretches of one buffer without allocating for each.
struct LoudnessScratch {
  std::vector<double> squares[2];
  Channels powers;
};
// Integrated loudness of frames [start, start + frames) of every channel, filtered from a zero state:
// the loudness of that stretch as a buffer of its own.
std::optional<double> integrated_loudness_of_span(const Channels& channels, std::uint64_t start, std::uint64_t frames,
                                                  double sample_rate, LoudnessScratch& scratch);
std::vector<std::optional<double>> momentary_curve(const Channels& channels, double sample_rate);

// The integrated loudness of a pair of channels written front to back while it is measured, with the bits
// of integrated_loudness over the whole: `advance` takes frames [0, written) as final, `finish` the rest.
// The channels' storage must stay where it is until `finish`. Meant for a stage's output, measured a block
// behind the stage on another thread.
class PairLoudnessAlongside {
 public:
  PairLoudnessAlongside(const double* left, const double* right, std::uint64_t frames, double sample_rate);
  ~PairLoudnessAlongside();
  PairLoudnessAlongside(const PairLoudnessAlongside&) = delete;
  PairLoudnessAlongside& operator=(const PairLoudnessAlongside&) = delete;

  void advance(std::uint64_t written);
  std::optional<double> finish();

 private:
  struct Squares;
  std::uint64_t frames_;
  std::unique_ptr<Squares> squares_;
};

struct LoudnessMeter {
  std::vector<KWeighting> filters;
  // The running sums of squared K-weighted samples of the blocks still open, per channel: block j sums in
  // slot j mod the slot count, from 0 at its first frame, one frame after the other, as block_powers does.
  Channels open;
  Channels blocks;  // completed block powers per channel
  std::uint64_t block_len = 0;
  std::uint64_t hop_len = 0;
  std::uint64_t frames_fed = 0;
  std::uint64_t until_open = 0;   // frames still to feed before the frame that opens the next block
  std::uint64_t until_block = 0;  // frames still to feed before the next block completes
  std::size_t opening_slot = 0;
  std::size_t completing_slot = 0;
  Channels squares;  // a run's squares per channel, working memory
};

LoudnessMeter new_loudness_meter(double sample_rate, std::size_t channel_count);
// Feeds `frames` frames, channel c's from channels[c]: the blocks are those of as many frames fed one by one.
// Allocates only when a block completes.
void feed_loudness_meter(LoudnessMeter& meter, std::span<const double* const> channels, std::size_t frames);

}  // namespace morva

#include "core/analysis/loudness.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <stdexcept>

#include "core/dsp/biquad_pair.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

constexpr double kRelativeGateLu = -10.0;
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// The K-weighting's two stages by their design figures, derived as libebur128 derives them: the high
// shelf's centre f0, gain G and Q, the high-pass's f0 and Q. Each stage is a bilinear design with
// K = tan(π·f0 / fs), so π·f0 is the figure the design divides by the rate.
namespace k_weighting {

constexpr double kShelfF0Hz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
// Vb, the weight of the shelf's K/Q term, is Vh raised to this power: the figure libebur128 fits to the
// filter BS.1770 tabulates at 48 kHz.
constexpr double kShelfVbExponent = 0.4996667741545416;
constexpr double kHighPassF0Hz = 38.13547087602444;
constexpr double kHighPassQ = 0.5003270373238773;

// GCC evaluates these at compile time, correctly rounded.
constexpr double kShelfWarp = std::numbers::pi * kShelfF0Hz;
constexpr double kShelfVh = std::pow(10.0, kShelfGainDb / 20.0);
constexpr double kShelfVb = std::pow(kShelfVh, kShelfVbExponent);
constexpr double kHighPassWarp = std::numbers::pi * kHighPassF0Hz;

// The meter's figures are these numbers exactly, to the last bit: a derivation that drifted by one ulp
// would move every loudness the program reports.
static_assert(kShelfWarp == 5284.078578647628);
static_assert(kShelfVh == 1.5848647011308556);
static_assert(kShelfVb == 1.2587209302325617);
static_assert(kHighPassWarp == 119.8061151453059);

}  // namespace k_weighting

double loudness_of_power(double z) { return z > 0.0 ? 10.0 * std::log10(z) + kLoudnessOffset : kMinusInfinity; }

// Weighted sum over channels of each channel's mean power over the chosen blocks.
double weighted_mean_power(const Channels& powers, const std::vector<std::size_t>& chosen, std::size_t channel_count) {
  double z = 0.0;
  const double count = static_cast<double>(chosen.size());
  for (std::size_t c = 0; c < powers.size(); ++c) {
    double sum = 0.0;
    for (std::size_t j : chosen) sum += powers[c].at(j);
    z += channel_weight(c, channel_count) * (sum / count);
  }
  return z;
}

}  // namespace

bool all_samples_finite(const Channels& channels) {
  for (const auto& channel : channels) {
    for (double v : channel) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

GatingLengths gating_lengths(double sample_rate) {
  const std::uint64_t block = round_to_frames(sample_rate * 400.0 / 1000.0);
  return {block, round_to_frames(static_cast<double>(block) * 0.25)};
}

double channel_weight(std::size_t index, std::size_t channel_count) {
  if (channel_count < 5) return 1.0;
  if (index == 3) return 0.0;
  if (index == 4 || index == 5) return 1.41;
  return 1.0;
}

KWeighting design_k_weighting(double fs) {
  using namespace k_weighting;
  KWeighting k;
  {
    const double K = std::tan(kShelfWarp / fs);
    const double Q = kShelfQ;
    const double Vh = kShelfVh;
    const double Vb = kShelfVb;
    const double a0 = 1.0 + K / Q + K * K;
    k.shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
    k.shelf.b1 = 2.0 * (K * K - Vh) / a0;
    k.shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
    k.shelf.a1 = 2.0 * (K * K - 1.0) / a0;
    k.shelf.a2 = (1.0 - K / Q + K * K) / a0;
  }
  {
    const double K = std::tan(kHighPassWarp / fs);
    const double Q = kHighPassQ;
    const double a0 = 1.0 + K / Q + K * K;
    k.high_pass.b0 = 1.0;
    k.high_pass.b1 = -2.0;
    k.high_pass.b2 = 1.0;
    k.high_pass.a1 = 2.0 * (K * K - 1.0) / a0;
    k.high_pass.a2 = (1.0 - K / Q + K * K) / a0;
  }
  return k;
}

std::vector<double> k_weight(std::span<const double> samples, double sample_rate) {
  KWeighting filter = design_k_weighting(sample_rate);
  std::vector<double> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = filter.process(samples[i]);
  return out;
}

namespace {

// Squares of the K-weighted samples, produced a chunk at a time so that a long track never needs a filtered
// copy of itself: the chunk holds the frames from the start of the next block onward.
class SquaresWindow {
 public:
  SquaresWindow(std::uint64_t block_len, std::uint64_t hop_len)
      : block_len_(block_len), hop_len_(hop_len), capacity_(block_len + kHopsPerChunk * hop_len) {}

  // Runs `blocks` blocks over `samples` (filtered from the start), writing each block's power to `out`.
  template <std::size_t N>
  void run(const double* const* samples, KWeighting* filters, std::vector<double>* const* out, std::uint64_t blocks,
           std::vector<double>* scratch) {
    const std::uint64_t needed = blocks > 0 ? (blocks - 1) * hop_len_ + block_len_ : 0;
    const std::uint64_t capacity = capacity_;
    for (std::size_t c = 0; c < N; ++c) scratch[c].resize(capacity);
    std::uint64_t base = 0;    // frame held at index 0
    std::uint64_t filled = 0;  // frames held
    std::uint64_t next = 0;    // next block to complete
    const double divisor = static_cast<double>(block_len_);
    while (next < blocks) {
      const std::uint64_t upto = std::min(needed, base + capacity);
      if constexpr (N == 2) {
        // Two channels in the two lanes of one vector: the same operations, in the same order, per lane.
        BiquadPair shelf(filters[0].shelf, filters[1].shelf);
        BiquadPair high_pass(filters[0].high_pass, filters[1].high_pass);
        const double* in0 = samples[0];
        const double* in1 = samples[1];
        double* out0 = scratch[0].data();
        double* out1 = scratch[1].data();
        for (std::uint64_t f = base + filled; f < upto; ++f) {
          const BiquadLanes y = high_pass.step(shelf.step(BiquadLanes{in0[f], in1[f]}));
          out0[f - base] = y[0] * y[0];
          out1[f - base] = y[1] * y[1];
        }
        shelf.unpack(filters[0].shelf, filters[1].shelf);
        high_pass.unpack(filters[0].high_pass, filters[1].high_pass);
      } else {
        for (std::uint64_t f = base + filled; f < upto; ++f) {
          for (std::size_t c = 0; c < N; ++c) {
            const double y = filters[c].process(samples[c][f]);
            scratch[c][f - base] = y * y;
          }
        }
      }
      filled = upto - base;
      // Every block that now lies inside the held frames, four at a time: each block's sum still runs over
      // its own squares in order, the four sums merely share the loop.
      while (next + 4 <= blocks && (next + 3) * hop_len_ + block_len_ <= upto) {
        for (std::size_t c = 0; c < N; ++c) {
          const double* s = scratch[c].data() + (next * hop_len_ - base);
          const std::uint64_t h = hop_len_;
          double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
          for (std::uint64_t k = 0; k < block_len_; ++k) {
            s0 += s[k];
            s1 += s[k + h];
            s2 += s[k + 2 * h];
            s3 += s[k + 3 * h];
          }
          (*out[c])[next] = s0 / divisor;
          (*out[c])[next + 1] = s1 / divisor;
          (*out[c])[next + 2] = s2 / divisor;
          (*out[c])[next + 3] = s3 / divisor;
        }
        next += 4;
      }
      while (next < blocks && next * hop_len_ + block_len_ <= upto) {
        for (std::size_t c = 0; c < N; ++c) {
          const double* s = scratch[c].data() + (next * hop_len_ - base);
          double sum = 0.0;
          for (std::uint64_t k = 0; k < block_len_; ++k) sum += s[k];
          (*out[c])[next] = sum / divisor;
        }
        ++next;
      }
      // Keep the frames from the next block's start.
      const std::uint64_t keep_from = std::min(next * hop_len_, upto);
      const std::uint64_t shift = keep_from - base;
      for (std::size_t c = 0; c < N; ++c) {
        std::copy(scratch[c].begin() + static_cast<std::ptrdiff_t>(shift),
                  scratch[c].begin() + static_cast<std::ptrdiff_t>(filled), scratch[c].begin());
      }
      base = keep_from;
      filled -= shift;
    }
  }

 private:
  static constexpr std::uint64_t kHopsPerChunk = 32;
  std::uint64_t block_len_;
  std::uint64_t hop_len_;
  std::uint64_t capacity_;
};

}  // namespace

namespace {

// K-weighted window powers of frames [start, start + frames) of every channel into `powers`, with the
// caller's scratch for the squares.
void k_powers_of_span(const Channels& channels, std::uint64_t start, std::uint64_t frames, double sample_rate,
                      std::uint64_t window, std::uint64_t step, Channels& powers, std::vector<double>* scratch) {
  powers.resize(channels.size());
  for (auto& list : powers) list.clear();
  if (channels.empty() || step == 0 || window == 0) return;
  const std::uint64_t count = frames >= window ? (frames - window) / step + 1 : 0;
  if (count == 0) return;
  for (const auto& channel : channels) {
    if (channel.size() < start + frames)
      throw std::logic_error("K-weighted powers: a channel is shorter than the first");
  }
  SquaresWindow squares(window, step);
  std::size_t c = 0;
  for (; c + 2 <= channels.size(); c += 2) {
    const double* in[2] = {channels[c].data() + start, channels[c + 1].data() + start};
    KWeighting filters[2] = {design_k_weighting(sample_rate), design_k_weighting(sample_rate)};
    powers[c].resize(count);
    powers[c + 1].resize(count);
    std::vector<double>* out[2] = {&powers[c], &powers[c + 1]};
    squares.run<2>(in, filters, out, count, scratch);
  }
  if (c < channels.size()) {
    const double* in[1] = {channels[c].data() + start};
    KWeighting filters[1] = {design_k_weighting(sample_rate)};
    powers[c].resize(count);
    std::vector<double>* out[1] = {&powers[c]};
    squares.run<1>(in, filters, out, count, scratch);
  }
}

}  // namespace

Channels windowed_k_powers(const Channels& channels, double sample_rate, std::uint64_t window, std::uint64_t step) {
  Channels powers(channels.size());
  std::vector<double> scratch[2];
  const std::uint64_t frames = channels.empty() ? 0 : channels.front().size();
  k_powers_of_span(channels, 0, frames, sample_rate, window, step, powers, scratch);
  return powers;
}

namespace {

// Windows summed together, each over its own squares in order: independent sums that share one loop.
constexpr std::size_t kWindowsAtOnce = 4;

}  // namespace

// Named, not anonymous: the pair measured alongside keeps one.
namespace loudness_detail {

// The squared K-weighted samples of a pair of channels, one register of two lanes per frame, in a ring
// that holds every frame a window still to be summed needs; frame f sits at f mod the ring's length.
// One K-weighting pass feeds the windows of every length asked for.
class PairedSquares {
 public:
  struct Windows {
    std::uint64_t window = 0;
    std::uint64_t step = 0;
    std::uint64_t count = 0;
    std::uint64_t next = 0;  // first window not yet summed
    Channels* powers = nullptr;
  };

  PairedSquares(const Channels& channels, double sample_rate, std::vector<Windows>& windows)
      : PairedSquares(channels[0].data(), channels[1].data(), sample_rate, windows) {}

  PairedSquares(const double* left, const double* right, double sample_rate, std::vector<Windows>& windows)
      : in0_(left), in1_(right), windows_(windows) {
    const KWeighting filter = design_k_weighting(sample_rate);
    shelf_ = BiquadPair(filter.shelf, filter.shelf);
    high_pass_ = BiquadPair(filter.high_pass, filter.high_pass);
    std::uint64_t smallest_step = 0;
    std::uint64_t held = 0;
    for (const Windows& w : windows_) {
      if (w.count == 0) continue;
      needed_ = std::max(needed_, (w.count - 1) * w.step + w.window);
      // The frames of as many windows as are summed together (no more than the windows need).
      held = std::max(held, (std::min<std::uint64_t>(w.count, kWindowsAtOnce) - 1) * w.step + w.window);
      smallest_step = smallest_step == 0 ? w.step : std::min(smallest_step, w.step);
    }
    advance_ = smallest_step > needed_ / kStepsPerPass ? needed_ : kStepsPerPass * smallest_step;
    // Every window not yet summed starts within `held` frames before the last filtered one, and a pass
    // filters `advance_` more: a ring of both never overwrites a frame still needed.
    length_ = std::min(needed_, held + advance_);
    ring_.resize(length_);
  }

  // False as soon as the filtered frames hold a sample that is not finite.
  bool run() { return run_to(needed_); }

  // Filters the frames before `available` (those the windows need) and sums every window they complete;
  // false as soon as the filtered frames hold a sample that is not finite. Called again with more frames
  // it goes on where it stopped, with the bits of one run over all of them.
  bool run_to(std::uint64_t available) {
    const std::uint64_t end = std::min(needed_, available);
    while (finite_ && filtered_ < end) {
      const std::uint64_t upto = std::min(end, filtered_ + advance_);
      finite_ = filter(filtered_, upto);
      filtered_ = upto;
      for (Windows& w : windows_) sum_complete(w, upto);
    }
    return finite_;
  }

  // Whether the frames after those the windows need, up to `frames`, are all finite: run() never looks at them.
  bool tail_finite(std::uint64_t frames) const {
    for (const double* channel : {in0_, in1_}) {
      for (std::uint64_t f = needed_; f < frames; ++f) {
        if (!std::isfinite(channel[f])) return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kStepsPerPass = 32;

  // Frames [first, last) into the ring, a stretch between wraps at a time; false when one of their
  // samples is not finite (x - x is then not a number).
  bool filter(std::uint64_t first, std::uint64_t last) {
    using Mask = decltype(BiquadLanes{} < BiquadLanes{});
    Mask not_finite = {};
    while (first < last) {
      const std::uint64_t at = first % length_;
      const std::uint64_t end = std::min(last, first + (length_ - at));
      BiquadLanes* out = ring_.data() + at;
      for (std::uint64_t f = first; f < end; ++f) {
        const BiquadLanes x{in0_[f], in1_[f]};
        const BiquadLanes difference = x - x;
        not_finite |= difference != difference;
        const BiquadLanes y = high_pass_.step(shelf_.step(x));
        out[f - first] = y * y;
      }
      first = end;
    }
    return (not_finite[0] | not_finite[1]) == 0;
  }

  // Sums every window of `w` whose frames have all been filtered by `upto`, kWindowsAtOnce at a time
  // while more than that remain.
  void sum_complete(Windows& w, std::uint64_t upto) {
    while (w.next + kWindowsAtOnce <= w.count && (w.next + kWindowsAtOnce - 1) * w.step + w.window <= upto) {
      sum_windows<kWindowsAtOnce>(w);
      w.next += kWindowsAtOnce;
    }
    while (w.next + kWindowsAtOnce > w.count && w.next < w.count && w.next * w.step + w.window <= upto) {
      sum_windows<1>(w);
      ++w.next;
    }
  }

  // Windows next .. next + Count - 1 of `w`: each adds its squares in frame order, in its own accumulator,
  // run by run between the points where one of them wraps around the ring.
  template <std::size_t Count>
  void sum_windows(Windows& w) {
    BiquadLanes sums[Count] = {};
    std::uint64_t at[Count];
    for (std::size_t b = 0; b < Count; ++b) at[b] = ((w.next + b) * w.step) % length_;
    const BiquadLanes* ring = ring_.data();
    for (std::uint64_t k = 0; k < w.window;) {
      std::uint64_t run = w.window - k;
      for (std::size_t b = 0; b < Count; ++b) run = std::min(run, length_ - at[b]);
      for (std::uint64_t i = 0; i < run; ++i) {
#pragma GCC unroll 4
        for (std::size_t b = 0; b < Count; ++b) sums[b] += ring[at[b] + i];
      }
      for (std::size_t b = 0; b < Count; ++b) at[b] = at[b] + run == length_ ? 0 : at[b] + run;
      k += run;
    }
    const double divisor = static_cast<double>(w.window);
    for (std::size_t b = 0; b < Count; ++b) {
      (*w.powers)[0][w.next + b] = sums[b][0] / divisor;
      (*w.powers)[1][w.next + b] = sums[b][1] / divisor;
    }
  }

  const double* in0_;
  const double* in1_;
  std::vector<Windows>& windows_;
  BiquadPair shelf_{Biquad{}, Biquad{}};
  BiquadPair high_pass_{Biquad{}, Biquad{}};
  std::uint64_t needed_ = 0;
  std::uint64_t filtered_ = 0;
  bool finite_ = true;
  std::uint64_t advance_ = 0;
  std::uint64_t length_ = 0;
  std::vector<BiquadLanes> ring_;
};

}  // namespace loudness_detail

using loudness_detail::PairedSquares;

std::optional<std::vector<Channels>> windowed_k_powers_if_finite(const Channels& channels, double sample_rate,
                                                                 std::span<const PowerWindows> windows) {
  std::vector<Channels> powers;
  powers.reserve(windows.size());
  if (channels.size() != 2 || channels[0].size() != channels[1].size()) {
    if (!all_samples_finite(channels)) return std::nullopt;
    for (const PowerWindows& w : windows) powers.push_back(windowed_k_powers(channels, sample_rate, w.window, w.step));
    return powers;
  }
  const std::uint64_t frames = channels[0].size();
  std::vector<PairedSquares::Windows> pending;
  for (const PowerWindows& w : windows) {
    // As many windows as windowed_k_powers gives: none without a length and a step.
    const std::uint64_t count =
        w.step == 0 || w.window == 0 || frames < w.window ? 0 : (frames - w.window) / w.step + 1;
    powers.emplace_back(2, std::vector<double>(count));
    pending.push_back({w.window, w.step, count, 0, nullptr});
  }
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i].powers = &powers[i];
  PairedSquares squares(channels, sample_rate, pending);
  if (!squares.run()) return std::nullopt;
  if (!squares.tail_finite(frames)) return std::nullopt;
  return powers;
}

std::optional<double> integrated_loudness_of_span(const Channels& channels, std::uint64_t start, std::uint64_t frames,
                                                  double sample_rate, LoudnessScratch& scratch) {
  if (channels.empty()) return std::nullopt;
  for (const auto& channel : channels) {
    for (std::uint64_t i = start; i < start + frames; ++i) {
      if (!std::isfinite(channel[i])) return std::nullopt;
    }
  }
  const auto [block_len, hop_len] = gating_lengths(sample_rate);
  k_powers_of_span(channels, start, frames, sample_rate, block_len, hop_len, scratch.powers, scratch.squares);
  return gated_loudness(scratch.powers, channels.size());
}

Channels block_powers(const Channels& channels, double sample_rate) {
  const auto [block_len, hop_len] = gating_lengths(sample_rate);
  return windowed_k_powers(channels, sample_rate, block_len, hop_len);
}

double block_loudness(const Channels& powers, std::size_t block, std::size_t channel_count) {
  double z = 0.0;
  for (std::size_t c = 0; c < powers.size(); ++c) z += channel_weight(c, channel_count) * powers[c].at(block);
  return loudness_of_power(z);
}

std::optional<double> gated_loudness(const Channels& powers, std::size_t channel_count) {
  if (powers.empty() || powers.front().empty()) return std::nullopt;
  const std::size_t blocks = powers.front().size();
  // A non-finite sample leaves a NaN filter state behind it; every later block would fail the
  // gates silently and the result would describe only the audio before it.
  for (const auto& channel : powers) {
    for (std::size_t j = 0; j < blocks && j < channel.size(); ++j) {
      if (std::isnan(channel[j])) return std::nullopt;
    }
  }
  std::vector<double> loudness(blocks);
  std::vector<std::size_t> kept;
  kept.reserve(blocks);
  for (std::size_t j = 0; j < blocks; ++j) {
    loudness[j] = block_loudness(powers, j, channel_count);
    if (loudness[j] > kAbsoluteGateLufs) kept.push_back(j);
  }
  if (kept.empty()) return std::nullopt;
  const double z_abs = weighted_mean_power(powers, kept, channel_count);
  const double threshold = z_abs > 0.0 ? 10.0 * std::log10(z_abs) + kLoudnessOffset + kRelativeGateLu : kMinusInfinity;
  std::vector<std::size_t> relative;
  relative.reserve(kept.size());
  for (std::size_t j : kept) {
    if (loudness[j] > threshold) relative.push_back(j);
  }
  if (relative.empty()) return std::nullopt;
  const double level = loudness_of_power(weighted_mean_power(powers, relative, channel_count));
  if (!std::isfinite(level)) return std::nullopt;
  return level;
}

std::optional<double> integrated_loudness(const Channels& channels, double sample_rate) {
  if (channels.empty()) return std::nullopt;
  if (!all_samples_finite(channels)) return std::nullopt;
  return gated_loudness(block_powers(channels, sample_rate), channels.size());
}

struct PairLoudnessAlongside::Squares {
  Squares(const double* left, const double* right, std::uint64_t frames, double sample_rate) {
    const auto [block_len, hop_len] = gating_lengths(sample_rate);
    // As many blocks as block_powers gives.
    const std::uint64_t count = frames < block_len ? 0 : (frames - block_len) / hop_len + 1;
    powers.assign(2, std::vector<double>(count));
    windows.push_back({block_len, hop_len, count, 0, &powers});
    squares.emplace(left, right, sample_rate, windows);
  }

  Channels powers;
  std::vector<PairedSquares::Windows> windows;
  std::optional<PairedSquares> squares;
};

PairLoudnessAlongside::PairLoudnessAlongside(const double* left, const double* right, std::uint64_t frames,
                                             double sample_rate)
    : frames_(frames), squares_(std::make_unique<Squares>(left, right, frames, sample_rate)) {}

PairLoudnessAlongside::~PairLoudnessAlongside() = default;

void PairLoudnessAlongside::advance(std::uint64_t written) { squares_->squares->run_to(std::min(written, frames_)); }

std::optional<double> PairLoudnessAlongside::finish() {
  if (!squares_->squares->run_to(frames_)) return std::nullopt;
  if (!squares_->squares->tail_finite(frames_)) return std::nullopt;
  return gated_loudness(squares_->powers, 2);
}

std::vector<std::optional<double>> momentary_curve(const Channels& channels, double sample_rate) {
  const auto [block_len, hop_len] = gating_lengths(sample_rate);
  if (channels.empty() || hop_len == 0) return {};
  const std::uint64_t frames = channels.front().size();
  for (const auto& channel : channels) {
    if (channel.size() != frames) return {};
  }
  const Channels powers = block_powers(channels, sample_rate);
  const std::uint64_t points = (frames + hop_len - 1) / hop_len;
  std::vector<std::optional<double>> curve(points);
  for (std::uint64_t i = 0; i < points; ++i) {
    const std::uint64_t end = (i + 1) * hop_len;
    if (end < block_len) continue;
    const std::uint64_t j = (end - block_len) / hop_len;
    bool present = true;
    for (const auto& channel : powers) present = present && j < channel.size();
    if (!present) continue;
    const double level = block_loudness(powers, j, channels.size());
    if (level > kAbsoluteGateLufs) curve[i] = level;
  }
  return curve;
}

namespace {

// The meter's frames go through in runs of at most this many, each channel's squares held meanwhile.
constexpr std::size_t kMeterRun = 1024;

// Where the meter's blocks stand: the same for every channel.
struct MeterCounters {
  std::uint64_t until_open = 0;
  std::uint64_t until_block = 0;
  std::size_t opening_slot = 0;
  std::size_t completing_slot = 0;
};

// Adds each of a run's squares, in order, to every slot.
void add_to_slots(double* sums, std::size_t slots, const double* squares, std::size_t n) {
  if (slots == 4) {
    double s0 = sums[0];
    double s1 = sums[1];
    double s2 = sums[2];
    double s3 = sums[3];
    for (std::size_t i = 0; i < n; ++i) {
      const double square = squares[i];
      s0 += square;
      s1 += square;
      s2 += square;
      s3 += square;
    }
    sums[0] = s0;
    sums[1] = s1;
    sums[2] = s2;
    sums[3] = s3;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < slots; ++k) sums[k] += squares[i];
  }
}

// One channel's squares of a run into its open blocks, completing those the run ends; the counters after the
// run. Every slot takes every square: a slot between blocks gathers nothing that counts, since a block's
// first frame starts its slot from 0.
MeterCounters gather_squares(const LoudnessMeter& meter, std::vector<double>& sums, std::vector<double>& blocks,
                             const double* squares, std::size_t n, MeterCounters at) {
  const std::size_t slots = sums.size();
  const double divisor = static_cast<double>(meter.block_len);
  std::size_t done = 0;
  while (done < n) {
    if (at.until_open == 0) {
      sums[at.opening_slot] = 0.0;
      at.until_open = meter.hop_len;
      if (++at.opening_slot == slots) at.opening_slot = 0;
    }
    const auto run = static_cast<std::size_t>(
        std::min<std::uint64_t>(n - done, std::min(at.until_open, at.until_block)));
    add_to_slots(sums.data(), slots, squares + done, run);
    done += run;
    at.until_open -= run;
    at.until_block -= run;
    if (at.until_block == 0) {
      blocks.push_back(sums[at.completing_slot] / divisor);
      at.until_block = meter.hop_len;
      if (++at.completing_slot == slots) at.completing_slot = 0;
    }
  }
  return at;
}

}  // namespace

LoudnessMeter new_loudness_meter(double sample_rate, std::size_t channel_count) {
  LoudnessMeter meter;
  const auto [block_len, hop_len] = gating_lengths(sample_rate);
  meter.block_len = block_len;
  meter.hop_len = hop_len;
  meter.filters.assign(channel_count, design_k_weighting(sample_rate));
  // At most this many blocks hold any one frame.
  const std::uint64_t slots = hop_len == 0 ? 0 : (block_len + hop_len - 1) / hop_len;
  meter.open.assign(channel_count, std::vector<double>(static_cast<std::size_t>(slots), 0.0));
  meter.blocks.assign(channel_count, {});
  meter.until_block = block_len;
  meter.squares.assign(channel_count, std::vector<double>(kMeterRun));
  return meter;
}

void feed_loudness_meter(LoudnessMeter& meter, std::span<const double* const> channels, std::size_t frames) {
  assert(channels.size() == meter.filters.size());
  if (meter.block_len == 0 || meter.hop_len == 0) return;
  MeterCounters after{meter.until_open, meter.until_block, meter.opening_slot, meter.completing_slot};
  for (std::size_t first = 0; first < frames; first += kMeterRun) {
    const std::size_t n = std::min(kMeterRun, frames - first);
    // The K-weighting, a pair of channels in the lanes of one register, its states held locally for the run.
    std::size_t c = 0;
    for (; c + 2 <= channels.size(); c += 2) {
      KWeighting& a = meter.filters[c];
      KWeighting& b = meter.filters[c + 1];
      BiquadPair shelf(a.shelf, b.shelf);
      BiquadPair high_pass(a.high_pass, b.high_pass);
      const double* in0 = channels[c] + first;
      const double* in1 = channels[c + 1] + first;
      double* out0 = meter.squares[c].data();
      double* out1 = meter.squares[c + 1].data();
      for (std::size_t i = 0; i < n; ++i) {
        const BiquadLanes y = high_pass.step(shelf.step(BiquadLanes{in0[i], in1[i]}));
        const BiquadLanes square = y * y;
        out0[i] = square[0];
        out1[i] = square[1];
      }
      shelf.unpack(a.shelf, b.shelf);
      high_pass.unpack(a.high_pass, b.high_pass);
    }
    for (; c < channels.size(); ++c) {
      KWeighting filter = meter.filters[c];
      const double* in = channels[c] + first;
      double* out = meter.squares[c].data();
      for (std::size_t i = 0; i < n; ++i) {
        const double y = filter.process(in[i]);
        out[i] = y * y;
      }
      meter.filters[c] = filter;
    }
    const MeterCounters from = after;
    for (std::size_t k = 0; k < channels.size(); ++k) {
      after = gather_squares(meter, meter.open[k], meter.blocks[k], meter.squares[k].data(), n, from);
    }
  }
  meter.until_open = after.until_open;
  meter.until_block = after.until_block;
  meter.opening_slot = after.opening_slot;
  meter.completing_slot = after.completing_slot;
  meter.frames_fed += frames;
}

}  // namespace morva

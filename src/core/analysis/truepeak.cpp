#include "core/analysis/truepeak.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include "core/units.hpp"

namespace morva {
namespace {

// The interpolator for sample j reads x[j - 23] .. x[j + 24].
constexpr std::size_t kTapsBefore = kInterpolatorTaps / 2 - 1;
constexpr std::size_t kTapsAfter = kInterpolatorTaps - 1 - kTapsBefore;
constexpr double kMaxOversampledRate = 96000.0;
constexpr double kMaxFourPhaseRate = 48000.0;
constexpr double kSincCentre = 1e-12;
constexpr double kMinTapSum = 1e-12;

// GCC's predictive commoning would carry the overlapping sample loads of one tap over to later taps
// through the stack, spilling the accumulators and losing a third of the speed.
#if defined(__GNUC__) && !defined(__clang__)
#define MORVA_KEEP_LOADS_IN_PLACE [[gnu::optimize("no-predictive-commoning")]]
#else
#define MORVA_KEEP_LOADS_IN_PLACE
#endif

// Two adjacent output samples, computed side by side.
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t PairMask __attribute__((vector_size(16)));

Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Pair pair_abs(Pair v) {
  const PairMask magnitude = {0x7fffffffffffffff, 0x7fffffffffffffff};
  return reinterpret_cast<Pair>(reinterpret_cast<PairMask>(v) & magnitude);
}

// Per lane: `candidate` where it is strictly greater, else `peak` (a not-a-number never wins).
Pair raise_pair(Pair peak, Pair candidate) {
  const PairMask greater = candidate > peak;
  return reinterpret_cast<Pair>((reinterpret_cast<PairMask>(candidate) & greater) |
                                (reinterpret_cast<PairMask>(peak) & ~greater));
}

double raise(double peak, double candidate) { return candidate > peak ? candidate : peak; }

// 1 when the channel is not oversampled at all.
std::size_t phase_count_for(double sample_rate, std::size_t samples) {
  if (samples < kInterpolatorTaps || !(sample_rate <= kMaxOversampledRate)) return 1;
  return sample_rate <= kMaxFourPhaseRate ? 4 : 2;
}

double sample_peak(std::span<const double> samples) {
  double peak = 0.0;
  for (double v : samples) peak = raise(peak, std::fabs(v));
  return peak;
}

// The taps of the interpolated phases 1 .. P-1, each tap broadcast to both lanes, laid out tap-major:
// entry i * (P - 1) + (p - 1).
struct Interpolator {
  std::size_t phases = 1;
  OversamplingTaps taps;
  std::vector<Pair> broadcast;

  explicit Interpolator(std::size_t phase_count) : phases(phase_count), taps(oversampling_taps(phase_count)) {
    broadcast.resize(kInterpolatorTaps * (phases - 1));
    for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
      for (std::size_t p = 1; p < phases; ++p) {
        const double t = taps[p][i];
        broadcast[i * (phases - 1) + p - 1] = Pair{t, t};
      }
    }
  }
};

// Phase taps at sample j, treating samples outside the channel as zero: the terms that would read
// them are left out, which gives the same sum as adding zeros.
double interpolate_at(std::span<const double> x, const std::array<double, kInterpolatorTaps>& tap, std::size_t j) {
  double sum = 0.0;
  for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
    if (j + i < kTapsBefore) continue;
    const std::size_t k = j + i - kTapsBefore;
    if (k >= x.size()) break;
    sum += tap[i] * x[k];
  }
  return sum;
}

double scalar_peak(std::span<const double> x, const Interpolator& interp, std::size_t first, std::size_t last) {
  double peak = 0.0;
  for (std::size_t j = first; j < last; ++j) {
    for (std::size_t p = 1; p < interp.phases; ++p) peak = raise(peak, std::fabs(interpolate_at(x, interp.taps[p], j)));
  }
  return peak;
}

// Samples j in [first, last), all with every tap inside the channel. For each phase, 2 * Pairs outputs
// at a time, each with its own accumulator; every dot product still adds its 48 terms in tap order.
template <std::size_t Pairs>
MORVA_KEEP_LOADS_IN_PLACE double interior_peak(std::span<const double> x, const Interpolator& interp, std::size_t first,
                                               std::size_t last) {
  constexpr std::size_t kBlock = 2 * Pairs;
  const std::size_t phases = interp.phases - 1;
  Pair peak = {0.0, 0.0};
  std::size_t j = first;
  for (; j + kBlock <= last; j += kBlock) {
    const double* window = x.data() + (j - kTapsBefore);
    for (std::size_t q = 0; q < phases; ++q) {
      const Pair* taps = interp.broadcast.data() + q;
      Pair acc[Pairs] = {};
      for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
        const Pair t = taps[i * phases];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Pairs; ++k) acc[k] += t * load_pair(window + i + 2 * k);
      }
#pragma GCC unroll 8
      for (std::size_t k = 0; k < Pairs; ++k) peak = raise_pair(peak, pair_abs(acc[k]));
    }
  }
  return raise(raise(peak[0], peak[1]), scalar_peak(x, interp, j, last));
}

// Largest |interpolated value| over the phases 1 .. P-1 at the samples [first, last); 0 when none.
double interpolated_peak(std::span<const double> x, const Interpolator& interp, std::size_t first, std::size_t last) {
  const std::size_t n = x.size();
  // Samples whose taps all fall inside the channel.
  const std::size_t inner_first = std::min(std::max(first, kTapsBefore), last);
  const std::size_t inner_last = std::max(std::min(last, n - kTapsAfter), inner_first);
  double peak = scalar_peak(x, interp, first, inner_first);
  peak = raise(peak, interior_peak<8>(x, interp, inner_first, inner_last));
  return raise(peak, scalar_peak(x, interp, inner_last, last));
}

}  // namespace

OversamplingTaps oversampling_taps(std::size_t phase_count) {
  OversamplingTaps taps(phase_count);
  const double pi = std::numbers::pi;
  for (std::size_t p = 0; p < phase_count; ++p) {
    std::array<double, kInterpolatorTaps>& phase = taps[p];
    for (std::size_t i = 0; i < kInterpolatorTaps; ++i) {
      const double t = static_cast<double>(static_cast<long>(i) - static_cast<long>(kTapsBefore)) -
                       static_cast<double>(p) / static_cast<double>(phase_count);
      const double sinc = std::fabs(t) < kSincCentre ? 1.0 : std::sin(pi * t) / (pi * t);
      // Blackman window over 47 intervals.
      const double x = static_cast<double>(i);
      const double window = 0.42 - 0.5 * std::cos(2.0 * pi * x / 47.0) + 0.08 * std::cos(4.0 * pi * x / 47.0);
      phase[i] = window * sinc;
    }
    double sum = 0.0;
    for (double tap : phase) sum += tap;
    // Unity gain at DC for every phase.
    if (std::fabs(sum) > kMinTapSum) {
      for (double& tap : phase) tap /= sum;
    }
  }
  return taps;
}

double true_peak_channel(std::span<const double> samples, double sample_rate) {
  if (samples.empty()) return 0.0;
  const double peak = sample_peak(samples);
  const std::size_t phases = phase_count_for(sample_rate, samples.size());
  if (phases == 1) return peak;
  const Interpolator interp(phases);
  return raise(peak, interpolated_peak(samples, interp, 0, samples.size()));
}

double true_peak_dbtp(const Channels& channels, double sample_rate) {
  double peak = 0.0;
  for (const auto& channel : channels) peak = raise(peak, true_peak_channel(channel, sample_rate));
  return amplitude_to_db(peak);
}

std::vector<double> peak_envelope(std::span<const double> samples, double sample_rate, std::uint64_t bin_len) {
  const std::size_t n = samples.size();
  if (bin_len == 0 || n == 0) return {};
  std::vector<double> bins((n - 1) / bin_len + 1, 0.0);
  for (std::size_t j = 0; j < n; ++j) bins[j / bin_len] = raise(bins[j / bin_len], std::fabs(samples[j]));
  const std::size_t phases = phase_count_for(sample_rate, n);
  if (phases == 1) return bins;
  const Interpolator interp(phases);
  // The point between samples j and j + 1 belongs to the bin of j.
  for (std::size_t b = 0; b < bins.size(); ++b) {
    const std::size_t first = b * bin_len;
    const std::size_t last = n - first > bin_len ? first + bin_len : n;
    bins[b] = raise(bins[b], interpolated_peak(samples, interp, first, last));
  }
  return bins;
}

}  // namespace morva

#pragma once
// Welch's averaged power spectrum: periodic Hann segments with 50 % overlap, the mean of each segment
// removed, one-sided power per bin (not a density per Hz). A sine of amplitude A on a bin reads A²/2.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/executor.hpp"

namespace morva {

// floor(m/2) + 1 bins for the segment length m actually used; both lists empty when nothing was measured.
struct WelchSpectrum {
  std::vector<double> freqs;  // Hz: k × sample_rate / m
  std::vector<double> power;  // one-sided power of bin k, averaged over the segments
};

// The segment length every caller measures with.
inline constexpr std::uint64_t kWelchSegment = 8192;

// Segments of min(samples, segment) values. An empty list, or a rate that is not a finite number of at
// least 1 Hz, gives an empty spectrum.
WelchSpectrum welch_psd(std::span<const double> samples, double sample_rate, std::uint64_t segment);

// welch_psd of a signal of `length` samples that `next` hands over in order, a run at a time: each call
// fills its span with the samples that follow the previous run. The same bits as welch_psd of the whole
// signal, without a copy of it: a long filtered channel is measured as it is filtered. Samples after the
// last whole segment are never asked for.
WelchSpectrum welch_psd_streamed(std::uint64_t length, double sample_rate, std::uint64_t segment,
                                 const std::function<void(std::span<double>)>& next);

// welch_psd of a signal of `length` samples that `read` copies out: read(start, out) fills `out` with the
// samples from `start` on. Groups of segments are transformed side by side on the executor, each into power
// of its own, and added to the sum one segment at a time in their order: the same bits as welch_psd of the
// whole signal, holding a few groups' samples and power at a time. `read` may be called from several
// threads at once.
WelchSpectrum welch_psd_read(std::uint64_t length, double sample_rate, std::uint64_t segment, Executor& executor,
                             FunctionRef<void(std::uint64_t, std::span<double>)> read);

// A periodic Hann window of n points: the denominator is n, not n − 1, so consecutive windows at half
// overlap add up to a constant.
std::vector<double> periodic_hann(std::uint64_t n);
// 1 / (Σ window)², in index order: scales a windowed transform's |X|² so a sine on a bin reads its power
// A²/2 once the two sides are folded; 0 for a window that sums to 0.
double window_power_scale(std::span<const double> window);

// sums[s] = Σ samples[s·hop + i] over i below length, each sum in index order; the samples hold every
// segment whole. Several segments are summed side by side, so the sums do not wait on each other.
void segment_sums(std::span<const double> samples, std::uint64_t hop, std::uint64_t length, std::span<double> sums);

}  // namespace morva

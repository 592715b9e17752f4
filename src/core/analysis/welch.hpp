#pragma once
// Welch's averaged power spectrum: periodic Hann segments with 50 % overlap, the mean of each segment
// removed, one-sided power per bin (not a density per Hz). A sine of amplitude A on a bin reads A²/2.
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace morva

#pragma once
// Band shares through the three-band crossover, the top-end ratio, and the stereo width of the low end.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/buffer.hpp"
#include "core/executor.hpp"

namespace morva {

struct BandShareReport {
  std::array<double, 3> shares_db{};  // low, mid, high share of the total energy; -200 for none
  std::array<double, 3> rms_db{};     // per band over all channels and frames
  std::array<double, 3> peak_db{};    // per band over all channels
  double crest_db = 0;                // peak minus RMS of the unsplit buffer
};

// Which estimator measures band shares: the Welch spectrum of the mono mix, or the third-octave spectrum.
inline constexpr std::uint8_t kShareEstimatorWelch = 0;
inline constexpr std::uint8_t kShareEstimatorThirdOctave = 1;

// The top-end ratio's regions, Hz, each [low, high): presence 2–6 kHz, top 6–20 kHz.
inline constexpr double kPresenceLowHz = 2000.0;
inline constexpr double kTopLowHz = 6000.0;
inline constexpr double kTopHighHz = 20000.0;

// Band shares by the chosen estimator, with each band's RMS and peak through the crossover at f1 and f2.
// The buffer holds at least one frame. The shares and the bands' figures are measured side by side.
BandShareReport band_share(const AudioBuffer& buffer, double f1_hz, double f2_hz, std::uint8_t estimator,
                           Executor& executor = one_thread_executor());
BandShareReport band_share_default(const AudioBuffer& buffer, double f1_hz, double f2_hz);
// Low (below f1), mid (below f2) and high shares in dB of the Welch power spectrum; -200 for a band without power.
std::array<double, 3> welch_band_shares(std::span<const double> samples, double sample_rate, double f1_hz,
                                        double f2_hz);
// Power from 6 to 20 kHz over power from 2 to 6 kHz in the Welch spectrum of the mono mix, in dB; the mono mix
// is made a stretch at a time where it is transformed, on the executor.
std::optional<double> top_end_ratio(const AudioBuffer& buffer, Executor& executor = one_thread_executor());
// The same from a mono mix the caller already holds.
std::optional<double> top_end_ratio_of_mono(std::span<const double> mono, double sample_rate);

// Side-to-mid energy ratio in dB of the first two channels low-passed at `cutoff_hz`; -200 for a
// low end that is exactly mono. Absent with fewer than two channels, no common frames or no mid energy.
std::optional<double> low_band_side_ratio(const AudioBuffer& buffer, double cutoff_hz);

}  // namespace morva

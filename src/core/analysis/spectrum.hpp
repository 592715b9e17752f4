#pragma once
// Third-octave balance of a buffer: the mean power spectrum of its loud frames, summed into the 30
// bands from 19.69 Hz to 16 kHz (centres 1000·2^(k/3) Hz, k = −17 … 12), with each band's level and
// the shares of three groups (low below 250 Hz, mid up to 2 kHz, high above) relative to the total.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/buffer.hpp"
#include "core/executor.hpp"
#include "core/third_octave.hpp"

namespace morva {

inline constexpr std::size_t kBandGroups = 3;  // low, mid, high

// How the averaged frames were chosen.
enum class SelectionMode : std::uint8_t {
  drop = 0,          // frames within 6 dB of the 95th percentile
  drop_widened = 1,  // within 9 dB
  whole = 2,         // all active frames
};

struct SpectrumSelection {
  double p95_db = 0.0;            // 95th percentile of the active frames' levels
  double drop_seconds = 0.0;      // frames within 6 dB of p95_db, in seconds of hop
  double selected_seconds = 0.0;  // frames averaged, in seconds of hop
  double active_seconds = 0.0;    // frames at or above −70 dB, in seconds of hop
  SelectionMode mode = SelectionMode::whole;
  bool fell_back = false;  // whole, because neither 6 dB nor 9 dB gave 20 s
  bool is_short = false;   // shorter than four full-size transforms (then mode is whole)
};

struct BandSpectrum {
  std::vector<double> spectrum;  // fft_size/2 + 1 bins: mean one-sided power, summed over channels
  SpectrumSelection selection;
  std::array<double, kThirdOctaveBands> levels_db{};  // relative to the 30 bands' total; −200 when empty
  std::array<double, kThirdOctaveBands> powers{};     // sum of spectrum over the bins inside each band
  std::array<double, kBandGroups> shares_db{};        // low, mid, high relative to the total; −200 when empty
  std::uint64_t frames = 0;                           // analysis frames
  std::uint64_t active_frames = 0;                    // frames at or above −70 dB
  std::uint64_t fft_size = 0;                         // transform length N, a power of two
  double sample_rate = 0.0;                           // Hz
};

// The group of a band by its centre: 0 low (below 250 Hz), 1 mid (below 2000 Hz), 2 high.
std::size_t third_octave_group(std::size_t band);
// The band holding a frequency (lower edge ≤ f < upper edge), or absent outside 17.54 Hz … 17.96 kHz.
std::optional<std::size_t> third_octave_band_of(double frequency_hz);

// Absent when the buffer has no channels, no frames, no frame at or above −70 dB, or a rate that is
// not a finite number of at least 1 Hz.
std::optional<BandSpectrum> third_octave_spectrum(const AudioBuffer& audio);
// The same bits, with the frames transformed side by side on the executor.
std::optional<BandSpectrum> third_octave_spectrum(const AudioBuffer& audio, Executor& executor);

// The spectrum the same audio would show after the three group gains (dB).
BandSpectrum apply_band_shares(const BandSpectrum& spectrum, double low_db, double mid_db, double high_db);

}  // namespace morva

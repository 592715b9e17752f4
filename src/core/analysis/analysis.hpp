#pragma once
// The measurement of one track: everything the plan is made from and the track list shows.
#include <array>
#include <cstdint>
#include <optional>

#include "core/analysis/spectrum.hpp"
#include "core/buffer.hpp"
#include "core/executor.hpp"

namespace morva {

struct Analysis {
  std::optional<double> lufs_i;                        // LUFS
  std::optional<double> lra_lu;                        // LU
  std::optional<double> correlation;                   // first two channels, -1..1
  std::optional<double> low_band_width_db;             // side-to-mid energy below 150 Hz
  std::optional<double> top_ratio_db;                  // 6-20 kHz over 2-6 kHz
  std::optional<std::array<double, 3>> band_share_db;  // low, mid, high
  std::optional<BandSpectrum> band_spectrum;
  double sample_rate = 0.0;
  std::uint64_t channels = 0;
  double seconds = 0.0;
  double true_peak_dbtp = -200.0;
  double sample_peak_dbfs = -200.0;
  double rms_dbfs = -200.0;  // of the mono mix
  double crest_db = 0.0;
  double dc_offset = 0.0;          // mean of the mono mix, full scale 1.0
  double near_peak_percent = 0.0;  // frames within 0.5 dB of the sample peak
  bool non_finite = false;
};

// Measures the whole buffer, the measures side by side on the executor: the same bits on any. Never fails:
// what cannot be measured is absent, levels of nothing read -200.
Analysis analyse(const AudioBuffer& audio, Executor& executor);

}  // namespace morva

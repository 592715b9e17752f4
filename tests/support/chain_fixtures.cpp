/*
 * Builds the fixed records the chain's tests share: a sloped reference balance and a reference
 * track's analysis.
 */
#include "support/chain_fixtures.hpp"

namespace morva::test {

ReferenceSpectrum sloped_reference(double first_db, double step_db) {
  ReferenceSpectrum reference;
  // Band b gets first_db + b·step_db: with -10 and -1, band 0 is -10 dB and band 3 is -13 dB.
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b)
    reference.levels_db[b] = first_db + step_db * static_cast<double>(b);
  reference.selection = SpectrumSelection{-20.0, 30.0, 30.0, 40.0, SelectionMode::drop, false, false};
  return reference;
}

Analysis reference_analysis(double lufs, double true_peak_dbtp) {
  Analysis a;
  a.lufs_i = lufs;
  a.true_peak_dbtp = true_peak_dbtp;
  a.band_share_db = std::array<double, 3>{-2.0, -4.5, -9.0};
  BandSpectrum spectrum;
  // Band b sits at b - 30 dB, so band 0 is -30 dB and band 5 is -25 dB.
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) spectrum.levels_db[b] = -30.0 + static_cast<double>(b);
  spectrum.selection.mode = SelectionMode::drop_widened;
  spectrum.selection.selected_seconds = 24.0;
  spectrum.spectrum.assign(9, 1.0);
  a.band_spectrum = spectrum;
  return a;
}

}  // namespace morva::test

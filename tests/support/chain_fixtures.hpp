#pragma once
// Records the chain's tests share.
#include "core/analysis/analysis.hpp"
#include "core/chain/plan.hpp"

namespace morva::test {

// A reference balance falling (or rising) by `step_db` a band from `first_db`, measured on 30 s of drop frames.
ReferenceSpectrum sloped_reference(double first_db, double step_db);
// A reference track's analysis with what the reference targets read: the loudness, the true peak, band
// shares and a third-octave spectrum rising 1 dB a band from -30 dB over 24 s of widened drop frames.
Analysis reference_analysis(double lufs, double true_peak_dbtp);

}  // namespace morva::test

#pragma once
// The sentences that explain the application's decisions to the user: what a target does to the mix,
// where the reference match was measured, whether a master reached its loudness, and whether a
// source looks clipped.
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/targets.hpp"
#include "core/analysis/spectrum.hpp"
#include "core/chain/plan.hpp"

namespace morva {

// The target in words, one line per point: loudness and ceiling, tone, clipping, low end, top end.
std::string plan_explanation(const Settings& settings, TargetMode mode, std::optional<Profile> profile,
                             std::optional<std::string_view> reference_name);

// On which part of the mix and of the reference the reference match was measured.
std::string loudest_part_words(const SpectrumSelection& mix, const SpectrumSelection& reference);

// "target -14.0 LUFS, landed -14.02 LUFS — reached". Whether the target counts as reached is the
// caller's decision; a landed loudness that is absent or not a number reads as unmeasurable.
std::string loudness_outcome_line(double target_lufs, std::optional<double> landed_lufs, bool reached);

// Set when the source reaches full scale and may have been clipped before it got here.
std::optional<std::string> clipped_source_note(double sample_peak_dbfs, double true_peak_dbtp);

}  // namespace morva

#pragma once
// Applying the Sound view's five controls: the focused track's plan derived again from the loaded base
// target and the controls, its whole master rendered once (for the waveform, the meter and the export),
// the selection's preview answered as a preview block, and the new plan and master kept in the model
// unless the track changed meanwhile.
#include <expected>
#include <string>
#include <string_view>

#include "app/engine/targets.hpp"
#include "app/jobs/preview_block.hpp"
#include "app/state/app_state.hpp"
#include "core/chain/plan.hpp"

namespace morva {

inline constexpr std::string_view kApplyingWords = "applying the controls";

// `apply`'s work, on the run time's blocking pool. The controls replace the ones applied before.
// Answers the selection's preview block with the new plan, or the sentence why there is none.
std::expected<PreviewBlock, std::string> apply_controls(const AppHandle& app, const Adjustments& controls);

}  // namespace morva

#pragma once
// The one-line summary of what a target asks of the chain, and the targets a reference track's
// analysis gives.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/analysis/analysis.hpp"
#include "core/chain/plan.hpp"

namespace morva {

// The reference's loudness cannot be measured: it is silent or too short to gate.
struct ReferenceUnmeasurable {
  std::string message() const;
};

// "target: … LUFS, ceiling … dBTP, bands …, shave …, clip …, width …, top …[, match …]  [bracket]"
std::string plan_summary(const Settings& settings, std::string_view bracket);
// The bracket names the profile, or says that only the flags shape the target.
std::string plan_summary_with_profile(const Settings& settings, const std::optional<std::string>& profile_name);

// The reference's own loudness under a ceiling of its own true peak (at most 0 dBTP), its band
// shares, half of its spectrum matched.
std::expected<Settings, ReferenceUnmeasurable> target_from_reference(const Analysis& reference);
// The same under a profile's ceiling: the loudness is lowered by whatever the reference peaks above it.
std::expected<Settings, ReferenceUnmeasurable> target_from_reference_with_ceiling(const Analysis& reference,
                                                                                  double ceiling_dbtp);

}  // namespace morva

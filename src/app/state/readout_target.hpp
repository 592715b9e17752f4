#pragma once
// What the snapshot says about the target, the loaded plan and the controls, and the readers the make
// and headless runs share with it: the target the model's choices give, and the reference's file name.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/chain/plan.hpp"

namespace morva {

struct Model;

// The target `Settings` of the chosen profile, reference and target mode, or the sentence why there is none.
std::expected<Settings, std::string> missing_target_words(const Model& model);
// The chosen reference's file name as text; none without a reference or when its path has no file name.
std::optional<std::string> reference_file_name(const Model& model);

// A path as text the pages can show, each unreadable byte replaced.
std::string display_text(const std::filesystem::path& path);

// The gain search and the replan take the candidate nearest the target, rather than the open-loop gain,
// exactly when no candidate lands within reach and the plan has a clipper.
bool nearest_candidate_used(bool reached, bool has_clipper);
// The plan's settings leave the clipper to the chain and its gain is the nearest candidate's.
bool clipper_used(const Plan& plan);
// How the plan's gain was found and whether the next apply must settle it.
std::string plan_verdict(const Plan& plan);

}  // namespace morva

#pragma once
// What the snapshot says about the target, the loaded plan and the controls, and the readers the make
// and headless runs share with it: the target the model's choices give, and the reference's file name.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/plan.hpp"

namespace morva {

struct Adjustments;
struct MasteredTrack;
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

// One band the controls moved: the control's dB, and how far the plan's gain for that band moved from the
// gain the base settings give it, both in dB.
struct BandMove {
  std::string_view band;  // "low", "mid" or "high"
  double asked_db = 0.0;
  double moved_db = 0.0;
};
// The bands `controls` moved, in band order, with the move the plan made of each; none when the master has
// no three-band stage or the base settings leave the tone as it is. `plan` is the plan made with `controls`.
std::vector<BandMove> band_moves(const MasteredTrack& master, const Settings& base, const Adjustments& controls,
                                 const Plan& plan);
// The moves the limits between the bands held back by more than a tenth of a dB, in words; empty when none.
std::string bands_held_words(std::span<const BandMove> moves);

}  // namespace morva

#pragma once
// Release profiles, target modes and the user's five controls: turning choices into the chain's target
// Settings, and the words and figures shown about a target.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/analysis/analysis.hpp"
#include "core/chain/plan.hpp"

namespace morva {

enum class Profile : std::uint8_t { Streaming = 0, Club = 1, Vinyl = 2 };
enum class TargetMode : std::uint8_t { Profile = 0, Reference = 1, ProfileAndReference = 2 };

// The user's changes on top of a target.
struct Adjustments {
  double loudness_db = 0.0;  // added to the target loudness
  double low_db = 0.0;       // added to the three band shares
  double mid_db = 0.0;
  double high_db = 0.0;
  double amount = 0.0;  // added to match_amount, as a fraction: 0.1 is ten percentage points
};

constexpr std::string_view profile_word(Profile profile) {
  switch (profile) {
    case Profile::Streaming:
      return "streaming";
    case Profile::Club:
      return "club";
    case Profile::Vinyl:
      return "vinyl";
  }
  return "streaming";
}

constexpr std::string_view target_mode_word(TargetMode mode) {
  switch (mode) {
    case TargetMode::Profile:
      return "profile";
    case TargetMode::Reference:
      return "reference";
    case TargetMode::ProfileAndReference:
      return "profile+reference";
  }
  return "profile";
}

std::expected<Profile, std::string> parse_profile(std::string_view word);
std::expected<TargetMode, std::string> parse_target_mode(std::string_view word);

// The built-in target of a profile.
Settings profile_preset(Profile profile);
// The loudest lufs_i the profile advises.
double advice_limit_lufs(Profile profile);

std::expected<Settings, std::string> build_target(TargetMode mode, Profile profile, const Analysis* reference);
Settings apply_adjustments(const Settings& settings, const Adjustments& adjustments);
// A tone change `control` asks for beyond what apply_adjustments moves a band share by ("low", or the flag
// "--low"): "{control} expects -3 to +3 dB, got {db}". Nothing within.
std::optional<std::string> tone_change_refusal(std::string_view control, double db);
// The first of the controls that apply_adjustments of `base` would cut to its range, in order low, mid, high,
// amount (the match amount it comes to, from 0 to 100 %, where `base` matches a reference): its refusal.
// The loudness has no limit there.
std::expected<void, std::string> check_adjustments(const Settings& base, const Adjustments& adjustments);

Adjustments no_adjustments();
bool has_adjustments(const Adjustments& adjustments);
std::string describe_adjustments(const Adjustments& adjustments, bool has_reference_match);
std::string describe_adjustments_with_match(const Adjustments& adjustments);

// Low and high loudness (LUFS) offered to the loudness control.
std::pair<double, double> loudness_bounds(const Settings& settings, std::optional<Profile> profile);
std::optional<double> louder_than_advice(const Settings& settings, std::optional<Profile> profile);

bool same_target(const Settings& a, const Settings& b);
std::string target_summary(const Settings& settings, std::optional<Profile> profile);
std::string target_source_sentence(TargetMode mode, Profile profile, std::optional<std::string_view> reference_name);

}  // namespace morva

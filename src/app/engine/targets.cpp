/*
 * Turns a profile, a target mode and an optional reference analysis into the chain's target
 * Settings, then applies, checks and describes the user's five controls on top. build_target
 * starts from profile_preset, whose figures come from one constant table per profile, and overlays
 * what the reference gives. check_adjustments uses the same limits and the same rounded match
 * percent as apply_adjustments, so a change it accepts is applied without being cut.
 * loudness_bounds and louder_than_advice treat a target as a preset only when it equals the
 * profile's preset in everything but loudness.
 */
#include "app/engine/targets.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/analysis/band_shares.hpp"
#include "core/chain/summary.hpp"

namespace morva {
namespace {

// Every preset aims at the same broad tonal balance: low, mid and high shares of the third-octave power.
constexpr std::array<double, 3> kPresetBandShareDb{-0.79, -9.53, -12.64};
constexpr double kPresetMatchAmount = 0.5;
constexpr double kPresetMatchLimitScale = 1.0;
// Vinyl cuts need a narrow low end: the side channel below 150 Hz is held this far under the mid.
constexpr double kVinylLowBandWidthDb = -25.0;

// One row of per-profile figures: advice_limit_lufs is the loudest target the profile advises, and
// low_band_width_db is set only for vinyl.
struct ProfileFigures {
  double lufs_i;
  double ceiling_dbtp;
  double advice_limit_lufs;
  bool shave_peaks;
  bool clip_peaks;
  std::optional<double> low_band_width_db;
};

constexpr ProfileFigures kStreaming{-14.0, -1.0, -12.5, true, false, std::nullopt};
constexpr ProfileFigures kClub{-9.0, -0.8, -10.0, true, true, std::nullopt};
constexpr ProfileFigures kVinyl{-13.7, -1.0, -12.7, false, false, kVinylLowBandWidthDb};

const ProfileFigures& figures(Profile profile) {
  switch (profile) {
    case Profile::Streaming:
      return kStreaming;
    case Profile::Club:
      return kClub;
    case Profile::Vinyl:
      return kVinyl;
  }
  // Reached only for a value outside the three enumerators.
  return kStreaming;
}

// The controls move each band share by at most this much either way.
constexpr double kBandAdjustmentLimitDb = 3.0;
// The match amount is kept in whole percentage points.
constexpr double kPercent = 100.0;
// The loudness control reaches this far below the target, and (away from a preset) this far above it.
constexpr double kBoundsBelowDb = 3.0;
constexpr double kBoundsAboveDb = 1.5;

// The match amount the controls bring `base` to, in whole percentage points before any limit. std::round takes
// halves away from zero.
double match_percent(const Settings& base, const Adjustments& adjustments) {
  // Example: 0.5 plus 0.125 gives 62.5, which rounds to 63.
  return std::round((base.match_amount + adjustments.amount) * kPercent);
}

constexpr std::array<Profile, 3> kProfiles{Profile::Streaming, Profile::Club, Profile::Vinyl};
constexpr std::array<TargetMode, 3> kTargetModes{TargetMode::Profile, TargetMode::Reference,
                                                 TargetMode::ProfileAndReference};

// The profile's preset with the target's loudness: a target the controls changed in nothing but loudness.
bool is_preset_with_any_loudness(const Settings& settings, Profile profile) {
  Settings preset = profile_preset(profile);
  // Copying the target's loudness into the preset makes a loudness-only change still count as the
  // preset.
  preset.lufs_i = settings.lufs_i;
  return same_settings(settings, preset);
}

std::string reference_refusal(const ReferenceUnmeasurable& refusal) {
  return fmt::format("reference: {}", refusal.message());
}

}  // namespace

std::expected<Profile, std::string> parse_profile(std::string_view word) {
  for (const Profile profile : kProfiles) {
    if (word == profile_word(profile)) return profile;
  }
  return std::unexpected(fmt::format("profile: expected streaming, club or vinyl, got `{}`", word));
}

std::expected<TargetMode, std::string> parse_target_mode(std::string_view word) {
  for (const TargetMode mode : kTargetModes) {
    if (word == target_mode_word(mode)) return mode;
  }
  return std::unexpected(fmt::format("target mode: expected profile, reference or profile+reference, got `{}`", word));
}

Settings profile_preset(Profile profile) {
  const ProfileFigures& f = figures(profile);
  Settings s;
  s.band_share_db = kPresetBandShareDb;
  s.low_band_width_db = f.low_band_width_db;
  s.lufs_i = f.lufs_i;
  s.ceiling_dbtp = f.ceiling_dbtp;
  s.match_amount = kPresetMatchAmount;
  s.match_limit_scale = kPresetMatchLimitScale;
  s.shave_peaks = f.shave_peaks;
  s.clip_peaks = f.clip_peaks;
  s.clip_when_needed = false;
  s.share_estimator = kShareEstimatorWelch;
  return s;
}

double advice_limit_lufs(Profile profile) { return figures(profile).advice_limit_lufs; }

// Profile mode ignores the reference, so a null pointer is accepted there; the other modes refuse
// without one.
std::expected<Settings, std::string> build_target(TargetMode mode, Profile profile, const Analysis* reference) {
  if (mode == TargetMode::Profile) return profile_preset(profile);
  if (reference == nullptr) return std::unexpected(std::string("choose a reference track for this target"));
  if (mode == TargetMode::Reference) {
    auto target = target_from_reference(*reference);
    if (!target) return std::unexpected(reference_refusal(target.error()));
    return *target;
  }
  // The reference gives the loudness and the tone; the profile the ceiling and how the master is made loud.
  Settings target = profile_preset(profile);
  // Only loudness, tone, match and share estimator are copied back from the reference result; peak
  // shaving, clipping and low-end width also stay the profile's.
  const auto from_reference = target_from_reference_with_ceiling(*reference, target.ceiling_dbtp);
  if (!from_reference) return std::unexpected(reference_refusal(from_reference.error()));
  target.band_share_db = from_reference->band_share_db;
  target.match_reference = from_reference->match_reference;
  target.lufs_i = from_reference->lufs_i;
  target.match_amount = from_reference->match_amount;
  target.share_estimator = from_reference->share_estimator;
  return target;
}

Settings apply_adjustments(const Settings& settings, const Adjustments& adjustments) {
  Settings s = settings;
  // Loudness is added without any limit; check_adjustments also leaves it unchecked.
  s.lufs_i = settings.lufs_i + adjustments.loudness_db;
  // Without band shares, the tone moves are dropped.
  if (s.band_share_db) {
    // Each move is clamped to ±3 dB: a low move of +5 raises the low share by 3.
    const std::array<double, 3> moves{adjustments.low_db, adjustments.mid_db, adjustments.high_db};
    for (std::size_t band = 0; band < moves.size(); ++band) {
      (*s.band_share_db)[band] += std::clamp(moves[band], -kBandAdjustmentLimitDb, kBandAdjustmentLimitDb);
    }
  }
  if (s.match_reference) {
    // The amount is rounded to whole points, then held to 0–100 %: 0.5 plus 0.7 gives 120, kept as
    // 100, so 1.0. Without a reference match, the amount control changes nothing.
    s.match_amount = std::clamp(match_percent(settings, adjustments), 0.0, kPercent) / kPercent;
  }
  return s;
}

std::optional<std::string> tone_change_refusal(std::string_view control, double db) {
  // Written so that a value that is not a number is refused too.
  if (db >= -kBandAdjustmentLimitDb && db <= kBandAdjustmentLimitDb) return std::nullopt;
  return fmt::format("{} expects -{} to +{} dB, got {}", control, shortest_decimal(kBandAdjustmentLimitDb),
                     shortest_decimal(kBandAdjustmentLimitDb), shortest_decimal(db));
}

std::expected<void, std::string> check_adjustments(const Settings& base, const Adjustments& adjustments) {
  const std::array<std::pair<std::string_view, double>, 3> tones{
      {{"low", adjustments.low_db}, {"mid", adjustments.mid_db}, {"high", adjustments.high_db}}};
  for (const auto& [control, db] : tones) {
    if (auto refusal = tone_change_refusal(control, db)) return std::unexpected(std::move(*refusal));
  }
  if (base.match_reference) {
    const double percent = match_percent(base, adjustments);
    // Negated so that a NaN percent is refused too.
    if (!(percent >= 0.0 && percent <= kPercent)) {
      return std::unexpected(fmt::format("amount expects 0 to 100, got {}", shortest_decimal(percent)));
    }
  }
  return {};
}

Adjustments no_adjustments() { return Adjustments{}; }

bool has_adjustments(const Adjustments& a) {
  // != keeps -0 equal to 0 and counts a NaN as a change.
  return a.loudness_db != 0.0 || a.low_db != 0.0 || a.mid_db != 0.0 || a.high_db != 0.0 || a.amount != 0.0;
}

std::string describe_adjustments(const Adjustments& a, bool has_reference_match) {
  if (!has_adjustments(a)) return {};
  std::vector<std::string> parts;
  // Only nonzero controls appear: loudness 1.5 and amount 0.1 give "loudness +1.5 dB, match +10
  // %".
  if (a.loudness_db != 0.0) parts.push_back(fmt::format("loudness {:+.1f} dB", a.loudness_db));
  const std::array<std::pair<const char*, double>, 3> bands{
      {{"low", a.low_db}, {"mid", a.mid_db}, {"high", a.high_db}}};
  for (const auto& [name, db] : bands) {
    if (db != 0.0) parts.push_back(fmt::format("{} {:+.1f} dB", name, db));
  }
  if (a.amount != 0.0) {
    const double percent = a.amount * kPercent;
    // Without a reference match, the amount is still listed, with a note that this target does not
    // use it.
    parts.push_back(has_reference_match
                        ? fmt::format("match {:+.0f} %", percent)
                        : fmt::format("match {:+.0f} % (kept, not used by this target: it has no reference tone to "
                                      "match)",
                                      percent));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string describe_adjustments_with_match(const Adjustments& adjustments) {
  return describe_adjustments(adjustments, true);
}

// For a preset with any loudness, the lower bound is 3 dB below and the upper is the advice limit,
// or the target if louder: streaming at -14 gives (-17, -12.5), and at -11 gives (-14, -11).
// Otherwise the bounds are 3 dB below and 1.5 dB above.
std::pair<double, double> loudness_bounds(const Settings& settings, std::optional<Profile> profile) {
  const double l = settings.lufs_i;
  if (profile && is_preset_with_any_loudness(settings, *profile)) {
    const double limit = advice_limit_lufs(*profile);
    return {l - kBoundsBelowDb, std::isnan(l) ? limit : std::max(limit, l)};
  }
  return {l - kBoundsBelowDb, l + kBoundsAboveDb};
}

std::optional<double> louder_than_advice(const Settings& settings, std::optional<Profile> profile) {
  if (!profile || !is_preset_with_any_loudness(settings, *profile)) return std::nullopt;
  const double limit = advice_limit_lufs(*profile);
  // Club at -9 LUFS is above its -10 limit, so -10 is returned; a target changed in anything but
  // loudness gets nothing.
  if (settings.lufs_i > limit) return limit;
  return std::nullopt;
}

bool same_target(const Settings& a, const Settings& b) {
  // For a clip-when-needed target the chain decides whether to clip; that decision is not a new target.
  if (a.clip_when_needed && b.clip_when_needed) {
    // Only clip_peaks is taken from b; every other field must still match.
    Settings a_with_b_clip = a;
    a_with_b_clip.clip_peaks = b.clip_peaks;
    return same_settings(a_with_b_clip, b);
  }
  return same_settings(a, b);
}

std::string target_summary(const Settings& settings, std::optional<Profile> profile) {
  // Clip-when-needed targets are summed up as reference mode, whatever the profile.
  if (settings.clip_when_needed) return plan_summary(settings, "reference mode");
  return plan_summary_with_profile(settings,
                                   profile ? std::optional<std::string>(profile_word(*profile)) : std::nullopt);
}

std::string target_source_sentence(TargetMode mode, Profile profile, std::optional<std::string_view> reference_name) {
  // Profile mode, or a reference without a name, gives an empty sentence.
  if (mode == TargetMode::Profile || !reference_name) return {};
  if (mode == TargetMode::Reference) {
    return fmt::format(
        "From {}: its loudness, its tone and its peak ceiling. The master is made loud by the limiter, and by the "
        "clipper only if the limiter cannot reach that loudness.",
        *reference_name);
  }
  return fmt::format("From {}: its loudness and its tone. From {}: the peak ceiling and how the master is made loud.",
                     *reference_name, profile_word(profile));
}

}  // namespace morva

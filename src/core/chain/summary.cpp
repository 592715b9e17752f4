/*
 * Turns a target's settings into a one-line summary and builds targets from a reference track's
 * analysis. Each summary piece comes from its own helper and is joined by plan_summary. The two
 * reference targets first pass through reference_settings, which rejects an unmeasurable reference
 * and fills the fields they share. Each target then sets its own ceiling, its loudness and its
 * peak-handling flags.
 */
#include "core/chain/summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "core/analysis/band_shares.hpp"
#include "core/chain/match_curve.hpp"

namespace morva {
namespace {

// What a reference target asks of the match.
constexpr double kReferenceMatchAmount = 0.5;
// A scale of 1.0 leaves the match limits as they are, and match_words then prints no limits part.
constexpr double kReferenceLimitScale = 1.0;
// A reference that peaks above full scale is aimed at a 0 dBTP ceiling.
constexpr double kReferenceCeilingAtMostDbtp = 0.0;

// An absent value prints as "none"; a present one always carries its sign, for example "+1.50 dB".
std::string signed_db(std::optional<double> value) {
  return value ? fmt::format("{:+.2f} dB", *value) : std::string("none");
}

// Without band shares an em dash stands in for the three numbers; the third-octave estimator adds
// its note either way.
std::string bands_words(const Settings& s) {
  const std::string shares = s.band_share_db ? fmt::format("{:+.2f} / {:+.2f} / {:+.2f}", (*s.band_share_db)[0],
                                                           (*s.band_share_db)[1], (*s.band_share_db)[2])
                                             : std::string("\u2014");
  return s.share_estimator == kShareEstimatorThirdOctave ? fmt::format("{} (power sum, drop)", shares) : shares;
}

// Both flags set gives "on (needed)"; only clip_when_needed gives "when needed".
const char* clip_words(const Settings& s) {
  if (s.clip_peaks && s.clip_when_needed) return "on (needed)";
  if (s.clip_peaks) return "on";
  if (s.clip_when_needed) return "when needed";
  return "off";
}

// Gives an empty string without a reference, so the summary simply leaves out the match part; the
// limits appear only when the scale differs from exactly 1.0.
std::string match_words(const Settings& s) {
  if (!s.match_reference) return {};
  const std::string limits =
      s.match_limit_scale == 1.0 ? std::string() : fmt::format(", limits \u00d7{:.2f}", s.match_limit_scale);
  return fmt::format(", match {:.1f} % of the reference's spectrum [{:.2f}] measured on {}{}", s.match_amount * 100.0,
                     fmt::join(s.match_reference->levels_db, " "), measured_on_words(s.match_reference->selection),
                     limits);
}

// The fields both reference targets share; the loudness and ceiling are the caller's.
std::expected<Settings, ReferenceUnmeasurable> reference_settings(const Analysis& reference) {
  // A loudness or peak that is not a finite number (non-finite samples) is as unmeasurable as silence.
  if (!reference.lufs_i || !std::isfinite(*reference.lufs_i) || !reference.band_share_db ||
      !std::isfinite(reference.true_peak_dbtp)) {
    return std::unexpected(ReferenceUnmeasurable{});
  }
  Settings s;
  s.band_share_db = reference.band_share_db;
  // A short spectrum is not matched, so the settings then keep their default match reference.
  if (reference.band_spectrum && !reference.band_spectrum->selection.is_short) {
    s.match_reference = ReferenceSpectrum{reference.band_spectrum->levels_db, reference.band_spectrum->selection};
  }
  s.match_amount = kReferenceMatchAmount;
  s.match_limit_scale = kReferenceLimitScale;
  s.share_estimator = kShareEstimatorThirdOctave;
  return s;
}

}  // namespace

std::string ReferenceUnmeasurable::message() const {
  return "the reference has no measurable loudness (silent, or shorter than one gating block)";
}

std::string plan_summary(const Settings& s, std::string_view bracket) {
  return fmt::format("target: {:.1f} LUFS, ceiling {:.1f} dBTP, bands {}, shave {}, clip {}, width {}, top {}{}  [{}]",
                     s.lufs_i, s.ceiling_dbtp, bands_words(s), s.shave_peaks ? "on" : "off", clip_words(s),
                     signed_db(s.low_band_width_db), signed_db(s.top_ratio_db), match_words(s), bracket);
}

std::string plan_summary_with_profile(const Settings& settings, const std::optional<std::string>& profile_name) {
  return plan_summary(settings,
                      profile_name ? fmt::format("profile {}", *profile_name) : std::string("no profile: flags only"));
}

// The ceiling is the reference's true peak, capped at 0 dBTP, and the loudness drops by whatever
// the peak exceeds it. A peak of +1.2 dBTP at -8 LUFS gives a 0 dBTP ceiling and -9.2 LUFS. A peak
// of -0.5 dBTP gives a -0.5 dBTP ceiling and the loudness unchanged.
std::expected<Settings, ReferenceUnmeasurable> target_from_reference(const Analysis& reference) {
  auto settings = reference_settings(reference);
  if (!settings) return settings;
  const double peak = reference.true_peak_dbtp;
  // The cap never lies above the peak, so the excess below is zero or positive.
  settings->ceiling_dbtp = std::min(peak, kReferenceCeilingAtMostDbtp);
  settings->lufs_i = *reference.lufs_i - std::max(peak - settings->ceiling_dbtp, 0.0);
  settings->shave_peaks = true;
  settings->clip_peaks = false;
  settings->clip_when_needed = true;
  return settings;
}

// A ceiling of -1 dBTP under a reference peaking at -0.3 dBTP at -9 LUFS gives -9.7 LUFS. A
// ceiling above the peak leaves the loudness as measured.
std::expected<Settings, ReferenceUnmeasurable> target_from_reference_with_ceiling(const Analysis& reference,
                                                                                  double ceiling_dbtp) {
  auto settings = reference_settings(reference);
  if (!settings) return settings;
  settings->ceiling_dbtp = ceiling_dbtp;
  settings->lufs_i = *reference.lufs_i - std::max(reference.true_peak_dbtp - ceiling_dbtp, 0.0);
  settings->shave_peaks = false;
  settings->clip_peaks = false;
  settings->clip_when_needed = false;
  return settings;
}

}  // namespace morva

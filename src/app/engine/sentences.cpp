/*
 * Builds the sentences that explain a target, a reference match and a master's outcome.
 * plan_explanation stacks one line per concern from Settings, and tone_line chooses by target mode
 * which source of tone to name. loudest_part_words sorts the mix and reference selections into
 * four cases by whether each is whole, and whole_reason supplies the bracketed cause for a whole
 * side. The last two functions read measured figures and treat NaN as the absent case rather than
 * as a number.
 */
#include "app/engine/sentences.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace morva {
namespace {

// Above this ceiling a lossy streaming encode's own overshoot may clip the decoded master.
constexpr double kStreamingSafeCeilingDbtp = -1.0;
// A source whose sample peak comes this close to full scale, or whose true peak passes it, may be clipped.
constexpr double kFullScaleSamplePeakDbfs = -0.1;
constexpr double kFullScaleTruePeakDbtp = 0.0;

std::string match_part(const Settings& settings) {
  if (!settings.match_reference) return {};
  // A match amount of 0.5 reads " (its detailed tone at 50 %)"; without a reference match the part
  // is empty.
  return fmt::format(" (its detailed tone at {:.0f} %)", 100.0 * settings.match_amount);
}

std::string tone_line(const Settings& settings, TargetMode mode, std::optional<Profile> profile,
                      std::optional<std::string_view> reference_name) {
  switch (mode) {
    case TargetMode::Profile:
      if (!settings.band_share_db) return "Tone: left as it is";
      if (profile) {
        return fmt::format("Tone: the balance of low, mid and high set by the {} profile", profile_word(*profile));
      }
      return "Tone: a set balance of low, mid and high";
    // Reference mode names the ceiling too because the whole target comes from the reference; in
    // profile-and-reference mode the profile supplies the ceiling.
    case TargetMode::Reference:
      if (reference_name) {
        return fmt::format("Tone, loudness and the peak ceiling: from {}{}", *reference_name, match_part(settings));
      }
      return fmt::format("Tone, loudness and the peak ceiling: from the reference{}", match_part(settings));
    case TargetMode::ProfileAndReference:
      if (reference_name) return fmt::format("Tone and loudness: from {}{}", *reference_name, match_part(settings));
      return fmt::format("Tone and loudness: from the reference{}", match_part(settings));
  }
  return {};
}

bool is_whole(const SpectrumSelection& selection) { return selection.mode == SelectionMode::whole; }

constexpr std::string_view kTooShortReason = "the track is too short to pick a part";
constexpr std::string_view kFellBackReason = "its loudest part was under 20 s";

// Why a whole selection is whole, when there is a reason to give.
std::optional<std::string_view> whole_reason(const SpectrumSelection& selection) {
  // The too-short reason is tested first, so it wins when both flags are set.
  if (selection.is_short) return kTooShortReason;
  if (selection.fell_back) return kFellBackReason;
  return std::nullopt;
}

std::string bracketed_reason(const SpectrumSelection& selection) {
  const std::optional<std::string_view> reason = whole_reason(selection);
  return reason ? fmt::format(" ({})", *reason) : std::string{};
}

std::string part_words(const SpectrumSelection& selection) {
  return fmt::format("{:.0f} s", selection.selected_seconds);
}

std::string both_whole_tail(const SpectrumSelection& mix, const SpectrumSelection& reference) {
  const std::optional<std::string_view> mix_reason = whole_reason(mix);
  const std::optional<std::string_view> reference_reason = whole_reason(reference);
  if (!mix_reason && !reference_reason) return {};
  // Optionals compare equal only when both are empty or both hold equal text, and the both-empty
  // case returned above, so the dereference is reached only with a value.
  if (mix_reason == reference_reason) {
    if (*mix_reason == kFellBackReason) return " (the loudest part was under 20 s on both)";
    return " (both are too short to pick a part)";
  }
  // A side with no reason reads "the whole track", e.g. " (your mix: the track is too short to
  // pick a part; the reference: the whole track)".
  return fmt::format(" (your mix: {}; the reference: {})", mix_reason.value_or("the whole track"),
                     reference_reason.value_or("the whole track"));
}

}  // namespace

std::string plan_explanation(const Settings& settings, TargetMode mode, std::optional<Profile> profile,
                             std::optional<std::string_view> reference_name) {
  std::vector<std::string> lines;
  // With -14 and -1: "Loudness -14.0 LUFS · peaks no higher than -1.0 dBTP".
  lines.push_back(fmt::format("Loudness {:.1f} LUFS \u00b7 peaks no higher than {:.1f} dBTP", settings.lufs_i,
                              settings.ceiling_dbtp));
  lines.push_back(tone_line(settings, mode, profile, reference_name));
  // Clip-when-needed takes precedence over clip_peaks, and only it warns about the ceiling: -0.8
  // dBTP is above -1.0 and gets the streaming line, while -1.0 itself does not.
  if (settings.clip_when_needed) {
    if (settings.ceiling_dbtp > kStreamingSafeCeilingDbtp) {
      lines.push_back(
          fmt::format("ceiling {:.1f} dBTP from the reference; a streaming encode may clip it", settings.ceiling_dbtp));
    }
    lines.emplace_back("Loud peaks are clipped only if the limiter cannot reach the loudness");
  } else if (settings.clip_peaks) {
    lines.emplace_back("Loud peaks are clipped before the limiter");
  }
  // Any value that is present counts, whatever its size.
  if (settings.low_band_width_db) lines.emplace_back("The low end below 150 Hz is narrowed toward mono");
  if (settings.top_ratio_db) {
    lines.push_back(fmt::format("The top end above 6 kHz is shaped ({:+.1f} dB)", *settings.top_ratio_db));
  }
  // Lines are joined by newlines, with none after the last.
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string loudest_part_words(const SpectrumSelection& mix, const SpectrumSelection& reference) {
  // There are four cases, by which side was measured on a part; a part reads as its length in
  // whole seconds, e.g. "18 s".
  if (!is_whole(mix) && !is_whole(reference)) {
    return fmt::format("Matched on the loudest part: your mix {}, the reference {}", part_words(mix),
                       part_words(reference));
  }
  if (!is_whole(mix)) {
    return fmt::format("Matched on the loudest part of your mix, {}, and on the whole reference track{}",
                       part_words(mix), bracketed_reason(reference));
  }
  if (!is_whole(reference)) {
    return fmt::format("Matched on the whole track of your mix{}, and on the loudest part of the reference, {}",
                       bracketed_reason(mix), part_words(reference));
  }
  return fmt::format("Matched on the whole track, yours and the reference's{}", both_whole_tail(mix, reference));
}

std::string loudness_outcome_line(double target_lufs, std::optional<double> landed_lufs, bool reached) {
  // A loudness that is not a number was not measured either (the chain predicts NaN from silence).
  if (!landed_lufs || std::isnan(*landed_lufs)) {
    return fmt::format("target {:.1f} LUFS; loudness unmeasurable (silence?)", target_lufs);
  }
  const double landed = *landed_lufs;
  if (reached) return fmt::format("target {:.1f} LUFS, landed {:.2f} LUFS — reached", target_lufs, landed);
  // Target -14 and landed -15.3 read "NOT reached, short by 1.30 dB"; with reached false, equal
  // figures read "over by 0.00 dB".
  return fmt::format("target {:.1f} LUFS, landed {:.2f} LUFS — NOT reached, {} by {:.2f} dB", target_lufs, landed,
                     target_lufs > landed ? "short" : "over", std::fabs(landed - target_lufs));
}

std::optional<std::string> clipped_source_note(double sample_peak_dbfs, double true_peak_dbtp) {
  // Written as comparisons that a NaN fails, so a figure that is not a number raises no note.
  if (sample_peak_dbfs >= kFullScaleSamplePeakDbfs || true_peak_dbtp > kFullScaleTruePeakDbtp) {
    return fmt::format(
        "reaches full scale: sample peak {:+.1f} dBFS, true peak {:+.1f} dBTP; the source may be clipped",
        sample_peak_dbfs, true_peak_dbtp);
  }
  return std::nullopt;
}

}  // namespace morva

/*
 * Turns a ListSummary into the sentences the user sees: why the window waits, why a make or a
 * release cannot start, what a change would discard, and the question asked before quitting. Each
 * function reads only the summary or the counts passed in. Within each function the checks run in
 * a fixed order, and the first one that holds decides the words.
 */
#include "app/engine/busy_words.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace morva {
namespace {

constexpr std::string_view kMakingText = "the masters are being made; the rest of the window waits until they are";
constexpr std::string_view kExportText = "the export is writing; nothing can be done until it has";

// Making is tested before exporting, so when both flags are set the making text is the one shown.
std::optional<std::string> busy_refusal(const ListSummary& summary) {
  if (summary.making) return std::string{kMakingText};
  if (summary.exporting) return std::string{kExportText};
  return std::nullopt;
}

// ", and so are the 2 already made": what quitting loses besides the tracks in progress.
std::string already_made_part(std::uint64_t already_made) {
  // For example, 0 gives an empty string, 1 gives the singular wording, and 3 gives ", and so are
  // the 3 already made".
  if (already_made == 0) return {};
  if (already_made == 1) return ", and so is the 1 already made";
  return fmt::format(", and so are the {} already made", already_made);
}

}  // namespace

std::string busy_words(const ListSummary& summary) { return busy_refusal(summary).value_or(std::string{}); }

std::string busy_words_with_hint(const ListSummary& summary) {
  if (summary.making) return "available when the masters are made";
  if (summary.exporting) return "available when the export has finished";
  return {};
}

// When nothing is busy the answer is accepted and carries has_masters, so the caller also learns
// whether a change would discard masters.
std::expected<bool, std::string> refuse_while_busy(const ListSummary& summary) {
  if (std::optional<std::string> refusal = busy_refusal(summary)) return std::unexpected(std::move(*refusal));
  return summary.has_masters;
}

std::optional<std::string> edit_blocker(const ListSummary& summary) { return busy_refusal(summary); }

std::optional<std::string> make_blocker(const ListSummary& summary) {
  // The checks run in this order, so a list with no tracks never reaches the failed-track or
  // profile sentences.
  if (summary.tracks == 0) return "there are no tracks yet: drop files on the window, or choose them";
  if (!summary.failed_names.empty()) return failed_tracks_sentence(summary);
  if (summary.loading) return "the file is still being read";
  if (!summary.has_profile && !summary.has_reference) return "choose a profile or a reference";
  // A reference with no profile is refused only when the summary says the target needs a profile.
  if (!summary.has_profile && summary.has_reference && summary.needs_profile) {
    return "choose a profile for this target";
  }
  return std::nullopt;
}

std::optional<std::string> release_blocker(const ListSummary& summary) {
  if (summary.tracks == 0) return "there are no tracks, so there are no masters";
  if (summary.making) return "the masters are being made";
  if (summary.scanning) return "the release level is being chosen";
  // Any focused track may be loading, not only the first that a make ends on: the words say which.
  if (summary.loading) return summary.loading_first ? "the first track is being loaded" : "a track is being loaded";
  if (!summary.failed_names.empty()) return failed_tracks_sentence(summary);
  // For example, 2 unmade out of 5 tracks gives "2 of 5 track(s) have no master: …".
  if (summary.unmade > 0) {
    return fmt::format("{} of {} track(s) have no master: make the masters again, or remove them on Tracks",
                       summary.unmade, summary.tracks);
  }
  // Only after every other check passes does the loaded master decide between no blocker and the
  // still-loading sentence.
  if (summary.master_loaded) return std::nullopt;
  return "the first track's master is still loading";
}

std::string discard_hint(const ListSummary& summary, std::string_view message) {
  // Busy is tested first: while busy the change is refused, so no discard message is shown.
  if (summary.making || summary.exporting) return {};
  if (summary.has_masters) return std::string{message};
  return {};
}

std::string discard_hint_keep_target(const ListSummary& summary) {
  return discard_hint(summary, "discards the masters; the target and your changes are kept");
}

std::string discard_hint_new_target(const ListSummary& summary) {
  return discard_hint(summary, "discards the masters; your changes are kept and added to the new target");
}

std::string discard_hint_keep_tracks(const ListSummary& summary) {
  return discard_hint(summary, "discards the masters; the tracks stay listed, the target and your changes are kept");
}

std::string unreadable_tracks_sentence(std::span<const std::string> names) {
  // The names are joined with ", ", and the pronoun follows the count: one name gives "it", more
  // give "them".
  return fmt::format("{} could not be read — remove {} on Tracks", fmt::join(names, ", "),
                     names.size() == 1 ? "it" : "them");
}

std::string changed_tracks_sentence(std::span<const std::string> names) {
  // One flag picks all three singular or plural phrases together, so the sentence always agrees
  // with the number of names.
  const bool one = names.size() == 1;
  return fmt::format("{} changed since {} analysed — remove {} and add {} again on Tracks", fmt::join(names, ", "),
                     one ? "it was" : "they were", one ? "it" : "them", one ? "it" : "them");
}

std::string failed_tracks_sentence(const ListSummary& summary) {
  return summary.failed_all_changed ? changed_tracks_sentence(summary.failed_names)
                                    : unreadable_tracks_sentence(summary.failed_names);
}

std::optional<std::string> quit_dialog_text(bool making, std::uint64_t in_progress, std::uint64_t already_made,
                                            bool exporting) {
  // Exporting is tested first, so an export wins over any making counts passed in.
  if (exporting) return "The export is still writing. Quit and leave it unfinished?";
  if (in_progress == 1) {
    return fmt::format("1 master is still being made. Quit now and it is lost{}?", already_made_part(already_made));
  }
  if (in_progress > 1) {
    // The count appears twice, as in "3 masters are still being made. Quit now and those 3 are
    // lost…".
    return fmt::format("{} masters are still being made. Quit now and those {} are lost{}?", in_progress, in_progress,
                       already_made_part(already_made));
  }
  // Making with no track in progress: the make job is choosing the release level, its last step.
  if (making) {
    return "The masters are still being made — the last step, choosing the release level. Quit now and every master "
           "is lost?";
  }
  return std::nullopt;
}

}  // namespace morva

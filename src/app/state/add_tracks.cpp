/*
 * Turns path strings into list entries in three stages: expand_paths swaps each folder for its
 * sorted audio files, probe_entries probes each file and records any refusal, and the Model
 * overload of add_tracks sorts each entry into a duplicate, a flagged file or a new queued track.
 * The AppHandle overload runs the first two stages before change_then_emit, so probing never
 * happens inside the model change. remove_flagged follows the same pair of overloads. After an
 * add, the focus is settled, the track names are refreshed and list_counter is raised.
 */
#include "app/state/add_tracks.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/engine/busy_words.hpp"
#include "app/engine/diagnostics.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/text.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/self_test_switches.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "app/state/track_list.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

// Appended to the probe log line only when probing is skipped; otherwise an empty view is used.
constexpr std::string_view kProbeSkippedNote = " (MORVA_AUTOTEST_UNFLAG: the probe is skipped)";
constexpr double kMillisecondsPerSecond = 1000.0;

// The last path component as text; empty when the path ends without one.
std::string file_name_text(const fs::path& path) { return with_replacements(path.filename().native()); }

// The folder's plain files with a readable extension, sorted by path. Entries whose type cannot be read
// are left out; so is the rest of a listing that breaks off.
std::expected<std::vector<fs::path>, std::string> audio_files_in(const fs::path& folder, std::string_view shown) {
  // The error_code overloads keep the filesystem calls from throwing; a folder that cannot be
  // opened ends here with a message built from the shown name.
  std::error_code error;
  fs::directory_iterator entry(folder, error);
  if (error) return std::unexpected(fmt::format("cannot read {}: {}", shown, error.message()));

  std::vector<fs::path> files;
  // The loop stops as soon as increment reports an error, but the files gathered before that point
  // are still returned.
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code type_error;
    // symlink_status rather than status: a link to a file is judged as a link, so is_regular_file
    // is false and it is skipped.
    const fs::file_status status = entry->symlink_status(type_error);
    if (type_error || !fs::is_regular_file(status)) continue;
    if (has_audio_extension(entry->path())) files.push_back(entry->path());
  }
  // A folder that lists cleanly but holds only unreadable kinds is refused too, which stops the
  // whole expansion.
  if (files.empty()) return std::unexpected(fmt::format("{} holds no audio this reads", shown));
  // Component by component, byte order: "B.wav" before "a.wav".
  std::sort(files.begin(), files.end());
  return files;
}

// Whether the path is already listed, as a track or as a flagged entry.
bool already_listed(const Model& model, const fs::path& path) {
  // Generic so the one lambda serves both Track and FlaggedFile, which each carry a path member.
  const auto same = [&](const auto& listed) { return same_path(listed.path, path); };
  return std::any_of(model.tracks.begin(), model.tracks.end(), same) ||
         std::any_of(model.flagged.begin(), model.flagged.end(), same);
}

// None gives an empty string, which add_tracks treats as no note; one name gives "a.wav is already
// in the list"; two give "a.wav, b.wav are already in the list".
std::string duplicates_note(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return fmt::format("{} is already in the list", names.front());
  return fmt::format("{} are already in the list", fmt::join(names, ", "));
}

// A new track is focused only when nothing is loaded and no make runs, and the focus is free or on a
// failed track; otherwise an empty focus goes to the first track.
void focus_after_adding(Model& model, std::optional<std::size_t> first_new) {
  // An out-of-range focus counts as free, and the short-circuit means tracks is indexed only when
  // the focus is in range.
  const bool focus_free = !model.focused || *model.focused >= model.tracks.size() ||
                          model.tracks[*model.focused].state == TrackState::Failed;
  if (!model.loaded && !model.making && first_new && focus_free) {
    model.focused = first_new;
  } else if (!model.focused && !model.tracks.empty()) {
    model.focused = 0;
  }
}

}  // namespace

// is_directory with an error_code reports false for a path that is missing or cannot be read, so
// such a path passes on unchanged for the probe to judge. The first folder that fails aborts
// everything, including entries already gathered from earlier paths.
std::expected<std::vector<fs::path>, std::string> expand_paths(std::span<const std::string> paths) {
  std::vector<fs::path> entries;
  for (const std::string& text : paths) {
    const fs::path path(text);
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      entries.push_back(path);
      continue;
    }
    auto files = audio_files_in(path, with_replacements(text));
    if (!files) return std::unexpected(std::move(files.error()));
    std::move(files->begin(), files->end(), std::back_inserter(entries));
  }
  return entries;
}

bool probe_skipped() { return self_test_skips_probe(); }

std::vector<ProbedEntry> probe_entries(std::span<const fs::path> entries) {
  const auto started = std::chrono::steady_clock::now();
  // Read once, so every entry of one call is treated alike.
  const bool skipped = probe_skipped();

  std::vector<ProbedEntry> probed;
  probed.reserve(entries.size());
  std::size_t flagged = 0;
  for (const fs::path& path : entries) {
    // The refusal starts empty; with the probe skipped every entry stays accepted and the flagged
    // count stays zero.
    ProbedEntry entry{path, std::nullopt};
    if (!skipped) {
      if (auto found = probe_file(path); !found) entry.refusal = std::move(found.error());
    }
    if (entry.refusal) ++flagged;
    probed.push_back(std::move(entry));
  }

  // Seconds as a double times 1000: for example 0.0042 s is logged as 4.200 ms.
  const double elapsed_ms =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * kMillisecondsPerSecond;
  log_event("probe", fmt::format("{} file(s) probed in {:.3f} ms, {} flagged{}", probed.size(), elapsed_ms, flagged,
                                 skipped ? kProbeSkippedNote : std::string_view()));
  return probed;
}

std::expected<void, std::string> add_tracks(Model& model, const ListSummary& summary,
                                            std::span<const ProbedEntry> entries) {
  // A busy list returns its error; otherwise the bool value decides below whether made masters are
  // discarded.
  const std::expected<bool, std::string> masters = refuse_while_busy(summary);
  if (!masters) return std::unexpected(masters.error());
  // Cleared only after the busy check passes, so a refused add leaves the earlier error in place.
  model.error.reset();

  std::vector<std::string> duplicates;
  std::optional<std::size_t> first_new;
  for (const ProbedEntry& entry : entries) {
    // Checked against the lists as they are now: they may have changed since the probe, and an entry given
    // twice finds its first copy.
    if (already_listed(model, entry.path)) {
      // The duplicate check comes first: a file already listed is only noted, even when the probe
      // refused it.
      duplicates.push_back(file_name_text(entry.path));
    } else if (entry.refusal) {
      model.flagged.push_back(FlaggedFile{entry.path, entry.refusal->words, entry.refusal->detail});
      log_event("add", fmt::format("flagged {}: {} ({})", display_text(entry.path), entry.refusal->words,
                                   entry.refusal->detail));
    } else {
      Track track;
      track.path = entry.path;
      track.adjustments = no_adjustments();
      model.tracks.push_back(std::move(track));
      // The index of the first track appended in this call: with 3 tracks listed and 2 added,
      // first_new is 3.
      if (!first_new) first_new = model.tracks.size() - 1;
    }
  }

  // Only an add that appended at least one track discards masters; an add of only duplicates or
  // refused files keeps them.
  if (first_new && *masters) discard_for_list_change(model);
  focus_after_adding(model, first_new);

  // Replaced on every add, so an add without duplicates clears the previous note.
  model.add_note = duplicates_note(duplicates);
  if (!model.add_note.empty()) log_event("add", model.add_note);
  refresh_track_names(model.tracks);
  // Raised on every add that passes the busy check, even one that changed no list.
  model.list_counter += 1;
  return {};
}

std::expected<void, std::string> add_tracks(const AppHandle& app, std::span<const std::string> paths) {
  // An expansion failure returns before any probe runs or the model is touched.
  const auto entries = expand_paths(paths);
  if (!entries) return std::unexpected(entries.error());
  const std::vector<ProbedEntry> probed = probe_entries(*entries);
  // probed is captured by reference and outlives the call, since it lives until change_then_emit
  // returns.
  return change_then_emit(app,
                          [&](Model& model, const ListSummary& summary) { return add_tracks(model, summary, probed); });
}

std::expected<void, std::string> open_file(const AppHandle& app, std::string_view path) {
  // A one-element array, so it converts to the span the full command takes.
  const std::string paths[] = {std::string(path)};
  return add_tracks(app, paths);
}

std::expected<void, std::string> remove_flagged(Model& model, const ListSummary& summary, std::size_t index) {
  // Uses edit_blocker rather than the busy check add_tracks uses.
  if (std::optional<std::string> blocked = edit_blocker(summary)) return std::unexpected(std::move(*blocked));
  if (index < model.flagged.size()) {
    // The name is taken before the erase, since the entry is gone afterwards.
    const std::string name = file_name_text(model.flagged[index].path);
    // Iterator arithmetic takes a signed difference, hence the cast from the unsigned index.
    model.flagged.erase(model.flagged.begin() + static_cast<std::ptrdiff_t>(index));
    log_event("add", fmt::format("the flagged {} removed", name));
  }
  model.error.reset();
  return {};
}

std::expected<void, std::string> remove_flagged(const AppHandle& app, std::size_t index) {
  return change_then_emit(
      app, [&](Model& model, const ListSummary& summary) { return remove_flagged(model, summary, index); });
}

}  // namespace morva

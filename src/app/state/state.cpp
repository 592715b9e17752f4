/*
 * Helpers shared by the command and job code over the Model. discard_master reshapes the state: it
 * clears every made result and figure on the loaded selection and the tracks, forgets the release
 * level and the make run's counts, and raises change_counter and list_counter. The MORVA_JOBS
 * value is parsed strictly, treated as absent when not UTF-8, and clamped to the available cores
 * in new_model. same_path compares paths by their '/' components without touching the file system,
 * and the last two functions carry the same nine fields between a held part and an analysed track.
 */
#include "app/state/state.hpp"

#include <chrono>

#include <cstdlib>
#include <limits>
#include <string>

#include "app/engine/environment.hpp"
#include "app/engine/probe.hpp"
#include "app/engine/text.hpp"
#include "app/engine/tracks_at_a_time.hpp"
#include "app/state/app_state.hpp"
#include "app/state/settings_file.hpp"

namespace morva {

// Whole seconds and the leftover nanoseconds are converted separately and added, e.g. 2.5 s
// elapsed gives 2 + 500000000 / 1e9 = 2.5.
double seconds_between(MonotonicInstant then, MonotonicInstant now) {
  const auto elapsed = now - then;
  if (elapsed <= MonotonicInstant::duration::zero()) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// in_progress counts Reading and Analysing tracks only during a make run; outside one, no track is
// counted whatever its state.
WorkAtStake work_at_stake(const Model& model) {
  WorkAtStake work;
  work.making = model.making;
  if (model.making) {
    for (const Track& track : model.tracks) {
      if (track.state == TrackState::Reading || track.state == TrackState::Analysing) work.in_progress += 1;
    }
  }
  work.made = model.made_count;
  work.exporting = model.exporting;
  return work;
}

Model new_model() {
  Model model;
  // Held to the cores as a stored setting is: a run without a settings file must not start more tracks
  // than the computer can hold.
  model.jobs = clamp_jobs(jobs_from_env(), available_cores());
  return model;
}

bool fail_changed_track(Model& model, std::size_t index, const std::filesystem::path& path, std::string_view error) {
  // Nothing changes when the index is out of range, when the error is not the
  // changed-since-analysis kind, or when the track at that index now names another path, so a row
  // moved or replaced since the read began is left alone.
  if (index >= model.tracks.size() || !changed_since_analysis(error)) return false;
  Track& track = model.tracks[index];
  if (!same_path(track.path, path)) return false;
  track.state = TrackState::Failed;
  // The track keeps its analysis and other held data; only its state and error words change.
  track.error = read_error_words(error, path);
  return true;
}

void discard_master(Model& model) {
  model.change_counter += 1;

  if (model.loaded) {
    LoadedSelection& loaded = *model.loaded;
    loaded.plan.reset();
    loaded.master.reset();
    loaded.progress.reset();
    loaded.analysis_seconds.reset();
    loaded.last_apply.reset();
  }

  for (Track& track : model.tracks) {
    track.made_master.reset();
    track.analysis.reset();
    track.analysis_seconds.reset();
    track.target.reset();
    track.held.reset();
    track.saved_selection.reset();
    track.predicted_lufs.reset();
    track.master_waveform.reset();
    track.landed_lufs.reset();
    track.export_gain_db.reset();
    track.landed_dbtp.reset();
    track.provisional = false;
    track.reached = false;
    // Only Done goes back to Queued; Failed and every other state keep theirs.
    if (track.state == TrackState::Done) track.state = TrackState::Queued;
  }

  model.release_level.reset();
  model.asked_level.reset();
  model.level_moved = false;
  model.level_fell_back = false;
  model.made_count = 0;
  model.make_started.reset();
  model.last_make_seconds.reset();

  model.list_counter += 1;
}

// Trimming happens before the sign, so " +12 " gives 12 but "+ 5", "+", "-3" and "1.5" give none.
std::optional<std::uint64_t> parse_jobs_value(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is caught before it happens: value × 10 + digit fits exactly when value ≤ (max −
    // digit) / 10 in integer division.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> jobs_from_env() {
  const std::optional<std::string> value = environment_value(kJobsVariable);
  if (!value) return std::nullopt;
  const std::string_view text(*value);
  // A value that is not UTF-8 is treated the same as an unset variable.
  if (!is_valid_utf8(text)) return std::nullopt;
  return parse_jobs_value(text);
}

namespace {

constexpr char kSeparator = '/';

// The path's next name from `at` on, skipping separators and "." names; empty at the end.
std::string_view next_name(std::string_view path, std::size_t& at) {
  while (at < path.size()) {
    while (at < path.size() && path[at] == kSeparator) ++at;
    const std::size_t start = at;
    while (at < path.size() && path[at] != kSeparator) ++at;
    const std::string_view name = path.substr(start, at - start);
    if (!name.empty() && name != ".") return name;
  }
  return {};
}

}  // namespace

// Identical text answers at once, and a rooted path never equals an unrooted one. Names are then
// compared pairwise until both run out together; ".." is not resolved, so "a/../b" differs from
// "b", while "a/" equals "a" and "./a" equals "a".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string_view left = a.native();
  const std::string_view right = b.native();
  if (left == right) return true;
  const bool left_rooted = !left.empty() && left.front() == kSeparator;
  const bool right_rooted = !right.empty() && right.front() == kSeparator;
  if (left_rooted != right_rooted) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    const std::string_view x = next_name(left, i);
    const std::string_view y = next_name(right, j);
    if (x != y) return false;
    if (x.empty()) return true;
  }
}

// The braces fill AnalysedTrack positionally, so this order must match its members' declaration
// order.
AnalysedTrack analysed_track(const HeldPart& part) {
  return AnalysedTrack{part.analysis, part.path,        part.identity,      part.source_bits, part.overview,
                       part.frames,   part.sample_rate, part.channel_count, part.loudest_part};
}

// The nine fields copied are the ones analysed_track takes; every other HeldPart member, the audio
// included, keeps its default.
HeldPart part_without_audio(const AnalysedTrack& track) {
  HeldPart shape;
  shape.analysis = track.analysis;
  shape.path = track.path;
  shape.identity = track.identity;
  shape.source_bits = track.source_bits;
  shape.overview = track.overview;
  shape.frames = track.frames;
  shape.sample_rate = track.sample_rate;
  shape.channel_count = track.channel_count;
  shape.loudest_part = track.loudest_part;
  return shape;
}

}  // namespace morva

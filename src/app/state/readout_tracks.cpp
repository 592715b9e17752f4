/*
 * Fills the track, flagged-file, release and loaded-source keys of a Readout from a Model, which
 * it only reads. fill_track_keys is the entry point. It resets the source keys, copies the loaded
 * selection's details when there is one, copies the read and render counters, totals the held
 * audio, and then builds the row lists, the release view and the cover keys. Track rows and the
 * release view share one landing rule: an export's measured loudness is preferred over the
 * prediction. In both, a distance from the release level is judged against kPromiseLu.
 */
#include "app/state/readout_tracks.hpp"

#include "app/state/state.hpp"
#include "app/state/track_list.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/engine/cover.hpp"
#include "app/engine/names.hpp"
#include "app/engine/probe.hpp"
#include "app/engine/release_folder.hpp"
#include "app/engine/release_level.hpp"
#include "app/engine/sentences.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/text.hpp"
#include "app/engine/tracks.hpp"
#include "app/engine/tracks_at_a_time.hpp"
#include "app/state/readout.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/release_data.hpp"
#include "core/chain/preview.hpp"
#include "io/tags.hpp"

namespace morva {
namespace {

// A landing this close to the album level keeps the release's loudness promise.
constexpr double kPromiseLu = 0.3;
// The spread of landings the release view accepts as holding together.
constexpr double kAcceptanceDb = 1.0;
// Sizes are reported in decimal megabytes, so 2,500,000 bytes reads as 2.5.
constexpr double kBytesPerMb = 1'000'000.0;
// Decoded audio is held as 64-bit samples.
constexpr double kHeldBytesPerSample = 8.0;

// The landing a row shows as measured: the export's measurement, else, for the focused track, the loudness
// of a master waveform rendered with exactly the loaded plan.
std::optional<double> measured_landing(const Model& model, std::size_t index) {
  // index must lie within model.tracks; every caller passes a list position.
  const Track& track = model.tracks[index];
  // An export's measurement is preferred even for the focused track, so the preview waveform is
  // used only for a track no export has measured.
  if (track.landed_lufs) return track.landed_lufs;
  // The waveform fallback needs all of these: the track is focused, the selection is loaded with a
  // plan, and a master waveform has been rendered. If any is missing, the result is no landing
  // rather than a guess.
  if (model.focused != index || !model.loaded || !model.loaded->plan || !track.master_waveform) return std::nullopt;
  // A waveform rendered under a different plan would show a loudness the current plan does not
  // produce, so it is ignored.
  if (!same_plan_as(track.master_waveform->plan, *model.loaded->plan)) return std::nullopt;
  return track.master_waveform->loudness_lufs;
}

// True only when the settings allow clipping and nearest_candidate_used confirms it. That check
// weighs how far the search reached and whether the plan carries a clipper.
bool track_clipper_used(const MadeMaster& master) {
  return master.plan.settings.clip_when_needed &&
         nearest_candidate_used(master.search.reached, master.plan.clipper.has_value());
}

// Turns a borrowed view into an owned string that the row keeps on its own; an absent view stays
// absent.
std::optional<std::string> copy_of(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// display is the short name already chosen for this track; album_level is the release level,
// absent until one is set.
TrackRow track_row(const Model& model, std::size_t index, std::string display, std::optional<double> album_level,
                   MonotonicInstant now) {
  const Track& track = model.tracks[index];
  TrackRow row;
  row.index = index;
  row.display = std::move(display);
  row.path = display_text(track.path);
  row.export_base = track.export_base;
  row.state = track_state_word(track.state);
  row.analysed = track.made_master != nullptr;
  row.landed_lufs = measured_landing(model, index);
  row.export_gain_db = track.export_gain_db;
  row.predicted_lufs = track.predicted_lufs;
  // The delta uses the measured landing when there is one, else the prediction. Example: a landing
  // of -13.8 against a level of -14.0 gives a delta of 0.2 dB, within the 0.3 promise; a landing
  // of -13.6 gives 0.4 and is not.
  const std::optional<double> landing = row.landed_lufs ? row.landed_lufs : track.predicted_lufs;
  // Without either a landing or an album level, delta_db and within_promise stay unset rather than
  // reading as zero.
  if (landing && album_level) {
    row.delta_db = *landing - *album_level;
    row.within_promise = std::fabs(*row.delta_db) <= kPromiseLu;
  }
  row.provisional = track.provisional;
  // A track without a made master counts as not clipped; the && also keeps the dereference off a
  // null pointer.
  row.clipper_used = track.made_master && track_clipper_used(*track.made_master);
  row.adjustments = describe_adjustments(track.adjustments, true);
  row.error = track.error;
  // Progress keys are filled only while a progress record exists; otherwise stage stays empty,
  // fraction stays unset and pass stays 0.
  if (track.progress) {
    const ProgressReading progress = read_progress(*track.progress);
    row.stage = progress.stage;
    row.fraction = progress.fraction;
    row.pass = progress.pass;
  }
  // Elapsed time is measured against the single instant taken for the whole list, so rows of one
  // snapshot agree with each other.
  if (track.started_at) row.seconds = seconds_between(*track.started_at, now);
  row.route = copy_of(track.stage);
  // The peak pair is passed to clipped_source_note in its stored order; a track without one gets
  // no clip note.
  if (track.source_peaks) row.clips = clipped_source_note(track.source_peaks->first, track.source_peaks->second);
  row.title = track.title;
  row.title_suggestion = track.title_suggestion;
  row.artist = track.artist;
  row.isrc = track.isrc;
  return row;
}

// The tracks' landings in list order: the export's measurement, else the prediction; tracks with neither
// are left out.
std::vector<double> landings(const Model& model) {
  std::vector<double> values;
  for (const Track& track : model.tracks) {
    if (track.landed_lufs) {
      values.push_back(*track.landed_lufs);
    } else if (track.predicted_lufs) {
      values.push_back(*track.predicted_lufs);
    }
  }
  return values;
}

// Plain arithmetic mean, so -14.2 and -13.8 give -14.0. An empty list gives no mean instead of
// dividing by zero.
std::optional<double> mean_of(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// Collects the default folder, the folder in use and the colliding track names, all from the
// model.
ReleaseNames release_names(const Model& model) {
  ReleaseNames names;
  names.default_folder = default_release_folder(model);
  names.folder = release_folder(model);
  names.colliding_names = colliding_names(model.tracks);
  return names;
}

// Each group is skipped on its own when absent, leaving the values fill_track_keys reset. The
// frame-count and cache keys need a made master. The file, format, input loudness and held range
// need a held part.
void fill_loaded_source(Readout& r, const LoadedSelection& loaded) {
  r.selection = {loaded.selection.first, loaded.selection.second};
  r.analysis_seconds = loaded.analysis_seconds;
  if (loaded.last_apply) {
    r.last_release = *loaded.last_apply;
  }
  if (loaded.master) {
    r.analysis_frames = loaded.master->frames;
    r.cache_mb = static_cast<double>(cached_bytes(*loaded.master)) / kBytesPerMb;
  }
  if (!loaded.held) return;
  const HeldPart& held = *loaded.held;
  r.file = display_text(held.path);
  r.sample_rate = held.sample_rate;
  r.channels = held.channel_count;
  r.frames = held.frames;
  r.source_bits = held.source_bits;
  r.input_lufs = held.analysis.lufs_i;
  r.input_dbtp = held.analysis.true_peak_dbtp;
  r.held_from = held.region_start;
  // held_to is one past the last held frame: a part starting at frame 48,000 with 96,000 frames
  // covers 48,000 up to 144,000.
  r.held_to = held.region_start + count_frames(held.audio);
}

// The byte count is set for any cover, even one whose size cannot be read; dimensions and artwork
// notes only when image_size reads them.
void fill_cover_keys(Readout& r, const ReleaseMetadata& metadata) {
  if (!metadata.cover) return;
  const std::vector<unsigned char>& cover = *metadata.cover;
  r.cover_bytes = cover.size();
  if (std::optional<ImageSize> size = image_size(cover)) {
    r.cover_size = std::array<std::uint64_t, 2>{size->width, size->height};
    r.cover_warnings = artwork_notes(size->width, size->height);
  }
}

}  // namespace

std::vector<TrackRow> build_track_rows(const Model& model) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(model.tracks.size());
  for (const Track& track : model.tracks) paths.push_back(track.path);
  std::vector<std::string> names = short_display_names(paths);
  const MonotonicInstant now = std::chrono::steady_clock::now();
  // Rows are built only for positions that have both a track and a name, so a shorter name list
  // shortens the rows instead of reading past its end.
  const std::size_t count = std::min(names.size(), model.tracks.size());
  std::vector<TrackRow> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    rows.push_back(track_row(model, i, std::move(names[i]), model.release_level, now));
  return rows;
}

std::vector<FlaggedRow> build_flagged_rows(const Model& model) {
  std::vector<FlaggedRow> rows;
  rows.reserve(model.flagged.size());
  for (std::size_t i = 0; i < model.flagged.size(); ++i) {
    const FlaggedFile& file = model.flagged[i];
    const std::filesystem::path name = file.path.filename();
    FlaggedRow row;
    row.index = i;
    // A path without a file-name part, such as one ending in a separator, is shown in full instead
    // of as an empty display.
    row.display = name.empty() ? display_text(file.path) : display_text(name);
    row.path = display_text(file.path);
    row.words = file.words;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> cover_file_name(const ReleaseMetadata& metadata, std::string_view default_folder) {
  // A missing cover, an empty cover and an empty MIME type each give none before any type lookup.
  // A type cover_extension does not know also gives none. Example: folder "Night Drive" with a PNG
  // type gives "Night Drive.png".
  if (!metadata.cover || metadata.cover->empty() || metadata.cover_mime.empty()) return std::nullopt;
  const auto extension = cover_extension(metadata.cover_mime);
  if (!extension) return std::nullopt;
  return fmt::format("{}.{}", default_folder, *extension);
}

ReleaseInfo build_release_info(const Model& model, const ReleaseNames& names) {
  ReleaseInfo info;
  info.tracks = model.tracks.size();
  // Without an asked or release level these read 0. Without a release level the sentence also
  // stays empty and no track counts as missing the promise.
  info.asked_lufs = model.asked_level.value_or(0.0);
  info.target_lufs = model.release_level.value_or(0.0);
  const std::vector<double> landed = landings(model);
  if (model.release_level) {
    info.sentence = release_level_sentence(info.asked_lufs, *model.release_level, mean_of(landed), model.level_moved,
                                           model.level_fell_back);
    for (double landing : landed) {
      // A landing more than 0.3 from the release level on either side misses the promise, e.g.
      // -14.4 against -14.0.
      if (std::fabs(landing - *model.release_level) > kPromiseLu) ++info.missed_promise;
    }
  }
  info.spread_db = loudness_spread(landed);
  info.acceptance_db = kAcceptanceDb;
  // holds needs a spread to exist and to be at most 1.0 dB; with no spread the release does not
  // hold.
  info.holds = info.spread_db && *info.spread_db <= kAcceptanceDb;
  info.moved = model.level_moved;
  info.nothing_holds = model.level_fell_back;
  info.scanning = model.scanning;
  double cached_bytes_total = 0.0;
  for (const Track& track : model.tracks) {
    // analysed and cached both count tracks with a made master; unpredicted counts those among
    // them that still have no prediction.
    if (track.made_master) {
      ++info.analysed;
      ++info.cached;
      cached_bytes_total += static_cast<double>(cached_bytes(*track.made_master));
      if (!track.predicted_lufs) ++info.unpredicted;
    }
    if (track.provisional) ++info.provisional;
    if (has_adjustments(track.adjustments)) ++info.carried_adjustments;
    if (!track.title || is_blank(*track.title)) ++info.untitled;
  }
  info.cover_named = cover_file_name(model.metadata, names.default_folder);
  info.folder = names.folder;
  info.folder_edited = model.release_folder_edited;
  info.colliding_names = names.colliding_names;
  info.cache_mb = cached_bytes_total / kBytesPerMb;
  // The budget is given in the same decimal megabytes as cache_mb, so the two compare directly.
  info.cache_budget_mb = static_cast<double>(held_audio_budget()) / kBytesPerMb;
  return info;
}

void fill_track_keys(Readout& r, const Model& model) {
  // These keys are reset first, so a snapshot taken after the selection is unloaded shows no
  // earlier source.
  r.file.reset();
  r.sample_rate = 0.0;
  r.channels = 0;
  r.frames = 0;
  r.source_bits.reset();
  r.selection = {0, 0};
  r.input_lufs.reset();
  r.input_dbtp.reset();
  r.analysis_seconds.reset();
  r.analysis_frames.reset();
  r.cache_mb.reset();
  r.held_from = 0;
  r.held_to = 0;
  r.last_release.reset();
  if (model.loaded) fill_loaded_source(r, *model.loaded);

  r.region_reads = model.region_reads;
  r.file_reads = model.file_reads;
  r.decodes = file_read_count();
  r.reference_reads = reference_read_count();
  r.last_read_ms = model.last_read_ms;
  r.last_render_ms = model.last_render_ms;
  r.last_pack_ms = model.last_pack_ms;
  r.last_render_branch = model.last_render_branch;
  r.last_render_processed_s = model.last_render_processed_s;
  r.preview_renders = model.preview_renders;
  r.applies = model.applies;

  // Starts from negative zero, so that nothing held reads -0.
  double held_bytes = -0.0;
  r.held_tracks = 0;
  for (const Track& track : model.tracks) {
    if (!track.held) continue;
    const double channels = static_cast<double>(track.held->audio.channels.size());
    const double frames = static_cast<double>(count_frames(track.held->audio));
    // Eight bytes per sample per channel: two channels of 1,000,000 frames add 16,000,000 bytes,
    // read as 16 MB.
    held_bytes += channels * frames * kHeldBytesPerSample;
    ++r.held_tracks;
  }
  r.held_mb = held_bytes / kBytesPerMb;

  // The self-test keys keep their "off" values until the self-test configuration fills them.

  r.tracks = build_track_rows(model);
  r.flagged = build_flagged_rows(model);
  r.read_extensions.assign(audio_extensions().begin(), audio_extensions().end());
  // Reset first, so an unfocused model clears any earlier focus.
  r.focused.reset();
  if (model.focused) r.focused = *model.focused;
  r.release = build_release_info(model, release_names(model));
  r.metadata = model.metadata;
  // Reset before fill_cover_keys, which sets these only for a present cover and sets the size and
  // notes only for a readable one.
  r.cover_bytes = 0;
  r.cover_size.reset();
  r.cover_warnings.clear();
  fill_cover_keys(r, model.metadata);
}

}  // namespace morva

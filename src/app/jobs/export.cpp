#include "app/jobs/export.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/engine/memory.hpp"
#include "app/engine/release_folder.hpp"
#include "app/engine/release_level.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/text.hpp"
#include "app/engine/tracks.hpp"
#include "app/engine/tracks_at_a_time.hpp"
#include "app/jobs/pool.hpp"
#include "app/jobs/thread_pool.hpp"
#include "app/jobs/worker.hpp"
#include "app/state/json_fields.hpp"
#include "app/state/readout_target.hpp"
#include "app/state/release_data.hpp"
#include "app/state/snapshot.hpp"
#include "app/state/state.hpp"
#include "core/chain/replan.hpp"
#include "io/formats.hpp"

namespace morva {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgressEvent = "export-progress";
constexpr std::string_view kDoneEvent = "export-done";

std::optional<std::string> stored_text(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return *text;
}

std::optional<std::string> trimmed_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The folder's own name, also when the path ends in a separator.
std::string folder_name(const fs::path& folder) {
  fs::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();
  return display_text(name);
}

void send(const AppHandle& app, std::string_view event, const std::string& payload) {
  if (app.sink != nullptr) app.sink->emit(event, payload);
}

// "row" is null in the window's export, which reports tracks and files, not rows.
constexpr auto kProgressFields = std::to_array<JsonField<ExportProgress>>({
    json_field<&ExportProgress::kind>("kind"),
    json_field<&ExportProgress::stage>("stage"),
    json_null<ExportProgress>("row"),
    json_field<&ExportProgress::index>("index"),
    json_field<&ExportProgress::total>("total"),
    json_field<&ExportProgress::name>("name"),
    json_field<&ExportProgress::done>("done"),
});

constexpr auto kDoneFields = std::to_array<JsonField<ExportDone>>({
    json_field<&ExportDone::ok>("ok"),
    json_field<&ExportDone::error>("error"),
    json_field<&ExportDone::written>("written"),
    json_field<&ExportDone::skipped>("skipped"),
    json_field<&ExportDone::notes>("notes"),
    json_field<&ExportDone::engine_notes>("engine_notes"),
    json_null<ExportDone>("mp3"),
    json_field<&ExportDone::seconds>("seconds"),
    json_field<&ExportDone::target_line>("target_line"),
    json_field<&ExportDone::landing>("landing"),
    json_field<&ExportDone::folder>("folder"),
});

std::string stage_words(const DeliveryStepEvent& step) {
  if (step.name == kRenderStep) return "making the master";
  if (step.name == kMeasureStep) return "measuring";
  if (step.name == kDeliverStep && step.row) return fmt::format("writing {}", row_label(*step.row));
  if (step.name == kMp3Step) return "writing the MP3";
  return step.name;
}

ExportDone bug_outcome(const std::string& sentence) {
  ExportDone done;
  done.error = sentence;
  return done;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> write_release_sheet(AppState& state, const ExportWrite& write,
                                                                           std::span<const SheetRow> rows) {
  SheetHeader header;
  {
    auto guard = state.lock();
    std::optional<std::string> cover_name;
    if (write.cover && writes_cover_file(write.containers)) {
      if (auto extension = cover_extension(write.cover->mime))
        cover_name = fmt::format("{}.{}", write.release_name, *extension);
    }
    header = describe_cover(*guard, cover_name);
  }
  std::vector<SheetTrack> tracks;
  tracks.reserve(rows.size());
  for (const SheetRow& row : rows) tracks.push_back(row.track);
  const std::optional<std::string> text = release_sheet(header, tracks);
  if (!text) return std::nullopt;
  std::string name = fmt::format("{} report.txt", write.release_name);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto written = write_whole_file(write.folder / name, bytes, write.creation); !written)
    return std::unexpected(fmt::format("the report was not written: {}", written.error()));
  return name;
}

ReleaseTrackJob build_track_job(const Model& model, std::size_t index, double release_level) {
  const Track& track = model.tracks[index];
  const ReleaseMetadata& metadata = model.metadata;
  const std::size_t count = model.tracks.size();
  ReleaseTrackJob job;
  job.settings = apply_adjustments(*track.target, track.adjustments);
  job.settings.lufs_i = release_level + track.adjustments.loudness_db;
  job.path = track.path;
  TrackTags& tags = job.tags;
  tags.title = stored_text(track.title);
  tags.artist = stored_text(track.artist);
  if (!tags.artist) tags.artist = trimmed_text(metadata.album_artist);
  tags.album = trimmed_text(metadata.album);
  tags.album_artist = trimmed_text(metadata.album_artist);
  tags.year = trimmed_text(metadata.year);
  tags.genre = trimmed_text(metadata.genre);
  tags.label = trimmed_text(metadata.label);
  tags.catalogue = trimmed_text(metadata.catalogue);
  tags.isrc = stored_text(track.isrc);
  cover_for_export(model).swap(tags.cover);
  // A release of one track carries no track number.
  if (count > 1) tags.track = TrackNumber{static_cast<std::uint32_t>(index + 1), static_cast<std::uint32_t>(count)};
  job.track_index = index;
  job.stem = track.export_base;
  return job;
}

bool has_export_cover(const ReleaseMetadata& metadata) {
  return metadata.cover && !metadata.cover->empty() && !metadata.cover_mime.empty();
}

bool writes_cover_file(std::span<const Container> containers) {
  return std::any_of(containers.begin(), containers.end(), [](Container c) { return c != Container::Flac; });
}

std::optional<CoverImage> cover_for_export(const Model& model) {
  const ReleaseMetadata& metadata = model.metadata;
  if (!has_export_cover(metadata)) return std::nullopt;
  return CoverImage{metadata.cover_mime, std::vector<std::uint8_t>(metadata.cover->begin(), metadata.cover->end())};
}

std::string export_progress_json(const ExportProgress& progress) { return fields_json(progress, kProgressFields); }

std::string export_done_json(const ExportDone& done) { return fields_json(done, kDoneFields); }

void emit_export_progress(const AppHandle& app, std::span<const ReleaseTrackJob> jobs, std::size_t index,
                          const DeliveryProgress& message) {
  const std::uint64_t count = jobs.size();
  const std::string track_words = fmt::format("track {} of {}", index + 1, count);
  // Not a sign of the page's life: the self-test's page logs each event it handles, so a page that hangs
  // goes silent even while the export goes on.
  const auto emit = [&app](const ExportProgress& progress) {
    send(app, kProgressEvent, export_progress_json(progress));
  };
  if (const auto* step = std::get_if<DeliveryStepEvent>(&message)) {
    if (step->name == kRenderStep) emit({"track", track_words, index, count, jobs[index].stem, false});
    emit({"stage", fmt::format("{}: {}", track_words, stage_words(*step)), 0, 0, "", false});
  } else if (const auto* file = std::get_if<DeliveryFile>(&message)) {
    emit({"file", track_words, file->index, file->total, file->name, file->done});
  } else if (const auto* cover = std::get_if<DeliveryCover>(&message)) {
    emit({"cover", "", 0, 0, cover->name, cover->done});
  }
}

std::expected<DeliveryReport, std::string> render_release_track(AppState& state, std::span<const ReleaseTrackJob> jobs,
                                                                std::size_t index, const ExportWrite& write,
                                                                const ExportProgressFn& progress,
                                                                const FrameAllowance& allowance) {
  const ReleaseTrackJob& job = jobs[index];
  // The made master is the record every export plans from: what the user heard is what is written. The
  // file is read again only as the one its analysis read.
  std::shared_ptr<const MadeMaster> master;
  std::optional<FileIdentity> analysed;
  std::optional<std::uint32_t> source_bits;
  bool in_list = false;
  {
    auto guard = state.lock();
    in_list = job.track_index < guard->tracks.size();
    if (in_list) {
      const Track& track = guard->tracks[job.track_index];
      master = track.made_master;
      if (track.analysis) {
        analysed = track.analysis->identity;
        source_bits = track.analysis->source_bits;
      }
    }
  }
  // The list cannot change while an export writes; a track gone from it is a bug, not a user's doing.
  if (!in_list) panic(fmt::format("track {} of the export is no longer in the list", job.track_index + 1));
  if (!master || !analysed) return std::unexpected(std::string("its analysis is gone"));

  std::optional<CoverFile> cover;
  if (index == 0 && write.cover && writes_cover_file(write.containers))
    cover = CoverFile{write.release_name, write.cover->bytes, write.cover->mime};

  std::expected<AudioBuffer, std::string> audio = read_whole_track(job.path, *analysed, app_executor(), allowance);
  if (!audio) {
    // Its row tells it at once, while the export's other tracks finish: the way out is on Tracks.
    fail_changed_track(*state.lock(), job.track_index, job.path, audio.error());
    return std::unexpected(std::move(audio.error()));
  }

  std::expected<Plan, ChainError> plan = replan(*master, job.settings, app_executor());
  if (!plan) {
    return std::unexpected(
        fmt::format("{}: the plan could not be re-made: {}", job.stem, replan_refusal_text(plan.error())));
  }

  TrackDelivery delivery;
  delivery.folder = write.folder;
  delivery.stem = job.stem;
  delivery.rows = write.rows;
  delivery.containers = write.containers;
  delivery.cover = std::move(cover);
  delivery.tags = job.tags;
  delivery.mp3 = write.mp3;
  delivery.creation = write.creation;

  log_untimed("export",
              fmt::format("{}: plan gain {:+.2f} dB, predicted {:.2f} LUFS, {}{}", job.stem, plan->gain_db,
                          plan->predicted_lufs,
                          same_plan(*plan, master->plan) ? "the analysis's own plan" : "a replan on the analysis",
                          plan->provisional ? " (provisional)" : ""));

  // forward_delivery_progress: each message goes on with the job's index.
  const auto forward = [&progress, index](const DeliveryProgress& message) {
    if (progress) progress(index, message);
  };
  std::expected<DeliveryReport, std::string> report =
      write_deliveries(*audio, *plan, source_bits, delivery, forward, app_executor());
  if (report) {
    auto guard = state.lock();
    if (job.track_index < guard->tracks.size()) {
      Track& track = guard->tracks[job.track_index];
      track.landed_lufs = report->loudness_lufs;
      track.export_gain_db = plan->gain_db;
      track.landed_dbtp = report->true_peak_dbtp;
      track.reached = report->reached;
    }
  }
  return report;
}

ExportedTracks export_tracks(AppState& state, std::span<const ReleaseTrackJob> jobs, const ExportWrite& write,
                             std::uint64_t workers, const ExportProgressFn& progress, RunMemory* run_memory) {
  const std::size_t count = jobs.size();
  ExportedTracks result;
  result.outcomes.resize(count);
  result.times.resize(count);
  // Set by a failed track: tracks already running finish, no further one starts.
  std::atomic<bool> stop{false};
  const MonotonicInstant began = std::chrono::steady_clock::now();
  const auto seconds = [began] { return seconds_between(began, std::chrono::steady_clock::now()); };

  // A track that cannot fit in the memory available, beside the others written at once, fails from its header
  // before any track is read, and so no track starts. Each track is counted again as it starts, with the same
  // figure: a file that grew since is refused unread.
  std::optional<RunMemory> own_memory;
  if (!run_memory) {
    std::vector<TrackToFit> tracks;
    for (const ReleaseTrackJob& job : jobs) tracks.push_back(TrackToFit{display_text(job.path.filename()), job.path});
    own_memory.emplace(tracks, MasteringPath::Export, pool_worker_count(workers, count), available_memory(),
                       ExportWork{false, false, write.rows, write.mp3});
  }
  RunMemory& memory = run_memory ? *run_memory : *own_memory;
  for (std::size_t index = 0; index < count; ++index) {
    if (!memory.refusal(index)) continue;
    result.outcomes[index] = std::unexpected(*memory.refusal(index));
    stop.store(true);
  }

  // Each slot is written once, by the worker that took its index; the pool joins every worker before
  // the slots are read, which orders those writes before the reads.
  track_pool(
      count, workers, [&stop] { return stop.load(); },
      [&](std::size_t index) {
        const double start = seconds();
        std::optional<std::expected<DeliveryReport, std::string>> outcome;
        if (auto fits = memory.begin(index, RunPhase::Exporting); !fits) {
          outcome = std::unexpected(std::move(fits.error()));
        } else {
          try {
            outcome = render_release_track(state, jobs, index, write, progress, *fits);
          } catch (...) {
            outcome = std::unexpected(track_failure_sentence(std::current_exception()));
          }
          memory.end(index);
        }
        if (!*outcome) stop.store(true);
        result.times[index] = std::pair{start, seconds()};
        result.outcomes[index] = std::move(outcome);
      });
  return result;
}

SheetRow report_row(std::uint64_t number, const std::string& name, const TrackTags& tags,
                    const DeliveryReport& report) {
  SheetRow row;
  row.track.number = number;
  row.track.title = tags.title;
  row.track.artist = tags.artist;
  row.track.isrc = tags.isrc;
  row.track.loudness_lufs = report.loudness_lufs;
  row.track.true_peak_dbtp = report.true_peak_dbtp;
  row.track.loudness_range_lu = report.loudness_range_lu;
  row.track.seconds = report.seconds;
  row.track.written = report.summaries;
  row.track.not_delivered = report.notes;
  row.name = name;
  row.reached = report.reached;
  return row;
}

void merge_track_notes(std::size_t job_count, std::vector<std::string>& list, std::string_view stem,
                       std::span<const std::string> texts) {
  constexpr std::size_t kJobsForLedNotes = 2;
  for (const std::string& text : texts) {
    std::string note = job_count >= kJobsForLedNotes ? fmt::format("{} \u2014 {}", stem, text) : text;
    if (std::find(list.begin(), list.end(), note) == list.end()) list.push_back(std::move(note));
  }
}

std::string landing_sentence(double target_lufs, std::span<const SheetRow> rows, std::optional<double> spread_db) {
  if (rows.size() == 1) {
    const SheetRow& row = rows.front();
    if (!row.track.loudness_lufs) return "The master's loudness could not be measured.";
    return fmt::format("The master measures {:.2f} LUFS (target {:.1f}){}.", *row.track.loudness_lufs, target_lufs,
                       row.reached ? "" : " \u2014 the target was not reached");
  }
  if (!spread_db) return "Nothing was measured.";
  return fmt::format(
      "{} tracks at {:.1f} LUFS. The loudest and quietest are {:.2f} dB apart (a release should stay within {:.1f} "
      "dB) \u2014 {}.",
      rows.size(), target_lufs, *spread_db, kSpreadLimitDb, *spread_db <= kSpreadLimitDb ? "OK" : "more than that");
}

namespace {

// Readies the working folder the export writes into, its marker naming `names`. `names_working_folder` is
// cleared when the folder there is not the export's own, or could not be made: a failure sentence must not
// point at it then. `kept` gains the sentence on earlier files kept beside their names.
std::optional<std::string> open_working_folder(const fs::path& working, std::span<const std::string> names,
                                               bool& names_working_folder, std::vector<std::string>& kept) {
  if (std::optional<std::string> foreign = foreign_working_folder(working)) {
    names_working_folder = false;
    return foreign;
  }
  auto cleared = undo_and_clear_unfinished_folder(working);
  if (!cleared) {
    names_working_folder = false;
    return std::move(cleared.error());
  }
  kept.insert(kept.end(), cleared->begin(), cleared->end());
  if (auto made = make_working_folder(working, names); !made) {
    names_working_folder = false;
    return std::move(made.error());
  }
  return std::nullopt;
}

// What the page hears of the tracks written, and their rows of the sheet, in the tracks' order.
std::vector<SheetRow> gather_tracks(std::span<const ReleaseTrackJob> jobs, const ExportedTracks& exported,
                                    ExportDone& done) {
  const std::size_t count = jobs.size();
  std::vector<SheetRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    const TrackOutcome& outcome = exported.outcomes[i];
    if (!outcome || !*outcome) continue;
    const DeliveryReport& report = **outcome;
    const ReleaseTrackJob& job = jobs[i];
    for (const fs::path& file : report.written) done.written.push_back(display_text(file.filename()));
    if (report.mp3) done.written.push_back(display_text(report.mp3->path.filename()));
    merge_track_notes(count, done.skipped, job.stem, report.notes);
    const std::vector<std::string> depth = depth_notes(report.depth_warnings);
    merge_track_notes(count, done.notes, job.stem, depth);
    const std::vector<std::string> grouped = group_depth_notes(report.depth_warnings);
    merge_track_notes(count, done.engine_notes, job.stem, grouped);
    rows.push_back(report_row(i + 1, job.stem, job.tags, report));
  }
  return rows;
}

// Puts back what interrupted exports stopped part-way while putting files into `folder`, other than from
// `own`, so that the folder holds whole sets of files before this export's go in. The caller holds the
// folder's lock. `kept` gains the sentences on earlier files kept beside their names.
std::optional<std::string> put_back_stopped_placements(const fs::path& folder, const fs::path& own,
                                                       std::vector<std::string>& kept) {
  auto stopped = stopped_placements_into(folder, own);
  if (!stopped) return std::move(stopped.error());
  auto undone = undo_stopped_placements(folder, *stopped);
  if (!undone) return std::move(undone.error());
  kept.insert(kept.end(), undone->begin(), undone->end());
  return std::nullopt;
}

// Gives the working folder the release's name; after a failure, points the sentence at what was written
// instead. A refused naming leaves the folder marked, so the next export clears it.
void settle_working_folder(const fs::path& working, const fs::path& folder, bool names_working_folder,
                           std::optional<std::string>& error, std::vector<std::string>& kept) {
  // A release folder already there may be where a command-line run writes: the files go into it only under
  // its lock, after what interrupted exports stopped part-way in it is put back.
  std::optional<DestinationLock> held;
  std::error_code exists_error;
  if (!error && fs::is_directory(folder, exists_error)) {
    auto lock = lock_destination(folder);
    if (lock) {
      held.emplace(std::move(*lock));
      error = put_back_stopped_placements(folder, working, kept);
    } else {
      error = std::move(lock.error());
    }
  }
  if (error) {
    // A folder the export wrote nothing into goes, and the sentence points at nothing.
    if (names_working_folder && holds_no_written_file(working) && clear_unfinished_folder(working)) return;
    if (names_working_folder) {
      error = fmt::format("{}. What was written is in \u201c{}\u201d; it is not the finished release.", *error,
                          display_text(working.filename()));
    }
  } else if (auto named = name_release_folder(working, folder); !named) {
    error = std::move(named.error());
  }
}

// A single track's files move into the destination all or none. A failed export leaves the destination as
// it was and nothing of its own there; a folder still holding the record of moves it could not undo stays
// for the next export.
void settle_single_track(const fs::path& working, const fs::path& folder, bool names_working_folder,
                         std::optional<std::string>& error) {
  if (!error) {
    if (auto placed = move_into_place(working, folder); !placed) error = std::move(placed.error());
  }
  if (error && names_working_folder) (void)clear_unfinished_folder(working);
}

}  // namespace

void export_job(const AppHandle& app, ExportJobInput input) {
  panic_if_asked(kExportWorker);
  AppState& state = *app.state;
  const MonotonicInstant began = std::chrono::steady_clock::now();
  const std::span<const ReleaseTrackJob> jobs = input.jobs;
  const std::size_t count = jobs.size();
  log_event("timing", fmt::format("release export started: {} track(s)", count));

  const double target_lufs = count == 1 ? jobs.front().settings.lufs_i : input.release_level;
  std::optional<std::string> error;
  // Whether the working folder is the export's own to point at or clear: not when the folder there is not
  // the export's, nor when it could not be made.
  bool names_working_folder = true;

  ExportWrite write;
  write.folder = input.working_folder;
  write.rows = input.rows;
  write.containers = input.containers;
  write.mp3 = input.mp3;
  write.release_name = input.release_name;
  write.creation = FileCreation::NewOnly;

  std::vector<std::string> kept;
  error = open_working_folder(input.working_folder, input.names, names_working_folder, kept);
  // A single track's files go into the destination, whose lock the request holds.
  if (!error && input.moves_into_folder) error = put_back_stopped_placements(input.folder, input.working_folder, kept);

  std::uint64_t figure = 0;
  {
    auto guard = state.lock();
    write.cover = cover_for_export(*guard);
    figure = tracks_at_a_time(guard->jobs, guard->tracks.size(), available_cores(), 0);
  }
  const std::uint64_t workers = pool_worker_count(figure, count);
  log_event("timing", fmt::format("release export: {} track(s) at a time", workers));

  ExportedTracks exported;
  exported.outcomes.resize(count);
  if (!error) {
    exported =
        export_tracks(state, jobs, write, workers, [&app, jobs](std::size_t index, const DeliveryProgress& message) {
          emit_export_progress(app, jobs, index, message);
        });
    for (std::size_t i = 0; i < count; ++i) {
      const TrackOutcome& outcome = exported.outcomes[i];
      if (outcome && !*outcome) {
        error = fmt::format("{}: {}", jobs[i].stem, outcome->error());
        break;
      }
    }
  }

  ExportDone done;
  const std::vector<SheetRow> rows = gather_tracks(jobs, exported, done);

  std::optional<std::string> sheet_name;
  if (!error && input.write_sheet) {
    auto sheet = write_release_sheet(state, write, rows);
    if (!sheet) {
      error = std::move(sheet.error());
    } else if (*sheet) {
      done.written.push_back(**sheet);
      sheet_name = std::move(*sheet);
    }
  }

  if (input.moves_into_folder) {
    settle_single_track(input.working_folder, input.folder, names_working_folder, error);
  } else {
    settle_working_folder(input.working_folder, input.folder, names_working_folder, error, kept);
  }
  // Where an earlier file of the user's now lies, among the export's notes.
  done.notes.insert(done.notes.begin(), kept.begin(), kept.end());

  std::vector<double> measured;
  for (const SheetRow& row : rows)
    if (row.track.loudness_lufs) measured.push_back(*row.track.loudness_lufs);
  const std::optional<double> spread_db = loudness_spread(measured);

  {
    auto guard = state.lock();
    guard->exporting = false;
    if (error) {
      guard->error = error;
      guard->last_export_folder.reset();
    } else {
      guard->last_export_folder = input.folder;
    }
  }

  done.landing = landing_sentence(target_lufs, rows, spread_db);
  // The sheet's place is told only once the folder holding it has its final name.
  if (sheet_name && !error)
    done.landing = fmt::format("{} The report: {}", done.landing, display_text(input.folder / *sheet_name));

  const double seconds = seconds_between(began, std::chrono::steady_clock::now());
  log_event("timing", fmt::format("release export finished: {} of {} track(s) in {:.1f} s{}", rows.size(), count,
                                  seconds, error ? fmt::format(", failed: {}", *error) : std::string()));

  done.ok = !error;
  done.error = error;
  done.seconds = seconds_between(began, std::chrono::steady_clock::now());
  done.target_line = fmt::format("{} target {:.2f} LUFS", count == 1 ? "track" : "release", target_lufs);
  if (!error) done.folder = folder_name(input.folder);
  // The folder is free before the page hears the export ended: an export asked for at once is not refused.
  input.lock.reset();
  send(app, kDoneEvent, export_done_json(done));
  emit_readout(app);
}

void start_export(const AppHandle& app, ExportJobInput input) {
  spawn_worker(
      std::string(kExportWorker), [app, input = std::move(input)]() mutable { export_job(app, std::move(input)); },
      [app](const std::string& message) {
        const std::string sentence = fmt::format("the export stopped on a bug in Brindlow ({})", message);
        {
          auto guard = app.state->lock();
          guard->exporting = false;
          guard->error = sentence;
        }
        send(app, kDoneEvent, export_done_json(bug_outcome(sentence)));
        emit_readout(app);
      });
}

}  // namespace morva

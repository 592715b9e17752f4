#pragma once
// Writing a release: every made track rendered again from its source file with the release's plan and
// written in each asked row and container, several tracks at a time; the cover beside them; for two or
// more tracks the release sheet; then the working folder given the release folder's name. The pages hear
// of it through "export-progress" while it works and exactly one "export-done" at its end.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine/deliveries.hpp"
#include "app/engine/memory.hpp"
#include "app/engine/release_sheet.hpp"
#include "app/engine/rows.hpp"
#include "app/jobs/export_folder.hpp"
#include "app/state/app_state.hpp"
#include "core/chain/plan.hpp"
#include "io/decode.hpp"
#include "io/tags.hpp"

namespace morva {

// The label of the export's thread, which MORVA_PANIC_THREAD names.
inline constexpr std::string_view kExportWorker = "export";

// What the job needs of one track, copied out of the model when the export is asked for.
struct ReleaseTrackJob {
  Settings settings;  // the track's target with its adjustments, at the release level plus its loudness change
  std::filesystem::path path;
  TrackTags tags;
  std::size_t track_index = 0;  // where the landed figures go back
  std::string stem;             // the track's export base: its files' stem and its name in notes and events
};

// Track `index`'s job at `release_level` (LUFS). The track must hold a target; the caller holds the lock.
ReleaseTrackJob build_track_job(const Model& model, std::size_t index, double release_level);

// The release cover when both its type and its bytes are there.
std::optional<CoverImage> cover_for_export(const Model& model);
bool has_export_cover(const ReleaseMetadata& metadata);
// A cover file goes beside the audio only when some container is not FLAC: FLAC carries the picture in its
// tags.
bool writes_cover_file(std::span<const Container> containers);

// Where and what every track writes.
struct ExportWrite {
  std::filesystem::path folder;  // the working folder, or the final one when there is none
  std::vector<Row> rows;
  std::vector<Container> containers;
  bool mp3 = false;
  std::optional<CoverImage> cover;
  std::string release_name;                               // the base of the cover's and the sheet's file names
  FileCreation creation = FileCreation::ReplaceOrCreate;  // NewOnly into a working folder
};

struct ExportJobInput {
  std::vector<ReleaseTrackJob> jobs;  // in track-list order
  std::filesystem::path folder;       // the final folder
  std::vector<Row> rows;
  std::vector<Container> containers;
  bool mp3 = false;
  std::string release_name;
  // Where every file is written first, marked as an unfinished export's: beside the release folder it
  // becomes, or, for a single track, inside the destination folder, into which its files then move.
  std::filesystem::path working_folder;
  std::vector<std::string> names;  // every file the export writes into the working folder, named in its marker
  bool moves_into_folder = false;  // a single track: the files move from the working folder into `folder`
  double release_level = 0.0;      // LUFS
  bool write_sheet = false;        // the list held two or more tracks
  // The destination folder's lock, taken by the request and let go when the job ends.
  std::shared_ptr<const DestinationLock> lock;
};

// One track's outcome: not run (none), its report, or why it failed.
using TrackOutcome = std::optional<std::expected<DeliveryReport, std::string>>;

struct ExportedTracks {
  std::vector<TrackOutcome> outcomes;                           // in job order
  std::vector<std::optional<std::pair<double, double>>> times;  // (start, end) seconds since the run began
};

// Receives each delivery progress message of job `index`, on the worker writing that job.
using ExportProgressFn = std::function<void(std::size_t index, const DeliveryProgress& message)>;

// One row of the release sheet, with what the landing sentence reads besides.
struct SheetRow {
  SheetTrack track;
  std::string name;  // the job's stem
  bool reached = false;
};

// The payload of "export-progress" ("row" is always null).
struct ExportProgress {
  std::string kind;  // "track", "stage", "file" or "cover"
  std::string stage;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string name;
  bool done = false;
};

// The payload of "export-done" ("mp3" is always null in the window's export).
struct ExportDone {
  bool ok = false;
  std::optional<std::string> error;
  std::vector<std::string> written;
  std::vector<std::string> skipped;
  std::vector<std::string> notes;
  std::vector<std::string> engine_notes;
  double seconds = 0.0;
  std::string target_line;
  std::string landing;
  std::string folder;  // the final folder's name on success, else empty
};

std::string export_progress_json(const ExportProgress& progress);
std::string export_done_json(const ExportDone& done);

// Spawns the "export" thread running export_job, detached.
void start_export(const AppHandle& app, ExportJobInput input);
// The thread's body, without its panic guard.
void export_job(const AppHandle& app, ExportJobInput input);

// Works through the jobs with the track pool (`workers` at a time). A failed track stops further tracks
// from starting; tracks already running finish. The tracks are counted in memory by `memory`, a run that
// began before the export (the command line's release, whose check counted its make and its export at once,
// the jobs in its tracks' order); without it, by the export's own check of the jobs.
ExportedTracks export_tracks(AppState& state, std::span<const ReleaseTrackJob> jobs, const ExportWrite& write,
                             std::uint64_t workers, const ExportProgressFn& progress, RunMemory* memory = nullptr);
// Job `index`: re-plans from the track's made master for the job's settings, reads the source again (holding
// no more than `allowance` lets it) and writes its deliveries; stores the landed figures into the track.
std::expected<DeliveryReport, std::string> render_release_track(AppState& state, std::span<const ReleaseTrackJob> jobs,
                                                                std::size_t index, const ExportWrite& write,
                                                                const ExportProgressFn& progress,
                                                                const FrameAllowance& allowance = {});

// Sends "export-progress" for one delivery message of job `index`; before a track's first message, the
// "track" event that names it.
void emit_export_progress(const AppHandle& app, std::span<const ReleaseTrackJob> jobs, std::size_t index,
                          const DeliveryProgress& message);

// The release sheet "{release} report.txt" in the write folder, when there are two or more rows; its cover
// entry names the cover file only when one is written beside the audio. Answers the sheet's name when one
// was written; a write failure is "the report was not written: {}".
std::expected<std::optional<std::string>, std::string> write_release_sheet(AppState& state, const ExportWrite& write,
                                                                           std::span<const SheetRow> rows);
SheetRow report_row(std::uint64_t number, const std::string& name, const TrackTags& tags, const DeliveryReport& report);
// Appends each text, led by "{stem} — " when there are two or more jobs; a text already listed is not
// added again.
void merge_track_notes(std::size_t job_count, std::vector<std::string>& list, std::string_view stem,
                       std::span<const std::string> texts);
std::string landing_sentence(double target_lufs, std::span<const SheetRow> rows, std::optional<double> spread_db);

}  // namespace morva

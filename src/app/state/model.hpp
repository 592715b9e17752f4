#pragma once
// The application's one state record and its parts. Every field starts at the value new_model gives it;
// the record lives behind the one lock of AppState (state/app_state.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/loudness_curve.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "core/analysis/analysis.hpp"
#include "core/analysis/waveform.hpp"
#include "core/chain/master.hpp"
#include "core/chain/plan.hpp"
#include "core/chain/progress.hpp"

namespace morva {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MadeMaster = MasteredTrack;

// What a whole-file read of a track keeps once its audio is let go.
struct AnalysedTrack {
  Analysis analysis;
  std::filesystem::path path;
  FileIdentity identity;                     // of the file the analysis read: a later read must find it unchanged
  std::optional<std::uint32_t> source_bits;  // integer word length; absent for float samples
  std::shared_ptr<const WaveformOverview> overview;
  std::uint64_t frames = 0;
  double sample_rate = 0.0;
  std::uint64_t channel_count = 0;
  LoudestPart loudest_part;
};

enum class TrackState : std::uint8_t { Queued = 0, Reading = 1, Analysing = 2, Done = 3, Failed = 4 };

// "queued", "reading", "analysing", "done", "failed"
constexpr std::string_view track_state_word(TrackState state) {
  switch (state) {
    case TrackState::Queued:
      return "queued";
    case TrackState::Reading:
      return "reading";
    case TrackState::Analysing:
      return "analysing";
    case TrackState::Done:
      return "done";
    case TrackState::Failed:
      return "failed";
  }
  return "queued";
}

// A track's master waveform: the plan it was rendered with, its loudness, its overview and, once the
// meter worker has measured it, its meter curve.
struct MasterWaveform {
  Plan plan;
  std::optional<double> loudness_lufs;
  std::shared_ptr<const WaveformOverview> overview;
  std::shared_ptr<const LoudnessCurve> meter;
};

struct Track {
  TrackState state = TrackState::Queued;
  std::filesystem::path path;
  std::string export_base;
  bool export_base_edited = false;
  std::string master_stem;
  std::string title_suggestion;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> isrc;
  std::optional<std::string> error;
  Adjustments adjustments;
  std::optional<AnalysedTrack> analysis;
  std::optional<double> analysis_seconds;
  std::optional<Settings> target;
  std::shared_ptr<const MadeMaster> made_master;
  std::optional<MasterWaveform> master_waveform;
  std::shared_ptr<const HeldPart> held;
  std::uint64_t held_stamp = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> saved_selection;
  std::optional<std::pair<double, double>> source_peaks;  // sample peak dBFS, true peak dBTP
  std::optional<double> source_rate;
  std::shared_ptr<const LoudnessCurve> source_meter;
  bool meter_pending = false;
  std::shared_ptr<ProgressWord> progress;
  std::optional<std::string_view> stage;  // a fixed text, e.g. "reading the file"
  std::optional<MonotonicInstant> started_at;
  std::optional<double> began_s;
  std::optional<double> ended_s;
  std::optional<double> predicted_lufs;
  bool provisional = false;
  std::optional<double> landed_lufs;
  std::optional<double> landed_dbtp;
  std::optional<double> export_gain_db;
  bool reached = false;
};

// A file offered but not added, and why.
struct FlaggedFile {
  std::filesystem::path path;
  std::string words;   // what the user reads
  std::string detail;  // what the probe found
};

struct ReferenceTrack {
  std::filesystem::path path;
  std::optional<Analysis> analysis;  // none until a make run measures it
};

struct ReleaseMetadata {
  std::string album;
  std::string album_artist;
  std::string year;
  std::string genre;
  std::string label;
  std::string catalogue;
  std::string cover_name;
  std::string cover_mime;
  std::shared_ptr<const std::vector<unsigned char>>
      cover;  // empty or null: no cover; shared so a snapshot copies no bytes
};

// Timings of the last apply, in seconds.
struct ApplyTimings {
  double replan_s = 0.0;
  double read_s = 0.0;
  double refine_s = 0.0;
  double render_s = 0.0;
  double preview_s = 0.0;
  double pack_s = 0.0;
  double total_s = 0.0;
};

// The focused track's selection, ready for listening.
struct LoadedSelection {
  Settings base;
  std::optional<double> analysis_seconds;
  std::optional<ApplyTimings> last_apply;
  std::optional<Plan> plan;
  std::shared_ptr<const HeldPart> held;
  Adjustments controls;
  std::pair<std::uint64_t, std::uint64_t> selection;  // start before end
  std::shared_ptr<const MadeMaster> master;
  std::shared_ptr<ProgressWord> progress;
};

struct Model {
  // Track list
  std::vector<Track> tracks;
  std::vector<FlaggedFile> flagged;
  std::optional<std::size_t> focused;

  // Target
  std::optional<Profile> profile;
  TargetMode target_mode = TargetMode::Profile;
  std::optional<ReferenceTrack> reference;
  std::optional<double> release_level;
  std::optional<double> asked_level;
  bool level_moved = false;
  bool level_fell_back = false;

  // Release data
  ReleaseMetadata metadata;
  std::string release_folder_name;
  bool release_folder_edited = false;
  std::optional<std::filesystem::path> last_export_folder;

  // Jobs and words
  std::optional<std::string> busy_words;
  MonotonicInstant busy_since{};
  bool making = false;
  bool stop_asked = false;
  bool scanning = false;
  bool loading = false;
  bool applying = false;
  bool exporting = false;
  bool ticking = false;
  bool attenuate = true;
  std::optional<std::string> error;
  std::string add_note;
  std::string queue_note;
  std::optional<MonotonicInstant> make_started;
  std::optional<double> last_make_seconds;
  std::uint64_t made_count = 0;

  // Counters and figures
  std::uint64_t list_counter = 0;
  std::uint64_t change_counter = 0;
  std::uint64_t held_counter = 0;
  std::uint64_t load_generation = 0;  // raised by every load started: only the newest one ends the loading
  std::uint64_t selection_seq = 0;
  std::uint64_t pending_loads = 0;
  std::uint64_t region_reads = 0;
  std::uint64_t file_reads = 0;
  std::uint64_t preview_renders = 0;
  std::uint64_t applies = 0;
  double last_read_ms = 0.0;
  double last_render_ms = 0.0;
  double last_pack_ms = 0.0;
  double last_render_processed_s = 0.0;
  std::string last_render_branch;
  std::uint64_t readout_seq = 0;

  // The focused selection
  std::optional<LoadedSelection> loaded;

  // Settings
  std::string theme = "system";
  std::optional<std::uint64_t> jobs;
  std::optional<std::uint64_t> jobs_setting;
  std::optional<std::filesystem::path> settings_path;
  // The self-test runs without a folder of its own: its settings live only in this model, so that a run
  // never reads or overwrites the person's own file.
  bool settings_in_memory = false;
};

// The starting values; `jobs` from MORVA_JOBS.
Model new_model();

}  // namespace morva

/*
 * Each key is a Readout field: fill_target_keys, fill_view_keys, fill_track_keys and
 * fill_summary_keys write them into one Readout, and readout_json then turns it into text.
 * fill_target_keys resets every key it owns before it writes any, so reusing a Readout carries no
 * target words over from an earlier snapshot.
 */
#pragma once
// The whole view snapshot: every key the pages draw from, always all of them, in the order the pages
// receive them. Built from the Model under the lock (only shared handles of large data are copied),
// then written as JSON without it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/readout_views.hpp"

namespace morva {

struct Readout {
  bool busy = false;
  std::string busy_what;
  double busy_seconds = 0.0;
  std::string busy_stage;
  std::optional<double> busy_fraction;
  std::uint64_t busy_pass = 0;
  // True only when the loaded selection holds a made master; false whenever nothing is loaded.
  bool has_master = false;
  // Worded by disabled_reason from the list summary; empty once the master is loaded.
  std::string disabled_reason;
  // fill_summary_keys writes this key and the seven after it together.
  std::string to_target_reason;
  std::string to_work_reason;
  std::string moves_reason;
  std::string busy_reason;
  std::string list_cost;
  std::string remove_cost;
  std::string target_cost;
  std::string state;
  // The controls in words: the loaded selection's when one is loaded, else the focused track's
  // own.
  std::string adjustments;
  bool adjustments_moved = false;
  // The loaded base settings' integrated loudness; 0.0 while nothing is loaded.
  double base_lufs = 0.0;
  std::uint64_t seq = 0;
  std::string target_source;
  std::optional<std::string> file;
  double sample_rate = 0.0;
  std::uint64_t channels = 0;
  std::uint64_t frames = 0;
  std::optional<std::uint64_t> source_bits;
  std::string profile;
  std::optional<std::string> reference;
  std::string target_mode;
  std::string tone_words;
  bool clipper_used = false;
  // Holds the fixed clipper sentence even while clipper_used is false.
  std::string clipper_used_words;
  std::string target_line;
  std::string target_words;
  // Non-empty only while replanning is true, when the controls ask for a target other than the
  // loaded plan's.
  std::string pending_target_line;
  bool replanning = false;
  ControlsView controls;
  double base_amount = 0.0;
  bool match_control = false;
  std::optional<MatchView> match;
  std::optional<SpectrumView> spectrum;
  // The fader's low and high loudness bounds from loudness_bounds; {0, 0} without a loaded
  // selection.
  std::array<double, 2> fader_range{};
  std::optional<double> fader_reach_lufs;
  double band_range_db = 0.0;
  std::array<std::uint64_t, 2> selection{};
  std::optional<double> input_lufs;
  std::optional<double> input_dbtp;
  std::optional<double> plan_gain_db;
  std::optional<double> predicted_lufs;
  // The measured landing when master_measured is true, else the plan's predicted loudness; absent
  // without a plan.
  std::optional<double> master_lufs;
  bool master_measured = false;
  std::optional<double> plan_target_lufs;
  std::optional<double> plan_ceiling_dbtp;
  std::optional<double> target_lufs;
  std::optional<double> target_ceiling_dbtp;
  // Absent without a loaded plan, so false always means a plan that missed its target.
  std::optional<bool> reached;
  std::string verdict;
  bool provisional = false;
  // Low, mid and high gains: the loaded plan's multiband gains, else those of the plan the master
  // was made with.
  std::optional<std::array<double, 3>> band_gain_db;
  std::string bands_held_words;
  // Input and master preview gains, in that order; zeros unless both a master and a plan are
  // loaded.
  std::array<double, 2> ab_gain_db{};
  bool attenuate_master = false;
  std::optional<double> analysis_seconds;
  std::optional<std::uint64_t> analysis_frames;
  std::optional<double> cache_mb;
  bool loading = false;
  std::uint64_t region_reads = 0;
  std::uint64_t file_reads = 0;
  std::uint64_t decodes = 0;
  std::uint64_t reference_reads = 0;
  double last_read_ms = 0.0;
  double last_render_ms = 0.0;
  double last_pack_ms = 0.0;
  std::string last_render_branch;
  double last_render_processed_s = 0.0;
  std::uint64_t preview_renders = 0;
  std::uint64_t applies = 0;
  std::uint64_t held_from = 0;
  std::uint64_t held_to = 0;
  double held_mb = 0.0;
  std::uint64_t held_tracks = 0;
  std::optional<ReleaseTimings> last_release;
  bool exporting = false;
  std::optional<std::string> error;
  bool autotest = false;
  std::optional<std::string> autotest_dir;
  std::optional<std::string> autotest_reference;
  std::optional<std::string> autotest_reference_loud;
  std::optional<std::string> autotest_album;
  std::optional<std::string> autotest_album_out;
  std::optional<std::string> autotest_album_flac;
  std::optional<std::string> autotest_album_long;
  std::optional<std::string> autotest_clips;
  std::optional<std::string> autotest_short;
  std::optional<std::string> autotest_folder;
  std::optional<std::string> autotest_bad;
  std::optional<std::string> autotest_cover;
  std::optional<std::uint64_t> autotest_cover_bytes;
  std::optional<std::string> autotest_cover_wide;
  std::optional<std::string> autotest_16bit;
  bool autotest_force_fail = false;
  bool autotest_match_only = false;
  std::optional<std::string> autotest_panic;
  bool autotest_close_main = false;
  bool autotest_sound_only = false;
  bool autotest_release_only = false;
  std::optional<std::string> autotest_list;
  std::vector<std::string> autotest_skip;
  bool autotest_force_invalid = false;
  std::optional<std::string> autotest_probe;
  bool autotest_probe_only = false;
  std::optional<std::string> autotest_broken;
  bool autotest_unflag = false;
  std::vector<TrackRow> tracks;
  std::vector<FlaggedRow> flagged;
  std::vector<std::string> read_extensions;
  std::optional<std::uint64_t> focused;
  ReleaseInfo release;
  bool making = false;
  std::uint64_t made = 0;
  std::uint64_t running = 0;
  std::uint64_t jobs = 0;
  std::string jobs_words;
  bool stop_requested = false;
  std::string queue_note;
  std::string add_note;
  double queue_seconds = 0.0;
  std::optional<double> queue_remaining_s;
  MetadataView metadata;
  std::uint64_t cover_bytes = 0;
  std::optional<std::array<std::uint64_t, 2>> cover_size;
  std::vector<std::string> cover_warnings;
};

// Declared only: the fill functions take the Model by reference, so this header needs no
// definition of it.
struct Model;

// The keys of the target, the plan and the controls.
void fill_target_keys(Readout& readout, const Model& model);
// The match and spectrum views.
void fill_view_keys(Readout& readout, const Model& model);
// The track and flagged rows, the release view, the loaded source, the counters and the self-test switches.
void fill_track_keys(Readout& readout, const Model& model);

// The snapshot as compact JSON, keys in the order above.
std::string readout_json(const Readout& readout);

}  // namespace morva

// The snapshot's JSON, byte for byte, for four states the pages draw (nothing added, a track loaded,
// masters made, an export running), against texts kept beside this file: a change to how the snapshot is
// written that moves one byte of what the pages receive fails here. The records are filled by hand, with
// numbers that have no short decimal form, values that are not finite, absent optionals and text that needs
// escaping, so every writing path is taken.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/state/readout.hpp"

namespace morva {
namespace {

// A NaN placed among the spectrum and match values so the golden texts cover values that are not
// finite.
constexpr double kNotFinite = std::numeric_limits<double>::quiet_NaN();

// Reads a golden text whole in binary mode, so line endings reach the comparison unchanged. A
// missing file fails the test through EXPECT_TRUE but still returns what was read.
std::string golden(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(MORVA_TEST_SOURCE_DIR) / "app/state/golden" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "no golden text " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text written when it differs, for a reader to compare with the golden one.
void expect_golden(const Readout& readout, const std::string& name) {
  const std::string written = readout_json(readout);
  const std::string want = golden(name);
  // A file is written only on a mismatch, named "written-" plus the golden name in the temporary
  // folder, so a passing run leaves nothing behind and a failing one can be compared by hand.
  if (written != want) {
    std::ofstream(std::filesystem::temp_directory_path() / ("written-" + name), std::ios::binary) << written;
  }
  EXPECT_EQ(written, want) << name << ": the written text is in " << std::filesystem::temp_directory_path();
}

// The smallest record: a profile target, the readable extensions, two jobs and a release folder
// with a cache budget. Every other field keeps its default, so the golden also pins how defaults
// are written.
Readout idle() {
  Readout r;
  r.disabled_reason = "Add a track first.";
  r.state = "idle";
  r.seq = 1;
  r.target_source = "profile";
  r.profile = "streaming";
  r.target_mode = "profile";
  r.target_line = "Streaming: -14 LUFS, ceiling -1 dBTP";
  r.fader_range = {-20.0, -6.0};
  r.band_range_db = 6.0;
  r.read_extensions = {"wav", "aiff", "aif", "aifc", "flac"};
  r.jobs = 2;
  r.jobs_words = "2 tracks at a time";
  r.release.folder = "Untitled release";
  r.release.cache_budget_mb = 1024.0;
  return r;
}

// Builds on idle, so a change there moves this golden and every later one.
Readout track_loaded() {
  Readout r = idle();
  r.seq = 7;
  r.state = "loaded";
  r.disabled_reason.clear();
  // A name with quotes, angle brackets and an ampersand, so the golden pins what the writer
  // escapes in text.
  r.file = "mix \"one\" <b>&.wav";
  r.sample_rate = 44100.0;
  r.channels = 2;
  r.frames = 220500;
  r.source_bits = 24;
  r.reference = std::nullopt;
  r.tone_words = "a little bright";
  // Values such as -0.30000000000000004 and 1e-7 need their exact digits, so they test the number
  // formatting.
  r.controls =
      ControlsView{.loudness_db = 0.1, .low_db = -0.30000000000000004, .mid_db = 0.0, .high_db = 1e-7, .amount = 0.25};
  r.base_amount = 0.7;
  r.base_lufs = -14.000000000000002;
  r.spectrum = SpectrumView{};
  // Centres step a third of an octave from 1000 Hz at index 17, so index 14 gives 500 Hz. Every
  // fifth mix level, starting at index 0, is NaN.
  for (std::size_t i = 0; i < r.spectrum->centres_hz.size(); ++i) {
    r.spectrum->centres_hz[i] = 1000.0 * std::pow(2.0, (static_cast<double>(i) - 17.0) / 3.0);
    r.spectrum->mix_db[i] = i % 5 == 0 ? kNotFinite : -20.0 - static_cast<double>(i) / 3.0;
  }
  r.selection = {44100, 176400};
  r.input_lufs = -18.123456789;
  r.input_dbtp = -0.5;
  r.fader_reach_lufs = -8.75;
  r.analysis_seconds = 5.0;
  r.analysis_frames = 220500;
  r.cache_mb = 3.3657;
  r.region_reads = 2;
  r.file_reads = 1;
  r.decodes = 3;
  r.last_read_ms = 12.5;
  r.last_render_ms = 40.25;
  r.last_pack_ms = 0.001;
  r.last_render_branch = "whole";
  r.last_render_processed_s = 3.0;
  r.focused = 0;
  TrackRow row;
  row.display = "mix \"one\" <b>&.wav";
  row.path = "/tmp/mix \"one\" <b>&.wav";
  row.export_base = "mix one";
  row.state = "loaded";
  row.title_suggestion = "Mix one";
  r.tracks.push_back(row);
  r.flagged.push_back(
      FlaggedRow{.index = 1, .display = "odd.mp3", .path = "/tmp/odd.mp3", .words = "not a file Brindlow reads"});
  // The album holds valid multi-byte text and the genre a lone 0xFF byte, so the golden pins how
  // each is written.
  r.metadata.album = "Caf\xc3\xa9 \xe2\x80\x94 night";
  r.metadata.year = "2026";
  r.metadata.genre = "bad \xff byte";
  return r;
}

// Builds on track_loaded and adds the match view, plan, verdict, a failed second track, release
// totals and a cover, making this the fullest record.
Readout masters_made() {
  Readout r = track_loaded();
  r.seq = 23;
  r.state = "made";
  r.has_master = true;
  r.reference = "reference.flac";
  r.target_mode = "both";
  r.clipper_used = true;
  r.clipper_used_words = "The clipper shaved 3 peaks.";
  r.adjustments = "louder by 0.1 dB";
  r.adjustments_moved = true;
  r.match_control = true;
  MatchView match;
  for (std::size_t i = 0; i < match.centres_hz.size(); ++i) {
    const double x = static_cast<double>(i);
    match.centres_hz[i] = 1000.0 * std::pow(2.0, (x - 17.0) / 3.0);
    match.mix_db[i] = -30.0 + x / 7.0;
    match.reference_db[i] = -31.0 + x / 9.0;
    match.raw_db[i] = x / 11.0;
    match.curve_db[i] = -x / 13.0;
    // The binds cycle through "-", "boost" and "cut" by index modulo 3.
    match.binds[i] = i % 3 == 0 ? "-" : (i % 3 == 1 ? "boost" : "cut");
    match.applied_db[i] = x * 0.1;
    match.predicted_db[i] = -x * 0.01;
    match.gains_db[i] = std::sin(x);
  }
  // Each edge sits a sixth of an octave, half a band, below the centre at the same index, because
  // the exponent uses 17.5 instead of 17.
  for (std::size_t i = 0; i < match.edges_hz.size(); ++i)
    match.edges_hz[i] = 1000.0 * std::pow(2.0, (static_cast<double>(i) - 17.5) / 3.0);
  match.grid_hz = {20.0, 200.0, 2000.0, 20000.0};
  match.realised_db = {0.5, -0.25, kNotFinite, 1.0 / 3.0};
  match.group_edges_hz = {150.0, 5000.0};
  match.residual_db = 0.123;
  match.amount = 0.7;
  match.mix_region = "drop";
  match.mix_region_s = 8.5;
  match.reference_region = "whole";
  match.reference_region_s = 30.0;
  match.region_words = "the drop of the mix against the whole reference";
  match.lines = {"first line", "second \"line\""};
  r.match = match;
  r.plan_gain_db = 4.2;
  r.predicted_lufs = -14.01;
  r.master_lufs = -13.98;
  r.master_measured = true;
  r.plan_target_lufs = -14.0;
  r.plan_ceiling_dbtp = -1.0;
  r.target_lufs = -14.0;
  r.target_ceiling_dbtp = -1.0;
  r.reached = true;
  r.verdict = "on target";
  r.band_gain_db = std::array<double, 3>{0.5, -0.2, 1.0 / 7.0};
  r.ab_gain_db = {-4.2, 0.0};
  r.attenuate_master = true;
  r.preview_renders = 4;
  r.applies = 1;
  r.held_from = 44100;
  r.held_to = 176400;
  r.held_mb = 2.25;
  r.held_tracks = 1;
  r.last_release = ReleaseTimings{.replan_s = 0.01,
                                  .read_s = 0.02,
                                  .refine_s = 0.03,
                                  .render_s = 0.4,
                                  .preview_s = 0.05,
                                  .pack_s = 0.006,
                                  .total_s = 0.516};
  r.made = 2;
  r.tracks[0].state = "made";
  r.tracks[0].analysed = true;
  r.tracks[0].landed_lufs = -14.004;
  r.tracks[0].export_gain_db = 4.2;
  r.tracks[0].predicted_lufs = -14.01;
  r.tracks[0].delta_db = 0.006;
  r.tracks[0].within_promise = true;
  r.tracks[0].clipper_used = true;
  r.tracks[0].seconds = 2.5;
  r.tracks[0].route = "profile and reference";
  r.tracks[0].clips = "3 peaks";
  r.tracks[0].title = "Mix one";
  r.tracks[0].artist = "Somebody";
  r.tracks[0].isrc = "GBAAA2600001";
  TrackRow failed;
  failed.index = 1;
  failed.display = "two.flac";
  failed.path = "/tmp/two.flac";
  failed.export_base = "two";
  failed.state = "failed";
  failed.error = "cannot read two.flac: the file ends early";
  r.tracks.push_back(failed);
  // The release is reset before it is filled, so idle's folder and budget do not carry over; both
  // are set again below.
  r.release = ReleaseInfo{};
  r.release.tracks = 2;
  r.release.analysed = 1;
  r.release.asked_lufs = -14.0;
  r.release.target_lufs = -14.2;
  r.release.sentence = "The release lands at -14.2 LUFS.";
  r.release.spread_db = 0.35;
  r.release.acceptance_db = 1.0;
  r.release.holds = true;
  r.release.moved = true;
  r.release.missed_promise = 1;
  r.release.unpredicted = 0;
  r.release.provisional = 1;
  r.release.carried_adjustments = 1;
  r.release.cover_named = "cover.jpg";
  r.release.folder = "Night release";
  r.release.folder_edited = true;
  r.release.colliding_names = {"two", "two"};
  r.release.untitled = 1;
  r.release.cached = 1;
  r.release.cache_mb = 12.75;
  r.release.cache_budget_mb = 1024.0;
  r.metadata.cover_name = "cover.jpg";
  r.metadata.cover_mime = "image/jpeg";
  // The cover is a shared byte vector whose bytes the golden pins; cover_bytes is set to its
  // length, 8.
  r.metadata.cover =
      std::make_shared<const std::vector<unsigned char>>(std::vector<unsigned char>{255, 216, 0, 9, 10, 99, 100, 255});
  r.cover_bytes = 8;
  r.cover_size = std::array<std::uint64_t, 2>{1400, 1400};
  r.cover_warnings = {"The cover is smaller than 3000 pixels."};
  return r;
}

// Builds on masters_made and adds the busy, export, queue, error and autotest fields.
Readout exporting() {
  Readout r = masters_made();
  r.seq = 40;
  r.state = "exporting";
  r.busy = true;
  r.busy_what = "exporting";
  r.busy_seconds = 1.75;
  r.busy_stage = "limiter";
  r.busy_fraction = 0.4375;
  r.busy_pass = 2;
  r.busy_reason = "Wait for the export to end.";
  r.list_cost = "This stops the export.";
  r.remove_cost = "Removing stops the export.";
  r.target_cost = "A new target stops the export.";
  r.exporting = true;
  r.running = 1;
  r.stop_requested = false;
  r.queue_note = "1 track left";
  r.queue_seconds = 3.5;
  r.queue_remaining_s = 2.0;
  r.error = "cannot write two.flac: no space left";
  r.autotest = true;
  r.autotest_dir = "/tmp/autotest";
  r.autotest_cover_bytes = 1234;
  r.autotest_skip = {"sound", "release"};
  r.autotest_unflag = true;
  // The panic field is set empty so the golden pins how an absent optional is written.
  r.autotest_panic = std::nullopt;
  return r;
}

// Each builder extends the one before it, so a change to an earlier builder fails its own test and
// every later one.
TEST(ReadoutGolden, IdleIsWrittenAsBefore) { expect_golden(idle(), "readout_idle.json"); }
TEST(ReadoutGolden, TrackLoadedIsWrittenAsBefore) { expect_golden(track_loaded(), "readout_loaded.json"); }
TEST(ReadoutGolden, MastersMadeIsWrittenAsBefore) { expect_golden(masters_made(), "readout_made.json"); }
TEST(ReadoutGolden, ExportingIsWrittenAsBefore) { expect_golden(exporting(), "readout_exporting.json"); }

}  // namespace
}  // namespace morva

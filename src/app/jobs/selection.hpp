#pragma once
// The remaining work on the loaded selection: the part read behind `set_selection`, the two checks run on a
// preview (`verify`: does it equal what the export writes; `measure_preview`: what the listener hears,
// measured), the A/B attenuation switch and the reset of the five controls.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/engine/tracks.hpp"
#include "app/state/app_state.hpp"
#include "app/state/model.hpp"

namespace morva {

// `verify`'s answer.
struct VerifyResult {
  bool identical = false;               // the preview equals the full render's frames sample for sample
  double max_abs_diff = 0.0;            // 1.0 when the channel counts or lengths differ
  std::optional<double> max_diff_dbfs;  // 20·log10(max_abs_diff); none when identical
  std::uint64_t frames = 0;             // compared: the preview's length
  double seconds = 0.0;                 // monotonic, from before the whole read to the end of the comparison
  bool plan_is_the_analysis = false;    // the loaded plan is the one the loaded master was made with
};

// The figures of one side of a preview.
struct Meter {
  double gain_db = 0.0;                 // the A/B gain applied to this side for listening
  std::optional<double> lufs_i;         // BS.1770 integrated loudness
  std::array<double, 3> band_rms_db{};  // low, mid, high
  std::array<double, 3> band_share_db{};
  std::optional<double> played_lufs_i;  // lufs_i + gain_db
  std::array<double, 3> played_band_rms_db{};
};

// `measure_preview`'s answer.
struct PreviewMeasure {
  std::string target_line;
  bool attenuate = false;
  std::uint64_t frames = 0;
  double sample_rate = 0.0;                           // Hz
  std::optional<std::array<double, 3>> band_gain_db;  // the plan's three-band gains; none without that stage
  double master_sum_sq = 0.0;                         // over the master's interleaved 32-bit samples
  Meter input;
  Meter master;
};

// Keys in field order; numbers that are not finite are written as null.
std::string verify_result_json(const VerifyResult& result);
std::string meter_json(const Meter& meter);
std::string preview_measure_json(const PreviewMeasure& measure);

// `set_selection`'s blocking read: sleeps `delay_ms` when it is not 0 (the self-test's read delay), then
// reads track frames [start, end). Touches no model state.
std::expected<HeldPart, std::string> read_selection_part(const AnalysedTrack& track, std::uint64_t start,
                                                         std::uint64_t end, std::uint64_t delay_ms);

// `verify`'s work: renders the whole track once more besides the preview, so it is slow on long files.
std::expected<VerifyResult, std::string> verify_selection(AppState& state);
// `measure_preview`'s work: the preview of the selection as `get_preview` makes it, both sides measured.
std::expected<PreviewMeasure, std::string> measure_selection(AppState& state);

// The figures of interleaved samples (`channels` at least 1) played with `gain_db` added. A trailing
// partial frame is not measured.
Meter measure_meter(std::uint64_t channels, double sample_rate, std::span<const float> samples, double gain_db);

// Stores the A/B switch, sends a snapshot and answers the gains [input dB, master dB] the loaded
// selection's preview now gets.
std::pair<double, double> set_attenuate(const AppHandle& app, bool on);
// Zeroes the loaded controls and the focused track's adjustments, raises list_counter and sends a
// snapshot. The plan and the master stay: the page applies to hear the change.
void reset_adjustments(const AppHandle& app);

}  // namespace morva

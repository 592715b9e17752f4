#pragma once
// The nested records of the view snapshot: the controls, the match and spectrum views, the track and
// flagged rows, the release view, its timings and the release metadata with the cover.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/targets.hpp"
#include "app/state/json_writer.hpp"
#include "app/state/model.hpp"
#include "core/analysis/spectrum.hpp"

namespace morva {

// The five controls of the loaded track, in dB but for `amount` (a fraction).
using ControlsView = Adjustments;

// The reference-match curve of the loaded plan, as the match graph draws it. Per-band arrays run from the
// lowest third-octave band up.
struct MatchView {
  std::array<double, kThirdOctaveBands> centres_hz{};
  std::array<double, kThirdOctaveBands + 1> edges_hz{};
  std::array<double, kThirdOctaveBands> mix_db{};
  std::array<double, kThirdOctaveBands> reference_db{};
  std::array<double, kThirdOctaveBands> raw_db{};
  std::array<double, kThirdOctaveBands> curve_db{};
  std::array<std::string_view, kThirdOctaveBands> binds{};  // "-", "boost" or "cut"
  std::array<double, kThirdOctaveBands> applied_db{};
  std::vector<double> grid_hz;
  std::vector<double> realised_db;
  std::array<double, kThirdOctaveBands> predicted_db{};
  std::array<double, kThirdOctaveBands> gains_db{};
  std::array<double, 2> group_edges_hz{};
  double residual_db = 0.0;
  double amount = 0.0;
  std::string_view mix_region;  // "drop", "drop9" or "whole"
  double mix_region_s = 0.0;
  std::string_view reference_region;
  double reference_region_s = 0.0;
  std::string region_words;
  std::vector<std::string> lines;
};

// The loaded source's third-octave balance.
struct SpectrumView {
  std::array<double, kThirdOctaveBands> centres_hz{};
  std::array<double, kThirdOctaveBands> mix_db{};
};

struct TrackRow {
  std::uint64_t index = 0;
  std::string display;
  std::string path;
  std::string export_base;
  std::string_view state;
  bool analysed = false;
  std::optional<double> landed_lufs;
  std::optional<double> export_gain_db;
  std::optional<double> predicted_lufs;
  std::optional<double> delta_db;
  std::optional<bool> within_promise;
  bool provisional = false;
  bool clipper_used = false;
  std::string adjustments;
  std::optional<std::string> error;
  std::string_view stage;
  std::optional<double> fraction;
  std::uint16_t pass = 0;
  std::optional<double> seconds;
  std::optional<std::string> route;
  std::optional<std::string> clips;
  std::optional<std::string> title;
  std::string title_suggestion;
  std::optional<std::string> artist;
  std::optional<std::string> isrc;
};

struct FlaggedRow {
  std::uint64_t index = 0;
  std::string display;
  std::string path;
  std::string words;
};

// The Export view's picture of the release.
struct ReleaseInfo {
  std::uint64_t tracks = 0;
  std::uint64_t analysed = 0;
  double asked_lufs = 0.0;
  double target_lufs = 0.0;
  std::string sentence;
  std::optional<double> spread_db;
  double acceptance_db = 0.0;
  bool holds = false;
  bool moved = false;
  bool nothing_holds = false;
  std::uint64_t missed_promise = 0;
  std::uint64_t unpredicted = 0;
  std::uint64_t provisional = 0;
  bool scanning = false;
  std::uint64_t carried_adjustments = 0;
  std::optional<std::string> cover_named;
  std::string folder;
  bool folder_edited = false;
  std::vector<std::string> colliding_names;
  std::uint64_t untitled = 0;
  std::uint64_t cached = 0;
  double cache_mb = 0.0;
  double cache_budget_mb = 0.0;
};

// The steps of the last apply, in seconds.
using ReleaseTimings = ApplyTimings;

// The release's details and cover as the model keeps them: the cover's bytes are shared, so a snapshot
// taken under the lock copies no image.
using MetadataView = ReleaseMetadata;

void write_json(JsonWriter& json, const ControlsView& view);
void write_json(JsonWriter& json, const MatchView& view);
void write_json(JsonWriter& json, const SpectrumView& view);
void write_json(JsonWriter& json, const TrackRow& row);
void write_json(JsonWriter& json, const FlaggedRow& row);
void write_json(JsonWriter& json, const ReleaseInfo& info);
void write_json(JsonWriter& json, const ReleaseTimings& timings);
void write_json(JsonWriter& json, const MetadataView& view);

}  // namespace morva

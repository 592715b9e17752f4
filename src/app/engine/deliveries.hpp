#pragma once
// One track's deliveries: the master rendered once, measured, then each row and container written from
// it, the cover beside it and the 320 kbit/s MP3.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/engine/cover.hpp"
#include "app/engine/rows.hpp"
#include "core/buffer.hpp"
#include "core/chain/plan.hpp"
#include "core/executor.hpp"
#include "io/formats.hpp"
#include "io/tags.hpp"

namespace morva {

// What to write for one track; built by the caller.
struct TrackDelivery {
  std::filesystem::path folder;  // created with its parents when missing
  std::string stem;              // the file stem of every deliverable
  std::vector<Row> rows;
  std::vector<Container> containers;
  std::optional<CoverFile> cover;  // here `name` is the stem the cover file gets
  std::optional<TrackTags> tags;
  bool mp3 = false;
  // NewOnly inside a working folder the export made: every file is created there, never taken over.
  FileCreation creation = FileCreation::ReplaceOrCreate;
};

struct SkippedRow {
  double rate = 0.0;  // Hz
  std::uint8_t depth = 0;
  std::string note;
};

struct Mp3Written {
  std::filesystem::path path;
  std::uint32_t tries = 0;
  double first_true_peak_dbtp = 0.0;
  double trim_db = 0.0;
  double true_peak_dbtp = 0.0;
  bool met = false;
};

struct DeliveryReport {
  std::vector<std::string> notes;
  double target_lufs = 0.0;
  double gain_db = 0.0;
  std::vector<SkippedRow> skipped;
  std::optional<double> loudness_lufs;
  std::optional<double> true_peak_dbtp;
  bool reached = false;
  std::optional<double> loudness_range_lu;
  double seconds = 0.0;
  std::vector<DepthWarning> depth_warnings;
  std::vector<std::filesystem::path> written;  // row files in writing order, then the cover
  std::vector<std::string> summaries;
  std::optional<Mp3Written> mp3;
};

// The steps of a delivery, in the order they begin: rendering the master, measuring it, writing one row
// (the event carries the row), making the MP3.
inline constexpr std::string_view kRenderStep = "render";
inline constexpr std::string_view kMeasureStep = "measure";
inline constexpr std::string_view kDeliverStep = "deliver";
inline constexpr std::string_view kMp3Step = "mp3";

// Progress events, sent one at a time and in the order a delivery made piece after piece would send them,
// from whichever of the executor's threads reached them. (The chain's own `DeliveryStep` is the timing of one
// step inside a delivery; this is the event that a step begins.)
struct DeliveryStepEvent {
  std::string name;  // one of the four step names below
  std::optional<Row> row;
};
struct DeliveryFile {
  std::string name;  // the file name, not the path
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  bool done = false;
};
struct DeliveryCover {
  std::string name;
  bool done = false;
};
using DeliveryProgress = std::variant<DeliveryStepEvent, DeliveryFile, DeliveryCover>;

// The landed loudness counts as reached within this distance of the target.
inline constexpr double kReachedWithinLu = 0.19999999999999998;

// Whether a master landed on its target: a loudness is present and lies within kReachedWithinLu of it.
bool loudness_reached(std::optional<double> loudness_lufs, double target_lufs);

std::expected<DeliveryReport, std::string> write_deliveries(
    const AudioBuffer& source, const Plan& plan, std::optional<std::uint32_t> source_bits,
    const TrackDelivery& delivery, const std::function<void(const DeliveryProgress&)>& progress, Executor& executor);

// The same from the master already rendered: `master` must be what render_with_plan gives for the source and
// `plan` (a made master's audio is, bit for bit), and is taken over instead of being rendered again.
std::expected<DeliveryReport, std::string> write_rendered_deliveries(
    AudioBuffer master, const Plan& plan, std::optional<std::uint32_t> source_bits, const TrackDelivery& delivery,
    const std::function<void(const DeliveryProgress&)>& progress, Executor& executor);

}  // namespace morva

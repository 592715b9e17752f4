#include "app/engine/deliveries.hpp"

#include <cmath>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/engine/names.hpp"
#include "core/analysis/loudness_range.hpp"
#include "core/analysis/truepeak.hpp"
#include "core/chain/delivery.hpp"
#include "core/chain/master.hpp"
#include "io/decode.hpp"
#include "io/formats.hpp"
#include "io/mp3.hpp"
#include "io/resample.hpp"
#include "io/write.hpp"

namespace morva {
namespace {

// The MP3 is made from the 24-bit 44.1 kHz delivery, at a constant 320 kbit/s.
constexpr double kMp3RateHz = kMp3Row.rate;
constexpr std::uint32_t kMp3BitRateKbps = 320;
constexpr std::string_view kMp3Summary = "MP3 320";

constexpr std::string_view kNoCodes = "the delivery returned no codes for a word length it was given";
constexpr std::string_view kNoMp3 = "the delivery returned no encode for an MP3 it was asked for";

// A row's word-length code as the dither takes it; any other code asks for no quantisation, which the
// caller then reports as a delivery without codes.
WordLength word_length(const Row& row) {
  switch (row.depth) {
    case kWordCode16:
      return WordLength::Bits16;
    case kWordCode24:
      return WordLength::Bits24;
    default:
      return WordLength::None;
  }
}

// A copy on large pages: copying a master into fresh lists page by page costs far more than the copy
// itself (over a second for a 5-minute stereo track, against a few tens of milliseconds).
AudioBuffer copy_of(const AudioBuffer& buffer) {
  AudioBuffer copy{std::vector<std::vector<double>>(buffer.channels.size()), buffer.sample_rate};
  for (std::size_t c = 0; c < buffer.channels.size(); ++c) {
    reserve_frames(copy.channels[c], buffer.channels[c].size());
    copy.channels[c].assign(buffer.channels[c].begin(), buffer.channels[c].end());
  }
  return copy;
}

std::string summary_of(const Row& row, const std::vector<Container>& containers) {
  std::vector<std::string_view> labels;
  labels.reserve(containers.size());
  for (const Container container : containers) labels.push_back(container_label(container));
  return fmt::format("{}: {}", row_label(row), fmt::join(labels, ", "));
}

}  // namespace

bool loudness_reached(std::optional<double> loudness_lufs, double target_lufs) {
  return loudness_lufs.has_value() && std::fabs(*loudness_lufs - target_lufs) <= kReachedWithinLu;
}

namespace {

// Both entry points: `render` gives the master once the checks have passed and the render step is announced.
std::expected<DeliveryReport, std::string> deliver_master(
    double source_rate, const std::function<AudioBuffer()>& render, const Plan& plan,
    std::optional<std::uint32_t> source_bits, const TrackDelivery& delivery,
    const std::function<void(const DeliveryProgress&)>& progress) {
  const auto send = [&progress](DeliveryProgress event) {
    if (progress) progress(event);
  };

  // The stem and the cover's name become file names inside the folder; one that the name checks refuse
  // (a separator, "..", a control character...) could write elsewhere, so it is refused before anything is done.
  if (auto checked = check_file_name(delivery.stem); !checked) return std::unexpected(std::move(checked.error()));
  if (delivery.cover) {
    if (auto checked = check_file_name(delivery.cover->name); !checked)
      return std::unexpected(std::move(checked.error()));
  }

  std::error_code created;
  std::filesystem::create_directories(delivery.folder, created);
  if (created) return std::unexpected(fmt::format("cannot create {}: {}", delivery.folder.string(), created.message()));

  DeliveryReport report;
  report.notes = skipped_row_notes(delivery, source_rate);
  report.target_lufs = plan.settings.lufs_i;
  report.gain_db = plan.gain_db;

  std::vector<Row> kept;
  for (const Row& row : delivery.rows) {
    if (auto note = rate_raise_note(row, source_rate))
      report.skipped.push_back(SkippedRow{row.rate, row.depth, std::move(*note)});
    else
      kept.push_back(row);
  }
  const std::uint64_t total =
      std::uint64_t{kept.size()} * std::uint64_t{delivery.containers.size()} + (delivery.mp3 ? 1 : 0);

  send(DeliveryStepEvent{std::string(kRenderStep), std::nullopt});
  AudioBuffer master = render();

  send(DeliveryStepEvent{std::string(kMeasureStep), std::nullopt});
  // Both loudness figures from one K-weighting of the master.
  const LoudnessFigures loudness = integrated_loudness_and_range(master.channels, master.sample_rate);
  report.loudness_lufs = loudness.lufs_i;
  report.true_peak_dbtp = true_peak_dbtp(master.channels, master.sample_rate);
  report.reached = loudness_reached(report.loudness_lufs, report.target_lufs);
  report.loudness_range_lu = loudness.lra_lu;
  // A rate of 0 (nothing decoded) gives no length rather than a not-a-number.
  report.seconds = master.sample_rate > 0.0 ? static_cast<double>(count_frames(master)) / master.sample_rate : 0.0;

  // Every delivery starts from the one master as it was rendered. A delivery at the master's own rate
  // only reads its audio (the dither and the MP3 encoder leave it as it is) and returns it untouched as
  // its own audio: it is given the master itself and hands it back for the next. A conversion consumes
  // what it is given: it gets a copy, unless it is the last delivery, which takes the master itself and
  // lets its memory go with it.
  const bool mp3_made = delivery.mp3 && !rate_raise_note(kMp3Row, source_rate);
  std::size_t deliveries_left = (delivery.containers.empty() ? 0 : kept.size()) + (mp3_made ? 1 : 0);
  const double master_rate = master.sample_rate;
  const auto master_to_deliver = [&](double rate) -> AudioBuffer {
    if (--deliveries_left == 0 || rate == master_rate) return std::move(master);
    return copy_of(master);
  };
  const auto take_back_master = [&](double rate, Delivery& delivered) {
    if (deliveries_left > 0 && rate == master_rate) master = std::move(delivered.audio);
  };

  const double ceiling_dbtp = plan.settings.ceiling_dbtp;
  const SoxrResampler resampler;
  const StepClock no_clock;
  std::uint64_t file_index = 0;
  for (const Row& row : kept) {
    if (auto warning = depth_warning(source_bits, row_bits(row)); warning && source_bits)
      report.depth_warnings.push_back(DepthWarning{std::move(*warning), row.rate, row.depth, *source_bits});
    if (delivery.containers.empty()) continue;

    send(DeliveryStepEvent{std::string(kDeliverStep), row});
    // The delivered audio and codes go once the row has been written: one delivery at a time is held.
    auto delivered = deliver(master_to_deliver(row.rate), ceiling_dbtp,
                             DeliveryRequest{row.rate, false, word_length(row)}, resampler, nullptr, no_clock);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    take_back_master(row.rate, *delivered);
    if (!delivered->codes) return std::unexpected(std::string(kNoCodes));

    for (const Container container : delivery.containers) {
      std::string name = delivery_file_name(delivery.stem, row, container);
      send(DeliveryFile{name, file_index, total, false});
      std::filesystem::path path = delivery.folder / name;
      auto written =
          write_audio_file(path, container, row.rate, *delivered->codes, row.depth, delivery.tags, delivery.creation);
      if (!written) return std::unexpected(std::move(written.error()));
      report.written.push_back(std::move(path));
      send(DeliveryFile{std::move(name), file_index, total, true});
      ++file_index;
    }
    report.summaries.push_back(summary_of(row, delivery.containers));
  }

  if (delivery.cover) {
    const CoverFile& cover = *delivery.cover;
    auto extension = cover_extension(cover.mime);
    if (!extension) return std::unexpected(std::move(extension.error()));
    std::string name = fmt::format("{}.{}", cover.name, *extension);
    send(DeliveryCover{name, false});
    std::filesystem::path path = delivery.folder / name;
    if (auto written = write_whole_file(path, cover.bytes, delivery.creation); !written)
      return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error()));
    report.written.push_back(std::move(path));
    send(DeliveryCover{std::move(name), true});
  }

  if (delivery.mp3) {
    if (auto note = rate_raise_note(kMp3Row, source_rate)) {
      report.skipped.push_back(
          SkippedRow{kMp3RateHz, kMp3Row.depth, fmt::format("mp3 (the 44.1 kHz delivery): {}", *note)});
      return report;
    }
    send(DeliveryStepEvent{std::string(kMp3Step), kMp3Row});
    const LameMp3Codec codec(kMp3BitRateKbps);
    auto delivered = deliver(master_to_deliver(kMp3RateHz), ceiling_dbtp,
                             DeliveryRequest{kMp3RateHz, true, WordLength::None}, resampler, &codec, no_clock);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    if (!delivered->mp3) return std::unexpected(std::string(kNoMp3));
    if (!*delivered->mp3) return std::unexpected(fmt::format("the MP3 was not written: {}", delivered->mp3->error()));
    const Mp3Delivery& mp3 = **delivered->mp3;

    std::vector<std::uint8_t> tagged;
    if (delivery.tags) tagged = tag_mp3(mp3.encoded, *delivery.tags);
    const std::span<const std::uint8_t> bytes = delivery.tags ? std::span(tagged) : std::span(mp3.encoded);

    std::string name = fmt::format("{}.mp3", delivery.stem);
    send(DeliveryFile{name, total - 1, total, false});
    std::filesystem::path path = delivery.folder / name;
    if (auto written = write_whole_file(path, bytes, delivery.creation); !written)
      return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error()));
    send(DeliveryFile{std::move(name), total - 1, total, true});
    report.mp3 =
        Mp3Written{std::move(path), mp3.tries, mp3.first_true_peak_dbtp, mp3.trim_db, mp3.true_peak_dbtp, mp3.met};
    report.summaries.emplace_back(kMp3Summary);
  }
  return report;
}

}  // namespace

std::expected<DeliveryReport, std::string> write_deliveries(
    const AudioBuffer& source, const Plan& plan, std::optional<std::uint32_t> source_bits,
    const TrackDelivery& delivery, const std::function<void(const DeliveryProgress&)>& progress) {
  return deliver_master(
      source.sample_rate, [&] { return render_with_plan(source, plan); }, plan, source_bits, delivery, progress);
}

std::expected<DeliveryReport, std::string> write_rendered_deliveries(
    AudioBuffer master, const Plan& plan, std::optional<std::uint32_t> source_bits, const TrackDelivery& delivery,
    const std::function<void(const DeliveryProgress&)>& progress) {
  const double source_rate = master.sample_rate;
  return deliver_master(
      source_rate, [&] { return std::move(master); }, plan, source_bits, delivery, progress);
}

}  // namespace morva

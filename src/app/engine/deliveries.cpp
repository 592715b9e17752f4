#include "app/engine/deliveries.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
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

// Events of pieces of work done side by side, passed on in the order the pieces would have had one after
// another: a piece's events go out as they come while every piece before it has ended, and wait for them
// otherwise. A failed piece ends the stream where it failed, as a failure ended the work one piece at a time.
class OrderedProgress {
 public:
  OrderedProgress(std::size_t pieces, std::function<void(const DeliveryProgress&)> progress)
      : progress_(std::move(progress)), held_(pieces), ended_(pieces, false), failed_(pieces, false) {}

  void send(std::size_t piece, DeliveryProgress event) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (piece == current_)
      pass(event);
    else
      held_[piece].push_back(std::move(event));
  }

  void end(std::size_t piece, bool failed) {
    std::lock_guard lock(mutex_);
    ended_[piece] = true;
    failed_[piece] = failed;
    while (!closed_ && current_ < held_.size() && ended_[current_]) {
      if (failed_[current_]) {
        closed_ = true;
        return;
      }
      ++current_;
      if (current_ == held_.size()) return;
      for (const DeliveryProgress& event : held_[current_]) pass(event);
      held_[current_].clear();
    }
  }

 private:
  void pass(const DeliveryProgress& event) {
    if (progress_) progress_(event);
  }

  std::mutex mutex_;
  std::function<void(const DeliveryProgress&)> progress_;
  std::vector<std::vector<DeliveryProgress>> held_;
  std::vector<bool> ended_;
  std::vector<bool> failed_;
  std::size_t current_ = 0;
  bool closed_ = false;
};

// The lowest-placed piece that failed: the pieces after it are not begun, as they were not when the pieces
// ran one after another; those before it still run, so the report is the one a run in order gives.
class FirstFailure {
 public:
  explicit FirstFailure(std::size_t pieces) : first_(pieces) {}
  bool after_failure(std::size_t piece) const { return piece > first_.load(); }
  void fail(std::size_t piece) {
    std::size_t first = first_.load();
    while (piece < first && !first_.compare_exchange_weak(first, piece)) {
    }
  }

 private:
  std::atomic<std::size_t> first_;
};

std::expected<void, std::string> check_names_and_folder(const TrackDelivery& delivery) {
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
  return {};
}

// The rows the source's rate allows; the others go to the report as skipped.
std::vector<Row> kept_rows(const TrackDelivery& delivery, double source_rate, DeliveryReport& report) {
  std::vector<Row> kept;
  for (const Row& row : delivery.rows) {
    if (auto note = rate_raise_note(row, source_rate))
      report.skipped.push_back(SkippedRow{row.rate, row.depth, std::move(*note)});
    else
      kept.push_back(row);
  }
  return kept;
}

// The master's loudness figures, both from one K-weighting of it.
void measure_loudness(const AudioBuffer& master, DeliveryReport& report) {
  const LoudnessFigures loudness = integrated_loudness_and_range(master.channels, master.sample_rate);
  report.loudness_lufs = loudness.lufs_i;
  report.reached = loudness_reached(report.loudness_lufs, report.target_lufs);
  report.loudness_range_lu = loudness.lra_lu;
  // A rate of 0 (nothing decoded) gives no length rather than a not-a-number.
  report.seconds = master.sample_rate > 0.0 ? static_cast<double>(count_frames(master)) / master.sample_rate : 0.0;
}

// What one piece of the delivery leaves for the report.
struct PieceResult {
  std::optional<std::string> error;
  std::vector<std::filesystem::path> written;
  std::optional<Mp3Written> mp3;
};

using Send = std::function<void(DeliveryProgress)>;

// Files created side by side past a failure. Only files the delivery created new are removed this way: pieces
// run side by side only when every file is created new (inside the export's working folder).
void remove_files(std::span<const std::filesystem::path> paths) {
  for (const std::filesystem::path& path : paths) {
    std::error_code ignored;  // a file that cannot be removed stays inside the unfinished working folder
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
}

// One row: its dither from the master, then each container written from the codes, side by side.
PieceResult deliver_row(const AudioBuffer& master, double ceiling_dbtp, const Row& row, std::uint64_t first_index,
                        std::uint64_t total, const TrackDelivery& delivery, Executor& executor, const Send& send) {
  PieceResult result;
  send(DeliveryStepEvent{std::string(kDeliverStep), row});
  const SoxrResampler resampler;
  const StepClock no_clock;
  auto delivered = deliver_reading(master, ceiling_dbtp, DeliveryRequest{row.rate, false, word_length(row)}, resampler,
                                   nullptr, no_clock, executor);
  if (!delivered) return PieceResult{std::move(delivered.error()), {}, {}};
  // The converted audio goes now: only the codes are written.
  delivered->audio = AudioBuffer{};
  if (!delivered->codes) return PieceResult{std::string(kNoCodes), {}, {}};
  const Codes& codes = *delivered->codes;

  // Each container's events wait for those of the containers before it, as in a row written in order.
  const std::size_t count = delivery.containers.size();
  OrderedProgress files(count, [&send](const DeliveryProgress& event) { send(event); });
  FirstFailure first(count);
  std::vector<std::optional<std::string>> errors(count);
  result.written.resize(count);
  executor.parallel_for(count, [&](std::size_t c) {
    if (first.after_failure(c)) return files.end(c, false);
    const Container container = delivery.containers[c];
    const std::uint64_t file_index = first_index + c;
    std::string name = delivery_file_name(delivery.stem, row, container);
    files.send(c, DeliveryFile{name, file_index, total, false});
    std::filesystem::path path = delivery.folder / name;
    auto written =
        write_audio_file(path, container, row.rate, codes, row.depth, delivery.tags, delivery.creation, executor);
    if (!written) {
      errors[c] = std::move(written.error());
      first.fail(c);
      return files.end(c, true);
    }
    result.written[c] = std::move(path);
    files.send(c, DeliveryFile{std::move(name), file_index, total, true});
    files.end(c, false);
  });
  for (std::size_t c = 0; c < count; ++c) {
    if (!errors[c]) continue;
    // What the containers after the failed one wrote side by side would not have been written in order.
    remove_files(std::span(result.written).subspan(c + 1));
    return PieceResult{std::move(errors[c]), {}, {}};
  }
  return result;
}

PieceResult deliver_cover(const CoverFile& cover, const TrackDelivery& delivery, const Send& send) {
  auto extension = cover_extension(cover.mime);
  if (!extension) return PieceResult{std::move(extension.error()), {}, {}};
  std::string name = fmt::format("{}.{}", cover.name, *extension);
  send(DeliveryCover{name, false});
  std::filesystem::path path = delivery.folder / name;
  if (auto written = write_whole_file(path, cover.bytes, delivery.creation); !written)
    return PieceResult{fmt::format("cannot write {}: {}", path.string(), written.error()), {}, {}};
  send(DeliveryCover{std::move(name), true});
  return PieceResult{std::nullopt, {std::move(path)}, {}};
}

PieceResult deliver_mp3(const AudioBuffer& master, double ceiling_dbtp, std::uint64_t total,
                        const TrackDelivery& delivery, const Send& send) {
  send(DeliveryStepEvent{std::string(kMp3Step), kMp3Row});
  const SoxrResampler resampler;
  const StepClock no_clock;
  const LameMp3Codec codec(kMp3BitRateKbps);
  auto delivered = deliver_reading(master, ceiling_dbtp, DeliveryRequest{kMp3RateHz, true, WordLength::None}, resampler,
                                   &codec, no_clock);
  if (!delivered) return PieceResult{std::move(delivered.error()), {}, {}};
  if (!delivered->mp3) return PieceResult{std::string(kNoMp3), {}, {}};
  if (!*delivered->mp3) return PieceResult{fmt::format("the MP3 was not written: {}", delivered->mp3->error()), {}, {}};
  const Mp3Delivery& mp3 = **delivered->mp3;

  std::vector<std::uint8_t> tagged;
  if (delivery.tags) tagged = tag_mp3(mp3.encoded, *delivery.tags);
  const std::span<const std::uint8_t> bytes = delivery.tags ? std::span(tagged) : std::span(mp3.encoded);

  std::string name = fmt::format("{}.mp3", delivery.stem);
  send(DeliveryFile{name, total - 1, total, false});
  std::filesystem::path path = delivery.folder / name;
  if (auto written = write_whole_file(path, bytes, delivery.creation); !written)
    return PieceResult{fmt::format("cannot write {}: {}", path.string(), written.error()), {}, {}};
  send(DeliveryFile{std::move(name), total - 1, total, true});
  return PieceResult{
      std::nullopt,
      {},
      Mp3Written{std::move(path), mp3.tries, mp3.first_true_peak_dbtp, mp3.trim_db, mp3.true_peak_dbtp, mp3.met}};
}

// Both entry points: `render` gives the master once the checks have passed and the render step is announced.
// Once the master exists, its measurement, every row, the cover and the MP3 are pieces of work made side by
// side: each only reads the master, and their results go to the report in the order of the pieces.
std::expected<DeliveryReport, std::string> deliver_master(double source_rate,
                                                          const std::function<AudioBuffer()>& render, const Plan& plan,
                                                          std::optional<std::uint32_t> source_bits,
                                                          const TrackDelivery& delivery,
                                                          const std::function<void(const DeliveryProgress&)>& progress,
                                                          Executor& executor) {
  if (auto checked = check_names_and_folder(delivery); !checked) return std::unexpected(std::move(checked.error()));

  DeliveryReport report;
  report.notes = skipped_row_notes(delivery, source_rate);
  report.target_lufs = plan.settings.lufs_i;
  report.gain_db = plan.gain_db;
  std::vector<Row> rows = kept_rows(delivery, source_rate, report);
  for (const Row& row : rows) {
    if (auto warning = depth_warning(source_bits, row_bits(row)); warning && source_bits)
      report.depth_warnings.push_back(DepthWarning{std::move(*warning), row.rate, row.depth, *source_bits});
  }
  const std::uint64_t containers = delivery.containers.size();
  const std::uint64_t total = std::uint64_t{rows.size()} * containers + (delivery.mp3 ? 1 : 0);
  if (containers == 0) rows.clear();
  std::optional<std::string> mp3_skipped;
  if (delivery.mp3) mp3_skipped = rate_raise_note(kMp3Row, source_rate);
  const bool mp3_made = delivery.mp3 && !mp3_skipped;

  if (progress) progress(DeliveryStepEvent{std::string(kRenderStep), std::nullopt});
  const AudioBuffer master = render();

  // The pieces in their order: the loudness, the true peak, each row, the cover, the MP3. The MP3 is begun
  // first, as the longest piece (up to three encodings, one after another).
  const std::size_t first_row = 2;
  const std::size_t cover_piece = first_row + rows.size();
  const std::size_t mp3_piece = cover_piece + 1;
  const std::size_t pieces = mp3_piece + 1;
  OrderedProgress ordered(pieces, progress);
  FirstFailure first(pieces);
  std::vector<PieceResult> results(pieces);
  const double ceiling_dbtp = plan.settings.ceiling_dbtp;
  // Side by side only when every file is created new: a file replaced past a failure could not be put back.
  // One piece after another, they run in their order, and a failure ends the delivery where it failed.
  Executor& runner = delivery.creation == FileCreation::NewOnly ? executor : one_thread_executor();
  const bool in_order = runner.threads() == 1;
  const auto run_piece = [&](std::size_t piece) -> PieceResult {
    const Send send = [&ordered, piece](DeliveryProgress event) { ordered.send(piece, std::move(event)); };
    if (piece == 0) {
      send(DeliveryStepEvent{std::string(kMeasureStep), std::nullopt});
      measure_loudness(master, report);
      return {};
    }
    if (piece == 1) {
      report.true_peak_dbtp = true_peak_dbtp(master.channels, master.sample_rate, runner);
      return {};
    }
    if (piece < cover_piece) {
      const std::size_t r = piece - first_row;
      return deliver_row(master, ceiling_dbtp, rows[r], r * containers, total, delivery, runner, send);
    }
    if (piece == cover_piece) return delivery.cover ? deliver_cover(*delivery.cover, delivery, send) : PieceResult{};
    return mp3_made ? deliver_mp3(master, ceiling_dbtp, total, delivery, send) : PieceResult{};
  };
  runner.parallel_for(pieces, [&](std::size_t task) {
    const std::size_t piece = in_order ? task : (task == 0 ? mp3_piece : task - 1);
    if (first.after_failure(piece)) return ordered.end(piece, false);
    results[piece] = run_piece(piece);
    const bool failed = results[piece].error.has_value();
    if (failed) first.fail(piece);
    ordered.end(piece, failed);
  });

  for (std::size_t piece = 0; piece < pieces; ++piece) {
    PieceResult& result = results[piece];
    if (result.error) {
      for (std::size_t later = piece + 1; later < pieces; ++later) {
        remove_files(results[later].written);
        if (results[later].mp3) remove_files(std::span(&results[later].mp3->path, 1));
      }
      return std::unexpected(std::move(*result.error));
    }
    for (std::filesystem::path& path : result.written) report.written.push_back(std::move(path));
    if (piece >= first_row && piece < cover_piece)
      report.summaries.push_back(summary_of(rows[piece - first_row], delivery.containers));
    if (result.mp3) {
      report.mp3 = std::move(result.mp3);
      report.summaries.emplace_back(kMp3Summary);
    }
  }
  if (mp3_skipped) {
    report.skipped.push_back(
        SkippedRow{kMp3RateHz, kMp3Row.depth, fmt::format("mp3 (the 44.1 kHz delivery): {}", *mp3_skipped)});
  }
  return report;
}

}  // namespace

std::expected<DeliveryReport, std::string> write_deliveries(
    const AudioBuffer& source, const Plan& plan, std::optional<std::uint32_t> source_bits,
    const TrackDelivery& delivery, const std::function<void(const DeliveryProgress&)>& progress, Executor& executor) {
  return deliver_master(
      source.sample_rate, [&] { return render_with_plan(source, plan, executor); }, plan, source_bits, delivery,
      progress, executor);
}

std::expected<DeliveryReport, std::string> write_rendered_deliveries(
    AudioBuffer master, const Plan& plan, std::optional<std::uint32_t> source_bits, const TrackDelivery& delivery,
    const std::function<void(const DeliveryProgress&)>& progress, Executor& executor) {
  const double source_rate = master.sample_rate;
  return deliver_master(
      source_rate, [&] { return std::move(master); }, plan, source_bits, delivery, progress, executor);
}

}  // namespace morva

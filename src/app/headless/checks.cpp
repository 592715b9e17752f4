#include "app/headless/checks.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/engine/probe.hpp"
#include "app/engine/text.hpp"
#include "app/headless/shared.hpp"
#include "app/state/readout_target.hpp"
#include "core/chain/master.hpp"
#include "core/chain/plan.hpp"
#include "io/decode.hpp"
#include "io/mp3.hpp"
#include "io/write.hpp"

namespace morva {
namespace fs = std::filesystem;

namespace {

// The header look reads the first frame alone: enough for the reader to state the rate and the channels.
constexpr std::uint64_t kHeaderFrames = 1;

std::optional<ChainError> rate_refusal(double sample_rate) {
  if (!(sample_rate <= kMaxMasteringRateHz)) return ChainError{ChainError::RateTooHigh{sample_rate}};
  if (sample_rate < kMinMasteringRateHz) return ChainError{ChainError::RateTooLow{sample_rate}};
  return std::nullopt;
}

// The widest word a chosen row writes, which sets how many channels a WAV block can carry.
unsigned widest_row_bits(std::span<const Row> rows, double source_rate) {
  unsigned bits = 0;
  for (const Row& row : rows)
    if (!rate_raise_note(row, source_rate)) bits = std::max(bits, static_cast<unsigned>(row_bits(row)));
  return bits;
}

std::optional<std::string> channel_refusal(std::string_view name, std::size_t channels, const OutputChoice& choice,
                                           double source_rate) {
  const auto refuse = [&](std::string_view holder, std::uint64_t most) {
    return fmt::format("{}: {} channels are more than {} holds ({} at most)", name, channels, holder, most);
  };
  const unsigned bits = widest_row_bits(choice.rows, source_rate);
  if (bits > 0) {
    for (const Container container : choice.containers) {
      const std::uint64_t most = most_channels(container, bits);
      if (channels > most) return refuse(fmt::format("a {}-bit {} file", bits, container_label(container)), most);
    }
  }
  if (choice.mp3 && channels > kMp3MaxChannels) return refuse("an MP3", kMp3MaxChannels);
  return std::nullopt;
}

}  // namespace

std::expected<double, std::string> check_input(const fs::path& input, std::string_view name,
                                               const OutputChoice& choice) {
  if (auto probed = probe_named_file(input, name); !probed) return std::unexpected(std::move(probed.error()));
  auto head = decode_region(input, 0, kHeaderFrames);
  if (!head) return std::unexpected(std::move(head.error()));
  const double rate = head->audio.sample_rate;
  if (std::optional<ChainError> refusal = rate_refusal(rate))
    return std::unexpected(fmt::format("{}: {}", name, describe_chain_error(*refusal)));
  if (auto refusal = channel_refusal(name, head->audio.channels.size(), choice, rate))
    return std::unexpected(std::move(*refusal));
  if (delivery_file_names(name, choice.rows, choice.containers, choice.mp3, rate).empty()) {
    // Only a rate the export would have to raise leaves every chosen row (and the MP3) out.
    const Row first = choice.rows.empty() ? kMp3Row : choice.rows.front();
    return std::unexpected(
        fmt::format("{}: no chosen file can be made: {}", name, rate_raise_note(first, rate).value_or("")));
  }
  return rate;
}

std::expected<AudioHeader, std::string> check_reference(const fs::path& reference) {
  if (auto probed = probe_named_file(reference, with_replacements(reference.filename().native())); !probed)
    return std::unexpected(std::move(probed.error()));
  return read_audio_header(reference);
}

std::expected<ReadAllowance, std::string> check_memory(std::span<const TrackToFit> inputs, MasteringPath path,
                                                       std::uint64_t at_once, const ExportWork& work,
                                                       const std::optional<ReferenceToFit>& reference) {
  const std::optional<std::uint64_t> available = available_memory();
  if (!available) return ReadAllowance{};
  // The tracks as a run, the reference measured before them: the larger of the two and the holes between.
  const std::uint64_t tracks = run_memory_need(inputs, path, at_once, work);
  ReadAllowance allowance;
  std::uint64_t room = *available;
  if (reference) {
    room = room_beside_reference(*available, tracks, reference->header);
    auto fits = reference_allowance(reference->name, reference->header, room);
    if (!fits) return std::unexpected(std::move(fits.error()));
    allowance.reference = std::move(*fits);
  }
  for (std::optional<std::string>& refusal : tracks_that_cannot_fit(inputs, path, at_once, room, work))
    if (refusal) return std::unexpected(std::move(*refusal));
  allowance.room = room;
  if (inputs.size() == 1) {
    if (auto header = read_audio_header(inputs.front().path))
      allowance.track = memory_allowance(inputs.front().name, *header, path, room, work);
  }
  return allowance;
}

std::expected<HeadlessDestination, std::string> HeadlessDestination::open(const fs::path& folder, std::string_view name,
                                                                          std::span<const ReadFile> read,
                                                                          std::span<const std::string> names) {
  // Into another export's working folder, its files and this run's would mix.
  if (auto outside = check_outside_working_folders(folder); !outside)
    return std::unexpected(std::move(outside.error()));
  auto lock = lock_destination(folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  fs::path working = folder / working_folder_name(name);
  // A folder of the user's at the working folder's name is never taken, and the run says what to do.
  if (std::optional<std::string> foreign = foreign_working_folder(working)) return std::unexpected(std::move(*foreign));
  auto left = unfinished_folders(folder);
  if (!left) return std::unexpected(std::move(left.error()));
  auto stopped = stopped_placements_into(folder, {});
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  // Nothing is cleared or put back while a file the run reads is among it.
  if (auto spared = check_unfinished_spare_reads(*left, read); !spared)
    return std::unexpected(std::move(spared.error()));
  if (auto spared = check_undone_spare_reads(*stopped, read); !spared)
    return std::unexpected(std::move(spared.error()));
  // A placement into the folder from beside it (a window's release) is put back too, so that the folder holds
  // whole sets of files before anything of this run's goes in.
  auto undone = undo_stopped_placements(folder, *stopped);
  if (!undone) return std::unexpected(std::move(undone.error()));
  std::vector<std::string> kept = std::move(*undone);
  for (const fs::path& path : *left) {
    auto cleared = undo_and_clear_unfinished_folder(path);
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    kept.insert(kept.end(), cleared->begin(), cleared->end());
  }
  // Where an earlier file of the user's now lies is told before anything else.
  for (const std::string& sentence : kept) print_line(fmt::format("  {}", sentence));
  if (auto made = make_working_folder(working, names); !made) return std::unexpected(std::move(made.error()));
  return HeadlessDestination(std::move(*lock), folder, std::move(working));
}

HeadlessDestination::HeadlessDestination(HeadlessDestination&& other) noexcept
    : lock_(std::move(other.lock_)),
      folder_(std::move(other.folder_)),
      working_(std::move(other.working_)),
      settled_(std::exchange(other.settled_, true)) {}

HeadlessDestination::~HeadlessDestination() {
  // A run that failed leaves nothing of its own, not even the folder it made; what it would have replaced
  // was never touched.
  if (settled_) return;
  (void)clear_unfinished_folder(working_);
  const bool made_folder = lock_.made_folder();
  // The lock goes first, with its file: the folder the run made is then empty again.
  { const DestinationLock gone = std::move(lock_); }
  std::error_code error;
  if (made_folder) fs::remove(folder_, error);  // only while it is empty
}

std::expected<void, std::string> HeadlessDestination::move_into_place() {
  // Files that cannot all take their names are refused before any move, and a failure during the moves
  // puts the earlier files back: either way the run then leaves nothing of its own.
  auto placed = morva::move_into_place(working_, folder_);
  settled_ = placed.has_value();
  return placed;
}

}  // namespace morva

#include "app/engine/tracks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "app/engine/probe.hpp"
#include "app/engine/process_heap.hpp"
#include "app/engine/text.hpp"
#include "core/analysis/loudness.hpp"
#include "core/analysis/truepeak.hpp"
#include "core/chain/plan.hpp"
#include "io/decode.hpp"

namespace morva {
namespace {

// Sequentially consistent additions, so that reads on several worker threads at once are all counted.
std::atomic<std::uint64_t> g_file_reads{0};
std::atomic<std::uint64_t> g_reference_reads{0};

void count_file_read() { g_file_reads.fetch_add(1, std::memory_order_seq_cst); }
void count_reference_read() { g_reference_reads.fetch_add(1, std::memory_order_seq_cst); }

std::string no_audio(const std::filesystem::path& path) { return fmt::format("{} contains no audio", path.string()); }

// A track is decoded to be mastered: its stages, renders and codes will take about three times its audio.
constexpr std::size_t kMasteringBuffersPerTrack = 3;

// Every read that follows a track's analysis must find the file the analysis read, unwritten since: the
// reader compares it as it opens the file, before any audio, and again once the audio is read.
ReadLimits limits_after_analysis(const std::filesystem::path& path, const FileIdentity& analysed,
                                 const FrameAllowance& allowance) {
  return ReadLimits{
      .allowance = allowance, .identity = analysed, .changed = [path] { return changed_source_sentence(path); }};
}

// The whole file with audio in it; when `analysed` is given, only the file that was analysed.
std::expected<DecodedFile, std::string> decode_with_audio(const std::filesystem::path& path, Executor& executor,
                                                          const FrameAllowance& allowance,
                                                          const FileIdentity* analysed = nullptr) {
  auto decoded = decode_file(
      path, executor,
      analysed != nullptr ? limits_after_analysis(path, *analysed, allowance) : ReadLimits{.allowance = allowance});
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (is_buffer_empty(decoded->audio)) return std::unexpected(no_audio(path));
  const AudioBuffer& audio = decoded->audio;
  expect_heap_growth(kMasteringBuffersPerTrack * audio.channels.size() * count_frames(audio) * sizeof(double));
  return decoded;
}

std::string changed_shape_sentence(const HeldPart& held, std::uint64_t channels, double sample_rate) {
  return fmt::format("{} changed shape since it was analysed: {} ch at {} Hz, was {} ch at {} Hz", held.path.string(),
                     channels, shortest_decimal(sample_rate), held.channel_count, shortest_decimal(held.sample_rate));
}

// A held part's file that is no longer the analysed one: the changed-shape sentence when its header shows other
// channels or another rate, which says more, else changed_source_sentence. Only the header is read.
std::string changed_part_refusal(const HeldPart& held) {
  const auto header = read_audio_header(held.path);
  if (header && (header->channels != held.channel_count || !(header->sample_rate == held.sample_rate)))
    return changed_shape_sentence(held, header->channels, header->sample_rate);
  return changed_source_sentence(held.path);
}

bool equal_lengths(const Channels& channels) {
  return std::all_of(channels.begin(), channels.end(),
                     [&](const std::vector<double>& channel) { return channel.size() == channels.front().size(); });
}

// Everything read_and_analyse_track keeps of a decoded track but its audio. The analysis, the overview and
// the loudest part only read the audio and each fills its own member, so they run side by side.
HeldPart measured_part(const std::filesystem::path& path, const DecodedFile& decoded, Executor& executor) {
  const AudioBuffer& audio = decoded.audio;
  HeldPart held;
  executor.parallel_for(3, [&](std::size_t measure) {
    if (measure == 0) {
      held.analysis = analyse(audio, executor);
    } else if (measure == 1) {
      held.loudest_part = find_loudest_part(audio, executor);
    } else {
      held.overview = std::make_shared<const WaveformOverview>(waveform_overview(audio));
    }
  });
  held.path = path;
  // A read from a file always has its identity.
  held.identity = decoded.identity.value_or(FileIdentity{});
  held.source_bits = decoded.source_bits;
  held.frames = count_frames(audio);
  held.sample_rate = audio.sample_rate;
  held.channel_count = audio.channels.size();
  held.region_start = 0;
  return held;
}

}  // namespace

std::string changed_source_sentence(const std::filesystem::path& path) {
  return fmt::format("{} changed since it was analysed", path.string());
}

std::expected<AudioBuffer, std::string> read_whole_track(const std::filesystem::path& path,
                                                         const FileIdentity& analysed, Executor& executor,
                                                         const FrameAllowance& allowance) {
  count_file_read();
  auto decoded = decode_with_audio(path, executor, allowance, &analysed);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->audio);
}

std::expected<HeldPart, std::string> read_and_analyse_track(const std::filesystem::path& path, Executor& executor,
                                                            const FrameAllowance& allowance) {
  count_file_read();
  auto decoded = decode_with_audio(path, executor, allowance);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  HeldPart held = measured_part(path, *decoded, executor);
  held.audio = std::move(decoded->audio);
  return held;
}

std::expected<HeldPart, std::string> read_and_analyse_track_alongside(
    const std::filesystem::path& path, const std::function<void(const AudioBuffer&)>& alongside, Executor& executor,
    const FrameAllowance& allowance) {
  count_file_read();
  auto decoded = decode_with_audio(path, executor, allowance);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Both sides only read the audio. They run on the executor's threads (no thread is made for them: one made
  // now would wait for the heap's warmers to map its stack); on one thread the measurement comes after the
  // caller's work.
  HeldPart held;
  executor.parallel_for(2, [&](std::size_t side) {
    if (side == 0)
      alongside(decoded->audio);
    else
      held = measured_part(path, *decoded, executor);
  });
  held.audio = std::move(decoded->audio);
  return held;
}

std::expected<Analysis, std::string> analyse_reference(const std::filesystem::path& path, Executor& executor,
                                                       const FrameAllowance& allowance) {
  count_file_read();
  count_reference_read();
  // Probed as an input is, so that a reference that is no audio file is refused in the same words.
  if (auto probed = probe_named_file(path, with_replacements(path.filename().native())); !probed)
    return std::unexpected(std::move(probed.error()));
  auto decoded = decode_file(path, executor, ReadLimits{.allowance = allowance});
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (is_buffer_empty(decoded->audio)) {
    return std::unexpected(fmt::format("reference {} contains no audio", path.string()));
  }
  return analyse(decoded->audio, executor);
}

std::expected<HeldPart, std::string> load_track_part(const HeldPart& held, std::uint64_t start, std::uint64_t end,
                                                     const FrameAllowance& allowance) {
  const std::uint64_t cut_end = std::min(end, held.frames);
  count_file_read();
  auto region = decode_region(held.path, start, cut_end,
                              ReadLimits{.allowance = allowance, .identity = held.identity, .changed = [&held] {
                                           return changed_part_refusal(held);
                                         }});
  if (!region) return std::unexpected(std::move(region.error()));
  const AudioBuffer& audio = region->audio;
  if (audio.channels.size() != held.channel_count || !(audio.sample_rate == held.sample_rate))
    return std::unexpected(changed_shape_sentence(held, audio.channels.size(), audio.sample_rate));
  HeldPart part;
  part.analysis = held.analysis;
  part.path = held.path;
  part.identity = held.identity;
  part.source_bits = held.source_bits;
  part.overview = held.overview;
  part.frames = held.frames;
  part.sample_rate = held.sample_rate;
  part.channel_count = held.channel_count;
  part.loudest_part = held.loudest_part;
  part.audio = std::move(region->audio);
  part.region_start = start;
  return part;
}

std::optional<double> buffer_loudness(const AudioBuffer& buffer) {
  // The meter needs channels of one length; anything else has no loudness rather than a failure.
  if (!equal_lengths(buffer.channels)) return std::nullopt;
  return integrated_loudness(buffer.channels, buffer.sample_rate);
}

LoudnessCurve meter_data(const AudioBuffer& buffer, Executor& executor) {
  const double rate = buffer.sample_rate;
  // The momentary curve's own block and hop: one peak per loudness point.
  const auto [block, hop] = gating_lengths(rate);
  // The loudness curve and each channel's peak envelope side by side.
  std::vector<std::optional<double>> curve;
  std::vector<std::vector<double>> envelopes(buffer.channels.size());
  executor.parallel_for(1 + buffer.channels.size(), [&](std::size_t task) {
    if (task == 0)
      curve = momentary_curve(buffer.channels, rate);
    else
      envelopes[task - 1] = peak_envelope(buffer.channels[task - 1], rate, hop);
  });
  const std::size_t points = curve.size();

  std::vector<double> peaks(points, 0.0);
  if (points > 0) {
    for (const std::vector<double>& envelope : envelopes) {
      const std::size_t bins = std::min(points, envelope.size());
      // A NaN bin never wins the comparison.
      for (std::size_t i = 0; i < bins; ++i) {
        if (envelope[i] > peaks[i]) peaks[i] = envelope[i];
      }
    }
  }

  LoudnessCurve result;
  // A rate that is not a positive number leaves no points; its durations read 0 rather than NaN.
  if (rate > 0.0) {
    result.hop_s = static_cast<double>(hop) / rate;
    result.window_s = static_cast<double>(block) / rate;
  }
  result.frames = points;
  result.momentary_lufs.reserve(points);
  result.true_peak_dbtp.reserve(points);
  for (std::size_t i = 0; i < points; ++i) {
    const std::optional<double>& lufs = curve[i];
    result.momentary_lufs.push_back(lufs ? std::optional<float>(static_cast<float>(*lufs)) : std::nullopt);
    result.true_peak_dbtp.push_back(
        peaks[i] > 0.0 ? std::optional<float>(static_cast<float>(20.0 * std::log10(peaks[i]))) : std::nullopt);
  }
  return result;
}

bool region_covers(const HeldPart& held, std::uint64_t start, std::uint64_t end) {
  return held.region_start <= start && end <= held.region_start + count_frames(held.audio);
}

bool whole_track_loaded(const HeldPart& held) {
  return held.region_start == 0 && count_frames(held.audio) == held.frames;
}

std::expected<const AudioBuffer*, std::string> whole_track_audio(const HeldPart& held, std::optional<AudioBuffer>& read,
                                                                 Executor& executor, const FrameAllowance& allowance) {
  if (whole_track_loaded(held)) return &held.audio;
  auto decoded = read_whole_track(held.path, held.identity, executor, allowance);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  read = std::move(*decoded);
  return &*read;
}

std::expected<const AudioBuffer*, std::string> whole_track_as_analysed(const HeldPart& held,
                                                                       std::optional<AudioBuffer>& read,
                                                                       Executor& executor) {
  if (whole_track_loaded(held)) {
    const std::expected<FileIdentity, std::string> now = identity_at(held.path);
    if (now && *now == held.identity) return &held.audio;
  }
  auto decoded = read_whole_track(held.path, held.identity, executor);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  read = std::move(*decoded);
  return &*read;
}

std::uint64_t file_read_count() { return g_file_reads.load(std::memory_order_seq_cst); }
std::uint64_t reference_read_count() { return g_reference_reads.load(std::memory_order_seq_cst); }

}  // namespace morva

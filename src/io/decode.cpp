/*
 * Turns a file or a block of memory into decoded channels. choose_reader checks the region and
 * picks a reader by extension: WAV goes to its own reader, and anything else is identified by
 * content after passing over one ID3v2 tag. File reads compare the descriptor's identity before
 * and after decoding, so a file that changes during the read is refused. read_frames_in_pieces
 * spreads frame reading over the executor in fixed pieces, and convert_samples turns one packet's
 * words into doubles and returns their full-scale value.
 */
#include "io/decode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "io/bytes.hpp"
#include "io/decode_readers.hpp"

namespace morva {
namespace detail {

std::string cannot(std::string_view verb, const std::filesystem::path& path, std::string_view reason) {
  return fmt::format("cannot {} {}: {}", verb, path.string(), reason);
}

std::optional<std::string> refuse_layout(const std::filesystem::path& path, std::uint64_t channels,
                                         double sample_rate) {
  if (channels == 0) return fmt::format("{} declares zero channels", path.string());
  // The rate must be at least 1 and below 2^32; the negated comparison also refuses NaN, for which
  // both tests are false.
  if (!(sample_rate >= 1.0) || sample_rate >= 4294967296.0) return cannot("read", path, kRateUnknown);
  return std::nullopt;
}

std::string start_beyond_end(const std::filesystem::path& path, std::uint64_t start, std::uint64_t frames) {
  return fmt::format("cannot read {} from frame {}: it holds {} frames", path.string(), start, frames);
}

std::string seek_failed(const std::filesystem::path& path, std::uint64_t start, std::string_view reason) {
  return fmt::format("cannot read {} from frame {}: {}", path.string(), start, reason);
}

std::string whole_truncated(const std::filesystem::path& path, std::uint64_t present, std::uint64_t declared) {
  return fmt::format("cannot read {} whole: {} of the {} frames it declares are present (truncated?)", path.string(),
                     present, declared);
}

std::string region_truncated(const std::filesystem::path& path, std::uint64_t count, std::uint64_t start,
                             std::uint64_t end) {
  return fmt::format("cannot read {} frames [{}, {}) of {}: the audio is not all there (truncated?)", count, start, end,
                     path.string());
}

std::expected<RegionPlan, std::string> plan_region(const std::filesystem::path& path, FrameRange region,
                                                   std::optional<std::uint64_t> declared_frames) {
  // With no declared length the region passes through unchanged and its end is found by reading.
  // Otherwise the start must lie inside the declared frames and the end is cut to them: [90, 200)
  // of 100 frames becomes [90, 100).
  if (!declared_frames) return RegionPlan{region.start, region.end};
  if (region.start >= *declared_frames) return std::unexpected(start_beyond_end(path, region.start, *declared_frames));
  return RegionPlan{region.start, std::min(region.end, *declared_frames)};
}

namespace {

// How far one piece got: its frames read and spread, and what stopped it before its end.
struct PieceOutcome {
  std::uint64_t frames = 0;
  std::optional<PieceFailure> failure;
};

}  // namespace

FramesRead read_frames_in_pieces(const ByteSource& source, std::uint64_t offset, std::uint64_t frame_bytes,
                                 std::uint64_t frames, std::vector<std::vector<double>>& channels, Executor& executor,
                                 SpreadFrames spread) {
  for (auto& channel : channels) reserve_frames(channel, frames);
  // Rounded up: with frames = 2·kPieceFrames + 1 there are 3 pieces, and piece_frames gives the
  // last one 1 frame.
  const auto pieces = static_cast<std::size_t>((frames + kPieceFrames - 1) / kPieceFrames);
  const auto piece_first = [](std::size_t piece) { return piece * kPieceFrames; };
  const auto piece_frames = [&](std::size_t piece) { return std::min(kPieceFrames, frames - piece_first(piece)); };
  executor.parallel_for(pieces, [&](std::size_t piece) {
    for (auto& channel : channels) bring_in(channel, piece_first(piece), piece_first(piece) + piece_frames(piece));
  });
  // Sizing writes every sample once more; each channel on a thread of its own.
  executor.parallel_for(channels.size(), [&](std::size_t c) { channels[c].resize(static_cast<std::size_t>(frames)); });

  // Each piece's task writes only its own outcome, so the tasks share no state; the outcomes are
  // combined afterwards in piece order.
  std::vector<PieceOutcome> outcomes(pieces);
  executor.parallel_for(pieces, [&](std::size_t piece) {
    const std::uint64_t first = piece_first(piece);
    const std::uint64_t count = piece_frames(piece);
    // One read-ahead's worth of frames at a time, and no more room than the piece's frames.
    const auto chunk_frames = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(1, ByteSource::kReadAheadBytes / frame_bytes), count));
    // With 4-byte frames a chunk holds 65536 / 4 = 16384 frames, or the piece's count if that is
    // smaller; a frame wider than 65536 bytes still gives a chunk of one frame.
    std::vector<unsigned char> chunk(static_cast<std::size_t>(chunk_frames * frame_bytes));
    std::vector<double> scratch;
    PieceOutcome& outcome = outcomes[piece];
    while (outcome.frames < count) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_frames, count - outcome.frames));
      // Byte position from offset: the piece's first frame plus the frames already done, times the
      // frame size. read_at leaves the shared read position alone, so tasks can read at the same
      // time.
      auto got = source.read_at(offset + (first + outcome.frames) * frame_bytes, chunk.data(), want * frame_bytes);
      if (!got) {
        // The flag is true for a failed read of the source and false for a refusal from spread.
        outcome.failure = PieceFailure{true, std::move(got.error())};
        return;
      }
      // A partial trailing frame is dropped; no whole frame means the data has ended, which leaves
      // the piece short without a failure.
      const std::size_t whole = *got / frame_bytes;
      if (whole == 0) return;
      // spread gets only whole frames, together with the absolute index of the first one; scratch
      // is reused across the chunks of this piece.
      if (auto refusal = spread(std::span(chunk.data(), whole * frame_bytes), first + outcome.frames, scratch)) {
        outcome.failure = PieceFailure{false, std::move(*refusal)};
        return;
      }
      outcome.frames += whole;
      if (whole < want) return;
    }
  });

  FramesRead read;
  // Frames are counted in piece order, and counting stops at the first piece that failed or came
  // up short. If pieces 0 and 2 are complete and piece 1 is short, only piece 0 and the frames
  // piece 1 did read are counted.
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    read.frames += outcomes[piece].frames;
    if (outcomes[piece].failure) {
      read.failure = std::move(outcomes[piece].failure);
      break;
    }
    if (outcomes[piece].frames < piece_frames(piece)) break;
  }
  return read;
}

namespace {

std::string unsupported_format(const std::filesystem::path& path, const std::string& extension) {
  return fmt::format("cannot read {}: `{}` is not a format morva reads (WAV, AIFF, AIFF-C, FLAC)", path.string(),
                     extension);
}

// The general decoder recognises its containers by content: FORM/AIFF, FORM/AIFC, or fLaC (after one
// ID3v2 tag, which libFLAC skips by itself). The source then begins at the stream.
std::expected<ContentKind, std::string> find_stream(ByteSource& source, const std::filesystem::path& path) {
  // A source shorter than kHeadBytes gives a smaller *got, and content_kind sees only those bytes.
  std::array<unsigned char, kHeadBytes> head{};
  auto got = source.read(head.data(), head.size());
  if (!got) return std::unexpected(cannot("read", path, got.error()));
  // An ID3v2 tag in front of the stream is passed over; the stream is then read as if it began the file.
  std::uint64_t stream_at = 0;
  // When a tag is found, the head is read again from the tag's end, and the kind is judged on that
  // second read.
  if (const auto tagged = id3v2_audio_offset(std::span(head.data(), *got))) {
    stream_at = *tagged;
    source.seek(stream_at);
    got = source.read(head.data(), head.size());
    if (!got) return std::unexpected(cannot("read", path, got.error()));
  }
  const ContentKind kind = content_kind(std::span(head.data(), *got));
  // Only AIFF and FLAC content is accepted; any other kind that content_kind reports is refused.
  if (kind != ContentKind::Aiff && kind != ContentKind::Flac)
    return std::unexpected(cannot("read", path, "no suitable format reader found for its content"));
  // Even with no tag, start_at(0) puts the position back to 0 and clears the read-ahead, so the
  // reader starts at the stream's first byte after the head reads.
  source.start_at(stream_at);
  return kind;
}

Decoded decode_by_content(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region,
                          Executor& executor, const FrameAllowance& allowance) {
  const auto kind = find_stream(source, path);
  if (!kind) return std::unexpected(kind.error());
  // Only the AIFF reader takes the executor.
  if (*kind == ContentKind::Aiff) return read_aiff(source, path, region, executor, allowance);
  return read_flac(source, path, region, allowance);
}

Decoded decode_source(ByteSource& source, InputReader reader, const std::filesystem::path& path,
                      std::optional<FrameRange> region, Executor& executor, const FrameAllowance& allowance) {
  // WAV is chosen by extension alone, without looking at the content.
  if (reader == InputReader::Wav) return read_wav(source, path, region, executor, allowance);
  return decode_by_content(source, path, region, executor, allowance);
}

// What every read checks before it touches the bytes: a region that holds frames and a reader for the extension.
std::expected<InputReader, std::string> choose_reader(const std::filesystem::path& path,
                                                      std::optional<FrameRange> region) {
  // Checked before any file is opened, so an empty or reversed region such as [5, 5) or [7, 3) is
  // refused without I/O.
  if (region && region->end <= region->start)
    return std::unexpected(
        fmt::format("cannot read {}: an empty region [{}, {})", path.string(), region->start, region->end));
  const std::string extension = lowercase_extension(path);
  const std::optional<InputReader> reader = reader_for_extension(extension);
  if (!reader) return std::unexpected(unsupported_format(path, extension));
  return *reader;
}

std::string changed_refusal(const std::filesystem::path& path, const ReadLimits& limits, bool at_open) {
  // A message supplied by the caller comes first; otherwise the text depends on whether the change
  // was seen at open or after the read.
  if (limits.changed) return limits.changed();
  return at_open ? changed_since_read(path) : changed_while_read(path);
}

Decoded decode_path(const std::filesystem::path& path, std::optional<FrameRange> region, Executor& executor,
                    const ReadLimits& limits) {
  const auto reader = choose_reader(path, region);
  if (!reader) return std::unexpected(reader.error());
  auto source = ByteSource::open_file(path);
  if (!source) return std::unexpected(cannot("read", path, source.error()));
  // A file is identified by what its own descriptor shows: a look at the path apart from the read would leave
  // a moment for the file to change between the two.
  const FileIdentity opened = source->identity().value();
  // value() cannot be empty here, because open_file always sets file_. An expected identity from
  // the caller is checked before decoding, so a different file is refused up front.
  if (limits.identity && opened != *limits.identity) return std::unexpected(changed_refusal(path, limits, true));
  Decoded decoded = decode_source(*source, *reader, path, region, executor, limits.allowance);
  // Written to while it was read, the audio may be part the old file's and part the new one's, whether or not
  // the read went through.
  const auto now = source->identity_now();
  // The identity is taken again whatever the decode returned. A changed file is reported as
  // changed even when the decode also failed, and an error while fetching the identity replaces
  // both results.
  if (!now) return std::unexpected(cannot("read", path, now.error()));
  if (*now != opened) return std::unexpected(changed_refusal(path, limits, false));
  // Only a successful decode carries the identity, and it is the one seen at open.
  if (decoded) decoded->identity = opened;
  return decoded;
}

}  // namespace

Decoded decode_memory(std::span<const unsigned char> bytes, const std::filesystem::path& path,
                      std::optional<FrameRange> region, Executor& executor, const FrameAllowance& allowance) {
  const auto reader = choose_reader(path, region);
  if (!reader) return std::unexpected(reader.error());
  // Memory has no identity, so the changed-file checks of decode_path do not apply here.
  ByteSource source = ByteSource::over_memory(bytes);
  return decode_source(source, *reader, path, region, executor, allowance);
}

}  // namespace detail

// Each channel beyond allowance.channels costs samples_per_added_channel samples of scratch, which
// are taken off the allowance before dividing by the channel count. With 1000 samples allowed, 2
// channels covered, 100 per added channel and 4 channels: scratch is 200, and (1000 − 200) / 4 =
// 200 frames.
std::optional<std::uint64_t> most_frames_of(const FrameAllowance& allowance, std::uint64_t channels) {
  // No limit stays no limit, and zero channels returns the sample count itself instead of dividing
  // by zero.
  if (!allowance.most_samples || channels == 0) return allowance.most_samples;
  const std::uint64_t added = channels > allowance.channels ? channels - allowance.channels : 0;
  // Saturating: so many added channels that their scratch alone passes the allowance leave no frame.
  const std::uint64_t scratch =
      allowance.samples_per_added_channel != 0 && added > *allowance.most_samples / allowance.samples_per_added_channel
          ? *allowance.most_samples
          : added * allowance.samples_per_added_channel;
  // scratch never exceeds most_samples, so the result is at least 0.
  return (*allowance.most_samples - std::min(*allowance.most_samples, scratch)) / channels;
}

std::string changed_while_read(const std::filesystem::path& path) {
  return detail::cannot("read", path, kChangedWhileRead);
}

std::string changed_since_read(const std::filesystem::path& path) {
  return detail::cannot("read", path, "it is not the file that was read before");
}

std::expected<AudioHeader, std::string> read_audio_header(const std::filesystem::path& path) {
  const auto reader = detail::choose_reader(path, std::nullopt);
  if (!reader) return std::unexpected(reader.error());
  auto source = detail::ByteSource::open_file(path);
  if (!source) return std::unexpected(detail::cannot("read", path, source.error()));
  // A header read uses neither the executor nor a region, and skips decode_path's identity checks.
  if (*reader == InputReader::Wav) return detail::read_wav_header(*source, path);
  const auto kind = detail::find_stream(*source, path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ContentKind::Aiff) return detail::read_aiff_header(*source, path);
  return detail::read_flac_header(*source, path);
}

std::expected<DecodedFile, std::string> decode_file(const std::filesystem::path& path, Executor& executor,
                                                    const ReadLimits& limits) {
  return detail::decode_path(path, std::nullopt, executor, limits);
}

std::expected<DecodedFile, std::string> decode_region(const std::filesystem::path& path, std::uint64_t start,
                                                      std::uint64_t end, const ReadLimits& limits) {
  // A region read always uses the one-thread executor, so its tasks run in order on the calling
  // thread.
  return detail::decode_path(path, detail::FrameRange{start, end}, one_thread_executor(), limits);
}

std::optional<std::string> depth_warning(std::optional<std::uint32_t> source_bits,
                                         std::optional<std::uint32_t> row_bits) {
  // No warning when either depth is unknown or the target is not deeper: 16 → 24 warns of 8 extra
  // bits, and 24 → 24 does not.
  if (!row_bits || !source_bits) return std::nullopt;
  const std::uint32_t target = *row_bits;
  if (*source_bits >= target) return std::nullopt;
  return fmt::format(
      "warning: writing {}-bit from a {}-bit source: the extra {} bits carry nothing the input had; written as asked "
      "(a distributor may require the depth), but the file claims more than its origin",
      target, *source_bits, target - *source_bits);
}

namespace {

constexpr std::string_view kUnsupportedSampleFormat = "sample format is not 16/24/32-bit integer or 32/64-bit float";

// Integer words of Width bytes, sign-extended: the value as stored, without scaling.
template <std::size_t Width, bool BigEndian>
void append_integers(std::span<const unsigned char> bytes, std::vector<double>& scratch) {
  // A trailing partial word is ignored; values are appended after what scratch already holds, so
  // packets accumulate.
  const std::size_t count = bytes.size() / Width;
  const std::size_t at = scratch.size();
  scratch.resize(at + count);
  double* out = scratch.data() + at;
  const unsigned char* p = bytes.data();
  // The shift moves the word's sign bit up to bit 31, and the arithmetic right shift extends it:
  // for Width 3, 0xFFFFFF becomes −1 and 0x7FFFFF stays 8388607; for Width 4 the shift is 0.
  constexpr int shift = 32 - 8 * static_cast<int>(Width);
  for (std::size_t i = 0; i < count; ++i, p += Width) {
    const auto word = static_cast<std::uint32_t>(detail::load_word<Width, BigEndian>(p));
    out[i] = static_cast<double>(static_cast<std::int32_t>(word << shift) >> shift);
  }
}

template <bool BigEndian>
void append_floats(std::span<const unsigned char> bytes, std::vector<double>& scratch, bool wide) {
  const std::size_t width = wide ? 8 : 4;
  const std::size_t count = bytes.size() / width;
  const std::size_t at = scratch.size();
  scratch.resize(at + count);
  double* out = scratch.data() + at;
  const unsigned char* p = bytes.data();
  if (wide) {
    // Bits are reinterpreted as they are once load_word has fixed the byte order; float values
    // widen to double exactly.
    for (std::size_t i = 0; i < count; ++i, p += 8) out[i] = std::bit_cast<double>(detail::load_word<8, BigEndian>(p));
  } else {
    for (std::size_t i = 0; i < count; ++i, p += 4)
      out[i] =
          static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(detail::load_word<4, BigEndian>(p))));
  }
}

}  // namespace

std::expected<double, std::string> convert_samples(const SamplePacket& packet, std::vector<double>& scratch,
                                                   SourceBitsDecision& source_bits) {
  std::uint32_t width_bits = 0;
  switch (packet.format) {
    case SampleFormat::S16:
      width_bits = 16;
      break;
    case SampleFormat::S24:
      width_bits = 24;
      break;
    case SampleFormat::S32:
      width_bits = 32;
      break;
    case SampleFormat::F32:
    case SampleFormat::F64:
      break;
    default:
      return std::unexpected(std::string(kUnsupportedSampleFormat));
  }
  if (width_bits != 0) {
    // Only the first integer packet settles the source depth. A declared depth smaller than the
    // word wins, so 20 bits declared in 24-bit words gives 20; a larger declaration is ignored.
    if (!source_bits.decided) {
      source_bits.decided = true;
      source_bits.bits =
          packet.declared_bits && *packet.declared_bits < width_bits ? *packet.declared_bits : width_bits;
    }
    // One of six instantiations is chosen by byte order and width, so the per-sample loop has no
    // branches.
    const auto append = packet.big_endian ? (width_bits == 16   ? append_integers<2, true>
                                             : width_bits == 24 ? append_integers<3, true>
                                                                : append_integers<4, true>)
                                          : (width_bits == 16   ? append_integers<2, false>
                                             : width_bits == 24 ? append_integers<3, false>
                                                                : append_integers<4, false>);
    append(packet.bytes, scratch);
    // The word's full scale, 2^(bits−1): 32768 for 16-bit and 8388608 for 24-bit, whatever depth
    // was declared.
    return std::ldexp(1.0, static_cast<int>(width_bits) - 1);
  }
  const bool wide = packet.format == SampleFormat::F64;
  // If a 32-bit float packet decides first, the depth is unknown. 64-bit floats leave it
  // undecided, so a later packet may still set it.
  if (!wide && !source_bits.decided) {
    source_bits.decided = true;
    source_bits.bits.reset();
  }
  if (packet.big_endian)
    append_floats<true>(packet.bytes, scratch, wide);
  else
    append_floats<false>(packet.bytes, scratch, wide);
  return 1.0;
}

}  // namespace morva

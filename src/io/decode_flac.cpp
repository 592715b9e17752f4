// Native FLAC through libFLAC's stream decoder, fed from the byte source.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include "io/bytes.hpp"
#include "io/decode_readers.hpp"

namespace morva::detail {
namespace {

constexpr std::string_view kChecksumMismatch =
    "its audio does not match the MD5 checksum written when it was encoded (the file is damaged)";

struct FlacRun {
  ByteSource* source = nullptr;
  // Where the seek tables' block headers lie in the source: libFLAC is handed each as padding (below).
  std::vector<std::uint64_t> seek_tables;
  std::string io_error;
  bool have_info = false;
  FLAC__StreamMetadata_StreamInfo info{};
  std::optional<FLAC__StreamDecoderErrorStatus> error;
  bool channels_changed = false;
  std::vector<std::vector<double>> channels;
  SourceBitsDecision bits;
  // Region reads: frames before `start` are skipped and no more than `count` are kept.
  bool region = false;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  // The frames the caller allows; the read stops before the channels would hold more.
  const FrameAllowance* allowance = nullptr;
  bool beyond_allowance = false;
  // The length STREAMINFO states, on whole reads; the read stops before the channels would hold more.
  std::optional<std::uint64_t> stated;
  bool beyond_stated = false;
  // The most frames the channels may come to hold, when that is known: their room never grows past it.
  std::optional<std::uint64_t> most_held;
};

FlacRun& run_of(void* client) { return *static_cast<FlacRun*>(client); }

// Room in `channel` for `frames` frames: past its room a channel doubles it, as a vector does, but never to more
// than `most_held` frames.
void make_room(std::vector<double>& channel, std::size_t frames, std::optional<std::uint64_t> most_held) {
  if (frames <= channel.capacity()) return;
  std::uint64_t room = std::max<std::uint64_t>(frames, 2 * std::uint64_t{channel.capacity()});
  if (most_held) room = std::max<std::uint64_t>(frames, std::min(room, *most_held));
  channel.reserve(static_cast<std::size_t>(room));
}

constexpr unsigned char kLastBlock = 0x80;
constexpr unsigned char kPaddingBlock = 1;

// libFLAC reads the seek table whatever it is told to pass over, and seeks by it: a table a tag editor or a
// damaged copy got wrong made the seek of a region fail, or search the wrong stretch of the stream. A seek
// finds its frame from the frames themselves, each of which says which audio it carries, so the table is
// handed over as padding.
FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client) {
  FlacRun& run = run_of(client);
  const std::uint64_t from = run.source->position();
  auto got = run.source->read(buffer, *bytes);
  if (!got) {
    run.io_error = got.error();
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  for (const std::uint64_t at : run.seek_tables) {
    if (at >= from && at - from < *got) {
      FLAC__byte& type = buffer[at - from];
      type = static_cast<FLAC__byte>((type & kLastBlock) | kPaddingBlock);
    }
  }
  *bytes = *got;
  return *got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus on_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client) {
  FlacRun& run = run_of(client);
  if (offset > run.source->size()) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  run.source->seek(offset);
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client) {
  *offset = run_of(client).source->position();
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus on_length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* client) {
  *length = run_of(client).source->size();
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool on_eof(const FLAC__StreamDecoder*, void* client) { return run_of(client).source->remaining() == 0; }

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* client) {
  FlacRun& run = run_of(client);
  // Decode errors are never skipped: the first one ends the read.
  if (run.error) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const std::size_t n = run.channels.size();
  if (frame->header.channels != n) {
    run.channels_changed = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // libFLAC hands over every width as full 32-bit words holding the stream's values.
  if (!run.bits.decided) {
    run.bits.decided = true;
    run.bits.bits = std::min<std::uint32_t>(run.info.bits_per_sample, 32);
  }
  const unsigned width = std::clamp(frame->header.bits_per_sample, 1u, 32u);
  const double scale_inverse = std::ldexp(1.0, 1 - static_cast<int>(width));
  std::size_t skip = 0;
  std::size_t take = frame->header.blocksize;
  if (run.region) {
    const std::uint64_t first = frame->header.number.sample_number;
    if (first < run.start) skip = static_cast<std::size_t>(std::min<std::uint64_t>(take, run.start - first));
    const std::uint64_t held = run.channels[0].size();
    take = static_cast<std::size_t>(std::min<std::uint64_t>(take - skip, run.count > held ? run.count - held : 0));
  }
  // A stream longer than it says would be held beyond what was counted on from its header.
  if (run.stated && run.channels[0].size() + take > *run.stated) {
    run.beyond_stated = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (beyond_allowance(*run.allowance, run.channels[0].size() + take, n)) {
    run.beyond_allowance = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<double>& out = run.channels[c];
    const std::size_t at = out.size();
    make_room(out, at + take, run.most_held);
    out.resize(at + take);
    double* o = out.data() + at;
    const FLAC__int32* in = buffer[c] + skip;
    for (std::size_t i = 0; i < take; ++i) o[i] = static_cast<double>(in[i]) * scale_inverse;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
  FlacRun& run = run_of(client);
  if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO && !run.have_info) {
    run.have_info = true;
    run.info = metadata->data.stream_info;
  }
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
  FlacRun& run = run_of(client);
  if (!run.error) run.error = status;
}

std::string error_text(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "lost sync in the FLAC frames";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "a FLAC frame header is corrupt";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "a FLAC frame fails its CRC check";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "a FLAC frame uses reserved or unparseable coding";
    default:
      return "a FLAC metadata block is corrupt";
  }
}

std::string beyond_stated_length(std::uint64_t stated) {
  return fmt::format("its audio runs past the {} frames its header states (the file is damaged)", stated);
}

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* decoder) const {
    FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
  }
};

// Why libFLAC stopped, once the callbacks have had their say.
std::string stop_reason(const FlacRun& run, FLAC__StreamDecoder* decoder) {
  if (!run.io_error.empty()) return run.io_error;
  if (run.error) return error_text(*run.error);
  switch (FLAC__stream_decoder_get_state(decoder)) {
    case FLAC__STREAM_DECODER_END_OF_STREAM:
      return std::string(kEndInHeader);
    case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR:
      return "out of memory";
    default:
      return fmt::format("libFLAC stopped: {}", FLAC__stream_decoder_get_resolved_state_string(decoder));
  }
}

// libFLAC sizes what it keeps of a metadata block (a seek table) by the length the block declares, before
// reading it: a few bytes could make it allocate and clear megabytes. Every block must fit in the stream. The
// seek tables' block headers are noted in `run`.
std::optional<std::string> check_metadata_lengths(ByteSource& source, FlacRun& run) {
  constexpr std::size_t kMarkerBytes = 4;
  constexpr std::size_t kBlockHeaderBytes = 4;
  constexpr unsigned char kSeekTableBlock = 3;
  source.seek(kMarkerBytes);
  for (;;) {
    std::array<unsigned char, kBlockHeaderBytes> header{};
    const std::uint64_t at = source.position();
    auto got = source.read(header.data(), header.size());
    if (!got) return got.error();
    if (*got < header.size()) return std::string(kEndInHeader);
    const std::uint32_t length = load_word<3, true>(header.data() + 1);
    if (length > source.remaining())
      return fmt::format("{} (a metadata block declares {} bytes, {} remain)", kEndInHeader, length,
                         source.remaining());
    if ((header[0] & ~kLastBlock) == kSeekTableBlock) run.seek_tables.push_back(at);
    source.skip(length);
    if (header[0] & kLastBlock) break;
  }
  source.seek(0);
  return std::nullopt;
}

using DecoderPtr = std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter>;

// A decoder reading through `run`. A whole read verifies the audio against the MD5 signature the encoder
// wrote (libFLAC skips an all-zero one, which means none); a region decodes only part of the stream and
// cannot.
std::expected<DecoderPtr, std::string> start_decoder(FlacRun& run, const std::filesystem::path& path, bool whole) {
  DecoderPtr decoder(FLAC__stream_decoder_new());
  if (!decoder) return std::unexpected(cannot("decode", path, "out of memory"));
  FLAC__stream_decoder_set_md5_checking(decoder.get(), whole);
  if (FLAC__stream_decoder_init_stream(decoder.get(), on_read, on_seek, on_tell, on_length, on_eof, on_write,
                                       on_metadata, on_error, &run) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return std::unexpected(cannot("decode", path, "libFLAC could not start a decoder"));
  return decoder;
}

// The header: STREAMINFO gives channels, rate, width and the declared length.
std::optional<std::string> read_header(FlacRun& run, FLAC__StreamDecoder* decoder, const std::filesystem::path& path) {
  const bool header_read = FLAC__stream_decoder_process_until_end_of_metadata(decoder);
  if (header_read && !run.error && run.have_info) return std::nullopt;
  if (header_read && !run.error && !run.have_info) return cannot("read", path, "no STREAMINFO block: malformed stream");
  return cannot("read", path, stop_reason(run, decoder));
}

// Decodes the region from its start, or the whole stream, and judges why the decoder stopped.
std::optional<std::string> decode_frames(FlacRun& run, FLAC__StreamDecoder* decoder, const std::filesystem::path& path,
                                         const std::optional<RegionPlan>& plan) {
  bool ended = false;
  if (plan) {
    run.region = true;
    run.start = plan->start;
    run.count = plan->count();
    // The seek decodes the frame it lands in, which may already pass the allowance.
    if (!FLAC__stream_decoder_seek_absolute(decoder, plan->start)) {
      if (run.beyond_allowance) return run.allowance->beyond_most_frames;
      if (!run.io_error.empty()) return seek_failed(path, plan->start, run.io_error);
      return seek_failed(path, plan->start, "the seek failed (damaged frames or an unexpected end of the stream)");
    }
    while (!run.error && run.channels[0].size() < run.count) {
      if (!FLAC__stream_decoder_process_single(decoder)) break;
      if (FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
    }
  } else {
    FLAC__stream_decoder_process_until_end_of_stream(decoder);
  }
  const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
  ended = state == FLAC__STREAM_DECODER_END_OF_STREAM;
  if (run.channels_changed) return cannot("decode", path, kLayoutChanged);
  if (run.beyond_stated) return cannot("decode", path, beyond_stated_length(*run.stated));
  if (run.beyond_allowance) return run.allowance->beyond_most_frames;
  if (!run.io_error.empty()) return cannot("read", path, run.io_error);
  // A file cut inside a frame loses sync at its very end: that is a short file, judged by its length
  // afterwards. Any other decode error, or lost sync with frames after it, fails the read.
  const bool cut_at_end = ended && run.error == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
  if (run.error && !cut_at_end) return cannot("decode", path, error_text(*run.error));
  if (state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR) return cannot("decode", path, "out of memory");
  if (!ended && !(plan && run.channels[0].size() >= run.count) && !run.error)
    return cannot("decode", path, stop_reason(run, decoder));
  return std::nullopt;
}

// The least a frame of a stream takes: a frame header of six bytes (sync code, block size and rate, channels
// and width, a one-byte frame number, CRC-8), a subframe header of a byte for each channel and the closing
// CRC-16. A frame holds at most 65535 frames of audio, so a stream of B bytes holds no more than
// B / (8 + channels) × 65535: the most a header's length may count for.
constexpr std::uint64_t kLeastFrameBytes = 8;
constexpr std::uint64_t kMostFramesInAFrame = 65535;
// A stream that states no length is taken to hold audio of twice its size as PCM at its width: music
// compresses losslessly to about half.
constexpr std::uint64_t kAssumedCompression = 2;

// The most frames a stream of `bytes` bytes in `channels` channels can hold.
std::uint64_t most_frames_in(std::uint64_t bytes, std::uint64_t channels) {
  return bytes / (kLeastFrameBytes + channels) * kMostFramesInAFrame;
}

// The frames a stream of `bytes` bytes that states no length is taken to hold.
std::uint64_t assumed_frames(const FLAC__StreamMetadata_StreamInfo& info, std::uint64_t bytes) {
  const std::uint64_t pcm_frame_bytes = std::uint64_t{info.channels} * ((std::uint64_t{info.bits_per_sample} + 7) / 8);
  return bytes * kAssumedCompression / std::max<std::uint64_t>(pcm_frame_bytes, 1);
}

}  // namespace

std::expected<AudioHeader, std::string> read_flac_header(ByteSource& source, const std::filesystem::path& path) {
  FlacRun run;
  run.source = &source;
  if (auto cut = check_metadata_lengths(source, run)) return std::unexpected(cannot("read", path, *cut));
  auto decoder = start_decoder(run, path, false);
  if (!decoder) return std::unexpected(decoder.error());
  if (auto refusal = read_header(run, decoder->get(), path)) return std::unexpected(std::move(*refusal));
  const std::uint64_t channels = run.info.channels;
  if (auto refusal = refuse_layout(path, channels, run.info.sample_rate)) return std::unexpected(std::move(*refusal));
  const std::uint64_t most = most_frames_in(source.size(), channels);
  AudioHeader header{0, channels, static_cast<double>(run.info.sample_rate), run.info.total_samples > 0};
  header.frames = header.length_stated ? std::min<std::uint64_t>(run.info.total_samples, most)
                                       : std::min(most, assumed_frames(run.info, source.size()));
  return header;
}

Decoded read_flac(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region,
                  const FrameAllowance& allowance) {
  FlacRun run;
  run.source = &source;
  if (auto cut = check_metadata_lengths(source, run)) return std::unexpected(cannot("read", path, *cut));
  run.allowance = &allowance;
  auto decoder = start_decoder(run, path, !region);
  if (!decoder) return std::unexpected(decoder.error());
  if (auto refusal = read_header(run, decoder->get(), path)) return std::unexpected(std::move(*refusal));
  const std::uint32_t n = run.info.channels;
  if (auto refusal = refuse_layout(path, n, run.info.sample_rate)) return std::unexpected(std::move(*refusal));
  const std::optional<std::uint64_t> declared =
      run.info.total_samples > 0 ? std::optional<std::uint64_t>(run.info.total_samples) : std::nullopt;

  std::optional<RegionPlan> plan;
  if (region) {
    auto planned = plan_region(path, *region, declared);
    if (!planned) return std::unexpected(planned.error());
    plan = *planned;
  }
  // The frames the read must deliver, the region's or the stated length (a whole read may not pass it), as the
  // header's estimate counts them: never more than the stream's bytes can hold. A read that could only pass the
  // allowance is refused before any audio is decoded, as WAV and AIFF are.
  std::optional<std::uint64_t> known = plan ? std::optional(plan->count()) : declared;
  if (known) known = std::min(*known, most_frames_in(source.size(), n));
  if (known && beyond_allowance(allowance, *known, n)) return std::unexpected(allowance.beyond_most_frames);
  run.most_held = known;
  const std::optional<std::uint64_t> most_frames = most_frames_of(allowance, n);
  if (most_frames) run.most_held = std::min(known.value_or(UINT64_MAX), *most_frames);
  // Room is made once: a channel moved as it fills holds its old room and its new one at once. The caller's
  // allowance vouches for room for all the frames the read must deliver. Without it, a header alone is not
  // trusted for room beyond one frame for each of the file's bytes; a stream that states no length gets room for
  // what its size is taken to hold. Past its room a channel grows, never past what the read may hold.
  std::uint64_t room = known ? std::min(*known, source.size()) : assumed_frames(run.info, source.size());
  if (known && most_frames) room = *known;
  if (run.most_held) room = std::min(room, *run.most_held);
  if (!plan) run.stated = declared;
  run.channels.resize(n);
  for (auto& channel : run.channels) reserve_frames(channel, room);
  if (auto refusal = decode_frames(run, decoder->get(), path, plan)) return std::unexpected(std::move(*refusal));

  const std::uint64_t frames = run.channels[0].size();
  if (plan) {
    if (frames < plan->count()) return std::unexpected(region_truncated(path, plan->count(), plan->start, plan->end));
  } else if (declared && frames < *declared) {
    return std::unexpected(whole_truncated(path, frames, *declared));
  } else if (!FLAC__stream_decoder_finish(decoder->get())) {
    return std::unexpected(cannot("decode", path, kChecksumMismatch));
  }
  DecodedFile decoded;
  decoded.audio.channels = std::move(run.channels);
  decoded.audio.sample_rate = static_cast<double>(run.info.sample_rate);
  decoded.source_bits = run.bits.bits;
  return decoded;
}

}  // namespace morva::detail

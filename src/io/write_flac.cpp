// FLAC through libFLAC's stream encoder. libFLAC writes its own VORBIS_COMMENT block with its own vendor
// string whatever it is given, so the audio is encoded without metadata and our blocks take the place of
// libFLAC's after STREAMINFO on the way to the file.
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "io/bytes.hpp"
#include "io/formats.hpp"
#include "io/write.hpp"
#include "io/write_failure.hpp"

// Exported by libFLAC for its own tests but left out of its public header; the signature is stable since 1.1.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_disable_fixed_subframes(FLAC__StreamEncoder* encoder,
                                                                            FLAC__bool value);

namespace morva {
namespace {

constexpr double kFlacLargestRate = 96000.0;
constexpr std::uint32_t kFlacBlockFrames = 4096;
constexpr std::uint32_t kLpcHighestOrder = 10;
constexpr std::uint32_t kLpcCoefficientBits = 15;
// Tukey window with alpha 0.4, written without a decimal point so that no locale can misread it.
constexpr const char* kLpcWindow = "tukey(4e-1)";
// Rice partitions: from one to 64 per block, libFLAC's range at its strongest settings.
constexpr std::uint32_t kLowestPartitionOrder = 0;
constexpr std::uint32_t kHighestPartitionOrder = 6;
// Frames handed to the encoder per call: its frame count is a 32-bit number.
constexpr std::size_t kProcessFrames = std::size_t{1} << 20;

// Metadata block headers: a last-block flag and a 7-bit type, then a 24-bit body length.
constexpr std::size_t kBlockHeaderBytes = 4;
constexpr std::uint8_t kLastBlockFlag = 0x80;
constexpr std::uint8_t kBlockTypeMask = 0x7F;
constexpr std::uint8_t kStreamInfoType = 0;
constexpr std::uint8_t kHighestBlockType = 126;  // 127 is invalid
constexpr std::size_t kLargestBlockBody = 0xFFFFFF;
constexpr std::size_t kStreamInfoBytes = 34;
constexpr std::size_t kStreamInfoAt = 8;  // in the stream: after "fLaC" and the block header
constexpr std::size_t kMinBlockSizeOffset = 8;
constexpr std::size_t kMaxBlockSizeOffset = 10;
// Encoded frames are written once this much has gathered.
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};

// libFLAC's output, rerouted into the file. What it writes before its first frame (its metadata) is kept
// in memory and replaced in the file by our head: "fLaC", STREAMINFO and our blocks. Frames go through
// one buffer to the file behind that head. At the end libFLAC seeks back to complete STREAMINFO (length,
// frame sizes, MD5); those writes land in the kept copy, which is written over the head's STREAMINFO last.
struct FlacFileSink {
  OutputFile* file = nullptr;
  std::span<const FlacMetadataBlock> blocks;
  std::vector<std::uint8_t> encoder_head;
  std::vector<std::uint8_t> head;  // ours, once the first frame arrives
  std::vector<std::uint8_t> buffer;
  std::uint64_t position = 0;    // where libFLAC believes it writes
  std::uint64_t frames_end = 0;  // libFLAC's offset after the last frame byte so far
  bool in_frames = false;
  std::optional<std::string> write_failure;  // the system's text
  std::optional<std::string> stream_fault;
};

FlacFileSink& sink_of(void* client) { return *static_cast<FlacFileSink*>(client); }

std::optional<std::size_t> frames_offset(std::span<const std::uint8_t> stream);

void append_block_header(std::vector<std::uint8_t>& out, std::uint8_t type, std::size_t body_bytes, bool last) {
  out.push_back(static_cast<std::uint8_t>(type | (last ? kLastBlockFlag : 0)));
  detail::append_be24(out, static_cast<std::uint32_t>(body_bytes));
}

// "fLaC", libFLAC's STREAMINFO as it stands, then our blocks in order with the last one flagged.
std::optional<std::vector<std::uint8_t>> our_head(std::span<const std::uint8_t> encoder_head,
                                                  std::span<const FlacMetadataBlock> blocks) {
  if (frames_offset(encoder_head) != encoder_head.size()) return std::nullopt;
  std::vector<std::uint8_t> head(encoder_head.begin(), encoder_head.begin() + kFlacMarker.size());
  append_block_header(head, kStreamInfoType, kStreamInfoBytes, blocks.empty());
  const auto info = encoder_head.begin() + kStreamInfoAt;
  head.insert(head.end(), info, info + kStreamInfoBytes);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    append_block_header(head, blocks[i].type, blocks[i].body.size(), i + 1 == blocks.size());
    head.insert(head.end(), blocks[i].body.begin(), blocks[i].body.end());
  }
  return head;
}

bool flush(FlacFileSink& sink) {
  auto written = sink.file->write(sink.buffer);
  sink.buffer.clear();
  if (!written) sink.write_failure = written.error();
  return written.has_value();
}

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t count,
                                        uint32_t samples, uint32_t, void* client) {
  constexpr auto kFailed = FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  FlacFileSink& sink = sink_of(client);
  const std::span<const std::uint8_t> bytes(buffer, count);
  const std::uint64_t at = sink.position;
  sink.position += count;
  try {
    if (at < sink.encoder_head.size()) {  // completing STREAMINFO after the frames
      if (count > sink.encoder_head.size() - at) {
        sink.stream_fault = "the encoder rewrote more than its metadata";
        return kFailed;
      }
      std::copy(bytes.begin(), bytes.end(), sink.encoder_head.begin() + static_cast<std::ptrdiff_t>(at));
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    if (!sink.in_frames && samples == 0) {  // metadata before the first frame
      sink.encoder_head.insert(sink.encoder_head.end(), bytes.begin(), bytes.end());
      sink.frames_end = sink.position;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    if (at != sink.frames_end) {
      sink.stream_fault = "the encoder wrote frames out of order";
      return kFailed;
    }
    if (!sink.in_frames) {
      sink.in_frames = true;
      auto head = our_head(sink.encoder_head, sink.blocks);
      if (!head) {
        sink.stream_fault = "the encoder's output does not begin with STREAMINFO";
        return kFailed;
      }
      sink.head = std::move(*head);
      sink.buffer.insert(sink.buffer.end(), sink.head.begin(), sink.head.end());
    }
    sink.frames_end = sink.position;
    sink.buffer.insert(sink.buffer.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {  // must not unwind through libFLAC
    sink.write_failure = std::string("out of memory");
    return kFailed;
  }
  if (sink.buffer.size() >= kFlushBytes && !flush(sink)) return kFailed;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
  FlacFileSink& sink = sink_of(client);
  if (offset > std::max<std::uint64_t>(sink.frames_end, sink.encoder_head.size()))
    return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  sink.position = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  *offset = sink_of(client).position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Every setting the encoder is given; the same for every file but the fixed predictor, which 24-bit
// files do without.
bool configure(FLAC__StreamEncoder* encoder, std::size_t channels, unsigned bits, std::uint32_t rate,
               std::size_t frames) {
  bool ok = FLAC__stream_encoder_set_channels(encoder, static_cast<std::uint32_t>(channels));
  ok &= FLAC__stream_encoder_set_bits_per_sample(encoder, bits);
  ok &= FLAC__stream_encoder_set_sample_rate(encoder, rate);
  ok &= FLAC__stream_encoder_set_total_samples_estimate(encoder, frames);
  ok &= FLAC__stream_encoder_set_blocksize(encoder, kFlacBlockFrames);
  // Left-side, right-side and mid-side are all tried on every stereo block.
  ok &= FLAC__stream_encoder_set_do_mid_side_stereo(encoder, true);
  ok &= FLAC__stream_encoder_set_loose_mid_side_stereo(encoder, false);
  ok &= FLAC__stream_encoder_set_max_lpc_order(encoder, kLpcHighestOrder);
  ok &= FLAC__stream_encoder_set_qlp_coeff_precision(encoder, kLpcCoefficientBits);
  ok &= FLAC__stream_encoder_set_apodization(encoder, kLpcWindow);
  ok &= FLAC__stream_encoder_set_do_qlp_coeff_prec_search(encoder, false);
  ok &= FLAC__stream_encoder_set_do_exhaustive_model_search(encoder, false);
  ok &= FLAC__stream_encoder_set_do_escape_coding(encoder, false);
  ok &= FLAC__stream_encoder_set_min_residual_partition_order(encoder, kLowestPartitionOrder);
  ok &= FLAC__stream_encoder_set_max_residual_partition_order(encoder, kHighestPartitionOrder);
  ok &= FLAC__stream_encoder_set_verify(encoder, false);
  ok &= FLAC__stream_encoder_disable_fixed_subframes(encoder, bits != 16);
  return ok;
}

// Why a metadata block cannot be stored, or none.
std::optional<std::string> block_refusal(const FlacMetadataBlock& block) {
  if (block.type == kStreamInfoType) return std::string("STREAMINFO is written by the encoder alone");
  if (block.type > kHighestBlockType) return fmt::format("type {} is not a valid block type", block.type);
  if (block.body.size() > kLargestBlockBody)
    return fmt::format("{} bytes is more than a metadata block can hold ({} bytes)", block.body.size(),
                       kLargestBlockBody);
  return std::nullopt;
}

// Where the audio frames begin in the encoder's output: after the metadata block flagged last. None when
// the output does not begin with "fLaC" and a whole STREAMINFO block.
std::optional<std::size_t> frames_offset(std::span<const std::uint8_t> stream) {
  if (!has_tag(stream, 0, kFlacMarker)) return std::nullopt;
  std::size_t at = kFlacMarker.size();
  bool first = true;
  for (;;) {
    if (stream.size() - at < kBlockHeaderBytes) return std::nullopt;
    const std::uint8_t flags = stream[at];
    const std::size_t length = detail::load_word<3, true>(stream.data() + at + 1);
    if (first && ((flags & kBlockTypeMask) != kStreamInfoType || length != kStreamInfoBytes)) return std::nullopt;
    first = false;
    at += kBlockHeaderBytes;
    if (stream.size() - at < length) return std::nullopt;
    at += length;
    if ((flags & kLastBlockFlag) != 0) return at;
  }
}

std::string encoder_text(const FLAC__StreamEncoder* encoder) {
  return FLAC__stream_encoder_get_resolved_state_string(encoder);
}

// The sentence of a failed encode: a file that cannot be written, a stream we cannot splice, or the
// encoder's own state.
std::string encode_failure(const std::filesystem::path& path, const FlacFileSink& sink,
                           const FLAC__StreamEncoder* encoder) {
  if (sink.write_failure) return write_failure(path.string(), "{}", *sink.write_failure);
  if (sink.stream_fault) return write_failure(path.string(), "flac stream: {}", *sink.stream_fault);
  return write_failure(path.string(), "flac encode: {}", encoder_text(encoder));
}

}  // namespace

std::expected<void, std::string> write_flac(const std::filesystem::path& path, double rate, const Codes& codes,
                                            std::uint8_t word_code, std::span<const FlacMetadataBlock> blocks,
                                            FileCreation creation) {
  const std::string name = path.string();
  auto checked = detail::check_for_container(path, rate, codes, word_code);
  if (!checked) return std::unexpected(checked.error());
  if (rate > kFlacLargestRate)
    return std::unexpected(
        write_failure(name, "{} Hz is above the {} Hz the FLAC encoder accepts", rate, kFlacLargestRate));
  // Checked before any audio is encoded: a block that cannot be stored must not cost an encode.
  for (const FlacMetadataBlock& block : blocks)
    if (const auto refusal = block_refusal(block))
      return std::unexpected(write_failure(name, "metadata block {}: {}", block.type, *refusal));

  // The sink and the file outlive the encoder: whatever it does while it goes finds them there.
  FlacFileSink sink;
  sink.blocks = blocks;
  sink.buffer.reserve(2 * kFlushBytes);
  std::optional<OutputFile> file;
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder(FLAC__stream_encoder_new());
  if (!encoder) return std::unexpected(write_failure(name, "flac configuration: out of memory"));
  if (!configure(encoder.get(), codes.size(), checked->bits, checked->rate_hz, checked->frames))
    return std::unexpected(write_failure(name, "flac configuration: {}", encoder_text(encoder.get())));
  // libFLAC writes its metadata during the start; nothing reaches the file before the first frame.
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(encoder.get(), on_write, on_seek, on_tell, nullptr, &sink);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    const std::string text = init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                                 ? encoder_text(encoder.get())
                                 : FLAC__StreamEncoderInitStatusString[init];
    return std::unexpected(write_failure(name, "flac configuration: {}", text));
  }
  auto created = create_regular_file(path, creation);
  if (!created) return std::unexpected(write_failure(name, "{}", created.error()));
  file.emplace(std::move(*created));
  sink.file = &*file;

  // libFLAC reads the channels where they are: no interleaved copy.
  std::vector<const FLAC__int32*> channels(codes.size());
  for (std::size_t done = 0; done < checked->frames;) {
    const std::size_t count = std::min<std::size_t>(kProcessFrames, checked->frames - done);
    for (std::size_t c = 0; c < codes.size(); ++c) channels[c] = codes[c].data() + done;
    if (!FLAC__stream_encoder_process(encoder.get(), channels.data(), static_cast<std::uint32_t>(count)))
      return std::unexpected(encode_failure(path, sink, encoder.get()));
    done += count;
  }
  if (!FLAC__stream_encoder_finish(encoder.get())) return std::unexpected(encode_failure(path, sink, encoder.get()));
  if (!sink.in_frames) return std::unexpected(write_failure(name, "flac stream: the encoder wrote no frames"));
  if (!flush(sink)) return std::unexpected(encode_failure(path, sink, encoder.get()));

  // STREAMINFO as libFLAC completed it. A fixed-block-size stream states one block size: a shorter last
  // block leaves it unchanged.
  std::vector<std::uint8_t> info(sink.head.begin(), sink.head.begin() + kStreamInfoAt + kStreamInfoBytes);
  std::copy_n(sink.encoder_head.begin() + kStreamInfoAt, kStreamInfoBytes, info.begin() + kStreamInfoAt);
  if (!std::equal(info.begin() + kMinBlockSizeOffset, info.begin() + kMinBlockSizeOffset + 2,
                  info.begin() + kMaxBlockSizeOffset))
    std::copy_n(info.begin() + kMaxBlockSizeOffset, 2, info.begin() + kMinBlockSizeOffset);
  auto written = file->write_at(0, info);
  if (written) written = file->close();
  if (!written) return std::unexpected(write_failure(name, "{}", written.error()));
  return {};
}

}  // namespace morva

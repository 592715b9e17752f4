// FLAC through libFLAC's stream encoder. libFLAC writes its own VORBIS_COMMENT block with its own vendor
// string whatever it is given, so the audio is encoded without metadata and our blocks take the place of
// libFLAC's after STREAMINFO on the way to the file.
//
// With more than one thread the track is cut at block boundaries into pieces, each encoded by an encoder
// of its own. In a stream of fixed block size a frame is coded from its own samples alone, so a piece's
// frames are those of the whole stream but for their number; each frame is renumbered on arrival (its
// header's CRC-8 and its closing CRC-16 made again), and STREAMINFO's frame sizes and MD5 are made over
// the whole stream here. The file is the one a single encoder writes.
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "io/bytes.hpp"
#include "io/formats.hpp"
#include "io/md5.hpp"
#include "io/write.hpp"
#include "io/write_failure.hpp"

// Exported by libFLAC for its own tests but left out of its public header; the signatures are stable
// since 1.1.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_disable_fixed_subframes(FLAC__StreamEncoder* encoder,
                                                                            FLAC__bool value);
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);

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
// STREAMINFO fields completed after the audio, in the stream: the smallest and largest frame in bytes (24
// bits each), the sample count (36 bits, the high four in the low half of its first byte) and the MD5 of
// the samples.
constexpr std::size_t kMinFrameSizeOffset = kStreamInfoAt + 4;
constexpr std::size_t kMaxFrameSizeOffset = kStreamInfoAt + 7;
constexpr std::size_t kTotalSamplesOffset = kStreamInfoAt + 13;
constexpr std::uint8_t kTotalSamplesHighMask = 0x0F;
constexpr std::size_t kMd5Offset = kStreamInfoAt + 18;

// A frame's header: the sync code and four field codes (4 bytes), the frame number in FLAC's UTF-8-like
// code, the block size and the rate when their codes say they follow, then a CRC-8 of all of it. A
// CRC-16 of the whole frame closes it.
constexpr std::size_t kFrameCodesBytes = 4;
constexpr std::size_t kBlockAndRateCodesAt = 2;  // the block-size code in the high four bits
constexpr std::uint8_t kBlockSizeIn8Bits = 6;
constexpr std::uint8_t kBlockSizeIn16Bits = 7;
constexpr std::uint8_t kRateIn8Bits = 12;
constexpr std::uint8_t kRateIn16Bits = 13;
constexpr std::uint8_t kRateIn16BitsTens = 14;
constexpr std::size_t kFrameFooterBytes = 2;

// Pieces per thread of the executor: enough that the last pieces to end leave few threads idle, few
// enough that each encoder's start is small beside its piece.
constexpr std::size_t kPiecesPerThread = 4;
// The MD5 reads the samples packed through this many frames at a time.
constexpr std::size_t kMd5ChunkFrames = 4096;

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

// FLAC's CRCs, most significant bit first from 0, nothing xored out: CRC-8 of x^8 + x^2 + x + 1 over a
// frame's header, CRC-16 of x^16 + x^15 + x^2 + 1 over the whole frame.
constexpr std::uint8_t kCrc8Polynomial = 0x07;
constexpr std::uint16_t kCrc16Polynomial = 0x8005;

template <typename Word, Word Polynomial>
constexpr std::array<Word, 256> crc_table() {
  constexpr int kWordBits = 8 * sizeof(Word);
  std::array<Word, 256> table{};
  for (unsigned byte = 0; byte < table.size(); ++byte) {
    auto crc = static_cast<Word>(byte << (kWordBits - 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<Word>((crc >> (kWordBits - 1)) != 0 ? (crc << 1) ^ Polynomial : crc << 1);
    table[byte] = crc;
  }
  return table;
}
constexpr auto kCrc8Table = crc_table<std::uint8_t, kCrc8Polynomial>();
constexpr auto kCrc16Table = crc_table<std::uint16_t, kCrc16Polynomial>();

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (const std::uint8_t byte : bytes) crc = kCrc8Table[crc ^ byte];
  return crc;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[(crc >> 8) ^ byte]);
  return crc;
}

// The CRC-16 register is the message times x^16 modulo the polynomial, so the CRC of A then B is that of A
// times x^(8 |B|), plus that of B: a frame whose header changes gets its new CRC-16 from its old one and
// the two headers', without reading its body again. Products here are modulo the polynomial.
std::uint16_t crc16_product(std::uint16_t a, std::uint16_t b) {
  std::uint16_t product = 0;
  for (int bit = 15; bit >= 0; --bit) {
    product = static_cast<std::uint16_t>((product & 0x8000) != 0 ? (product << 1) ^ kCrc16Polynomial : product << 1);
    if (((b >> bit) & 1) != 0) product ^= a;
  }
  return product;
}

// `crc` carried on through `bytes` zero bytes.
std::uint16_t crc16_after_zeros(std::uint16_t crc, std::uint64_t bytes) {
  auto power = static_cast<std::uint16_t>(1u << 8);  // x^8: one zero byte
  for (; bytes != 0; bytes >>= 1) {
    if ((bytes & 1) != 0) crc = crc16_product(crc, power);
    power = crc16_product(power, power);
  }
  return crc;
}

// The frame number's code: 0xxxxxxx alone, or a first byte of n leading ones (n from 2 to 7) and n - 1
// bytes 10xxxxxx, n bytes holding 5n + 1 bits. Its value, or none when `coded` is not one.
std::optional<std::uint64_t> coded_number(std::span<const std::uint8_t> coded) {
  if (coded.empty()) return std::nullopt;
  const auto bytes = static_cast<std::size_t>(std::countl_one(coded[0]));
  if (bytes == 0) return coded.size() == 1 ? std::optional<std::uint64_t>(coded[0]) : std::nullopt;
  if (bytes == 1 || bytes == 8 || bytes != coded.size()) return std::nullopt;
  std::uint64_t value = coded[0] & (0x7Fu >> bytes);
  for (std::size_t k = 1; k < bytes; ++k) {
    if ((coded[k] & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (coded[k] & 0x3Fu);
  }
  return value;
}

// How many bytes the code that begins with `first` takes.
std::size_t coded_number_bytes(std::uint8_t first) { return std::max(1, std::countl_one(first)); }

void append_coded_number(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<std::uint8_t>(value));
    return;
  }
  std::size_t bytes = 2;
  while ((value >> (5 * bytes + 1)) != 0) ++bytes;
  out.push_back(static_cast<std::uint8_t>(((0xFF00u >> bytes) & 0xFFu) | (value >> (6 * (bytes - 1)))));
  for (std::size_t k = bytes - 1; k-- > 0;)
    out.push_back(static_cast<std::uint8_t>(0x80u | ((value >> (6 * k)) & 0x3Fu)));
}

// The header's bytes after the frame number and before its CRC-8, as its block-size and rate codes say.
std::size_t header_tail_bytes(std::uint8_t codes) {
  const auto size_code = static_cast<std::uint8_t>(codes >> 4);
  const auto rate_code = static_cast<std::uint8_t>(codes & 0x0F);
  std::size_t tail = 0;
  if (size_code == kBlockSizeIn8Bits) tail += 1;
  if (size_code == kBlockSizeIn16Bits) tail += 2;
  if (rate_code == kRateIn8Bits) tail += 1;
  if (rate_code == kRateIn16Bits || rate_code == kRateIn16BitsTens) tail += 2;
  return tail;
}

// Appends `frame`, which its encoder numbered `encoded_as`, numbered `number` instead: a new number code
// and both CRCs made again, the rest as it was. False when the frame's header does not read as one, or its
// CRC-8 is not that of the header.
bool append_renumbered(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> frame, std::uint64_t encoded_as,
                       std::uint64_t number) {
  if (frame.size() <= kFrameCodesBytes) return false;
  const std::size_t number_bytes = coded_number_bytes(frame[kFrameCodesBytes]);
  const std::size_t header = kFrameCodesBytes + number_bytes + header_tail_bytes(frame[kBlockAndRateCodesAt]);
  if (frame.size() < header + 1 + kFrameFooterBytes || crc8(frame.first(header)) != frame[header] ||
      coded_number(frame.subspan(kFrameCodesBytes, number_bytes)) != encoded_as)
    return false;
  if (number == encoded_as) {
    out.insert(out.end(), frame.begin(), frame.end());
    return true;
  }
  const std::size_t start = out.size();
  out.insert(out.end(), frame.begin(), frame.begin() + kFrameCodesBytes);
  append_coded_number(out, number);
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(kFrameCodesBytes + number_bytes),
             frame.begin() + static_cast<std::ptrdiff_t>(header));
  out.push_back(crc8(std::span(out).subspan(start)));
  const std::uint16_t header_change = crc16(frame.first(header + 1)) ^ crc16(std::span(out).subspan(start));
  const auto body = frame.subspan(header + 1, frame.size() - header - 1 - kFrameFooterBytes);
  out.insert(out.end(), body.begin(), body.end());
  const auto old_crc = static_cast<std::uint16_t>(detail::load_be16(frame.data() + frame.size() - kFrameFooterBytes));
  detail::append_be16(out, old_crc ^ crc16_after_zeros(header_change, body.size()));
  return true;
}

// One piece of the track and its encoder's output: the metadata it wrote before its first frame, then its
// frames already renumbered to their place in the stream.
struct FlacPiece {
  std::size_t first_frame = 0;  // of the track's samples, at a block boundary
  std::size_t frames = 0;
  std::uint64_t first_block = 0;  // the stream's number of its first frame
  std::vector<std::uint8_t> encoder_head;
  std::vector<std::uint8_t> coded;
  std::uint64_t blocks_coded = 0;
  std::size_t smallest_frame = std::numeric_limits<std::size_t>::max();
  std::size_t largest_frame = 0;
  std::optional<std::string> write_failure;
  std::optional<std::string> stream_fault;
  std::optional<std::string> failure;  // the sentence, once the piece has failed
  std::atomic<bool> encoded{false};    // set by its task once all of the above is final
  // Last, so that it goes first: whatever it writes as it goes finds the rest still there.
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder;
};

FLAC__StreamEncoderWriteStatus on_piece_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t count,
                                              uint32_t samples, uint32_t, void* client) {
  constexpr auto kFailed = FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  FlacPiece& piece = *static_cast<FlacPiece*>(client);
  const std::span<const std::uint8_t> bytes(buffer, count);
  try {
    if (samples == 0) {  // metadata, written before the first frame
      if (piece.blocks_coded != 0) {
        piece.stream_fault = "the encoder wrote metadata after its frames";
        return kFailed;
      }
      piece.encoder_head.insert(piece.encoder_head.end(), bytes.begin(), bytes.end());
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    const std::size_t before = piece.coded.size();
    if (!append_renumbered(piece.coded, bytes, piece.blocks_coded, piece.first_block + piece.blocks_coded)) {
      piece.stream_fault = "the encoder wrote a frame whose header does not read";
      return kFailed;
    }
    const std::size_t frame_bytes = piece.coded.size() - before;
    piece.smallest_frame = std::min(piece.smallest_frame, frame_bytes);
    piece.largest_frame = std::max(piece.largest_frame, frame_bytes);
    ++piece.blocks_coded;
  } catch (const std::bad_alloc&) {  // must not unwind through libFLAC
    piece.write_failure = std::string("out of memory");
    return kFailed;
  }
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Every setting the encoder is given; the same for every file but the fixed predictor, which 24-bit
// files do without. The encoder of a piece leaves the MD5 to the writer: its own would be of its piece.
bool configure(FLAC__StreamEncoder* encoder, std::size_t channels, unsigned bits, std::uint32_t rate,
               std::size_t frames, bool own_md5) {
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
  ok &= FLAC__stream_encoder_set_do_md5(encoder, own_md5);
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
template <typename Sink>
std::string encode_failure(const std::filesystem::path& path, const Sink& sink, const FLAC__StreamEncoder* encoder) {
  if (sink.write_failure) return write_failure(path.string(), "{}", *sink.write_failure);
  if (sink.stream_fault) return write_failure(path.string(), "flac stream: {}", *sink.stream_fault);
  return write_failure(path.string(), "flac encode: {}", encoder_text(encoder));
}

// A new encoder, configured and started on `write`'s output (libFLAC writes its metadata there as it
// starts); the sentence of why it cannot start, or none.
std::optional<std::string> start_encoder(std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter>& encoder,
                                         const std::string& name, std::size_t channels,
                                         const detail::CheckedCodes& checked, FLAC__StreamEncoderWriteCallback write,
                                         FLAC__StreamEncoderSeekCallback seek, FLAC__StreamEncoderTellCallback tell,
                                         void* client, bool own_md5) {
  encoder.reset(FLAC__stream_encoder_new());
  if (!encoder) return write_failure(name, "flac configuration: out of memory");
  if (!configure(encoder.get(), channels, checked.bits, checked.rate_hz, checked.frames, own_md5))
    return write_failure(name, "flac configuration: {}", encoder_text(encoder.get()));
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(encoder.get(), write, seek, tell, nullptr, client);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    const std::string text = init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                                 ? encoder_text(encoder.get())
                                 : FLAC__StreamEncoderInitStatusString[init];
    return write_failure(name, "flac configuration: {}", text);
  }
  return std::nullopt;
}

// Frames [first, first + frames) of every channel through `encoder`, then its finish. False on a failure.
bool encode_frames(FLAC__StreamEncoder* encoder, const Codes& codes, std::size_t first, std::size_t frames) {
  // libFLAC reads the channels where they are: no interleaved copy.
  std::vector<const FLAC__int32*> channels(codes.size());
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min<std::size_t>(kProcessFrames, frames - done);
    for (std::size_t c = 0; c < codes.size(); ++c) channels[c] = codes[c].data() + first + done;
    if (!FLAC__stream_encoder_process(encoder, channels.data(), static_cast<std::uint32_t>(count))) return false;
    done += count;
  }
  return FLAC__stream_encoder_finish(encoder);
}

// The whole track through one encoder, its output spliced into the file on the way.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, const Codes& codes,
                                             const detail::CheckedCodes& checked,
                                             std::span<const FlacMetadataBlock> blocks, FileCreation creation) {
  const std::string name = path.string();
  // The sink and the file outlive the encoder: whatever it does while it goes finds them there.
  FlacFileSink sink;
  sink.blocks = blocks;
  sink.buffer.reserve(2 * kFlushBytes);
  std::optional<OutputFile> file;
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder;
  // Nothing reaches the file before the first frame.
  if (auto refused = start_encoder(encoder, name, codes.size(), checked, on_write, on_seek, on_tell, &sink, true))
    return std::unexpected(std::move(*refused));
  auto created = create_regular_file(path, creation);
  if (!created) return std::unexpected(write_failure(name, "{}", created.error()));
  file.emplace(std::move(*created));
  sink.file = &*file;

  if (!encode_frames(encoder.get(), codes, 0, checked.frames))
    return std::unexpected(encode_failure(path, sink, encoder.get()));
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

// How many pieces the track is encoded in: one on one thread; otherwise a few per thread, never less
// than a block each.
std::size_t piece_count(std::size_t frames, std::size_t threads) {
  if (threads < 2) return 1;
  const std::size_t blocks = (frames + kFlacBlockFrames - 1) / kFlacBlockFrames;
  return std::min(blocks, threads * kPiecesPerThread);
}

// libFLAC's signature of the signal: each sample as a little-endian two's complement word of `Width`
// bytes, the channels interleaved.
template <std::size_t Width>
Md5::Digest signal_md5(const Codes& codes, std::size_t frames) {
  const std::size_t channels = codes.size();
  std::vector<std::uint8_t> packed(kMd5ChunkFrames * channels * Width);
  Md5 md5;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min(kMd5ChunkFrames, frames - done);
    for (std::size_t c = 0; c < channels; ++c) {
      const std::int32_t* samples = codes[c].data() + done;
      std::uint8_t* out = packed.data() + c * Width;
      for (std::size_t f = 0; f < count; ++f, out += channels * Width)
        detail::store_word<Width, false>(out, static_cast<std::uint32_t>(samples[f]));
    }
    md5.update(std::span(packed.data(), count * channels * Width));
    done += count;
  }
  return md5.finish();
}

// One piece through its own encoder (the first piece's was started by the writer); `failure` is set when
// it fails.
void encode_piece(FlacPiece& piece, const std::filesystem::path& path, const Codes& codes,
                  const detail::CheckedCodes& checked) {
  const std::string name = path.string();
  // Room for the piece unpacked, which its frames seldom pass: the vector is not moved as it fills, and
  // the pages it leaves unwritten are never touched.
  try {
    piece.coded.reserve(piece.frames * codes.size() * (checked.bits / 8));
  } catch (const std::bad_alloc&) {  // then it grows as it fills
  }
  if (!piece.encoder) {
    if (auto refused = start_encoder(piece.encoder, name, codes.size(), checked, on_piece_write, nullptr, nullptr,
                                     &piece, false)) {
      piece.failure = std::move(refused);
      return;
    }
  }
  if (!encode_frames(piece.encoder.get(), codes, piece.first_frame, piece.frames)) {
    piece.failure = encode_failure(path, piece, piece.encoder.get());
    return;
  }
  piece.encoder.reset();
  const std::uint64_t blocks = (piece.frames + kFlacBlockFrames - 1) / kFlacBlockFrames;
  if (piece.blocks_coded == 0)
    piece.failure = write_failure(name, "flac stream: the encoder wrote no frames");
  else if (piece.blocks_coded != blocks)
    piece.failure = write_failure(name, "flac stream: the encoder wrote {} frames for {}", piece.blocks_coded, blocks);
}

// STREAMINFO in `head` as a single encoder of the whole track completes it: the smallest and largest frame
// of all pieces, the track's sample count and the MD5 of its samples. A fixed-block-size stream states one
// block size: a shorter last block leaves it unchanged.
void complete_stream_info(std::span<std::uint8_t> head, std::span<const FlacPiece> pieces, std::uint64_t frames,
                          const Md5::Digest& md5) {
  std::size_t smallest = std::numeric_limits<std::size_t>::max();
  std::size_t largest = 0;
  for (const FlacPiece& piece : pieces) {
    smallest = std::min(smallest, piece.smallest_frame);
    largest = std::max(largest, piece.largest_frame);
  }
  detail::store_word<3, true>(head.data() + kMinFrameSizeOffset, smallest);
  detail::store_word<3, true>(head.data() + kMaxFrameSizeOffset, largest);
  std::uint8_t& high = head[kTotalSamplesOffset];
  high = static_cast<std::uint8_t>((high & ~kTotalSamplesHighMask) | ((frames >> 32) & kTotalSamplesHighMask));
  detail::store_be32(head.data() + kTotalSamplesOffset + 1, static_cast<std::uint32_t>(frames));
  std::copy(md5.begin(), md5.end(), head.begin() + kMd5Offset);
  std::copy_n(head.begin() + kMaxBlockSizeOffset, 2, head.begin() + kMinBlockSizeOffset);
}

// Pieces go to the file in order as they are encoded, written by whichever task finds the next one ready:
// no task waits for another. The task that holds `busy` owns the rest.
struct PieceWriter {
  OutputFile* file = nullptr;
  std::span<FlacPiece> pieces;
  std::atomic<bool> busy{false};
  std::size_t next = 0;
  bool stopped = false;  // at a failed piece or a failed write
  std::optional<std::string> write_failure;
  std::size_t failed_piece = 0;
};

// Writes every piece ready from the next one on, unless another task is doing so. A piece marked encoded
// after the writing task's last look is seen by its second look, once `busy` is let go, or its own task
// takes `busy` itself (both sequentially consistent, so one of the two sees the other).
void write_ready_pieces(PieceWriter& writer) {
  for (;;) {
    bool idle = false;
    if (!writer.busy.compare_exchange_strong(idle, true)) return;
    std::size_t next = writer.next;
    while (!writer.stopped && next < writer.pieces.size() && writer.pieces[next].encoded.load()) {
      FlacPiece& piece = writer.pieces[next];
      if (piece.failure) {
        writer.stopped = true;
        break;
      }
      auto written = writer.file->write(piece.coded);
      std::vector<std::uint8_t>().swap(piece.coded);  // a piece's memory goes once it is written
      if (!written) {
        writer.write_failure = std::move(written.error());
        writer.failed_piece = next;
        writer.stopped = true;
        break;
      }
      ++next;
    }
    writer.next = next;
    const bool stopped = writer.stopped;
    writer.busy.store(false);
    if (stopped || next == writer.pieces.size() || !writer.pieces[next].encoded.load()) return;
  }
}

// The track in `count` pieces encoded side by side, the MD5 of its samples beside them, written in order
// behind our head as they come; STREAMINFO is completed last, in place.
std::expected<void, std::string> write_pieces(const std::filesystem::path& path, const Codes& codes,
                                              const detail::CheckedCodes& checked,
                                              std::span<const FlacMetadataBlock> blocks, FileCreation creation,
                                              std::size_t count, Executor& executor) {
  const std::string name = path.string();
  const std::size_t total_blocks = (checked.frames + kFlacBlockFrames - 1) / kFlacBlockFrames;
  std::vector<FlacPiece> pieces(count);
  for (std::size_t p = 0; p < count; ++p) {
    const std::size_t first_block = total_blocks * p / count;
    const std::size_t end_block = total_blocks * (p + 1) / count;
    pieces[p].first_block = first_block;
    pieces[p].first_frame = first_block * kFlacBlockFrames;
    pieces[p].frames = std::min(checked.frames, end_block * kFlacBlockFrames) - pieces[p].first_frame;
  }
  // The first piece's encoder starts here, before the file is made, as the single encoder does; the
  // metadata it writes as it starts is the stream's.
  if (auto refused = start_encoder(pieces[0].encoder, name, codes.size(), checked, on_piece_write, nullptr, nullptr,
                                   &pieces[0], false))
    return std::unexpected(std::move(*refused));
  auto created = create_regular_file(path, creation);
  if (!created) return std::unexpected(write_failure(name, "{}", created.error()));
  OutputFile file = std::move(*created);
  auto head = our_head(pieces[0].encoder_head, blocks);
  if (!head)
    return std::unexpected(write_failure(name, "flac stream: the encoder's output does not begin with STREAMINFO"));
  if (auto written = file.write(*head); !written) return std::unexpected(write_failure(name, "{}", written.error()));

  // Task 0, the MD5, is the longest: it is handed out first.
  PieceWriter writer;
  writer.file = &file;
  writer.pieces = pieces;
  Md5::Digest md5{};
  executor.parallel_for(count + 1, [&](std::size_t task) {
    if (task == 0) {
      md5 = checked.bits == 16 ? signal_md5<2>(codes, checked.frames) : signal_md5<3>(codes, checked.frames);
      return;
    }
    FlacPiece& piece = pieces[task - 1];
    encode_piece(piece, path, codes, checked);
    piece.encoded.store(true);
    write_ready_pieces(writer);
  });
  write_ready_pieces(writer);  // all are written by now: a last look costs nothing
  // What a single encoder would have met first in the stream: a failed write or a failed piece.
  for (std::size_t p = 0; p < count; ++p) {
    if (writer.write_failure && writer.failed_piece == p)
      return std::unexpected(write_failure(name, "{}", *writer.write_failure));
    if (pieces[p].failure) return std::unexpected(*pieces[p].failure);
  }

  complete_stream_info(*head, pieces, checked.frames, md5);
  auto written = file.write_at(0, std::span(*head).first(kStreamInfoAt + kStreamInfoBytes));
  if (written) written = file.close();
  if (!written) return std::unexpected(write_failure(name, "{}", written.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> write_flac(const std::filesystem::path& path, double rate, const Codes& codes,
                                            std::uint8_t word_code, std::span<const FlacMetadataBlock> blocks,
                                            FileCreation creation, Executor& executor) {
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

  const std::size_t pieces = piece_count(checked->frames, executor.threads());
  if (pieces < 2) return write_whole(path, codes, *checked, blocks, creation);
  return write_pieces(path, codes, *checked, blocks, creation, pieces, executor);
}

}  // namespace morva

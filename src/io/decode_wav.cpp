// RIFF/WAVE: PCM, IEEE float and WAVE_FORMAT_EXTENSIBLE headers, little-endian samples.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "io/bytes.hpp"
#include "io/decode_readers.hpp"

namespace morva::detail {
namespace {

// Format tags read from the fmt chunk; parse_fmt replaces an extensible tag with the sub-format it
// names, so check_fmt only meets PCM or float.
constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The GUID of an extensible sub-format after its leading two-byte format tag.
constexpr std::array<unsigned char, 14> kSubformatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Built in two steps: check_fmt fills the layout from the fmt chunk, then read_header adds where
// the data chunk's body starts and how many bytes it runs.
struct WavHeader {
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool is_float = false;
  std::uint32_t valid_bits = 0;       // integer samples: the word length the header states
  std::uint32_t container_bytes = 0;  // bytes each sample occupies
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;

  // Bytes in one interleaved frame: two channels of 3-byte samples take 6.
  std::uint64_t frame_bytes() const { return std::uint64_t{channels} * container_bytes; }
  // Whole frames the data chunk declares; a trailing partial frame is not audio.
  std::uint64_t declared_frames() const { return channels == 0 ? 0 : data_bytes / frame_bytes(); }
};

// The fmt chunk's fields as stored; valid_bits stays 0 unless the header is extensible.
struct FmtFields {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint16_t valid_bits = 0;
};

// Turns raw fmt fields into a layout or a reason. Plain 24-bit PCM gets a 3-byte container and 24
// valid bits. An extensible header stating 32 bits with 24 valid gets a 4-byte container and 24
// valid bits.
std::expected<WavHeader, std::string> check_fmt(const FmtFields& f) {
  WavHeader h;
  h.channels = f.channels;
  h.sample_rate = f.sample_rate;
  if (f.tag == kFormatFloat) {
    if (f.bits != 32 && f.bits != 64) return std::unexpected(fmt::format("unsupported float width of {} bits", f.bits));
    h.is_float = true;
    h.container_bytes = f.bits / 8u;
  } else if (f.tag == kFormatPcm) {
    if (f.bits < 1 || f.bits > 32) return std::unexpected(fmt::format("unsupported bits per sample: {}", f.bits));
    h.valid_bits = f.bits;
    h.container_bytes = (f.bits + 7u) / 8u;
  } else {
    return std::unexpected(fmt::format("unsupported WAV format tag 0x{:04x}", f.tag));
  }
  // An extensible header states the container in `bits` and the word length in `valid_bits`.
  if (f.valid_bits != 0 && !h.is_float) {
    // Only the extensible path reaches here. A 20-bit container is refused, while plain 12-bit PCM
    // passes with valid_bits 0 and is rounded up to 2 bytes above.
    if (f.bits % 8 != 0) return std::unexpected(fmt::format("ill-formed fmt chunk: a {}-bit container", f.bits));
    if (f.valid_bits > f.bits)
      return std::unexpected(
          fmt::format("ill-formed fmt chunk: {} valid bits in a {}-bit container", f.valid_bits, f.bits));
    h.valid_bits = f.valid_bits;
  }
  // The stored frame size must match the one derived from channels and container, since frames are
  // located by multiplying by it. With no channels the check is skipped.
  if (h.channels != 0 && f.block_align != h.frame_bytes())
    return std::unexpected(fmt::format("ill-formed fmt chunk: block align {} for {} channels of {} bytes",
                                       f.block_align, h.channels, h.container_bytes));
  return h;
}

// `p` holds at most the chunk's first 40 bytes, while `size` is the size the chunk declares. The
// extensible fields sit at fixed offsets: valid bits at 18, the sub-format tag at 24 and the rest
// of the GUID at 26, so all 40 bytes must be present.
std::expected<FmtFields, std::string> parse_fmt(const unsigned char* p, std::uint32_t size) {
  if (size < 16) return std::unexpected(std::string("ill-formed fmt chunk: shorter than 16 bytes"));
  FmtFields f;
  f.tag = load_le16(p);
  f.channels = load_le16(p + 2);
  f.sample_rate = load_le32(p + 4);
  f.block_align = load_le16(p + 12);
  f.bits = load_le16(p + 14);
  if (f.tag == kFormatExtensible) {
    if (size < 40) return std::unexpected(std::string("ill-formed fmt chunk: extensible header shorter than 40 bytes"));
    f.valid_bits = load_le16(p + 18);
    const std::uint16_t subformat = load_le16(p + 24);
    if (std::memcmp(p + 26, kSubformatTail.data(), kSubformatTail.size()) != 0 ||
        (subformat != kFormatPcm && subformat != kFormatFloat))
      return std::unexpected(fmt::format("unsupported WAV sub-format 0x{:04x}", subformat));
    f.tag = subformat;
    // A zero valid-bits field would otherwise be taken by check_fmt as "no word length stated".
    if (f.valid_bits == 0) f.valid_bits = f.bits;  // some writers leave it unset
  }
  return f;
}

// A writer that cannot seek back to fill in the sizes (one writing to a pipe) leaves a placeholder in
// their place: 0xFFFFFFFF (ffmpeg), a data size of 0, or sox's unknown length, the most whole frames that fit
// in 0x7FFFF000 bytes.
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;
constexpr std::uint32_t kSoxUnknownBytes = 0x7FFFF000;

// Whether the data chunk that begins at `body` has a placeholder for its size and so runs to the end of the
// file. A data size of 0 is one only when the RIFF size does not cover anything after it either; a RIFF
// placeholder makes the data size a guess only when the file does not hold it.
bool data_size_is_placeholder(std::uint32_t riff_size, std::uint32_t data_size, std::uint64_t body,
                              std::uint64_t file_size, std::uint64_t frame_bytes) {
  // The ffmpeg marker is recognised whether or not the file is long enough to hold it.
  if (data_size == kUnknownSize) return true;
  // Example: data body at 44 in a 1044-byte file with a RIFF size of 36. Since 36 + 8 ≤ 44, the
  // RIFF size covers nothing after the data header, so the data runs the remaining 1000 bytes.
  if (data_size == 0) return body < file_size && (riff_size == kUnknownSize || std::uint64_t{riff_size} + 8 <= body);
  // A size the file can hold is taken as stated, even if it equals a placeholder value.
  if (body + data_size <= file_size) return false;
  return riff_size == kUnknownSize || (frame_bytes != 0 && data_size == kSoxUnknownBytes / frame_bytes * frame_bytes);
}

// Reads the RIFF head and walks the chunks until the data chunk, skipping unknown chunks. Chunks
// after the data chunk are never read. A second fmt chunk replaces the first. The source is left
// at the start of the audio.
std::expected<WavHeader, std::string> read_header(ByteSource& source) {
  std::array<unsigned char, kHeadBytes> riff{};
  auto got = source.read(riff.data(), riff.size());
  if (!got) return std::unexpected(got.error());
  // The tag is checked on whatever bytes arrived before the length is, so a short file that is not
  // RIFF reports the missing tag rather than an early end.
  if (!has_tag(std::span(riff.data(), *got), 0, kRiffTag)) return std::unexpected(std::string("no RIFF tag found"));
  if (*got < riff.size()) return std::unexpected(std::string(kEndInHeader));
  if (!has_tag(riff, 8, kWaveTag)) return std::unexpected(std::string("no WAVE tag found"));
  const std::uint32_t riff_size = load_le32(riff.data() + 4);

  std::optional<WavHeader> format;
  for (;;) {
    std::array<unsigned char, 8> chunk{};
    got = source.read(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got < chunk.size()) return std::unexpected(std::string(kEndInHeader));
    const std::uint32_t size = load_le32(chunk.data() + 4);
    const std::uint64_t body = source.position();
    if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
      std::array<unsigned char, 40> bytes{};
      // At most 40 bytes are read; parse_fmt then judges the declared size, so a fmt chunk shorter
      // than 16 bytes is refused there.
      const std::size_t want = std::min<std::size_t>(size, bytes.size());
      got = source.read(bytes.data(), want);
      if (!got) return std::unexpected(got.error());
      if (*got < want) return std::unexpected(std::string(kEndInHeader));
      auto fields = parse_fmt(bytes.data(), size);
      if (!fields) return std::unexpected(fields.error());
      auto checked = check_fmt(*fields);
      if (!checked) return std::unexpected(checked.error());
      format = *checked;
    } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
      if (!format)
        return std::unexpected(std::string("ill-formed WAVE file: the data chunk comes before the fmt chunk"));
      format->data_offset = body;
      format->data_bytes = size;
      // A placeholder size is replaced by everything from the body to the end of the file.
      if (data_size_is_placeholder(riff_size, size, body, source.size(), format->frame_bytes()))
        format->data_bytes = source.size() - body;
      return *format;
    }
    // Also reached after a fmt chunk, whose body may run past the 40 bytes read. Bodies are padded
    // to even length: a 17-byte chunk's successor starts at body + 18.
    source.seek(body + size + (size & 1u));
  }
}

// Sample loaders: the stored value, sign-extended (8-bit words are unsigned with 128 as zero).
struct LoadU8 {
  static constexpr std::size_t kBytes = 1;
  static double load(const unsigned char* p) { return static_cast<double>(static_cast<int>(p[0]) - 128); }
};
struct LoadS16 {
  static constexpr std::size_t kBytes = 2;
  static double load(const unsigned char* p) { return static_cast<double>(static_cast<std::int16_t>(load_le16(p))); }
};
struct LoadS24 {
  static constexpr std::size_t kBytes = 3;
  // The three bytes fill the top of a 32-bit word and an arithmetic shift brings them down with
  // their sign: FF FF FF becomes 0xFFFFFF00, which is -256, then -1.
  static double load(const unsigned char* p) {
    const std::uint32_t word = std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 24;
    return static_cast<double>(static_cast<std::int32_t>(word) >> 8);
  }
};
struct LoadS32 {
  static constexpr std::size_t kBytes = 4;
  static double load(const unsigned char* p) { return static_cast<double>(static_cast<std::int32_t>(load_le32(p))); }
};
struct LoadF32 {
  static constexpr std::size_t kBytes = 4;
  static double load(const unsigned char* p) { return static_cast<double>(std::bit_cast<float>(load_le32(p))); }
};
struct LoadF64 {
  static constexpr std::size_t kBytes = 8;
  static double load(const unsigned char* p) {
    // Little-endian: the low word comes first.
    return std::bit_cast<double>(std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32);
  }
};

// Spreads `frames` interleaved frames into the channels from frame `at` on, times `scale_inverse`
// (a power of two, so the product equals the quotient exactly).
template <typename Load>
void spread(const unsigned char* p, std::size_t frames, std::vector<std::vector<double>>& channels, std::size_t at,
            double scale_inverse) {
  // Writes into storage the channels already hold from `at` on and never resizes them. Stereo gets
  // its own loop; other counts go channel by channel with a stride of one frame.
  const std::size_t n = channels.size();
  if (n == 2) {
    double* left = channels[0].data() + at;
    double* right = channels[1].data() + at;
    for (std::size_t f = 0; f < frames; ++f, p += 2 * Load::kBytes) {
      left[f] = Load::load(p) * scale_inverse;
      right[f] = Load::load(p + Load::kBytes) * scale_inverse;
    }
    return;
  }
  for (std::size_t c = 0; c < n; ++c) {
    double* out = channels[c].data() + at;
    const unsigned char* q = p + c * Load::kBytes;
    const std::size_t stride = n * Load::kBytes;
    for (std::size_t f = 0; f < frames; ++f, q += stride) out[f] = Load::load(q) * scale_inverse;
  }
}

using Spreader = void (*)(const unsigned char*, std::size_t, std::vector<std::vector<double>>&, std::size_t, double);

Spreader spreader_for(const WavHeader& h) {
  // Integer samples are chosen by container, not by valid bits. check_fmt limits containers to 1–4
  // bytes, so the default takes the 4-byte case.
  if (h.is_float) return h.container_bytes == 8 ? spread<LoadF64> : spread<LoadF32>;
  switch (h.container_bytes) {
    case 1:
      return spread<LoadU8>;
    case 2:
      return spread<LoadS16>;
    case 3:
      return spread<LoadS24>;
    default:
      return spread<LoadS32>;
  }
}

}  // namespace

std::expected<AudioHeader, std::string> read_wav_header(ByteSource& source, const std::filesystem::path& path) {
  auto header = read_header(source);
  if (!header) return std::unexpected(cannot("read", path, header.error()));
  const WavHeader& h = *header;
  if (auto refusal = refuse_layout(path, h.channels, h.sample_rate)) return std::unexpected(std::move(*refusal));
  // The header's length is cut to the whole frames the file holds: 1000 declared 4-byte frames,
  // with data at 44 in a 2044-byte file, give 500.
  const std::uint64_t present = h.data_offset < source.size() ? (source.size() - h.data_offset) / h.frame_bytes() : 0;
  return AudioHeader{std::min(h.declared_frames(), present), h.channels, static_cast<double>(h.sample_rate), true};
}

Decoded read_wav(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region,
                 Executor& executor, const FrameAllowance& allowance) {
  auto header = read_header(source);
  if (!header) return std::unexpected(cannot("read", path, header.error()));
  const WavHeader& h = *header;
  if (auto refusal = refuse_layout(path, h.channels, h.sample_rate)) return std::unexpected(std::move(*refusal));

  const std::uint64_t total = h.declared_frames();
  std::uint64_t start = 0;
  std::uint64_t count = total;
  if (region) {
    // The region is planned against the declared frames, not against what the file holds, so a
    // region inside the declared length but past the file's end is caught as truncated below.
    auto plan = plan_region(path, *region, total);
    if (!plan) return std::unexpected(plan.error());
    start = plan->start;
    count = plan->count();
  }
  const std::uint64_t frame_bytes = h.frame_bytes();
  source.seek(h.data_offset + start * frame_bytes);
  // A header may declare far more than the file holds: room is made only for the frames present.
  const std::uint64_t present = std::min(count, source.remaining() / frame_bytes);
  // Checked before any channel is sized, on the frames that can actually arrive.
  if (beyond_allowance(allowance, present, h.channels)) return std::unexpected(allowance.beyond_most_frames);

  DecodedFile decoded;
  decoded.audio.sample_rate = static_cast<double>(h.sample_rate);
  decoded.audio.channels.resize(h.channels);
  // Float files leave source_bits at its default.
  if (!h.is_float) decoded.source_bits = h.valid_bits;

  const Spreader spread_frames = spreader_for(h);
  // Scales by the container width: a 2-byte container gives 2^-15, so -32768 maps to -1.0. A
  // 24-bit word in a 4-byte container is therefore scaled by 2^-31. Float samples pass unscaled.
  const double scale_inverse = h.is_float ? 1.0 : std::ldexp(1.0, 1 - 8 * static_cast<int>(h.container_bytes));
  auto& channels = decoded.audio.channels;
  // Pieces run on the executor's threads. Each call spreads only whole frames, from frame `at`,
  // into channels that the piece reader has already sized, and never refuses. The scratch vector
  // is not used.
  const FramesRead read = read_frames_in_pieces(
      source, source.position(), frame_bytes, present, channels, executor,
      [&](std::span<const unsigned char> bytes, std::uint64_t at, std::vector<double>&) -> std::optional<std::string> {
        spread_frames(bytes.data(), static_cast<std::size_t>(bytes.size() / frame_bytes), channels,
                      static_cast<std::size_t>(at), scale_inverse);
        return std::nullopt;
      });
  // A failed read outranks a short one.
  if (read.failure) return std::unexpected(cannot("decode", path, read.failure->reason));
  // Reached when the file held fewer frames than the region or the declared length asked for.
  if (read.frames < count) {
    if (region) return std::unexpected(region_truncated(path, count, start, start + count));
    return std::unexpected(cannot("decode", path, kEndInData));
  }
  return decoded;
}

}  // namespace morva::detail

// FORM/AIFF and FORM/AIFF-C: big-endian integer samples, and AIFF-C's sowt (little-endian), fl32 and fl64.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "io/bytes.hpp"
#include "io/decode_readers.hpp"

namespace morva::detail {
namespace {

// Reinterprets the 16 bits as signed, so a channel count or sample size of 0xFFFF reads as -1 and
// read_layout can refuse the negative count.
std::int16_t be16s(const unsigned char* p) { return static_cast<std::int16_t>(load_be16(p)); }

// The 80-bit IEEE 754 extended float of the COMM chunk.
double extended_to_double(const unsigned char* p) {
  // The sign bit is masked off here and applied separately; the low 15 bits are the exponent,
  // biased by 16383.
  const int exponent = ((p[0] & 0x7F) << 8) | p[1];
  // The 64-bit mantissa keeps its integer bit explicitly, so the value is mantissa × 2^(exponent −
  // 16383 − 63). For 44100 Hz: exponent 0x400E = 16398 and mantissa 0xAC44 << 48 = 44100 × 2^48,
  // giving 44100 × 2^48 × 2^−48 = 44100.
  const std::uint64_t mantissa = std::uint64_t{load_be32(p + 2)} << 32 | load_be32(p + 6);
  const double sign = (p[0] & 0x80) != 0 ? -1.0 : 1.0;
  // An all-ones exponent yields NaN whatever the mantissa, infinities included.
  if (exponent == 0x7FFF) return std::numeric_limits<double>::quiet_NaN();
  // A zero keeps its sign.
  if (exponent == 0 && mantissa == 0) return 0.0 * sign;
  return sign * std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
}

// Filled by read_layout from the COMM and SSND chunks; a later chunk of either kind overwrites
// what an earlier one set.
struct AiffLayout {
  int channels = 0;  // as declared, signed
  std::uint32_t declared_frames = 0;
  int sample_size = 0;
  double sample_rate = 0.0;
  // Plain AIFF has no compression field, so this default sends it down the uncompressed integer
  // path in coding_for.
  std::array<char, 4> compression = {'N', 'O', 'N', 'E'};
  bool have_sound = false;
  // First byte of sample data: the SSND body plus its 8-byte header plus its stated offset,
  // clamped to the chunk's end and then to data_end.
  std::uint64_t data_offset = 0;
  std::uint64_t data_end = 0;  // exclusive, clamped to the file
};

// Reads the FORM header, then walks the chunks until a chunk header is cut short or a chunk
// reaches the end of the file. Missing COMM is refused; missing SSND leaves have_sound false,
// which counts as zero frames.
std::expected<AiffLayout, std::string> read_layout(ByteSource& source) {
  std::array<unsigned char, kHeadBytes> form{};
  auto got = source.read(form.data(), form.size());
  if (!got) return std::unexpected(got.error());
  if (*got < form.size()) return std::unexpected(std::string(kEndInHeader));
  const bool compressed = has_tag(form, 8, kAifcTag);

  AiffLayout layout;
  bool have_comm = false;
  for (;;) {
    std::array<unsigned char, 8> chunk{};
    got = source.read(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got < chunk.size()) break;
    const std::uint32_t size = load_be32(chunk.data() + 4);
    const std::uint64_t body = source.position();
    if (std::memcmp(chunk.data(), "COMM", 4) == 0) {
      // AIFF-C's COMM carries the 4-byte compression type after the 18 bytes that plain AIFF has.
      const std::size_t need = compressed ? 22 : 18;
      if (size < need) return std::unexpected(std::string("ill-formed COMM chunk: too short"));
      std::array<unsigned char, 22> bytes{};
      got = source.read(bytes.data(), need);
      if (!got) return std::unexpected(got.error());
      if (*got < need) return std::unexpected(std::string(kEndInHeader));
      layout.channels = be16s(bytes.data());
      layout.declared_frames = load_be32(bytes.data() + 2);
      layout.sample_size = be16s(bytes.data() + 6);
      layout.sample_rate = extended_to_double(bytes.data() + 8);
      if (compressed) std::memcpy(layout.compression.data(), bytes.data() + 18, 4);
      have_comm = true;
    } else if (std::memcmp(chunk.data(), "SSND", 4) == 0) {
      if (size < 8) return std::unexpected(std::string("ill-formed SSND chunk: too short"));
      std::array<unsigned char, 8> bytes{};
      got = source.read(bytes.data(), bytes.size());
      if (!got) return std::unexpected(got.error());
      if (*got < bytes.size()) return std::unexpected(std::string(kEndInHeader));
      layout.have_sound = true;
      // The offset is clamped to the chunk, so an oversized offset yields an empty data range
      // instead of pointing past the chunk.
      layout.data_offset = std::min(body + 8 + load_be32(bytes.data()), body + size);
      layout.data_end = std::min(body + size, source.size());
      layout.data_offset = std::min(layout.data_offset, layout.data_end);
    }
    // A chunk claiming more bytes than the file holds is treated as the last one, and its data is
    // read only up to the file's end.
    if (body + size >= source.size()) break;  // the last chunk, or one cut short
    // Chunks are padded to even length, so an odd size skips one more byte.
    source.seek(body + size + (size & 1u));
  }
  if (!have_comm) return std::unexpected(std::string("no COMM chunk before the end of the file (unexpected end?)"));
  if (layout.channels < 0) return std::unexpected(std::string("ill-formed COMM chunk: a negative channel count"));
  return layout;
}

struct SampleCoding {
  SampleFormat format = SampleFormat::S16;
  bool big_endian = true;
  std::uint32_t bytes = 2;
};

// fl32 and fl64 ignore the declared sample size. Integer sizes round up to whole bytes: 12 bits →
// 2 bytes → S16, 24 bits → 3 bytes → S24. An 8-bit size maps to S8, which convert_samples later
// refuses.
std::expected<SampleCoding, std::string> coding_for(const AiffLayout& layout) {
  const std::string_view type(layout.compression.data(), 4);
  if (type == "fl32" || type == "FL32") return SampleCoding{SampleFormat::F32, true, 4};
  if (type == "fl64" || type == "FL64") return SampleCoding{SampleFormat::F64, true, 8};
  if (type != "NONE" && type != "twos" && type != "sowt")
    return std::unexpected(fmt::format("unsupported AIFF-C compression `{}`", std::string(type)));
  if (layout.sample_size < 1 || layout.sample_size > 32)
    return std::unexpected(fmt::format("unsupported sample size of {} bits", layout.sample_size));
  // Narrower words sit left-justified in whole bytes.
  const auto bytes = static_cast<std::uint32_t>((layout.sample_size + 7) / 8);
  constexpr std::array<SampleFormat, 4> kByWidth = {SampleFormat::S8, SampleFormat::S16, SampleFormat::S24,
                                                    SampleFormat::S32};
  // Only sowt stores little-endian samples; NONE and twos are big-endian.
  return SampleCoding{kByWidth[bytes - 1], type != "sowt", bytes};
}

// Reads up to `wanted` frames from `offset` on into `decoded`; returns how many frames were there.
std::expected<std::uint64_t, std::string> read_frames(const ByteSource& source, const std::filesystem::path& path,
                                                      const AiffLayout& a, const SampleCoding& coding,
                                                      std::uint64_t offset, std::uint64_t wanted, DecodedFile& decoded,
                                                      Executor& executor) {
  const auto n = static_cast<std::size_t>(a.channels);
  // Stereo 24-bit gives 2 × 3 = 6 bytes per frame.
  const std::uint64_t frame_bytes = n * coding.bytes;
  auto& channels = decoded.audio.channels;
  channels.resize(n);

  // The coding alone decides the scale and the source's word length, or refuses the samples: decided once
  // here, each piece converts under the same decision.
  SourceBitsDecision bits;
  std::vector<double> no_samples;
  // A probe with no bytes fixes the scale and the source-bits decision once. Any refusal is handed
  // back from inside each piece (see below), so it travels as a decode failure.
  const auto scale = convert_samples(
      SamplePacket{coding.format, coding.big_endian, {}, static_cast<std::uint32_t>(a.sample_size)}, no_samples, bits);
  const FramesRead read = read_frames_in_pieces(
      source, offset, frame_bytes, wanted, channels, executor,
      [&](std::span<const unsigned char> bytes, std::uint64_t at,
          std::vector<double>& scratch) -> std::optional<std::string> {
        if (!scale) return scale.error();
        const std::size_t frames = bytes.size() / frame_bytes;
        // Each piece converts with its own copy of the decision, so pieces running on different
        // threads never write a shared one.
        SourceBitsDecision decided = bits;
        scratch.clear();
        if (auto converted = convert_samples(
                SamplePacket{coding.format, coding.big_endian, bytes, static_cast<std::uint32_t>(a.sample_size)},
                scratch, decided);
            !converted)
          return converted.error();
        // Multiplying by the inverse equals dividing, because the scale is a power of two.
        const double scale_inverse = 1.0 / *scale;  // a power of two: exact
        for (std::size_t c = 0; c < n; ++c) {
          // De-interleaves the piece: sample c of frame f sits at scratch[f·n + c] and goes to
          // channels[c][at + f].
          double* o = channels[c].data() + at;
          const double* in = scratch.data() + c;
          for (std::size_t f = 0; f < frames; ++f, in += n) o[f] = *in * scale_inverse;
        }
        return std::nullopt;
      });
  if (read.failure)
    return std::unexpected(cannot(read.failure->in_read ? "read" : "decode", path, read.failure->reason));
  // Samples were there to convert only when a frame was.
  if (read.frames > 0) decoded.source_bits = bits.bits;
  // Trims each channel to the frames actually present.
  for (auto& channel : channels) channel.resize(static_cast<std::size_t>(read.frames));
  return read.frames;
}

}  // namespace

std::expected<AudioHeader, std::string> read_aiff_header(ByteSource& source, const std::filesystem::path& path) {
  auto layout = read_layout(source);
  if (!layout) return std::unexpected(cannot("read", path, layout.error()));
  const AiffLayout& a = *layout;
  if (auto refusal = refuse_layout(path, static_cast<std::uint64_t>(a.channels), a.sample_rate))
    return std::unexpected(std::move(*refusal));
  auto coding = coding_for(a);
  if (!coding) return std::unexpected(cannot("decode", path, coding.error()));
  // The read takes every whole frame of the sound data, more than declared too.
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(a.channels) * coding->bytes;
  // Frames are counted from the sound data's bytes, not the declared count: 1000 bytes of stereo
  // 16-bit (4 bytes a frame) give 250 frames.
  const std::uint64_t frames = a.have_sound ? (a.data_end - a.data_offset) / frame_bytes : 0;
  // The rate is truncated to whole hertz, so 44100.5 becomes 44100, matching read_aiff.
  return AudioHeader{frames, static_cast<std::uint64_t>(a.channels), std::trunc(a.sample_rate), true};
}

Decoded read_aiff(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region,
                  Executor& executor, const FrameAllowance& allowance) {
  auto layout = read_layout(source);
  if (!layout) return std::unexpected(cannot("read", path, layout.error()));
  const AiffLayout& a = *layout;
  if (auto refusal = refuse_layout(path, static_cast<std::uint64_t>(a.channels), a.sample_rate))
    return std::unexpected(std::move(*refusal));

  std::uint64_t start = 0;
  std::optional<RegionPlan> plan;
  if (region) {
    // A region is planned against the declared frame count, not the frames the data holds.
    auto planned = plan_region(path, *region, a.declared_frames);
    if (!planned) return std::unexpected(planned.error());
    plan = *planned;
    start = plan->start;
  }
  auto coding = coding_for(a);
  if (!coding) return std::unexpected(cannot("decode", path, coding.error()));
  const std::uint64_t frame_bytes = static_cast<std::size_t>(a.channels) * coding->bytes;

  // Frames present from `start` to the end of the sound data (more than declared are kept).
  const std::uint64_t data_frames = a.have_sound ? (a.data_end - a.data_offset) / frame_bytes : 0;
  // Example: 1000 frames of data with start 900 leaves 100 available. A planned count of 200 then
  // wants 100, and the read is refused as a truncated region below.
  const std::uint64_t available = start < data_frames ? data_frames - start : 0;
  const std::uint64_t wanted = plan ? std::min(plan->count(), available) : available;
  // The allowance is checked with the frames actually to be read, before any audio is read.
  if (beyond_allowance(allowance, wanted, a.channels)) return std::unexpected(allowance.beyond_most_frames);

  DecodedFile decoded;
  decoded.audio.sample_rate = std::trunc(a.sample_rate);
  // Skips `start` whole frames past the data offset.
  auto done = read_frames(source, path, a, *coding, a.data_offset + start * frame_bytes, wanted, decoded, executor);
  if (!done) return std::unexpected(done.error());

  if (plan) {
    if (*done < plan->count()) return std::unexpected(region_truncated(path, plan->count(), plan->start, plan->end));
  } else if (*done < a.declared_frames) {
    return std::unexpected(whole_truncated(path, *done, a.declared_frames));
  }
  return decoded;
}

}  // namespace morva::detail

#include "io/decode.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "io/decode_readers.hpp"

namespace morva {
namespace detail {

std::string cannot(std::string_view verb, const std::filesystem::path& path, std::string_view reason) {
  return fmt::format("cannot {} {}: {}", verb, path.string(), reason);
}

std::optional<std::string> refuse_layout(const std::filesystem::path& path, std::uint64_t channels, double sample_rate) {
  if (channels == 0) return fmt::format("{} declares zero channels", path.string());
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
  return fmt::format("cannot read {} whole: {} of the {} frames it declares are present (truncated?)",
                     path.string(), present, declared);
}

std::string region_truncated(const std::filesystem::path& path, std::uint64_t count, std::uint64_t start,
                             std::uint64_t end) {
  return fmt::format("cannot read {} frames [{}, {}) of {}: the audio is not all there (truncated?)", count, start,
                     end, path.string());
}

std::expected<RegionPlan, std::string> plan_region(const std::filesystem::path& path, FrameRange region,
                                                   std::optional<std::uint64_t> declared_frames) {
  if (!declared_frames) return RegionPlan{region.start, region.end};
  if (region.start >= *declared_frames) return std::unexpected(start_beyond_end(path, region.start, *declared_frames));
  return RegionPlan{region.start, std::min(region.end, *declared_frames)};
}

namespace {

enum class Reader { Wav, Library, None };

Reader reader_for(const std::string& extension) {
  if (extension == "wav") return Reader::Wav;
  if (extension == "aif" || extension == "aiff" || extension == "aifc" || extension == "flac") return Reader::Library;
  return Reader::None;
}

std::string unsupported_format(const std::filesystem::path& path, const std::string& extension) {
  return fmt::format("cannot read {}: `{}` is not a format morva reads (WAV, AIFF, AIFF-C, FLAC)", path.string(),
                     extension);
}

// The general decoder recognises its containers by content: FORM/AIFF, FORM/AIFC, or fLaC (after one
// ID3v2 tag, which libFLAC skips by itself).
Decoded decode_by_content(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region) {
  std::array<unsigned char, 12> head{};
  auto got = source.read(head.data(), head.size());
  if (!got) return std::unexpected(cannot("read", path, got.error()));
  // An ID3v2 tag in front of the stream is passed over; the stream is then read as if it began the file.
  std::uint64_t stream_at = 0;
  if (const auto tagged = id3v2_audio_offset(std::span(head.data(), *got))) {
    stream_at = *tagged;
    source.seek(stream_at);
    got = source.read(head.data(), head.size());
    if (!got) return std::unexpected(cannot("read", path, got.error()));
  }
  const auto is = [&](std::size_t at, const char* tag) { return std::memcmp(head.data() + at, tag, 4) == 0; };
  if (*got >= 12 && is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) {
    source.start_at(stream_at);
    return read_aiff(source, path, region);
  }
  if (*got >= 4 && is(0, "fLaC")) {
    source.start_at(stream_at);
    return read_flac(source, path, region);
  }
  return std::unexpected(cannot("read", path, "no suitable format reader found for its content"));
}

Decoded decode_source(ByteSource& source, Reader reader, const std::filesystem::path& path,
                      std::optional<FrameRange> region) {
  if (reader == Reader::Wav) return read_wav(source, path, region);
  return decode_by_content(source, path, region);
}

// What every read checks before it touches the bytes: a region that holds frames and a reader for the extension.
std::expected<Reader, std::string> choose_reader(const std::filesystem::path& path, std::optional<FrameRange> region) {
  if (region && region->end <= region->start)
    return std::unexpected(fmt::format("cannot read {}: an empty region [{}, {})", path.string(), region->start,
                                       region->end));
  const std::string extension = lowercase_extension(path);
  const Reader reader = reader_for(extension);
  if (reader == Reader::None) return std::unexpected(unsupported_format(path, extension));
  return reader;
}

Decoded decode_path(const std::filesystem::path& path, std::optional<FrameRange> region) {
  const auto reader = choose_reader(path, region);
  if (!reader) return std::unexpected(reader.error());
  auto source = ByteSource::open_file(path);
  if (!source) return std::unexpected(cannot("read", path, source.error()));
  return decode_source(*source, *reader, path, region);
}

}  // namespace

Decoded decode_memory(std::span<const unsigned char> bytes, const std::filesystem::path& path,
                      std::optional<FrameRange> region) {
  const auto reader = choose_reader(path, region);
  if (!reader) return std::unexpected(reader.error());
  ByteSource source = ByteSource::over_memory(bytes);
  return decode_source(source, *reader, path, region);
}

}  // namespace detail

std::expected<DecodedFile, std::string> decode_file(const std::filesystem::path& path) {
  return detail::decode_path(path, std::nullopt);
}

std::expected<DecodedFile, std::string> decode_region(const std::filesystem::path& path, std::uint64_t start,
                                                      std::uint64_t end) {
  return detail::decode_path(path, detail::FrameRange{start, end});
}

std::optional<std::string> depth_warning(std::optional<std::uint32_t> source_bits,
                                         std::optional<std::uint32_t> row_bits) {
  if (!row_bits || !source_bits) return std::nullopt;
  const std::uint32_t target = *row_bits;
  if (*source_bits >= target) return std::nullopt;
  return fmt::format(
      "warning: writing {}-bit from a {}-bit source: the extra {} bits carry nothing the input had; written as asked "
      "(a distributor may require the depth), but the file claims more than its origin",
      target, *source_bits, target - *source_bits);
}

namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { length = 2; code = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { length = 3; code = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { length = 4; code = c & 0x07; }
    else return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = code << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

std::optional<std::uint64_t> id3v2_audio_offset(std::span<const unsigned char> head) {
  if (head.size() < 10 || head[0] != 'I' || head[1] != 'D' || head[2] != '3') return std::nullopt;
  if (head[6] >= 0x80 || head[7] >= 0x80 || head[8] >= 0x80 || head[9] >= 0x80) return std::nullopt;
  const std::uint64_t size = std::uint64_t{head[6]} << 21 | std::uint64_t{head[7]} << 14 | std::uint64_t{head[8]} << 7 | head[9];
  return 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);
}

std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string lowercase_extension(const std::filesystem::path& path) {
  return to_lower_ascii(file_extension(path).value_or(""));
}

namespace {

constexpr std::string_view kUnsupportedSampleFormat = "sample format is not 16/24/32-bit integer or 32/64-bit float";

template <std::size_t Width, bool BigEndian>
std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < Width; ++k) word |= std::uint64_t{p[BigEndian ? Width - 1 - k : k]} << (8 * k);
  return word;
}

// Integer words of Width bytes, sign-extended: the value as stored, without scaling.
template <std::size_t Width, bool BigEndian>
void append_integers(std::span<const unsigned char> bytes, std::vector<double>& scratch) {
  const std::size_t count = bytes.size() / Width;
  const std::size_t at = scratch.size();
  scratch.resize(at + count);
  double* out = scratch.data() + at;
  const unsigned char* p = bytes.data();
  constexpr int shift = 32 - 8 * static_cast<int>(Width);
  for (std::size_t i = 0; i < count; ++i, p += Width) {
    const auto word = static_cast<std::uint32_t>(load_word<Width, BigEndian>(p));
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
    for (std::size_t i = 0; i < count; ++i, p += 8) out[i] = std::bit_cast<double>(load_word<8, BigEndian>(p));
  } else {
    for (std::size_t i = 0; i < count; ++i, p += 4)
      out[i] = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(load_word<4, BigEndian>(p))));
  }
}

}  // namespace

std::expected<double, std::string> convert_samples(const SamplePacket& packet, std::vector<double>& scratch,
                                                   SourceBitsDecision& source_bits) {
  std::uint32_t width_bits = 0;
  switch (packet.format) {
    case SampleFormat::S16: width_bits = 16; break;
    case SampleFormat::S24: width_bits = 24; break;
    case SampleFormat::S32: width_bits = 32; break;
    case SampleFormat::F32:
    case SampleFormat::F64: break;
    default: return std::unexpected(std::string(kUnsupportedSampleFormat));
  }
  if (width_bits != 0) {
    if (!source_bits.decided) {
      source_bits.decided = true;
      source_bits.bits = packet.declared_bits && *packet.declared_bits < width_bits ? *packet.declared_bits : width_bits;
    }
    const auto append = packet.big_endian ? (width_bits == 16   ? append_integers<2, true>
                                             : width_bits == 24 ? append_integers<3, true>
                                                                : append_integers<4, true>)
                                          : (width_bits == 16   ? append_integers<2, false>
                                             : width_bits == 24 ? append_integers<3, false>
                                                                : append_integers<4, false>);
    append(packet.bytes, scratch);
    return std::ldexp(1.0, static_cast<int>(width_bits) - 1);
  }
  const bool wide = packet.format == SampleFormat::F64;
  if (!wide && !source_bits.decided) {
    source_bits.decided = true;
    source_bits.bits.reset();
  }
  if (packet.big_endian) append_floats<true>(packet.bytes, scratch, wide);
  else append_floats<false>(packet.bytes, scratch, wide);
  return 1.0;
}

}  // namespace morva

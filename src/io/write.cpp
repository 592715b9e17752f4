// WAV and AIFF written here, the shared input check, tagging by appended chunks, and the one entry point.
#include "io/write.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "io/bytes.hpp"
#include "io/formats.hpp"
#include "io/write_failure.hpp"

namespace morva {
namespace detail {
namespace {

// Highest and lowest code of each word length.
constexpr std::int32_t kCodeMax16 = 32767;
// The lowest code of each length is derived in check_codes as -high - 1, so only the highest is
// kept here.
constexpr std::int32_t kCodeMax24 = 8388607;
// Rates above this are refused in check_for_container, so its cast to a 32-bit unsigned rate never
// wraps.
constexpr double kLargestRate = 4294967295.0;  // the largest 32-bit unsigned value
// 2^32: any size at or above it cannot be stored in a 32-bit chunk size field, so every test
// against it uses >=.
constexpr std::uint64_t kSizeFieldLimit = std::uint64_t{1} << 32;
// Samples are packed, and files copied, through this much memory between two writes.
constexpr std::size_t kWriteBufferBytes = std::size_t{1} << 20;
// The error text used when read_at returns fewer bytes than asked while a file is copied for
// tagging.
constexpr std::string_view kFileShrank = "the file became shorter while it was read";
// Codes are range-checked this many at a time, without a branch inside a run.
constexpr std::size_t kRangeCheckRun = 4096;

// Code 0 gives 16 and code 1 gives 24; check_codes refuses any other code before this is used for
// a container.
constexpr unsigned bits_of(std::uint8_t word_code) { return word_code * 8u + 16u; }

// GCC vector of four 32-bit lanes. A lane comparison yields -1 where true and 0 where false, so
// ORing the results marks any lane that ever saw an outside code.
typedef std::int32_t CodeLanes __attribute__((vector_size(16)));

// The first index of `codes` outside [low, high], or none.
std::optional<std::size_t> first_outside(std::span<const std::int32_t> codes, std::int32_t low, std::int32_t high) {
  // Codes are scanned in runs of kRangeCheckRun. For example, 10000 codes give runs [0,4096),
  // [4096,8192) and [8192,10000). Only a run found to hold an outside code is scanned again one
  // code at a time.
  for (std::size_t start = 0; start < codes.size(); start += kRangeCheckRun) {
    const std::size_t end = std::min(codes.size(), start + kRangeCheckRun);
    // Four codes to a register: a long track's codes are checked at the speed of memory.
    CodeLanes outside_lanes = {};
    std::size_t at = start;
#pragma GCC unroll 4
    for (; at + 4 <= end; at += 4) {
      CodeLanes v;
      // memcpy avoids assuming the span's data is aligned for a 16-byte vector load.
      std::memcpy(&v, codes.data() + at, sizeof v);
      outside_lanes |= (v < low) | (v > high);
    }
    bool outside = (outside_lanes[0] | outside_lanes[1] | outside_lanes[2] | outside_lanes[3]) != 0;
    // The last one to three codes of a run, which do not fill a vector, are tested one by one.
    for (; at < end; ++at) outside = outside || codes[at] < low || codes[at] > high;
    if (!outside) continue;
    // The rescan goes in index order, so the lowest outside index of the flagged run is returned.
    for (std::size_t i = start; i < end; ++i)
      if (codes[i] < low || codes[i] > high) return i;
  }
  return std::nullopt;
}

// The WAV format chunk's channel mask: mono is the front centre, stereo front left and right; any other
// layout names no speaker positions.
constexpr std::uint32_t kMaskMono = 0x4;
// 0x1 front left | 0x2 front right; mono's 0x4 is the front centre.
constexpr std::uint32_t kMaskStereo = 0x3;
constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM after its leading format tag.
constexpr std::array<std::uint8_t, 14> kPcmSubformatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The extensible chunk is 40 bytes: these 16, a 2-byte extension length, then the kExtensionBytes
// (22) of valid bits, channel mask and subformat.
constexpr std::uint32_t kPcmFormatBytes = 16;
constexpr std::uint32_t kExtensibleFormatBytes = 40;
constexpr std::uint16_t kExtensionBytes = 22;
// The format chunk's block-align field is 16 bits, which caps channels × bytes per sample.
constexpr std::uint32_t kLargestWavBlockAlign = 65535;

// The COMM channel count is a 16-bit field; this keeps it to 32767.
constexpr std::uint64_t kAiffMaxChannels = 32767;
// The COMM frame count is a 32-bit unsigned field.
constexpr std::uint64_t kAiffMaxFrames = 4294967295;
// Channels (2), frames (4), bits (2) and the 80-bit rate (10).
constexpr std::uint32_t kCommBytes = 18;
// "AIFF" (4), the COMM header (8) and body (18), and the SSND header (8): 4 + 8 + 18 + 8 = 38.
constexpr std::uint64_t kAiffFixedBytes = 38;  // FORM type, COMM chunk and the SSND chunk's header
constexpr std::uint32_t kSsndHeaderBytes = 8;  // the offset and block-size words
constexpr int kExtendedBias = 16383;

// Interleaves frames [first, first + count) into `out`, each code's low Width bytes in the given order.
template <std::size_t Width, bool BigEndian>
void pack_frames(const Codes& codes, std::size_t first, std::size_t count, unsigned char* out) {
  const std::size_t n = codes.size();
  // Stereo has its own loop with two channel pointers; every other count goes through the general
  // frame-major loop below, channel 0 first in each frame.
  if (n == 2) {
    const std::int32_t* left = codes[0].data() + first;
    const std::int32_t* right = codes[1].data() + first;
    for (std::size_t f = 0; f < count; ++f, out += 2 * Width) {
      store_word<Width, BigEndian>(out, static_cast<std::uint32_t>(left[f]));
      store_word<Width, BigEndian>(out + Width, static_cast<std::uint32_t>(right[f]));
    }
    return;
  }
  for (std::size_t f = 0; f < count; ++f)
    for (std::size_t c = 0; c < n; ++c, out += Width)
      store_word<Width, BigEndian>(out, static_cast<std::uint32_t>(codes[c][first + f]));
}

using Packer = void (*)(const Codes&, std::size_t, std::size_t, unsigned char*);

// Only 16 or 24 reaches here, so anything but 16 takes the 3-byte packer.
Packer packer_for(unsigned bits, bool big_endian) {
  if (bits == 16) return big_endian ? pack_frames<2, true> : pack_frames<2, false>;
  return big_endian ? pack_frames<3, true> : pack_frames<3, false>;
}

// The header, every frame interleaved through one buffer, then `trailer`. A failed write stops there.
std::expected<void, std::string> write_samples(OutputFile& file, std::span<const std::uint8_t> header,
                                               const Codes& codes, std::size_t frames, unsigned bits, bool big_endian,
                                               std::span<const std::uint8_t> trailer) {
  if (auto written = file.write(header); !written) return written;
  const Packer pack = packer_for(bits, big_endian);
  // Stereo 24-bit gives 6 bytes a frame, so 1048576 / 6 = 174762 frames are packed per write. The
  // max with 1 keeps at least one frame per write when a frame is larger than the buffer. The
  // buffer is no larger than the whole track needs.
  const std::size_t frame_bytes = codes.size() * (bits / 8);
  const std::size_t chunk_frames = std::max<std::size_t>(1, kWriteBufferBytes / frame_bytes);
  std::vector<std::uint8_t> buffer(std::min(chunk_frames, frames) * frame_bytes);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min(chunk_frames, frames - done);
    pack(codes, done, count, buffer.data());
    if (auto written = file.write(std::span(buffer.data(), count * frame_bytes)); !written) return written;
    done += count;
  }
  // The trailer is empty for WAV and the AIFF pad byte, when one is needed, for AIFF.
  return file.write(trailer);
}

}  // namespace

std::expected<CheckedCodes, std::string> check_for_container(const std::filesystem::path& path, double rate,
                                                             const Codes& codes, std::uint8_t word_code) {
  auto frames = check_codes(path, rate, codes, word_code);
  if (!frames) return std::unexpected(frames.error());
  // Rate 0, NaN and infinities are already refused by check_codes, so the floor comparison only
  // has to catch fractions such as 44100.5. The upper bound makes the cast below exact.
  if (rate != std::floor(rate) || rate > kLargestRate)
    return std::unexpected(write_failure(path.string(), "{} Hz is not a rate this container can name", rate));
  return CheckedCodes{*frames, static_cast<std::uint32_t>(rate), bits_of(word_code)};
}

std::array<std::uint8_t, 10> aiff_extended_rate(std::uint32_t rate) {
  // A whole rate is exact in the 64-bit mantissa: the rate shifted up until its top bit is bit 63.
  const int exponent = std::bit_width(rate) - 1;
  const std::uint64_t mantissa = exponent < 0 ? 0 : std::uint64_t{rate} << (63 - exponent);
  std::array<std::uint8_t, 10> bytes{};
  store_word<2, true>(bytes.data(), static_cast<std::uint16_t>(std::max(exponent, 0) + kExtendedBias));
  store_word<8, true>(bytes.data() + 2, mantissa);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> wav_header(const std::filesystem::path& path,
                                                                 std::size_t channels, std::uint32_t rate,
                                                                 std::uint64_t frames, unsigned bits) {
  // For example, stereo 24-bit is 6 bytes a block; 48000 Hz then makes a byte rate of 288000.
  const std::uint64_t block_align = std::uint64_t{channels} * (bits / 8);
  if (block_align > kLargestWavBlockAlign)
    return std::unexpected(write_failure(path.string(), "too many channels for WAV"));
  const std::uint64_t byte_rate = std::uint64_t{rate} * block_align;
  if (byte_rate >= kSizeFieldLimit)
    return std::unexpected(
        write_failure(path.string(), "{} bytes a second is more than a WAV header can name", byte_rate));
  // Only 16-bit mono or stereo uses the plain 16-byte PCM form; 24-bit or more than two channels
  // takes the extensible form.
  const bool extensible = bits != 16 || channels > 2;
  const std::uint32_t format_bytes = extensible ? kExtensibleFormatBytes : kPcmFormatBytes;
  const std::uint64_t data_bytes = frames * block_align;  // frames of codes held in memory: no wrap
  // "WAVE" (4), the fmt header and body, and the data header and data. For 16-bit stereo and 44100
  // frames this is 4 + 8 + 16 + 8 + 176400 = 176436. An odd data size's pad byte is not counted
  // here; retag_file adds it and its own size.
  const std::uint64_t riff_bytes = 4 + 8 + format_bytes + 8 + data_bytes;
  if (riff_bytes >= kSizeFieldLimit)
    return std::unexpected(
        write_failure(path.string(), "{} bytes is more than a WAV's 32-bit chunk sizes can name", riff_bytes));

  std::vector<std::uint8_t> header;
  append_text(header, kRiffTag);
  append_le32(header, static_cast<std::uint32_t>(riff_bytes));
  append_text(header, kWaveTag);
  append_text(header, "fmt ");
  append_le32(header, format_bytes);
  append_le16(header, extensible ? kFormatExtensible : kFormatPcm);
  append_le16(header, static_cast<std::uint16_t>(channels));
  append_le32(header, rate);
  append_le32(header, static_cast<std::uint32_t>(byte_rate));
  append_le16(header, static_cast<std::uint16_t>(block_align));
  append_le16(header, static_cast<std::uint16_t>(bits));
  if (extensible) {
    append_le16(header, kExtensionBytes);
    append_le16(header, static_cast<std::uint16_t>(bits));  // valid bits: the whole word
    // Layouts of three or more channels get mask 0, naming no speakers.
    append_le32(header, channels == 1 ? kMaskMono : channels == 2 ? kMaskStereo : 0);
    append_le16(header, kFormatPcm);
    // With the 2-byte tag just written, these 14 bytes complete the 16-byte subformat GUID.
    header.insert(header.end(), kPcmSubformatTail.begin(), kPcmSubformatTail.end());
  }
  append_text(header, "data");
  append_le32(header, static_cast<std::uint32_t>(data_bytes));
  return header;
}

std::expected<std::vector<std::uint8_t>, std::string> aiff_header(const std::filesystem::path& path,
                                                                  std::size_t channels, std::uint32_t rate,
                                                                  std::uint64_t frames, unsigned bits) {
  // Testing the counts first keeps the product below within 64 bits: 32767 × 4294967295 × 3 is far
  // below 2^64.
  if (channels > kAiffMaxChannels || frames > kAiffMaxFrames)
    return std::unexpected(write_failure(path.string(), "too many channels or frames for AIFF"));
  const std::uint64_t sound_bytes = kSsndHeaderBytes + frames * channels * (bits / 8);
  // The FORM size counts the SSND pad byte; the SSND size does not. For 24-bit mono and one frame,
  // sound_bytes is 8 + 3 = 11 and form_bytes is 38 + 11 + 1 = 50.
  const std::uint64_t form_bytes = kAiffFixedBytes + sound_bytes + sound_bytes % 2;
  if (form_bytes >= kSizeFieldLimit)
    return std::unexpected(
        write_failure(path.string(), "{} bytes is more than an AIFF's 32-bit chunk sizes can name", form_bytes));

  std::vector<std::uint8_t> header;
  append_text(header, kFormTag);
  append_be32(header, static_cast<std::uint32_t>(form_bytes));
  append_text(header, kAiffTag);
  append_text(header, "COMM");
  append_be32(header, kCommBytes);
  append_be16(header, static_cast<std::uint16_t>(channels));
  append_be32(header, static_cast<std::uint32_t>(frames));
  append_be16(header, static_cast<std::uint16_t>(bits));
  const auto extended = aiff_extended_rate(rate);
  header.insert(header.end(), extended.begin(), extended.end());
  append_text(header, "SSND");
  append_be32(header, static_cast<std::uint32_t>(sound_bytes));
  // Offset and block size 0: the samples start right after these two words.
  append_be32(header, 0);  // offset
  append_be32(header, 0);  // block size
  return header;
}

}  // namespace detail

std::expected<std::size_t, std::string> check_codes(const std::filesystem::path& path, double rate, const Codes& codes,
                                                    std::uint8_t word_code) {
  const std::string name = path.string();
  // The tests run in this order and the first to fail is the one reported: word code, rate,
  // channel count, frame count, equal lengths, then code range.
  if (word_code != kWordCode16 && word_code != kWordCode24)
    return std::unexpected(write_failure(name, "word-length code {} is neither 0 (16-bit) nor 1 (24-bit)", word_code));
  // This also refuses a rate of zero or below.
  if (!std::isfinite(rate) || !(rate > 0.0)) return std::unexpected(write_failure(name, "sample rate {} Hz", rate));
  if (codes.empty()) return std::unexpected(write_failure(name, "no channels, nothing to write"));
  const std::size_t frames = codes[0].size();
  if (frames == 0) return std::unexpected(write_failure(name, "no frames, nothing to write"));
  for (std::size_t c = 1; c < codes.size(); ++c)
    if (codes[c].size() != frames)
      return std::unexpected(
          write_failure(name, "channel {} has {} frames, channel 0 has {}", c, codes[c].size(), frames));
  const unsigned bits = detail::bits_of(word_code);
  const std::int32_t high = word_code == kWordCode16 ? detail::kCodeMax16 : detail::kCodeMax24;
  // 16-bit gives [-32768, 32767] and 24-bit gives [-8388608, 8388607].
  const std::int32_t low = -high - 1;
  // The first outside code of the lowest-numbered channel is the one reported.
  for (std::size_t c = 0; c < codes.size(); ++c)
    if (const auto at = detail::first_outside(codes[c], low, high))
      return std::unexpected(write_failure(name,
                                           "code {} at frame {} of channel {} is outside the {}-bit range [{}, {}]",
                                           codes[c][*at], *at, c, bits, low, high));
  return frames;
}

std::uint64_t most_channels(Container container, unsigned bits) {
  // FLAC's stream header has three bits for the channel count.
  constexpr std::uint64_t kFlacMaxChannels = 8;
  switch (container) {
    case Container::Wav:
      // With 16 or 24 bits this is 65535 / 2 = 32767 or 65535 / 3 = 21845 channels.
      return detail::kLargestWavBlockAlign / (bits / 8);
    case Container::Aiff:
      return detail::kAiffMaxChannels;
    case Container::Flac:
      break;
  }
  // FLAC breaks out of the switch to here.
  return kFlacMaxChannels;
}

std::expected<void, std::string> write_wav(const std::filesystem::path& path, Container container, double rate,
                                           const Codes& codes, std::uint8_t word_code, FileCreation creation,
                                           Executor& executor) {
  // AIFF and FLAC are handed over before any WAV check; FLAC gets no metadata blocks.
  if (container == Container::Aiff) return write_aiff(path, rate, codes, word_code, creation);
  if (container == Container::Flac) return write_flac(path, rate, codes, word_code, {}, creation, executor);
  auto checked = detail::check_for_container(path, rate, codes, word_code);
  if (!checked) return std::unexpected(checked.error());
  auto header = detail::wav_header(path, codes.size(), checked->rate_hz, checked->frames, checked->bits);
  if (!header) return std::unexpected(header.error());

  // The file is created only once the header has been built, so a refused size leaves no file
  // made.
  auto file = create_regular_file(path, creation);
  if (!file) return std::unexpected(write_failure(path.string(), "{}", file.error()));
  // Nothing follows the data chunk: an odd data size gets its pad byte when tags are appended.
  auto written = detail::write_samples(*file, *header, codes, checked->frames, checked->bits, false, {});
  if (!written) return std::unexpected(write_failure(path.string(), "{}", written.error()));
  // A failed close is reported as "cannot finalise" rather than with the write_failure sentence.
  if (auto closed = file->close(); !closed)
    return std::unexpected(fmt::format("cannot finalise {}: {}", path.string(), closed.error()));
  return {};
}

std::expected<void, std::string> write_aiff(const std::filesystem::path& path, double rate, const Codes& codes,
                                            std::uint8_t word_code, FileCreation creation) {
  auto checked = detail::check_for_container(path, rate, codes, word_code);
  if (!checked) return std::unexpected(checked.error());
  auto header = detail::aiff_header(path, codes.size(), checked->rate_hz, checked->frames, checked->bits);
  if (!header) return std::unexpected(header.error());

  // The SSND chunk is padded to an even length; its size field leaves the pad out.
  const std::size_t sample_bytes = checked->frames * codes.size() * (checked->bits / 8);
  constexpr std::array<std::uint8_t, 1> kPad = {0};
  // A span of zero or one byte over kPad. sample_bytes has the same parity as aiff_header's
  // sound_bytes, since the 8 header bytes are even.
  const std::span<const std::uint8_t> trailer(kPad.data(), sample_bytes % 2);
  auto file = create_regular_file(path, creation);
  if (!file) return std::unexpected(write_failure(path.string(), "{}", file.error()));
  auto written = detail::write_samples(*file, *header, codes, checked->frames, checked->bits, true, trailer);
  // Close is tried only after every write has succeeded; either failure takes the one error path
  // below.
  if (written) written = file->close();
  if (!written) return std::unexpected(write_failure(path.string(), "{}", written.error()));
  return {};
}

std::expected<void, std::string> retag_file(const std::filesystem::path& path, std::span<const std::uint8_t> chunks,
                                            bool big_endian) {
  constexpr std::uint64_t kSmallestContainer = 12;  // a tag, a size and a form type
  constexpr std::size_t kSizeFieldAt = 4;
  // Nothing to append leaves the file untouched.
  if (chunks.empty()) return {};
  auto source = open_regular_file(path);
  if (!source)
    return std::unexpected(fmt::format("cannot re-read {}: {}", path.string(), open_failure_text(source.error())));
  const std::uint64_t length = source->size();
  if (length < kSmallestContainer)
    return std::unexpected(fmt::format("cannot tag {}: {} bytes is not a container", path.string(), length));
  // Chunks start at even offsets: an odd file first gets its pad byte.
  const std::uint64_t pad = length % 2;
  // The new length minus the 8 bytes of tag and size field. For a 176444-byte WAV and 40 bytes of
  // chunks this is 176444 + 0 + 40 - 8 = 176476.
  const std::uint64_t size = length + pad + chunks.size() - 8;
  if (size >= detail::kSizeFieldLimit)
    return std::unexpected(
        fmt::format("cannot tag {}: {} bytes is more than the container's size field can name", path.string(), size));

  // The old bytes are copied through one buffer, the size field changed on the way.
  std::optional<std::string> read_failure;
  const auto fill = [&](OutputFile& file) -> std::expected<void, std::string> {
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, detail::kWriteBufferBytes)));
    for (std::uint64_t done = 0; done < length;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
      auto got = source->read_at(done, std::span(buffer.data(), want));
      if (got && *got < want) got = std::unexpected(std::string(detail::kFileShrank));
      if (!got) {
        read_failure = got.error();
        return std::unexpected(got.error());
      }
      // The first buffer always holds bytes 4 to 7, since length is at least 12 and the buffer is
      // min(length, 1 MiB).
      if (done == 0) {
        if (big_endian)
          detail::store_be32(buffer.data() + kSizeFieldAt, static_cast<std::uint32_t>(size));
        else
          detail::store_le32(buffer.data() + kSizeFieldAt, static_cast<std::uint32_t>(size));
      }
      if (auto written = file.write(std::span(buffer.data(), want)); !written) return written;
      done += want;
    }
    constexpr std::array<std::uint8_t, 1> kPad = {0};
    // Zero or one pad byte, so the appended chunks begin at an even offset.
    if (auto written = file.write(std::span(kPad.data(), static_cast<std::size_t>(pad))); !written) return written;
    return file.write(chunks);
  };
  if (auto replaced = replace_file(path, fill); !replaced) {
    if (read_failure) return std::unexpected(fmt::format("cannot re-read {}: {}", path.string(), *read_failure));
    return std::unexpected(write_failure(path.string(), "{}", replaced.error()));
  }
  return {};
}

std::expected<void, std::string> write_audio_file(const std::filesystem::path& path, Container container, double rate,
                                                  const Codes& codes, std::uint8_t word_code,
                                                  const std::optional<TrackTags>& tags, FileCreation creation,
                                                  Executor& executor) {
  // Absent or empty tags give a plain file; FLAC then carries no metadata blocks.
  if (!tags || tags_are_empty(*tags)) return write_wav(path, container, rate, codes, word_code, creation, executor);
  switch (container) {
    case Container::Flac:
      // FLAC gets its tags inside the stream in one pass; WAV and AIFF are written whole and then
      // rewritten with their chunks appended.
      return write_flac(path, rate, codes, word_code, flac_metadata_blocks(*tags), creation, executor);
    case Container::Aiff:
      if (auto written = write_aiff(path, rate, codes, word_code, creation); !written) return written;
      return retag_file(path, aiff_text_chunks(*tags), true);
    case Container::Wav:
      break;
  }
  // The WAV case passes creation on and leaves the executor at its default, which a WAV does not
  // use.
  if (auto written = write_wav(path, Container::Wav, rate, codes, word_code, creation); !written) return written;
  return retag_file(path, wav_info_chunk(*tags), false);
}

}  // namespace morva

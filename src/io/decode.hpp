#pragma once
// Reading WAV, AIFF, AIFF-C and FLAC input files into planar 64-bit floats at full scale 1.0.
// Every refusal is one lower-case sentence naming the file by its path.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer.hpp"
#include "core/executor.hpp"
#include "io/formats.hpp"

namespace morva {

struct DecodedFile {
  AudioBuffer audio;
  // Word length of the source in bits when it stores integer samples; absent for float samples.
  std::optional<std::uint32_t> source_bits;
  // The file read, as its open descriptor showed it before the read; none for bytes read from memory.
  std::optional<FileIdentity> identity;
};

// The most audio a read may hold, in samples (a frame of one channel each), and the caller's sentence for audio
// that would pass it. The samples are counted for `channels` channels: each channel a file has beyond them takes
// `samples_per_added_channel` out of the allowance (the scratch every channel holds however short the audio), so
// a file swapped for a wider one is refused as one swapped for a longer one. WAV, AIFF and a FLAC stream that
// states its length (or a region of one) know their frames and channels from the header and are refused before
// any audio is read; a FLAC stream that states no length is refused as soon as its decoded frames would pass the
// allowance, so that it never holds more.
struct FrameAllowance {
  std::optional<std::uint64_t> most_samples{};  // none: as many as the file holds
  std::string beyond_most_frames{};
  std::uint64_t channels = 0;
  std::uint64_t samples_per_added_channel = 0;
};

// The most frames a read of a file of `channels` channels may hold under `allowance`; none without a bound.
std::optional<std::uint64_t> most_frames_of(const FrameAllowance& allowance, std::uint64_t channels);

// What a read may take on: the file it must find and the frames it may hold.
struct ReadLimits {
  FrameAllowance allowance{};
  // The file an earlier read opened. The file this read opens is compared with it before any audio is read,
  // and refused when it is another, or the same written to since. Without it, the file is taken as the read
  // finds it. Either way the file must not change while it is read: it is looked at again, through the same
  // descriptor, once its audio has been read.
  std::optional<FileIdentity> identity{};
  // The sentence for a file that is not `identity`, or that changed while it was read; asked at most once,
  // while the file is still open. Without it, changed_while_read's sentence, or changed_since_read's at the
  // open.
  std::function<std::string()> changed{};
};

// The whole file. WAV, AIFF and AIFF-C samples are read and spread into the channels in pieces on the
// executor's threads; the result and every refusal are the same for any executor.
std::expected<DecodedFile, std::string> decode_file(const std::filesystem::path& path,
                                                    Executor& executor = one_thread_executor(),
                                                    const ReadLimits& limits = {});
// Frames [start, end); an end beyond the declared length is cut to it.
std::expected<DecodedFile, std::string> decode_region(const std::filesystem::path& path, std::uint64_t start,
                                                      std::uint64_t end, const ReadLimits& limits = {});

// What changed_while_read says of the file, after its path.
inline constexpr std::string_view kChangedWhileRead = "the file changed while it was being read";
// "cannot read {path}: the file changed while it was being read"
std::string changed_while_read(const std::filesystem::path& path);
// "cannot read {path}: it is not the file that was read before"
std::string changed_since_read(const std::filesystem::path& path);

// What a file's header declares, read without decoding any audio: enough to tell what reading it will take.
struct AudioHeader {
  // Never more than the file's bytes can hold, so that a header claiming more than the file has does not
  // count for more: the read then refuses the file as cut short.
  std::uint64_t frames = 0;
  std::uint64_t channels = 0;
  double sample_rate = 0.0;  // Hz
  // False for a FLAC stream that states no length: `frames` is then an estimate from the file's size.
  bool length_stated = true;
};

// The header of the file the reads would decode, or the sentence they would give for a header they cannot
// read (a refusal found only in the audio itself is left to the reads).
std::expected<AudioHeader, std::string> read_audio_header(const std::filesystem::path& path);

// The sentence a delivery carries when its row (16 or 24 bits, or none for a float row) asks for
// more bits than the source had.
std::optional<std::string> depth_warning(std::optional<std::uint32_t> source_bits,
                                         std::optional<std::uint32_t> row_bits);

// Sample formats a container or codec hands over, before conversion.
enum class SampleFormat : std::uint8_t { U8, S8, U16, S16, U24, S24, U32, S32, F32, F64 };

// One decoded packet: interleaved samples of one format, as stored (big- or little-endian bytes).
// Integer samples use the full range of their type (narrower words are left-justified).
struct SamplePacket {
  SampleFormat format = SampleFormat::S16;
  bool big_endian = false;
  std::span<const unsigned char> bytes;        // whole samples only
  std::optional<std::uint32_t> declared_bits;  // bits per sample the codec parameters state
};

// What the first packets have decided about the source's word length.
struct SourceBitsDecision {
  bool decided = false;
  std::optional<std::uint32_t> bits;
};

// Appends the packet's samples (integer values unscaled, floats widened) to `scratch` and returns the
// scale that brings them to full scale 1.0; decides `source_bits` on the first integer or 32-bit float
// packet. Refuses unsigned and 8-bit integer formats with the sample-format reason.
std::expected<double, std::string> convert_samples(const SamplePacket& packet, std::vector<double>& scratch,
                                                   SourceBitsDecision& source_bits);

namespace detail {
struct FrameRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// The reads over bytes in memory, named as `path` in every sentence: the one entry point behind
// decode_file and decode_region, also used by the fuzzers.
std::expected<DecodedFile, std::string> decode_memory(std::span<const unsigned char> bytes,
                                                      const std::filesystem::path& path,
                                                      std::optional<FrameRange> region,
                                                      Executor& executor = one_thread_executor(),
                                                      const FrameAllowance& allowance = {});
}  // namespace detail

}  // namespace morva

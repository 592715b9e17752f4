#pragma once
// Delivered masters on disk: the integer codes of one master, already dithered to 16 or 24 bits, become a
// WAV or AIFF file built here byte by byte and written through one buffer, or a FLAC file encoded by
// libFLAC that carries our own metadata blocks. Tags go into the FLAC stream; WAV and AIFF files are
// written first and then extended by their tag chunks. Every refusal is one sentence naming the file by
// its path.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/dsp/dither.hpp"
#include "core/executor.hpp"
#include "io/container.hpp"
#include "io/formats.hpp"
#include "io/tags.hpp"

namespace morva {

// The word-length codes: bits = code × 8 + 16.
inline constexpr std::uint8_t kWordCode16 = 0;
inline constexpr std::uint8_t kWordCode24 = 1;

// The one entry point of a delivery: the container's file with the tags, when they are not empty, inside
// it (FLAC) or appended after the audio (WAV, AIFF). A FLAC file is encoded on `executor`'s threads.
std::expected<void, std::string> write_audio_file(const std::filesystem::path& path, Container container, double rate,
                                                  const Codes& codes, std::uint8_t word_code,
                                                  const std::optional<TrackTags>& tags,
                                                  FileCreation creation = FileCreation::ReplaceOrCreate,
                                                  Executor& executor = one_thread_executor());

// The most channels a file of `container` holds with `bits`-bit samples (16 or 24): what its header's
// fields can name, or what its format allows.
std::uint64_t most_channels(Container container, unsigned bits);

// The shared input check: a finite rate above 0, at least one channel and one frame, channels of equal
// length and every code within the word length. Gives the frame count.
std::expected<std::size_t, std::string> check_codes(const std::filesystem::path& path, double rate, const Codes& codes,
                                                    std::uint8_t word_code);

// A RIFF/WAVE PCM file: a 16-byte format chunk for 16-bit mono or stereo, the 40-byte extensible form
// otherwise; the data chunk is the last. Given AIFF or FLAC it hands over to write_aiff, or to write_flac
// with no metadata blocks and `executor`.
std::expected<void, std::string> write_wav(const std::filesystem::path& path, Container container, double rate,
                                           const Codes& codes, std::uint8_t word_code,
                                           FileCreation creation = FileCreation::ReplaceOrCreate,
                                           Executor& executor = one_thread_executor());
// A FORM/AIFF file of a COMM and an SSND chunk, big-endian two's complement samples.
std::expected<void, std::string> write_aiff(const std::filesystem::path& path, double rate, const Codes& codes,
                                            std::uint8_t word_code,
                                            FileCreation creation = FileCreation::ReplaceOrCreate);
// A native FLAC stream in blocks of 4096 frames: STREAMINFO, then `blocks` in their order, then the audio.
// On more than one thread the track is encoded in pieces side by side; the file is the same byte for byte.
std::expected<void, std::string> write_flac(const std::filesystem::path& path, double rate, const Codes& codes,
                                            std::uint8_t word_code, std::span<const FlacMetadataBlock> blocks,
                                            FileCreation creation = FileCreation::ReplaceOrCreate,
                                            Executor& executor = one_thread_executor());

// Appends prepared tag chunks to a written WAV (little-endian RIFF size) or AIFF (big-endian FORM size)
// and brings the size at bytes 4 to 7 up to date. The tagged file replaces the old one whole.
std::expected<void, std::string> retag_file(const std::filesystem::path& path, std::span<const std::uint8_t> chunks,
                                            bool big_endian);

namespace detail {

// What every container writes once its input has passed check_codes and the rate test.
struct CheckedCodes {
  std::size_t frames = 0;
  std::uint32_t rate_hz = 0;
  unsigned bits = 16;
};
// check_codes, then the containers' rate test: a whole number of hertz that fits 32 bits.
std::expected<CheckedCodes, std::string> check_for_container(const std::filesystem::path& path, double rate,
                                                             const Codes& codes, std::uint8_t word_code);

// The 80-bit IEEE 754 extended float of an AIFF COMM chunk for a whole rate from 1 Hz.
std::array<std::uint8_t, 10> aiff_extended_rate(std::uint32_t rate);
// Every byte before the samples, with the final sizes for `frames` frames; the refusal sentence when a
// field cannot name them. `bits` is 16 or 24.
std::expected<std::vector<std::uint8_t>, std::string> wav_header(const std::filesystem::path& path,
                                                                 std::size_t channels, std::uint32_t rate,
                                                                 std::uint64_t frames, unsigned bits);
std::expected<std::vector<std::uint8_t>, std::string> aiff_header(const std::filesystem::path& path,
                                                                  std::size_t channels, std::uint32_t rate,
                                                                  std::uint64_t frames, unsigned bits);

}  // namespace detail

}  // namespace morva

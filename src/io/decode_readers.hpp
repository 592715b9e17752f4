#pragma once
#include "core/buffer.hpp"
// The three readers behind decode_file and decode_region, and the sentences they share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/byte_source.hpp"
#include "io/decode.hpp"

namespace morva::detail {

using Decoded = std::expected<DecodedFile, std::string>;

// RIFF/WAVE, integer or float samples.
Decoded read_wav(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region);
// FORM/AIFF and FORM/AIFC (NONE, twos, sowt, fl32, fl64).
Decoded read_aiff(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region);
// Native FLAC through libFLAC.
Decoded read_flac(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region);

// "cannot {verb} {path}: {reason}"
std::string cannot(std::string_view verb, const std::filesystem::path& path, std::string_view reason);
// Refuses a header with no channels, or a rate that is not a whole number of hertz from 1 to 2^32 - 1: the
// measurements divide by the rate and step by it.
std::optional<std::string> refuse_layout(const std::filesystem::path& path, std::uint64_t channels, double sample_rate);
std::string start_beyond_end(const std::filesystem::path& path, std::uint64_t start, std::uint64_t frames);
std::string seek_failed(const std::filesystem::path& path, std::uint64_t start, std::string_view reason);
std::string whole_truncated(const std::filesystem::path& path, std::uint64_t present, std::uint64_t declared);
std::string region_truncated(const std::filesystem::path& path, std::uint64_t count, std::uint64_t start,
                             std::uint64_t end);

inline constexpr std::string_view kRateUnknown = "sample rate unknown";
inline constexpr std::string_view kLayoutChanged = "channel count changed mid-stream";
// Reader texts for a file that ends too early: each holds "unexpected end" so that it reads as cut short.
inline constexpr std::string_view kEndInHeader = "unexpected end of file in the header";
inline constexpr std::string_view kEndInData = "unexpected end of file in the audio data";

// The region actually read once the declared length is known: end cut to the length.
struct RegionPlan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive, after cutting
  std::uint64_t count() const { return end - start; }
};
// Refuses a start at or beyond `declared_frames`; without a declared length the end is kept.
std::expected<RegionPlan, std::string> plan_region(const std::filesystem::path& path, FrameRange region,
                                                   std::optional<std::uint64_t> declared_frames);

}  // namespace morva::detail

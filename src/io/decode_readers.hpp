#pragma once
#include "core/buffer.hpp"
// The three readers behind decode_file and decode_region, and the sentences they share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/executor.hpp"
#include "io/byte_source.hpp"
#include "io/decode.hpp"

namespace morva::detail {

using Decoded = std::expected<DecodedFile, std::string>;

// RIFF/WAVE, integer or float samples.
Decoded read_wav(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region,
                 Executor& executor, const FrameAllowance& allowance);
// FORM/AIFF and FORM/AIFC (NONE, twos, sowt, fl32, fl64).
Decoded read_aiff(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region,
                  Executor& executor, const FrameAllowance& allowance);
// Native FLAC through libFLAC. A whole read refuses a stream that runs past the length its STREAMINFO states
// (when it states one) as soon as it passes it. A read whose stated length or region passes the allowance is
// refused before any audio is decoded.
Decoded read_flac(ByteSource& source, const std::filesystem::path& path, std::optional<FrameRange> region,
                  const FrameAllowance& allowance);

// The headers alone, as each reader reads them: the sentence for a header it cannot read is the one its read
// gives.
std::expected<AudioHeader, std::string> read_wav_header(ByteSource& source, const std::filesystem::path& path);
std::expected<AudioHeader, std::string> read_aiff_header(ByteSource& source, const std::filesystem::path& path);
std::expected<AudioHeader, std::string> read_flac_header(ByteSource& source, const std::filesystem::path& path);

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

// Whether holding `frames` frames of `channels` channels passes the allowance.
inline bool beyond_allowance(const FrameAllowance& allowance, std::uint64_t frames, std::uint64_t channels) {
  const std::optional<std::uint64_t> most = most_frames_of(allowance, channels);
  return most && frames > *most;
}

// The region actually read once the declared length is known: end cut to the length.
struct RegionPlan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive, after cutting
  std::uint64_t count() const { return end - start; }
};
// Refuses a start at or beyond `declared_frames`; without a declared length the end is kept.
std::expected<RegionPlan, std::string> plan_region(const std::filesystem::path& path, FrameRange region,
                                                   std::optional<std::uint64_t> declared_frames);

// Puts the whole frames in `bytes` into the channels from frame `at` on, or refuses them with a reason.
// `scratch` is room of the caller's piece, kept from one call to the next.
using SpreadFrames = FunctionRef<std::optional<std::string>(std::span<const unsigned char> bytes, std::uint64_t at,
                                                            std::vector<double>& scratch)>;

// Where reading frames stopped before the end: the read that failed (the system's text) or the frames the
// spreader refused (its reason).
struct PieceFailure {
  bool in_read = true;
  std::string reason;
};

struct FramesRead {
  std::uint64_t frames = 0;             // whole frames read from the first on, up to the first that were missing
  std::optional<PieceFailure> failure;  // the first failure before them, in the order of the frames
};

// Frames per piece of a read in pieces: 2 MiB of each channel, a large page's worth.
inline constexpr std::uint64_t kPieceFrames = std::uint64_t{1} << 18;

// Reads `frames` frames of `frame_bytes` bytes each from `offset` on into empty `channels`, sized to `frames`,
// in pieces at fixed frame offsets on the executor's threads: the pages of each piece are brought in, then
// its bytes read at their offset and spread. The outcome is the one a read from the first frame to the last
// would have: the frames up to the first piece that came short or failed, and that failure.
FramesRead read_frames_in_pieces(const ByteSource& source, std::uint64_t offset, std::uint64_t frame_bytes,
                                 std::uint64_t frames, std::vector<std::vector<double>>& channels, Executor& executor,
                                 SpreadFrames spread);

}  // namespace morva::detail

// What a read may take on: the frames it is allowed to hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr std::uint64_t kStereoFrames = 4410;
constexpr std::string_view kBeyond = "the audio would take more memory than is left";

// 0.1 s of stereo tone at 44.1 kHz, 16-bit, in a FLAC that sox writes with its length and signature.
Bytes flac_of_a_tenth(const test::TempDir& dir) {
  const fs::path flac = dir / "made.flac";
  const auto made = test::run_command(
      fmt::format("sox -D -n -r 44100 -c 2 -b 16 {} synth 0.1 sine 440 gain -6", test::shell_quote(flac.string())));
  if (made.exit_code != 0) throw std::runtime_error(made.output);
  return test::read_bytes(flac);
}

// STREAMINFO's 36-bit length starts in the low half of its 14th byte; its MD5 signature follows.
constexpr std::size_t kFlacLengthAt = 4 + 4 + 13;
constexpr std::size_t kFlacMd5At = kFlacLengthAt + 5;

// The FLAC with the length its STREAMINFO states set to `frames` (0: unknown) and no signature, as an encoder
// that could not seek back leaves it.
Bytes with_stated_length(Bytes flac, std::uint64_t frames) {
  flac[kFlacLengthAt] = static_cast<unsigned char>((flac[kFlacLengthAt] & 0xF0) | ((frames >> 32) & 0x0F));
  for (std::size_t k = 0; k < 4; ++k) flac[kFlacLengthAt + 1 + k] = static_cast<unsigned char>(frames >> (24 - 8 * k));
  std::fill(flac.begin() + kFlacMd5At, flac.begin() + kFlacMd5At + 16, 0);
  return flac;
}

struct AllowedFile {
  const char* name;
  Bytes bytes;
};

std::vector<AllowedFile> files_of_a_tenth(const test::TempDir& dir) {
  std::vector<std::int64_t> values(2 * kStereoFrames);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i % 200) * 100 - 10000;
  const Bytes flac = flac_of_a_tenth(dir);
  return {
      {"a.wav", test::wav_bytes({.data = test::pack_integers(values, 2, false)})},
      {"a.aiff", test::aiff_bytes({.frames = kStereoFrames, .data = test::pack_integers(values, 2, true)})},
      {"a.flac", flac},
      {"open.flac", with_stated_length(flac, 0)},
  };
}

// Each reader reads all the frames it is allowed and refuses, with the caller's sentence, audio of one frame
// more: the whole file and a region alike.
TEST(FrameAllowance, EachReaderHoldsNoMoreThanAllowed) {
  test::TempDir dir;
  constexpr std::uint64_t kStart = 1000;
  constexpr std::uint64_t kEnd = 3000;
  for (const AllowedFile& file : files_of_a_tenth(dir)) {
    SCOPED_TRACE(file.name);
    const fs::path path = dir / file.name;
    test::write_bytes(path, file.bytes);
    const auto limits = [](std::uint64_t most) { return ReadLimits{FrameAllowance{most, std::string(kBeyond)}}; };
    const auto whole = decode_file(path, one_thread_executor(), limits(kStereoFrames));
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(count_frames(whole->audio), kStereoFrames);
    EXPECT_EQ(decode_file(path, one_thread_executor(), limits(kStereoFrames - 1)).error(), kBeyond);
    EXPECT_EQ(whole->audio.channels, decode_file(path)->audio.channels);

    const auto region = decode_region(path, kStart, kEnd, limits(kEnd - kStart));
    ASSERT_TRUE(region.has_value()) << region.error();
    EXPECT_EQ(count_frames(region->audio), kEnd - kStart);
    EXPECT_EQ(decode_region(path, kStart, kEnd, limits(kEnd - kStart - 1)).error(), kBeyond);

    const auto from_memory =
        detail::decode_memory(file.bytes, path, std::nullopt, one_thread_executor(), {kStereoFrames - 1, "memory"});
    EXPECT_EQ(from_memory.error(), "memory");
  }
}

// WAV and AIFF know their frames from the header: audio beyond the allowance is refused before any of it is
// read, so that a read would have refused it in other words.
TEST(FrameAllowance, WavAndAiffAreRefusedBeforeTheirAudioIsRead) {
  test::TempDir dir;
  std::vector<std::int64_t> values(2 * 500, 7);
  // A WAV that declares twice the frames it holds, and AIFF samples of a width the reads refuse.
  const struct {
    const char* name;
    Bytes bytes;
    std::string read_refusal;
  } files[] = {
      {"cut.wav", test::wav_bytes({.data_size = 4 * 1000, .data = test::pack_integers(values, 2, false)}),
       "cannot decode {}: unexpected end of file in the audio data"},
      {"bytes.aiff", test::aiff_bytes({.frames = 500, .sample_size = 8, .data = test::pack_integers(values, 1, true)}),
       "cannot decode {}: sample format is not 16/24/32-bit integer or 32/64-bit float"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const fs::path path = dir / file.name;
    test::write_bytes(path, file.bytes);
    EXPECT_EQ(decode_file(path).error(), fmt::format(fmt::runtime(file.read_refusal), path.string()));
    EXPECT_EQ(decode_file(path, one_thread_executor(), ReadLimits{{499, std::string(kBeyond)}}).error(), kBeyond);
    EXPECT_EQ(decode_file(path, one_thread_executor(), ReadLimits{{500, std::string(kBeyond)}}).error(),
              fmt::format(fmt::runtime(file.read_refusal), path.string()));
  }
}

// A FLAC stream that runs past the length its STREAMINFO states is refused once it passes it, whatever the
// caller allows: its header understated what the read would hold. A length stated in full, or none, reads.
TEST(FlacStatedLength, AStreamLongerThanItStatesIsRefusedOnceItPassesIt) {
  test::TempDir dir;
  const Bytes flac = flac_of_a_tenth(dir);
  const struct {
    std::uint64_t stated;
    bool refused;
  } cases[] = {{1, true}, {kStereoFrames / 2, true}, {kStereoFrames - 1, true}, {kStereoFrames, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stated);
    const fs::path path = dir / "stated.flac";
    test::write_bytes(path, with_stated_length(flac, c.stated));
    for (const std::optional<std::uint64_t> most :
         {std::optional<std::uint64_t>(), std::optional(10 * kStereoFrames)}) {
      const auto whole = decode_file(path, one_thread_executor(), ReadLimits{{most, std::string(kBeyond)}});
      if (c.refused) {
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error(),
                  fmt::format("cannot decode {}: its audio runs past the {} frames its header states (the file is "
                              "damaged)",
                              path.string(), c.stated));
      } else {
        ASSERT_TRUE(whole.has_value()) << whole.error();
        EXPECT_EQ(count_frames(whole->audio), kStereoFrames);
      }
    }
    // A region ends at the stated length, and so never passes it.
    const auto region = decode_region(path, 0, kStereoFrames);
    ASSERT_TRUE(region.has_value()) << region.error();
    EXPECT_EQ(count_frames(region->audio), c.stated == 0 ? kStereoFrames : c.stated);
  }
}

}  // namespace
}  // namespace morva

// What a FLAC read checks beyond the frames: the encoder's MD5 signature on whole reads, and metadata
// blocks that declare more bytes than the stream holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// STREAMINFO follows the marker and its block header; its MD5 signature is the last 16 of its 34 bytes.
constexpr std::size_t kMd5At = 4 + 4 + 18;
constexpr std::size_t kMd5Bytes = 16;

TEST(FlacChecksum, WholeReadsRefuseAudioThatDoesNotMatch) {
  test::TempDir dir;
  const fs::path wav = dir / "tones.wav";
  const fs::path flac = dir / "tones.flac";
  const auto made = test::run_command(
      fmt::format("sox -D -n -b 24 -r 44100 -c 2 {} synth 1.3 sine 440 sine 660 gain -3 && flac -s -f -o {} {}",
                  test::shell_quote(wav.string()), test::shell_quote(flac.string()), test::shell_quote(wav.string())));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const Bytes encoded = test::read_bytes(flac);
  ASSERT_TRUE(std::any_of(encoded.begin() + kMd5At, encoded.begin() + kMd5At + kMd5Bytes, [](auto b) { return b; }));
  const auto original = decode_file(flac);
  ASSERT_TRUE(original) << original.error();

  Bytes flipped = encoded;
  flipped[kMd5At + 5] ^= 0x01;
  Bytes zeroed = encoded;
  std::fill(zeroed.begin() + kMd5At, zeroed.begin() + kMd5At + kMd5Bytes, 0);
  const struct {
    const char* name;
    Bytes bytes;
    bool matches;
  } cases[] = {{"flipped.flac", flipped, false}, {"zeroed.flac", zeroed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    test::write_bytes(path, c.bytes);
    // flac's own test of the file agrees: a mismatch fails, an unset signature is not checked.
    EXPECT_EQ(test::run_command(fmt::format("flac -s -t {}", test::shell_quote(path.string()))).exit_code == 0,
              c.matches);
    const auto whole = decode_file(path);
    if (c.matches) {
      ASSERT_TRUE(whole) << whole.error();
      EXPECT_EQ(whole->audio.channels, original->audio.channels);
    } else {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), fmt::format("cannot decode {}: its audio does not match the MD5 checksum written when "
                                           "it was encoded (the file is damaged)",
                                           path.string()));
    }
    // A region decodes only part of the stream and is not checked.
    const auto region = decode_region(path, 20000, 30000);
    ASSERT_TRUE(region) << region.error();
    EXPECT_TRUE(std::equal(region->audio.channels[0].begin(), region->audio.channels[0].end(),
                           original->audio.channels[0].begin() + 20000, original->audio.channels[0].begin() + 30000));
  }
}

// Region-read fuzzer inputs whose seek-table block declared 16 MB in a file of a few dozen bytes: libFLAC
// sized its table by the declaration before finding the file too short. The reader refuses the block first.
TEST(FlacMetadata, BlocksLongerThanTheStreamAreRefusedBeforeDecoding) {
  const fs::path seeds = fs::path(MORVA_TEST_SOURCE_DIR) / ".." / "fuzz" / "seeds" / "decode_region";
  const struct {
    const char* name;
    std::uint64_t remaining;
  } inputs[] = {{"region-read-slow-1", 50}, {"region-read-slow-2", 124}};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    const Bytes fuzz_input = test::read_bytes(seeds / input.name);
    ASSERT_GT(fuzz_input.size(), 4u);
    // The fuzzer's first four bytes are the region's start and length.
    const std::uint64_t start = fuzz_input[0] | fuzz_input[1] << 8;
    const std::uint64_t length = fuzz_input[2] | fuzz_input[3] << 8;
    const Bytes stream(fuzz_input.begin() + 4, fuzz_input.end());
    for (const char* name : {"fuzz.flac", "fuzz.aifc"}) {
      const auto read = detail::decode_memory(stream, name, detail::FrameRange{start, start + length});
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), fmt::format("cannot read {}: unexpected end of file in the header (a metadata block "
                                          "declares 16777174 bytes, {} remain)",
                                          name, input.remaining));
    }
  }
}

}  // namespace
}  // namespace morva

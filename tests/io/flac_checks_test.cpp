// What a FLAC read checks beyond the frames: the encoder's MD5 signature on whole reads.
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

}  // namespace
}  // namespace morva

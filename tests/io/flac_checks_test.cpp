// What a FLAC read checks beyond the frames: the encoder's MD5 signature on whole reads, and metadata
// blocks that declare more bytes than the stream holds; and what it does not trust, a seek table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Where the seek table's points lie in the stream: the offset of each 18-byte point (sample number, byte offset
// from the first frame, frames in the frame found there, all big-endian).
std::vector<std::size_t> seek_points(const Bytes& flac) {
  constexpr std::size_t kBlockHeaderBytes = 4;
  constexpr unsigned char kSeekTable = 3;
  constexpr std::size_t kPointBytes = 18;
  std::size_t at = 4;
  for (;;) {
    const std::size_t length = std::size_t{flac[at + 1]} << 16 | std::size_t{flac[at + 2]} << 8 | flac[at + 3];
    if ((flac[at] & 0x7F) == kSeekTable) {
      std::vector<std::size_t> points;
      for (std::size_t point = 0; point < length / kPointBytes; ++point)
        points.push_back(at + kBlockHeaderBytes + point * kPointBytes);
      return points;
    }
    if ((flac[at] & 0x80) != 0) return {};
    at += kBlockHeaderBytes + length;
  }
}

std::uint64_t load_be64(const Bytes& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < 8; ++k) value = value << 8 | bytes[at + k];
  return value;
}

void store_be64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t k = 0; k < 8; ++k) bytes[at + k] = static_cast<unsigned char>(value >> (56 - 8 * k));
}

// A seek table is only a guide to where the frames lie, which a tag editor or a damaged copy can get wrong:
// the frames themselves say which audio they carry. A table whose points name the wrong frames, or bytes past
// the stream, neither moves a region nor refuses one; every region equals that stretch of the whole read.
TEST(FlacSeekTable, ALyingTableNeitherMovesNorRefusesARegion) {
  test::TempDir dir;
  const fs::path wav = dir / "noise.wav";
  const fs::path flac = dir / "noise.flac";
  const auto made = test::run_command(
      fmt::format("sox -D -n -b 16 -r 44100 -c 2 {} synth 10 pinknoise gain -6 && flac -s -f -S 1s -o {} {}",
                  test::shell_quote(wav.string()), test::shell_quote(flac.string()), test::shell_quote(wav.string())));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const Bytes encoded = test::read_bytes(flac);
  const std::vector<std::size_t> points = seek_points(encoded);
  ASSERT_EQ(points.size(), 10u);
  const auto whole = decode_file(flac);
  ASSERT_TRUE(whole) << whole.error();

  const auto lying = [&](auto&& change) {
    Bytes bytes = encoded;
    for (std::size_t point = 1; point < points.size(); ++point) change(bytes, points[point]);
    return bytes;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } tables[] = {
      {"half the sample numbers", lying([](Bytes& b, std::size_t at) { store_be64(b, at, load_be64(b, at) / 2); })},
      {"offsets past the stream",
       lying([](Bytes& b, std::size_t at) { store_be64(b, at + 8, load_be64(b, at + 8) * 50); })},
      {"offsets off by a few bytes",
       lying([](Bytes& b, std::size_t at) { store_be64(b, at + 8, load_be64(b, at + 8) + 777); })},
  };
  const struct {
    std::uint64_t start;
    std::uint64_t end;
  } regions[] = {{100000, 130000}, {300000, 310000}, {440000, 441000}, {1, 2}};
  for (const auto& table : tables) {
    SCOPED_TRACE(table.name);
    const fs::path path = dir / "lying.flac";
    test::write_bytes(path, table.bytes);
    for (const auto& region : regions) {
      SCOPED_TRACE(region.start);
      const auto read = decode_region(path, region.start, region.end);
      ASSERT_TRUE(read) << read.error();
      for (std::size_t c = 0; c < 2; ++c) {
        const auto& channel = whole->audio.channels[c];
        EXPECT_TRUE(std::equal(read->audio.channels[c].begin(), read->audio.channels[c].end(),
                               channel.begin() + static_cast<std::ptrdiff_t>(region.start),
                               channel.begin() + static_cast<std::ptrdiff_t>(region.end)));
        EXPECT_EQ(read->audio.channels[c].size(), region.end - region.start);
      }
    }
  }
}

}  // namespace
}  // namespace morva

/*
 * Checks the decoder against an outside reference. Each fixture is encoded by sox or ffmpeg from
 * one stereo signal, then decoded by ffmpeg into raw 64-bit floats. The whole-file read must match
 * that bit for bit, and every region read must equal the matching slice of the whole read. A
 * separate test compares the file identity taken from stat(2) with what decode_file, decode_region
 * and open_regular_file report, and checks that a read from memory carries no identity.
 */
#include "io/decode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/input_files.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// 1.5 s of stereo: a sine on the left, noise on the right, both within ±0.45 so 8-bit files do not clip.
std::vector<double> interleaved_signal(double seconds = 1.5) {
  const std::vector<double> left = test::sine(997.0, 0.45, 44100.0, seconds);
  std::vector<double> right = test::white_noise(0.1, 44100.0, seconds, 7);
  std::vector<double> both;
  // Interleaves the two channels as L, R, L, R, so the result has twice as many values as there
  // are frames.
  for (std::size_t i = 0; i < left.size(); ++i) {
    both.push_back(left[i]);
    both.push_back(std::clamp(right[i], -0.45, 0.45));
  }
  return both;
}

// Interleaved value i belongs to channel i % channels at frame i / channels; with two channels, i
// = 5 is channel 1, frame 2. memcmp compares exact bits, so 0.0 and -0.0 count as different. Every
// mismatch is counted, but only the first three are printed.
void expect_planar_equals(const AudioBuffer& audio, const std::vector<double>& interleaved, std::size_t channels) {
  ASSERT_EQ(audio.channels.size(), channels);
  ASSERT_EQ(audio.channels[0].size() * channels, interleaved.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < interleaved.size(); ++i) {
    const double got = audio.channels[i % channels][i / channels];
    if (std::memcmp(&got, &interleaved[i], sizeof got) != 0 && ++mismatches <= 3)
      ADD_FAILURE() << "sample " << i << ": " << got << " vs " << interleaved[i];
  }
  EXPECT_EQ(mismatches, 0u);
}

// -y overwrites an existing output file. The output is raw interleaved little-endian doubles, and
// a failed run is recorded while the function still returns whatever was read.
std::vector<double> ffmpeg_decode(const fs::path& file, const fs::path& raw) {
  const auto result = test::run_command(fmt::format("ffmpeg -v error -y -i {} -f f64le -acodec pcm_f64le {}",
                                                    test::shell_quote(file.string()), test::shell_quote(raw.string())));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return test::read_f64(raw);
}

struct OracleCase {
  std::string name;
  std::string file;     // the fixture's file name
  std::string encoder;  // shell command from in.raw (f64le stereo 44.1 kHz) to the file: {in} {out}
  std::optional<std::uint32_t> source_bits;
};

// Test listings show the case by its name rather than its bytes.
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class DecodeMatchesOracle : public testing::TestWithParam<OracleCase> {};

TEST_P(DecodeMatchesOracle, WholeFileAndRegionsBitForBit) {
  const OracleCase& c = GetParam();
  test::TempDir dir;
  const fs::path in = dir / "in.raw";
  const fs::path file = dir / c.file;
  test::write_f64(in, interleaved_signal());
  std::string command = c.encoder;
  // Replaces every {in} and {out}; aifc_twos uses {out} twice.
  for (auto at = command.find("{in}"); at != std::string::npos; at = command.find("{in}"))
    command.replace(at, 4, test::shell_quote(in.string()));
  for (auto at = command.find("{out}"); at != std::string::npos; at = command.find("{out}"))
    command.replace(at, 5, test::shell_quote(file.string()));
  const auto made = test::run_command(command);
  ASSERT_EQ(made.exit_code, 0) << made.output;

  const std::vector<double> oracle = ffmpeg_decode(file, dir / "oracle.raw");
  auto decoded = decode_file(file);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->audio.sample_rate, 44100.0);
  EXPECT_EQ(decoded->source_bits, c.source_bits);
  expect_planar_equals(decoded->audio, oracle, 2);

  // The region ends are taken from the whole-file read. {4095, 4097} crosses frame 4096, and the
  // second-to-last region runs 1000 frames past the end.
  const std::uint64_t frames = decoded->audio.channels[0].size();
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> regions = {
      {0, 1}, {1000, 5000}, {4095, 4097}, {12345, 40000}, {frames - 10, frames + 1000}, {0, frames}};
  for (const auto& [start, end] : regions) {
    auto part = decode_region(file, start, end);
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(part->source_bits, c.source_bits);
    // A region that ends past the last frame is compared against the slice up to the end. For
    // example, [frames - 10, frames + 1000) should give 10 frames per channel.
    const std::uint64_t stop = std::min(end, frames);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const auto& whole = decoded->audio.channels[ch];
      const std::vector<double> slice(whole.begin() + static_cast<std::ptrdiff_t>(start),
                                      whole.begin() + static_cast<std::ptrdiff_t>(stop));
      EXPECT_EQ(part->audio.channels[ch], slice) << "region [" << start << ", " << end << ")";
    }
  }
}

// The input is raw 64-bit float at 44100 Hz in stereo, and -D turns off sox's dithering so the
// integer outputs are not altered by it.
const std::string kSox = "sox -D -t f64 -r 44100 -c 2 {in} ";
const std::string kFfmpeg = "ffmpeg -v error -f f64le -ar 44100 -ac 2 -i {in} ";

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeMatchesOracle,
    testing::Values(OracleCase{"wav8", "a.wav", kSox + "-b 8 -e unsigned-integer {out}", 8},
                    OracleCase{"wav16", "a.wav", kSox + "-b 16 -e signed-integer {out}", 16},
                    OracleCase{"wav24_extensible", "a.wav", kSox + "-b 24 -e signed-integer {out}", 24},
                    OracleCase{"wav32", "a.wav", kSox + "-b 32 -e signed-integer {out}", 32},
                    OracleCase{"wav_float32", "a.wav", kFfmpeg + "-c:a pcm_f32le {out}", std::nullopt},
                    OracleCase{"wav_float64", "a.wav", kSox + "-b 64 -e floating-point {out}", std::nullopt},
                    OracleCase{"wav16_extensible", "a.WAV",
                               kFfmpeg + "-c:a pcm_s16le -rf64 never -write_bext 0 "
                                         "-ac 2 -channel_layout stereo -f wav {out}",
                               16},
                    OracleCase{"aiff16", "a.aiff", kSox + "-b 16 {out}", 16},
                    OracleCase{"aiff24", "a.AIF", kSox + "-b 24 {out}", 24},
                    OracleCase{"aiff32", "a.aif", kSox + "-b 32 {out}", 32},
                    OracleCase{"aifc_none", "a.AifC", kSox + "-b 16 -t aifc {out}", 16},
                    OracleCase{"aifc_twos", "a.aifc", kSox + "-b 24 -t aifc {out} && sed -i 's/NONE/twos/' {out}", 24},
                    OracleCase{"aifc_sowt", "a.aifc", kFfmpeg + "-c:a pcm_s16le -f aiff {out}", 16},
                    OracleCase{"aifc_fl32", "a.aifc", kFfmpeg + "-c:a pcm_f32be -f aiff {out}", std::nullopt},
                    OracleCase{"aifc_fl64", "a.aifc", kFfmpeg + "-c:a pcm_f64be -f aiff {out}", std::nullopt},
                    OracleCase{"flac16", "a.flac", kSox + "-b 16 {out}", 16},
                    OracleCase{"flac24", "a.FLAC", kSox + "-b 24 {out}", 24}),
    [](const testing::TestParamInfo<OracleCase>& info) { return info.param.name; });

// Each read carries the identity of the file it opened, as stat(2) shows the file; bytes read from memory have
// none.
TEST(DecodedFileIdentity, IsTheOpenedFilesAsStatShowsIt) {
  test::TempDir dir;
  const fs::path path = dir / "tone.wav";
  std::vector<std::int64_t> values;
  // Scales 0.2 s of the signal to 16-bit integers, two values per frame.
  for (const double sample : interleaved_signal(0.2)) values.push_back(std::lround(sample * 32767.0));
  test::write_bytes(path, test::wav_bytes({.data = test::pack_integers(values, 2, false)}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Folds a timespec into nanoseconds: 2 s and 5 ns give 2000000005.
  const auto nanoseconds = [](const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  // The identity fields are the device, inode, size and modification time, taken in that order
  // from the same stat call.
  const FileIdentity expected{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                              static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim)};
  const auto whole = decode_file(path);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->identity, expected);
  const auto region = decode_region(path, 10, 100);
  ASSERT_TRUE(region.has_value()) << region.error();
  EXPECT_EQ(region->identity, expected);
  // A file opened directly reports the same identity, and its size matches the one stat gave.
  auto opened = open_regular_file(path);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->identity(), expected);
  EXPECT_EQ(opened->size(), expected.size);

  const Bytes bytes = test::read_bytes(path);
  // The same bytes decoded from memory carry no identity, even when they are given the file's
  // path.
  const auto from_memory = detail::decode_memory(bytes, path, std::nullopt);
  ASSERT_TRUE(from_memory.has_value()) << from_memory.error();
  EXPECT_EQ(from_memory->identity, std::nullopt);
}

}  // namespace
}  // namespace morva

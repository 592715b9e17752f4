// Scaling, word lengths and lengths at the edges, the depth warning, and the fuzzers' seed files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Unwraps the decode result and turns a failure into a std::runtime_error carrying the decoder's
// message, so a test that expects success fails with the reason shown instead of reading an empty
// value.
DecodedFile decode_ok(const fs::path& path) {
  auto decoded = decode_file(path);
  if (!decoded) throw std::runtime_error(decoded.error());
  return *decoded;
}

// Each byte is unsigned with 128 as zero, so a sample is (byte - 128) / 128: 0 gives -1.0, 128
// gives 0.0, 255 gives 127/128 and 64 gives -0.5.
TEST(WavScaling, EightBitIsOffsetBinaryOver128) {
  test::TempDir dir;
  test::write_bytes(dir / "a.wav", test::wav_bytes({.channels = 1, .bits = 8, .data = {0, 128, 255, 64}}));
  const DecodedFile d = decode_ok(dir / "a.wav");
  EXPECT_EQ(d.audio.channels[0], (std::vector<double>{-1.0, 0.0, 127.0 / 128.0, -0.5}));
  EXPECT_EQ(d.source_bits, 8u);
}

// 20-bit words sit left-justified in 24-bit containers: full scale stays 1.0 and the source is 20-bit.
TEST(WavScaling, NarrowWordsInWideContainersKeepFullScale) {
  // The words cover both ends of the signed 20-bit range, plus small values of each sign and one
  // arbitrary value.
  const std::vector<std::int64_t> words = {0x7FFFF, -0x80000, 1, -1, 0x12345};
  std::vector<std::int64_t> stored;
  // Multiplying by 16 shifts each word left by four bits, so it fills the top 20 bits of a 24-bit
  // container and the low four bits are zero.
  for (std::int64_t w : words) stored.push_back(w * 16);
  // The final flag is false for WAV data and true for AIFF data throughout these tests, which
  // matches each container's byte order.
  const Bytes data = test::pack_integers(stored, 3, false);
  // Both headers carry the same bytes. One is WAVE_FORMAT_EXTENSIBLE with 20 valid bits in a
  // 24-bit container. The other is plain PCM that declares 20 bits and a 3-byte block_align.
  const std::vector<std::pair<std::string, test::WavSpec>> headers = {
      {"extensible", {.format_tag = 0xFFFE, .channels = 1, .bits = 24, .valid_bits = 20, .data = data}},
      {"plain", {.format_tag = 1, .channels = 1, .bits = 20, .block_align = 3, .data = data}},
  };
  for (const auto& [name, spec] : headers) {
    test::TempDir dir;
    const fs::path path = dir / "a.wav";
    test::write_bytes(path, test::wav_bytes(spec));
    const DecodedFile d = decode_ok(path);
    ASSERT_EQ(d.audio.channels[0].size(), words.size()) << name;
    for (std::size_t i = 0; i < words.size(); ++i)
      EXPECT_EQ(d.audio.channels[0][i], std::ldexp(static_cast<double>(words[i]), -19)) << name << " " << i;
    EXPECT_EQ(d.source_bits, 20u) << name;
    // ffmpeg reads the container the same way.
    const auto r =
        test::run_command(fmt::format("ffmpeg -v error -i {} -f f64le -acodec pcm_f64le {}",
                                      test::shell_quote(path.string()), test::shell_quote((dir / "o.raw").string())));
    // ASSERT ends the whole test when ffmpeg fails, because o.raw would then be missing or stale
    // for the comparison below.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(test::read_f64(dir / "o.raw"), d.audio.channels[0]) << name;
  }
}

// A header may declare gigabytes; only what the file holds is ever reserved.
TEST(DeclaredLengths, HugeDeclarationsFailWithoutReserving) {
  test::TempDir dir;
  const fs::path wav = dir / "huge.wav";
  // The header declares 0xFFFFFFF0 bytes, but only 40 are present. With the default 16-bit stereo,
  // a frame is 4 bytes, so the declaration amounts to 1073741820 frames and the file holds 10.
  test::write_bytes(wav, test::wav_bytes({.data_size = 0xFFFFFFF0u, .data = Bytes(40, 1)}));
  EXPECT_EQ(decode_file(wav).error(),
            fmt::format("cannot decode {}: unexpected end of file in the audio data", wav.string()));
  // An end of UINT64_MAX is clamped to the declared 1073741820 frames, so the request becomes
  // 1073741815 frames starting at 5. It is then refused as truncated instead of being allocated.
  EXPECT_EQ(decode_region(wav, 5, UINT64_MAX).error(),
            fmt::format("cannot read 1073741815 frames [5, 1073741820) of {}: the audio is not all there (truncated?)",
                        wav.string()));

  const fs::path aiff = dir / "huge.aiff";
  // Eight channels of 16-bit samples make 16 bytes per frame, so the 160 bytes hold exactly the 10
  // frames that the error message counts.
  test::write_bytes(aiff, test::aiff_bytes({.channels = 8, .frames = 0xFFFFFFFFu, .data = Bytes(160, 1)}));
  EXPECT_EQ(decode_file(aiff).error(),
            fmt::format("cannot read {} whole: 10 of the 4294967295 frames it declares are present (truncated?)",
                        aiff.string()));
}

TEST(DeclaredLengths, WavTrailingPartialFrameIsNotAudio) {
  test::TempDir dir;
  // Five 16-bit samples across two channels make two whole 4-byte frames. The fifth sample's 2
  // bytes cannot complete a frame and are dropped.
  test::write_bytes(dir / "a.wav", test::wav_bytes({.data = test::pack_integers({1, 2, 3, 4, 5}, 2, false)}));
  const DecodedFile d = decode_ok(dir / "a.wav");
  EXPECT_EQ(d.audio.channels[0], (std::vector<double>{1.0 / 32768, 3.0 / 32768}));
  EXPECT_EQ(d.audio.channels[1], (std::vector<double>{2.0 / 32768, 4.0 / 32768}));
}

TEST(DeclaredLengths, AiffFramesBeyondTheDeclaredCountAreKept) {
  test::TempDir dir;
  test::write_bytes(
      dir / "a.aiff",
      test::aiff_bytes({.channels = 1, .frames = 3, .data = test::pack_integers({1, 2, 3, 4, 5}, 2, true)}));
  // The COMM chunk says 3 frames, but all 5 frames in the sound data are decoded.
  EXPECT_EQ(decode_ok(dir / "a.aiff").audio.channels[0].size(), 5u);
}

TEST(DeclaredLengths, EmptyFilesDecodeToNoFrames) {
  test::TempDir dir;
  test::write_bytes(dir / "a.aiff", test::aiff_bytes({.frames = 0}));
  test::write_bytes(dir / "a.wav", test::wav_bytes({}));
  const DecodedFile aiff = decode_ok(dir / "a.aiff");
  const DecodedFile wav = decode_ok(dir / "a.wav");
  EXPECT_TRUE(is_buffer_empty(aiff.audio));
  EXPECT_EQ(aiff.source_bits, std::nullopt);  // no packet decided it
  EXPECT_TRUE(is_buffer_empty(wav.audio));
  EXPECT_EQ(wav.source_bits, 16u);  // the header decides it
}

TEST(SourceBits, AiffDeclaredBitsBelowTheWordLength) {
  // Each case lists the declared sample size, the container width in bytes, the expected source
  // bits and the divisor. The divisor follows the container, not the declaration: a 20-bit sample
  // in 3 bytes is divided by 2^23, and a 12-bit sample in 2 bytes by 2^15.
  const std::vector<std::tuple<std::int16_t, int, std::uint32_t, double>> cases = {
      {20, 3, 20u, 8388608.0}, {12, 2, 12u, 32768.0}, {24, 3, 24u, 8388608.0}};
  for (const auto& [declared, bytes, expected_bits, scale] : cases) {
    test::TempDir dir;
    test::write_bytes(dir / "a.aif", test::aiff_bytes({.channels = 1,
                                                       .frames = 2,
                                                       .sample_size = declared,
                                                       .data = test::pack_integers({256, -4096}, bytes, true)}));
    const DecodedFile d = decode_ok(dir / "a.aif");
    EXPECT_EQ(d.source_bits, expected_bits);
    EXPECT_EQ(d.audio.channels[0], (std::vector<double>{256 / scale, -4096 / scale}));
  }
}

// Has sox synthesise a 440 Hz stereo sine at 44.1 kHz and 16 bits without dither (-D), then
// returns the encoded bytes. A failed command throws with sox's output.
Bytes sox_flac(const test::TempDir& dir, double seconds) {
  const fs::path flac = dir / "gen.flac";
  const auto r = test::run_command(fmt::format("sox -D -n -r 44100 -c 2 -b 16 {} synth {} sine 440 gain -6",
                                               test::shell_quote(flac.string()), seconds));
  if (r.exit_code != 0) throw std::runtime_error(r.output);
  return test::read_bytes(flac);
}

TEST(FlacLengths, NoDeclaredLengthIsNeverRefusedForLength) {
  test::TempDir dir;
  Bytes flac = sox_flac(dir, 1.0);
  // As an encoder that cannot seek back leaves STREAMINFO: total samples unknown and no MD5 signature.
  flac[21] &= 0xF0;
  // Byte 21 keeps only its high nibble, and zeroing bytes 22 to 41 clears the rest of the 36-bit
  // total and the 16-byte MD5 signature.
  std::fill(flac.begin() + 22, flac.begin() + 42, 0);
  // Halving the stream truncates it, possibly mid-frame. With no declared total the decoder has
  // nothing to call short, so it must return whatever frames decode, which is fewer than one
  // second's 44100.
  flac.resize(flac.size() / 2);
  test::write_bytes(dir / "open.flac", flac);
  const DecodedFile d = decode_ok(dir / "open.flac");
  EXPECT_GT(count_frames(d.audio), 0u);
  EXPECT_LT(count_frames(d.audio), 44100u);
}

// An ID3v2 tag of `body` bytes, with the 10-byte footer when asked, in front of `stream`.
Bytes with_id3(const Bytes& stream, unsigned char body, bool footer) {
  // The ID3v2.4 header is "ID3", version 4, revision 0, then a flags byte whose 0x10 bit announces
  // a footer, then a four-byte syncsafe size. Since body stays below 128, the size fits in the
  // last byte.
  Bytes tagged = {'I', 'D', '3', 4, 0, static_cast<unsigned char>(footer ? 0x10 : 0), 0, 0, 0, body};
  tagged.resize(10 + body, 0);
  // The footer mirrors the header with the identifier "3DI".
  if (footer) tagged.insert(tagged.end(), {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, body});
  tagged.insert(tagged.end(), stream.begin(), stream.end());
  return tagged;
}

TEST(ContentAfterATag, FlacAndAiffReadAsWithoutIt) {
  test::TempDir dir;
  // Six 16-bit samples in the default two channels make exactly the 3 declared frames.
  test::AiffSpec aiff{.frames = 3, .data = test::pack_integers({1, -1, 200, -200, 3000, -3000}, 2, true)};
  const struct {
    const char* name;
    Bytes stream;
  } streams[] = {{"flac", sox_flac(dir, 0.2)}, {"aiff", test::aiff_bytes(aiff)}};
  for (const auto& stream : streams) {
    const fs::path plain = dir / (std::string("plain.") + stream.name);
    test::write_bytes(plain, stream.stream);
    const DecodedFile expected = decode_ok(plain);
    for (bool footer : {false, true}) {
      SCOPED_TRACE(testing::Message() << stream.name << (footer ? " with footer" : ""));
      const fs::path tagged = dir / (std::string("tagged.") + stream.name);
      test::write_bytes(tagged, with_id3(stream.stream, 20, footer));
      EXPECT_EQ(decode_ok(tagged).audio.channels, expected.audio.channels);
      // Region [1, 3) counts frames from the start of the audio and ignores the tag, so its first
      // sample must equal frame 1 of the untagged decode.
      const auto region = decode_region(tagged, 1, 3);
      ASSERT_TRUE(region.has_value()) << region.error();
      EXPECT_EQ(region->audio.channels[0].size(), 2u);
      EXPECT_EQ(region->audio.channels[0][0], expected.audio.channels[0][1]);
    }
  }
}

TEST(MemoryEntry, ReadsAsTheFileDoes) {
  test::TempDir dir;
  const Bytes flac = sox_flac(dir, 0.3);
  test::write_bytes(dir / "a.flac", flac);
  // The region [100, 9000) is decoded once from the bytes in memory and once from the same bytes
  // written to disk, and the two sets of channels must match exactly.
  auto from_memory = detail::decode_memory(flac, dir / "a.flac", detail::FrameRange{100, 9000});
  auto from_file = decode_region(dir / "a.flac", 100, 9000);
  ASSERT_TRUE(from_memory && from_file);
  EXPECT_EQ(from_memory->audio.channels, from_file->audio.channels);
}

TEST(DepthWarning, OnlyWhenTheRowHasMoreBitsThanTheSource) {
  const std::string text16to24 =
      "warning: writing 24-bit from a 16-bit source: the extra 8 bits carry nothing the input had; written as asked "
      "(a distributor may require the depth), but the file claims more than its origin";
  // The extra-bit count is the output depth minus the source depth, so 24 - 16 gives 8. Equal or
  // lower output depths, and any unknown depth on either side, give no warning.
  EXPECT_EQ(depth_warning(16u, 24u), text16to24);
  EXPECT_NE(depth_warning(20u, 24u).value_or("").find("writing 24-bit from a 20-bit source: the extra 4 bits"),
            std::string::npos);
  EXPECT_EQ(depth_warning(24u, 16u), std::nullopt);
  EXPECT_EQ(depth_warning(24u, 24u), std::nullopt);
  EXPECT_EQ(depth_warning(std::nullopt, 24u), std::nullopt);  // float source
  EXPECT_EQ(depth_warning(16u, std::nullopt), std::nullopt);  // row without a word length
}

TEST(Extensions, LowerCasedTextAfterTheLastDot) {
  // Only the text after the last dot of the file name counts. A dot in a directory name does not,
  // so "/music.d/Song" yields "".
  EXPECT_EQ(lowercase_extension("/music/Song.Final.WAV"), "wav");
  EXPECT_EQ(lowercase_extension("/music/Song"), "");
  EXPECT_EQ(lowercase_extension("/music.d/Song"), "");
  // A suffix that is not valid text yields an empty extension.
  EXPECT_EQ(lowercase_extension("/music/Song.\xff\xfe"), "");
  // file_extension keeps the original case, and a trailing dot yields an empty extension.
  EXPECT_EQ(file_extension("/music/Song."), "");
  EXPECT_EQ(file_extension("/music/Song.AifC"), "AifC");
}

#ifdef MORVA_BUILD_DIR
// Small valid files of every container for the fuzzers to start from: <build>/fuzz-seeds/<target>/.
// The region fuzzer reads the region from the first four bytes of its input.
TEST(FuzzSeeds, WriteSmallValidFiles) {
  test::TempDir dir;
  std::vector<std::pair<std::string, Bytes>> seeds;
  std::vector<std::int64_t> ramp;
  // The ramp holds 600 values from -1000 to 999. Stepping by 97 modulo 2000 spreads them so
  // neighbouring samples differ.
  for (int i = 0; i < 600; ++i) ramp.push_back((i * 97) % 2000 - 1000);
  seeds.emplace_back("a16.wav", test::wav_bytes({.data = test::pack_integers(ramp, 2, false)}));
  seeds.emplace_back(
      "a24x.wav",
      test::wav_bytes(
          {.format_tag = 0xFFFE, .bits = 24, .valid_bits = 20, .data = test::pack_integers(ramp, 3, false)}));
  // A float WAV filled with one repeated byte gives constant samples of the same value.
  seeds.emplace_back("a32f.wav", test::wav_bytes({.format_tag = 3, .bits = 32, .data = Bytes(2400, 0x3c)}));
  seeds.emplace_back("a16.aiff", test::aiff_bytes({.frames = 300, .data = test::pack_integers(ramp, 2, true)}));
  // The "sowt" AIFF-C compression stores little-endian PCM, which is why these integers are packed
  // with the WAV byte order.
  seeds.emplace_back("a24.aifc", test::aiff_bytes({.aifc = true,
                                                   .compression = "sowt",
                                                   .frames = 200,
                                                   .sample_size = 24,
                                                   .data = test::pack_integers(ramp, 3, false)}));
  seeds.emplace_back(
      "a64.aifc",
      test::aiff_bytes(
          {.aifc = true, .compression = "fl64", .frames = 100, .sample_size = 64, .data = Bytes(1600, 0x3f)}));
  const auto r = test::run_command(fmt::format("sox -D -n -r 8000 -c 2 -b 16 {} synth 0.05 sine 440 gain -6",
                                               test::shell_quote((dir / "s.flac").string())));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  seeds.emplace_back("a16.flac", test::read_bytes(dir / "s.flac"));

  // The test is compiled only when MORVA_BUILD_DIR is defined, and it writes its seeds below that
  // build directory.
  const fs::path root = fs::path(MORVA_BUILD_DIR) / "fuzz-seeds";
  for (const char* target : {"decode_whole", "decode_region", "probe"}) fs::create_directories(root / target);
  for (const auto& [name, bytes] : seeds) {
    test::write_bytes(root / "decode_whole" / name, bytes);
    test::write_bytes(root / "probe" / name, bytes);
    // The decode_region and probe targets are kept apart: only decode_region seeds get these four
    // bytes in front of the file, which that fuzzer reads as its region. The whole and probe seeds
    // are the plain file bytes.
    Bytes with_region = {0x10, 0x00, 0x40, 0x00};  // start 16, 64 frames
    with_region.insert(with_region.end(), bytes.begin(), bytes.end());
    test::write_bytes(root / "decode_region" / name, with_region);
  }
  // The FLAC seed is the last one written, so finding it shows that the loop reached every seed.
  EXPECT_TRUE(fs::exists(root / "decode_whole" / "a16.flac"));
}
#endif

}  // namespace
}  // namespace morva

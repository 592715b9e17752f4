// WAV, AIFF and FLAC writers: refusals in order, headers byte for byte, and independent readers (sox,
// ffprobe, flac, metaflac, exiftool) and our own readers on what is written.
#include "io/write.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "support/oracle.hpp"
#include "support/tags.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Copies the support helper's bytes into this file's Bytes type, so they compare with bytes_of's
// results.
Bytes file_bytes(const fs::path& path) {
  const auto bytes = test::read_bytes(path);
  return Bytes(bytes.begin(), bytes.end());
}
std::string quoted(const fs::path& path) { return test::shell_quote(path.string()); }

constexpr std::array<Container, 3> kContainers = {Container::Wav, Container::Aiff, Container::Flac};
std::string extension_of(Container container) {
  // Any container other than Wav and Aiff is named "flac".
  return container == Container::Wav ? "wav" : container == Container::Aiff ? "aiff" : "flac";
}

// Uniform codes over the whole word length, with both ends of the range in every channel.
Codes random_codes(std::size_t channels, std::size_t frames, std::uint8_t word_code, std::uint64_t seed) {
  // The top code of the word length: 32767 for the 16-bit code and 8388607 otherwise. Codes then
  // span [-high - 1, high].
  const std::int32_t high = word_code == kWordCode16 ? 32767 : 8388607;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int32_t> code(-high - 1, high);
  Codes codes(channels, std::vector<std::int32_t>(frames));
  for (auto& channel : codes) {
    for (auto& value : channel) value = code(rng);
    // The first frame holds the top code and the last the bottom, so frames must be at least 1.
    // With a single frame the bottom code overwrites the top.
    channel[0] = high;
    channel[frames - 1] = -high - 1;
  }
  return codes;
}

// A quadratic: a second-order fixed predictor leaves no residual, which no LPC of the same cost beats.
Codes smooth_codes(std::size_t frames) {
  Codes codes(1, std::vector<std::int32_t>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    // x runs from -2048 to 2047 and repeats every 4096 frames, the FLAC block size seen below.
    // Each block then holds one parabola, from 8384 at its start down to -8000 at its middle.
    const auto x = static_cast<std::int64_t>(i % 4096) - 2048;
    codes[0][i] = static_cast<std::int32_t>(x * x / 256 - 8000);
  }
  return codes;
}

Codes codes_from_decoded(const AudioBuffer& audio, unsigned bits) {
  Codes codes;
  // Scale is 2^(bits - 1), 8388608 for 24 bits, so a sample of -0.5 gives -4194304. The cast
  // truncates toward zero, so codes come back only when samples are exact multiples of 1/scale.
  const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
  for (const auto& channel : audio.channels) {
    auto& out = codes.emplace_back();
    for (const double sample : channel) out.push_back(static_cast<std::int32_t>(sample * scale));
  }
  return codes;
}

// sox's reading of the file as raw 32-bit words, brought back to the word length.
Codes codes_from_sox(const fs::path& file, std::size_t channels, unsigned bits) {
  const fs::path raw = file.parent_path() / "sox.raw";
  // sox rewrites the file as interleaved raw signed 32-bit words into sox.raw beside it; each call
  // overwrites that file.
  const auto result = test::run_command(fmt::format("sox {} -t s32 {}", quoted(file), quoted(raw)));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const auto bytes = test::read_bytes(raw);
  Codes codes(channels);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::int32_t word = 0;
    std::memcpy(&word, bytes.data() + i, 4);
    // Word i belongs to channel i mod channels. The arithmetic shift drops the low bits and keeps
    // the sign: a 16-bit 0x1234 read as 0x12340000 shifts back to 0x1234.
    codes[(i / 4) % channels].push_back(word >> (32 - bits));
  }
  return codes;
}

std::string path_text(const fs::path& path) { return path.string(); }

// ---- check_codes and the rate test ----

struct RefusalCase {
  std::string name;
  double rate;
  Codes codes;
  std::uint8_t word_code;
  std::string sentence;  // {} is the path
};

// check_codes tries the word code, rate, channels, frames, equal lengths, then the range, channel
// by channel. Several cases break two rules to show which one is reported: a NaN rate before no
// channels, an empty channel before unequal lengths, and channel 0's bad code at frame 3 before
// channel 1's at frame 0.
TEST(CheckCodes, RefusalsInOrderTheFirstFailingTestDecides) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<RefusalCase> cases = {
      {"WordCode", 44100.0, {{0}}, 2, "cannot write {}: word-length code 2 is neither 0 (16-bit) nor 1 (24-bit)"},
      {"NanRateBeforeNoChannels", nan, {}, 0, "cannot write {}: sample rate nan Hz"},
      {"ZeroRate", 0.0, {{0}}, 0, "cannot write {}: sample rate 0 Hz"},
      {"NegativeRate", -48000.0, {{0}}, 0, "cannot write {}: sample rate -48000 Hz"},
      {"InfiniteRate", inf, {{0}}, 1, "cannot write {}: sample rate inf Hz"},
      {"NoChannels", 44100.0, {}, 0, "cannot write {}: no channels, nothing to write"},
      {"NoFramesBeforeUnequalLengths", 44100.0, {{}, {1, 2}}, 0, "cannot write {}: no frames, nothing to write"},
      {"UnequalBeforeRange",
       44100.0,
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {99999, 0, 0}},
       0,
       "cannot write {}: channel 2 has 3 frames, channel 0 has 4"},
      {"LowerChannelFirst",
       44100.0,
       {{0, 0, 0, 32768}, {-40000, 0, 0, 0}},
       0,
       "cannot write {}: code 32768 at frame 3 of channel 0 is outside the 16-bit range [-32768, 32767]"},
      {"Below16",
       44100.0,
       {{-32768, 32767, -32769}},
       0,
       "cannot write {}: code -32769 at frame 2 of channel 0 is outside the 16-bit range [-32768, 32767]"},
      {"Above24",
       44100.0,
       {{0, 0}, {-8388608, 8388608}},
       1,
       "cannot write {}: code 8388608 at frame 1 of channel 1 is outside the 24-bit range [-8388608, 8388607]"},
      {"Below24InALongChannel",
       44100.0,
       {std::vector<std::int32_t>(10000, 8388607)},
       1,
       "cannot write {}: code -8388609 at frame 9000 of channel 0 is outside the 24-bit range [-8388608, 8388607]"},
  };
  const fs::path path = "out/x.wav";
  // Taken by value, so the next line edits only this copy.
  for (RefusalCase c : cases) {
    // The one bad code goes in after construction, at frame 9000 of 10000, so the range scan must
    // reach deep into the channel.
    if (c.name == "Below24InALongChannel") c.codes[0][9000] = -8388609;
    const auto checked = check_codes(path, c.rate, c.codes, c.word_code);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), fmt::format(fmt::runtime(c.sentence), path_text(path))) << c.name;
  }
}

// On success check_codes gives the frame count: 3, 2 and 1 here. The smallest positive double
// passes, though every container refuses it later.
TEST(CheckCodes, RangeEndsAndAPositiveSubnormalRatePass) {
  EXPECT_EQ(check_codes("a.wav", 44100.0, {{-32768, 32767, 0}}, kWordCode16), 3u);
  EXPECT_EQ(check_codes("a.wav", 44100.0, {{-8388608, 8388607}, {0, 0}}, kWordCode24), 2u);
  EXPECT_EQ(check_codes("a.wav", std::numeric_limits<double>::denorm_min(), {{0}}, kWordCode16), 1u);
}

// A container takes only a whole rate that fits 32 bits. A fraction, 2^32 and the smallest
// subnormal (printed 5e-324) are refused before any file is created.
TEST(ContainerRate, EveryContainerRefusesARateItCannotName) {
  test::TempDir dir;
  const Codes codes = {{1, 2, 3}};
  for (const Container container : kContainers) {
    const fs::path path = dir / ("r." + extension_of(container));
    for (const auto& [rate, text] :
         std::vector<std::pair<double, std::string>>{{44100.5, "44100.5"},
                                                     {4294967296.0, "4294967296"},
                                                     {std::numeric_limits<double>::denorm_min(), "5e-324"}}) {
      const auto written = write_wav(path, container, rate, codes, kWordCode16);
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(),
                fmt::format("cannot write {}: {} Hz is not a rate this container can name", path_text(path), text));
    }
    EXPECT_FALSE(fs::exists(path));
  }
}

// The 96000 Hz limit belongs to the FLAC writer alone. WAV and AIFF take 192000 Hz, and all three
// files decode to the same 24-bit codes.
TEST(ContainerRate, FlacStopsAbove96kWavAndAiffGoOn) {
  test::TempDir dir;
  const Codes codes = random_codes(2, 1000, kWordCode24, 5);
  EXPECT_TRUE(write_flac(dir / "a.flac", 96000.0, codes, kWordCode24, {}).has_value());
  for (const double rate : {96001.0, 192000.0}) {
    const auto refused = write_flac(dir / "b.flac", rate, codes, kWordCode24, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("cannot write {}: {} Hz is above the 96000 Hz the FLAC encoder accepts",
                                           path_text(dir / "b.flac"), rate));
  }
  EXPECT_TRUE(write_wav(dir / "c.wav", Container::Wav, 192000.0, codes, kWordCode24).has_value());
  EXPECT_TRUE(write_aiff(dir / "c.aiff", 192000.0, codes, kWordCode24).has_value());
  for (const char* name : {"a.flac", "c.wav", "c.aiff"}) {
    auto decoded = decode_file(dir / name);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(codes_from_decoded(decoded->audio, 24), codes) << name;
  }
}

// ---- AIFF ----

TEST(AiffBytes, SixtyTwoBytesForTwoStereoFrames) {
  test::TempDir dir;
  ASSERT_TRUE(write_aiff(dir / "a.aiff", 44100.0, {{1, -2}, {0x1234, -32768}}, kWordCode16).has_value());
  // FORM size 0x36 = 54 is the 62-byte file less 8. COMM's 18 bytes hold channels 2, frames 2,
  // bits 16 and the extended rate. SSND's 16 are 8 of offset and block size, then big-endian
  // interleaved samples 1, 0x1234, -2, -32768.
  EXPECT_EQ(file_bytes(dir / "a.aiff"), bytes_of("FORM\0\0\0\x36"
                                                 "AIFFCOMM\0\0\0\x12\0\x02\0\0\0\x02\0\x10"
                                                 "\x40\x0E\xAC\x44\0\0\0\0\0\0"
                                                 "SSND\0\0\0\x10\0\0\0\0\0\0\0\0"
                                                 "\0\x01\x12\x34\xFF\xFE\x80\x00"s));
}

TEST(AiffBytes, OddSoundChunkIsPaddedOutsideItsSizeButInsideTheForm) {
  test::TempDir dir;
  ASSERT_TRUE(write_aiff(dir / "m.aiff", 48000.0, {{-1, 0x123456, -8388608}}, kWordCode24).has_value());
  const Bytes bytes = file_bytes(dir / "m.aiff");
  // Three 24-bit codes make 9 data bytes, so SSND's size is 8 + 9 = 17. The pad after it is
  // counted by FORM's 0x38 = 56: 4 + 26 + 8 + 17 + 1.
  const Bytes expected = bytes_of(
      "FORM\0\0\0\x38"
      "AIFFCOMM\0\0\0\x12\0\x01\0\0\0\x03\0\x18"
      "\x40\x0E\xBB\x80\0\0\0\0\0\0"
      "SSND\0\0\0\x11\0\0\0\0\0\0\0\0"
      "\xFF\xFF\xFF\x12\x34\x56\x80\0\0"
      "\0"s);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 0x38u + 8u);
}

TEST(AiffExtendedRate, WholeRatesExactly) {
  // The extended value is a sign, a 15-bit exponent biased by 16383 and a 64-bit mantissa with its
  // leading 1 written out. 44100 = 0xAC44 has its top bit at 15, so the exponent is 0x400E and the
  // mantissa starts AC 44; 4294967295 gives 0x401E and four FF bytes.
  const std::vector<std::pair<std::uint32_t, Bytes>> cases = {
      {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
      {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {96000, {0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
      {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {4294967295, {0x40, 0x1E, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const auto& [rate, bytes] : cases) {
    const auto extended = detail::aiff_extended_rate(rate);
    EXPECT_EQ(Bytes(extended.begin(), extended.end()), bytes) << rate;
  }
}

// ---- WAV ----

TEST(WavBytes, PcmHeaderForSixteenBitStereo) {
  test::TempDir dir;
  ASSERT_TRUE(write_wav(dir / "a.wav", Container::Wav, 44100.0, {{1, -2}, {0x1234, -32768}}, kWordCode16).has_value());
  // RIFF size 0x2C = 44 is 52 bytes less 8. The 16-byte fmt holds format 1, 2 channels, 44100,
  // byte rate 176400 = 0x2B110, block align 4 and 16 bits. Then come 8 bytes of little-endian
  // interleaved samples.
  EXPECT_EQ(file_bytes(dir / "a.wav"), bytes_of("RIFF\x2C\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xAC\0\0"
                                                "\x10\xB1\x02\0\x04\0\x10\0"
                                                "data\x08\0\0\0"
                                                "\x01\0\x34\x12\xFE\xFF\0\x80"s));
}

TEST(WavBytes, ExtensibleHeaderForTwentyFourBitsAndNoPadAfterOddData) {
  test::TempDir dir;
  ASSERT_TRUE(write_wav(dir / "m.wav", Container::Wav, 48000.0, {{-1, 0x123456, -8388608}}, kWordCode24).has_value());
  // Here fmt is 40 bytes: format 0xFFFE, 1 channel, 48000, byte rate 144000 = 0x23280, align 3, 24
  // bits, 22 extra bytes, 24 valid bits, channel mask 4 and a subformat opening with 1 for PCM.
  // RIFF size 69 = 4 + 48 + 8 + 9, so the odd data ends the file.
  EXPECT_EQ(file_bytes(dir / "m.wav"), bytes_of("RIFF\x45\0\0\0WAVEfmt \x28\0\0\0\xFE\xFF\x01\0\x80\xBB\0\0"
                                                "\x80\x32\x02\0\x03\0\x18\0"
                                                "\x16\0\x18\0\x04\0\0\0"
                                                "\x01\0\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71"
                                                "data\x09\0\0\0"
                                                "\xFF\xFF\xFF\x56\x34\x12\0\0\x80"s));
  // Sixteen-bit audio of more than two channels takes the extensible form too.
  ASSERT_TRUE(write_wav(dir / "t.wav", Container::Wav, 44100.0, {{1}, {2}, {3}}, kWordCode16).has_value());
  const Bytes three = file_bytes(dir / "t.wav");
  // Offset 16 is past "RIFF", its size, "WAVE" and "fmt ": fmt size 40, then format tag 0xFFFE.
  EXPECT_EQ(Bytes(three.begin() + 16, three.begin() + 22), (Bytes{0x28, 0, 0, 0, 0xFE, 0xFF}));
}

// Sizes a 32-bit field cannot name are refused, never wrapped.
TEST(WavHeader, SizesBeyondThirtyTwoBitsAreRefused) {
  const fs::path path = "big.wav";
  // 24-bit stereo: 60 + 6 × frames bytes after "RIFF" and its size.
  EXPECT_TRUE(detail::wav_header(path, 2, 48000, 715827872, 24).has_value());
  const auto refused = detail::wav_header(path, 2, 48000, 715827873, 24);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot write big.wav: 4294967298 bytes is more than a WAV's 32-bit chunk sizes can name");
  // 21845 channels of 3 bytes make a block align of 65535, the most 16 bits hold; 21846 channels
  // make 65538.
  EXPECT_EQ(detail::wav_header(path, 21846, 48000, 1, 24).error(), "cannot write big.wav: too many channels for WAV");
  EXPECT_TRUE(detail::wav_header(path, 21845, 48000, 1, 24).has_value());
  // The byte rate 4294967295 × 2 channels × 2 bytes = 17179869180 does not fit its 32-bit field.
  EXPECT_EQ(detail::wav_header(path, 2, 4294967295, 1, 16).error(),
            "cannot write big.wav: 17179869180 bytes a second is more than a WAV header can name");
}

TEST(AiffHeader, ChannelFrameAndFormLimits) {
  const fs::path path = "big.aiff";
  EXPECT_EQ(detail::aiff_header(path, 32768, 48000, 1, 16).error(),
            "cannot write big.aiff: too many channels or frames for AIFF");
  EXPECT_EQ(detail::aiff_header(path, 1, 48000, 4294967296, 16).error(),
            "cannot write big.aiff: too many channels or frames for AIFF");
  // A stereo 16-bit frame is 4 bytes, plus 46 fixed: "AIFF", COMM and SSND's header with offset
  // and block size. So 1073741812 frames give a FORM size of 4294967294, and one more gives
  // 4294967298.
  EXPECT_TRUE(detail::aiff_header(path, 2, 48000, 1073741812, 16).has_value());
  EXPECT_EQ(detail::aiff_header(path, 2, 48000, 1073741813, 16).error(),
            "cannot write big.aiff: 4294967298 bytes is more than an AIFF's 32-bit chunk sizes can name");
  // Unlike WAV's byte rate, AIFF's extended rate can name 4294967295 Hz.
  EXPECT_TRUE(detail::aiff_header(path, 2, 4294967295, 1, 24).has_value());
}

// ---- what independent readers and our readers make of the files ----

TEST(RoundTrip, EveryContainerDepthAndLayoutGivesBackTheCodes) {
  test::TempDir dir;
  const std::size_t frames = 10001;  // odd: 24-bit mono data of odd length
  for (const Container container : kContainers) {
    for (const std::uint8_t word : {kWordCode16, kWordCode24}) {
      for (const std::size_t channels : {1u, 2u, 3u}) {
        // Word code 0 gives 16 bits and 1 gives 24.
        const unsigned bits = word * 8u + 16u;
        // The seed differs by channel count and depth, so each case writes different codes.
        const Codes codes = random_codes(channels, frames, word, channels * 10 + word);
        const std::string label = fmt::format("{} {}-bit {} channels", extension_of(container), bits, channels);
        const fs::path path = dir / ("t." + extension_of(container));
        const auto written = write_wav(path, container, 44100.0, codes, word);
        ASSERT_TRUE(written.has_value()) << label << ": " << written.error();

        auto decoded = decode_file(path);
        ASSERT_TRUE(decoded.has_value()) << label << ": " << decoded.error();
        EXPECT_EQ(decoded->source_bits, bits) << label;
        EXPECT_EQ(codes_from_decoded(decoded->audio, bits), codes) << label;
        EXPECT_EQ(codes_from_sox(path, channels, bits), codes) << label;

        // sox --i prints the rate, bits, channels and samples per channel, one per line.
        const auto sox = test::run_command(
            fmt::format("sox --i -r {0}; sox --i -b {0}; sox --i -c {0}; sox --i -s {0}", quoted(path)));
        EXPECT_EQ(sox.output, fmt::format("44100\n{}\n{}\n{}\n", bits, channels, frames)) << label;
        // ffprobe is asked only about WAV and AIFF.
        if (container == Container::Flac) continue;
        const auto probe = test::run_command(
            fmt::format("ffprobe -v error -show_entries stream=sample_rate,channels,bits_per_sample,duration_ts -of "
                        "default=nw=1 {}",
                        quoted(path)));
        EXPECT_EQ(probe.output, fmt::format("sample_rate=44100\nchannels={}\nbits_per_sample={}\nduration_ts={}\n",
                                            channels, bits, frames))
            << label;
      }
    }
  }
}

// ---- FLAC structure ----

TEST(FlacStream, MetaflacListsStreamInfoCommentsAndPictureInOrder) {
  test::TempDir dir;
  TrackTags tags;
  tags.title = "Song";
  tags.track = TrackNumber{3, 12};
  tags.cover = CoverImage{"image/png", {0x89, 'P', 'N', 'G'}};
  const fs::path path = dir / "t.flac";
  ASSERT_TRUE(
      write_audio_file(path, Container::Flac, 48000.0, random_codes(2, 10000, kWordCode24, 1), kWordCode24, tags)
          .has_value());
  const auto test_run = test::run_command("flac -t -s " + quoted(path));
  EXPECT_EQ(test_run.exit_code, 0) << test_run.output;
  const auto list = test::run_command("metaflac --list " + quoted(path));
  ASSERT_EQ(list.exit_code, 0) << list.output;
  std::size_t at = 0;
  // Each line is sought from where the last was found, so blocks and fields must come in this
  // order.
  for (const char* line : {"METADATA block #0",
                           "type: 0 (STREAMINFO)",
                           "is last: false",
                           "minimum blocksize: 4096",
                           "maximum blocksize: 4096",
                           "sample_rate: 48000 Hz",
                           "bits-per-sample: 24",
                           "total samples: 10000",
                           "METADATA block #1",
                           "type: 4 (VORBIS_COMMENT)",
                           "is last: false",
                           "vendor string: MORVA",
                           "comments: 3",
                           "comment[0]: TITLE=Song",
                           "comment[1]: TRACKNUMBER=3",
                           "comment[2]: TRACKTOTAL=12",
                           "METADATA block #2",
                           "type: 6 (PICTURE)",
                           "is last: true",
                           "type: 3 (Cover (front))",
                           "MIME type: image/png",
                           "data length: 4"}) {
    const std::size_t found = list.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << list.output;
    at = found;
  }
  EXPECT_EQ(list.output.find("METADATA block #3"), std::string::npos);
}

TEST(FlacStream, UntaggedHasStreamInfoAloneAndBlocksOf4096) {
  test::TempDir dir;
  const fs::path path = dir / "u.flac";
  ASSERT_TRUE(write_flac(path, 44100.0, random_codes(2, 10000, kWordCode16, 2), kWordCode16, {}).has_value());
  const auto list = test::run_command("metaflac --list " + quoted(path));
  // Without tags STREAMINFO is the only block, and the last.
  EXPECT_NE(list.output.find("is last: true"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("METADATA block #1"), std::string::npos) << list.output;
  const auto analysed = test::run_command(
      fmt::format("cd {} && flac -s --analyze u.flac && grep -o 'blocksize=[0-9]*' u.ana", quoted(dir.path())));
  // 10000 frames split into blocks of 4096, 4096 and 1808.
  EXPECT_EQ(analysed.output, "blocksize=4096\nblocksize=4096\nblocksize=1808\n");
}

TEST(FlacStream, NoFixedPredictorFor24BitWhere16BitUsesIt) {
  test::TempDir dir;
  const Codes codes = smooth_codes(3 * 4096);
  // Writes the codes at the given depth and lists the distinct subframe types in flac's analysis;
  // -f lets each run replace s.ana.
  const auto subframe_types = [&](std::uint8_t word) {
    EXPECT_TRUE(write_flac(dir / "s.flac", 44100.0, codes, word, {}).has_value());
    return test::run_command(
               fmt::format("cd {} && flac -s -f --analyze s.flac && grep -o 'type=[A-Z]*' s.ana | sort -u",
                           quoted(dir.path())))
        .output;
  };
  EXPECT_NE(subframe_types(kWordCode16).find("type=FIXED"), std::string::npos);
  const std::string types24 = subframe_types(kWordCode24);
  EXPECT_EQ(types24.find("type=FIXED"), std::string::npos) << types24;
  EXPECT_NE(types24.find("type=LPC"), std::string::npos) << types24;
}

// A picture block body is limited by its 24-bit length: a larger cover is refused before anything is written.
TEST(FlacStream, PictureBlockLimitIsGuardedNotTruncated) {
  test::TempDir dir;
  const Codes codes = random_codes(1, 100, kWordCode16, 3);
  constexpr std::size_t kLargestBody = 16777215;
  // The 32 fixed bytes are eight four-byte fields: picture type, MIME length, description length,
  // width, height, depth, colour count and data length. With "image/png" added, the cover fills
  // the body to exactly 16777215.
  const std::size_t fixed = 32 + std::strlen("image/png");
  TrackTags tags;
  tags.cover = CoverImage{"image/png", Bytes(kLargestBody - fixed, 0x5A)};
  const fs::path fits = dir / "fits.flac";
  ASSERT_TRUE(write_audio_file(fits, Container::Flac, 44100.0, codes, kWordCode16, tags).has_value());
  const Bytes written = file_bytes(fits);
  ASSERT_GT(written.size(), 46u);
  // Offset 42 is past "fLaC" and STREAMINFO's 4-byte header and 34-byte body. 0x86 is the
  // last-block flag 0x80 with type 6, then the 24-bit length FF FF FF.
  EXPECT_EQ(Bytes(written.begin() + 42, written.begin() + 46), (Bytes{0x86, 0xFF, 0xFF, 0xFF}));
  const auto tested = test::run_command("flac -t -s " + quoted(fits));
  EXPECT_EQ(tested.exit_code, 0) << tested.output;

  // One byte more makes 16777216, which 24 bits cannot name.
  tags.cover->bytes.push_back(0x5A);
  const fs::path too_big = dir / "big.flac";
  // A file already at the path must still hold "old" afterward, showing the refusal comes before
  // any writing.
  test::write_bytes(too_big, {'o', 'l', 'd'});
  const auto refused = write_audio_file(too_big, Container::Flac, 44100.0, codes, kWordCode16, tags);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("cannot write {}: metadata block 6: 16777216 bytes is more than a metadata "
                                         "block can hold (16777215 bytes)",
                                         path_text(too_big)));
  EXPECT_EQ(file_bytes(too_big), bytes_of("old"));
}

TEST(FlacStream, InvalidBlockTypesAreRefused) {
  test::TempDir dir;
  const std::vector<FlacMetadataBlock> invalid = {{4, {}}, {127, {1}}};
  const auto refused = write_flac(dir / "x.flac", 44100.0, {{0}}, kWordCode16, invalid);
  ASSERT_FALSE(refused.has_value());
  // The refusal names the block by its type, 127.
  EXPECT_EQ(refused.error(), fmt::format("cannot write {}: metadata block 127: type 127 is not a valid block type",
                                         path_text(dir / "x.flac")));
  // A STREAMINFO block is refused whatever its 34 bytes hold, since the encoder writes that block
  // itself.
  const std::vector<FlacMetadataBlock> info = {{0, Bytes(34)}};
  EXPECT_EQ(write_flac(dir / "x.flac", 44100.0, {{0}}, kWordCode16, info).error(),
            fmt::format("cannot write {}: metadata block 0: STREAMINFO is written by the encoder alone",
                        path_text(dir / "x.flac")));
  // Neither refusal creates the file.
  EXPECT_FALSE(fs::exists(dir / "x.flac"));
}

// ---- tags in WAV and AIFF ----

// Every field, the title with blanks around it.
TrackTags release_tags() {
  TrackTags tags = test::full_tags();
  tags.title = " Song ";
  return tags;
}

TEST(TaggedFiles, ExiftoolReadsTheInfoAndAiffTextChunks) {
  test::TempDir dir;
  const Codes codes = random_codes(1, 1001, kWordCode24, 4);  // odd data: the tags follow a pad byte
  for (const Container container : {Container::Wav, Container::Aiff}) {
    const fs::path path = dir / ("t." + extension_of(container));
    ASSERT_TRUE(write_audio_file(path, container, 44100.0, codes, kWordCode24, release_tags()).has_value());
    // -G1 prefixes each tag with its group, RIFF or AIFF, and -s -s prints tag names instead of
    // descriptions.
    const auto read = test::run_command("exiftool -s -s -G1 -RIFF:all -AIFF:all " + quoted(path));
    ASSERT_EQ(read.exit_code, 0) << read.output;
    const std::vector<std::string> lines =
        container == Container::Wav
            ? std::vector<
                  std::string>{"[RIFF] Title: Song",
                               "[RIFF] Artist: Band",
                               "[RIFF] Product: Record",
                               "[RIFF] DateCreated: 2024",
                               "[RIFF] Genre: Pop",
                               "[RIFF] Comment: track: 3 of 12; label: Lbl; catalogue: CAT1; ISRC: GBAAA2400001"}
            : std::vector<std::string>{"[AIFF] Name: Song", "[AIFF] Author: Band",
                                       "[AIFF] Annotation: album: Record; track: 3 of 12; label: Lbl; catalogue: "
                                       "CAT1; ISRC: GBAAA2400001; year: 2024; genre: Pop"};
    for (const std::string& line : lines)
      EXPECT_NE(read.output.find(line + "\n"), std::string::npos) << line << "\n" << read.output;
    // The album artist is written nowhere in WAV or AIFF, and exiftool finds nothing to warn about
    // in the chunks.
    EXPECT_EQ(read.output.find("Various"), std::string::npos) << read.output;
    EXPECT_EQ(read.output.find("Warning"), std::string::npos) << read.output;
    auto decoded = decode_file(path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(codes_from_decoded(decoded->audio, 24), codes);
    EXPECT_EQ(codes_from_sox(path, 1, 24), codes);
  }
}

TEST(TaggedFiles, ChunksFollowThePadByteAndTheSizeCountsBoth) {
  test::TempDir dir;
  const Codes codes = {{1, 2, 3}};  // 9 bytes of 24-bit data
  TrackTags tags;
  tags.title = "Abcd";
  ASSERT_TRUE(write_audio_file(dir / "t.wav", Container::Wav, 44100.0, codes, kWordCode24, tags).has_value());
  ASSERT_TRUE(write_wav(dir / "plain.wav", Container::Wav, 44100.0, codes, kWordCode24).has_value());
  // The tagged WAV must be the plain one, then a pad byte after its odd length, then the INFO
  // chunk, with a RIFF size counting both.
  Bytes expected = file_bytes(dir / "plain.wav");
  ASSERT_EQ(expected.size() % 2, 1u);
  expected.push_back(0);
  const Bytes chunk = wav_info_chunk(tags);
  expected.insert(expected.end(), chunk.begin(), chunk.end());
  const std::uint32_t riff = static_cast<std::uint32_t>(expected.size() - 8);
  std::memcpy(expected.data() + 4, &riff, 4);  // little-endian host
  EXPECT_EQ(file_bytes(dir / "t.wav"), expected);

  ASSERT_TRUE(write_audio_file(dir / "t.aiff", Container::Aiff, 44100.0, codes, kWordCode24, tags).has_value());
  const Bytes aiff = file_bytes(dir / "t.aiff");
  const Bytes tail = bytes_of(
      "NAME\0\0\0\x04"
      "Abcd"s);
  ASSERT_GE(aiff.size(), tail.size());
  EXPECT_EQ(Bytes(aiff.end() - static_cast<std::ptrdiff_t>(tail.size()), aiff.end()), tail);
  // The FORM size fits in its last byte here: the file is 63 bytes, a pad and the 12-byte NAME
  // chunk, 76 in all, so it reads 0 0 0 68.
  EXPECT_EQ(Bytes(aiff.begin() + 4, aiff.begin() + 8), (Bytes{0, 0, 0, static_cast<std::uint8_t>(aiff.size() - 8)}));
}

TEST(TaggedFiles, BlankTagsAndCoverOnlyLeaveWavAndAiffAsWritten) {
  test::TempDir dir;
  const Codes codes = random_codes(2, 500, kWordCode16, 6);
  TrackTags blank;
  blank.title = "   ";
  blank.album_artist = "\t";
  TrackTags cover_only;
  cover_only.cover = CoverImage{"image/png", {1, 2, 3}};
  cover_only.album_artist = "Various";
  for (const Container container : kContainers) {
    const std::string ext = extension_of(container);
    ASSERT_TRUE(
        write_audio_file(dir / ("plain." + ext), container, 44100.0, codes, kWordCode16, std::nullopt).has_value());
    ASSERT_TRUE(write_audio_file(dir / ("blank." + ext), container, 44100.0, codes, kWordCode16, blank).has_value());
    ASSERT_TRUE(
        write_audio_file(dir / ("cover." + ext), container, 44100.0, codes, kWordCode16, cover_only).has_value());
    // Blank tags give the same bytes as no tags in every container.
    EXPECT_EQ(file_bytes(dir / ("blank." + ext)), file_bytes(dir / ("plain." + ext))) << ext;
    // FLAC writes the cover as a picture block, so only WAV and AIFF must match the plain file.
    if (container != Container::Flac) {
      EXPECT_EQ(file_bytes(dir / ("cover." + ext)), file_bytes(dir / ("plain." + ext))) << ext;
    }
  }
  // FLAC carries both the album artist and the cover; a cover alone makes a PICTURE block and no comments.
  const auto both = test::run_command("metaflac --list " + quoted(dir / "cover.flac"));
  EXPECT_NE(both.output.find("comment[0]: ALBUMARTIST=Various"), std::string::npos) << both.output;
  EXPECT_NE(both.output.find("type: 6 (PICTURE)"), std::string::npos) << both.output;
  cover_only.album_artist.reset();
  ASSERT_TRUE(
      write_audio_file(dir / "only.flac", Container::Flac, 44100.0, codes, kWordCode16, cover_only).has_value());
  const auto picture = test::run_command("metaflac --list " + quoted(dir / "only.flac"));
  EXPECT_NE(picture.output.find("type: 6 (PICTURE)"), std::string::npos) << picture.output;
  EXPECT_EQ(picture.output.find("VORBIS_COMMENT"), std::string::npos) << picture.output;
}

// Runs `write` with files limited to `limit_bytes`: writing past it fails with EFBIG, as a full disk would.
template <typename Write>
auto with_file_size_limit(rlim_t limit_bytes, Write write) {
  struct rlimit saved {};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going past the limit makes the write fail instead of ending the process.
  // Only the soft limit is lowered, and both limit and handler are restored after write returns.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = limit_bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto result = write();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  return result;
}

// ---- retag_file ----

TEST(RetagFile, RefusalsAndNothingToDo) {
  test::TempDir dir;
  const fs::path missing = dir / "missing.wav";
  // An empty chunk for a missing path succeeds, as there is nothing to add.
  EXPECT_TRUE(retag_file(missing, {}, false).has_value());
  const Bytes chunk = bytes_of("NAME\0\0\0\x02hi"s);
  // With a chunk, reading a missing path or a directory fails with the system's text.
  EXPECT_EQ(retag_file(missing, chunk, true).error(),
            fmt::format("cannot re-read {}: No such file or directory", path_text(missing)));
  EXPECT_EQ(retag_file(dir.path(), chunk, true).error(),
            fmt::format("cannot re-read {}: Is a directory", path_text(dir.path())));
  const fs::path small = dir / "small.aiff";
  test::write_bytes(small, std::vector<unsigned char>(11, 'x'));
  // Fewer than 12 bytes cannot hold a container's header.
  EXPECT_EQ(retag_file(small, chunk, true).error(),
            fmt::format("cannot tag {}: 11 bytes is not a container", path_text(small)));
  test::write_bytes(small, std::vector<unsigned char>(12, 'x'));
  ASSERT_TRUE(retag_file(small, chunk, true).has_value());
  // The chunk is appended, and with the flag true the size at offset 4 becomes the new length less
  // 8, 22 - 8 = 14, written big-endian.
  EXPECT_EQ(file_bytes(small), bytes_of("xxxx\0\0\0\x0Exxxx"
                                        "NAME\0\0\0\x02hi"s));
}

TEST(RetagFile, ReplacesTheFileWholeKeepingItsPermissions) {
  test::TempDir dir;
  const fs::path path = dir / "t.aiff";
  ASSERT_TRUE(write_aiff(path, 44100.0, {{1, 2, 3}}, kWordCode16).has_value());
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(retag_file(path, bytes_of("NAME\0\0\0\x02hi"s), true).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old
  // The mode bits 0640 carry over to the replacement, and no other file is left in the folder.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(RetagFile, ALinkStaysALinkToTheTaggedFile) {
  test::TempDir dir;
  const fs::path target = dir / "t.aiff";
  ASSERT_TRUE(write_aiff(target, 44100.0, {{1, 2}}, kWordCode16).has_value());
  const fs::path link = dir / "link.aiff";
  fs::create_symlink(target, link);
  ASSERT_TRUE(retag_file(link, bytes_of("NAME\0\0\0\x02hi"s), true).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  // The target grew by the 10-byte NAME chunk from 58 bytes (12 + 26 + 16 + 4), so the link was
  // followed, not replaced.
  EXPECT_EQ(file_bytes(target).size(), 58u + 10u);
}

// A write that fails half-way (here: the file size limit) leaves the untagged file whole and no sibling.
TEST(RetagFile, AFailedWriteLeavesTheOldFileWhole) {
  test::TempDir dir;
  const fs::path path = dir / "t.wav";
  ASSERT_TRUE(
      write_wav(path, Container::Wav, 44100.0, random_codes(2, 50000, kWordCode16, 7), kWordCode16).has_value());
  const Bytes untagged = file_bytes(path);

  // 50000 stereo 16-bit frames make a 200044-byte WAV, so rewriting it under a 100000-byte limit
  // fails part way.
  const auto refused =
      with_file_size_limit(100000, [&] { return retag_file(path, bytes_of("LIST\x04\0\0\0INFO"s), false); });

  ASSERT_FALSE(refused.has_value());
  // The error names the path given, and the old bytes with a lone file in the folder show no
  // partial copy remains.
  EXPECT_EQ(refused.error(), fmt::format("cannot write {}: File too large", path_text(path)));
  EXPECT_EQ(file_bytes(path), untagged);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// ---- where a file cannot be written ----

TEST(WriteFailures, AFileThatCannotGrowIsReportedNotWrittenAsSuccess) {
  test::TempDir dir;
  // 200000 stereo 24-bit frames are 1.2 MB, far past the 100000-byte limit, so each container's
  // write fails part way and must say so.
  const Codes codes = random_codes(2, 200000, kWordCode24, 8);
  for (const Container container : kContainers) {
    const fs::path path = dir / ("full." + extension_of(container));
    const auto refused =
        with_file_size_limit(100000, [&] { return write_wav(path, container, 44100.0, codes, kWordCode24); });
    ASSERT_FALSE(refused.has_value()) << extension_of(container);
    EXPECT_EQ(refused.error(), fmt::format("cannot write {}: File too large", path_text(path)));
  }
}

// ---- where a file cannot be created ----

TEST(CreateFailures, FolderMissingFolderAndFifoAreRefusedWithTheSystemsText) {
  test::TempDir dir;
  const Codes codes = {{0, 1}};
  for (const Container container : kContainers) {
    // A directory and a path under a missing folder are refused with the system's own text.
    EXPECT_EQ(write_wav(dir.path(), container, 44100.0, codes, kWordCode16).error(),
              fmt::format("cannot write {}: Is a directory", path_text(dir.path())));
    const fs::path nowhere = dir / "no" / "x.wav";
    EXPECT_EQ(write_wav(nowhere, container, 44100.0, codes, kWordCode16).error(),
              fmt::format("cannot write {}: No such file or directory", path_text(nowhere)));
  }
  const fs::path fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is refused as not a regular file.
  EXPECT_EQ(write_wav(fifo, Container::Wav, 44100.0, codes, kWordCode16).error(),
            fmt::format("cannot write {}: not a regular file", path_text(fifo)));
}

}  // namespace
}  // namespace morva

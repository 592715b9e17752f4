/*
 * Exercises the MP3 encoder and decoder behind LameMp3Codec: tone buffers are encoded, the stream
 * is checked both by ffprobe and by walking its frame headers, and decode_mp3 round-trips are
 * checked for exact lengths and alignment with the input. Failures are checked as worded
 * sentences: bad rates, channel counts, uneven channels, empty or junk bytes, and a lying
 * information frame. mp3_true_peak is compared with true_peak_dbtp of the decoded stream. The
 * codec object's members must give the same results as the free functions.
 */
#include "io/mp3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/analysis/truepeak.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Stereo gets two different tones (1000 Hz at 0.5 and 1500 Hz at 0.3) so the channels differ; any
// other count, including the three used by the refusals, repeats the one 1000 Hz sine.
AudioBuffer tone(double sample_rate, std::size_t channels, double seconds = 0.5) {
  if (channels == 2)
    return test::stereo(test::sine(1000.0, 0.5, sample_rate, seconds), test::sine(1500.0, 0.3, sample_rate, seconds),
                        sample_rate);
  return test::replicate(test::sine(1000.0, 0.5, sample_rate, seconds), sample_rate, channels);
}

// A failed encode is recorded as a non-fatal expectation and yields empty bytes, so the caller
// carries on and its own checks then fail on the empty stream.
Bytes encode_or_fail(const AudioBuffer& audio, std::uint32_t kbps = 320) {
  const auto mp3 = encode_mp3(LameMp3Codec(kbps), audio);
  EXPECT_TRUE(mp3) << mp3.error();
  return mp3 ? *mp3 : Bytes{};
}

// What ffprobe says of the stream.
std::map<std::string, std::string> ffprobe_stream(const Bytes& mp3) {
  test::TempDir dir;
  // ffprobe reads a file, so the bytes go to disk first.
  test::write_bytes(dir / "a.mp3", mp3);
  return test::ffprobe_stream(dir / "a.mp3");
}

// The MPEG-1 Layer III frame headers of a stream, walked one frame after the other from byte 0.
struct FrameWalk {
  std::size_t frames = 0;
  // Stays true only while every header's bit-rate index is 0x0E, the 320 kbps entry.
  bool all_320_kbps = true;
  bool all_same_mode = true;
  unsigned mode = 0;  // 0 stereo, 1 joint stereo, 3 mono
  // True only when the last step lands exactly on the stream's end: a header that fails the sync
  // test, or trailing bytes, leave it false.
  bool reached_end = false;
};

FrameWalk walk_frames(const Bytes& mp3, double sample_rate) {
  constexpr unsigned kBitRateIndex320 = 0x0E;
  FrameWalk walk;
  std::size_t at = 0;
  // 0xFF and a second byte that is 0xFA or 0xFB (the mask drops the protection bit) mark an MPEG-1
  // Layer III frame sync.
  while (at + 4 <= mp3.size() && mp3[at] == 0xFF && (mp3[at + 1] & 0xFE) == 0xFA) {
    // The bit-rate index is the top nibble of the third byte, padding its bit 1, and the channel
    // mode the top two bits of the fourth.
    const unsigned index = mp3[at + 2] >> 4;
    const unsigned padding = (mp3[at + 2] >> 1) & 1;
    const unsigned mode = mp3[at + 3] >> 6;
    if (walk.frames == 0) walk.mode = mode;
    walk.all_320_kbps = walk.all_320_kbps && index == kBitRateIndex320;
    walk.all_same_mode = walk.all_same_mode && mode == walk.mode;
    // The step assumes 320 kbps for every frame: at 44100 Hz, 144 × 320000 / 44100 = 1044.9,
    // truncated to 1044, plus one for a padded frame; at 48000 Hz exactly 960. A frame of another
    // size puts the next step off a header and ends the walk early.
    at += static_cast<std::size_t>(144.0 * 320000.0 / sample_rate) + padding;
    ++walk.frames;
  }
  walk.reached_end = at == mp3.size();
  return walk;
}

struct LayoutCase {
  double rate;
  std::size_t channels;
  unsigned mode;        // 1 joint stereo, 3 mono
  // Stereo side information is 32 bytes, so "Info" sits at 4 + 32 = 36; mono's is 17, giving 21.
  std::size_t info_at;  // "Info" after the 4-byte header and the side information (32 or 17 bytes)
};

TEST(EncodeMp3, Is320kConstantInItsLayoutWithLamesInfoFrameFirst) {
  // Stereo at 44.1 kHz is expected in joint stereo (mode 1), mono at 48 kHz in mono (mode 3).
  constexpr LayoutCase kCases[] = {{44100, 2, 1, 36}, {48000, 1, 3, 21}};
  for (const LayoutCase c : kCases) {
    const Bytes mp3 = encode_or_fail(tone(c.rate, c.channels));
    auto probe = ffprobe_stream(mp3);
    EXPECT_EQ(probe["codec_name"], "mp3");
    EXPECT_EQ(probe["bit_rate"], "320000");
    EXPECT_EQ(probe["sample_rate"], fmt::format("{}", c.rate));
    EXPECT_EQ(probe["channels"], fmt::format("{}", c.channels));

    const FrameWalk walk = walk_frames(mp3, c.rate);
    EXPECT_TRUE(walk.reached_end);
    EXPECT_TRUE(walk.all_320_kbps);
    EXPECT_TRUE(walk.all_same_mode);
    EXPECT_EQ(walk.mode, c.mode);
    // The information frame for a constant bit rate, with LAME's extension.
    const std::string first_frame(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(144 * 320000 / c.rate));
    EXPECT_EQ(first_frame.substr(c.info_at, 4), "Info");
    EXPECT_NE(first_frame.find("LAME"), std::string::npos);
  }
}

TEST(EncodeMp3, ReadsTheBitRateFromItsCodec) {
  // The bit rate comes from the codec's constructor, here 128 kbps.
  EXPECT_EQ(ffprobe_stream(encode_or_fail(tone(44100.0, 2), 128))["bit_rate"], "128000");
}

// The mpg123 program decodes what we wrote, gapless: exactly the encoded frames, in 16-bit samples.
TEST(EncodeMp3, Mpg123ReadsItWhole) {
  if (!test::have_program("mpg123")) GTEST_SKIP() << "mpg123 not installed";
  const AudioBuffer audio = tone(44100.0, 2, 0.3);
  test::TempDir dir;
  test::write_bytes(dir / "a.mp3", encode_or_fail(audio));
  // With -s, mpg123 writes raw 16-bit samples to standard output, redirected here into a file.
  const auto result = test::run_command(fmt::format("mpg123 -q -s {} > {}", test::shell_quote((dir / "a.mp3").string()),
                                                    test::shell_quote((dir / "a.raw").string())));
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // 0.3 s at 44100 Hz is 13230 frames; × 2 channels × 2 bytes = 52920 bytes, so any encoder delay
  // or padding left in the output would break equality.
  EXPECT_EQ(fs::file_size(dir / "a.raw"), audio.channels[0].size() * 2 * 2);
}

TEST(EncodeMp3, RateWithinOneHertzIsEncodedAtTheRateItMatched) {
  AudioBuffer audio = tone(44100.0, 2);
  // Half a hertz from 44100: the encoder takes the nearby carried rate, and the decoded length
  // still equals the input's.
  audio.sample_rate = 44099.5;
  const Bytes mp3 = encode_or_fail(audio);
  EXPECT_EQ(ffprobe_stream(mp3)["sample_rate"], "44100");
  const auto decoded = decode_mp3(mp3);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->sample_rate, 44100.0);
  EXPECT_EQ(decoded->channels[0].size(), audio.channels[0].size());
}

TEST(EncodeMp3, Refusals) {
  AudioBuffer high = tone(96000.0, 2, 0.01);
  // The message names 96000, with the fraction dropped.
  high.sample_rate = 96000.7;
  const auto rate = encode_mp3(LameMp3Codec(320), high);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error(),
            "cannot write MP3 at 96000 Hz: MPEG Layer III carries 32000, 44100 and 48000 Hz and nothing above. "
            "Exporting this master needs sample-rate conversion; deliver at 44.1 or 48 kHz with --rate");
  AudioBuffer negative = tone(44100.0, 2, 0.01);
  negative.sample_rate = -5.0;
  // A negative rate is named as 0 Hz.
  EXPECT_TRUE(encode_mp3(LameMp3Codec(320), negative).error().starts_with("cannot write MP3 at 0 Hz: "));

  const auto three = encode_mp3(LameMp3Codec(320), tone(44100.0, 3, 0.01));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "cannot write MP3 with 3 channels");
  const auto none = encode_mp3(LameMp3Codec(320), AudioBuffer{{}, 44100.0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot write MP3 with 0 channels");

  // 0.01 s at 44100 Hz is 441 frames; popping one leaves channel 1 with 440.
  AudioBuffer short_right = tone(44100.0, 2, 0.01);
  short_right.channels[1].pop_back();
  const auto uneven = encode_mp3(LameMp3Codec(320), short_right);
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error(), "cannot write MP3: channel 1 holds 440 frames, channel 0 441");
}

struct GaplessCase {
  double rate;
  std::size_t channels;
  std::size_t frames;
};

TEST(DecodeMp3, OwnStreamComesBackWithExactlyTheEncodedFrames) {
  // Lengths shorter than one MPEG frame, on and beside frame boundaries (1152), and a longer one.
  constexpr GaplessCase kCases[] = {{44100, 2, 1},     {44100, 2, 1151}, {44100, 1, 1152},   {48000, 2, 1153},
                                    {48000, 1, 12345}, {32000, 2, 4608}, {44100, 2, 100000}, {22050, 1, 5000}};
  for (const GaplessCase c : kCases) {
    const AudioBuffer audio =
        test::replicate(test::sine(1000.0, 0.5, c.rate, static_cast<double>(c.frames) / c.rate), c.rate, c.channels);
    ASSERT_EQ(audio.channels[0].size(), c.frames);
    const auto decoded = decode_mp3(encode_or_fail(audio));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, c.rate);
    ASSERT_EQ(decoded->channels.size(), c.channels);
    for (const auto& channel : decoded->channels) EXPECT_EQ(channel.size(), c.frames) << c.rate << ", " << c.frames;
  }
}

TEST(DecodeMp3, DecodedStreamLinesUpWithTheInput) {
  // With the encoder's delay removed the decoded tone sits on the input: the difference is coding noise only.
  const AudioBuffer audio = tone(44100.0, 2, 1.0);
  const auto decoded = decode_mp3(encode_or_fail(audio));
  ASSERT_TRUE(decoded) << decoded.error();
  for (std::size_t c = 0; c < 2; ++c) {
    double error = 0.0;
    double signal = 0.0;
    for (std::size_t i = 0; i < audio.channels[c].size(); ++i) {
      const double d = decoded->channels[c][i] - audio.channels[c][i];
      error += d * d;
      signal += audio.channels[c][i] * audio.channels[c][i];
    }
    // Error energy must sit at least 40 dB below signal energy; decoded audio shifted by the
    // encoder's delay would leave a tone-sized difference and fail.
    EXPECT_LT(10.0 * std::log10(error / signal), -40.0) << "channel " << c;
  }
}

TEST(DecodeMp3, NoBytesAndJunkAreWorded) {
  const auto empty = decode_mp3(Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "cannot decode MP3: no data");

  const std::string text = "this is a text file, not an MPEG audio stream, whatever its name says";
  const auto junk = decode_mp3(Bytes(text.begin(), text.end()));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "cannot read MP3: no audio track");

  // A lone frame header with no body: only the wording's opening is fixed.
  const auto header_only = decode_mp3(Bytes{0xFF, 0xFB, 0x90, 0x64});
  ASSERT_FALSE(header_only);
  EXPECT_TRUE(header_only.error().starts_with("cannot ")) << header_only.error();

  // Whatever random bytes give, it is a sentence or audio, never an empty success.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    Bytes bytes(3000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const auto decoded = decode_mp3(bytes);
    if (!decoded) {
      EXPECT_TRUE(decoded.error().starts_with("cannot ")) << decoded.error();
      continue;
    }
    ASSERT_FALSE(decoded->channels.empty());
    EXPECT_FALSE(decoded->channels[0].empty());
    for (const auto& channel : decoded->channels) EXPECT_EQ(channel.size(), decoded->channels[0].size());
  }
}

TEST(DecodeMp3, InformationFrameClaimingAHugeLengthIsNotTrusted) {
  Bytes mp3 = encode_or_fail(tone(44100.0, 2, 0.2));
  // The frame count after "Info" and its flags, big-endian: about 2.5 × 10^12 frames claimed.
  ASSERT_EQ(std::string(mp3.begin() + 36, mp3.begin() + 40), "Info");
  // Bytes 40–43 after "Info" hold the flags, 44–47 the frame count; filling them with 0x7F claims
  // an enormous length for a 0.2 s stream.
  for (std::size_t i = 44; i < 48; ++i) mp3[i] = 0x7F;
  const auto decoded = decode_mp3(mp3);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_GT(decoded->channels[0].size(), 0u);
  // The real stream holds 8820 frames, so a result under one second shows the claimed count was
  // not used to size the output.
  EXPECT_LT(decoded->channels[0].size(), 44100u);
}

TEST(DecodeMp3, CutStreamGivesWhatIsThere) {
  const Bytes mp3 = encode_or_fail(tone(44100.0, 2, 1.0));
  // Cutting the bytes in half leaves whole frames followed by a broken one; the decoder must
  // return the audio before the cut with both channels equally long.
  const Bytes half(mp3.begin(), mp3.begin() + static_cast<std::ptrdiff_t>(mp3.size() / 2));
  const auto decoded = decode_mp3(half);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_GT(decoded->channels[0].size(), 0u);
  EXPECT_LT(decoded->channels[0].size(), 44100u);
  EXPECT_EQ(decoded->channels[1].size(), decoded->channels[0].size());
}

TEST(Mp3TruePeak, IsTheTruePeakOfTheDecodedStream) {
  const AudioBuffer audio = tone(48000.0, 2);
  const Bytes mp3 = encode_or_fail(audio);
  const auto peak = mp3_true_peak(mp3);
  ASSERT_TRUE(peak) << peak.error();
  const auto decoded = decode_mp3(mp3);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*peak, true_peak_dbtp(decoded->channels, decoded->sample_rate));
  // The left channel's 0.5 amplitude is 20·log10(0.5) ≈ −6.02 dBTP; 0.2 dB allows for coding
  // noise.
  EXPECT_NEAR(*peak, 20.0 * std::log10(0.5), 0.2);
}

TEST(Mp3TruePeak, SilenceIsMinus200AndErrorsPassThrough) {
  // 0.1 s of mono zeros; −200 is the value given for a stream with no signal.
  const auto silent = mp3_true_peak(encode_or_fail(AudioBuffer{{std::vector<double>(4410, 0.0)}, 44100.0}));
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ(*silent, -200.0);
  const auto none = mp3_true_peak(Bytes{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cannot decode MP3: no data");
}

TEST(LameMp3Codec, OperationsAreTheFreeFunctions) {
  const LameMp3Codec lame(320);
  // Calls go through the Mp3Codec base reference, so the overrides, not the free functions, are
  // what is tested.
  const Mp3Codec& codec = lame;
  EXPECT_EQ(codec.bit_rate_kbps, 320u);
  const AudioBuffer audio = tone(44100.0, 2, 0.1);
  const auto mp3 = codec.encode(audio);
  ASSERT_TRUE(mp3) << mp3.error();
  EXPECT_EQ(*mp3, encode_or_fail(audio));
  const auto decoded = codec.decode(*mp3);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->channels, decode_mp3(*mp3)->channels);
  EXPECT_EQ(*codec.true_peak(*mp3), *mp3_true_peak(*mp3));
}

#ifdef MORVA_BUILD_DIR
// A short stream of each layout for the MP3 decoding fuzzer to start from: <build>/fuzz-seeds/mp3_decode/.
TEST(FuzzSeeds, WriteSmallMp3Streams) {
  // Each seed is 0.05 s: stereo 44.1 kHz, mono 48 kHz and mono 22.05 kHz, one per layout the
  // decoder meets.
  const fs::path folder = fs::path(MORVA_BUILD_DIR) / "fuzz-seeds" / "mp3_decode";
  fs::create_directories(folder);
  test::write_bytes(folder / "stereo44.mp3", encode_or_fail(tone(44100.0, 2, 0.05)));
  test::write_bytes(folder / "mono48.mp3", encode_or_fail(tone(48000.0, 1, 0.05)));
  test::write_bytes(folder / "mono22.mp3", encode_or_fail(tone(22050.0, 1, 0.05)));
  EXPECT_TRUE(fs::exists(folder / "stereo44.mp3"));
}
#endif

}  // namespace
}  // namespace morva

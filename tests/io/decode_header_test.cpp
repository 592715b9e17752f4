// What a file's header declares, read without its audio: the frames never more than the file's bytes hold,
// and a FLAC stream without a stated length estimated from its size.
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

// One second of white noise at 96 kHz, 24-bit stereo, as sox encodes it: hardly smaller than as PCM.
Bytes flac_second(const test::TempDir& dir) {
  const fs::path flac = dir / "made.flac";
  const auto r = test::run_command(
      fmt::format("sox -D -n -r 96000 -c 2 -b 24 {} synth 1 whitenoise gain -6", test::shell_quote(flac.string())));
  if (r.exit_code != 0) throw std::runtime_error(r.output);
  return test::read_bytes(flac);
}

// STREAMINFO's 36-bit total sits in the low bits of bytes 21 to 25, after "fLaC" and the block's header.
void set_flac_total_frames(Bytes& flac, std::uint64_t frames) {
  flac[21] = static_cast<unsigned char>((flac[21] & 0xF0) | ((frames >> 32) & 0x0F));
  for (int k = 0; k < 4; ++k) flac[22 + k] = static_cast<unsigned char>(frames >> (24 - 8 * k));
}

struct HeaderCase {
  std::string file;
  Bytes bytes;
  std::uint64_t frames;
  std::uint64_t channels;
  double sample_rate;
  bool length_stated;
};

TEST(AudioHeader, FramesAreWhatTheHeaderDeclaresUpToWhatTheFileHolds) {
  test::TempDir dir;
  const Bytes flac = flac_second(dir);
  Bytes hours = flac;
  // Two hours at 96 kHz: far more than a megabyte's frames could ever decode to as PCM, but a FLAC frame of
  // a constant holds 65535 frames in a few bytes, so the stream might hold them.
  constexpr std::uint64_t kTwoHours = 2 * 3600 * 96000;
  set_flac_total_frames(hours, kTwoHours);
  Bytes unstated = flac;
  set_flac_total_frames(unstated, 0);
  // A data chunk declaring four gigabytes over 1000 frames of 24-bit stereo.
  const Bytes lying = test::wav_bytes(
      {.channels = 2, .sample_rate = 96000, .bits = 24, .data_size = 4'000'000'000u, .data = Bytes(6000, 0)});
  const std::uint64_t most_flac_frames = flac.size() / (8 + 2) * 65535;
  const std::uint64_t estimated = flac.size() * 2 / 6;
  const HeaderCase cases[] = {
      {"honest.wav", test::wav_bytes({.channels = 3, .sample_rate = 48000, .data = Bytes(3 * 2 * 500, 0)}), 500, 3,
       48000.0, true},
      {"lying.wav", lying, 1000, 2, 96000.0, true},
      {"more than declared.aiff",
       test::aiff_bytes({.channels = 1, .frames = 10, .sample_rate = 22050.0, .data = Bytes(2 * 40, 0)}), 40, 1,
       22050.0, true},
      {"stated.flac", flac, 96000, 2, 96000.0, true},
      {"hours.flac", hours, std::min(kTwoHours, most_flac_frames), 2, 96000.0, true},
      {"unstated.flac", unstated, std::min(estimated, most_flac_frames), 2, 96000.0, false},
  };
  for (const HeaderCase& c : cases) {
    const fs::path path = dir / c.file;
    test::write_bytes(path, c.bytes);
    const auto header = read_audio_header(path);
    ASSERT_TRUE(header.has_value()) << c.file << ": " << header.error();
    EXPECT_EQ(header->frames, c.frames) << c.file;
    EXPECT_EQ(header->channels, c.channels) << c.file;
    EXPECT_EQ(header->sample_rate, c.sample_rate) << c.file;
    EXPECT_EQ(header->length_stated, c.length_stated) << c.file;
  }
  // The two hours are within what the stream could hold: its length counts as declared.
  EXPECT_EQ(std::min(kTwoHours, most_flac_frames), kTwoHours);
}

TEST(AudioHeader, AHeaderTheReadsRefuseGetsTheirSentence) {
  test::TempDir dir;
  test::write_bytes(dir / "song.mp3", Bytes(100, 0));
  test::write_bytes(dir / "words.wav", Bytes(40, 'a'));
  test::write_bytes(dir / "none.wav", test::wav_bytes({.channels = 0, .data = Bytes(8, 0)}));
  for (const char* file : {"song.mp3", "words.wav", "none.wav"}) {
    const fs::path path = dir / file;
    const auto header = read_audio_header(path);
    const auto read = decode_file(path);
    ASSERT_FALSE(header.has_value()) << file;
    ASSERT_FALSE(read.has_value()) << file;
    EXPECT_EQ(header.error(), read.error()) << file;
  }
}

}  // namespace
}  // namespace morva

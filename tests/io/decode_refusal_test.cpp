// Every refusal of the readers, each from a small fixture, with its sentence to the letter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A zeroed buffer of frames × frame_bytes bytes: 10 frames of 4 bytes give 40 bytes of silence.
Bytes silence_frames(std::size_t frames, std::size_t frame_bytes) { return Bytes(frames * frame_bytes, 0); }

// Each frame is four bytes, so wav16(100) carries 400 bytes of data. The cases that cut it count
// 44 header bytes before the data, as in 44 + 50 * 4 for fifty whole frames.
Bytes wav16(std::size_t frames) { return test::wav_bytes({.data = silence_frames(frames, 4)}); }

// Makes a real FLAC file with sox at test time, so the FLAC cases need sox on the path. It is one
// second of a 440 Hz sine at 44100 Hz in stereo, which is where the 44100 frames in the FLAC
// sentences come from.
Bytes flac_file(const test::TempDir& dir, const std::string& sox_options = "-b 16") {
  const fs::path wav = dir / "source.wav";
  const fs::path flac = dir / "source.flac";
  // The null input with the synth effect generates the tone, and sox_options sets the sample size
  // of the written file.
  const auto r = test::run_command(fmt::format("sox -D -n -r 44100 -c 2 {} {} synth 1 sine 440 gain -6", sox_options,
                                               test::shell_quote(flac.string())));
  // A failed sox run throws with sox's own output, so the case fails at fixture time rather than
  // with a misleading refusal sentence.
  if (r.exit_code != 0) throw std::runtime_error(r.output);
  (void)wav;
  return test::read_bytes(flac);
}

// STREAMINFO sits right after "fLaC" and its 4-byte block header.
void set_flac_total_frames(Bytes& flac, std::uint64_t frames) {
  // STREAMINFO starts at byte 8, and its 36-bit total-sample count begins in the low nibble of
  // byte 21. The high nibble belongs to the bits-per-sample field, so it is kept; bits 32–35 of
  // the count go into the low nibble.
  flac[21] = static_cast<unsigned char>((flac[21] & 0xF0) | ((frames >> 32) & 0x0F));
  // Bytes 22 to 25 take the low 32 bits of the count, most significant first. A count of 0 clears
  // all 36 bits, which STREAMINFO uses to mean the length is unknown.
  for (int k = 0; k < 4; ++k) flac[22 + k] = static_cast<unsigned char>(frames >> (24 - 8 * k));
}

// Takes the bytes by value and returns them resized to keep, so cut(wav16(10), 30) keeps only the
// first 30 bytes, inside the header.
Bytes cut(Bytes bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

// One fixture and its expected refusal. The name becomes the gtest test name, so it must be unique
// and made only of letters, digits and underscores. The file name's extension is part of the case,
// because several sentences depend on it.
struct RefusalCase {
  std::string name;
  std::string file;
  // Writes the fixture at the path (nothing for a missing file).
  std::function<void(const fs::path&, const test::TempDir&)> make;
  // When set, the test reads the frames [first, second) through decode_region; when empty, it
  // reads the whole file with decode_file.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> region;
  // The sentence; {p} stands for the path, {n} for any decimal number and {*} for any text.
  std::string sentence;
};

// Test listings show the case by its name rather than its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Wraps a byte builder as a make function. The builder runs only when the test writes the fixture,
// not when the case list is built.
auto bytes_of(std::function<Bytes()> build) {
  return [build](const fs::path& path, const test::TempDir&) { test::write_bytes(path, build()); };
}
// Each use makes a fresh sox FLAC in that test's own directory, applies the change to the bytes,
// and writes the result at the case's path.
auto flac_with(std::function<void(Bytes&)> change) {
  return [change](const fs::path& path, const test::TempDir& dir) {
    Bytes flac = flac_file(dir);
    change(flac);
    test::write_bytes(path, flac);
  };
}

// Twenty bytes of plain text, with no RIFF, FORM or fLaC magic at the start.
const Bytes kText = {'h', 'e', 'l', 'l', 'o', ',', ' ', 't', 'h', 'i',
                     's', ' ', 'i', 's', ' ', 't', 'e', 'x', 't', '\n'};
// An MPEG-1 layer III frame header, then filler.
Bytes mp3_bytes() {
  Bytes b = {0xFF, 0xFB, 0x90, 0x64};
  b.resize(2000, 0x55);
  return b;
}

std::vector<RefusalCase> refusal_cases() {
  // Writes nothing, so the path does not exist when it is read; the missing-file cases and the
  // empty-region case rely on this.
  const auto none = [](const fs::path&, const test::TempDir&) {};
  // In EmptyRegionBeforeExtension, song.mp3 is never written, yet the expected sentence is about
  // the empty region [7, 7). That shows the region is refused before the extension or the file
  // itself is examined.
  return {
      {"EmptyRegionBeforeExtension", "song.mp3", none, std::pair{7ull, 7ull},
       "cannot read {p}: an empty region [7, 7)"},
      {"Mp3Extension",
       "song.mp3",
       bytes_of(mp3_bytes),
       {},
       "cannot read {p}: `mp3` is not a format morva reads (WAV, AIFF, AIFF-C, FLAC)"},
      {"NoExtension",
       "song",
       bytes_of([] { return wav16(10); }),
       {},
       "cannot read {p}: `` is not a format morva reads (WAV, AIFF, AIFF-C, FLAC)"},
      {"MissingWav", "missing.wav", none, {}, "cannot read {p}: No such file or directory"},
      {"MissingFlac", "missing.flac", none, {}, "cannot read {p}: No such file or directory"},
      {"DirectoryNamedWav",
       "folder.wav",
       [](const fs::path& p, const test::TempDir&) { fs::create_directory(p); },
       {},
       "cannot read {p}: Is a directory"},
      {"FifoNamedWav",
       "pipe.wav",
       [](const fs::path& p, const test::TempDir&) { ::mkfifo(p.c_str(), 0600); },
       {},
       "cannot read {p}: not a regular file"},
      {"EmptyWav", "empty.wav", bytes_of([] { return Bytes{}; }), {}, "cannot read {p}: no RIFF tag found"},
      {"TextAsWav", "notes.wav", bytes_of([] { return kText; }), {}, "cannot read {p}: no RIFF tag found"},
      {"Mp3RenamedWav", "song.wav", bytes_of(mp3_bytes), {}, "cannot read {p}: no RIFF tag found"},
      {"RiffNotWave",
       "movie.wav",
       bytes_of([] { return Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}; }),
       {},
       "cannot read {p}: no WAVE tag found"},
      {"WavHeaderCut",
       "cut.wav",
       bytes_of([] { return cut(wav16(10), 30); }),
       {},
       "cannot read {p}: unexpected end of file in the header"},
      {"WavZeroChannels",
       "zero.wav",
       bytes_of([] { return test::wav_bytes({.channels = 0, .block_align = 4}); }),
       {},
       "{p} declares zero channels"},
      {"WavRateZero",
       "rate.wav",
       bytes_of([] { return test::wav_bytes({.sample_rate = 0, .data = Bytes(40)}); }),
       {},
       "cannot read {p}: sample rate unknown"},
      {"WavAdpcm",
       "adpcm.wav",
       bytes_of([] { return test::wav_bytes({.format_tag = 2, .bits = 4, .block_align = 2}); }),
       {},
       "cannot read {p}: unsupported WAV format tag 0x0002"},
      {"WavValidBitsBeyondContainer",
       "ext.wav",
       bytes_of([] { return test::wav_bytes({.format_tag = 0xFFFE, .bits = 24, .valid_bits = 28}); }),
       {},
       "cannot read {p}: ill-formed fmt chunk: 28 valid bits in a 24-bit container"},
      {"WavDataCut",
       "cut.wav",
       bytes_of([] { return cut(wav16(100), 44 + 50 * 4 + 2); }),
       {},
       "cannot decode {p}: unexpected end of file in the audio data"},
      {"WavRegionAtLength", "short.wav", bytes_of([] { return wav16(100); }), std::pair{100ull, 200ull},
       "cannot read {p} from frame 100: it holds 100 frames"},
      {"WavRegionCut", "cut.wav", bytes_of([] { return cut(wav16(100), 44 + 50 * 4); }), std::pair{10ull, 90ull},
       "cannot read 80 frames [10, 90) of {p}: the audio is not all there (truncated?)"},
      {"Aiff8Bit",
       "eight.aiff",
       bytes_of([] { return test::aiff_bytes({.frames = 10, .sample_size = 8, .data = Bytes(20, 1)}); }),
       {},
       "cannot decode {p}: sample format is not 16/24/32-bit integer or 32/64-bit float"},
      {"AiffZeroChannels",
       "zero.aif",
       bytes_of([] { return test::aiff_bytes({.channels = 0, .frames = 10}); }),
       {},
       "{p} declares zero channels"},
      {"AiffRateBelowOneHertz",
       "slow.aiff",
       bytes_of([] { return test::aiff_bytes({.frames = 10, .sample_rate = 0.5, .data = Bytes(40)}); }),
       {},
       "cannot read {p}: sample rate unknown"},
      {"AiffCut",
       "cut.aiff",
       bytes_of([] { return test::aiff_bytes({.frames = 100, .data = Bytes(60 * 4)}); }),
       {},
       "cannot read {p} whole: 60 of the 100 frames it declares are present (truncated?)"},
      {"AiffRegionAtLength", "short.aifc",
       bytes_of([] { return test::aiff_bytes({.aifc = true, .frames = 100, .data = Bytes(400)}); }),
       std::pair{100ull, 101ull}, "cannot read {p} from frame 100: it holds 100 frames"},
      {"AiffRegionCut", "cut.aiff", bytes_of([] { return test::aiff_bytes({.frames = 100, .data = Bytes(60 * 4)}); }),
       std::pair{50ull, 80ull}, "cannot read 30 frames [50, 80) of {p}: the audio is not all there (truncated?)"},
      {"AifcUlaw",
       "law.aifc",
       bytes_of(
           [] { return test::aiff_bytes({.aifc = true, .compression = "ulaw", .frames = 10, .data = Bytes(20)}); }),
       {},
       "cannot decode {p}: unsupported AIFF-C compression `ulaw`"},
      {"TextAsAiff",
       "notes.aiff",
       bytes_of([] { return kText; }),
       {},
       "cannot read {p}: no suitable format reader found for its content"},
      {"EmptyFlac",
       "empty.flac",
       bytes_of([] { return Bytes{}; }),
       {},
       "cannot read {p}: no suitable format reader found for its content"},
      {"WavRenamedFlac",
       "song.flac",
       bytes_of([] { return wav16(10); }),
       {},
       "cannot read {p}: no suitable format reader found for its content"},
      {"FlacMagicOnly",
       "stub.flac",
       bytes_of([] {
         // Only the four magic bytes, with no metadata block after them, so the header ends early.
         return Bytes{'f', 'L', 'a', 'C'};
       }),
       {},
       "cannot read {p}: unexpected end of file in the header"},
      {"FlacCut",
       "cut.flac",
       flac_with([](Bytes& f) { f.resize(f.size() / 2); }),
       {},
       "cannot read {p} whole: {n} of the 44100 frames it declares are present (truncated?)"},
      {"FlacRegionCut", "cut.flac", flac_with([](Bytes& f) { f.resize(f.size() / 2); }), std::pair{1000ull, 44100ull},
       "cannot read 43100 frames [1000, 44100) of {p}: the audio is not all there (truncated?)"},
      {"FlacRegionAtLength", "short.flac", flac_with([](Bytes&) {}), std::pair{44100ull, 50000ull},
       "cannot read {p} from frame 44100: it holds 44100 frames"},
      {"FlacNoLengthRegionPastEnd", "open.flac", flac_with([](Bytes& f) { set_flac_total_frames(f, 0); }),
       std::pair{40000ull, 50000ull},
       "cannot read 10000 frames [40000, 50000) of {p}: the audio is not all there (truncated?)"},
      {"FlacCorruptFrame",
       "bad.flac",
       flac_with([](Bytes& f) { f[f.size() / 2] ^= 0x5A; }),
       {},
       "cannot decode {p}: {*}"},
      {"FlacFrameCrc",
       "crc.flac",
       flac_with([](Bytes& f) { f.back() ^= 0xFF; }),
       {},
       "cannot decode {p}: a FLAC frame fails its CRC check"},
      {"FlacRateZero",
       "rate.flac",
       flac_with([](Bytes& f) {
         // Bytes 18, 19 and the high nibble of byte 20 hold STREAMINFO's 20-bit sample rate; all
         // three are cleared so the rate reads as zero.
         f[18] = 0;
         f[19] = 0;
         // The low nibble of byte 20 holds the channel count and the first bit of the sample size,
         // so it is left unchanged.
         f[20] &= 0x0F;
       }),
       {},
       "cannot read {p}: sample rate unknown"},
      {"FlacChannelsChanged",
       "mono.flac",
       flac_with([](Bytes& f) { f[20] &= static_cast<unsigned char>(~0x0E); }),
       {},
       "cannot decode {p}: channel count changed mid-stream"},
  };
}

// Parameterised over RefusalCase, with no setup shared between cases.
class DecodeRefusal : public testing::TestWithParam<RefusalCase> {};

// Puts a backslash before each ECMAScript special character so the literal text matches only
// itself; "$&" in the replacement inserts the matched character. For example, "a.b" becomes
// "a\.b".
std::string escape_regex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST_P(DecodeRefusal, SaysWhyInOneSentence) {
  const RefusalCase& c = GetParam();
  test::TempDir dir;
  const fs::path path = dir / c.file;
  // Creates the fixture at the path; for the missing-file cases this writes nothing.
  c.make(path, dir);
  // The region form passes both bounds through unchanged, so empty or out-of-range regions reach
  // the decoder as given.
  const auto result = c.region ? decode_region(path, c.region->first, c.region->second) : decode_file(path);
  // ASSERT stops the test here on an unexpected success, before error() is called on a value that
  // holds no error.
  ASSERT_FALSE(result) << "decoded " << result->audio.channels.size() << " channels";
  std::string expected = c.sentence;
  // Only the first {p} is replaced, and each sentence uses it exactly once. The path goes in
  // before escaping, so its dots and other special characters are escaped along with the rest of
  // the sentence.
  expected.replace(expected.find("{p}"), 3, path.string());
  // A sentence with no placeholders must match the error exactly, character for character.
  if (expected.find("{n}") == std::string::npos && expected.find("{*}") == std::string::npos) {
    EXPECT_EQ(result.error(), expected);
  } else {
    std::string pattern = escape_regex(expected);
    // After escaping, {n} appears as the five characters \{n\}, and each occurrence becomes
    // [0-9]+.
    for (auto at = pattern.find(R"(\{n\})"); at != std::string::npos; at = pattern.find(R"(\{n\})"))
      pattern.replace(at, 5, "[0-9]+");
    // Likewise, {*} appears as the six characters \{\*\} and becomes .+, so it needs at least one
    // character. regex_match then requires the whole error to fit the pattern.
    for (auto at = pattern.find(R"(\{\*\})"); at != std::string::npos; at = pattern.find(R"(\{\*\})"))
      pattern.replace(at, 6, ".+");
    EXPECT_TRUE(std::regex_match(result.error(), std::regex(pattern))) << result.error();
  }
}

// Each test is listed under its case name instead of a numeric index.
INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeRefusal, testing::ValuesIn(refusal_cases()),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morva

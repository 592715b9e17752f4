/*
 * Tests the engine's file probe, its extension lookup and its sorting of reader errors into short
 * phrases. Each probe case writes chosen head bytes under a chosen name in a temporary folder,
 * then checks either the container the probe accepts or its refusal words and detail. Byte
 * builders make the WAV, AIFF, FLAC, MP3 and ID3-prefixed heads. The read-error tests pass real
 * decoder failures, and ones from files made by ffmpeg or sox, through read_error_words, so those
 * tools must be on the path.
 */
#include "app/engine/probe.hpp"
#include "app/engine/tracks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Forty zero bytes of sample data are enough for a well-formed WAV head; the probe only looks at
// the start.
Bytes wav_content() { return test::wav_bytes({.data = Bytes(40, 0)}); }
Bytes aiff_content() { return test::aiff_bytes({.frames = 10, .data = Bytes(40, 0)}); }
// The four-byte FLAC mark followed by a few bytes of a metadata block header.
Bytes flac_content() { return {'f', 'L', 'a', 'C', 0, 0, 0, 34, 1, 2, 3, 4, 5, 6}; }
// Fourteen bytes so that the shown head (twelve bytes, see SizeOffsetAndHeadAsText) is filled from
// the frame alone.
Bytes mp3_content() { return {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// An ID3v2 tag of syncsafe size 1000 (07 68), with or without a footer, then the given head.
Bytes id3_then(const Bytes& head, bool footer) {
  // Syncsafe bytes carry seven bits each, so 0x07 and 0x68 give 7·128 + 104 = 1000.
  Bytes b = {'I', 'D', '3', 4, 0, static_cast<unsigned char>(footer ? 0x10 : 0), 0, 0, 0x07, 0x68};
  // Ten header bytes plus the 1000-byte tag body give 1010; a footer adds another ten, giving
  // 1020, and the head is appended right after.
  b.resize(footer ? 1020 : 1010, 0);
  b.insert(b.end(), head.begin(), head.end());
  return b;
}

// One probe case: a set accepted means the probe must succeed with that container, and words is
// then unused.
struct ProbeCase {
  std::string name;
  std::string file;
  Bytes bytes;
  std::optional<Container> accepted;
  std::string words;  // when refused
};

// Test listings show the case by its name rather than its bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public testing::TestWithParam<ProbeCase> {};

// The name and the content are written separately, so each case checks that the probe judges by
// content while the name only decides whether that content is allowed.
TEST_P(Probe, ContentAgainstName) {
  const ProbeCase& c = GetParam();
  test::TempDir dir;
  const fs::path path = dir / c.file;
  test::write_bytes(path, c.bytes);
  const auto result = probe_file(path);
  if (c.accepted) {
    // The streamed words are only built when the assertion fails, that is, when the result holds
    // an error.
    ASSERT_TRUE(result) << result.error().words;
    EXPECT_EQ(*result, *c.accepted);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().words, c.words);
  }
}

// The last argument names each generated test after its case, so every name must be unique and
// usable as a test name.
INSTANTIATE_TEST_SUITE_P(
    Heads, Probe,
    testing::Values(
        ProbeCase{"WavAsWav", "a.wav", wav_content(), Container::Wav, ""},
        ProbeCase{"WavAsAiff", "a.aiff", wav_content(), {}, "a WAV file with a .aiff name — rename it .wav"},
        ProbeCase{"FlacAsAiff", "a.aiff", flac_content(), Container::Flac, ""},
        ProbeCase{"AiffAsWav", "a.wav", aiff_content(), {}, "an AIFF file with a .wav name — rename it .aiff"},
        ProbeCase{"AiffAsCapitalAifc", "a.AIFC", aiff_content(), Container::Aiff, ""},
        ProbeCase{"FlacWithoutExtension",
                  "song",
                  flac_content(),
                  {},
                  "a FLAC file with no ending to its name — rename it .flac"},
        ProbeCase{"FlacWithTrailingDot",
                  "song.",
                  flac_content(),
                  {},
                  "a FLAC file with no ending to its name — rename it .flac"},
        ProbeCase{"FlacAsMp3", "a.Mp3", flac_content(), {}, "a FLAC file with a .Mp3 name — rename it .flac"},
        ProbeCase{"Mp3AsWav", "a.wav", mp3_content(), {}, "an MP3 file: Brindlow reads WAV, AIFF and FLAC"},
        ProbeCase{"Mp3BehindId3",
                  "a.flac",
                  id3_then(mp3_content(), false),
                  {},
                  "an MP3 file: Brindlow reads WAV, AIFF and FLAC"},
        ProbeCase{"Mp3BehindId3WithFooter",
                  "a.mp3",
                  id3_then(mp3_content(), true),
                  {},
                  "an MP3 file: Brindlow reads WAV, AIFF and FLAC"},
        ProbeCase{"Id3WithBadSizeIsNotSkipped",
                  "a.wav",
                  [] {
                    // The tag wraps a WAV head, so the case would pass if the probe skipped the
                    // tag anyway.
                    Bytes b = id3_then(wav_content(), false);
                    // A syncsafe byte with its top bit set is not a valid size, so the tag is not
                    // skipped and the head at byte 0 is read as plain ID3 bytes.
                    b[8] = 0x87;
                    return b;
                  }(),
                  {},
                  "not an audio file"},
        ProbeCase{"ShortRiff", "a.wav", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, {}, "not an audio file"},
        ProbeCase{"FourByteFlac", "a.flac", Bytes{'f', 'L', 'a', 'C'}, Container::Flac, ""},
        ProbeCase{"ThreeBytes", "a.flac", Bytes{'f', 'L', 'a'}, {}, "not an audio file"},
        ProbeCase{
            "RiffAvi", "a.wav", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, {}, "not an audio file"},
        ProbeCase{
            "FormOther", "a.aiff", Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 0, '8', 'S', 'V', 'X'}, {}, "not an audio file"},
        ProbeCase{"MpegBadBitRate", "a.wav", Bytes{0xFF, 0xFB, 0xF0, 0x00}, {}, "not an audio file"},
        ProbeCase{"MpegReservedVersion", "a.wav", Bytes{0xFF, 0xE9, 0x90, 0x00}, {}, "not an audio file"},
        ProbeCase{"MpegReservedLayer", "a.wav", Bytes{0xFF, 0xF9, 0x90, 0x00}, {}, "not an audio file"},
        ProbeCase{"Text", "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, {}, "not an audio file"},
        ProbeCase{"Empty", "a.wav", Bytes{}, {}, "the file is empty"}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// The detail gives the file size, where the judged head starts once a tag is skipped, and that
// head as text with non-printable bytes shown as dots.
TEST(ProbeDetail, SizeOffsetAndHeadAsText) {
  test::TempDir dir;
  test::write_bytes(dir / "a.wav", id3_then(mp3_content(), false));
  // 1010 bytes of tag plus the 14-byte frame make 1024. Of the head bytes FF FB 90 64, only 0x64
  // prints, as d, and twelve bytes are shown in all.
  EXPECT_EQ(probe_file(dir / "a.wav").error().detail, "1024 bytes; at byte 1010: «...d........»");
  test::write_bytes(dir / "b.mp3", mp3_content());
  EXPECT_EQ(probe_file(dir / "b.mp3").error().detail, "14 bytes; at byte 0: «...d........»");
  test::write_bytes(dir / "e.wav", {});
  // An empty file has no head, so its detail is the size alone.
  EXPECT_EQ(probe_file(dir / "e.wav").error().detail, "0 bytes");
}

// A folder and a missing file are both refused before any head is read, each with its own detail.
TEST(ProbeDetail, FoldersMissingFilesAndPipes) {
  test::TempDir dir;
  fs::create_directory(dir / "folder.wav");
  const auto folder = probe_file(dir / "folder.wav");
  EXPECT_EQ(folder.error().words, "the file could not be read");
  EXPECT_EQ(folder.error().detail, "not a file");
  EXPECT_EQ(probe_file(dir / "missing.wav").error().detail, "cannot open: No such file or directory");
  // Opening a FIFO for reading would wait for a writer: the probe must answer at once.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  EXPECT_EQ(probe_file(dir / "pipe.wav").error().detail, "not a file");
}

// A WAV written to a pipe keeps placeholders for its sizes; its head is a WAV's like any other.
TEST(ProbeDetail, WavWrittenToAPipeIsAccepted) {
  // Piping through cat makes the output unseekable, so ffmpeg cannot go back to fill in the sizes.
  test::TempDir dir;
  const fs::path path = dir / "piped.wav";
  const auto r = test::run_command(fmt::format(
      "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=0.5 -ac 2 -c:a pcm_s24le -f wav - | cat > {}",
      test::shell_quote(path.string())));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const Bytes bytes = test::read_bytes(path);
  // Bytes 4 to 8 are the RIFF size, left as all ones.
  ASSERT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(probe_file(path), Container::Wav);
  const auto decoded = decode_file(path);
  ASSERT_TRUE(decoded) << decoded.error();
  // Half a second at 44100 Hz is 22050 frames, so the whole signal decodes despite the placeholder
  // sizes.
  EXPECT_EQ(count_frames(decoded->audio), 22050u);
}

// The list's order is part of what is checked, and the lookup ignores the case of the extension.
TEST(Extensions, ReadableListAndLookup) {
  EXPECT_EQ(std::vector<std::string_view>(audio_extensions().begin(), audio_extensions().end()),
            (std::vector<std::string_view>{"wav", "aif", "aiff", "aifc", "flac"}));
  EXPECT_EQ(container_for_extension("x/a.WAV"), std::vector<Container>{Container::Wav});
  // A .flac name allows both AIFF and FLAC content, which matches FlacAsAiff being accepted.
  EXPECT_EQ(container_for_extension("x/a.Flac"), (std::vector<Container>{Container::Aiff, Container::Flac}));
  EXPECT_EQ(container_for_extension("x/a.mp3"), std::nullopt);
  EXPECT_EQ(container_for_extension("x/a"), std::nullopt);
  // A byte that is not UTF-8 inside the extension matches none of the listed endings.
  EXPECT_FALSE(has_audio_extension("x/a.w\xffv"));
  EXPECT_TRUE(has_audio_extension("x/a.aif"));
}

// Each path is chosen so that its own words would be sorted wrongly if the path were not cut from
// the sentence first.
TEST(ReadErrorWords, PhrasesAfterThePathIsRemoved) {
  const fs::path path = "/music/unsupported ill-formed.flac";
  const std::string shown = path.string();
  EXPECT_EQ(
      read_error_words(
          fmt::format("cannot read {} whole: 3 of the 9 frames it declares are present (truncated?)", shown), path),
      "the file is damaged or cut short");
  EXPECT_EQ(read_error_words(fmt::format("cannot decode {}: channel count changed mid-stream", shown), path),
            "the file could not be read");
  EXPECT_EQ(
      read_error_words(
          fmt::format("cannot read {}: `mp3` is not a format morva reads (WAV, AIFF, AIFF-C, FLAC)", shown), path),
      "not an audio file");
  // The last two show that the matching ignores letter case.
  EXPECT_EQ(read_error_words("cannot read x: Buffer Underrun", "x"), "the file is damaged or cut short");
  EXPECT_EQ(read_error_words("cannot read x: NOT A WAVE FILE", "x"), "not an audio file");
}

// A file read again after its analysis and found changed is readable: the words say what to do instead.
TEST(ReadErrorWords, AFileChangedSinceItsAnalysisIsToBeMadeAgain) {
  // The path itself holds the words of a different group.
  const fs::path path = "/music/could not be read.wav";
  const std::string again = "the file changed since it was analysed: remove it and add it again";
  EXPECT_EQ(read_error_words(changed_source_sentence(path), path), again);
  EXPECT_EQ(read_error_words(fmt::format("{} changed shape since it was analysed: 1 ch at 44100 Hz, was 2 ch at "
                                         "44100 Hz",
                                         path.string()),
                             path),
            again);
  // Only the engine's sentence counts, not a file named like it.
  const fs::path named = "/music/changed since it was analysed.wav";
  EXPECT_EQ(read_error_words(fmt::format("cannot read {}: Permission denied", named.string()), named),
            "the file could not be read");
}

// The readers' own sentences land in the group each was worded for.
TEST(ReadErrorWords, EveryReaderFailureLandsInItsGroup) {
  // The FLAC is made by sox, so each damage below starts from a real, decodable stream.
  test::TempDir dir;
  const auto make_flac = [&](double seconds) {
    const fs::path f = dir / "gen.flac";
    test::run_command(
        fmt::format("sox -D -n -r 44100 -c 2 -b 16 {} synth {} sine 440", test::shell_quote(f.string()), seconds));
    return test::read_bytes(f);
  };
  Bytes flac = make_flac(1.0);
  // Half the stream ends inside a frame, which counts as cut short.
  Bytes cut_flac(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(flac.size() / 2));
  Bytes bad_crc = flac;
  // FLAC frames end with a CRC-16, so flipping the last byte breaks the final frame's check.
  bad_crc.back() ^= 0xFF;
  Bytes bad_md5 = flac;
  bad_md5[30] ^= 0x01;  // inside STREAMINFO's MD5 signature
  const Bytes wav = wav_content();
  Bytes cut_wav = test::wav_bytes({.data = Bytes(400, 0)});
  // The header declares 400 data bytes, but only 200 bytes of the whole file remain.
  cut_wav.resize(200);
  struct Case {
    std::string file;
    Bytes bytes;
    std::string words;
  };
  // Each entry's words are the group its decoder failure must land in, from cut short, through not
  // audio, to could not be read.
  const std::vector<Case> cases = {
      {"cut.flac", cut_flac, "the file is damaged or cut short"},
      {"cut.wav", cut_wav, "the file is damaged or cut short"},
      {"head.wav", Bytes(wav.begin(), wav.begin() + 20), "the file is damaged or cut short"},
      {"stub.flac", Bytes{'f', 'L', 'a', 'C'}, "the file is damaged or cut short"},
      {"cut.aiff", test::aiff_bytes({.frames = 100, .data = Bytes(40)}), "the file is damaged or cut short"},
      {"text.wav", Bytes{'h', 'i', '\n'}, "not an audio file"},
      {"avi.wav", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "not an audio file"},
      {"text.flac", Bytes{'h', 'i', '\n'}, "not an audio file"},
      {"adpcm.wav", test::wav_bytes({.format_tag = 2, .bits = 4, .block_align = 2}), "not an audio file"},
      {"ulaw.aifc", test::aiff_bytes({.aifc = true, .compression = "ulaw"}), "not an audio file"},
      {"song.mp3", mp3_content(), "not an audio file"},
      {"crc.flac", bad_crc, "the file could not be read"},
      {"md5.flac", bad_md5, "the file could not be read"},
      {"eight.aiff", test::aiff_bytes({.frames = 2, .sample_size = 8, .data = Bytes(4)}), "the file could not be read"},
      {"rate.wav", test::wav_bytes({.sample_rate = 0}), "the file could not be read"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.file;
    test::write_bytes(path, c.bytes);
    const auto decoded = decode_file(path);
    // The file name is printed on failure so the case can be found.
    ASSERT_FALSE(decoded) << c.file;
    EXPECT_EQ(read_error_words(decoded.error(), path), c.words) << decoded.error();
  }
  // Decoding a folder fails before any reader runs, and that failure must land in the general
  // group.
  fs::create_directory(dir / "folder.wav");
  EXPECT_EQ(read_error_words(decode_file(dir / "folder.wav").error(), dir / "folder.wav"),
            "the file could not be read");
}

}  // namespace
}  // namespace morva

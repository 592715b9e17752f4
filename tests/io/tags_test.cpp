// Tag builders byte for byte, and an independent reader (mutagen) of the ID3v2.4 tag.
#include "io/tags.hpp"

#include <gtest/gtest.h>

#include <string>

#include "io/mp3.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"
#include "support/tags.hpp"

namespace morva {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

// Expected bytes written as a string literal with its zeros kept ("..."s).
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

using test::full_tags;
using test::small_png;

// Text fields count only when they hold something besides white space, but the track and the cover
// count whenever they are set: a track of {0, 0} or a default CoverImage makes the tags non-empty.
TEST(TagsAreEmpty, BlankTextsCountAsAbsentButATrackOrCoverDoesNot) {
  TrackTags tags;
  EXPECT_TRUE(tags_are_empty(tags));
  tags.title = "   ";
  tags.genre = "\t\n";
  tags.isrc = "";
  EXPECT_TRUE(tags_are_empty(tags));
  TrackTags numbered = tags;
  numbered.track = TrackNumber{0, 0};
  EXPECT_FALSE(tags_are_empty(numbered));
  TrackTags covered = tags;
  covered.cover = CoverImage{};
  EXPECT_FALSE(tags_are_empty(covered));
  // The album artist alone is enough, though the summary never shows it.
  tags.album_artist = "x";
  EXPECT_FALSE(tags_are_empty(tags));
}

// The summary joins album (only when the flag is true), track as "N of M", label, catalogue and
// ISRC. With no part left it gives nullopt rather than an empty string, so an album alone with the
// flag false gives nullopt.
TEST(TagSummary, PartsInOrderJoinedBySemicolons) {
  const TrackTags tags = full_tags();
  EXPECT_EQ(tag_summary_lines(tags, true),
            "album: Record; track: 3 of 12; label: Lbl; catalogue: CAT1; ISRC: GBAAA2400001");
  EXPECT_EQ(tag_summary_lines(tags, false), "track: 3 of 12; label: Lbl; catalogue: CAT1; ISRC: GBAAA2400001");
  TrackTags only_album;
  only_album.album = "Record";
  EXPECT_EQ(tag_summary_lines(only_album, true), "album: Record");
  EXPECT_EQ(tag_summary_lines(only_album, false), std::nullopt);
  EXPECT_EQ(tag_summary_lines(TrackTags{}, true), std::nullopt);
}

// Each length is a 32-bit little-endian count: 5 for the vendor, 0x0B for eleven comments, then
// each comment's bytes, e.g. 0x0A for "TITLE=Song". Track 3 of 12 becomes two comments,
// TRACKNUMBER and TRACKTOTAL.
TEST(VorbisComments, VendorMorvaAndTheCommentsInOrder) {
  EXPECT_EQ(vorbis_comments(full_tags()), bytes_of("\x05\0\0\0MORVA\x0B\0\0\0"
                                                   "\x0A\0\0\0TITLE=Song"
                                                   "\x0B\0\0\0ARTIST=Band"
                                                   "\x0C\0\0\0ALBUM=Record"
                                                   "\x13\0\0\0ALBUMARTIST=Various"
                                                   "\x09\0\0\0DATE=2024"
                                                   "\x09\0\0\0GENRE=Pop"
                                                   "\x09\0\0\0LABEL=Lbl"
                                                   "\x12\0\0\0CATALOGNUMBER=CAT1"
                                                   "\x0D\0\0\0TRACKNUMBER=3"
                                                   "\x0D\0\0\0TRACKTOTAL=12"
                                                   "\x11\0\0\0ISRC=GBAAA2400001"s));
}

// With no comment the block is dropped whole, vendor string included, rather than written with
// zero comments.
TEST(VorbisComments, NoCommentGivesNoBytes) {
  TrackTags tags;
  tags.cover = small_png();
  tags.title = " ";
  EXPECT_TRUE(vorbis_comments(tags).empty());
}

// Every field is 32-bit big-endian: picture type 3 (front cover), MIME length 9 and its text, then
// 20 zero bytes for the description length, width, height, depth and colour count, then the data
// length 4 and the image.
TEST(FlacPicture, FrontCoverWithMimeAndNoDimensions) {
  EXPECT_EQ(flac_picture_block(small_png()), bytes_of("\0\0\0\x03\0\0\0\x09image/png"
                                                      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                                                      "\0\0\0\x04\x89PNG"s));
}

TEST(FlacMetadataBlocks, CommentsThenPictureEachOnlyWherePresent) {
  const auto both = flac_metadata_blocks(full_tags());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].type, 4);
  EXPECT_EQ(both[0].body, vorbis_comments(full_tags()));
  EXPECT_EQ(both[1].type, 6);
  EXPECT_EQ(both[1].body, flac_picture_block(small_png()));

  TrackTags cover_only;
  cover_only.cover = small_png();
  const auto picture = flac_metadata_blocks(cover_only);
  ASSERT_EQ(picture.size(), 1u);
  EXPECT_EQ(picture[0].type, 6);

  TrackTags title_only;
  title_only.title = "Song";
  const auto comments = flac_metadata_blocks(title_only);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].type, 4);
  EXPECT_TRUE(flac_metadata_blocks(TrackTags{}).empty());
}

// Each frame is a four-letter id, a syncsafe body size, two flag bytes and a body opening with
// encoding 3 (UTF-8). TXXX holds a NUL-ended description, then the value. APIC holds MIME, NUL,
// picture type 3, an empty NUL-ended description and the image: 16 bytes here.
TEST(Id3v2Tag, HeaderAndFramesByteForByte) {
  TrackTags tags;
  tags.title = "Song";
  tags.track = TrackNumber{3, 12};
  tags.catalogue = "C1";
  tags.cover = CoverImage{"image/jpeg", {0xFF, 0xD8}};
  // Frames: TIT2 (15 bytes), TRCK (15), TXXX (27), APIC (26): 83 bytes = 0x53.
  EXPECT_EQ(id3v2_tag(tags), bytes_of("ID3\x04\0\0\0\0\0\x53"
                                      "TIT2\0\0\0\x05\0\0\x03Song"
                                      "TRCK\0\0\0\x05\0\0\x03"
                                      "3/12"
                                      "TXXX\0\0\0\x11\0\0\x03"
                                      "CATALOGNUMBER\0C1"
                                      "APIC\0\0\0\x10\0\0\x03image/jpeg\0\x03\0\xFF\xD8"s));
}

// Syncsafe sizes keep seven bits a byte. The body of 200 is 1 × 128 + 72, giving 00 00 01 48 at
// offset 14, past the header and the frame id. The tag size 210 is 1 × 128 + 82, giving 00 00 01
// 52.
TEST(Id3v2Tag, FrameSizesAreSyncsafe) {
  TrackTags tags;
  tags.title = std::string(199, 'a');  // a body of 200 bytes with the encoding byte
  const Bytes tag = id3v2_tag(tags);
  ASSERT_GE(tag.size(), 18u);
  EXPECT_EQ(Bytes(tag.begin() + 14, tag.begin() + 18), (Bytes{0x00, 0x00, 0x01, 0x48}));
  EXPECT_EQ(Bytes(tag.begin() + 6, tag.begin() + 10), (Bytes{0x00, 0x00, 0x01, 0x52}));  // 210 bytes of frames
}

TEST(Id3v2Tag, EmptyTagsGiveNoBytesAndTagMp3CopiesTheStream) {
  TrackTags blank;
  blank.title = "  ";
  EXPECT_TRUE(id3v2_tag(blank).empty());
  const Bytes mp3 = {0xFF, 0xFB, 0x90, 0x00};
  EXPECT_EQ(tag_mp3(mp3, blank), mp3);
  TrackTags titled;
  titled.title = "Song";
  Bytes expected = id3v2_tag(titled);
  expected.insert(expected.end(), mp3.begin(), mp3.end());
  EXPECT_EQ(tag_mp3(mp3, titled), expected);
}

// An INFO sub-chunk's size counts its text and terminating NUL. The LIST size counts "INFO" and
// each sub-chunk with its pad: 4 + 8 + 5 + 1 = 18.
TEST(WavInfoChunk, SubChunksPaddedToEvenSizes) {
  TrackTags four;
  four.title = "Abcd";
  // INAM of size 5 and one pad byte: 14 bytes.
  EXPECT_EQ(wav_info_chunk(four), bytes_of("LIST\x12\0\0\0INFOINAM\x05\0\0\0"
                                           "Abcd\0\0"s));
  // Five letters and the NUL make an even 6, so no pad follows, and the LIST size is again 4 + 8 +
  // 6 = 18.
  TrackTags five;
  five.title = "Abcde";
  EXPECT_EQ(wav_info_chunk(five), bytes_of("LIST\x12\0\0\0INFOINAM\x06\0\0\0"
                                           "Abcde\0"s));
}

// The album goes to IPRD, so ICMT holds the summary without it: 63 characters and a NUL, an even
// 64. LIST size 0x92 = 146 is 4 for INFO plus 14, 14, 16, 14, 12 and 72.
TEST(WavInfoChunk, EveryFieldWithTheSummaryWithoutTheAlbum) {
  TrackTags tags = full_tags();
  const Bytes chunk = wav_info_chunk(tags);
  const Bytes expected = bytes_of(
      "LIST\x92\0\0\0INFO"
      "INAM\x05\0\0\0Song\0\0"
      "IART\x05\0\0\0"
      "Band\0\0"
      "IPRD\x07\0\0\0Record\0\0"
      "ICRD\x05\0\0\0"
      "2024\0\0"
      "IGNR\x04\0\0\0Pop\0"
      "ICMT\x40\0\0\0track: 3 of 12; label: Lbl; catalogue: CAT1; ISRC: GBAAA2400001\0"s);
  EXPECT_EQ(chunk, expected);
  // Neither the album artist nor the cover goes into WAV.
  const std::string text(chunk.begin(), chunk.end());
  EXPECT_EQ(text.find("Various"), std::string::npos);
  EXPECT_EQ(text.find("PNG"), std::string::npos);
}

// AIFF sizes are big-endian and count the text alone, with no NUL; odd text gets a pad byte
// outside its size. ANNO is the summary with the album, then year and genre. The album artist and
// the cover have no chunk here.
TEST(AiffTextChunks, NameAuthAndAnnotationWithYearAndGenreLast) {
  const Bytes chunks = aiff_text_chunks(full_tags());
  const std::string anno =
      "album: Record; track: 3 of 12; label: Lbl; catalogue: CAT1; ISRC: GBAAA2400001; year: 2024; genre: Pop";
  ASSERT_EQ(anno.size(), 102u);
  EXPECT_EQ(chunks, bytes_of("NAME\0\0\0\x04Song"
                             "AUTH\0\0\0\x04"
                             "Band"
                             "ANNO\0\0\0\x66"s +
                             anno));
  TrackTags five;
  five.title = "Abcde";
  EXPECT_EQ(aiff_text_chunks(five), bytes_of("NAME\0\0\0\x05"
                                             "Abcde\0"s));
  TrackTags cover_only;
  cover_only.cover = small_png();
  cover_only.album_artist = "Various";
  EXPECT_TRUE(aiff_text_chunks(cover_only).empty());
  EXPECT_TRUE(wav_info_chunk(cover_only).empty());
}

TEST(Trimming, UnicodeWhiteSpaceIsCutFromBothEndsInEveryContainer) {
  TrackTags tags;
  // A no-break space, an ideographic space and a line separator around the title; a zero-width space is
  // not white space and stays.
  tags.title = " \u00A0\u3000Song\u2028\t";
  tags.artist = "\u200BBand";
  EXPECT_EQ(vorbis_comments(tags), bytes_of("\x05\0\0\0MORVA\x02\0\0\0\x0A\0\0\0TITLE=Song"
                                            "\x0E\0\0\0ARTIST=\u200BBand"s));
  const Bytes aiff = aiff_text_chunks(tags);
  EXPECT_EQ(Bytes(aiff.begin(), aiff.begin() + 12), bytes_of("NAME\0\0\0\x04Song"s));
  const Bytes wav = wav_info_chunk(tags);
  // Offset 12 skips "LIST", its size and "INFO"; INAM's size 5 is the trimmed "Song" plus its NUL.
  EXPECT_EQ(Bytes(wav.begin() + 12, wav.begin() + 22), bytes_of("INAM\x05\0\0\0So"s));
  const Bytes id3 = id3v2_tag(tags);
  // Offset 10 skips the ID3v2 header; the body of 5 is the encoding byte and "Song".
  EXPECT_EQ(Bytes(id3.begin() + 10, id3.begin() + 25), bytes_of("TIT2\0\0\0\x05\0\0\x03Song"s));
}

// The type is matched without regard to case, and "jpeg" and "jpg" both give "jpg". The refusal
// quotes the type lowercased but untrimmed, and a leading space alone is enough to refuse it.
TEST(CoverExtension, PngAndJpegInAnyCaseOthersRefused) {
  EXPECT_EQ(cover_extension("IMAGE/PNG"), "png");
  EXPECT_EQ(cover_extension("image/jpeg"), "jpg");
  EXPECT_EQ(cover_extension("Image/JPG"), "jpg");
  EXPECT_EQ(cover_extension("image/gif").error(),
            "image/gif is not an image type this can write beside the audio; use JPEG or PNG");
  EXPECT_EQ(cover_extension(" image/png").error(),
            " image/png is not an image type this can write beside the audio; use JPEG or PNG");
  EXPECT_EQ(cover_extension("IMAGE/WEBP").error(),
            "image/webp is not an image type this can write beside the audio; use JPEG or PNG");
}

// mutagen reads the tag in front of a real MP3 stream as ID3v2.4 with every frame we wrote.
TEST(Id3v2Tag, MutagenReadsEveryFrame) {
  const LameMp3Codec codec(320);
  auto mp3 = codec.encode(test::replicate(test::sine(440.0, 0.5, 44100.0, 0.5), 44100.0, 2));
  ASSERT_TRUE(mp3.has_value()) << mp3.error();
  TrackTags tags = full_tags();
  // A title beyond ASCII checks that the text frames carry UTF-8 that mutagen reads back.
  tags.title = "Sœur ☃";
  test::TempDir dir;
  test::write_bytes(dir / "t.mp3", tag_mp3(*mp3, tags));
  const auto result = test::run_python(R"(
import sys
from mutagen.mp3 import MP3
audio = MP3(sys.argv[1])
tag = audio.tags
print("version", ".".join(str(v) for v in tag.version))
for frame in tag.values():
    if frame.FrameID == "APIC":
        print("APIC", frame.mime, int(frame.type), repr(frame.desc), frame.data.hex())
    elif frame.FrameID == "TXXX":
        print("TXXX", frame.desc, frame.text[0])
    else:
        print(frame.FrameID, int(frame.encoding), str(frame.text[0]))
print("seconds", round(audio.info.length, 1))
)",
                                       {(dir / "t.mp3").string()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // Each line is sought with its newline, so text that only begins a longer line does not match.
  // "seconds 0.5" shows the stream behind the tag still reads at its full length.
  for (const char* line : {"version 2.4.0", "TIT2 3 Sœur ☃", "TPE1 3 Band", "TALB 3 Record", "TPE2 3 Various",
                           "TDRC 3 2024", "TCON 3 Pop", "TPUB 3 Lbl", "TRCK 3 3/12", "TSRC 3 GBAAA2400001",
                           "TXXX CATALOGNUMBER CAT1", "APIC image/png 3 '' 89504e47", "seconds 0.5"})
    EXPECT_NE(result.output.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << result.output;
}

}  // namespace
}  // namespace morva

#pragma once
// A track's release metadata and the tag bytes of each container made from it: Vorbis comments and a
// picture block for FLAC, an ID3v2.4 tag for MP3, a LIST/INFO chunk for WAV, NAME/AUTH/ANNO chunks for
// AIFF; and the extension of the cover file written beside the audio. Pure byte work: nothing is read or
// written here.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// The two picture types a cover can have.
inline constexpr std::string_view kJpegMime = "image/jpeg";
inline constexpr std::string_view kPngMime = "image/png";

struct CoverImage {
  std::string mime;                 // as stored, e.g. "image/jpeg"
  std::vector<std::uint8_t> bytes;  // the image file's bytes
};

struct TrackNumber {
  std::uint32_t number = 0;
  std::uint32_t total = 0;
};

// Every field is optional and an absent one is written nowhere. Texts are trimmed of Unicode white space
// before use; a text that is empty once trimmed counts as absent.
struct TrackTags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::string> year;
  std::optional<std::string> genre;
  std::optional<std::string> label;
  std::optional<std::string> catalogue;
  std::optional<std::string> isrc;
  std::optional<CoverImage> cover;
  std::optional<TrackNumber> track;
};

// One FLAC metadata block for the writer: its type (4 a Vorbis comment, 6 a picture) and its body.
struct FlacMetadataBlock {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
};

inline constexpr std::uint8_t kFlacVorbisCommentType = 4;
inline constexpr std::uint8_t kFlacPictureType = 6;

// No text holds anything once trimmed, and there is neither a track number nor a cover: such tags are
// treated as no tags at all.
bool tags_are_empty(const TrackTags& tags);

// "album: {}" (with_album only), "track: {} of {}", "label: {}", "catalogue: {}", "ISRC: {}", those present,
// joined with "; "; none when nothing is present.
std::optional<std::string> tag_summary_lines(const TrackTags& tags, bool with_album);

// The body of a VORBIS_COMMENT block with the vendor "MORVA"; no bytes when there is no comment.
std::vector<std::uint8_t> vorbis_comments(const TrackTags& tags);
// The body of a PICTURE block: a front cover with its MIME text, no description and no dimensions.
std::vector<std::uint8_t> flac_picture_block(const CoverImage& cover);
// The Vorbis comment block when it has comments, then the picture block when there is a cover.
std::vector<FlacMetadataBlock> flac_metadata_blocks(const TrackTags& tags);

// A whole ID3v2.4 tag of UTF-8 text frames, TXXX for the catalogue number and APIC for the cover; no bytes
// for empty tags.
std::vector<std::uint8_t> id3v2_tag(const TrackTags& tags);
// The ID3v2 tag followed by the MP3 bytes.
std::vector<std::uint8_t> tag_mp3(std::span<const std::uint8_t> mp3, const TrackTags& tags);

// A whole LIST/INFO chunk (INAM, IART, IPRD, ICRD, IGNR, ICMT); no bytes when none is present.
std::vector<std::uint8_t> wav_info_chunk(const TrackTags& tags);
// NAME, AUTH and ANNO chunks, those present; no bytes when none is.
std::vector<std::uint8_t> aiff_text_chunks(const TrackTags& tags);

// "png" or "jpg" for a PNG or JPEG MIME text in any ASCII letter case, else the refusal sentence.
std::expected<std::string, std::string> cover_extension(std::string_view mime);

}  // namespace morva

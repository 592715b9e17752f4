/*
 * Builds each container's tag bytes from one TrackTags: a FLAC Vorbis comment and picture block,
 * an ID3v2.4 tag placed before MP3 bytes, a RIFF LIST/INFO chunk for WAV and AIFF text chunks.
 * Every text field passes through present(), which trims Unicode white space and drops what is
 * left empty, so white-space-only values count as absent everywhere. kTextFields gives each
 * field's key per container. each_present walks that table twice, before and after the track
 * number, so ISRC always follows the track number. Fields a container has no key for reach it
 * through the joined summary text instead.
 */
#include "io/tags.hpp"

#include <array>

#include <fmt/format.h>

#include "io/bytes.hpp"
#include "io/formats.hpp"

namespace morva {
namespace {

using detail::ByteList;

// The characters with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Writes the one-, two- or three-byte UTF-8 form, which covers every entry of kWhiteSpace; for
// example 0x00A0 gives 0xC2 0xA0 and 0x3000 gives 0xE3 0x80 0x80.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Built once, on first use; initialising a function-local static is thread-safe, so concurrent
// first calls are fine.
const std::array<std::string, kWhiteSpace.size()>& white_space_encodings() {
  static const auto encodings = [] {
    std::array<std::string, kWhiteSpace.size()> all;
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = utf8(kWhiteSpace[i]);
    return all;
  }();
  return encodings;
}

// A lead byte never continues another character, so a whole encoding found at either end of the text is a
// whole character there, even in text that is not valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
  const auto& spaces = white_space_encodings();
  // Passes repeat until one removes nothing, so mixed runs such as tab, no-break space, space are
  // stripped whatever their order; empty text ends the loop at once.
  for (bool cut = true; cut && !text.empty();) {
    cut = false;
    for (const std::string& space : spaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        cut = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        cut = true;
      }
    }
  }
  return text;
}

// The trimmed text when it holds anything.
std::optional<std::string_view> present(const std::optional<std::string>& text) {
  // The returned view points into `*text`, so it is valid only while the TrackTags string lives
  // and is unchanged.
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string join(const std::vector<std::string>& parts) {
  // Parts are separated by "; "; an empty list gives an empty string.
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += "; ";
    joined += part;
  }
  return joined;
}

std::vector<std::string> summary_parts(const TrackTags& tags, bool with_album) {
  // Order is album, track, label, catalogue, ISRC, e.g. "album: X; track: 3 of 12". WAV passes
  // with_album false because its INFO already carries the album as IPRD.
  std::vector<std::string> parts;
  if (const auto album = present(tags.album); album && with_album) parts.push_back(fmt::format("album: {}", *album));
  if (tags.track) parts.push_back(fmt::format("track: {} of {}", tags.track->number, tags.track->total));
  if (const auto label = present(tags.label)) parts.push_back(fmt::format("label: {}", *label));
  if (const auto catalogue = present(tags.catalogue)) parts.push_back(fmt::format("catalogue: {}", *catalogue));
  if (const auto isrc = present(tags.isrc)) parts.push_back(fmt::format("ISRC: {}", *isrc));
  return parts;
}

// Sizes of ID3v2: 28 bits, seven to a byte, most significant first.
void append_syncsafe(ByteList& out, std::uint32_t size) {
  // Example: 300 = 2×128 + 44 is written as 0x00 0x00 0x02 0x2C, so no byte has its top bit set.
  for (const int shift : {21, 14, 7, 0}) out.push_back(static_cast<std::uint8_t>(size >> shift & 0x7F));
}

constexpr std::string_view kVendor = "MORVA";
constexpr std::uint32_t kFrontCover = 3;  // picture type of FLAC PICTURE and ID3 APIC
// The text-encoding byte ID3v2.4 uses for UTF-8, and the tag's major version 4.
constexpr std::uint8_t kId3Utf8 = 0x03;
constexpr std::uint8_t kId3Version = 0x04;

// Frame layout: four-character id, syncsafe body size (the 10-byte header not counted), then two
// zero flag bytes.
void append_id3_frame(ByteList& tag, std::string_view id, const ByteList& body) {
  detail::append_text(tag, id);
  append_syncsafe(tag, static_cast<std::uint32_t>(body.size()));
  tag.push_back(0x00);
  tag.push_back(0x00);
  tag.insert(tag.end(), body.begin(), body.end());
}

void append_id3_text_frame(ByteList& tag, std::string_view id, std::string_view text) {
  // Body is the encoding byte followed by the text, with no terminator.
  ByteList body{kId3Utf8};
  detail::append_text(body, text);
  append_id3_frame(tag, id, body);
}

// A RIFF INFO sub-chunk: the text with its terminator, padded to an even length.
void append_info_text(ByteList& out, std::string_view id, std::string_view text) {
  // Size counts the terminator but not the pad: "Song" gives size 5 and occupies 6 bytes after the
  // header.
  const auto size = static_cast<std::uint32_t>(text.size() + 1);
  detail::append_text(out, id);
  detail::append_le32(out, size);
  detail::append_text(out, text);
  out.push_back(0x00);
  if (size % 2 != 0) out.push_back(0x00);
}

// An AIFF text chunk: the text without terminator, padded to an even length.
void append_aiff_text(ByteList& out, std::string_view id, std::string_view text) {
  // Size is the text alone: "Abc" gives size 3 and one pad byte, "Song" size 4 and none.
  detail::append_text(out, id);
  detail::append_be32(out, static_cast<std::uint32_t>(text.size()));
  detail::append_text(out, text);
  if (text.size() % 2 != 0) out.push_back(0x00);
}

// Where each text field goes in each container's tags, in the order the containers list them; an empty
// key leaves the field out of that container's texts.
struct TextField {
  // Member pointer selecting which TrackTags text this row describes.
  std::optional<std::string> TrackTags::*field;
  std::string_view vorbis, id3, info;
  // Rows marked true are emitted after the track number.
  bool after_track_number = false;
};

constexpr std::array<TextField, 9> kTextFields{{
    {&TrackTags::title, "TITLE", "TIT2", "INAM"},
    {&TrackTags::artist, "ARTIST", "TPE1", "IART"},
    {&TrackTags::album, "ALBUM", "TALB", "IPRD"},
    {&TrackTags::album_artist, "ALBUMARTIST", "TPE2", ""},
    {&TrackTags::year, "DATE", "TDRC", "ICRD"},
    {&TrackTags::genre, "GENRE", "TCON", "IGNR"},
    {&TrackTags::label, "LABEL", "TPUB", ""},
    {&TrackTags::catalogue, "CATALOGNUMBER", "", ""},  // ID3 files it in a user text frame of its own
    {&TrackTags::isrc, "ISRC", "TSRC", "", true},
}};

// Hands `add` the key and the trimmed value of every present field that the container keys with `key`,
// those before the track number or those after it, in the table's order.
template <typename Add>
void each_present(const TrackTags& tags, std::string_view TextField::*key, bool after_track_number, Add add) {
  for (const TextField& row : kTextFields) {
    // `key` picks the container column; a row whose key there is empty is skipped.
    if (row.after_track_number != after_track_number || (row.*key).empty()) continue;
    if (const auto value = present(tags.*row.field)) add(row.*key, *value);
  }
}

}  // namespace

bool tags_are_empty(const TrackTags& tags) {
  // A track number or cover alone is enough to make the tags non-empty.
  for (const auto* text : {&tags.title, &tags.artist, &tags.album, &tags.album_artist, &tags.year, &tags.genre,
                           &tags.label, &tags.catalogue, &tags.isrc})
    if (present(*text)) return false;
  return !tags.track && !tags.cover;
}

std::optional<std::string> tag_summary_lines(const TrackTags& tags, bool with_album) {
  const std::vector<std::string> parts = summary_parts(tags, with_album);
  // None when no part is present, so callers can leave out the comment field entirely.
  if (parts.empty()) return std::nullopt;
  return join(parts);
}

std::vector<std::uint8_t> vorbis_comments(const TrackTags& tags) {
  std::vector<std::string> comments;
  const auto add = [&](std::string_view key, std::string_view value) {
    comments.push_back(fmt::format("{}={}", key, value));
  };
  // Comment order: the table's fields, then TRACKNUMBER and TRACKTOTAL, then ISRC.
  each_present(tags, &TextField::vorbis, false, add);
  if (tags.track) {
    comments.push_back(fmt::format("TRACKNUMBER={}", tags.track->number));
    comments.push_back(fmt::format("TRACKTOTAL={}", tags.track->total));
  }
  each_present(tags, &TextField::vorbis, true, add);
  // No comments means no block at all, not one carrying only the vendor.
  if (comments.empty()) return {};

  // Vorbis comment lengths and counts are little-endian, unlike the rest of FLAC's metadata.
  ByteList body;
  // Layout: vendor length and text, comment count, then each comment as length and bytes.
  detail::append_le32(body, static_cast<std::uint32_t>(kVendor.size()));
  detail::append_text(body, kVendor);
  detail::append_le32(body, static_cast<std::uint32_t>(comments.size()));
  for (const std::string& comment : comments) {
    detail::append_le32(body, static_cast<std::uint32_t>(comment.size()));
    detail::append_text(body, comment);
  }
  return body;
}

std::vector<std::uint8_t> flac_picture_block(const CoverImage& cover) {
  ByteList body;
  // 32 is the eight 32-bit fields the block holds besides the MIME and image bytes.
  body.reserve(32 + cover.mime.size() + cover.bytes.size());
  detail::append_be32(body, kFrontCover);
  detail::append_be32(body, static_cast<std::uint32_t>(cover.mime.size()));
  detail::append_text(body, cover.mime);
  // A zero description length means no description bytes follow.
  for (int field = 0; field < 5; ++field) detail::append_be32(body, 0);  // description, width, height, depth, colours
  detail::append_be32(body, static_cast<std::uint32_t>(cover.bytes.size()));
  body.insert(body.end(), cover.bytes.begin(), cover.bytes.end());
  return body;
}

std::vector<FlacMetadataBlock> flac_metadata_blocks(const TrackTags& tags) {
  std::vector<FlacMetadataBlock> blocks;
  // The comment block and the picture block are each added only when they have content; either may
  // appear without the other.
  if (ByteList comments = vorbis_comments(tags); !comments.empty())
    blocks.push_back({kFlacVorbisCommentType, std::move(comments)});
  if (tags.cover) blocks.push_back({kFlacPictureType, flac_picture_block(*tags.cover)});
  return blocks;
}

std::vector<std::uint8_t> id3v2_tag(const TrackTags& tags) {
  // Empty tags yield no bytes, so tag_mp3 then returns the MP3 unchanged.
  if (tags_are_empty(tags)) return {};
  ByteList frames;
  const auto text_frame = [&](std::string_view id, std::string_view value) {
    append_id3_text_frame(frames, id, value);
  };
  each_present(tags, &TextField::id3, false, text_frame);
  // Written as number/total, e.g. "3/12".
  if (tags.track) append_id3_text_frame(frames, "TRCK", fmt::format("{}/{}", tags.track->number, tags.track->total));
  each_present(tags, &TextField::id3, true, text_frame);
  if (const auto catalogue = present(tags.catalogue)) {
    // TXXX body: encoding byte, the description "CATALOGNUMBER", a NUL, then the value.
    ByteList body{kId3Utf8};
    detail::append_text(body, "CATALOGNUMBER");
    body.push_back(0x00);
    detail::append_text(body, *catalogue);
    append_id3_frame(frames, "TXXX", body);
  }
  if (tags.cover) {
    // APIC body: encoding, MIME type, NUL, picture type, empty description terminator, then image
    // bytes.
    ByteList body{kId3Utf8};
    detail::append_text(body, tags.cover->mime);
    body.push_back(0x00);
    body.push_back(static_cast<std::uint8_t>(kFrontCover));
    body.push_back(0x00);  // an empty description
    body.insert(body.end(), tags.cover->bytes.begin(), tags.cover->bytes.end());
    append_id3_frame(frames, "APIC", body);
  }
  if (frames.empty()) return {};

  // No extended header, footer, padding or unsynchronisation: flags 0.
  ByteList tag{'I', 'D', '3', kId3Version, 0x00, 0x00};
  // The header is "ID3", version 4, revision 0, flags 0 and the syncsafe size of the frames, which
  // excludes the 10-byte header.
  append_syncsafe(tag, static_cast<std::uint32_t>(frames.size()));
  tag.insert(tag.end(), frames.begin(), frames.end());
  return tag;
}

std::vector<std::uint8_t> tag_mp3(std::span<const std::uint8_t> mp3, const TrackTags& tags) {
  ByteList tagged = id3v2_tag(tags);
  tagged.insert(tagged.end(), mp3.begin(), mp3.end());
  return tagged;
}

std::vector<std::uint8_t> wav_info_chunk(const TrackTags& tags) {
  ByteList texts;
  // Only fields before the track number are passed; ISRC has no INFO key anyway.
  each_present(tags, &TextField::info, false,
               [&](std::string_view id, std::string_view value) { append_info_text(texts, id, value); });
  // ICMT carries what INFO has no key for: track, label, catalogue and ISRC.
  if (const auto summary = tag_summary_lines(tags, false)) append_info_text(texts, "ICMT", *summary);
  if (texts.empty()) return {};

  ByteList chunk;
  detail::append_text(chunk, "LIST");
  // The size counts the "INFO" id plus sub-chunks; each sub-chunk is already padded to an even
  // length.
  detail::append_le32(chunk, static_cast<std::uint32_t>(4 + texts.size()));
  detail::append_text(chunk, "INFO");
  chunk.insert(chunk.end(), texts.begin(), texts.end());
  return chunk;
}

std::vector<std::uint8_t> aiff_text_chunks(const TrackTags& tags) {
  ByteList chunks;
  if (const auto title = present(tags.title)) append_aiff_text(chunks, "NAME", *title);
  if (const auto artist = present(tags.artist)) append_aiff_text(chunks, "AUTH", *artist);
  // AIFF has keys only for title and author, so album, track, label, catalogue, ISRC, year and
  // genre go into one ANNO note; album artist is not written.
  std::vector<std::string> notes = summary_parts(tags, true);
  if (const auto year = present(tags.year)) notes.push_back(fmt::format("year: {}", *year));
  if (const auto genre = present(tags.genre)) notes.push_back(fmt::format("genre: {}", *genre));
  if (!notes.empty()) append_aiff_text(chunks, "ANNO", join(notes));
  return chunks;
}

std::expected<std::string, std::string> cover_extension(std::string_view mime) {
  // Matching ignores ASCII case, and the nonstandard "image/jpg" is also taken as JPEG; the error
  // shows the lowered type.
  const std::string lowered = to_lower_ascii(mime);
  if (lowered == kPngMime) return "png";
  if (lowered == kJpegMime || lowered == "image/jpg") return "jpg";
  return std::unexpected(
      fmt::format("{} is not an image type this can write beside the audio; use JPEG or PNG", lowered));
}

}  // namespace morva

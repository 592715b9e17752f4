/*
 * Reads a cover image file and inspects its bytes. `load_cover_bytes` checks the path with stat,
 * opens the file again, checks the size against kCoverMaxBytes each time, reads the whole file and
 * takes the MIME type from its leading bytes. `image_size` reads the pixel size from a PNG's IHDR
 * or by walking a JPEG's marker segments up to its frame header, without decoding. `artwork_notes`
 * turns a width and height into the distributor advisories.
 */
#include "app/engine/cover.hpp"

#include "app/engine/text.hpp"

#include <sys/stat.h>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "io/bytes.hpp"
#include "io/formats.hpp"

namespace morva {
namespace {

constexpr std::uint64_t kBytesPerMiB = 1'048'576;
// Integer division: 20,971,520 / 1,048,576 = 20, the whole number shown in the too-large sentence.
constexpr std::uint64_t kCoverMaxMiB = kCoverMaxBytes / kBytesPerMiB;

constexpr std::array<unsigned char, 3> kJpegStart = {0xFF, 0xD8, 0xFF};
constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// PNG: the signature, then the IHDR chunk's length and type, then its width and height.
constexpr std::size_t kPngIhdrTypeAt = 12;
// Counting from the start: 8 signature bytes plus 4 length bytes put the type at 12, the width at
// 16 and the height at 20, and 24 bytes cover all of them.
constexpr std::size_t kPngWidthAt = 16;
constexpr std::size_t kPngHeightAt = 20;
constexpr std::size_t kPngHeaderBytes = 24;

// JPEG (ITU-T T.81): SOI, then marker segments FF M with a 16-bit length that counts itself.
constexpr unsigned char kJpegMarkerStart = 0xFF;
constexpr unsigned char kJpegSoi = 0xD8;
// Offsets count from the marker's FF at p: M at p+1, the length at p+2..p+3, precision at p+4,
// height at p+5..p+6 and width at p+7..p+8, which is 9 bytes in all.
constexpr std::size_t kJpegMarkerHeaderBytes = 4;  // FF, M, length
constexpr std::size_t kJpegFrameHeaderBytes = 9;   // ... precision, height, width
constexpr std::size_t kJpegHeightAt = 5;
constexpr std::size_t kJpegWidthAt = 7;

// Start-of-frame markers C0 to CF, less DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool is_start_of_frame(unsigned char marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::uint32_t be16(std::span<const unsigned char> bytes, std::size_t at) {
  return detail::load_be16(bytes.data() + at);
}
std::uint32_t be32(std::span<const unsigned char> bytes, std::size_t at) {
  return detail::load_be32(bytes.data() + at);
}

bool starts_with(std::span<const unsigned char> bytes, std::span<const unsigned char> prefix) {
  // The size is compared first, so memcmp never reads past the end of a short span.
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

std::string shown_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // A path with no file-name part, such as one ending in a separator, is shown whole, so the
  // sentence always names something.
  return with_replacements(name.empty() ? path.native() : name.native());
}

// `reason` is the system's error text.
std::string could_not_read(const std::string& name, std::string_view reason) {
  return fmt::format("{} could not be read: {}", name, reason);
}

std::string not_a_file(const std::string& name) { return fmt::format("{} is not a file", name); }

std::string too_large(const std::string& name, std::uint64_t size) {
  // For example, 25,000,000 bytes reads as "23.8 MB; a cover can be at most 20 MB".
  return fmt::format("{} is {:.1f} MB; a cover can be at most {} MB", name,
                     static_cast<double>(size) / static_cast<double>(kBytesPerMiB), kCoverMaxMiB);
}

std::optional<ImageSize> png_size(std::span<const unsigned char> bytes) {
  if (bytes.size() < kPngHeaderBytes || !has_tag(bytes, kPngIhdrTypeAt, "IHDR")) return std::nullopt;
  return ImageSize{"PNG", be32(bytes, kPngWidthAt), be32(bytes, kPngHeightAt)};
}

std::optional<ImageSize> jpeg_size(std::span<const unsigned char> bytes) {
  // Starts at 2 because image_size has already matched the two SOI bytes.
  std::size_t p = 2;  // after SOI
  while (p < bytes.size()) {
    if (bytes[p] != kJpegMarkerStart) return std::nullopt;
    // Extra FF bytes before a marker are skipped one at a time until the real marker byte.
    if (p + 1 < bytes.size() && bytes[p + 1] == kJpegMarkerStart) {  // fill byte
      ++p;
      continue;
    }
    // The marker byte and the two length bytes must be present before the length is read.
    if (bytes.size() - p < kJpegMarkerHeaderBytes) return std::nullopt;
    const unsigned char marker = bytes[p + 1];
    if (is_start_of_frame(marker)) {
      // The frame header must reach the width at p+7..p+8 before it is read.
      if (bytes.size() - p < kJpegFrameHeaderBytes) return std::nullopt;
      return ImageSize{"JPEG", be16(bytes, p + kJpegWidthAt), be16(bytes, p + kJpegHeightAt)};
    }
    const std::uint32_t length = be16(bytes, p + 2);
    // The length counts its own two bytes, so 0 or 1 cannot be right and the data is taken as
    // damaged.
    if (length <= 1) return std::nullopt;
    // Skips FF and M plus the segment: for example, a segment at p = 2 with length 16 moves p to
    // 20.
    p += length + 2;
  }
  // The bytes ran out before any frame header was found.
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> cover_mime_type(std::span<const unsigned char> bytes) {
  if (starts_with(bytes, kJpegStart)) return kJpegMime;
  if (starts_with(bytes, kPngSignature)) return kPngMime;
  return std::nullopt;
}

std::expected<CoverFile, std::string> load_cover_bytes(const std::filesystem::path& path) {
  const std::string name = shown_name(path);
  // The lookup follows links; the open below looks again, in case the path changed in between.
  struct stat info {};
  // A failed stat reports the system's text for errno, such as a missing file.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(could_not_read(name, std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_file(name));
  // The size is checked before anything is read, so an oversized file is refused without loading
  // it.
  if (static_cast<std::uint64_t>(info.st_size) > kCoverMaxBytes)
    return std::unexpected(too_large(name, static_cast<std::uint64_t>(info.st_size)));

  // The path is opened and checked again, because it may have changed since the stat; a
  // non-regular file found at this step gets the same not-a-file sentence.
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error().step == OpenFailure::Step::NotRegular) return std::unexpected(not_a_file(name));
    return std::unexpected(could_not_read(name, std::strerror(file.error().error)));
  }
  // The size of the opened file is checked again for the same reason, before the buffer is
  // allocated.
  if (file->size() > kCoverMaxBytes) return std::unexpected(too_large(name, file->size()));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(file->size()));
  const auto got = file->read_at(0, bytes);
  if (!got) return std::unexpected(could_not_read(name, got.error()));
  // The buffer shrinks to the bytes actually read, in case fewer came back than the size promised.
  bytes.resize(*got);

  // The type comes from the file's own bytes, so a renamed file of another kind is refused here.
  const std::optional<std::string_view> mime = cover_mime_type(bytes);
  if (!mime) return std::unexpected(fmt::format("{} is not a JPEG or PNG image", name));
  return CoverFile{name, std::move(bytes), std::string(*mime)};
}

std::optional<ImageSize> image_size(std::span<const unsigned char> bytes) {
  // A PNG signature decides: a damaged PNG is never read as a JPEG.
  if (starts_with(bytes, kPngSignature)) return png_size(bytes);
  // Only the two SOI bytes are tested here; jpeg_size then walks the segments from offset 2.
  if (bytes.size() >= 2 && bytes[0] == kJpegMarkerStart && bytes[1] == kJpegSoi) return jpeg_size(bytes);
  return std::nullopt;
}

std::vector<std::string> artwork_notes(std::uint32_t width, std::uint32_t height) {
  std::vector<std::string> notes;
  // A 2000 × 2000 cover gets only the size note, 3000 × 2000 only the square note, and 2000 × 1000
  // both, in that order.
  if (width < kArtworkMinSidePx || height < kArtworkMinSidePx)
    notes.push_back(fmt::format("Most distributors ask for at least {0} × {0} px; this cover is {1} × {2}.",
                                kArtworkMinSidePx, width, height));
  if (width != height)
    notes.push_back(fmt::format("Release artwork should be square; this cover is {} × {}.", width, height));
  return notes;
}

}  // namespace morva

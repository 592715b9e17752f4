#pragma once
// The release's cover image: the file the user picks, its type and pixel size read from its own bytes,
// and the two advisories a distributor would raise about it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/tags.hpp"

namespace morva {

// A cover is kept whole in memory and embedded in every tagged file, so its size is bounded where it is read.
inline constexpr std::uint64_t kCoverMaxBytes = 20'971'520;  // 20 MiB
// Distributors' usual minimum on each side.
inline constexpr std::uint32_t kArtworkMinSidePx = 3000;

struct CoverFile {
  std::string name;  // the file's name as UTF-8, or the whole path when it has none
  std::vector<unsigned char> bytes;
  std::string mime;  // kJpegMime or kPngMime
};

struct ImageSize {
  std::string kind;          // "PNG" or "JPEG"
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
};

// Reads a picked image file whole. The refusal is one sentence naming the file.
std::expected<CoverFile, std::string> load_cover_bytes(const std::filesystem::path& path);
// kJpegMime or kPngMime from the leading bytes; none for anything else. The file's extension plays no part.
std::optional<std::string_view> cover_mime_type(std::span<const unsigned char> bytes);
// The pixel size from a PNG's IHDR or a JPEG's frame header, without decoding; none for damaged or other data.
std::optional<ImageSize> image_size(std::span<const unsigned char> bytes);
// Zero, one or two sentences: the size advisory first, then the square one.
std::vector<std::string> artwork_notes(std::uint32_t width, std::uint32_t height);

}  // namespace morva

// Cover typing and the pixel-size walk over arbitrary bytes: neither may read past the end.
#include <cstdint>
#include <span>

#include "app/engine/cover.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  const auto mime = morva::cover_mime_type(bytes);
  const auto found = morva::image_size(bytes);
  // A size is only ever read from bytes that are typed as a PNG or begin a JPEG.
  if (found && found->kind == "PNG" && mime != morva::kPngMime) __builtin_trap();
  if (found && found->kind == "JPEG" && (size < 2 || data[0] != 0xFF || data[1] != 0xD8)) __builtin_trap();
  if (found) (void)morva::artwork_notes(found->width, found->height);
  return 0;
}

// Region reads of arbitrary bytes: the first four bytes give the start and the length (16 bits each,
// little-endian), the rest is the file.
#include <cstdint>
#include <span>

#include "io/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint64_t start = data[0] | data[1] << 8;
  const std::uint64_t length = data[2] | data[3] << 8;
  const std::span<const unsigned char> bytes(data + 4, size - 4);
  for (const char* name : {"fuzz.wav", "fuzz.aifc", "fuzz.flac"}) {
    const auto decoded = morva::detail::decode_memory(bytes, name, morva::detail::FrameRange{start, start + length});
    if (!decoded) continue;
    if (decoded->audio.channels.empty()) __builtin_trap();
    const std::size_t frames = decoded->audio.channels[0].size();
    // A region is returned whole or not at all.
    if (frames == 0 || frames > length) __builtin_trap();
    for (const auto& channel : decoded->audio.channels)
      if (channel.size() != frames) __builtin_trap();
  }
  return 0;
}

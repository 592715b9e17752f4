// Whole-file reads of arbitrary bytes, through the WAV reader and the content-probing readers.
#include <cstdint>
#include <span>

#include "io/decode.hpp"

namespace {

void check_shape(const std::expected<morva::DecodedFile, std::string>& decoded) {
  if (!decoded) return;
  for (const auto& channel : decoded->audio.channels)
    if (channel.size() != decoded->audio.channels[0].size()) __builtin_trap();
  if (!(decoded->audio.sample_rate >= 1.0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  for (const char* name : {"fuzz.wav", "fuzz.aiff", "fuzz.flac"})
    check_shape(morva::detail::decode_memory(bytes, name, std::nullopt));
  return 0;
}

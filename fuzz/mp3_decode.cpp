// MP3 decoding of arbitrary bytes: a sentence or audio, never an empty success, never channels of
// different lengths.
#include <cstdint>
#include <span>

#include "io/mp3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = morva::decode_mp3(std::span(data, size));
  if (!decoded) {
    if (decoded.error().empty()) __builtin_trap();
    return 0;
  }
  const auto& channels = decoded->channels;
  if (channels.empty() || channels[0].empty() || !(decoded->sample_rate >= 1.0)) __builtin_trap();
  for (const auto& channel : channels)
    if (channel.size() != channels[0].size()) __builtin_trap();
  return 0;
}

#pragma once
// MD5 (RFC 1321), the signature a FLAC stream's STREAMINFO carries of its samples. libFLAC computes it
// inside its encoder and does not export it; a stream encoded in pieces needs it over the whole signal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morva {

class Md5 {
 public:
  static constexpr std::size_t kDigestBytes = 16;
  using Digest = std::array<std::uint8_t, kDigestBytes>;

  // More of the message, in any pieces.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given; the object starts over afterwards.
  Digest finish();

 private:
  static constexpr std::size_t kBlockBytes = 64;
  static constexpr std::array<std::uint32_t, 4> kInitialState = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 4> state_ = kInitialState;
  std::array<std::uint8_t, kBlockBytes> pending_{};
  std::size_t pending_bytes_ = 0;
  std::uint64_t message_bytes_ = 0;
};

}  // namespace morva

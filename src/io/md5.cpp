/*
 * Computes MD5 in pieces. update gathers bytes into 64-byte blocks and runs compress on each full
 * one. finish pads what is left, appends the length in bits and writes out the four state words
 * little-endian. It then resets the object, so the same Md5 can hash another message.
 */
#include "io/md5.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "io/bytes.hpp"

namespace morva {
namespace {

// The table of RFC 1321, section 3.4: floor(abs(sin(i + 1)) × 2^32).
constexpr std::array<std::uint32_t, 64> kSineTable = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// The left rotations of each round's four steps.
constexpr std::array<std::array<int, 4>, 4> kShifts = {
    {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}}};

}  // namespace

void Md5::compress(const std::uint8_t* block) {
  std::array<std::uint32_t, 16> x;
  // MD5 reads its words little-endian, so on a little-endian host a plain copy gives the same
  // sixteen words that load_le32 builds.
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(x.data(), block, kBlockBytes);
  else
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = detail::load_le32(block + 4 * i);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int word;
    // F and G in forms of one operation fewer than the RFC's (b & c) | (~b & d) and (b & d) | (c & ~d).
    if (i < 16) {
      f = d ^ (b & (c ^ d));
      word = i;
    } else if (i < 32) {
      f = c ^ (d & (b ^ c));
      // The words are taken in a changed order in rounds two to four. Their first steps take words
      // 1, 5 and 0, e.g. i = 16 gives 81 % 16 = 1.
      word = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      word = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      word = (7 * i) % 16;
    }
    const std::uint32_t rotated = std::rotl(a + f + kSineTable[i] + x[word], kShifts[i / 16][i % 4]);
    a = d;
    d = c;
    c = b;
    // Only b takes the new sum; the others move down one place, and after 64 steps all four are
    // added into the state.
    b += rotated;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(std::span<const std::uint8_t> bytes) {
  message_bytes_ += bytes.size();
  if (pending_bytes_ > 0) {
    // Example: with 60 bytes pending and 10 given, 4 complete the block, which is compressed, and
    // the other 6 become the new pending bytes.
    const std::size_t taken = std::min(bytes.size(), kBlockBytes - pending_bytes_);
    std::memcpy(pending_.data() + pending_bytes_, bytes.data(), taken);
    pending_bytes_ += taken;
    bytes = bytes.subspan(taken);
    if (pending_bytes_ < kBlockBytes) return;
    compress(pending_.data());
    pending_bytes_ = 0;
  }
  for (; bytes.size() >= kBlockBytes; bytes = bytes.subspan(kBlockBytes)) compress(bytes.data());
  std::memcpy(pending_.data(), bytes.data(), bytes.size());
  pending_bytes_ = bytes.size();
}

Md5::Digest Md5::finish() {
  // A 1 bit, zeros up to 8 bytes short of a block, then the message length in bits, little-endian.
  constexpr std::size_t kLengthBytes = 8;
  // Taken before the padding goes through update, which adds the padding to message_bytes_.
  const std::uint64_t message_bits = message_bytes_ * 8;
  std::array<std::uint8_t, 2 * kBlockBytes> tail{};
  tail[0] = 0x80;
  // Example: 50 pending bytes give 50 + 1 + 8 = 59, which fits, so pad is 64 − 50 − 8 = 6 and 14
  // bytes finish one block. 56 pending bytes do not fit, so pad is 128 − 56 − 8 = 64 and 72 bytes
  // fill two blocks.
  const std::size_t pad = (pending_bytes_ + 1 + kLengthBytes <= kBlockBytes ? kBlockBytes : 2 * kBlockBytes) -
                          pending_bytes_ - kLengthBytes;
  detail::store_word<8, false>(tail.data() + pad, message_bits);
  update(std::span(tail.data(), pad + kLengthBytes));
  Digest digest;
  for (std::size_t i = 0; i < state_.size(); ++i) detail::store_le32(digest.data() + 4 * i, state_[i]);
  *this = Md5{};
  return digest;
}

}  // namespace morva

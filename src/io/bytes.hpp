#pragma once
// Little- and big-endian words in byte buffers, read and written: RIFF is little-endian; AIFF, FLAC
// metadata and ID3 are big-endian. Every reader, writer and tag builder takes its words from here.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace morva::detail {

using ByteList = std::vector<std::uint8_t>;

// The `Width` bytes at `p` as an unsigned number.
template <std::size_t Width, bool BigEndian>
std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < Width; ++k) word |= std::uint64_t{p[BigEndian ? Width - 1 - k : k]} << (8 * k);
  return word;
}

inline std::uint16_t load_le16(const unsigned char* p) { return static_cast<std::uint16_t>(load_word<2, false>(p)); }
inline std::uint32_t load_le32(const unsigned char* p) { return static_cast<std::uint32_t>(load_word<4, false>(p)); }
inline std::uint16_t load_be16(const unsigned char* p) { return static_cast<std::uint16_t>(load_word<2, true>(p)); }
inline std::uint32_t load_be32(const unsigned char* p) { return static_cast<std::uint32_t>(load_word<4, true>(p)); }

// The low `Width` bytes of `value` at `p`.
template <std::size_t Width, bool BigEndian>
void store_word(unsigned char* p, std::uint64_t value) {
  for (std::size_t k = 0; k < Width; ++k)
    p[BigEndian ? Width - 1 - k : k] = static_cast<unsigned char>(value >> (8 * k));
}

inline void store_le32(unsigned char* p, std::uint32_t value) { store_word<4, false>(p, value); }
inline void store_be32(unsigned char* p, std::uint32_t value) { store_word<4, true>(p, value); }

template <std::size_t Width, bool BigEndian>
void append_word(ByteList& out, std::uint64_t value) {
  const std::size_t at = out.size();
  out.resize(at + Width);
  store_word<Width, BigEndian>(out.data() + at, value);
}

inline void append_le16(ByteList& out, std::uint16_t value) { append_word<2, false>(out, value); }
inline void append_le32(ByteList& out, std::uint32_t value) { append_word<4, false>(out, value); }
inline void append_be16(ByteList& out, std::uint16_t value) { append_word<2, true>(out, value); }
inline void append_be24(ByteList& out, std::uint32_t value) { append_word<3, true>(out, value); }
inline void append_be32(ByteList& out, std::uint32_t value) { append_word<4, true>(out, value); }
// The text's bytes as they are: four-letter identifiers and UTF-8 texts.
inline void append_text(ByteList& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace morva::detail

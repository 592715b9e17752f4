/*
 * Builds WAV and AIFF/AIFC files byte by byte from spec structs, and packs integer samples. Each
 * chunk size is computed from the bytes actually written, except where a spec's block_align or
 * data_size declares a different value. Odd-length sample data gets one zero pad byte; the outer
 * RIFF or FORM size counts that byte, but the data chunk's own size does not.
 */
#include "support/input_files.hpp"

#include <cmath>
#include <cstring>

namespace morva::test {
namespace {

// Writes the low `bytes` bytes, lowest first, and drops any higher bytes: 0x12345 written in 2
// bytes gives 45 23.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(value >> (8 * k)));
}
void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<unsigned char>(value >> (8 * k)));
}
void put_tag(Bytes& out, const char* tag) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(tag[k]));
}

// IEEE 754 80-bit extended, as AIFF stores the rate.
void put_extended(Bytes& out, double value) {
  if (value == 0.0) {
    out.insert(out.end(), 10, 0);
    return;
  }
  int exponent = 0;
  const double fraction =
      std::frexp(std::fabs(value), &exponent);  // value = fraction × 2^exponent, fraction in [0.5, 1)
  // For 44100, frexp gives 0.6729 × 2^16. Scaling the fraction by 2^64 keeps its top bit set as
  // the explicit integer bit. The biased exponent is 16 − 1 + 16383 = 16398; the −1 is there
  // because that bit reads as 1.x rather than 0.x.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
  put_be(out, static_cast<std::uint64_t>((value < 0 ? 0x8000 : 0) | (exponent - 1 + 16383)), 2);
  put_be(out, mantissa, 8);
}

}  // namespace

Bytes wav_bytes(const WavSpec& spec) {
  // Bits round up to whole bytes: 2 channels of 24 bits give 6, and 2 channels of 12 bits give 4.
  const std::uint16_t block_align =
      spec.block_align.value_or(static_cast<std::uint16_t>(spec.channels * ((spec.bits + 7) / 8)));
  Bytes fmt;
  put_le(fmt, spec.format_tag, 2);
  put_le(fmt, spec.channels, 2);
  put_le(fmt, spec.sample_rate, 4);
  put_le(fmt, std::uint64_t{spec.sample_rate} * block_align, 4);
  put_le(fmt, block_align, 2);
  put_le(fmt, spec.bits, 2);
  if (spec.format_tag == 0xFFFE) {
    put_le(fmt, 22, 2);
    put_le(fmt, spec.valid_bits, 2);
    put_le(fmt, spec.channels == 2 ? 3 : 4, 4);
    put_le(fmt, spec.subformat, 2);
    const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), tail, tail + 14);
  }
  Bytes out;
  put_tag(out, "RIFF");
  // A junk chunk costs its 8-byte header plus its contents padded to an even length, so 5 filler
  // bytes take 14.
  const std::size_t filler = spec.filler_bytes == 0 ? 0 : 8 + spec.filler_bytes + (spec.filler_bytes & 1);
  // The RIFF size counts everything after itself: 4 for WAVE, the fmt chunk, the filler, and the
  // data chunk with its pad. Plain PCM with 10 data bytes gives 4 + 24 + 18 = 46.
  put_le(out, 4 + 8 + fmt.size() + filler + 8 + spec.data.size() + (spec.data.size() & 1), 4);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_le(out, fmt.size(), 4);
  out.insert(out.end(), fmt.begin(), fmt.end());
  if (filler != 0) {
    put_tag(out, "junk");
    put_le(out, spec.filler_bytes, 4);
    out.resize(out.size() + filler - 8, 0);
  }
  put_tag(out, "data");
  put_le(out, spec.data_size.value_or(static_cast<std::uint32_t>(spec.data.size())), 4);
  out.insert(out.end(), spec.data.begin(), spec.data.end());
  if (spec.data.size() & 1) out.push_back(0);
  return out;
}

Bytes aiff_bytes(const AiffSpec& spec) {
  Bytes comm;
  put_be(comm, static_cast<std::uint16_t>(spec.channels), 2);
  put_be(comm, spec.frames, 4);
  put_be(comm, static_cast<std::uint16_t>(spec.sample_size), 2);
  put_extended(comm, spec.sample_rate);
  if (spec.aifc) {
    // compression must hold at least four characters; only the first four are written.
    comm.insert(comm.end(), spec.compression.begin(), spec.compression.begin() + 4);
    comm.push_back(0);  // empty Pascal string for the compression's name
    comm.push_back(0);
  }
  Bytes out;
  put_tag(out, "FORM");
  // The FORM size adds 4 for the form type, 12 for FVER on AIFC, COMM with its header (26 for
  // AIFF), SSND's header with offset and block size (16), and then the data and its pad. For AIFF,
  // 6 data bytes give 52.
  const std::size_t body =
      4 + (spec.aifc ? 12 : 0) + 8 + comm.size() + 8 + 8 + spec.data.size() + (spec.data.size() & 1);
  put_be(out, body, 4);
  put_tag(out, spec.aifc ? "AIFC" : "AIFF");
  if (spec.aifc) {
    put_tag(out, "FVER");
    put_be(out, 4, 4);
    put_be(out, 0xA2805140u, 4);
  }
  put_tag(out, "COMM");
  put_be(out, comm.size(), 4);
  out.insert(out.end(), comm.begin(), comm.end());
  put_tag(out, "SSND");
  put_be(out, 8 + spec.data.size(), 4);
  put_be(out, 0, 8);
  out.insert(out.end(), spec.data.begin(), spec.data.end());
  if (spec.data.size() & 1) out.push_back(0);
  return out;
}

Bytes pack_integers(const std::vector<std::int64_t>& values, int bytes, bool big_endian) {
  Bytes out;
  out.reserve(values.size() * static_cast<std::size_t>(bytes));
  for (std::int64_t v : values) {
    if (big_endian)
      put_be(out, static_cast<std::uint64_t>(v), bytes);
    else
      put_le(out, static_cast<std::uint64_t>(v), bytes);
  }
  return out;
}

}  // namespace morva::test

#pragma once
// Small input files built byte by byte: WAV and AIFF headers with chosen fields, for the readers' tests
// and the fuzzers' seeds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

using Bytes = std::vector<unsigned char>;

struct WavSpec {
  std::uint16_t format_tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 44100;
  std::uint16_t bits = 16;                     // the container width for extensible headers
  std::uint16_t valid_bits = 0;                // extensible only
  std::uint16_t subformat = 1;                 // extensible only
  std::optional<std::uint16_t> block_align{};  // default: channels × bytes per sample
  std::optional<std::uint32_t> data_size{};    // default: the size of `data`
  std::uint32_t filler_bytes = 0;              // a "junk" chunk of this many zero bytes before the data chunk
  Bytes data{};
};
Bytes wav_bytes(const WavSpec& spec);

struct AiffSpec {
  bool aifc = false;
  std::string compression = "NONE";
  std::int16_t channels = 2;
  std::uint32_t frames = 0;  // declared in COMM
  std::int16_t sample_size = 16;
  double sample_rate = 44100.0;
  Bytes data{};  // the sound data, after SSND's offset and block size
};
Bytes aiff_bytes(const AiffSpec& spec);

// Interleaved integer samples of `bytes` bytes each, little- or big-endian.
Bytes pack_integers(const std::vector<std::int64_t>& values, int bytes, bool big_endian);

}  // namespace morva::test

#pragma once
// The two services the delivery of a file needs from the audio-file layer, seen only through these
// interfaces: downward sample-rate conversion and MP3 encoding, measuring and decoding. The caller
// owns the objects for the length of one delivery.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/buffer.hpp"

namespace morva {

class Resampler {
 public:
  virtual ~Resampler() = default;
  // A new buffer at `to_hz`, or the sentence that says why not.
  virtual std::expected<AudioBuffer, std::string> resample(const AudioBuffer& audio, double to_hz) const = 0;
};

class Mp3Codec {
 public:
  explicit Mp3Codec(std::uint32_t bit_rate_kbps) : bit_rate_kbps(bit_rate_kbps) {}
  virtual ~Mp3Codec() = default;

  std::uint32_t bit_rate_kbps;  // constant bit rate; deliveries use 320

  virtual std::expected<std::vector<std::uint8_t>, std::string> encode(const AudioBuffer& audio) const = 0;
  // True peak of the decoded stream, dBTP.
  virtual std::expected<double, std::string> true_peak(const std::vector<std::uint8_t>& mp3) const = 0;
  virtual std::expected<AudioBuffer, std::string> decode(const std::vector<std::uint8_t>& mp3) const = 0;
};

}  // namespace morva

#pragma once
// MP3 of a master: constant-bit-rate MPEG Layer III through LAME, and decoding it again through libmpg123
// to measure what the encoding did to its true peak. Behind the chain's Mp3Codec interface.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/chain/codecs.hpp"

namespace morva {

// One or two channels at a rate LAME takes, encoded at `codec.bit_rate_kbps` constant bit rate; the first
// frame of the stream is LAME's information frame with its final values.
// An MP3 is mono or stereo.
inline constexpr std::size_t kMp3MaxChannels = 2;

std::expected<std::vector<std::uint8_t>, std::string> encode_mp3(const Mp3Codec& codec, const AudioBuffer& audio);
// The decoded stream, gapless: the encoder's delay and padding removed as its information frame states.
std::expected<AudioBuffer, std::string> decode_mp3(std::span<const std::uint8_t> mp3);
// True peak of the decoded stream in dBTP; -200 for silence.
std::expected<double, std::string> mp3_true_peak(std::span<const std::uint8_t> mp3);

class LameMp3Codec final : public Mp3Codec {
 public:
  using Mp3Codec::Mp3Codec;
  std::expected<std::vector<std::uint8_t>, std::string> encode(const AudioBuffer& audio) const override {
    return encode_mp3(*this, audio);
  }
  std::expected<double, std::string> true_peak(const std::vector<std::uint8_t>& mp3) const override {
    return mp3_true_peak(mp3);
  }
  std::expected<AudioBuffer, std::string> decode(const std::vector<std::uint8_t>& mp3) const override {
    return decode_mp3(mp3);
  }
};

}  // namespace morva

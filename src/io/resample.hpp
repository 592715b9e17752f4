#pragma once
// Downward sample-rate conversion of a whole master, behind the chain's Resampler interface.
#include <cstdint>
#include <expected>
#include <string>

#include "core/buffer.hpp"
#include "core/chain/codecs.hpp"

namespace morva {

// A rate as the whole number of hertz that converters and encoders take: the fraction dropped, a negative
// or not-a-number rate as 0, rates beyond the unsigned range saturated.
std::uint64_t whole_hz(double rate_hz);

// `audio` converted to `to_hz`: equal rates give a copy, an empty buffer gives as many empty channels at
// `to_hz`, anything else is converted over the first channel's length to ceil(frames × to ÷ from) frames,
// aligned in time with the input. Conversion upward is refused.
std::expected<AudioBuffer, std::string> resample_down(const AudioBuffer& audio, double to_hz);

// libsoxr at its very-high-quality setting, linear phase.
class SoxrResampler final : public Resampler {
 public:
  std::expected<AudioBuffer, std::string> resample(const AudioBuffer& audio, double to_hz) const override {
    return resample_down(audio, to_hz);
  }
};

}  // namespace morva

#pragma once
#include <cstdint>

namespace morva {

// The containers a delivery is written in, in the order they are offered.
enum class Container : std::uint8_t { Wav = 0, Aiff = 1, Flac = 2 };

}  // namespace morva

#pragma once
// Generated mixes written as files, for the engine and application tests (which link the file writers).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/dsp/dither.hpp"
#include "io/write.hpp"
#include "support/signals.hpp"

namespace morva::test {

// A 24-bit stereo WAV of a noise-driven mix: a beat over a rumble, its tone set by the seed. The rumble's
// one-pole coefficient sets how dark it is: near 1 it is almost white, near 0 it lies under the low band.
inline void write_mix_wav(const std::filesystem::path& path, double rate, double seconds, std::uint64_t seed,
                          double level, double rumble, double rumble_coefficient = 0.995) {
  const AudioBuffer mix =
      noise_driven_mix(rate, seconds, 2, seed, rumble_coefficient, [&](double t, double noise, double low) {
        const double beat = std::fmod(t, 0.5) < 0.1 ? 1.0 : 0.35;
        return level * (0.25 * noise * beat + rumble * low);
      });
  const Codes codes = dither_channels(mix.channels, rate, WordLength::Bits24);
  ASSERT_TRUE(write_audio_file(path, Container::Wav, rate, codes, 1, std::nullopt).has_value());
}

}  // namespace morva::test

#pragma once
// Generated test signals: deterministic, a few lines each.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/buffer.hpp"

namespace morva::test {

std::vector<double> sine(double frequency_hz, double amplitude, double sample_rate, double seconds, double phase = 0.0);
// Gaussian white noise of the given RMS, from a fixed seed.
std::vector<double> white_noise(double rms, double sample_rate, double seconds, std::uint64_t seed);
// Pink noise (-3 dB per octave, Paul Kellet's filter) scaled to the given RMS.
std::vector<double> pink_noise(double rms, double sample_rate, double seconds, std::uint64_t seed);
// Linear fade in and out over `fade_seconds` at each end.
void fade_edges(std::vector<double>& samples, double sample_rate, double fade_seconds);
// Every channel a copy of `mono`.
AudioBuffer replicate(const std::vector<double>& mono, double sample_rate, std::size_t channels);
AudioBuffer stereo(std::vector<double> left, std::vector<double> right, double sample_rate);
std::vector<double> concat(std::vector<double> a, const std::vector<double>& b);
double db_amp(double db);

// A noise-driven mix, one channel per seed (seed + channel): each frame is `frame(t, noise, rumble)` with
// t in seconds, a fresh Gaussian sample and a rumble (Gaussian noise through a one-pole low-pass whose
// coefficient is `rumble_coefficient`).
AudioBuffer noise_driven_mix(double sample_rate, double seconds, std::size_t channels, std::uint64_t seed,
                             double rumble_coefficient, const std::function<double(double, double, double)>& frame);

}  // namespace morva::test

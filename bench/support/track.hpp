#pragma once
// The benchmarks' material: a generated 5-minute stereo track (44.1 kHz unless asked), made once per rate
// and process.
#include <cmath>
#include <cstdint>
#include <map>
#include <random>

#include "core/buffer.hpp"

namespace morva::bench {

inline AudioBuffer make_five_minute_track(double sample_rate) {
  const std::size_t frames = static_cast<std::size_t>(300.0 * sample_rate);
  AudioBuffer b{{std::vector<double>(frames), std::vector<double>(frames)}, sample_rate};
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    const double envelope = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.05 * t);  // slow swells, like sections of a song
    const double tone = 0.3 * std::sin(2.0 * M_PI * 110.0 * t) + 0.1 * std::sin(2.0 * M_PI * 1760.0 * t);
    b.channels[0][i] = envelope * (tone + noise(rng));
    b.channels[1][i] = envelope * (0.9 * tone + noise(rng));
  }
  return b;
}

// The benchmarks run on one thread: the tracks need no lock.
inline const AudioBuffer& five_minute_track(double sample_rate = 44100.0) {
  static std::map<double, AudioBuffer> tracks;
  auto found = tracks.find(sample_rate);
  if (found == tracks.end()) found = tracks.emplace(sample_rate, make_five_minute_track(sample_rate)).first;
  return found->second;
}

}  // namespace morva::bench

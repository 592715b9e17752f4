/*
 * Each signal's sample count comes from duration times sample rate. The noise is drawn from
 * mt19937_64 with the caller's seed, so a seed gives the same samples on a given standard library.
 * The helpers at the end wrap plain vectors into AudioBuffer channels.
 */
#include "support/signals.hpp"

#include <cmath>
#include <numbers>
#include <random>

namespace morva::test {

std::vector<double> sine(double frequency_hz, double amplitude, double sample_rate, double seconds, double phase) {
  // Rounding rather than truncating keeps 0.5 s at 44100 Hz at exactly 22050 samples when the
  // product lands just below a whole number.
  const std::size_t n = static_cast<std::size_t>(std::llround(seconds * sample_rate));
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / sample_rate + phase);
  }
  return out;
}

std::vector<double> white_noise(double rms, double sample_rate, double seconds, std::uint64_t seed) {
  const std::size_t n = static_cast<std::size_t>(std::llround(seconds * sample_rate));
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, rms);
  std::vector<double> out(n);
  for (double& v : out) v = normal(rng);
  return out;
}

std::vector<double> pink_noise(double rms, double sample_rate, double seconds, std::uint64_t seed) {
  // Unit-RMS white noise is filtered in place. Its level does not matter, since the output is
  // rescaled afterwards.
  std::vector<double> white = white_noise(1.0, sample_rate, seconds, seed);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (double& v : white) {
    const double w = v;
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    // b6 is updated after the output is formed, so it adds the previous input's term to the next
    // sample.
    b6 = w * 0.115926;
  }
  double sum = 0.0;
  for (double v : white) sum += v * v;
  // The scale comes from the filtered output: an RMS of 2.0 with rms 0.5 gives 0.25. An empty
  // signal gets scale 0 instead of dividing by zero.
  const double scale = white.empty() ? 0.0 : rms / std::sqrt(sum / static_cast<double>(white.size()));
  for (double& v : white) v *= scale;
  return white;
}

void fade_edges(std::vector<double>& samples, double sample_rate, double fade_seconds) {
  const std::size_t n = samples.size();
  // The fade is capped at half the length so the two ramps never overlap. With 1000 samples at
  // 1000 Hz and 0.01 s, fade is 10, gains run 0 to 0.9, and both end samples become zero.
  const std::size_t fade = std::min(n / 2, static_cast<std::size_t>(fade_seconds * sample_rate));
  for (std::size_t i = 0; i < fade; ++i) {
    const double g = static_cast<double>(i) / static_cast<double>(fade);
    samples[i] *= g;
    samples[n - 1 - i] *= g;
  }
}

AudioBuffer replicate(const std::vector<double>& mono, double sample_rate, std::size_t channels) {
  return AudioBuffer{std::vector<std::vector<double>>(channels, mono), sample_rate};
}

AudioBuffer stereo(std::vector<double> left, std::vector<double> right, double sample_rate) {
  AudioBuffer b;
  b.channels.push_back(std::move(left));
  b.channels.push_back(std::move(right));
  b.sample_rate = sample_rate;
  return b;
}

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// -6 dB gives about 0.501 and +20 dB gives 10.
double db_amp(double db) { return std::pow(10.0, db / 20.0); }

AudioBuffer noise_driven_mix(double sample_rate, double seconds, std::size_t channels, std::uint64_t seed,
                             double rumble_coefficient, const std::function<double(double, double, double)>& frame) {
  AudioBuffer audio{{}, sample_rate};
  // This count truncates, unlike the rounding in sine.
  const std::size_t n = static_cast<std::size_t>(seconds * sample_rate);
  for (std::size_t c = 0; c < channels; ++c) {
    // Channel c uses seed + c, so seed 5 with two channels uses 5 and 6, which overlaps a call
    // made with seed 6.
    std::mt19937_64 random(seed + c);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(n);
    double rumble = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // The rumble draw comes before the frame's noise draw, and swapping them changes every
      // sample. A coefficient of 1 makes rumble the fresh draw; 0 holds it at zero.
      rumble += (noise(random) - rumble) * rumble_coefficient;
      x[i] = frame(static_cast<double>(i) / sample_rate, noise(random), rumble);
    }
    audio.channels.push_back(std::move(x));
  }
  return audio;
}

}  // namespace morva::test

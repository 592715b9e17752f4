// morva-demo-mix: writes a one-minute demo mix (drums, bass and chords, 120 BPM, A minor) as a 24-bit
// 44.1 kHz stereo WAV, for trying the program without a track of one's own. The mix is the same on every
// run: its noise comes from a fixed seed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "core/buffer.hpp"
#include "core/dsp/dither.hpp"
#include "io/container.hpp"
#include "io/write.hpp"

namespace {

constexpr double kSampleRate = 44100.0;
constexpr double kSeconds = 60.0;
constexpr double kBeatsPerMinute = 120.0;
constexpr double kBeatSeconds = 60.0 / kBeatsPerMinute;
constexpr int kBeatsPerBar = 4;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::uint64_t kNoiseSeed = 20240611;

// One chord a bar: Am, F, C, G; each as its bass note and three chord tones (Hz).
struct Chord {
  double bass_hz;
  double tones_hz[3];
};
constexpr Chord kProgression[] = {
    {55.00, {220.00, 261.63, 329.63}},
    {43.65, {174.61, 220.00, 261.63}},
    {65.41, {261.63, 329.63, 392.00}},
    {49.00, {196.00, 246.94, 293.66}},
};
constexpr std::size_t kChords = sizeof kProgression / sizeof kProgression[0];

// Levels and shapes of the parts.
constexpr double kKickLevel = 0.55, kKickStartHz = 140.0, kKickEndHz = 48.0, kKickSweepS = 0.05, kKickDecayS = 0.18;
constexpr double kSnareLevel = 0.28, kSnareToneHz = 190.0, kSnareDecayS = 0.12;
constexpr double kHatLevel = 0.07, kHatDecayS = 0.03;
constexpr double kBassLevel = 0.22, kBassDecayS = 0.35;
constexpr double kChordLevel = 0.045, kChordDetune = 1.004, kChordAttackS = 0.02;
constexpr double kHatHighPass = 0.85;   // first-order high-pass coefficient of the hi-hat's noise
constexpr double kChordLowPass = 0.08;  // one-pole low-pass coefficient that softens the chord saws
constexpr double kChordWidth = 0.3;     // how far the two chord voices lean left and right
constexpr int kSawHarmonics = 12;
constexpr double kDcBlockerPole = 0.9995;  // a first-order high-pass near 3.5 Hz at 44.1 kHz
constexpr double kPeakDbfs = -3.0;         // a finished mix's headroom before mastering

double decay(double t, double seconds) { return std::exp(-t / seconds); }

constexpr std::size_t kSawTableSize = 4096;

// One cycle of a band-limited sawtooth from its first harmonics, read with linear interpolation.
class SawTable {
 public:
  SawTable() : table_(kSawTableSize + 1) {
    for (std::size_t i = 0; i <= kSawTableSize; ++i) {
      const double phase = kTwoPi * static_cast<double>(i) / kSawTableSize;
      double sum = 0.0;
      for (int k = 1; k <= kSawHarmonics; ++k) sum += std::sin(k * phase) / k;
      table_[i] = sum * (2.0 / 3.14159265358979);
    }
  }
  // `cycles` counts whole cycles and the fraction of the current one.
  double at(double cycles) const {
    const double position = (cycles - std::floor(cycles)) * kSawTableSize;
    const std::size_t index = std::min(static_cast<std::size_t>(position), kSawTableSize - 1);
    const double fraction = position - static_cast<double>(index);
    return table_[index] + fraction * (table_[index + 1] - table_[index]);
  }

 private:
  std::vector<double> table_;
};

morva::AudioBuffer demo_mix() {
  const std::size_t frames = static_cast<std::size_t>(kSeconds * kSampleRate);
  std::vector<double> left(frames), right(frames);
  std::mt19937_64 rng(kNoiseSeed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const SawTable saw;
  double hat_previous_in = 0.0, hat_state = 0.0, chord_left = 0.0, chord_right = 0.0;
  const double half_beat = kBeatSeconds / 2.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const double beat_position = t / kBeatSeconds;
    const int beat = static_cast<int>(beat_position);
    const double since_beat = t - beat * kBeatSeconds;
    const double since_half = std::fmod(t, half_beat);
    const Chord& chord = kProgression[static_cast<std::size_t>(beat / kBeatsPerBar) % kChords];
    const double since_bar = t - (beat / kBeatsPerBar) * kBeatsPerBar * kBeatSeconds;

    // Kick on every beat: a sine swept down, its phase the integral of the sweep.
    const double kick_phase = kTwoPi * (kKickEndHz * since_beat + (kKickStartHz - kKickEndHz) * kKickSweepS *
                                                                      (1.0 - decay(since_beat, kKickSweepS)));
    const double kick = kKickLevel * std::sin(kick_phase) * decay(since_beat, kKickDecayS);

    // Snare on beats two and four: noise over a short tone.
    const double white = noise(rng);
    double snare = 0.0;
    if (beat % 2 == 1) {
      snare = kSnareLevel * decay(since_beat, kSnareDecayS) *
              (0.7 * white + 0.5 * std::sin(kTwoPi * kSnareToneHz * since_beat));
    }

    // Hi-hat on the eighths: high-passed noise, short.
    const double hat_noise = noise(rng);
    hat_state = kHatHighPass * (hat_state + hat_noise - hat_previous_in);
    hat_previous_in = hat_noise;
    const double hat = kHatLevel * hat_state * decay(since_half, kHatDecayS);

    // Bass on the eighths: the chord's root, an octave jump on the off-beats.
    const bool off_beat = since_beat >= half_beat;
    const double bass_hz = chord.bass_hz * (off_beat ? 2.0 : 1.0);
    const double bass_phase = kTwoPi * bass_hz * since_half;
    const double bass = kBassLevel * decay(since_half, kBassDecayS) *
                        (std::sin(bass_phase) + 0.3 * std::sin(2.0 * bass_phase) + 0.1 * std::sin(3.0 * bass_phase));

    // Chords held through the bar: two detuned saw voices per tone, one leaning each way.
    double voice_a = 0.0, voice_b = 0.0;
    for (double hz : chord.tones_hz) {
      voice_a += saw.at(hz * t);
      voice_b += saw.at(hz * kChordDetune * t);
    }
    const double swell = std::min(1.0, since_bar / kChordAttackS);
    chord_left += kChordLowPass * (kChordLevel * swell * voice_a - chord_left);
    chord_right += kChordLowPass * (kChordLevel * swell * voice_b - chord_right);

    const double centre = kick + snare + bass;
    left[i] = centre + hat * (1.0 - kChordWidth) + chord_left * (1.0 + kChordWidth) + chord_right * (1.0 - kChordWidth);
    right[i] =
        centre + hat * (1.0 + kChordWidth) + chord_right * (1.0 + kChordWidth) + chord_left * (1.0 - kChordWidth);
  }
  // A DC blocker (the kick's swept sine leaves an offset), then the whole mix brought to its peak level.
  double peak = 0.0;
  for (std::vector<double>* channel : {&left, &right}) {
    double previous_in = 0.0, previous_out = 0.0;
    for (double& x : *channel) {
      const double out = x - previous_in + kDcBlockerPole * previous_out;
      previous_in = x;
      previous_out = out;
      x = out;
      peak = std::max(peak, std::fabs(out));
    }
  }
  const double scale = peak > 0.0 ? std::pow(10.0, kPeakDbfs / 20.0) / peak : 1.0;
  for (std::vector<double>* channel : {&left, &right})
    for (double& x : *channel) x *= scale;
  return morva::AudioBuffer{{std::move(left), std::move(right)}, kSampleRate};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: morva-demo-mix <output.wav>\n", stderr);
    return 1;
  }
  const std::filesystem::path path = argv[1];
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  const morva::AudioBuffer mix = demo_mix();
  const morva::Codes codes = morva::dither_channels(mix.channels, mix.sample_rate, morva::WordLength::Bits24);
  const auto written =
      morva::write_audio_file(path, morva::Container::Wav, mix.sample_rate, codes, morva::kWordCode24, std::nullopt);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  std::printf("wrote %s (%.0f s of drums, bass and chords, 44.1 kHz stereo 24-bit)\n", path.c_str(), kSeconds);
  return 0;
}

#include "core/analysis/band_shares.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>
#include <tuple>

#include "core/analysis/spectrum.hpp"
#include "core/analysis/welch.hpp"
#include "core/dsp/biquad_pair.hpp"
#include "core/dsp/crossover.hpp"
#include "core/units.hpp"

namespace morva {

std::optional<double> low_band_side_ratio(const AudioBuffer& buffer, double cutoff_hz) {
  if (buffer.channels.size() < 2) return std::nullopt;
  const std::vector<double>& left = buffer.channels[0];
  const std::vector<double>& right = buffer.channels[1];
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return std::nullopt;
  const Biquad section = design_low_pass(cutoff_hz, buffer.sample_rate);
  BiquadPair filters(section, section);  // left and right, each with its own state
  double mid_sum = 0.0;
  double side_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const BiquadLanes y = filters.step(BiquadLanes{left[i], right[i]});
    const double m = (y[0] + y[1]) * 0.5;
    const double s = (y[0] - y[1]) * 0.5;
    mid_sum += m * m;
    side_sum += s * s;
  }
  if (!(mid_sum > 0.0)) return std::nullopt;
  const double ratio = side_sum / mid_sum;
  return ratio > 0.0 ? 10.0 * std::log10(ratio) : kSilenceDb;
}

namespace {

// The split runs a block at a time so that no band of a long track is held whole.
constexpr std::size_t kSplitBlockFrames = 1 << 16;

// A NaN sample leaves a maximum as it was.
double max_magnitude(double current, double sample) {
  const double magnitude = std::fabs(sample);
  return magnitude > current ? magnitude : current;
}

}  // namespace

namespace {

std::array<double, 3> band_shares_of_spectrum(const WelchSpectrum& spectrum, double f1_hz, double f2_hz) {
  if (spectrum.power.empty()) return {kSilenceDb, kSilenceDb, kSilenceDb};
  double bands[3] = {0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < spectrum.power.size(); ++k) {
    const double f = spectrum.freqs[k];
    bands[f < f1_hz ? 0 : (f < f2_hz ? 1 : 2)] += spectrum.power[k];
  }
  const double total = bands[0] + bands[1] + bands[2];
  return {power_ratio_db(bands[0], total), power_ratio_db(bands[1], total), power_ratio_db(bands[2], total)};
}

// The mono mix of frames [start, start + out.size()) as mono_mix makes it: the first channel, each further one
// added, then the division. The channels hold at least those frames.
void read_mono(const AudioBuffer& buffer, std::uint64_t start, std::span<double> out) {
  const double count = static_cast<double>(buffer.channels.size());
  const double* first = buffer.channels.front().data() + start;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = first[i];
  for (std::size_t c = 1; c < buffer.channels.size(); ++c) {
    const double* samples = buffer.channels[c].data() + start;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += samples[i];
  }
  for (double& v : out) v /= count;
}

// The Welch spectrum of the mono mix, read in stretches on the executor's threads.
WelchSpectrum mono_welch_psd(const AudioBuffer& buffer, std::uint64_t frames, Executor& executor) {
  for (const auto& channel : buffer.channels) {
    if (channel.size() < frames) throw std::logic_error("mono spectrum: a channel is shorter than the first");
  }
  return welch_psd_read(frames, buffer.sample_rate, kWelchSegment, executor,
                        [&](std::uint64_t start, std::span<double> out) { read_mono(buffer, start, out); });
}

}  // namespace

std::array<double, 3> welch_band_shares(std::span<const double> samples, double sample_rate, double f1_hz,
                                        double f2_hz) {
  return band_shares_of_spectrum(welch_psd(samples, sample_rate, kWelchSegment), f1_hz, f2_hz);
}

namespace {

std::optional<double> top_end_ratio_of_spectrum(const WelchSpectrum& spectrum) {
  double presence = 0.0;
  double top = 0.0;
  for (std::size_t k = 0; k < spectrum.power.size(); ++k) {
    const double f = spectrum.freqs[k];
    if (f >= kPresenceLowHz && f < kTopLowHz) presence += spectrum.power[k];
    if (f >= kTopLowHz && f < kTopHighHz) top += spectrum.power[k];
  }
  if (!(presence > 0.0 && top > 0.0)) return std::nullopt;
  return 10.0 * std::log10(top / presence);
}

}  // namespace

std::optional<double> top_end_ratio_of_mono(std::span<const double> mono, double sample_rate) {
  if (mono.empty()) return std::nullopt;
  return top_end_ratio_of_spectrum(welch_psd(mono, sample_rate, kWelchSegment));
}

std::optional<double> top_end_ratio(const AudioBuffer& buffer, Executor& executor) {
  const std::uint64_t frames = count_frames(buffer);
  if (frames == 0) return std::nullopt;
  return top_end_ratio_of_spectrum(mono_welch_psd(buffer, frames, executor));
}

namespace {

// Each band's RMS and peak through the crossover at f1 and f2 (and the unsplit buffer's crest), into `report`.
// Channel after channel, block after block: the sums run in that order. The crossover's two halves run a
// block apart side by side, the second half and the sums of a block beside the first half of the next.
void measure_bands(const AudioBuffer& buffer, double f1_hz, double f2_hz, BandShareReport& report, Executor& executor) {
  const std::uint64_t frames = count_frames(buffer);
  const std::size_t channel_count = buffer.channels.size();
  for (const auto& channel : buffer.channels) assert(channel.size() >= frames);
  Crossover crossover = design_crossover(buffer.sample_rate, channel_count, f1_hz, f2_hz);
  const std::uint64_t per_channel = (frames + kSplitBlockFrames - 1) / kSplitBlockFrames;
  const std::uint64_t items = per_channel * channel_count;
  // Two sets of the first half's output (low band, then the high side), one written while the other is read.
  std::vector<double> halves(2 * 2 * kSplitBlockFrames);
  std::vector<double> mid(kSplitBlockFrames);
  std::vector<double> high(kSplitBlockFrames);
  const auto place = [&](std::uint64_t item) {
    const auto c = static_cast<std::size_t>(item / per_channel);
    const std::uint64_t start = (item % per_channel) * kSplitBlockFrames;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kSplitBlockFrames, frames - start));
    return std::tuple{c, buffer.channels[c].data() + start, n};
  };
  const auto low_of = [&](std::uint64_t item) { return halves.data() + (item % 2) * 2 * kSplitBlockFrames; };
  double sums[4] = {0.0, 0.0, 0.0, 0.0};  // low, mid, high, unsplit
  double peaks[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::uint64_t round = 0; round <= items; ++round) {
    executor.parallel_for(2, [&](std::size_t task) {
      if (task == 0) {
        if (round == items) return;
        const auto [c, input, n] = place(round);
        crossover.split_channel_first(c, input, n, low_of(round), low_of(round) + kSplitBlockFrames);
        return;
      }
      if (round == 0) return;
      const std::uint64_t item = round - 1;
      const auto [c, input, n] = place(item);
      crossover.split_channel_second(c, low_of(item) + kSplitBlockFrames, n, mid.data(), high.data());
      const double* bands[4] = {low_of(item), mid.data(), high.data(), input};
      for (std::size_t b = 0; b < 4; ++b) {
        double sum = sums[b];
        double peak = peaks[b];
        for (std::size_t i = 0; i < n; ++i) {
          sum += bands[b][i] * bands[b][i];
          peak = max_magnitude(peak, bands[b][i]);
        }
        sums[b] = sum;
        peaks[b] = peak;
      }
    });
  }
  const std::uint64_t values = frames * channel_count;
  const double divisor = values == 0 ? 1.0 : static_cast<double>(values);
  double rms_db[4];
  double peak_db[4];
  for (std::size_t b = 0; b < 4; ++b) {
    const double mean_square = sums[b] / divisor;
    rms_db[b] = amplitude_to_db(std::sqrt(mean_square));
    peak_db[b] = amplitude_to_db(peaks[b]);
  }
  for (std::size_t b = 0; b < 3; ++b) {
    report.rms_db[b] = rms_db[b];
    report.peak_db[b] = peak_db[b];
  }
  report.crest_db = peak_db[3] - rms_db[3];
}

std::array<double, 3> shares_by(const AudioBuffer& buffer, double f1_hz, double f2_hz, std::uint8_t estimator,
                                Executor& executor) {
  if (estimator == kShareEstimatorThirdOctave) {
    if (std::optional<BandSpectrum> spectrum = third_octave_spectrum(buffer, executor)) return spectrum->shares_db;
  }
  const std::uint64_t frames = count_frames(buffer);
  if (frames == 0) return welch_band_shares({}, buffer.sample_rate, f1_hz, f2_hz);
  return band_shares_of_spectrum(mono_welch_psd(buffer, frames, executor), f1_hz, f2_hz);
}

}  // namespace

BandShareReport band_share(const AudioBuffer& buffer, double f1_hz, double f2_hz, std::uint8_t estimator,
                           Executor& executor) {
  BandShareReport report;
  // The band figures take longer: the caller begins them at once.
  executor.parallel_for(2, [&](std::size_t task) {
    if (task == 1)
      report.shares_db = shares_by(buffer, f1_hz, f2_hz, estimator, executor);
    else
      measure_bands(buffer, f1_hz, f2_hz, report, executor);
  });
  return report;
}

BandShareReport band_share_default(const AudioBuffer& buffer, double f1_hz, double f2_hz) {
  return band_share(buffer, f1_hz, f2_hz, kShareEstimatorWelch);
}

}  // namespace morva

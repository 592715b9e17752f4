#include "core/analysis/spectrum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>

#include "core/analysis/fft.hpp"
#include "core/analysis/welch.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

constexpr double kLowGroupBelowHz = 250.0;
constexpr double kMidGroupBelowHz = 2000.0;
// The full transform covers at least 0.6 s.
constexpr double kTransformSeconds = 0.6;
// A buffer shorter than this many full-size transforms is measured whole.
constexpr std::uint64_t kShortTransforms = 4;
constexpr double kActiveGateDb = -70.0;
constexpr double kPercentile = 0.95;
constexpr double kDropRangeDb = 6.0;
constexpr double kWidenedRangeDb = 9.0;
constexpr double kMinimumSelectionSeconds = 20.0;
constexpr std::uint64_t kLargestTransform = std::uint64_t{1} << 62;

// Smallest power of two not below 0.6 × fs.
std::uint64_t full_transform_size(double sample_rate) {
  const double target = kTransformSeconds * sample_rate;
  std::uint64_t size = 1;
  while (size < kLargestTransform && static_cast<double>(size) < target) size <<= 1;
  return size;
}

void compute_levels(BandSpectrum& s) {
  double total = 0.0;
  for (double p : s.powers) total += p;
  std::array<double, kBandGroups> groups{};
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) groups[third_octave_group(b)] += s.powers[b];
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) s.levels_db[b] = power_ratio_db(s.powers[b], total);
  for (std::size_t g = 0; g < kBandGroups; ++g) s.shares_db[g] = power_ratio_db(groups[g], total);
}

// Linear interpolation between closest ranks over levels sorted ascending.
double percentile_of_sorted(const std::vector<double>& sorted, double fraction) {
  const std::size_t n = sorted.size();
  const double rank = static_cast<double>(n - 1) * fraction;
  const std::size_t i = static_cast<std::size_t>(std::floor(rank));
  const std::size_t j = std::min(i + 1, n - 1);
  return sorted[i] + (rank - static_cast<double>(i)) * (sorted[j] - sorted[i]);
}

// Frames whose sums run side by side, two to a register: enough independent additions to keep the
// adders busy.
constexpr std::uint64_t kSideBySide = 8;
typedef double Pair __attribute__((vector_size(16)));

// energies[i] = Σ ((x[i·hop + j] − means[i])·w[j])² over the window, in index order, for every whole frame i
// below `count`.
void windowed_energies(const double* x, std::uint64_t hop, std::span<const double> window, const double* means,
                       double* energies, std::uint64_t count) {
  const std::uint64_t n = window.size();
  const double* w = window.data();
  std::uint64_t i = 0;
  for (; i + kSideBySide <= count; i += kSideBySide) {
    const double* f[kSideBySide];
    for (std::uint64_t g = 0; g < kSideBySide; ++g) f[g] = x + (i + g) * hop;
    const Pair mean01{means[i], means[i + 1]}, mean23{means[i + 2], means[i + 3]};
    const Pair mean45{means[i + 4], means[i + 5]}, mean67{means[i + 6], means[i + 7]};
    Pair acc01{}, acc23{}, acc45{}, acc67{};
    for (std::uint64_t j = 0; j < n; ++j) {
      const Pair y01 = (Pair{f[0][j], f[1][j]} - mean01) * w[j];
      const Pair y23 = (Pair{f[2][j], f[3][j]} - mean23) * w[j];
      const Pair y45 = (Pair{f[4][j], f[5][j]} - mean45) * w[j];
      const Pair y67 = (Pair{f[6][j], f[7][j]} - mean67) * w[j];
      acc01 += y01 * y01;
      acc23 += y23 * y23;
      acc45 += y45 * y45;
      acc67 += y67 * y67;
    }
    const double acc[kSideBySide] = {acc01[0], acc01[1], acc23[0], acc23[1], acc45[0], acc45[1], acc67[0], acc67[1]};
    for (std::uint64_t g = 0; g < kSideBySide; ++g) energies[i + g] = acc[g];
  }
  for (; i < count; ++i) {
    const double* frame = x + i * hop;
    double acc = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
      const double y = (frame[j] - means[i]) * w[j];
      acc += y * y;
    }
    energies[i] = acc;
  }
}

// How a buffer is cut into analysis frames: transforms of n samples every hop samples.
struct FrameLayout {
  std::uint64_t length = 0;  // frames of the buffer
  std::uint64_t n = 0;       // transform length, a power of two
  std::uint64_t hop = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t bins = 0;
  bool is_short = false;  // shorter than four full-size transforms
};

FrameLayout frame_layout(std::uint64_t length, double fs) {
  FrameLayout layout;
  layout.length = length;
  const std::uint64_t full = full_transform_size(fs);
  layout.is_short = length / kShortTransforms < full;  // length < 4 × full, without overflow
  const std::uint64_t n = layout.is_short ? std::min(full, std::max<std::uint64_t>(std::bit_floor(length), 2)) : full;
  layout.n = n;
  layout.hop = n - n / 2;
  layout.frame_count = length >= n ? (length - n) / layout.hop + 1 : 1;
  layout.bins = n / 2 + 1;
  return layout;
}

// Each frame's power and each channel's frame means, which the second pass subtracts again.
struct FramePowers {
  std::vector<double> power;  // per frame, summed over channels
  std::vector<double> means;  // [channel][frame]
};

// First pass, in the time domain: each frame's power is the sum over channels of the window-weighted
// mean square (Parseval spares a transform per frame). Groups of kSideBySide frames run side by side on
// the executor; within a frame the channels are added in their order.
FramePowers frame_powers(const AudioBuffer& audio, const FrameLayout& layout, std::span<const double> window,
                         Executor& executor) {
  const std::uint64_t n = layout.n, hop = layout.hop, length = layout.length, frame_count = layout.frame_count;
  double window_energy = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) window_energy += window[j] * window[j];
  const std::size_t channel_count = audio.channels.size();
  FramePowers out{std::vector<double>(frame_count, 0.0), std::vector<double>(channel_count * frame_count)};
  if (length < n) {
    // One frame: the mean is that of the samples present.
    for (std::size_t c = 0; c < channel_count; ++c) {
      const std::vector<double>& x = audio.channels[c];
      double sum = 0.0;
      for (std::uint64_t j = 0; j < length; ++j) sum += x[j];
      const double mean = sum / static_cast<double>(length);
      out.means[c * frame_count] = mean;
      double energy = 0.0;
      for (std::uint64_t j = 0; j < n; ++j) {
        const double y = ((j < length ? x[j] : 0.0) - mean) * window[j];
        energy += y * y;
      }
      out.power[0] += energy / window_energy;
    }
    return out;
  }
  const std::uint64_t groups = (frame_count + kSideBySide - 1) / kSideBySide;
  executor.parallel_for(groups, [&](std::size_t group) {
    // A few frames at a time: their sums, then their energies while the samples are still in the cache.
    const std::uint64_t first = group * kSideBySide;
    const std::uint64_t count = std::min(kSideBySide, frame_count - first);
    double energies[kSideBySide];
    for (std::size_t c = 0; c < channel_count; ++c) {
      const std::span<const double> x(audio.channels[c].data(), length);
      double* mean = out.means.data() + c * frame_count;
      segment_sums(x.subspan(first * hop), hop, n, std::span<double>(mean + first, count));
      for (std::uint64_t i = first; i < first + count; ++i) mean[i] /= static_cast<double>(n);
      windowed_energies(x.data() + first * hop, hop, window, mean + first, energies, count);
      for (std::uint64_t i = 0; i < count; ++i) out.power[first + i] += energies[i] / window_energy;
    }
  });
  return out;
}

// Each frame's level in dB and whether it passes the −70 dB gate, with the passing levels sorted.
struct FrameLevels {
  std::vector<double> level;
  std::vector<char> active;
  std::vector<double> active_sorted;
};

FrameLevels frame_levels(const std::vector<double>& frame_power) {
  const std::size_t frame_count = frame_power.size();
  FrameLevels out{std::vector<double>(frame_count), std::vector<char>(frame_count, 0), {}};
  out.active_sorted.reserve(frame_count);
  for (std::uint64_t i = 0; i < frame_count; ++i) {
    const double p = frame_power[i];
    out.level[i] = p > 0.0 ? 10.0 * std::log10(p) : -std::numeric_limits<double>::infinity();
    // An overflowing or not-a-number power is no measurable level.
    out.active[i] = std::isfinite(p) && out.level[i] >= kActiveGateDb;
    if (out.active[i]) out.active_sorted.push_back(out.level[i]);
  }
  std::sort(out.active_sorted.begin(), out.active_sorted.end());
  return out;
}

// Chooses the frames to average (within 6 dB of the 95th percentile, else 9 dB, else all active ones) and
// fills `sel`; returns the level a chosen frame reaches. At least one frame is active.
double choose_frames(const FrameLevels& levels, const FrameLayout& layout, double fs, SpectrumSelection& sel) {
  const double p95 = percentile_of_sorted(levels.active_sorted, kPercentile);
  const double hop_frames = static_cast<double>(layout.hop);
  auto seconds_of = [&](std::uint64_t count) { return static_cast<double>(count) * hop_frames / fs; };
  auto count_within = [&](double range_db) {
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < layout.frame_count; ++i) {
      count += levels.active[i] && levels.level[i] >= p95 - range_db;
    }
    return count;
  };
  sel.p95_db = p95;
  sel.drop_seconds = seconds_of(count_within(kDropRangeDb));
  sel.active_seconds = seconds_of(levels.active_sorted.size());
  sel.is_short = layout.is_short;
  double threshold = -std::numeric_limits<double>::infinity();  // all active frames
  if (layout.is_short) {
    sel.mode = SelectionMode::whole;
  } else if (sel.drop_seconds >= kMinimumSelectionSeconds) {
    sel.mode = SelectionMode::drop;
    threshold = p95 - kDropRangeDb;
  } else if (seconds_of(count_within(kWidenedRangeDb)) >= kMinimumSelectionSeconds) {
    sel.mode = SelectionMode::drop_widened;
    threshold = p95 - kWidenedRangeDb;
  } else {
    sel.mode = SelectionMode::whole;
    sel.fell_back = true;
  }
  return threshold;
}

// Second pass: transforms only the chosen frames and adds each frame's spectrum (summed over channels) to
// the total in frame order; returns the mean power per bin and counts the frames in `chosen`. The frames
// are transformed a batch at a time, one per task, each into slots of its own; the batch's slots are then
// added to the total one frame after the other, so the sum's order is the frames' whatever the executor.
std::vector<double> chosen_mean_spectrum(const AudioBuffer& audio, const FrameLayout& layout, const FramePowers& powers,
                                         const FrameLevels& levels, double threshold, std::span<const double> window,
                                         Executor& executor, std::uint64_t& chosen) {
  const std::uint64_t n = layout.n, bins = layout.bins, frame_count = layout.frame_count;
  const double scale = window_power_scale(window);
  const double doubled = 2.0 * scale;
  std::vector<std::uint64_t> chosen_frames;
  for (std::uint64_t i = 0; i < frame_count; ++i) {
    if (levels.active[i] && levels.level[i] >= threshold) chosen_frames.push_back(i);
  }
  chosen = chosen_frames.size();
  const std::uint64_t batch = std::max<std::uint64_t>(std::min<std::uint64_t>(executor.threads(), chosen), 1);
  // A transform, the padded samples of the one frame that runs past the end of the buffer, and the frame's
  // slots, for each task of a batch.
  std::vector<RealFft> ffts(batch, RealFft(n));
  std::vector<std::vector<double>> partials(batch);
  std::vector<double> frame_slots(batch * bins);
  std::vector<double> total_slots(bins, 0.0);
  for (std::uint64_t first = 0; first < chosen; first += batch) {
    const std::uint64_t count = std::min(batch, chosen - first);
    executor.parallel_for(count, [&](std::size_t task) {
      const std::span<double> slots(frame_slots.data() + task * bins, bins);
      std::fill(slots.begin(), slots.end(), 0.0);
      const std::uint64_t i = chosen_frames[first + task];
      const std::uint64_t start = i * layout.hop;
      for (std::size_t c = 0; c < audio.channels.size(); ++c) {
        std::span<const double> x(audio.channels[c].data() + start, std::min(n, layout.length - start));
        if (x.size() < n) {
          std::vector<double>& partial = partials[task];
          partial.assign(n, 0.0);
          std::copy(x.begin(), x.end(), partial.begin());
          x = partial;
        }
        ffts[task].load(x, powers.means[c * frame_count + i], window);
        // Bin 0 and the Nyquist bin have no mirror image and are not doubled.
        ffts[task].add_power(slots, scale, doubled);
      }
    });
    for (std::uint64_t task = 0; task < count; ++task) {
      const double* slots = frame_slots.data() + task * bins;
      for (std::uint64_t k = 0; k < bins; ++k) total_slots[k] += slots[k];
    }
  }
  std::vector<double> total(bins);
  ffts.front().slots_to_bins(total_slots, total);
  const double chosen_count = static_cast<double>(chosen);
  for (double& v : total) v /= chosen_count;
  return total;
}

}  // namespace

std::size_t third_octave_group(std::size_t band) {
  static const auto centres = third_octave_centres();
  const double centre = centres.at(band);
  if (centre < kLowGroupBelowHz) return 0;
  if (centre < kMidGroupBelowHz) return 1;
  return 2;
}

std::optional<std::size_t> third_octave_band_of(double frequency_hz) {
  static const auto edges = third_octave_edges();
  if (!(frequency_hz >= edges.front()) || !(frequency_hz < edges.back())) return std::nullopt;
  // Consecutive bands share their edge: the band is the last whose lower edge is not above f.
  const auto above = std::upper_bound(edges.begin(), edges.end(), frequency_hz);
  return static_cast<std::size_t>(above - edges.begin()) - 1;
}

std::optional<BandSpectrum> third_octave_spectrum(const AudioBuffer& audio) {
  return third_octave_spectrum(audio, one_thread_executor());
}

std::optional<BandSpectrum> third_octave_spectrum(const AudioBuffer& audio, Executor& executor) {
  const double fs = audio.sample_rate;
  const std::uint64_t length = count_frames(audio);
  if (length == 0 || !(fs >= 1.0) || !std::isfinite(fs)) return std::nullopt;
  for (const auto& channel : audio.channels) {
    if (channel.size() < length) throw std::logic_error("third_octave_spectrum: a channel is shorter than the first");
  }
  const FrameLayout layout = frame_layout(length, fs);
  const std::vector<double> window = periodic_hann(layout.n);
  const FramePowers powers = frame_powers(audio, layout, window, executor);
  const FrameLevels levels = frame_levels(powers.power);
  if (levels.active_sorted.empty()) return std::nullopt;

  BandSpectrum out;
  const double threshold = choose_frames(levels, layout, fs, out.selection);
  std::uint64_t chosen = 0;
  out.spectrum = chosen_mean_spectrum(audio, layout, powers, levels, threshold, window, executor, chosen);
  out.selection.selected_seconds = static_cast<double>(chosen) * static_cast<double>(layout.hop) / fs;
  out.frames = layout.frame_count;
  out.active_frames = levels.active_sorted.size();
  out.fft_size = layout.n;
  out.sample_rate = fs;
  for (std::uint64_t k = 0; k < layout.bins; ++k) {
    const auto band = third_octave_band_of(static_cast<double>(k) * fs / static_cast<double>(layout.n));
    if (band) out.powers[*band] += out.spectrum[k];
  }
  compute_levels(out);
  return out;
}

BandSpectrum apply_band_shares(const BandSpectrum& spectrum, double low_db, double mid_db, double high_db) {
  const std::array<double, kBandGroups> factor{db_to_power(low_db), db_to_power(mid_db), db_to_power(high_db)};
  BandSpectrum out = spectrum;
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b) out.powers[b] *= factor[third_octave_group(b)];
  const double size = static_cast<double>(spectrum.fft_size);
  for (std::size_t k = 0; k < out.spectrum.size(); ++k) {
    const auto band = third_octave_band_of(static_cast<double>(k) * spectrum.sample_rate / size);
    if (band) out.spectrum[k] *= factor[third_octave_group(*band)];
  }
  compute_levels(out);
  return out;
}

}  // namespace morva

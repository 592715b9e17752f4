#include "core/analysis/welch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/analysis/fft.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

// Segments whose sums run side by side, two to a register: enough independent additions to keep the
// adders busy. Welch takes its segments in groups of this many, transformed while their samples are
// still in the cache.
constexpr std::uint64_t kSideBySide = 8;
typedef double Pair __attribute__((vector_size(16)));

// The segments' one-sided power, summed segment by segment: in the real transform's slots for a
// power-of-two length of at least 2, in bins through the direct transform otherwise.
class SegmentPower {
 public:
  explicit SegmentPower(std::uint64_t m)
      : m_(m), hop_(m - m / 2), bins_(m / 2 + 1), window_(periodic_hann(m)), power_(bins_, 0.0) {
    scale_ = window_power_scale(window_);
    if (m >= 2 && std::has_single_bit(m)) {
      fft_.emplace(m);
    } else {
      re_.resize(m);
      im_.assign(m, 0.0);
      bin_re_.resize(bins_);
      bin_im_.resize(bins_);
    }
  }

  std::uint64_t hop() const { return hop_; }

  // Adds `count` consecutive segments (at most kSideBySide), the first starting at x[0].
  void add(const double* x, std::uint64_t count) {
    double sums[kSideBySide];
    segment_sums(std::span<const double>(x, (count - 1) * hop_ + m_), hop_, m_, std::span<double>(sums, count));
    const double doubled = 2.0 * scale_;
    for (std::uint64_t g = 0; g < count; ++g) {
      const double* segment = x + g * hop_;
      const double mean = sums[g] / static_cast<double>(m_);
      if (fft_) {
        fft_->load(std::span<const double>(segment, m_), mean, window_);
        // Bin 0 and the Nyquist bin have no mirror image and are not doubled.
        fft_->add_power(power_, scale_, doubled);
        continue;
      }
      for (std::uint64_t i = 0; i < m_; ++i) re_[i] = (segment[i] - mean) * window_[i];
      detail::dft_direct_bins(re_, im_, m_, bin_re_, bin_im_);
      const double* xr = bin_re_.data();
      const double* xi = bin_im_.data();
      double* power = power_.data();
      // With an even m the Nyquist bin has no mirror image and is not doubled.
      const std::uint64_t last_doubled = m_ % 2 == 0 ? bins_ - 1 : bins_;
      power[0] += scale_ * (xr[0] * xr[0] + xi[0] * xi[0]);
      for (std::uint64_t k = 1; k < last_doubled; ++k) power[k] += doubled * (xr[k] * xr[k] + xi[k] * xi[k]);
      if (last_doubled < bins_)
        power[bins_ - 1] += scale_ * (xr[bins_ - 1] * xr[bins_ - 1] + xi[bins_ - 1] * xi[bins_ - 1]);
    }
  }

  // The spectrum averaged over `segments` segments.
  WelchSpectrum finish(std::uint64_t segments, double sample_rate) {
    WelchSpectrum out;
    out.freqs.resize(bins_);
    for (std::uint64_t k = 0; k < bins_; ++k)
      out.freqs[k] = static_cast<double>(k) * sample_rate / static_cast<double>(m_);
    if (fft_) {
      out.power.resize(bins_);
      fft_->slots_to_bins(power_, out.power);
    } else {
      out.power = std::move(power_);
    }
    const double count = static_cast<double>(segments);
    for (double& p : out.power) p /= count;
    return out;
  }

 private:
  std::uint64_t m_;
  std::uint64_t hop_;
  std::uint64_t bins_;
  std::vector<double> window_;
  double scale_ = 0.0;
  std::vector<double> power_;
  std::optional<RealFft> fft_;
  std::vector<double> re_, im_, bin_re_, bin_im_;  // the direct transform's work lists
};

bool measurable(std::uint64_t length, double sample_rate) {
  return length > 0 && sample_rate >= 1.0 && std::isfinite(sample_rate);
}

std::uint64_t segment_length(std::uint64_t length, std::uint64_t segment) {
  return std::max<std::uint64_t>(std::min(length, segment), 1);
}

}  // namespace

std::vector<double> periodic_hann(std::uint64_t n) {
  std::vector<double> window(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n));
  }
  return window;
}

double window_power_scale(std::span<const double> window) {
  double sum = 0.0;
  for (double w : window) sum += w;
  const double square = sum * sum;
  return square > 0.0 ? 1.0 / square : 0.0;
}

WelchSpectrum welch_psd(std::span<const double> samples, double sample_rate, std::uint64_t segment) {
  const std::uint64_t length = samples.size();
  if (!measurable(length, sample_rate)) return {};
  const std::uint64_t m = segment_length(length, segment);
  SegmentPower power(m);
  const std::uint64_t segments = (length - m) / power.hop() + 1;
  for (std::uint64_t first = 0; first < segments; first += kSideBySide) {
    power.add(samples.data() + first * power.hop(), std::min(kSideBySide, segments - first));
  }
  return power.finish(segments, sample_rate);
}

WelchSpectrum welch_psd_streamed(std::uint64_t length, double sample_rate, std::uint64_t segment,
                                 const std::function<void(std::span<double>)>& next) {
  if (!measurable(length, sample_rate)) return {};
  const std::uint64_t m = segment_length(length, segment);
  SegmentPower power(m);
  const std::uint64_t hop = power.hop();
  const std::uint64_t segments = (length - m) / hop + 1;
  // Holds the samples of one group of segments; the next group starts within it.
  std::vector<double> held((kSideBySide - 1) * hop + m);
  std::uint64_t held_from = 0;  // the sample at held[0]
  std::uint64_t held_count = 0;
  for (std::uint64_t first = 0; first < segments; first += kSideBySide) {
    const std::uint64_t count = std::min(kSideBySide, segments - first);
    const std::uint64_t start = first * hop;
    const std::uint64_t end = (first + count - 1) * hop + m;
    const std::uint64_t dropped = std::min(start - held_from, held_count);
    std::memmove(held.data(), held.data() + dropped, (held_count - dropped) * sizeof(double));
    held_count -= dropped;
    held_from = start;
    next(std::span<double>(held.data() + held_count, end - start - held_count));
    held_count = end - start;
    power.add(held.data(), count);
  }
  return power.finish(segments, sample_rate);
}

WelchSpectrum welch_psd_read(std::uint64_t length, double sample_rate, std::uint64_t segment, Executor& executor,
                             FunctionRef<void(std::uint64_t, std::span<double>)> read) {
  if (!measurable(length, sample_rate)) return {};
  const std::uint64_t m = segment_length(length, segment);
  const std::uint64_t workers = executor.threads();
  if (workers == 1 || m < 2 || !std::has_single_bit(m)) {
    // In order on this thread, or through the direct transform, which only a short signal takes.
    std::uint64_t next = 0;
    return welch_psd_streamed(length, sample_rate, segment, [&](std::span<double> run) {
      read(next, run);
      next += run.size();
    });
  }
  const std::uint64_t hop = m - m / 2;
  const std::uint64_t bins = m / 2 + 1;
  const std::uint64_t segments = (length - m) / hop + 1;
  const std::vector<double> window = periodic_hann(m);
  const double scale = window_power_scale(window);
  const double doubled = 2.0 * scale;
  // One group of kSideBySide segments per task and batch, with its transform and samples; the power of every
  // segment of a batch.
  const std::uint64_t batch = workers * kSideBySide;
  std::vector<RealFft> ffts(workers, RealFft(m));
  std::vector<std::vector<double>> held(workers, std::vector<double>((kSideBySide - 1) * hop + m));
  std::vector<double> segment_power(batch * bins);
  std::vector<double> power(bins, 0.0);
  for (std::uint64_t first = 0; first < segments; first += batch) {
    const std::uint64_t count = std::min(batch, segments - first);
    executor.parallel_for((count + kSideBySide - 1) / kSideBySide, [&](std::size_t task) {
      const std::uint64_t group_first = task * kSideBySide;
      const std::uint64_t group_count = std::min(kSideBySide, count - group_first);
      const std::span<double> x(held[task].data(), (group_count - 1) * hop + m);
      read((first + group_first) * hop, x);
      double sums[kSideBySide];
      segment_sums(x, hop, m, std::span<double>(sums, group_count));
      for (std::uint64_t g = 0; g < group_count; ++g) {
        const std::span<double> slots(segment_power.data() + (group_first + g) * bins, bins);
        std::fill(slots.begin(), slots.end(), 0.0);
        ffts[task].load(x.subspan(g * hop, m), sums[g] / static_cast<double>(m), window);
        // Bin 0 and the Nyquist bin have no mirror image and are not doubled.
        ffts[task].add_power(slots, scale, doubled);
      }
    });
    // A segment's slots start at zero and gain its one term each (never -0), so adding them to the sum adds
    // the very terms SegmentPower::add would, in segment order.
    for (std::uint64_t s = 0; s < count; ++s) {
      const double* slots = segment_power.data() + s * bins;
      for (std::uint64_t k = 0; k < bins; ++k) power[k] += slots[k];
    }
  }
  WelchSpectrum out;
  out.freqs.resize(bins);
  for (std::uint64_t k = 0; k < bins; ++k) out.freqs[k] = static_cast<double>(k) * sample_rate / static_cast<double>(m);
  out.power.resize(bins);
  ffts.front().slots_to_bins(power, out.power);
  const double segment_count = static_cast<double>(segments);
  for (double& p : out.power) p /= segment_count;
  return out;
}

void segment_sums(std::span<const double> samples, std::uint64_t hop, std::uint64_t length, std::span<double> sums) {
  const std::uint64_t count = sums.size();
  std::uint64_t s = 0;
  for (; s + kSideBySide <= count; s += kSideBySide) {
    const double* x[kSideBySide];
    for (std::uint64_t g = 0; g < kSideBySide; ++g) x[g] = samples.data() + (s + g) * hop;
    Pair acc01{}, acc23{}, acc45{}, acc67{};
    for (std::uint64_t i = 0; i < length; ++i) {
      acc01 += Pair{x[0][i], x[1][i]};
      acc23 += Pair{x[2][i], x[3][i]};
      acc45 += Pair{x[4][i], x[5][i]};
      acc67 += Pair{x[6][i], x[7][i]};
    }
    const double acc[kSideBySide] = {acc01[0], acc01[1], acc23[0], acc23[1], acc45[0], acc45[1], acc67[0], acc67[1]};
    for (std::uint64_t g = 0; g < kSideBySide; ++g) sums[s + g] = acc[g];
  }
  for (; s < count; ++s) {
    const double* x = samples.data() + s * hop;
    double acc = 0.0;
    for (std::uint64_t i = 0; i < length; ++i) acc += x[i];
    sums[s] = acc;
  }
}

}  // namespace morva

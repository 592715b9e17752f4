#include "core/analysis/welch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/analysis/fft.hpp"
#include "core/units.hpp"

namespace morva {

WelchSpectrum welch_psd(std::span<const double> samples, double sample_rate, std::uint64_t segment) {
  const std::uint64_t length = samples.size();
  if (length == 0 || !(sample_rate >= 1.0) || !std::isfinite(sample_rate)) return {};

  const std::uint64_t m = std::max<std::uint64_t>(std::min(length, segment), 1);
  std::vector<double> window(m);
  double window_sum = 0.0;
  for (std::uint64_t i = 0; i < m; ++i) {
    // Periodic Hann: the denominator is m, not m − 1.
    window[i] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(m));
    window_sum += window[i];
  }
  const double square = window_sum * window_sum;
  const double scale = square > 0.0 ? 1.0 / square : 0.0;

  const std::uint64_t hop = m - m / 2;
  const std::uint64_t segments = (length - m) / hop + 1;
  const std::uint64_t bins = m / 2 + 1;
  const bool radix2 = std::has_single_bit(m);

  WelchSpectrum out;
  out.freqs.resize(bins);
  out.power.assign(bins, 0.0);
  for (std::uint64_t k = 0; k < bins; ++k) out.freqs[k] = static_cast<double>(k) * sample_rate / static_cast<double>(m);

  const FftTwiddles twiddles = radix2 ? fft_twiddles(m) : FftTwiddles{};
  std::vector<double> re(m);
  std::vector<double> im(m);
  std::vector<double> bin_re;
  std::vector<double> bin_im;
  if (!radix2) {
    bin_re.resize(bins);
    bin_im.resize(bins);
  }
  const double doubled = 2.0 * scale;
  // With an even m the Nyquist bin has no mirror image and is not doubled.
  const std::uint64_t last_doubled = m % 2 == 0 ? bins - 1 : bins;
  double* power = out.power.data();

  for (std::uint64_t s = 0; s < segments; ++s) {
    const double* x = samples.data() + s * hop;
    double sum = 0.0;
    for (std::uint64_t i = 0; i < m; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(m);
    for (std::uint64_t i = 0; i < m; ++i) re[i] = (x[i] - mean) * window[i];
    std::fill(im.begin(), im.end(), 0.0);
    const double* xr = re.data();
    const double* xi = im.data();
    if (radix2) {
      fft_in_place(re, im, twiddles);
    } else {
      detail::dft_direct_bins(re, im, m, bin_re, bin_im);
      xr = bin_re.data();
      xi = bin_im.data();
    }
    power[0] += scale * (xr[0] * xr[0] + xi[0] * xi[0]);
    for (std::uint64_t k = 1; k < last_doubled; ++k) power[k] += doubled * (xr[k] * xr[k] + xi[k] * xi[k]);
    if (last_doubled < bins) power[bins - 1] += scale * (xr[bins - 1] * xr[bins - 1] + xi[bins - 1] * xi[bins - 1]);
  }
  const double count = static_cast<double>(segments);
  for (double& p : out.power) p /= count;
  return out;
}

}  // namespace morva

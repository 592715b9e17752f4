#pragma once
// Forward discrete Fourier transforms: an iterative radix-2 FFT over a shared twiddle table, and a
// direct transform for lengths that are not a power of two. Neither scales its output.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace morva {

// e^(-2πi·k/n) for k below n/2, built once per transform size and shared by every transform of it.
struct FftTwiddles {
  std::vector<double> cos;
  std::vector<double> sin;
  std::uint64_t size = 0;
};

FftTwiddles fft_twiddles(std::uint64_t n);

// Replaces (re, im) by their forward transform. Both lists hold twiddles.size values, a power of two;
// lists of fewer than 2 values are left as they are.
void fft_in_place(std::span<double> re, std::span<double> im, const FftTwiddles& twiddles);

// X[k] = Σ x[j]·e^(-2πi·j·k/n) for k below n = re.size(), summing over j below min(m, n).
// An imaginary list shorter than re counts as zero beyond its end. Costs n² sines and cosines.
std::pair<std::vector<double>, std::vector<double>> dft_direct(std::span<const double> re,
                                                               std::span<const double> im, std::uint64_t m);

namespace detail {
// The bins k in [0, bins) of dft_direct, written into out_re/out_im: the same values, without the
// bins a real-input caller does not need.
void dft_direct_bins(std::span<const double> re, std::span<const double> im, std::uint64_t m, std::span<double> out_re,
                     std::span<double> out_im);
}  // namespace detail

}  // namespace morva

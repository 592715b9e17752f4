#pragma once
// Forward discrete Fourier transforms: an iterative radix-4 FFT over a shared twiddle table, its
// real-input form for power spectra, and a direct transform for lengths that are not a power of two.
// None scales its output.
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
  // The same roots as each radix-4 pass of block length L (4 ≤ L ≤ size) multiplies by: W_L^j, W_L^2j and
  // W_L^3j for j below L/4, as six runs of L/4 values (real and imaginary part of each) from 6·(L/4 − 1).
  std::vector<double> radix4;
};

FftTwiddles fft_twiddles(std::uint64_t n);

// Replaces (re, im) by their forward transform. Both lists hold twiddles.size values, a power of two;
// lists of fewer than 2 values are left as they are.
void fft_in_place(std::span<double> re, std::span<double> im, const FftTwiddles& twiddles);

// X[k] = Σ x[j]·e^(-2πi·j·k/n) for k below n = re.size(), summing over j below min(m, n).
// An imaginary list shorter than re counts as zero beyond its end. Costs n² sines and cosines.
std::pair<std::vector<double>, std::vector<double>> dft_direct(std::span<const double> re, std::span<const double> im,
                                                               std::uint64_t m);

namespace detail {
// The vector width of the transforms' inner loops: the widest the processor runs (four lanes where it has
// AVX) or SSE2's two everywhere. Each lane does the operations of one element alone, so both give the
// same bits; the tests compare them.
enum class FftLanes : std::uint8_t { widest, two };
void fft_in_place(std::span<double> re, std::span<double> im, const FftTwiddles& twiddles, FftLanes lanes);
}  // namespace detail

// Power spectra of real segments of one length n (a power of two of at least 2), each segment a stretch of
// samples less its mean, times a window. The n values are transformed as n/2 complex ones (even samples
// real, odd imaginary) and the two halves' spectra are separated afterwards: half the work of a complex
// transform with a zero imaginary part. The bins come
// out in the transform's own order, the slots: sum power in slots over all segments, then put the sums
// in bin order once. Allocates everything at construction.
class RealFft {
 public:
  explicit RealFft(std::uint64_t n, detail::FftLanes lanes = detail::FftLanes::widest);

  std::uint64_t size() const { return n_; }
  std::uint64_t bins() const { return n_ / 2 + 1; }
  // Sets the segment that add_power transforms: (x[i] − mean)·window[i] for i below size().
  void load(std::span<const double> x, double mean, std::span<const double> window);
  // Adds edge_scale·|X[k]|² for k = 0 and n/2 and inner_scale·|X[k]|² for the bins between to
  // slots[slot of k], X being the forward transform of the loaded segment, which it uses up (load the
  // next before calling again); slots holds bins() values.
  void add_power(std::span<double> slots, double edge_scale, double inner_scale);
  // bins[k] = slots[slot of k] for every bin.
  void slots_to_bins(std::span<const double> slots, std::span<double> bins) const;

 private:
  std::uint64_t n_ = 0;
  bool wide_ = false;
  FftTwiddles twiddles_;
  std::vector<double> split_cos_;  // W_n^k of the bin k held in each slot below n/2
  std::vector<double> split_sin_;
  std::vector<double> re_;
  std::vector<double> im_;
};

namespace detail {
// The bins k in [0, bins) of dft_direct, written into out_re/out_im: the same values, without the
// bins a real-input caller does not need.
void dft_direct_bins(std::span<const double> re, std::span<const double> im, std::uint64_t m, std::span<double> out_re,
                     std::span<double> out_im);
}  // namespace detail

}  // namespace morva

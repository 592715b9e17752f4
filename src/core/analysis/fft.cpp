#include "core/analysis/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace morva {
namespace {

// -2π, the forward sign.
constexpr double kMinusTwoPi = -6.283185307179586;

// Two doubles in one register (SSE2, part of every x86-64).
typedef double Pair __attribute__((vector_size(16)));

inline Pair load(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

std::uint64_t reverse_bits(std::uint64_t value, unsigned bits) {
  std::uint64_t r = 0;
  for (unsigned b = 0; b < bits; ++b) r = (r << 1) | ((value >> b) & 1u);
  return r;
}

// Index bits taken as a tile's row and column by the tiled permutation below.
constexpr unsigned kTileBits = 4;
constexpr std::uint64_t kTile = std::uint64_t{1} << kTileBits;

// Swaps element i with element reverse(i), for all i of a power-of-two list. Large lists go tile by
// tile: an index splits into high, middle and low bits (a, m, c) with a and c kTileBits wide, and
// reverse(a, m, c) = (reverse c, reverse m, reverse a). The elements whose middle bits are m and
// those whose middle bits are reverse(m) are read into two tiles and written to each other's places
// with rows and columns exchanged, so memory is touched in runs of kTile elements instead of at the
// power-of-two strides that make every access of a plain swap loop miss the cache.
void bit_reverse_permutation(double* xr, double* xi, std::uint64_t n) {
  const unsigned bits = static_cast<unsigned>(std::countr_zero(n));
  if (bits < 2 * kTileBits + 1) {
    for (std::uint64_t i = 0, r = 0; i < n; ++i) {
      if (i < r) {
        std::swap(xr[i], xr[r]);
        std::swap(xi[i], xi[r]);
      }
      std::uint64_t bit = n >> 1;
      while (bit != 0 && (r & bit) != 0) {
        r ^= bit;
        bit >>= 1;
      }
      r |= bit;
    }
    return;
  }
  const unsigned middle_bits = bits - 2 * kTileBits;
  const unsigned high_shift = bits - kTileBits;
  std::uint64_t tile_reverse[kTile];
  for (std::uint64_t t = 0; t < kTile; ++t) tile_reverse[t] = reverse_bits(t, kTileBits);
  double ar[kTile][kTile], ai[kTile][kTile], br[kTile][kTile], bi[kTile][kTile];

  auto gather = [&](std::uint64_t m, double (*tr)[kTile], double (*ti)[kTile]) {
    for (std::uint64_t a = 0; a < kTile; ++a) {
      const std::uint64_t from = (a << high_shift) | (m << kTileBits);
      const std::uint64_t row = tile_reverse[a];
      for (std::uint64_t c = 0; c < kTile; ++c) {
        tr[row][c] = xr[from + c];
        ti[row][c] = xi[from + c];
      }
    }
  };
  // Writes a tile gathered from middle bits m' to the places of middle bits m = reverse(m').
  auto scatter = [&](std::uint64_t m, double (*tr)[kTile], double (*ti)[kTile]) {
    for (std::uint64_t c = 0; c < kTile; ++c) {
      const std::uint64_t to = (tile_reverse[c] << high_shift) | (m << kTileBits);
      for (std::uint64_t a = 0; a < kTile; ++a) {
        xr[to + a] = tr[a][c];
        xi[to + a] = ti[a][c];
      }
    }
  };

  const std::uint64_t middles = std::uint64_t{1} << middle_bits;
  for (std::uint64_t m = 0; m < middles; ++m) {
    const std::uint64_t mr = reverse_bits(m, middle_bits);
    if (mr < m) continue;  // done with its partner
    gather(m, ar, ai);
    if (mr != m) gather(mr, br, bi);
    scatter(mr, ar, ai);
    if (mr != m) scatter(m, br, bi);
  }
}

// Butterflies of the transform, in elements: 2 × 1024 doubles are 16 KiB.
constexpr std::uint64_t kCacheBlock = 1024;

// One radix-2 stage of width len over the elements [begin, end) (whole len-blocks).
void run_stage(double* xr, double* xi, std::uint64_t begin, std::uint64_t end, std::uint64_t len, std::uint64_t n,
               const FftTwiddles& twiddles) {
  const double* wc = twiddles.cos.data();
  const double* ws = twiddles.sin.data();
  const std::uint64_t half = len / 2;
  const std::uint64_t stride = n / len;
  if (half == 1) {
    const double c = wc[0];
    const double s = ws[0];
    for (std::uint64_t b = begin; b < end; b += 2) {
      const double tr = c * xr[b + 1] - s * xi[b + 1];
      const double ti = c * xi[b + 1] + s * xr[b + 1];
      xr[b + 1] = xr[b] - tr;
      xi[b + 1] = xi[b] - ti;
      xr[b] = xr[b] + tr;
      xi[b] = xi[b] + ti;
    }
    return;
  }
  // Two butterflies at a time: each lane does the very operations of the scalar butterfly.
  for (std::uint64_t b = begin; b < end; b += len) {
    double* ur = xr + b;
    double* ui = xi + b;
    double* vr = xr + b + half;
    double* vi = xi + b + half;
    for (std::uint64_t j = 0; j < half; j += 2) {
      const Pair c = {wc[j * stride], wc[(j + 1) * stride]};
      const Pair s = {ws[j * stride], ws[(j + 1) * stride]};
      const Pair a_r = load(ur + j);
      const Pair a_i = load(ui + j);
      const Pair v_r = load(vr + j);
      const Pair v_i = load(vi + j);
      const Pair tr = c * v_r - s * v_i;
      const Pair ti = c * v_i + s * v_r;
      store(vr + j, a_r - tr);
      store(vi + j, a_i - ti);
      store(ur + j, a_r + tr);
      store(ui + j, a_i + ti);
    }
  }
}

}  // namespace

FftTwiddles fft_twiddles(std::uint64_t n) {
  FftTwiddles t;
  t.size = n;
  if (n < 2) return t;
  const std::uint64_t half = n / 2;
  t.cos.resize(half);
  t.sin.resize(half);
  for (std::uint64_t i = 0; i < half; ++i) {
    const double theta = static_cast<double>(i) * kMinusTwoPi / static_cast<double>(n);
    t.cos[i] = std::cos(theta);
    t.sin[i] = std::sin(theta);
  }
  return t;
}

void fft_in_place(std::span<double> re, std::span<double> im, const FftTwiddles& twiddles) {
  const std::uint64_t n = re.size();
  if (im.size() != n || twiddles.size != n) throw std::logic_error("fft_in_place: lists and twiddle table differ in size");
  if (n < 2) return;
  if (!std::has_single_bit(n)) throw std::logic_error("fft_in_place: size is not a power of two");
  double* xr = re.data();
  double* xi = im.data();

  bit_reverse_permutation(xr, xi, n);

  // A butterfly of stage len only reads what the same len-block wrote in the stages before, so the
  // stages up to kCacheBlock run block by block while a block sits in the first-level cache; the
  // arithmetic and its order per element are unchanged.
  const std::uint64_t block = std::min(n, kCacheBlock);
  for (std::uint64_t base = 0; base < n; base += block) {
    for (std::uint64_t len = 2; len <= block; len <<= 1) run_stage(xr, xi, base, base + block, len, n, twiddles);
  }
  for (std::uint64_t len = block * 2; len <= n; len <<= 1) run_stage(xr, xi, 0, n, len, n, twiddles);
}

namespace detail {

void dft_direct_bins(std::span<const double> re, std::span<const double> im, std::uint64_t m, std::span<double> out_re,
                     std::span<double> out_im) {
  const std::uint64_t n = re.size();
  const std::uint64_t terms = std::min(m, n);
  const std::uint64_t im_terms = std::min<std::uint64_t>(terms, im.size());
  const double size = static_cast<double>(n);
  const std::uint64_t bins = std::min<std::uint64_t>(out_re.size(), out_im.size());
  for (std::uint64_t k = 0; k < bins; ++k) {
    double sum_re = 0.0;
    double sum_im = 0.0;
    for (std::uint64_t j = 0; j < terms; ++j) {
      // The angle comes from the whole product j·k, not reduced modulo n.
      const double theta = static_cast<double>(j * k) * kMinusTwoPi / size;
      double s = 0.0;
      double c = 0.0;
      ::sincos(theta, &s, &c);
      const double xr = re[j];
      const double xi = j < im_terms ? im[j] : 0.0;
      sum_re += xr * c - xi * s;
      sum_im += xr * s + xi * c;
    }
    out_re[k] = sum_re;
    out_im[k] = sum_im;
  }
}

}  // namespace detail

std::pair<std::vector<double>, std::vector<double>> dft_direct(std::span<const double> re, std::span<const double> im,
                                                               std::uint64_t m) {
  std::pair<std::vector<double>, std::vector<double>> out{std::vector<double>(re.size()), std::vector<double>(re.size())};
  detail::dft_direct_bins(re, im, m, out.first, out.second);
  return out;
}

}  // namespace morva

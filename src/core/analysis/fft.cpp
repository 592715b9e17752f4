#include "core/analysis/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/simd.hpp"

namespace morva {
namespace {

// -2π, the forward sign.
constexpr double kMinusTwoPi = -6.283185307179586;

// Two doubles in one register (SSE2, part of every x86-64), four where the processor has AVX. Every lane
// does exactly the operations of one element computed alone, so both widths give the same bits.
using simd::kLanes;
using simd::load_lanes;
using simd::Pair;
using simd::Quad;
using simd::store_lanes;

template <typename V>
[[gnu::always_inline]] inline void reverse_lanes(V& v) {
  if constexpr (kLanes<V> == 2) {
    v = __builtin_shufflevector(v, v, 1, 0);
  } else if constexpr (kLanes<V> == 4) {
    v = __builtin_shufflevector(v, v, 3, 2, 1, 0);
  }
}

// even = (a0, a2, …, b0, b2, …), odd = (a1, a3, …, b1, b3, …): splits interleaved pairs. With two lanes
// it is a 2 × 2 transposition, its own inverse.
template <typename V>
[[gnu::always_inline]] inline void deinterleave(const V& a, const V& b, V& even, V& odd) {
  if constexpr (kLanes<V> == 2) {
    even = __builtin_shufflevector(a, b, 0, 2);
    odd = __builtin_shufflevector(a, b, 1, 3);
  } else {
    even = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    odd = __builtin_shufflevector(a, b, 1, 3, 5, 7);
  }
}

// Four vectors of four lanes as the rows of a matrix, replaced by its columns (its own inverse).
[[gnu::always_inline]] inline void transpose(Quad& q0, Quad& q1, Quad& q2, Quad& q3) {
  const Quad t0 = __builtin_shufflevector(q0, q1, 0, 4, 2, 6);
  const Quad t1 = __builtin_shufflevector(q0, q1, 1, 5, 3, 7);
  const Quad t2 = __builtin_shufflevector(q2, q3, 0, 4, 2, 6);
  const Quad t3 = __builtin_shufflevector(q2, q3, 1, 5, 3, 7);
  q0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  q1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  q2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  q3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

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

  auto gather = [&](std::uint64_t m, double(*tr)[kTile], double(*ti)[kTile]) {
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
  auto scatter = [&](std::uint64_t m, double(*tr)[kTile], double(*ti)[kTile]) {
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

// Elements a block of passes works on while it sits in the first-level cache: 2 × 1024 doubles are 16 KiB.
constexpr std::uint64_t kCacheBlock = 1024;

// Where the roots of the radix-4 pass of block length len start in FftTwiddles::radix4.
std::uint64_t radix4_offset(std::uint64_t len) { return 6 * (len / 4 - 1); }

// One radix-4 decimation-in-frequency pass of block length 4m over the whole blocks in [begin, end), m a
// multiple of the lane count. With quarters x0..x3 of a block (element j of each):
//   s0 = x0 + x2, d0 = x0 − x2, s1 = x1 + x3, d1 = x1 − x3;
//   x0 ← s0 + s1, x1 ← (s0 − s1)·W^2j, x2 ← (d0 − i·d1)·W^j, x3 ← (d0 + i·d1)·W^3j, with W = e^(−2πi/4m).
// A product (c, s)·(u, v) is (c·u − s·v, c·v + s·u). The outputs stay in bit-reversed order.
template <typename V>
[[gnu::always_inline]] inline void radix4_pass(double* xr, double* xi, std::uint64_t begin, std::uint64_t end,
                                               std::uint64_t m, const double* roots) {
  const double* w1r = roots;
  const double* w1i = roots + m;
  const double* w2r = roots + 2 * m;
  const double* w2i = roots + 3 * m;
  const double* w3r = roots + 4 * m;
  const double* w3i = roots + 5 * m;
  for (std::uint64_t b = begin; b < end; b += 4 * m) {
    double* r0 = xr + b;
    double* i0 = xi + b;
    double* r1 = r0 + m;
    double* i1 = i0 + m;
    double* r2 = r1 + m;
    double* i2 = i1 + m;
    double* r3 = r2 + m;
    double* i3 = i2 + m;
    for (std::uint64_t j = 0; j < m; j += kLanes<V>) {
      V x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
      load_lanes(x0r, r0 + j), load_lanes(x0i, i0 + j), load_lanes(x1r, r1 + j), load_lanes(x1i, i1 + j);
      load_lanes(x2r, r2 + j), load_lanes(x2i, i2 + j), load_lanes(x3r, r3 + j), load_lanes(x3i, i3 + j);
      const V s0r = x0r + x2r, s0i = x0i + x2i, d0r = x0r - x2r, d0i = x0i - x2i;
      const V s1r = x1r + x3r, s1i = x1i + x3i, d1r = x1r - x3r, d1i = x1i - x3i;
      const V er = s0r - s1r, ei = s0i - s1i;
      const V fr = d0r + d1i, fi = d0i - d1r;  // d0 − i·d1
      const V gr = d0r - d1i, gi = d0i + d1r;  // d0 + i·d1
      V c1, s1, c2, s2, c3, s3;
      load_lanes(c1, w1r + j), load_lanes(s1, w1i + j), load_lanes(c2, w2r + j), load_lanes(s2, w2i + j);
      load_lanes(c3, w3r + j), load_lanes(s3, w3i + j);
      store_lanes(r0 + j, s0r + s1r), store_lanes(i0 + j, s0i + s1i);
      store_lanes(r1 + j, c2 * er - s2 * ei), store_lanes(i1 + j, c2 * ei + s2 * er);
      store_lanes(r2 + j, c1 * fr - s1 * fi), store_lanes(i2 + j, c1 * fi + s1 * fr);
      store_lanes(r3 + j, c3 * gr - s3 * gi), store_lanes(i3 + j, c3 * gi + s3 * gr);
    }
  }
}

// The butterfly of the radix-4 pass of block length 4, whose only root is 1: no products. Lane by lane.
template <typename V>
[[gnu::always_inline]] inline void unit_butterfly(V& r0, V& i0, V& r1, V& i1, V& r2, V& i2, V& r3, V& i3) {
  const V s0r = r0 + r2, s0i = i0 + i2, d0r = r0 - r2, d0i = i0 - i2;
  const V s1r = r1 + r3, s1i = i1 + i3, d1r = r1 - r3, d1i = i1 - i3;
  r0 = s0r + s1r, i0 = s0i + s1i;
  r1 = s0r - s1r, i1 = s0i - s1i;
  r2 = d0r + d1i, i2 = d0i - d1r;
  r3 = d0r - d1i, i3 = d0i + d1r;
}

// The radix-4 pass of block length 4 over [begin, end), a block per lane: the blocks' elements are
// gathered into lanes and put back with shuffles.
template <typename V>
[[gnu::always_inline]] inline void radix4_unit_pass(double* xr, double* xi, std::uint64_t begin, std::uint64_t end) {
  std::uint64_t b = begin;
  if constexpr (kLanes<V> == 4) {
    for (; b + 16 <= end; b += 16) {
      Quad r0, r1, r2, r3, i0, i1, i2, i3;
      load_lanes(r0, xr + b), load_lanes(r1, xr + b + 4), load_lanes(r2, xr + b + 8), load_lanes(r3, xr + b + 12);
      load_lanes(i0, xi + b), load_lanes(i1, xi + b + 4), load_lanes(i2, xi + b + 8), load_lanes(i3, xi + b + 12);
      transpose(r0, r1, r2, r3), transpose(i0, i1, i2, i3);
      unit_butterfly(r0, i0, r1, i1, r2, i2, r3, i3);
      transpose(r0, r1, r2, r3), transpose(i0, i1, i2, i3);
      store_lanes(xr + b, r0), store_lanes(xr + b + 4, r1), store_lanes(xr + b + 8, r2), store_lanes(xr + b + 12, r3);
      store_lanes(xi + b, i0), store_lanes(xi + b + 4, i1), store_lanes(xi + b + 8, i2), store_lanes(xi + b + 12, i3);
    }
  }
  // Two blocks: elements (0, 1) and (2, 3) of each, split into lanes.
  for (; b + 8 <= end; b += 8) {
    Pair ra, rb, rc, rd, ia, ib, ic, id, r0, r1, r2, r3, i0, i1, i2, i3;
    load_lanes(ra, xr + b), load_lanes(rb, xr + b + 2), load_lanes(rc, xr + b + 4), load_lanes(rd, xr + b + 6);
    load_lanes(ia, xi + b), load_lanes(ib, xi + b + 2), load_lanes(ic, xi + b + 4), load_lanes(id, xi + b + 6);
    deinterleave(ra, rc, r0, r1), deinterleave(rb, rd, r2, r3);
    deinterleave(ia, ic, i0, i1), deinterleave(ib, id, i2, i3);
    unit_butterfly(r0, i0, r1, i1, r2, i2, r3, i3);
    deinterleave(r0, r1, ra, rc), deinterleave(r2, r3, rb, rd);
    deinterleave(i0, i1, ia, ic), deinterleave(i2, i3, ib, id);
    store_lanes(xr + b, ra), store_lanes(xr + b + 2, rb), store_lanes(xr + b + 4, rc), store_lanes(xr + b + 6, rd);
    store_lanes(xi + b, ia), store_lanes(xi + b + 2, ib), store_lanes(xi + b + 4, ic), store_lanes(xi + b + 6, id);
  }
  for (; b < end; b += 4) {
    double* r = xr + b;
    double* i = xi + b;
    unit_butterfly(r[0], i[0], r[1], i[1], r[2], i[2], r[3], i[3]);
  }
}

// The radix-2 pass of block length 2 that ends a transform of an odd power of two: (a + b, a − b), a block
// per lane.
inline void radix2_unit_pass(double* xr, double* xi, std::uint64_t begin, std::uint64_t end) {
  std::uint64_t b = begin;
  for (; b + 4 <= end; b += 4) {
    for (double* x : {xr, xi}) {
      Pair p, q, first, second;
      load_lanes(p, x + b), load_lanes(q, x + b + 2);
      deinterleave(p, q, first, second);
      deinterleave<Pair>(first + second, first - second, p, q);
      store_lanes(x + b, p), store_lanes(x + b + 2, q);
    }
  }
  for (; b < end; b += 2) {
    const double ar = xr[b], ai = xi[b], br = xr[b + 1], bi = xi[b + 1];
    xr[b] = ar + br, xi[b] = ai + bi;
    xr[b + 1] = ar - br, xi[b + 1] = ai - bi;
  }
}

template <typename V>
[[gnu::always_inline]] inline void run_pass(double* xr, double* xi, std::uint64_t begin, std::uint64_t end,
                                            std::uint64_t len, const double* radix4) {
  const std::uint64_t m = len / 4;
  if (len == 2) {
    radix2_unit_pass(xr, xi, begin, end);
  } else if (len == 4) {
    radix4_unit_pass<V>(xr, xi, begin, end);
  } else if (m % kLanes<V> == 0) {
    radix4_pass<V>(xr, xi, begin, end, m, radix4 + radix4_offset(len));
  } else {
    radix4_pass<Pair>(xr, xi, begin, end, m, radix4 + radix4_offset(len));
  }
}

// The passes of a transform of n points (a power of two) from natural order to bit-reversed order: block
// lengths n, n/4, n/16, … down to 4, or to 2 for an odd power of two. Passes of blocks up to kCacheBlock
// run block by block while a block sits in the first-level cache; a pass only mixes elements within its
// blocks, so the order of the blocks changes nothing.
template <typename V>
[[gnu::always_inline]] inline void dif_passes(double* xr, double* xi, std::uint64_t n, const double* radix4) {
  if (n < 2) return;
  const std::uint64_t block = std::min(n, kCacheBlock);
  std::uint64_t len = n;
  for (; len > block; len /= 4) run_pass<V>(xr, xi, 0, n, len, radix4);
  for (std::uint64_t base = 0; base < n; base += block) {
    for (std::uint64_t l = len; l >= 2; l /= 4) run_pass<V>(xr, xi, base, base + block, l, radix4);
  }
}

void dif_passes_sse2(double* xr, double* xi, std::uint64_t n, const double* radix4) {
  dif_passes<Pair>(xr, xi, n, radix4);
}

[[gnu::target("avx")]] void dif_passes_avx(double* xr, double* xi, std::uint64_t n, const double* radix4) {
  dif_passes<Quad>(xr, xi, n, radix4);
}

bool wide_lanes(detail::FftLanes lanes) { return lanes == detail::FftLanes::widest && __builtin_cpu_supports("avx"); }

void run_dif_passes(double* xr, double* xi, std::uint64_t n, const double* radix4, bool wide) {
  if (wide) {
    dif_passes_avx(xr, xi, n, radix4);
  } else {
    dif_passes_sse2(xr, xi, n, radix4);
  }
}

// The spectrum of the real segment from the transform Z of its even (real) and odd (imaginary) samples,
// M = n/2 points held in bit-reversed order. Bin k < M sits in slot reverse(k), bin M in slot M. For
// 0 < k < M, with A = Z[k] and B = Z[M − k]:
//   E = A + conj(B), O = (A − conj(B)) / i, X[k] = (E + W^k·O) / 2, X[M − k] = conj(E − W^k·O) / 2,
// W = e^(−2πi/n); the halving is left out here and a quarter taken into the scale instead (both exact).
// The slots of a group [2^q, 2^(q+1)) hold bins paired as k and M − k from both ends toward the middle.
template <typename V>
[[gnu::always_inline]] inline void split_group(const double* xr, const double* xi, const double* wc, const double* ws,
                                               std::uint64_t first, std::uint64_t half, double scale, double* slots) {
  const std::uint64_t last = first + 2 * half - kLanes<V>;
  for (std::uint64_t t = 0; t < half; t += kLanes<V>) {
    const std::uint64_t p = first + t;
    const std::uint64_t q = last - t;
    V ar, ai, br, bi, c, s, acc_p, acc_q;
    load_lanes(ar, xr + p), load_lanes(ai, xi + p), load_lanes(br, xr + q), load_lanes(bi, xi + q);
    reverse_lanes(br), reverse_lanes(bi);
    load_lanes(c, wc + p), load_lanes(s, ws + p);
    const V er = ar + br, ei = ai - bi, o_r = ai + bi, o_i = br - ar;
    const V tr = c * o_r - s * o_i, ti = c * o_i + s * o_r;
    const V pr = er + tr, pi = ei + ti, mr = er - tr, mi = ei - ti;
    load_lanes(acc_p, slots + p);
    store_lanes(slots + p, acc_p + scale * (pr * pr + pi * pi));
    V minus = scale * (mr * mr + mi * mi);
    reverse_lanes(minus);
    load_lanes(acc_q, slots + q);
    store_lanes(slots + q, acc_q + minus);
  }
}

template <typename V>
[[gnu::always_inline]] inline void split_power(const double* xr, const double* xi, const double* wc, const double* ws,
                                               std::uint64_t half_n, double edge_scale, double inner_scale,
                                               double* slots) {
  // Bins 0 and M from Z[0]: X[0] = Re + Im, X[M] = Re − Im.
  const double x0 = xr[0] + xi[0];
  const double xm = xr[0] - xi[0];
  slots[0] += edge_scale * (x0 * x0);
  slots[half_n] += edge_scale * (xm * xm);
  if (half_n < 2) return;
  const double scale = 0.25 * inner_scale;
  {
    // Slot 1 holds bin M/2, its own partner: X = (2·Re + W·2·Im) / 2.
    const double o_r = xi[1] + xi[1];
    const double er = xr[1] + xr[1];
    const double pr = er + wc[1] * o_r;
    const double pi = ws[1] * o_r;
    slots[1] += scale * (pr * pr + pi * pi);
  }
  for (std::uint64_t first = 2; first < half_n; first *= 2) {
    const std::uint64_t half = first / 2;
    if (half % kLanes<V> == 0) {
      split_group<V>(xr, xi, wc, ws, first, half, scale, slots);
    } else if (half % 2 == 0) {
      split_group<Pair>(xr, xi, wc, ws, first, half, scale, slots);
    } else {
      split_group<double>(xr, xi, wc, ws, first, half, scale, slots);
    }
  }
}

void split_power_sse2(const double* xr, const double* xi, const double* wc, const double* ws, std::uint64_t half_n,
                      double edge_scale, double inner_scale, double* slots) {
  split_power<Pair>(xr, xi, wc, ws, half_n, edge_scale, inner_scale, slots);
}

[[gnu::target("avx")]] void split_power_avx(const double* xr, const double* xi, const double* wc, const double* ws,
                                            std::uint64_t half_n, double edge_scale, double inner_scale,
                                            double* slots) {
  split_power<Quad>(xr, xi, wc, ws, half_n, edge_scale, inner_scale, slots);
}

// xr[j] = (x[2j] − mean)·w[2j], xi[j] = (x[2j + 1] − mean)·w[2j + 1] for j below half_n.
template <typename V>
[[gnu::always_inline]] inline void load_windowed(const double* x, double mean, const double* w, std::uint64_t half_n,
                                                 double* xr, double* xi) {
  std::uint64_t j = 0;
  for (; j + kLanes<V> <= half_n; j += kLanes<V>) {
    V a, b, wa, wb, even, odd;
    load_lanes(a, x + 2 * j), load_lanes(b, x + 2 * j + kLanes<V>);
    load_lanes(wa, w + 2 * j), load_lanes(wb, w + 2 * j + kLanes<V>);
    deinterleave<V>((a - mean) * wa, (b - mean) * wb, even, odd);
    store_lanes(xr + j, even), store_lanes(xi + j, odd);
  }
  for (; j < half_n; ++j) {
    xr[j] = (x[2 * j] - mean) * w[2 * j];
    xi[j] = (x[2 * j + 1] - mean) * w[2 * j + 1];
  }
}

void load_windowed_sse2(const double* x, double mean, const double* w, std::uint64_t half_n, double* xr, double* xi) {
  load_windowed<Pair>(x, mean, w, half_n, xr, xi);
}

[[gnu::target("avx")]] void load_windowed_avx(const double* x, double mean, const double* w, std::uint64_t half_n,
                                              double* xr, double* xi) {
  load_windowed<Quad>(x, mean, w, half_n, xr, xi);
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
  if (n < 4) return t;
  // W_L^i is entry i·(n/L) of the table (the angle comes out the same), and W_n^(i + n/2) = −W_n^i.
  t.radix4.resize(radix4_offset(n) + 6 * (n / 4));
  for (std::uint64_t len = 4; len <= n; len *= 2) {
    const std::uint64_t m = len / 4;
    const std::uint64_t stride = n / len;
    double* roots = t.radix4.data() + radix4_offset(len);
    for (std::uint64_t power = 1; power <= 3; ++power) {
      double* re = roots + 2 * (power - 1) * m;
      double* im = re + m;
      for (std::uint64_t j = 0; j < m; ++j) {
        const std::uint64_t i = power * j * stride;
        re[j] = i < half ? t.cos[i] : -t.cos[i - half];
        im[j] = i < half ? t.sin[i] : -t.sin[i - half];
      }
    }
  }
  return t;
}

namespace detail {

void fft_in_place(std::span<double> re, std::span<double> im, const FftTwiddles& twiddles, FftLanes lanes) {
  const std::uint64_t n = re.size();
  if (im.size() != n || twiddles.size != n)
    throw std::logic_error("fft_in_place: lists and twiddle table differ in size");
  if (n < 2) return;
  if (!std::has_single_bit(n)) throw std::logic_error("fft_in_place: size is not a power of two");
  run_dif_passes(re.data(), im.data(), n, twiddles.radix4.data(), wide_lanes(lanes));
  bit_reverse_permutation(re.data(), im.data(), n);
}

}  // namespace detail

void fft_in_place(std::span<double> re, std::span<double> im, const FftTwiddles& twiddles) {
  detail::fft_in_place(re, im, twiddles, detail::FftLanes::widest);
}

RealFft::RealFft(std::uint64_t n, detail::FftLanes lanes)
    : n_(n), wide_(wide_lanes(lanes)), twiddles_(fft_twiddles(n)), re_(n / 2), im_(n / 2) {
  if (n < 2 || !std::has_single_bit(n)) throw std::logic_error("RealFft: size is not a power of two of at least 2");
  const std::uint64_t half_n = n / 2;
  const unsigned bits = static_cast<unsigned>(std::countr_zero(half_n));
  split_cos_.resize(half_n);
  split_sin_.resize(half_n);
  for (std::uint64_t slot = 0; slot < half_n; ++slot) {
    const std::uint64_t bin = reverse_bits(slot, bits);
    split_cos_[slot] = twiddles_.cos[bin];
    split_sin_[slot] = twiddles_.sin[bin];
  }
}

void RealFft::load(std::span<const double> x, double mean, std::span<const double> window) {
  if (x.size() < n_ || window.size() != n_)
    throw std::logic_error("RealFft: the samples or window do not fit the transform");
  if (wide_) {
    load_windowed_avx(x.data(), mean, window.data(), n_ / 2, re_.data(), im_.data());
  } else {
    load_windowed_sse2(x.data(), mean, window.data(), n_ / 2, re_.data(), im_.data());
  }
}

void RealFft::add_power(std::span<double> slots, double edge_scale, double inner_scale) {
  if (slots.size() != bins()) throw std::logic_error("RealFft: the slots do not fit the transform");
  const std::uint64_t half_n = n_ / 2;
  double* xr = re_.data();
  double* xi = im_.data();
  run_dif_passes(xr, xi, half_n, twiddles_.radix4.data(), wide_);
  if (wide_) {
    split_power_avx(xr, xi, split_cos_.data(), split_sin_.data(), half_n, edge_scale, inner_scale, slots.data());
  } else {
    split_power_sse2(xr, xi, split_cos_.data(), split_sin_.data(), half_n, edge_scale, inner_scale, slots.data());
  }
}

void RealFft::slots_to_bins(std::span<const double> slots, std::span<double> bins) const {
  if (slots.size() != this->bins() || bins.size() != this->bins()) {
    throw std::logic_error("RealFft: the slots or bins do not fit the transform");
  }
  const std::uint64_t half_n = n_ / 2;
  const unsigned bits = static_cast<unsigned>(std::countr_zero(half_n));
  for (std::uint64_t slot = 0; slot < half_n; ++slot) bins[reverse_bits(slot, bits)] = slots[slot];
  bins[half_n] = slots[half_n];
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
  std::pair<std::vector<double>, std::vector<double>> out{std::vector<double>(re.size()),
                                                          std::vector<double>(re.size())};
  detail::dft_direct_bins(re, im, m, out.first, out.second);
  return out;
}

}  // namespace morva

/*
 * Checks the power-of-two transform `fft_in_place` and its root table, the direct DFT
 * `dft_direct`, and the real transform `RealFft`, whose load, add_power and slots_to_bins calls
 * must come in that order. Bit identity is tested against `reference_fft`, a plain radix-4
 * transform with the same roots, and between the widest and two-lane settings; accuracy is tested
 * against numpy within a tolerance that grows with n. The last tests check that sizes and lists
 * that do not fit are refused with std::logic_error.
 */
#include "core/analysis/fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "support/oracle.hpp"

namespace morva {
namespace {

std::vector<double> random_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = uniform(rng);
  return v;
}

// W_n^i for i below n from the table of n/2 roots: W_n^(i + n/2) = −W_n^i.
std::pair<double, double> root(const FftTwiddles& t, std::size_t i) {
  const std::size_t half = t.size / 2;
  return i < half ? std::pair{t.cos[i], t.sin[i]} : std::pair{-t.cos[i - half], -t.sin[i - half]};
}

// The textbook form of the transform: radix-4 decimation in frequency, one butterfly at a time over the
// whole list (products by roots skipped only in the passes of block length 4 and 2, whose root is 1),
// then the swap loop for the bit reversal. The fast transform must give these very bits.
void reference_fft(std::vector<double>& re, std::vector<double>& im, const FftTwiddles& t) {
  // Lengths run n, n/4, n/16 and so on; when log2 n is odd a single radix-2 pass at length 2 is
  // left over. `stride` turns a position j inside a block into an index into the full n-point
  // table.
  const std::size_t n = re.size();
  auto times = [](std::pair<double, double> w, double& r, double& i) {
    const double pr = w.first * r - w.second * i, pi = w.first * i + w.second * r;
    r = pr, i = pi;
  };
  std::size_t len = n;
  for (; len >= 4; len /= 4) {
    const std::size_t m = len / 4, stride = n / len;
    for (std::size_t b = 0; b < n; b += len) {
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t k0 = b + j, k1 = k0 + m, k2 = k1 + m, k3 = k2 + m;
        const double s0r = re[k0] + re[k2], s0i = im[k0] + im[k2], d0r = re[k0] - re[k2], d0i = im[k0] - im[k2];
        const double s1r = re[k1] + re[k3], s1i = im[k1] + im[k3], d1r = re[k1] - re[k3], d1i = im[k1] - im[k3];
        re[k0] = s0r + s1r, im[k0] = s0i + s1i;
        re[k1] = s0r - s1r, im[k1] = s0i - s1i;
        // Adding d1i and subtracting d1r multiplies d1 by −i, the forward quarter turn. The roots
        // then go 2j to k1, j to k2 and 3j to k3, because k1 holds the even output and k2 and k3
        // the odd ones.
        re[k2] = d0r + d1i, im[k2] = d0i - d1r;
        re[k3] = d0r - d1i, im[k3] = d0i + d1r;
        if (len > 4) {
          times(root(t, 2 * j * stride), re[k1], im[k1]);
          times(root(t, j * stride), re[k2], im[k2]);
          times(root(t, 3 * j * stride), re[k3], im[k3]);
        }
      }
    }
  }
  if (len == 2) {
    for (std::size_t b = 0; b < n; b += 2) {
      const double ar = re[b], ai = im[b];
      re[b] = ar + re[b + 1], im[b] = ai + im[b + 1];
      re[b + 1] = ar - re[b + 1], im[b + 1] = ai - im[b + 1];
    }
  }
  // `bits` is log2 n. Swapping only when i < r moves each pair once, and indices that reverse to
  // themselves stay in place.
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t r = 0;
    for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    if (i < r) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
}

// Eight entries for size 16, at angles −2πi/16, the forward sign. They are compared exactly with
// std::cos and std::sin of that angle.
TEST(FftTwiddles, HoldTheForwardRootsOfUnity) {
  const FftTwiddles t = fft_twiddles(16);
  EXPECT_EQ(t.size, 16u);
  ASSERT_EQ(t.cos.size(), 8u);
  ASSERT_EQ(t.sin.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    const double theta = static_cast<double>(i) * -6.283185307179586 / 16.0;
    EXPECT_EQ(t.cos[i], std::cos(theta));
    EXPECT_EQ(t.sin[i], std::sin(theta));
  }
  EXPECT_LT(t.sin[4], 0.0);  // e^(−iπ/2) = −i
  // Sizes 0 and 1 need no roots, so the lists are empty and only the size is kept.
  for (std::uint64_t n : {0u, 1u}) {
    const FftTwiddles empty = fft_twiddles(n);
    EXPECT_EQ(empty.size, n);
    EXPECT_TRUE(empty.cos.empty());
    EXPECT_TRUE(empty.sin.empty());
  }
}

TEST(FftInPlace, LeavesOneValueAndAddsAndSubtractsTwo) {
  std::vector<double> re{0.25}, im{-3.0};
  fft_in_place(re, im, fft_twiddles(1));
  EXPECT_EQ(re[0], 0.25);
  EXPECT_EQ(im[0], -3.0);

  // The two-point transform is a sum and a difference: (3+5, 1−2) = (8, −1) and (3−5, 1+2) = (−2,
  // 3).
  std::vector<double> re2{3.0, 5.0}, im2{1.0, -2.0};
  fft_in_place(re2, im2, fft_twiddles(2));
  EXPECT_EQ(re2[0], 8.0);
  EXPECT_EQ(im2[0], -1.0);
  EXPECT_EQ(re2[1], -2.0);
  EXPECT_EQ(im2[1], 3.0);
}

TEST(FftInPlace, GivesTheSameBitsAsTheTextbookOrderAtEveryWidth) {
  // Widths 2 to 65536 cover both the odd and even counts of radix-4 passes.
  for (unsigned bits = 1; bits <= 16; ++bits) {
    const std::size_t n = std::size_t{1} << bits;
    const FftTwiddles t = fft_twiddles(n);
    const std::vector<double> x_re = random_values(n, bits), x_im = random_values(n, 100 + bits);
    std::vector<double> ref_re = x_re, ref_im = x_im;
    reference_fft(ref_re, ref_im, t);
    for (const auto lanes : {detail::FftLanes::widest, detail::FftLanes::two}) {
      std::vector<double> re = x_re, im = x_im;
      detail::fft_in_place(re, im, t, lanes);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(re[k], ref_re[k]) << "n=" << n << " k=" << k;
        ASSERT_EQ(im[k], ref_im[k]) << "n=" << n << " k=" << k;
      }
    }
  }
}

// Values from index m onward are zeroed before the transform, so numpy returns the transform of
// the first m terms at full length n.
const char* kNumpyFft = R"(
import sys, numpy as np
re = np.fromfile(sys.argv[1], '<f8'); im = np.fromfile(sys.argv[2], '<f8'); m = int(sys.argv[3])
x = re + 1j * im
x[m:] = 0
X = np.fft.fft(x)
X.real.astype('<f8').tofile(sys.argv[4]); X.imag.astype('<f8').tofile(sys.argv[5])
)";

struct NumpyTransform {
  std::vector<double> re, im;
};

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
// failed run shows up as missing or short output files.
NumpyTransform numpy_fft(const std::vector<double>& re, const std::vector<double>& im, std::size_t m) {
  test::TempDir dir;
  test::write_f64(dir / "re", re);
  test::write_f64(dir / "im", im);
  const auto r = test::run_python(kNumpyFft, {(dir / "re").string(), (dir / "im").string(), std::to_string(m),
                                              (dir / "out_re").string(), (dir / "out_im").string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return {test::read_f64(dir / "out_re"), test::read_f64(dir / "out_im")};
}

TEST(FftInPlace, MatchesNumpy) {
  for (std::size_t n : {4u, 64u, 1024u, 8192u, 32768u}) {
    std::vector<double> re = random_values(n, n), im = random_values(n, n + 1);
    const NumpyTransform expected = numpy_fft(re, im, n);
    fft_in_place(re, im, fft_twiddles(n));
    ASSERT_EQ(expected.re.size(), n);
    // The tolerance grows in proportion to n, since rounding error builds up over the additions in
    // each output.
    const double tolerance = 1e-12 * static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_NEAR(re[k], expected.re[k], tolerance) << "n=" << n << " k=" << k;
      ASSERT_NEAR(im[k], expected.im[k], tolerance) << "n=" << n << " k=" << k;
    }
  }
}

TEST(DftDirect, MatchesNumpyForAnySizeAndTermCount) {
  struct Case {
    std::size_t n, m;
  };
  // Term counts equal to n, below it (600 of 1000), above it (5000 of 300, where numpy zeroes
  // nothing) and zero (every output zero); the output length is n in each case.
  for (const Case c : {Case{1, 1}, Case{7, 7}, Case{1000, 1000}, Case{1000, 600}, Case{300, 5000}, Case{12, 0}}) {
    const std::vector<double> re = random_values(c.n, c.n), im = random_values(c.n, c.n + 7);
    const NumpyTransform expected = numpy_fft(re, im, c.m);
    const auto [out_re, out_im] = dft_direct(re, im, c.m);
    ASSERT_EQ(out_re.size(), c.n);
    ASSERT_EQ(out_im.size(), c.n);
    const double tolerance = 1e-12 * static_cast<double>(c.n);
    for (std::size_t k = 0; k < c.n; ++k) {
      ASSERT_NEAR(out_re[k], expected.re[k], tolerance) << "n=" << c.n << " m=" << c.m << " k=" << k;
      ASSERT_NEAR(out_im[k], expected.im[k], tolerance) << "n=" << c.n << " m=" << c.m << " k=" << k;
    }
  }
}

TEST(DftDirect, AgreesWithTheFftOnAPowerOfTwo) {
  std::vector<double> re = random_values(256, 5), im = random_values(256, 6);
  const auto [out_re, out_im] = dft_direct(re, im, 256);
  fft_in_place(re, im, fft_twiddles(256));
  for (std::size_t k = 0; k < 256; ++k) {
    EXPECT_NEAR(out_re[k], re[k], 1e-11);
    EXPECT_NEAR(out_im[k], im[k], 1e-11);
  }
}

const char* kNumpyRfftMagnitude = R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], '<f8')
np.abs(np.fft.rfft(x)).astype('<f8').tofile(sys.argv[2])
)";

// |X[k]|² of every bin, in bin order, through the slots.
std::vector<double> real_power(RealFft& fft, const std::vector<double>& x, double edge_scale, double inner_scale) {
  fft.load(x, 0.0, std::vector<double>(x.size(), 1.0));
  std::vector<double> slots(fft.bins(), 0.0), bins(fft.bins());
  fft.add_power(slots, edge_scale, inner_scale);
  fft.slots_to_bins(slots, bins);
  return bins;
}

TEST(RealFft, MatchesNumpysRealTransform) {
  for (std::size_t n : {2u, 4u, 8u, 32u, 1024u, 8192u, 32768u}) {
    const std::vector<double> x = random_values(n, 7 * n);
    test::TempDir dir;
    test::write_f64(dir / "x", x);
    const auto r = test::run_python(kNumpyRfftMagnitude, {(dir / "x").string(), (dir / "m").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<double> magnitude = test::read_f64(dir / "m");
    // The size is exactly n, and the bins are 0 to n/2 inclusive, as in numpy's rfft.
    RealFft fft(n);
    ASSERT_EQ(fft.size(), n);
    ASSERT_EQ(fft.bins(), n / 2 + 1);
    ASSERT_EQ(magnitude.size(), n / 2 + 1);
    const std::vector<double> power = real_power(fft, x, 1.0, 1.0);
    const double tolerance = 1e-12 * static_cast<double>(n);
    for (std::size_t k = 0; k <= n / 2; ++k) {
      ASSERT_NEAR(std::sqrt(power[k]), magnitude[k], tolerance) << "n=" << n << " k=" << k;
    }
  }
}

TEST(RealFft, WindowsTheSegmentScalesTheEdgesAndTheInnerBinsAndAdds) {
  const std::vector<double> x = random_values(64, 3), window = random_values(64, 4);
  std::vector<double> windowed(64);
  // `load` subtracts the offset before applying the window, so `plain` is built from that same
  // product.
  for (std::size_t i = 0; i < 64; ++i) windowed[i] = (x[i] - 0.375) * window[i];
  RealFft fft(64);
  const std::vector<double> plain = real_power(fft, windowed, 1.0, 1.0);
  std::vector<double> slots(fft.bins(), 0.0), twice(fft.bins());
  for (int i = 0; i < 2; ++i) {
    fft.load(x, 0.375, window);
    fft.add_power(slots, 0.5, 4.0);
  }
  fft.slots_to_bins(slots, twice);
  for (std::size_t k = 0; k <= 32; ++k) {
    // Two add_power calls add up: the two edge bins get 2 × 0.5 = 1 times the plain power and the
    // inner bins 2 × 4 = 8 times.
    const double factor = k == 0 || k == 32 ? 1.0 : 8.0;
    EXPECT_NEAR(twice[k], factor * plain[k], 1e-12 * factor * plain[k]) << k;
  }
}

// Odd scales are used so that the scaling step is compared across lane widths as well.
TEST(RealFft, GivesTheSameBitsAtEveryWidth) {
  for (unsigned bits = 1; bits <= 16; ++bits) {
    const std::size_t n = std::size_t{1} << bits;
    const std::vector<double> x = random_values(n, 50 + bits);
    RealFft widest(n, detail::FftLanes::widest), two(n, detail::FftLanes::two);
    const std::vector<double> a = real_power(widest, x, 0.25, 0.5), b = real_power(two, x, 0.25, 0.5);
    for (std::size_t k = 0; k <= n / 2; ++k) ASSERT_EQ(a[k], b[k]) << "n=" << n << " k=" << k;
  }
}

TEST(RealFft, RefusesSizesAndListsThatDoNotFit) {
  // Zero, one and sizes that are not powers of two are all refused.
  for (std::uint64_t n : {0u, 1u, 6u, 24u}) EXPECT_THROW(RealFft{n}, std::logic_error) << n;
  RealFft fft(16);
  std::vector<double> short_slots(8), slots(9), bins(9), long_bins(10), x(15), window(16);
  // For size 16 the samples and the window must both be 16 long; a 15 in either place is refused.
  EXPECT_THROW(fft.load(x, 0.0, window), std::logic_error);
  EXPECT_THROW(fft.load(window, 0.0, x), std::logic_error);
  EXPECT_THROW(fft.add_power(short_slots, 1.0, 1.0), std::logic_error);
  // Slots shorter than the 9 bins are refused, and so is an output list longer than 9; exactly 9
  // is accepted.
  EXPECT_THROW(fft.slots_to_bins(slots, long_bins), std::logic_error);
  EXPECT_NO_THROW(fft.slots_to_bins(slots, bins));
}

TEST(FftInPlace, RefusesListsThatDoNotFitTheTable) {
  std::vector<double> re(8), im(8), short_im(4), odd(6), odd_im(6);
  // Lists of different lengths, lists that do not match the table's size, and a table of size 6,
  // which is not a power of two, are all refused.
  EXPECT_THROW(fft_in_place(re, short_im, fft_twiddles(8)), std::logic_error);
  EXPECT_THROW(fft_in_place(re, im, fft_twiddles(16)), std::logic_error);
  EXPECT_THROW(fft_in_place(odd, odd_im, fft_twiddles(6)), std::logic_error);
}

}  // namespace
}  // namespace morva

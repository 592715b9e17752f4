#include "core/analysis/fft.hpp"

#include <gtest/gtest.h>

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

// The textbook transform: swap loop for the bit reversal, then every stage over the whole list
// with one butterfly at a time. The fast transform must give these very bits.
void reference_fft(std::vector<double>& re, std::vector<double>& im, const FftTwiddles& t) {
  const std::size_t n = re.size();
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
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2, stride = n / len;
    for (std::size_t b = 0; b < n; b += len) {
      for (std::size_t j = 0; j < half; ++j) {
        const double c = t.cos[j * stride], s = t.sin[j * stride];
        const double vr = re[b + j + half], vi = im[b + j + half];
        const double tr = c * vr - s * vi, ti = c * vi + s * vr;
        const double ur = re[b + j], ui = im[b + j];
        re[b + j + half] = ur - tr;
        im[b + j + half] = ui - ti;
        re[b + j] = ur + tr;
        im[b + j] = ui + ti;
      }
    }
  }
}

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

  std::vector<double> re2{3.0, 5.0}, im2{1.0, -2.0};
  fft_in_place(re2, im2, fft_twiddles(2));
  EXPECT_EQ(re2[0], 8.0);
  EXPECT_EQ(im2[0], -1.0);
  EXPECT_EQ(re2[1], -2.0);
  EXPECT_EQ(im2[1], 3.0);
}

TEST(FftInPlace, GivesTheSameBitsAsTheTextbookOrder) {
  for (unsigned bits = 2; bits <= 16; ++bits) {
    const std::size_t n = std::size_t{1} << bits;
    const FftTwiddles t = fft_twiddles(n);
    std::vector<double> re = random_values(n, bits), im = random_values(n, 100 + bits);
    std::vector<double> ref_re = re, ref_im = im;
    fft_in_place(re, im, t);
    reference_fft(ref_re, ref_im, t);
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(re[k], ref_re[k]) << "n=" << n << " k=" << k;
      ASSERT_EQ(im[k], ref_im[k]) << "n=" << n << " k=" << k;
    }
  }
}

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

TEST(FftInPlace, RefusesListsThatDoNotFitTheTable) {
  std::vector<double> re(8), im(8), short_im(4), odd(6), odd_im(6);
  EXPECT_THROW(fft_in_place(re, short_im, fft_twiddles(8)), std::logic_error);
  EXPECT_THROW(fft_in_place(re, im, fft_twiddles(16)), std::logic_error);
  EXPECT_THROW(fft_in_place(odd, odd_im, fft_twiddles(6)), std::logic_error);
}

}  // namespace
}  // namespace morva

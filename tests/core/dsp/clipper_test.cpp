/*
 * Checks SoftClipper, which maps samples above a knee onto a quadratic curve that reaches the
 * ceiling flat and holds it there. The ceiling and knee start come from decibel parameters; the
 * curve is compared with a numpy reference, including NaN input; the slope is checked at both knee
 * edges; and the frame counters for samples over the knee and at the ceiling are traced. The
 * remaining tests cover non-finite ceilings, block-size and copy invariance, processing without
 * allocations, and the abort on a channel-count mismatch.
 */
#include "core/dsp/clipper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/allocations.hpp"
#include "support/blocks.hpp"
#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// Runs a one-channel clipper over the whole signal as a single block and returns the processed
// copy.
std::vector<double> clip_mono(const ClipperParams& p, std::vector<double> x) {
  SoftClipper clipper(p, 1);
  test::Planar audio{std::move(x)};
  std::vector<double*> pointers;
  clipper.process(planar_view(audio, pointers, 0, audio[0].size()));
  return audio[0];
}

TEST(SoftClipper, CeilingAndKneeStart) {
  // ClipperParams holds the ceiling in dB first, the knee in dB second: 0 dB gives a ceiling of
  // 1.0, and a 2 dB knee starts at 10^(-2/20) ≈ 0.7943 of it.
  const SoftClipper two_db(ClipperParams{0.0, 2.0}, 1);
  EXPECT_EQ(two_db.ceiling(), 1.0);
  EXPECT_NEAR(two_db.knee_start(), 0.7943282347242815, 1e-16);
  const SoftClipper lower(ClipperParams{-6.0, 2.0}, 1);
  // The knee start is a fixed fraction of the ceiling, so at -6 dB the ratio stays 0.7943.
  EXPECT_NEAR(lower.knee_start() / lower.ceiling(), 0.7943282347242815, 1e-15);
  // A negative knee counts as none: the knee starts at the ceiling.
  const SoftClipper negative(ClipperParams{-3.0, -4.0}, 1);
  EXPECT_EQ(negative.knee_start(), negative.ceiling());
}

TEST(SoftClipper, TheCurveAgreesWithNumpy) {
  struct Case {
    double ceiling_db, knee_db;
  };
  // Includes a zero knee and a negative knee, both of which take the hard-clip branch (l >= 1),
  // plus a ceiling above 0 dB.
  const Case cases[] = {{0.0, 2.0}, {-7.5, 2.0}, {-1.0, 6.0}, {-3.0, 0.0}, {2.0, -1.0}};
  std::vector<double> x;
  // 6001 points from -3 to 3 in steps of 0.001, then a NaN as the last sample.
  for (int i = -3000; i <= 3000; ++i) x.push_back(i / 1000.0);
  x.push_back(std::numeric_limits<double>::quiet_NaN());
  test::TempDir dir;
  test::write_f64(dir / "x.raw", x);
  std::vector<std::string> args{dir.path().string()};
  for (const Case& c : cases) {
    args.push_back(fmt::format("{}", c.ceiling_db));
    args.push_back(fmt::format("{}", c.knee_db));
  }
  // With l = knee / ceiling and v = |x| / c above the knee, the curve is c·(v - (v - l)²/(4(1 -
  // l))), and it is c from v = 2 - l on. A 2 dB knee gives l = 0.7943, so it meets the ceiling at
  // v = 1.2057.
  const test::CommandResult run = test::run_python(R"PY(
import sys, numpy as np
d = sys.argv[1]
x = np.fromfile(d + '/x.raw')
out = []
for cdb, kdb in zip(map(float, sys.argv[2::2]), map(float, sys.argv[3::2])):
    c = 10 ** (cdb / 20); k = min(10 ** (-max(kdb, 0) / 20) * c, c); l = k / c
    a = np.abs(x); y = x.copy()
    with np.errstate(invalid='ignore'):
        over = a > k
        if l >= 1:
            y[over] = np.sign(x[over]) * c
        else:
            v = a[over] / c
            y[over] = np.sign(x[over]) * np.where(v >= 2 - l, c, c * (v - (v - l) ** 2 / (4 * (1 - l))))
    out.append(y)
np.concatenate(out).tofile(d + '/y.raw')
)PY",
                                                   args);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::vector<double> want = test::read_f64(dir / "y.raw");
  ASSERT_EQ(want.size(), std::size(cases) * x.size());
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(testing::Message() << cases[k].ceiling_db << " dB, knee " << cases[k].knee_db);
    const std::vector<double> y = clip_mono(ClipperParams{cases[k].ceiling_db, cases[k].knee_db}, x);
    // The NaN is left out of the near comparison (i + 1 < size) and checked on its own to stay
    // NaN.
    for (std::size_t i = 0; i + 1 < y.size(); ++i) ASSERT_NEAR(y[i], want[k * x.size() + i], 1e-15) << x[i];
    EXPECT_TRUE(std::isnan(y.back()));
  }
}

// The curve's slope is 1 - (v - l)/(2(1 - l)): 1 at v = l and 0 at v = 2 - l, so it joins the line
// and the ceiling without a corner.
TEST(SoftClipper, TheKneeLeavesTheLineWithSlopeOneAndMeetsTheCeilingFlat) {
  const ClipperParams p{-4.0, 2.0};
  const SoftClipper clipper(p, 1);
  const double c = clipper.ceiling();
  const double start = 0.7943282347242815 * c;
  // 2 - 0.7943282347242815 = 1.2056717652757185, the point where the curve reaches the ceiling.
  const double meet = 1.2056717652757185 * c;
  const double h = 1e-7 * c;
  const std::vector<double> y = clip_mono(p, {start - h, start + h, meet - h, meet, meet + h, 3.0 * c});
  EXPECT_NEAR((y[1] - y[0]) / (2 * h), 1.0, 1e-6);
  // One-sided difference, since past the meeting point the output is flat.
  EXPECT_NEAR((y[3] - y[2]) / h, 0.0, 1e-6);
  EXPECT_NEAR(y[3], c, 1e-15);
  EXPECT_EQ(y[4], c);
  EXPECT_EQ(y[5], c);
}

TEST(SoftClipper, TheWorkedExampleAndItsCounts) {
  // Ceiling 1.0 with a 2 dB knee; one sample per frame.
  SoftClipper clipper(ClipperParams{0.0, 2.0}, 1);
  test::Planar audio{{0.7, 1.3, -0.9}};
  std::vector<double*> pointers;
  clipper.process(planar_view(audio, pointers, 0, 3));
  const double l = 0.7943282347242815;
  // 0.7 is under the 0.7943 knee and passes unchanged; 1.3 is beyond 1.2057 and becomes exactly
  // 1.0; for -0.9, 0.1057² / 0.8227 ≈ 0.0136 comes off, leaving -0.8864.
  EXPECT_EQ(audio[0][0], 0.7);
  EXPECT_EQ(audio[0][1], 1.0);
  EXPECT_NEAR(audio[0][2], -(0.9 - (0.9 - l) * (0.9 - l) / (4 * (1 - l))), 1e-15);
  EXPECT_NEAR(audio[0][2], -0.8864, 1e-4);
  // 1.3 and -0.9 lie over the knee, and only 1.3 reaches the ceiling.
  EXPECT_EQ(clipper.frames_over_knee(), 2u);
  EXPECT_EQ(clipper.frames_at_ceiling(), 1u);
}

TEST(SoftClipper, CountsFramesNotSamples) {
  // A frame counts once however many of its channels qualify: frame 1 has both channels beyond the
  // ceiling and adds only one.
  SoftClipper clipper(ClipperParams{0.0, 2.0}, 2);
  test::Planar audio{{0.9, 1.5, 0.1, 1.0}, {-0.95, -2.0, 0.2, 0.5}};
  std::vector<double*> pointers;
  clipper.process(planar_view(audio, pointers, 0, 4));
  EXPECT_EQ(clipper.frames_over_knee(), 3u);   // frames 0, 1 and 3
  EXPECT_EQ(clipper.frames_at_ceiling(), 1u);  // frame 1; frame 3 ends under the ceiling
}

// A ceiling of -inf dB (linear zero) or NaN dB must return the input bit for bit.
TEST(SoftClipper, ANonPositiveCeilingChangesNothing) {
  for (const double ceiling_db : {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    const std::vector<double> x = {0.0, 0.5, -1.5};
    EXPECT_EQ(clip_mono(ClipperParams{ceiling_db, 2.0}, x), x);
  }
  // At a zero ceiling every non-zero sample is over the knee and at the ceiling.
  SoftClipper zero(ClipperParams{-std::numeric_limits<double>::infinity(), 2.0}, 1);
  test::Planar audio{{0.0, 0.5, -1.5}};
  std::vector<double*> pointers;
  zero.process(planar_view(audio, pointers, 0, 3));
  EXPECT_EQ(zero.frames_over_knee(), 2u);
  EXPECT_EQ(zero.frames_at_ceiling(), 2u);
}

TEST(SoftClipper, BlockSizesAndCopiesDoNotChangeTheOutput) {
  const double fs = 44100.0;
  const test::Planar input{test::white_noise(0.4, fs, 3.0, 1), test::pink_noise(0.4, fs, 3.0, 2)};
  const SoftClipper fresh(ClipperParams{-3.0, 2.0}, 2);
  // The lambda supplies both counters, so they too must not depend on how the signal is split.
  test::expect_blocks_do_not_matter(fresh, input, 44100, 6, [](const SoftClipper& c) {
    return std::pair{c.frames_over_knee(), c.frames_at_ceiling()};
  });
  SoftClipper clipper = fresh;
  test::Planar audio = input;
  // Processing in 44100-frame blocks must not allocate; the positive ceiling count proves that -3
  // dB really clipped this noise.
  EXPECT_EQ(test::allocations_while_processing(clipper, audio, test::fixed_blocks(audio[0].size(), 44100)), 0u);
  EXPECT_GT(clipper.frames_at_ceiling(), 0u);
}

TEST(SoftClipper, AWrongChannelCountIsAProgrammingError) {
  SoftClipper clipper(ClipperParams{0.0, 2.0}, 2);
  test::Planar mono{std::vector<double>(100, 0.1)};
  std::vector<double*> pointers;
  // A mono view passed to a two-channel clipper must abort; the empty pattern accepts any death
  // message.
  EXPECT_DEATH(clipper.process(planar_view(mono, pointers, 0, 100)), "");
}

}  // namespace
}  // namespace morva

/*
 * Checks `band_differences`, which turns thirty reference and mix band levels into a chain of
 * stages: raw reference-minus-mix differences, clamped to ±12 dB, smoothed over neighbours with
 * weights 0.25, 0.5 and 0.25, balanced by subtracting each group's mean weighted by the mix's band
 * powers, and held between limits scaled by the third argument, with `binds` recording which limit
 * was hit. The groups split at `kFirstMid` and `kFirstHigh`, and the four lowest bands may be cut
 * but never boosted. Each test builds levels by nudging the flat set, so the expected figure at
 * every stage can be worked out by hand.
 */
#include "core/analysis/band_differences.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morva {
namespace {

using Levels = std::array<double, 30>;

// Thirty bands of equal power: each 1/30 of the total.
Levels flat_levels() {
  // Each band is 10·log10(1/30), about −14.77 dB, so the thirty powers add up to 1 and every band
  // has the same weight.
  Levels x;
  x.fill(10.0 * std::log10(1.0 / 30.0));
  return x;
}

constexpr std::size_t kFirstMid = 11;   // 250 Hz
constexpr std::size_t kFirstHigh = 20;  // 2 kHz

// Identical inputs give zero in every stage, whatever shape the levels have; `mix` is deliberately
// not flat.
TEST(BandDifferences, EqualLevelsGiveNothing) {
  Levels mix = flat_levels();
  mix[3] -= 4.0;
  mix[25] += 2.0;
  const BandDifferences d = band_differences(mix, mix, 1.0);
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(d.raw[i], 0.0);
    EXPECT_EQ(d.clamped[i], 0.0);
    EXPECT_EQ(d.smoothed[i], 0.0);
    EXPECT_EQ(d.balanced[i], 0.0);
    EXPECT_EQ(d.curve[i], 0.0);
    EXPECT_EQ(d.binds[i], LimitBind::none);
  }
}

TEST(BandDifferences, OneLouderMidBandIsSmoothedAndBalancedWithinItsGroup) {
  const Levels mix = flat_levels();
  Levels ref = mix;
  ref[15] += 5.0;
  // 5 dB in band 15 smooths to 2.5 there and 1.25 in each neighbour. All three lie in the mid
  // group, so the other groups' means stay zero.
  const BandDifferences d = band_differences(ref, mix, 1.0);
  EXPECT_NEAR(d.raw[15], 5.0, 1e-12);
  EXPECT_NEAR(d.smoothed[15], 2.5, 1e-12);
  EXPECT_NEAR(d.smoothed[14], 1.25, 1e-12);
  EXPECT_NEAR(d.smoothed[16], 1.25, 1e-12);
  // Equal weights: the mid group's mean is the plain mean of its nine bands.
  const double mid_mean = 5.0 / 9.0;
  for (std::size_t i = 0; i < 30; ++i) {
    const bool mid = i >= kFirstMid && i < kFirstHigh;
    EXPECT_NEAR(d.balanced[i], d.smoothed[i] - (mid ? mid_mean : 0.0), 1e-12) << i;
  }
  // 2.5 − 5/9 ≈ 1.94, inside the default +3 boost limit, so the curve keeps the balanced value and
  // nothing binds.
  EXPECT_NEAR(d.curve[15], 2.5 - mid_mean, 1e-12);
  EXPECT_EQ(d.binds[15], LimitBind::none);
}

// +2 dB at band 12 and −2 dB at band 18 cancel in a plain mean. Band 12 carries ten times the
// power of the others, so the weighted mean comes out positive.
TEST(BandDifferences, GroupMeansAreWeightedByTheMixsBandPowers) {
  Levels mix = flat_levels();
  mix[12] += 10.0;  // ten times the power of its group's other bands
  Levels ref = mix;
  ref[12] += 2.0;
  ref[18] -= 2.0;
  const BandDifferences d = band_differences(ref, mix, 1.0);
  double weighted = 0.0, weights = 0.0;
  for (std::size_t i = kFirstMid; i < kFirstHigh; ++i) {
    const double p = std::pow(10.0, mix[i] / 10.0);
    weighted += p * d.smoothed[i];
    weights += p;
  }
  for (std::size_t i = kFirstMid; i < kFirstHigh; ++i)
    EXPECT_NEAR(d.balanced[i], d.smoothed[i] - weighted / weights, 1e-12);
  EXPECT_GT(weighted / weights, 0.0);
}

// +20 and −30 dB clamp to +12 and −12. The neighbours then smooth to 0.25 × 12 = 3, which shows
// that smoothing works on the clamped values.
TEST(BandDifferences, RawDifferencesAreClampedToTwelve) {
  const Levels mix = flat_levels();
  Levels ref = mix;
  ref[5] += 20.0;
  ref[25] -= 30.0;
  const BandDifferences d = band_differences(ref, mix, 1.0);
  EXPECT_NEAR(d.raw[5], 20.0, 1e-12);
  EXPECT_EQ(d.clamped[5], 12.0);
  EXPECT_NEAR(d.raw[25], -30.0, 1e-12);
  EXPECT_EQ(d.clamped[25], -12.0);
  // Ends of the smoothing divide by the weights that exist.
  EXPECT_NEAR(d.smoothed[4], 3.0, 1e-12);
  EXPECT_NEAR(d.smoothed[6], 3.0, 1e-12);
}

// Band 0 has only weights 0.5 and 0.25, so it divides by 0.75: 0.5 × 3 / 0.75 = 2. Band 29 gives
// 0.5 × −6 / 0.75 = −4.
TEST(BandDifferences, SmoothingAtTheEnds) {
  const Levels mix = flat_levels();
  Levels ref = mix;
  ref[0] += 3.0;
  ref[29] -= 6.0;
  const BandDifferences d = band_differences(ref, mix, 1.0);
  EXPECT_NEAR(d.smoothed[0], 0.5 * 3.0 / 0.75, 1e-12);
  EXPECT_NEAR(d.smoothed[1], 0.25 * 3.0, 1e-12);
  EXPECT_NEAR(d.smoothed[29], 0.5 * -6.0 / 0.75, 1e-12);
  EXPECT_NEAR(d.smoothed[28], 0.25 * -6.0, 1e-12);
}

// A balance that asks for large boosts and cuts in every group.
Levels zigzag_reference(const Levels& mix) {
  // The offsets run +10, +10, −10, −10 in fours, so every group has bands past both limits.
  Levels ref = mix;
  for (std::size_t i = 0; i < 30; ++i) ref[i] += (i % 4 < 2) ? 10.0 : -10.0;
  return ref;
}

TEST(BandDifferences, CurveIsHeldBetweenTheScaledLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double scale;
    double lower, upper;  // upper for bands above the four lowest
  };
  // At scale 1 the limits are −6 and +3 dB and they scale in proportion. Zero, negative and NaN
  // scales all collapse to zero limits.
  const Case cases[] = {{1.0, -6.0, 3.0}, {0.5, -3.0, 1.5}, {2.0, -12.0, 6.0},
                        {0.0, 0.0, 0.0},  {-1.0, 0.0, 0.0}, {nan, 0.0, 0.0}};
  const Levels mix = flat_levels();
  const Levels ref = zigzag_reference(mix);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    const BandDifferences d = band_differences(ref, mix, c.scale);
    for (std::size_t i = 0; i < 30; ++i) {
      const double upper = i < 4 ? 0.0 : c.upper;
      const double b = d.balanced[i];
      const double want = b > upper ? upper : (b < c.lower ? c.lower : b);
      EXPECT_EQ(d.curve[i], want) << i;
      // A bind is recorded only when the balanced value lies strictly outside the limit that
      // applies to that band.
      const LimitBind bind = b > upper ? LimitBind::boost : (b < c.lower ? LimitBind::cut : LimitBind::none);
      EXPECT_EQ(d.binds[i], bind) << i;
    }
  }
}

// With both limits at zero the curve is flat, and every band whose balanced value is non-zero
// binds in its direction; the zigzag makes sure both directions occur.
TEST(BandDifferences, ScaleZeroFlattensTheCurveAndEveryNonZeroBandBinds) {
  const Levels mix = flat_levels();
  const BandDifferences d = band_differences(zigzag_reference(mix), mix, 0.0);
  int boosts = 0, cuts = 0;
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(d.curve[i], 0.0);
    const LimitBind want =
        d.balanced[i] > 0.0 ? LimitBind::boost : (d.balanced[i] < 0.0 ? LimitBind::cut : LimitBind::none);
    EXPECT_EQ(d.binds[i], want) << i;
    boosts += want == LimitBind::boost;
    cuts += want == LimitBind::cut;
  }
  EXPECT_GT(boosts, 0);
  EXPECT_GT(cuts, 0);
}

TEST(BandDifferences, TheDeepBassIsNeverBoosted) {
  const Levels mix = flat_levels();
  Levels ref = mix;
  // The group mean also takes in bands 6 to 10, which have no difference, so bands 0 to 3 stay
  // positive after balancing and meet their zero boost limit.
  for (std::size_t i = 0; i < 6; ++i) ref[i] += 9.0;  // louder lowest bands, balanced against bands 6..10
  const BandDifferences d = band_differences(ref, mix, 1.0);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GT(d.balanced[i], 0.0);
    EXPECT_EQ(d.curve[i], 0.0);
    EXPECT_EQ(d.binds[i], LimitBind::boost);
  }
  // Band 4 is the first that may be boosted.
  EXPECT_GT(d.curve[4], 0.0);
}

TEST(BandDifferences, ADeepHoleInTheMixIsANotch) {
  struct Case {
    double depth_db;
    double upper;
  };
  // 24 dB below equal neighbours: smoothed 12 dB above, a notch. 16 dB: smoothed 8 dB above, not one.
  for (const Case c : {Case{24.0, 0.0}, Case{16.0, 3.0}}) {
    SCOPED_TRACE(c.depth_db);
    const Levels ref = flat_levels();
    Levels mix = ref;
    mix[22] -= c.depth_db;
    const BandDifferences d = band_differences(ref, mix, 1.0);
    EXPECT_GT(d.balanced[22], 3.0);
    EXPECT_EQ(d.curve[22], c.upper);
    EXPECT_EQ(d.binds[22], LimitBind::boost);
    EXPECT_EQ(d.binds[21], LimitBind::none);
    EXPECT_EQ(d.curve[21], d.balanced[21]);
  }
}

// −200 dB makes the raw difference far above 12, so it clamps to +12; as an empty band it is held
// at zero and marked as a boost bind.
TEST(BandDifferences, AnEmptyMixBandIsClampedAndNotBoosted) {
  const Levels ref = flat_levels();
  Levels mix = ref;
  mix[15] = -200.0;
  const BandDifferences d = band_differences(ref, mix, 1.0);
  EXPECT_EQ(d.clamped[15], 12.0);
  EXPECT_EQ(d.curve[15], 0.0);
  EXPECT_EQ(d.binds[15], LimitBind::boost);
  // Its weight (1e-20) leaves the mid mean that of the other eight bands.
  double others = 0.0;
  for (std::size_t i = kFirstMid; i < kFirstHigh; ++i) {
    if (i != 15) others += d.smoothed[i];
  }
  EXPECT_NEAR(d.balanced[14], d.smoothed[14] - others / 8.0, 1e-12);
  // An empty reference band: clamped to -12, smoothed to -6 (-3 in both neighbours), less the high
  // group's mean of -1.2.
  Levels quiet_ref = flat_levels();
  quiet_ref[25] = -200.0;
  const BandDifferences e = band_differences(quiet_ref, flat_levels(), 1.0);
  EXPECT_EQ(e.clamped[25], -12.0);
  EXPECT_NEAR(e.curve[25], -4.8, 1e-12);
  EXPECT_EQ(e.binds[25], LimitBind::none);
}

// Infinite limits let the curve equal the balanced value. Bands 0 to 3 are left out because their
// boost limit stays at zero.
TEST(BandDifferences, AnInfiniteScaleLiftsTheLimits) {
  const Levels mix = flat_levels();
  const BandDifferences d = band_differences(zigzag_reference(mix), mix, std::numeric_limits<double>::infinity());
  for (std::size_t i = 4; i < 30; ++i) {
    EXPECT_EQ(d.curve[i], d.balanced[i]);
    EXPECT_EQ(d.binds[i], LimitBind::none);
  }
}

}  // namespace
}  // namespace morva

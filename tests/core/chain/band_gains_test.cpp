#include "core/chain/band_gains.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace morva {
namespace {

TEST(BandOrderAllowance, ClosesBelowThreeDecibelsAndReopensAtThree) {
  struct Case {
    double diff, allowance;
  };
  const Case cases[] = {{0.0, 2.0}, {0.5, 2.5}, {1.0, 2.0}, {2.0, 1.0},
                        {2.9, 0.1}, {3.0, 2.0}, {4.0, 3.0}, {12.0, 11.0}};
  for (const Case& c : cases) EXPECT_NEAR(band_order_allowance(c.diff), c.allowance, 1e-12) << c.diff;
}

TEST(SolveBandGains, Table) {
  using Three = std::array<double, 3>;
  struct Case {
    const char* what;
    Three measured, target, gains;
  };
  const Case cases[] = {
      {"targets equal to the measurement", {-4.0, -3.5, -12.0}, {-4.0, -3.5, -12.0}, {0.0, 0.0, 0.0}},
      {"mid 5 dB up against low is limited to 3 dB before centring",
       {-3.0, -8.0, -12.0},
       {-3.0, -3.0, -12.0},
       {-1.0, 2.0, -1.0}},
      {"clamped to 6 dB, then a tie of mid and high corrected",
       {-30.0, -3.0, -3.0},
       {-10.0, -20.0, -30.0},
       {6.0, 0.0, -2.0}},
      {"no order at stake", {-2.0, -6.0, -15.0}, {-8.0, -2.0, -15.0}, {-3.0, 0.0, 3.0}},
      {"a boosted quieter band is cut, then the louder lifted",
       {-10.0, -3.0, -5.0},
       {-10.0, -8.0, 0.0},
       {-2.0 / 3.0, -1.0, 0.0}},
      {"all three tied: the mid's boost is cut to 2 dB over the low",
       {-5.0, -5.0, -5.0},
       {-7.0, -2.0, -5.0},
       {-5.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}},
      {"low and mid tied, mid wants up", {-4.0, -4.0, -9.0}, {-8.0, -1.0, -9.0}, {-2.0, 0.0, 5.0 / 3.0}},
      {"low and mid tied, low wants up", {-4.0, -4.0, -9.0}, {-1.0, -8.0, -9.0}, {1.0, -1.0, -1.0}},
      {"low and high tied", {-3.0, -8.0, -3.0}, {-9.0, -8.0, 2.0}, {-2.0, -5.0 / 3.0, 0.0}},
      // The second pass undoes what the first pass's last correction broke; the third finds nothing.
      {"three passes", {-15.0, -9.0, -2.0}, {-8.0, -18.0, -9.0}, {5.0, 0.0, -6.0}},
      {"three passes, other order", {-4.0, -7.0, -1.0}, {-5.0, 3.0, -21.0}, {0.0, 2.0, -2.0}},
  };
  for (const Case& c : cases) {
    const Three g = solve_band_gains(c.measured, c.target, kBandGainPairLimitDb);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k], c.gains[k], 1e-9) << c.what << ", band " << k;
  }
}

TEST(SolveBandGains, TheLimitIsAParameter) {
  const std::array<double, 3> m = {-8.0, -3.0, -12.0}, t = {-8.0, 2.0, -12.0};
  const auto open = solve_band_gains(m, t, 10.0);  // d = (0, 5, 0), nothing limited, no order at stake
  EXPECT_NEAR(open[1] - open[0], 5.0, 1e-12);
  const auto shut = solve_band_gains(m, t, 0.0);  // the mid moves with the low
  EXPECT_NEAR(shut[1] - shut[0], 0.0, 1e-12);
}

TEST(SolveBandGains, TheMeasuredOrderHoldsWithinItsAllowance) {
  // Random measurements (with ties) and targets: every pair ends within its allowance, every gain
  // within ±6 dB. Corrections only move gains toward 0, so each violation can be removed and the
  // passes settle well before their limit.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> share(-20.0, 0.0), target(-25.0, 5.0);
  std::uniform_int_distribution<int> whole(-12, 0), band(0, 2);
  for (int trial = 0; trial < 20000; ++trial) {
    std::array<double, 3> m, t;
    for (int k = 0; k < 3; ++k) {
      m[k] = trial % 2 ? share(rng) : whole(rng);
      t[k] = target(rng);
    }
    if (trial % 3 == 0) m[band(rng)] = m[band(rng)];
    const auto g = solve_band_gains(m, t, kBandGainPairLimitDb);
    for (int u = 0; u < 3; ++u) {
      ASSERT_LE(std::fabs(g[u]), 6.0);
      for (int q = 0; q < 3; ++q) {
        if (u == q || m[u] < m[q]) continue;
        ASSERT_LE(g[q] - g[u], band_order_allowance(m[u] - m[q]) + 1e-9) << trial;
      }
    }
    if (m[0] == m[1]) {
      ASSERT_LE(std::fabs(g[0] - g[1]), 2.0 + 1e-9);
    }
  }
}

TEST(SolveBandGains, ALowBandFourDecibelsLouderStaysAtLeastOneDecibelLouder) {
  // High measured quieter than both, targets that pull the mid far up and leave the high's gain at 0.
  const std::array<double, 3> m = {-2.0, -6.0, -15.0};
  for (const double pull : {4.0, 8.0, 20.0}) {
    const std::array<double, 3> t = {-2.0 - pull, -6.0 + pull, -15.0};
    auto g = solve_band_gains(m, t, kBandGainPairLimitDb);
    EXPECT_GE((m[0] + g[0]) - (m[1] + g[1]), 1.0 - 1e-9) << pull;
  }
}

TEST(SolveBandGains, NotANumberTargetsDoNotLoop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto g = solve_band_gains({-3.0, -6.0, -9.0}, {nan, -6.0, -9.0}, kBandGainPairLimitDb);
  EXPECT_TRUE(std::isnan(g[0]));
}

}  // namespace
}  // namespace morva

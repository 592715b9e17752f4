#include "core/chain/band_gains.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace morva {
namespace {

constexpr double kBandGainLimitDb = 6.0;
// A pair whose order is violated by no more than this is left alone.
constexpr double kOrderSlackDb = 1e-12;
constexpr int kMaxPasses = 16;

// Below this measured difference the allowance closes toward 0 as the difference grows (a close
// pair may still swap by up to 2 dB); from it on, a clearly louder band keeps all but 1 dB of its lead.
constexpr double kAllowanceBreakDb = 3.0;
constexpr double kTieAllowanceDb = 2.0;
constexpr double kKeptLeadSlackDb = 1.0;

// Band `louder` was measured at least as loud as band `quieter`: when the gains would put the quieter
// band above it by more than the allowance, cut a boosted quieter band first (never below 0), then lift
// a cut louder band (never above 0). Returns whether the pair was in violation.
bool correct_pair(std::array<double, 3>& g, const std::array<double, 3>& m, std::size_t louder, std::size_t quieter) {
  const double v = g[quieter] - g[louder] - band_order_allowance(m[louder] - m[quieter]);
  if (!(v > kOrderSlackDb)) return false;
  const double cut = std::min(v, std::max(g[quieter], 0.0));
  g[quieter] -= cut;
  g[louder] += std::min(v - cut, std::max(-g[louder], 0.0));
  return true;
}

}  // namespace

double band_order_allowance(double diff_db) {
  if (diff_db < kAllowanceBreakDb) return std::min(kAllowanceBreakDb - diff_db, diff_db + kTieAllowanceDb);
  return std::max(diff_db - kKeptLeadSlackDb, 0.0);
}

std::array<double, 3> solve_band_gains(const std::array<double, 3>& m, const std::array<double, 3>& t,
                                       double limit_db) {
  assert(limit_db >= 0.0);
  const double x = limit_db >= 0.0 ? limit_db : 0.0;
  std::array<double, 3> d = {t[0] - m[0], t[1] - m[1], t[2] - m[2]};
  d[1] = d[0] + std::clamp(d[1] - d[0], -x, x);
  const double mean = (d[0] + d[1] + d[2]) / 3.0;
  std::array<double, 3> g{};
  for (std::size_t k = 0; k < 3; ++k) g[k] = std::clamp(d[k] - mean, -kBandGainLimitDb, kBandGainLimitDb);

  // Each band visits the other two in order. A louder visiting band is the louder of the pair; a pair
  // measured equal is corrected both ways (visiting band as the quieter first), once per pass, by the
  // lower-numbered band.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool corrected = false;
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) {
        if (b == a) continue;
        if (m[a] > m[b]) {
          corrected = correct_pair(g, m, a, b) || corrected;
        } else if (m[a] == m[b] && a < b) {
          corrected = correct_pair(g, m, b, a) || corrected;
          corrected = correct_pair(g, m, a, b) || corrected;
        }
      }
    }
    if (!corrected) break;
  }
  return g;
}

}  // namespace morva

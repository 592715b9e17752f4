#include "core/chain/multiband_plan.hpp"

#include "core/analysis/loudness.hpp"
#include "core/chain/band_gains.hpp"

namespace morva {

std::optional<MultibandPlan> plan_multiband(const AudioBuffer& buffer, const Settings& settings) {
  if (!settings.band_share_db && !settings.shave_peaks) return std::nullopt;
  std::optional<ShaverParams> shaver;
  if (settings.shave_peaks) {
    if (const auto loudness = integrated_loudness(buffer.channels, buffer.sample_rate)) {
      // The input level that the gain lufs_i − L carries to the ceiling.
      shaver = ShaverParams{*loudness + settings.ceiling_dbtp - settings.lufs_i, kShaverWindowMs, kShaverReleaseLowMs,
                            kShaverReleaseMidMs, kShaverReleaseHighMs};
    }
  }
  if (!shaver && !settings.band_share_db) return std::nullopt;

  const BandShareReport shares = band_share(buffer, kCrossoverLowHz, kCrossoverHighHz, settings.share_estimator);
  const std::array<double, 3>& target = settings.band_share_db ? *settings.band_share_db : shares.shares_db;
  const std::array<double, 3> gains = solve_band_gains(shares.shares_db, target, kBandGainPairLimitDb);
  return MultibandPlan{MultibandParams{shaver, kCrossoverLowHz, kCrossoverHighHz, gains[0], gains[1], gains[2]},
                       shares};
}

}  // namespace morva

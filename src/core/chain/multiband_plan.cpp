#include "core/chain/multiband_plan.hpp"

#include "core/analysis/loudness.hpp"
#include "core/chain/band_gains.hpp"

namespace morva {

std::optional<MultibandPlan> plan_multiband(const AudioBuffer& buffer, const Settings& settings,
                                            Executor& executor) {
  if (!settings.band_share_db && !settings.shave_peaks) return std::nullopt;
  // The band measurement is made beside the loudness, before it is known whether a shaver alone is possible;
  // it goes unused when the stage is not. An empty buffer has nothing to measure.
  std::optional<double> loudness;
  std::optional<BandShareReport> measured;
  // The caller begins the longer measure at once; the loudness waits for a free thread.
  executor.parallel_for(2, [&](std::size_t task) {
    if (task == 1) {
      if (settings.shave_peaks) loudness = integrated_loudness(buffer.channels, buffer.sample_rate);
    } else if (settings.band_share_db || !is_buffer_empty(buffer)) {
      measured = band_share(buffer, kCrossoverLowHz, kCrossoverHighHz, settings.share_estimator, executor);
    }
  });
  std::optional<ShaverParams> shaver;
  if (loudness) {
    // The input level that the gain lufs_i − L carries to the ceiling.
    shaver = ShaverParams{*loudness + settings.ceiling_dbtp - settings.lufs_i, kShaverWindowMs, kShaverReleaseLowMs,
                          kShaverReleaseMidMs, kShaverReleaseHighMs};
  }
  if (!shaver && !settings.band_share_db) return std::nullopt;

  const BandShareReport& shares = *measured;
  const std::array<double, 3>& target = settings.band_share_db ? *settings.band_share_db : shares.shares_db;
  const std::array<double, 3> gains = solve_band_gains(shares.shares_db, target, kBandGainPairLimitDb);
  return MultibandPlan{MultibandParams{shaver, kCrossoverLowHz, kCrossoverHighHz, gains[0], gains[1], gains[2]},
                       shares};
}

}  // namespace morva

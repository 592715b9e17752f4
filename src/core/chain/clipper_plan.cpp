/*
 * Plans the soft clipper's ceiling from the largest sample magnitude and integrated loudness: a
 * first ceiling comes from how far the loudness sits from the target, a copy is clipped there, and
 * the ceiling is recomputed from the clipped loudness.
 */
#include "core/chain/clipper_plan.hpp"

#include <algorithm>
#include <cmath>

#include "core/analysis/loudness.hpp"
#include "core/dsp/clipper.hpp"

namespace morva {

std::optional<ClipperParams> plan_clipper(const AudioBuffer& buffer, const Settings& settings) {
  if (!settings.clip_peaks || buffer.channels.empty()) return std::nullopt;
  double peak = 0.0;
  for (const auto& channel : buffer.channels) {
    for (double x : channel) {
      const double magnitude = std::fabs(x);
      if (magnitude > peak) peak = magnitude;  // a NaN is passed over
    }
  }
  if (!(peak > 0.0)) return std::nullopt;
  // The ceiling is never set below this floor: a peak of 0.5, about −6.02 dB, gives a floor of
  // about −12.02 dB.
  const double floor_db = 20.0 * std::log10(peak) - kClipperMaxDepthDb;
  const auto loudness = integrated_loudness(buffer.channels, buffer.sample_rate);
  if (!loudness) return std::nullopt;

  // Clipping takes some loudness away, so the level is estimated once, clipped at, measured again.
  const double first_db = std::max(*loudness + settings.ceiling_dbtp - settings.lufs_i - kClipperHeadroomDb, floor_db);
  // The copy is clipped, so the caller's buffer stays unchanged.
  AudioBuffer clipped = buffer;
  SoftClipper clipper(ClipperParams{first_db, kClipperKneeDb}, clipped.channels.size());
  std::vector<double*> pointers;
  clipper.process(planar_view(clipped.channels, pointers, 0, count_frames(clipped)));
  const auto clipped_loudness = integrated_loudness(clipped.channels, clipped.sample_rate);
  if (!clipped_loudness) return std::nullopt;
  return ClipperParams{
      std::max(*clipped_loudness + settings.ceiling_dbtp - settings.lufs_i - kClipperHeadroomDb, floor_db),
      kClipperKneeDb};
}

}  // namespace morva

#pragma once
// The meter curve of a buffer, in the shape the pages receive it.
#include <cstdint>
#include <optional>
#include <vector>

namespace morva {

struct LoudnessCurve {
  double hop_s = 0.0;     // seconds from one point to the next
  double window_s = 0.0;  // seconds each point's measurement covers
  std::uint64_t frames = 0;
  std::vector<std::optional<float>> momentary_lufs;  // absent where nothing passes the gate
  std::vector<std::optional<float>> true_peak_dbtp;  // of the stretch each point closes; absent where silent
};

}  // namespace morva

#pragma once
// The preview of a selection of a mastered track, rendered from the processor states the mastering
// recorded so that it equals the whole render sample for sample; the window of frames a preview
// reads; the memory the kept limiter trace takes.
#include <cstdint>
#include <expected>
#include <utility>

#include "core/buffer.hpp"
#include "core/chain/master.hpp"
#include "core/chain/plan.hpp"

namespace morva {

struct PreviewRender {
  AudioBuffer master;  // exactly the selection
  std::uint64_t run_up_frames = 0;
  std::uint64_t tail_frames = 0;
  std::uint64_t window_frames = 0;
};

// The frames [start, end) of the track a preview of [start, end) with `plan` reads.
std::pair<std::uint64_t, std::uint64_t> window_for_selection(const MasteredTrack& track, const Plan& plan,
                                                             std::uint64_t start, std::uint64_t end);

// From the whole track.
std::expected<PreviewRender, ChainError> preview_window(const MasteredTrack& track, const AudioBuffer& audio,
                                                        const Plan& plan, std::uint64_t start, std::uint64_t end);
// From a region of the track holding its frames from `region_start` on; start and end count frames of the track.
std::expected<PreviewRender, ChainError> preview_region(const MasteredTrack& track, const AudioBuffer& region,
                                                        std::uint64_t region_start, const Plan& plan,
                                                        std::uint64_t start, std::uint64_t end);

// Bytes the track's limiter trace holds; 0 without one.
std::uint64_t cached_bytes(const MasteredTrack& track);

}  // namespace morva

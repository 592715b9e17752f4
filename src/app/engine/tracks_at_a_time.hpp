#pragma once
// How many tracks the make and export jobs work on at once.
#include <cstdint>
#include <optional>

namespace morva {

// A share of the processor cores, in percent, given to whole tracks.
inline constexpr std::uint64_t kJobsCoresPercent = 30;
// What one track being mastered may take of memory, in bytes.
inline constexpr std::uint64_t kMemoryPerTrackBytes = 6'000'000'000;
// Bytes of decoded audio the application means to hold at once.
inline constexpr std::uint64_t kHeldAudioBudgetBytes = 750'000'000;

// max(1, floor(30 % of the cores)); 0 cores (unknown) gives 1.
std::uint64_t jobs_by_cores(std::uint64_t cores);
// 1 when memory is 0 (unknown), else max(1, floor(memory / 6 GB)).
std::uint64_t jobs_by_memory(std::uint64_t memory_bytes);
std::uint64_t jobs_default(std::uint64_t cores, std::uint64_t memory_bytes);
// The setting when there is one, else the default; never more than the tracks, never fewer than one.
std::uint64_t tracks_at_a_time(std::optional<std::uint64_t> setting, std::uint64_t tracks, std::uint64_t cores,
                               std::uint64_t memory_bytes);
std::uint64_t held_audio_budget();

// The processors this process may run on; 0 when the system cannot say.
std::uint64_t available_cores();

}  // namespace morva

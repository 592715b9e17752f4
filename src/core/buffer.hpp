#pragma once
// Planar audio: one list of 64-bit samples per channel, all of one length.
#include <cstdint>
#include <vector>

namespace morva {

struct AudioBuffer {
  std::vector<std::vector<double>> channels;
  double sample_rate = 0.0;  // Hz
};

// Reserves room for `frames` samples in an empty list. A long track's list is asked to sit on large pages:
// faulting in hundreds of megabytes page by page costs more than reading or mixing them.
void reserve_frames(std::vector<double>& channel, std::uint64_t frames);
// The same for a channel of integer sample codes.
void reserve_frames(std::vector<std::int32_t>& codes, std::uint64_t frames);
// Has the kernel make samples [first, last) of a channel's reserved room present now, on the calling thread.
// Zeroing fresh pages is most of the cost of filling a long track's channels: asked for piece by piece on
// several threads, it is shared among them rather than left to the one that sizes the channels. Only a
// hint, so a refusal changes nothing.
void bring_in(std::vector<double>& channel, std::uint64_t first, std::uint64_t last);

std::uint64_t count_frames(const AudioBuffer& buffer);
bool is_buffer_empty(const AudioBuffer& buffer);
// Mono mix of frames [start, end): every channel weighted equally.
std::vector<double> mono_mix(const AudioBuffer& buffer, std::uint64_t start, std::uint64_t end);

}  // namespace morva

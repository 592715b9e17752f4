/*
 * Helpers for planar channel lists: reserving sample room with a hint that the kernel back it with
 * 2 MiB pages, making a range of that room present ahead of use, counting frames from the first
 * channel, and averaging channels into one mono list. On Linux both hints go through madvise and
 * their results are ignored; elsewhere only the reserve takes place.
 */
#include "core/buffer.hpp"

#include <cstdint>
#include <stdexcept>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace morva {

namespace {

template <typename Sample>
void reserve_on_large_pages(std::vector<Sample>& list, std::uint64_t frames) {
  list.reserve(static_cast<std::size_t>(frames));
#ifdef __linux__
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(list.data());
  const std::uintptr_t end = begin + list.capacity() * sizeof(Sample);
  // Only whole huge pages inside the reservation are advised: begin rounds up and end rounds down
  // to 2 MiB. Room from 1 MiB to 4 MiB past a boundary gives first at 2 MiB and last at 4 MiB, one
  // page.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  // The advice is given only while the list holds no samples.
  if (list.empty() && last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

void reserve_frames(std::vector<double>& channel, std::uint64_t frames) { reserve_on_large_pages(channel, frames); }

void reserve_frames(std::vector<std::int32_t>& codes, std::uint64_t frames) { reserve_on_large_pages(codes, frames); }

void bring_in(std::vector<double>& channel, std::uint64_t first, std::uint64_t last) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the range's start is rounded down to its page; the end
  // is left as it is.
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(channel.data() + first) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(channel.data() + last);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)channel;
  (void)first;
  (void)last;
#endif
}

std::uint64_t count_frames(const AudioBuffer& buffer) {
  return buffer.channels.empty() ? 0 : buffer.channels.front().size();
}

bool is_buffer_empty(const AudioBuffer& buffer) { return buffer.channels.empty() || buffer.channels.front().empty(); }

std::vector<double> mono_mix(const AudioBuffer& buffer, std::uint64_t start, std::uint64_t end) {
  if (end <= start || buffer.channels.empty()) return {};
  for (const auto& channel : buffer.channels) {
    // Every channel is checked before any mixing, so a short channel throws instead of being read
    // past its end.
    if (channel.size() < end) throw std::logic_error("mono_mix: a channel is shorter than the range");
  }
  const double count = static_cast<double>(buffer.channels.size());
  std::vector<double> mix;
  reserve_frames(mix, end - start);
  mix.resize(end - start);
  const double* first = buffer.channels.front().data();
  // The first channel is copied, the rest added in channel order, then all divided once by the
  // channel count, so each sum's order is fixed.
  for (std::uint64_t i = start; i < end; ++i) mix[i - start] = first[i];
  for (std::size_t c = 1; c < buffer.channels.size(); ++c) {
    const double* samples = buffer.channels[c].data();
    for (std::uint64_t i = start; i < end; ++i) mix[i - start] += samples[i];
  }
  for (double& v : mix) v /= count;
  return mix;
}

}  // namespace morva

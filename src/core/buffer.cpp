#include "core/buffer.hpp"

#include <stdexcept>

namespace morva {

std::uint64_t count_frames(const AudioBuffer& buffer) {
  return buffer.channels.empty() ? 0 : buffer.channels.front().size();
}

bool is_buffer_empty(const AudioBuffer& buffer) {
  return buffer.channels.empty() || buffer.channels.front().empty();
}

std::vector<double> mono_mix(const AudioBuffer& buffer, std::uint64_t start, std::uint64_t end) {
  if (end <= start || buffer.channels.empty()) return {};
  for (const auto& channel : buffer.channels) {
    if (channel.size() < end) throw std::logic_error("mono_mix: a channel is shorter than the range");
  }
  const double count = static_cast<double>(buffer.channels.size());
  std::vector<double> mix(end - start);
  const double* first = buffer.channels.front().data();
  for (std::uint64_t i = start; i < end; ++i) mix[i - start] = first[i];
  for (std::size_t c = 1; c < buffer.channels.size(); ++c) {
    const double* samples = buffer.channels[c].data();
    for (std::uint64_t i = start; i < end; ++i) mix[i - start] += samples[i];
  }
  for (double& v : mix) v /= count;
  return mix;
}

}  // namespace morva

#include "core/dsp/shelf.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/dsp/biquad_pair.hpp"

namespace morva {

HighShelf::HighShelf(ShelfParams& params, double sample_rate, std::size_t channel_count) {
  // A NaN gain would turn every sample into NaN; a flat shelf is the safe reading.
  if (std::isnan(params.gain_db)) params.gain_db = kShelfMaxGainDb;
  params.gain_db = std::clamp(params.gain_db, kShelfMinGainDb, kShelfMaxGainDb);
  params_ = params;
  sections_.assign(channel_count, design_high_shelf(params.freq_hz, params.q, params.gain_db, sample_rate));
}

void HighShelf::process(PlanarBlock block) {
  assert(block.channels.size() == sections_.size());
  const std::size_t channels = block.channels.size();
  std::size_t c = 0;
  // Channels two at a time: the two recursions overlap in one vector.
  for (; c + 1 < channels; c += 2) {
    double* a = block.channels[c];
    double* b = block.channels[c + 1];
    BiquadPair pair(sections_[c], sections_[c + 1]);
    for (std::size_t i = 0; i < block.frames; ++i) {
      const BiquadLanes y = pair.step(BiquadLanes{a[i], b[i]});
      a[i] = y[0];
      b[i] = y[1];
    }
    pair.unpack(sections_[c], sections_[c + 1]);
  }
  for (; c < channels; ++c) sections_[c].filter(std::span<double>(block.channels[c], block.frames));
}

}  // namespace morva

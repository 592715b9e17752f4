#pragma once
// The meter worker: one thread, started by the first request, that measures the meter curves of
// sources and masters one after another and stores each where it still belongs. Requests never block.
#include <memory>

#include "app/state/app_state.hpp"
#include "app/tracks.hpp"
#include "core/analysis/waveform.hpp"
#include "core/buffer.hpp"

namespace morva {

// Queues the master's curve. `overview` identifies the master: the curve is stored only into the track
// whose master waveform carries this very overview.
void request_master_meter(const AppHandle& app, std::shared_ptr<const WaveformOverview> overview,
                          AudioBuffer master_audio);

// Queues the source's curve of the track whose path is the part's, unless that track has a curve
// already or one is pending.
void request_source_meter(const AppHandle& app, std::shared_ptr<const HeldPart> part);

}  // namespace morva

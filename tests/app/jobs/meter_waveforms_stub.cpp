// Stand-ins for the meter worker and the waveforms event until their own files land.
#include "app/jobs/meter.hpp"
#include "app/jobs/waveforms.hpp"

namespace morva {

void request_master_meter(const AppHandle&, std::shared_ptr<const WaveformOverview>, AudioBuffer) {}
void request_source_meter(const AppHandle&, std::shared_ptr<const HeldPart>) {}
void emit_waveforms(const AppHandle& app) {
  {
    auto guard = app.state->lock();
    if (!guard->loaded) return;
  }
  app.sink->emit("waveforms", "{}");
}

}  // namespace morva

#pragma once
// The meter worker: one thread, started by the first request, that measures the meter curves of
// sources and masters one after another and stores each where it still belongs. Requests never block.
#include <chrono>
#include <filesystem>
#include <memory>
#include <variant>

#include "app/engine/tracks.hpp"
#include "app/state/app_state.hpp"
#include "core/analysis/waveform.hpp"
#include "core/buffer.hpp"

namespace morva {

// How long a measured master curve waits for its master to reach the model (the job that asked may not
// have stored it yet), and how often it looks.
inline constexpr std::chrono::seconds kMasterMeterWait{120};
inline constexpr std::chrono::milliseconds kMasterMeterPoll{20};

// Queues the master's curve. `overview` identifies the master: the curve is stored only into the track
// whose master waveform carries this very overview.
void request_master_meter(const AppHandle& app, std::shared_ptr<const WaveformOverview> overview,
                          AudioBuffer master_audio);

// Queues the source's curve of the track whose path is the part's, unless that track has a curve
// already or one is pending.
void request_source_meter(const AppHandle& app, std::shared_ptr<const HeldPart> part);

// One queued request. A master job owns its audio; its overview is shared with the model, and when the
// job is the overview's last holder the model has let go of that master.
struct MasterMeterJob {
  std::shared_ptr<const WaveformOverview> overview;
  AudioBuffer audio;
};
struct SourceMeterJob {
  std::shared_ptr<const HeldPart> part;
  std::filesystem::path path;
};
using MeterJob = std::variant<MasterMeterJob, SourceMeterJob>;

// Runs one job on the calling thread, as the worker does: measures, stores the curve where it belongs,
// writes its line and sends "waveforms" when a curve was stored. `master_wait` bounds the wait for a
// master to appear (tests shorten it; the log line names the usual bound). Must be called without the
// state lock.
void measure_meters(const AppHandle& app, MeterJob job, std::chrono::milliseconds master_wait = kMasterMeterWait);

}  // namespace morva

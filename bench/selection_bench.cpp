// The Sound view's checks on the generated 5-minute 44.1 kHz stereo track (written once as a 24-bit WAV and
// mastered with the streaming profile): verify with the whole track held and with only a part held (the
// whole file is read first), the preview's measurement, and a selection move that reads the part its
// preview needs. The selection is 20 seconds from the first minute on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/selection_task.hpp"
#include "app/engine/previews.hpp"
#include "app/engine/targets.hpp"
#include "app/engine/tracks.hpp"
#include "app/jobs/selection.hpp"
#include "app/state/app_state.hpp"
#include "core/chain/replan.hpp"
#include "core/dsp/dither.hpp"
#include "io/write.hpp"
#include "support/track.hpp"

namespace {

using namespace morva;
namespace fs = std::filesystem;

constexpr double kSampleRate = 44100.0;
constexpr std::uint64_t kStart = 60 * 44100;
constexpr std::uint64_t kEnd = 80 * 44100;

// Nothing listens to the bench's snapshots.
class NoSink : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

struct Made {
  fs::path folder;
  std::shared_ptr<const HeldPart> whole;
  std::shared_ptr<const MadeMaster> master;
  Plan plan;
  Made() {
    std::string pattern = (fs::temp_directory_path() / "morva-selection-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    const fs::path track = folder / "track.wav";
    {
      const AudioBuffer& source = bench::five_minute_track(kSampleRate);
      const Codes codes = dither_channels(source.channels, source.sample_rate, WordLength::Bits24);
      if (!write_audio_file(track, Container::Wav, source.sample_rate, codes, kWordCode24, std::nullopt)) std::abort();
    }
    auto read = read_and_analyse_track(track);
    if (!read) std::abort();
    whole = std::make_shared<const HeldPart>(std::move(*read));
    auto made = render_track_master_quietly(whole->audio, profile_preset(Profile::Streaming));
    if (!made) std::abort();
    master = std::make_shared<const MadeMaster>(std::move(made->track));
    auto own = replan(*master, master->settings);
    if (!own) std::abort();
    plan = std::move(*own);
  }
  ~Made() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const Made& made() {
  static const Made once;
  return once;
}

Model loaded_model(std::shared_ptr<const HeldPart> held) {
  Model model;
  Track track;
  track.state = TrackState::Done;
  track.path = made().whole->path;
  track.made_master = made().master;
  model.tracks.push_back(std::move(track));
  model.focused = 0;
  LoadedSelection loaded;
  loaded.base = made().master->settings;
  loaded.plan = made().plan;
  loaded.held = std::move(held);
  loaded.selection = {kStart, kEnd};
  loaded.master = made().master;
  model.loaded = std::move(loaded);
  return model;
}

std::shared_ptr<const HeldPart> first_minute() {
  auto part = load_track_part(*made().whole, 0, kStart);
  if (!part) std::abort();
  return std::make_shared<const HeldPart>(std::move(*part));
}

void verify(benchmark::State& state, bool whole_held) {
  AppState app(loaded_model(whole_held ? made().whole : first_minute()));
  double seconds = 0.0;
  for (auto _ : state) {
    auto result = verify_selection(app);
    if (!result || !result->identical) state.SkipWithError("verify did not find the preview identical");
    seconds = result ? result->seconds : 0.0;
  }
  state.counters["seconds"] = seconds;
}
void BM_VerifyWholeTrackHeld(benchmark::State& state) { verify(state, true); }
void BM_VerifyReadingTheFile(benchmark::State& state) { verify(state, false); }
BENCHMARK(BM_VerifyWholeTrackHeld)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifyReadingTheFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MeasurePreview(benchmark::State& state) {
  AppState app(loaded_model(made().whole));
  for (auto _ : state) {
    auto result = measure_selection(app);
    if (!result) state.SkipWithError("the measure refused");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_MeasurePreview)->Unit(benchmark::kMillisecond);

// A move to 20 s outside the held first minute: one read of the window, then the snapshot. The states and
// the sink are never freed: the ticker the read starts may still send its last snapshot after the move.
void BM_SetSelectionWithARead(benchmark::State& state) {
  static NoSink* const sink = new NoSink;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto* app = new AppState(loaded_model(first_minute()));
    const AppHandle handle{app, sink};
    state.ResumeTiming();
    auto answer = set_selection(handle, kStart + 44100, kEnd + 44100, ++seq, read_selection_part);
    if (!answer) state.SkipWithError("the selection was refused");
  }
}
BENCHMARK(BM_SetSelectionWithARead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Writing a 5-minute 24-bit stereo master as WAV, AIFF and FLAC (FLAC also in pieces on the pool), and the
// `flac` tool encoding the same audio from a WAV file with the same encoder settings, for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/jobs/thread_pool.hpp"
#include "core/dsp/dither.hpp"
#include "io/write.hpp"
#include "support/track.hpp"

namespace {

using namespace morva;
namespace fs = std::filesystem;

const Codes& master_codes() {
  static const Codes codes = [] {
    const AudioBuffer& track = bench::five_minute_track();
    return dither_channels(track.channels, track.sample_rate, WordLength::Bits24);
  }();
  return codes;
}

fs::path scratch(const std::string& name) {
  static const fs::path folder = [] {
    fs::path made = fs::temp_directory_path() / "morva-write-bench";
    fs::create_directories(made);
    return made;
  }();
  return folder / name;
}

void write_each(benchmark::State& state, Container container, const std::string& name) {
  const Codes& codes = master_codes();
  for (auto _ : state) {
    auto written = write_wav(scratch(name), container, 44100.0, codes, kWordCode24);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(scratch(name))) / 1e6;
}

void BM_WriteWav24Stereo5min(benchmark::State& state) { write_each(state, Container::Wav, "w.wav"); }
void BM_WriteAiff24Stereo5min(benchmark::State& state) { write_each(state, Container::Aiff, "a.aiff"); }
void BM_WriteFlac24Stereo5min(benchmark::State& state) { write_each(state, Container::Flac, "f.flac"); }

// The FLAC file encoded in pieces on the application's pool: the same bytes as on one thread.
void BM_WriteFlac24Stereo5minPool(benchmark::State& state) {
  const Codes& codes = master_codes();
  for (auto _ : state) {
    auto written =
        write_flac(scratch("p.flac"), 44100.0, codes, kWordCode24, {}, FileCreation::ReplaceOrCreate, app_executor());
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(scratch("p.flac"))) / 1e6;
}

// The same with tags: the written file is copied into a new one with its tag chunks appended, synced to
// the disk and renamed over the first.
void write_tagged(benchmark::State& state, Container container, const std::string& name) {
  TrackTags tags;
  tags.title = "Title";
  tags.artist = "Artist";
  tags.track = TrackNumber{1, 10};
  for (auto _ : state) {
    auto written = write_audio_file(scratch(name), container, 44100.0, master_codes(), kWordCode24, tags);
    if (!written) state.SkipWithError(written.error().c_str());
  }
}

void BM_WriteTaggedWav24Stereo5min(benchmark::State& state) { write_tagged(state, Container::Wav, "t.wav"); }
void BM_WriteTaggedAiff24Stereo5min(benchmark::State& state) { write_tagged(state, Container::Aiff, "t.aiff"); }

// The reference encoder's command-line tool with the writer's settings, from a WAV in the page cache.
void BM_FlacTool24Stereo5minSameSettings(benchmark::State& state) {
  const fs::path wav = scratch("tool.wav");
  if (!write_wav(wav, Container::Wav, 44100.0, master_codes(), kWordCode24)) {
    state.SkipWithError("cannot write the WAV");
    return;
  }
  const std::string command =
      "flac -s -f --no-padding --no-seektable -b 4096 -m -l 10 -q 15 -A 'tukey(4e-1)' -r 0,6 "
      "--disable-fixed-subframes -o " +
      scratch("tool.flac").string() + " " + wav.string();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("flac failed");
  state.counters["MB"] = static_cast<double>(fs::file_size(scratch("tool.flac"))) / 1e6;
}

BENCHMARK(BM_WriteWav24Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteAiff24Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteTaggedWav24Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteTaggedAiff24Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFlac24Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteFlac24Stereo5minPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FlacTool24Stereo5minSameSettings)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

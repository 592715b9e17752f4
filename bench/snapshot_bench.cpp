#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/state/json_writer.hpp"
#include "app/state/model.hpp"
#include "app/state/snapshot.hpp"

namespace morva {
namespace {

constexpr std::size_t kReleaseTracks = 30;
constexpr std::size_t kCoverBytes = 5 * 1024 * 1024;

std::shared_ptr<const std::vector<unsigned char>> cover_image() {
  auto bytes = std::make_shared<std::vector<unsigned char>>(kCoverBytes);
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<unsigned char>(i * 131 + 7);
  return bytes;
}

// A made release: every track analysed and mastered, the first one focused, a 5 MiB cover.
Model made_release() {
  Model model;
  model.profile = Profile::Streaming;
  auto master = std::make_shared<const MadeMaster>();
  for (std::size_t i = 0; i < kReleaseTracks; ++i) {
    Track track;
    track.path = "/music/album/" + std::to_string(i + 1) + " Song number " + std::to_string(i + 1) + " premaster.wav";
    track.state = TrackState::Done;
    track.title = "Song number " + std::to_string(i + 1);
    track.analysis = AnalysedTrack{};
    track.analysis->frames = 300 * 44100;
    track.analysis->sample_rate = 44100.0;
    track.analysis->channel_count = 2;
    track.made_master = master;
    track.predicted_lufs = -14.0;
    model.tracks.push_back(std::move(track));
  }
  model.focused = 0;
  model.release_level = -14.0;
  model.metadata.album = "An album";
  model.metadata.cover_name = "cover.jpg";
  model.metadata.cover_mime = "image/jpeg";
  model.metadata.cover = cover_image();
  model.made_count = kReleaseTracks;
  return model;
}

// What one snapshot costs: the build under the lock and the JSON after it.
void BM_SnapshotOfAMadeRelease(benchmark::State& state) {
  const Model model = made_release();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = readout_json(build_readout(model));
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotOfAMadeRelease)->Unit(benchmark::kMillisecond);

// The cover's share of a snapshot: its bytes as a JSON array of numbers, into a writer sized as the
// snapshot's own is.
void BM_SnapshotCoverBytes(benchmark::State& state) {
  const auto cover = cover_image();
  constexpr std::size_t kSnapshotReserve = 64 * 1024;
  for (auto _ : state) {
    JsonWriter json(kSnapshotReserve);
    json.begin_object();
    json.key("cover");
    json.bytes(*cover);
    json.end_object();
    const std::string text = json.take();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnapshotCoverBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

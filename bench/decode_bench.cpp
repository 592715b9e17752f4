// Decoding a 5-minute 44.1 kHz 24-bit stereo track from WAV and from FLAC (made by sox and flac at start), the
// WAV also on the application's pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/jobs/thread_pool.hpp"
#include "io/decode.hpp"

namespace {

namespace fs = std::filesystem;

struct Track {
  fs::path dir;
  fs::path wav;
  fs::path flac;
  Track() {
    std::string pattern = (fs::temp_directory_path() / "morva-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    dir = pattern;
    wav = dir / "track.wav";
    flac = dir / "track.flac";
    const std::string make = "sox -D -n -r 44100 -c 2 -b 24 '" + wav.string() +
                             "' synth 300 pinknoise synth 300 sine mix 220 vol 0.4 && flac -s -f -o '" + flac.string() +
                             "' '" + wav.string() + "'";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("cannot make the benchmark track");
  }
  ~Track() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Track& track() {
  static const Track t;
  return t;
}

void decode(benchmark::State& state, const fs::path& path, morva::Executor& executor) {
  for (auto _ : state) {
    auto decoded = morva::decode_file(path, executor);
    if (!decoded) state.SkipWithError(decoded.error().c_str());
    benchmark::DoNotOptimize(decoded);
  }
}

void BM_DecodeWav24Stereo5min(benchmark::State& state) { decode(state, track().wav, morva::one_thread_executor()); }
void BM_DecodeWav24Stereo5minOnPool(benchmark::State& state) { decode(state, track().wav, morva::app_executor()); }
void BM_DecodeFlac24Stereo5min(benchmark::State& state) { decode(state, track().flac, morva::one_thread_executor()); }
// The whole track read as a region: the same decoding without the MD5 check of a whole read, so that the
// difference to BM_DecodeFlac24Stereo5min is the check's cost.
void BM_DecodeFlac24Stereo5minUnchecked(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morva::decode_region(track().flac, 0, UINT64_MAX));
}
void BM_DecodeRegionWav20s(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morva::decode_region(track().wav, 44100 * 100, 44100 * 120));
}
void BM_DecodeRegionFlac20s(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morva::decode_region(track().flac, 44100 * 100, 44100 * 120));
}

BENCHMARK(BM_DecodeWav24Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeWav24Stereo5minOnPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeFlac24Stereo5min)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeFlac24Stereo5minUnchecked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRegionWav20s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRegionFlac20s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

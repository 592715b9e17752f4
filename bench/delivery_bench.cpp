// Dither, quantisation and the delivery of one file on the generated 5-minute 44.1 kHz stereo track.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "core/chain/delivery.hpp"
#include "core/dsp/dither.hpp"
#include "support/track.hpp"

namespace {

void BM_DitherTrack(benchmark::State& state) {
  const morva::AudioBuffer& track = morva::bench::five_minute_track();
  const auto word = static_cast<morva::WordLength>(state.range(0));
  for (auto _ : state) {
    morva::Codes codes = morva::dither_channels(track.channels, track.sample_rate, word);
    benchmark::DoNotOptimize(codes.back().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * track.channels[0].size()));
}
BENCHMARK(BM_DitherTrack)->Arg(0)->Arg(1)->ArgName("word")->Unit(benchmark::kMillisecond);

// Copies its input relabelled at the asked rate, into lists reserved as a converter reserves its output:
// the delivery's own work (the ceiling hold's true-peak measurement and gain, the dither) without a real
// conversion.
class RelabellingResampler : public morva::Resampler {
 public:
  std::expected<morva::AudioBuffer, std::string> resample(const morva::AudioBuffer& audio,
                                                          double to_hz) const override {
    morva::AudioBuffer out{std::vector<std::vector<double>>(audio.channels.size()), to_hz};
    for (std::size_t c = 0; c < audio.channels.size(); ++c) {
      morva::reserve_frames(out.channels[c], audio.channels[c].size());
      out.channels[c].assign(audio.channels[c].begin(), audio.channels[c].end());
    }
    return out;
  }
};

// The master's copy is made outside the timing, as the caller makes it before each delivery. The
// delivery's own step times are reported beside the whole, in milliseconds per delivery.
void deliver_track(benchmark::State& state, double master_rate, double resample_to) {
  morva::AudioBuffer master = morva::bench::five_minute_track();
  master.sample_rate = master_rate;
  const RelabellingResampler resampler;
  const morva::DeliveryRequest request{resample_to, false, static_cast<morva::WordLength>(state.range(0))};
  const morva::StepClock clock = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  std::map<std::string, double> step_ms;
  for (auto _ : state) {
    state.PauseTiming();
    morva::AudioBuffer copy = master;
    state.ResumeTiming();
    auto delivery = morva::deliver(std::move(copy), -1.0, request, resampler, nullptr, clock);
    benchmark::DoNotOptimize(delivery->codes->back().data());
    for (const auto& step : delivery->steps)
      step_ms[step.name] += std::chrono::duration<double, std::milli>(step.elapsed).count();
  }
  for (const auto& [name, ms] : step_ms) {
    state.counters[name + " ms"] = benchmark::Counter(ms / static_cast<double>(state.iterations()));
  }
}

// Same rate: no conversion and no hold, the quantise step alone.
void BM_DeliverSameRate(benchmark::State& state) { deliver_track(state, 44100.0, 44100.0); }
BENCHMARK(BM_DeliverSameRate)->Arg(0)->Arg(1)->ArgName("word")->Unit(benchmark::kMillisecond);

// Through the relabelling resampler: the copy, the ceiling hold and the quantise step.
void BM_DeliverWithHold(benchmark::State& state) { deliver_track(state, 48000.0, 44100.0); }
BENCHMARK(BM_DeliverWithHold)->Arg(0)->Arg(1)->ArgName("word")->Unit(benchmark::kMillisecond);

}  // namespace

#include "io/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace morva {
namespace {

// 28-bit precision in double arithmetic, linear phase: the output starts in time with the input and the
// pass band stays flat to within 0.01 dB.
constexpr unsigned long kQualityRecipe = SOXR_VHQ;
constexpr unsigned long kQualityFlags = SOXR_LINEAR_PHASE;
// One converter per call: deliveries already run on several threads at once.
constexpr unsigned kConverterThreads = 1;
// The highest rate any reader accepts; far beyond it the converter never finishes planning its filters.
constexpr std::uint64_t kHighestRateHz = 4294967295;
// The input is handed over in chunks of this many frames: given all of it at once, the converter copies
// the whole master into its own queue first, growing it as it goes, which costs more than the conversion.
constexpr std::size_t kInputChunkFrames = 4096;

struct SoxrDeleter {
  void operator()(soxr_t converter) const { soxr_delete(converter); }
};
using Converter = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

// ceil(frames × to ÷ from) exactly, in integers wide enough for any product.
std::uint64_t converted_frames(std::uint64_t frames, std::uint64_t from_hz, std::uint64_t to_hz) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(frames) * to_hz;
  const unsigned __int128 count = (scaled + from_hz - 1) / from_hz;
  return count > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t whole_hz(double rate_hz) {
  if (!(rate_hz > 0.0)) return 0;
  if (rate_hz >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate_hz);
}

namespace {

// A converter between two whole rates, double samples in and out, at the fixed quality.
std::expected<Converter, std::string> make_converter(std::uint64_t from_whole, std::uint64_t to_whole,
                                                     std::size_t channel_count) {
  const auto usable = [](std::uint64_t rate) { return rate >= 1 && rate <= kHighestRateHz; };
  if (!usable(from_whole) || !usable(to_whole))
    return std::unexpected(
        fmt::format("cannot build the resampler: {} Hz to {} Hz is not a conversion between "
                    "whole rates from 1 to {} Hz",
                    from_whole, to_whole, kHighestRateHz));
  const soxr_io_spec_t io_spec = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(kQualityRecipe, kQualityFlags);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(kConverterThreads);
  soxr_error_t error = nullptr;
  Converter converter(soxr_create(static_cast<double>(from_whole), static_cast<double>(to_whole),
                                  static_cast<unsigned>(channel_count), &error, &io_spec, &quality, &runtime));
  if (error != nullptr || !converter)
    return std::unexpected(fmt::format("cannot build the resampler: {}", soxr_strerror(error)));
  return converter;
}

// The converter keeps its own delay: it starts its output in time with the input and, once told the input
// has ended, drains what it holds. Its count may differ from ceil(frames × to ÷ from) by a frame, so the
// output is cut there and any frames it did not give stay silent.
std::expected<void, std::string> run_converter(soxr_t converter, const AudioBuffer& audio, std::size_t frames,
                                               AudioBuffer& out, std::uint64_t out_frames) {
  const double from_hz = audio.sample_rate;
  const double to_hz = out.sample_rate;
  const std::size_t channel_count = audio.channels.size();
  soxr_error_t error = nullptr;
  std::vector<const void*> in_view(channel_count);
  std::vector<void*> out_view(channel_count);
  std::size_t consumed = 0;
  std::size_t produced = 0;
  while (produced < out_frames) {
    const bool input_left = consumed < frames;
    for (std::size_t c = 0; c < channel_count; ++c) {
      in_view[c] = audio.channels[c].data() + consumed;
      out_view[c] = out.channels[c].data() + produced;
    }
    std::size_t used = 0;
    std::size_t made = 0;
    const std::size_t chunk = input_left ? std::min(kInputChunkFrames, frames - consumed) : 0;
    error = soxr_process(converter, input_left ? in_view.data() : nullptr, chunk, &used, out_view.data(),
                         out_frames - produced, &made);
    if (error != nullptr)
      return std::unexpected(fmt::format("cannot convert {} Hz to {} Hz: {}", from_hz, to_hz, soxr_strerror(error)));
    if (used == 0 && made == 0) {
      if (!input_left) break;
      return std::unexpected(
          fmt::format("cannot convert {} Hz to {} Hz: the converter took no input and gave no output", from_hz, to_hz));
    }
    consumed += used;
    produced += made;
  }
  return {};
}

}  // namespace

std::expected<AudioBuffer, std::string> resample_down(const AudioBuffer& audio, double to_hz) {
  const double from_hz = audio.sample_rate;
  if (to_hz > from_hz)
    return std::unexpected(fmt::format(
        "cannot convert {} Hz up to {} Hz: an upward conversion carries no information the input did not have, "
        "only a larger file. morva converts downward only",
        whole_hz(from_hz), whole_hz(to_hz)));
  if (to_hz == from_hz) return audio;

  const std::size_t channel_count = audio.channels.size();
  if (channel_count == 0 || audio.channels[0].empty())
    return AudioBuffer{std::vector<std::vector<double>>(channel_count), to_hz};

  const std::uint64_t from_whole = whole_hz(from_hz);
  const std::uint64_t to_whole = whole_hz(to_hz);
  auto converter = make_converter(from_whole, to_whole, channel_count);
  if (!converter) return std::unexpected(converter.error());

  // The input is the channels as they are, each viewed over channel 0's length.
  const std::size_t frames = audio.channels[0].size();
  for (std::size_t c = 1; c < channel_count; ++c)
    if (audio.channels[c].size() < frames)
      return std::unexpected(fmt::format("cannot adapt the input buffer: channel {} holds {} frames, channel 0 {}", c,
                                         audio.channels[c].size(), frames));

  const std::uint64_t out_frames = converted_frames(frames, from_whole, to_whole);
  AudioBuffer out{std::vector<std::vector<double>>(channel_count), to_hz};
  for (auto& channel : out.channels) {
    reserve_frames(channel, out_frames);
    channel.resize(out_frames);
  }

  if (auto converted = run_converter(converter->get(), audio, frames, out, out_frames); !converted)
    return std::unexpected(converted.error());
  return out;
}

}  // namespace morva

#include "core/chain/delivery.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/analysis/truepeak.hpp"
#include "core/units.hpp"

namespace morva {
namespace {

// The true-peak meter holds the ceiling after a conversion only up to this rate: it oversamples ×4,
// and BS.1770 wants at least 176.4 kHz effective.
constexpr double kMaxDeliveryRateHz = 48000.0;
// The hold leaves the true peak this far under the ceiling, the margin the limiter keeps.
constexpr double kHoldMarginDb = 0.3;
// An MP3 within this much of the ceiling is accepted as it is.
constexpr double kMp3ToleranceDb = 0.01;
// A re-encoding aims this far under the ceiling.
constexpr double kMp3TrimMarginDb = 0.15;
constexpr std::uint32_t kMaxMp3Tries = 3;

constexpr const char* kResampleStep = "resample";
constexpr const char* kHoldStep = "hold ceiling";
constexpr const char* kQuantiseStep = "quantise";
constexpr const char* kMp3Step = "mp3";

void scale_channels(std::vector<std::vector<double>>& channels, double factor) {
  for (auto& channel : channels) {
    for (double& v : channel) v *= factor;
  }
}

// Encodes, measures, and while the MP3 peaks over the ceiling trims a copy of the audio and encodes it
// again, at most three encodings in all. The audio itself is never trimmed.
std::expected<Mp3Delivery, std::string> encode_within_ceiling(const AudioBuffer& audio, double ceiling_dbtp,
                                                              const Mp3Codec& codec) {
  if (is_buffer_empty(audio)) return std::unexpected("cannot encode: the buffer is empty, there is no audio to encode");
  auto encoded = codec.encode(audio);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto measured = codec.true_peak(*encoded);
  if (!measured) return std::unexpected(std::move(measured.error()));

  Mp3Delivery mp3;
  mp3.encoded = std::move(*encoded);
  mp3.tries = 1;
  mp3.first_true_peak_dbtp = *measured;
  mp3.true_peak_dbtp = *measured;
  AudioBuffer trimmed;
  while (mp3.true_peak_dbtp > ceiling_dbtp - kMp3ToleranceDb && mp3.tries < kMaxMp3Tries) {
    mp3.trim_db += ceiling_dbtp - kMp3TrimMarginDb - mp3.true_peak_dbtp;
    trimmed = audio;
    if (mp3.trim_db != 0.0) scale_channels(trimmed.channels, db_to_amplitude(mp3.trim_db));
    encoded = codec.encode(trimmed);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    measured = codec.true_peak(*encoded);
    if (!measured) return std::unexpected(std::move(measured.error()));
    mp3.encoded = std::move(*encoded);
    mp3.true_peak_dbtp = *measured;
    ++mp3.tries;
  }
  mp3.met = ceiling_dbtp >= mp3.true_peak_dbtp;
  return mp3;
}

}  // namespace

namespace {

// Both entry points: `owned`, when given, is the master itself, which a delivery at its own rate takes over
// as its audio; without it the master is only read.
std::expected<Delivery, std::string> deliver_from(const AudioBuffer& master, AudioBuffer* owned, double ceiling_dbtp,
                                                  const DeliveryRequest& request, const Resampler& resampler,
                                                  const Mp3Codec* codec, const StepClock& clock, Executor& executor) {
  if (is_buffer_empty(master)) return std::unexpected("cannot deliver: the master is empty");
  if (request.mp3 && codec == nullptr) return std::unexpected("cannot deliver an MP3 without a codec");
  // A NaN rate differs from every rate and counts as above the limit.
  const bool convert = request.resample_to && *request.resample_to != master.sample_rate;
  if (convert && !(*request.resample_to <= kMaxDeliveryRateHz)) {
    return std::unexpected(fmt::format(
        "cannot deliver at {:.0f} Hz: the ceiling after conversion is held with a true-peak meter that needs at "
        "least 176.4 kHz effective, which ×4 gives up to 48 kHz; the deliverable rates are 44.1 and 48 kHz",
        *request.resample_to));
  }

  const auto now = [&clock] { return clock ? clock() : std::chrono::nanoseconds{0}; };
  Delivery delivery;
  auto step_started = now();
  const auto end_step = [&](const char* name) { delivery.steps.push_back({name, now() - step_started}); };

  const AudioBuffer* audio = &delivery.audio;
  if (convert) {
    auto converted = resampler.resample(master, *request.resample_to);
    if (!converted) return std::unexpected(std::move(converted.error()));
    if (owned != nullptr) *owned = AudioBuffer{};
    delivery.audio = std::move(*converted);
    end_step(kResampleStep);

    step_started = now();
    const double peak_dbtp = true_peak_dbtp(delivery.audio.channels, delivery.audio.sample_rate, executor);
    // Only a peak over the ceiling is pulled down: a ceiling that is not a number must not scale the audio
    // into not-a-numbers, which would quantise to silence.
    if (ceiling_dbtp < peak_dbtp) {
      delivery.hold_gain_db = ceiling_dbtp - kHoldMarginDb - peak_dbtp;
      scale_channels(delivery.audio.channels, db_to_amplitude(delivery.hold_gain_db));
    }
    end_step(kHoldStep);
  } else if (owned != nullptr) {
    delivery.audio = std::move(*owned);
  } else {
    audio = &master;
  }

  // A word length other than 16 or 24 bits yields no codes, which the caller reports.
  if (request.word == WordLength::Bits16 || request.word == WordLength::Bits24) {
    step_started = now();
    delivery.codes = dither_channels(audio->channels, audio->sample_rate, request.word, executor);
    end_step(kQuantiseStep);
  }

  if (request.mp3) {
    step_started = now();
    delivery.mp3 = encode_within_ceiling(*audio, ceiling_dbtp, *codec);
    end_step(kMp3Step);
  }
  return delivery;
}

}  // namespace

std::expected<Delivery, std::string> deliver(AudioBuffer master, double ceiling_dbtp, const DeliveryRequest& request,
                                             const Resampler& resampler, const Mp3Codec* codec,
                                             const StepClock& clock) {
  return deliver_from(master, &master, ceiling_dbtp, request, resampler, codec, clock, one_thread_executor());
}

std::expected<Delivery, std::string> deliver_reading(const AudioBuffer& master, double ceiling_dbtp,
                                                     const DeliveryRequest& request, const Resampler& resampler,
                                                     const Mp3Codec* codec, const StepClock& clock,
                                                     Executor& executor) {
  return deliver_from(master, nullptr, ceiling_dbtp, request, resampler, codec, clock, executor);
}

}  // namespace morva

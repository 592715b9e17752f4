#pragma once
// Delivery of one file: one master becomes one deliverable. The rate is converted downward when asked,
// the true-peak ceiling is held again after the conversion, and the audio is quantised with dither to
// the word length, or encoded as an MP3 that is trimmed and re-encoded until it also keeps the ceiling.
// Conversion and MP3 coding are reached only through the interfaces the caller passes in.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/chain/codecs.hpp"
#include "core/dsp/dither.hpp"

namespace morva {

struct DeliveryRequest {
  std::optional<double> resample_to;   // Hz; converted when it differs from the master's rate
  bool mp3 = false;                    // also encode an MP3 of the delivered audio
  WordLength word = WordLength::None;  // none for the MP3 delivery
};

struct DeliveryStep {
  std::string name;  // "resample", "hold ceiling", "quantise" or "mp3"
  std::chrono::nanoseconds elapsed{0};
};

struct Mp3Delivery {
  std::vector<std::uint8_t> encoded;  // the file as the encoder produced it
  std::uint32_t tries = 0;            // encodings made, 1 to 3
  double first_true_peak_dbtp = 0.0;
  double trim_db = 0.0;         // gain applied before the last encoding; 0 after one try
  double true_peak_dbtp = 0.0;  // of the final bytes
  bool met = false;             // true_peak_dbtp at or below the ceiling
};

struct Delivery {
  AudioBuffer audio;                // floating point, converted and held when a conversion took place
  std::vector<DeliveryStep> steps;  // in the order taken
  std::optional<Codes> codes;       // absent when the word length is none
  std::optional<std::expected<Mp3Delivery, std::string>> mp3;  // absent unless an MP3 was asked
  double hold_gain_db = 0.0;
};

// Reads a monotonic clock. The chain reads no clock itself, so the caller lends one to time the steps
// (steady_clock's time since its epoch in an application; a counter in a test).
using StepClock = std::function<std::chrono::nanoseconds()>;

// `codec` may be null when no MP3 is asked. Fails with a sentence when the master is empty, an MP3 is
// asked without a codec, the rate asked is above 48 kHz, or the resampler refuses; an MP3 that cannot
// be encoded or measured is carried in `mp3` and the delivery still succeeds.
std::expected<Delivery, std::string> deliver(AudioBuffer master, double ceiling_dbtp, const DeliveryRequest& request,
                                             const Resampler& resampler, const Mp3Codec* codec, const StepClock& clock);
// The same from a master it only reads, so that several deliveries of one master can be made side by side:
// `audio` is the converted audio when a conversion took place, and empty otherwise.
// The channels are quantised side by side on `executor`.
std::expected<Delivery, std::string> deliver_reading(const AudioBuffer& master, double ceiling_dbtp,
                                                     const DeliveryRequest& request, const Resampler& resampler,
                                                     const Mp3Codec* codec, const StepClock& clock,
                                                     Executor& executor = one_thread_executor());

}  // namespace morva

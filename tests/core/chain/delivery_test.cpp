/*
 * Tests deliver(), which takes a master, a true-peak ceiling and a request (target rate, MP3 or
 * not, word length) and returns either a Delivery or a refusal sentence. A Delivery holds the
 * named steps with their timings, the delivered audio, the hold gain, any quantised codes and any
 * MP3 outcome. Each test builds a FakeResampler and a FakeMp3Codec so the expected numbers can be
 * worked by hand. The tests then check which steps run and in what order, the gain that holds the
 * ceiling after a conversion, the MP3 trim-and-retry loop, and each refusal. run() hands every
 * call a fresh ticking clock, so each step's elapsed time can be checked exactly.
 */
#include "core/chain/delivery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/truepeak.hpp"
#include "core/units.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

using std::chrono::nanoseconds;

// Used both as a requested rate and as a ceiling, to show that a non-number is refused in one
// place and ignored in the other.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Every step is expected to report exactly this as its elapsed time under ticking_clock().
constexpr nanoseconds kTick{1000};

// Converts by keeping every k-th frame when the rates divide exactly, copies at equal rates, and refuses
// anything else with a sentence of its own. It can also hand back an empty buffer or a refusal instead.
class FakeResampler : public Resampler {
 public:
  // The checks run in a fixed order: a scripted refusal, then upward conversion, then the
  // empty-output switch, then divisibility. So 48000 to 44100 with empty_output set returns an
  // empty buffer before the ratio is tested. 96000 to 48000 gives a ratio of 2 and keeps frames 0,
  // 2, 4 and so on.
  std::expected<AudioBuffer, std::string> resample(const AudioBuffer& audio, double to_hz) const override {
    // Counted even when the call is refused, so tests can prove that deliver() never reached the
    // resampler.
    ++calls;
    if (refusal) return std::unexpected(*refusal);
    if (to_hz > audio.sample_rate) return std::unexpected(fmt::format("fake: no upward conversion to {}", to_hz));
    // Keeps the channel count but gives every channel zero frames.
    if (empty_output) return AudioBuffer{std::vector<std::vector<double>>(audio.channels.size()), to_hz};
    const double ratio = audio.sample_rate / to_hz;
    if (ratio != std::floor(ratio)) return std::unexpected("fake: the rates do not divide");
    // The ratio has already passed the floor test, so the cast loses nothing; a 5-frame channel at
    // step 2 keeps frames 0, 2 and 4.
    const auto step = static_cast<std::size_t>(ratio);
    AudioBuffer out{{}, to_hz};
    for (const auto& channel : audio.channels) {
      out.channels.emplace_back();
      for (std::size_t i = 0; i < channel.size(); i += step) out.channels.back().push_back(channel[i]);
    }
    return out;
  }
  // Mutable because resample() is const.
  mutable int calls = 0;
  std::optional<std::string> refusal;
  bool empty_output = false;
};

// An MP3 "file" is the number of the encoding and the sample peak of what was encoded. Its true peak is
// that peak in dB plus a known overshoot, or the next of a scripted list of readings; an encoding or a
// measurement can be scripted to fail.
class FakeMp3Codec : public Mp3Codec {
 public:
  FakeMp3Codec() : Mp3Codec(320) {}

  // The single output byte is the number of encodings made before this one, so the first encoding
  // is {0} and a retry is {1}. The peak is recorded before the scripted failure is checked, so a
  // failed encoding still counts in encoded_peaks.
  std::expected<std::vector<std::uint8_t>, std::string> encode(const AudioBuffer& audio) const override {
    const auto index = static_cast<std::uint8_t>(encoded_peaks.size());
    double peak = 0.0;
    for (const auto& channel : audio.channels) {
      for (const double v : channel) peak = std::max(peak, std::fabs(v));
    }
    encoded_peaks.push_back(peak);
    if (fail_encode_at == index) return std::unexpected("fake: the encoder gave up");
    return std::vector<std::uint8_t>{index};
  }
  // Reads back the encoding number from the byte and answers by that number in order: a scripted
  // failure, then a scripted reading, then the computed value. For example, a peak of
  // db_to_amplitude(-1) with an overshoot of 0.8 reads -0.2 dBTP.
  std::expected<double, std::string> true_peak(const std::vector<std::uint8_t>& mp3) const override {
    const std::size_t index = mp3.at(0);
    if (fail_measure_at == index) return std::unexpected("fake: the stream does not decode");
    if (index < readings.size()) return readings[index];
    return amplitude_to_db(encoded_peaks.at(index)) + overshoot_db;
  }
  std::expected<AudioBuffer, std::string> decode(const std::vector<std::uint8_t>&) const override {
    return std::unexpected("fake: not used by the delivery");
  }

  // Grows by one on every encode() call, which lets tests count tries and compare the trimmed
  // level against the first encoding.
  mutable std::vector<double> encoded_peaks;
  // Indexed by encoding number; an encoding past the end of this list falls back to the computed
  // peak plus overshoot_db.
  std::vector<double> readings;
  double overshoot_db = 0.0;
  std::optional<std::size_t> fail_encode_at;
  std::optional<std::size_t> fail_measure_at;
};

// Moves on by one tick at every reading.
StepClock ticking_clock() {
  // The lambda owns its own counter, so the first reading is one tick and the second is two, and
  // each step measured between two readings spans one tick.
  return [now = nanoseconds{0}]() mutable { return now += kTick; };
}

AudioBuffer tone(double rate, double amplitude, double seconds = 0.5, std::size_t channels = 2) {
  return test::replicate(test::sine(997.0, amplitude, rate, seconds), rate, channels);
}

std::vector<std::string> step_names(const Delivery& d) {
  std::vector<std::string> names;
  for (const auto& step : d.steps) names.push_back(step.name);
  return names;
}

// A new clock per call restarts the timings, so every run's steps start from zero.
std::expected<Delivery, std::string> run(AudioBuffer master, double ceiling, DeliveryRequest request,
                                         const FakeResampler& resampler, const FakeMp3Codec* codec = nullptr) {
  return deliver(std::move(master), ceiling, request, resampler, codec, ticking_clock());
}

struct StepsCase {
  double master_rate;
  std::optional<double> resample_to;
  bool mp3;
  WordLength word;
  std::vector<std::string> steps;
};

// The cases show the rule. A resample runs only when the target differs from the master rate, and
// "hold ceiling" always follows it. "quantise" runs unless the word length is None, "mp3" comes
// last, and a request that asks for nothing takes no steps.
TEST(Deliver, TakesTheStepsItIsAskedForInOrder) {
  const std::vector<StepsCase> cases = {
      {44100.0, 44100.0, false, WordLength::Bits24, {"quantise"}},
      {44100.0, std::nullopt, false, WordLength::Bits16, {"quantise"}},
      {96000.0, 48000.0, false, WordLength::Bits16, {"resample", "hold ceiling", "quantise"}},
      {88200.0, 44100.0, true, WordLength::None, {"resample", "hold ceiling", "mp3"}},
      {44100.0, 44100.0, true, WordLength::None, {"mp3"}},
      {96000.0, 48000.0, true, WordLength::Bits24, {"resample", "hold ceiling", "quantise", "mp3"}},
      {48000.0, 48000.0, false, WordLength::None, {}},
  };
  for (const StepsCase& k : cases) {
    FakeResampler resampler;
    FakeMp3Codec codec;
    const auto d = run(tone(k.master_rate, 0.5), -1.0, {k.resample_to, k.mp3, k.word}, resampler, &codec);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(step_names(*d), k.steps) << k.master_rate;
    for (const auto& step : d->steps) EXPECT_EQ(step.elapsed, kTick) << step.name;
    // At 44100 to 44100 the resampler is not called at all, even though a target rate was given.
    EXPECT_EQ(resampler.calls, k.steps.empty() || k.steps[0] != "resample" ? 0 : 1);
    EXPECT_EQ(d->codes.has_value(), k.word != WordLength::None);
    EXPECT_EQ(d->mp3.has_value(), k.mp3);
    // With no target rate, the master's own rate is kept.
    const double want_rate = k.resample_to.value_or(k.master_rate);
    EXPECT_EQ(d->audio.sample_rate, want_rate);
  }
}

TEST(Deliver, WithoutAConversionTheMasterIsQuantisedAsItIs) {
  const AudioBuffer master = tone(44100.0, 0.99);  // above the ceiling: only a conversion is held again
  FakeResampler resampler;
  const auto d = run(master, -1.0, {44100.0, false, WordLength::Bits24}, resampler);
  ASSERT_TRUE(d.has_value());
  // The master peaks about 0.09 dB below full scale, above the -1 dBTP ceiling, yet without a
  // conversion nothing is held. The codes equal a direct dither of the master, which shows the
  // dither is deterministic.
  EXPECT_EQ(d->hold_gain_db, 0.0);
  EXPECT_EQ(d->audio.channels, master.channels);
  EXPECT_EQ(*d->codes, dither_channels(master.channels, 44100.0, WordLength::Bits24));
}

// A 96 kHz master brought to 48 kHz whose converted true peak is L, held at a ceiling of -1 dBTP.
TEST(Deliver, HoldsTheCeilingAfterAConversion) {
  const double ceiling = -1.0;
  // The three levels cover over the ceiling (-0.7 and 0.5) and under it (-1.2). For 0.5, the
  // expected gain is -1 - 0.3 - 0.5 = -1.8 dB, landing at -1.3 dBTP.
  for (const double converted_dbtp : {-0.7, -1.2, 0.5}) {
    AudioBuffer master = tone(96000.0, 1.0);
    const FakeResampler resampler;
    const AudioBuffer unscaled = *resampler.resample(master, 48000.0);
    // Decimation is linear, so scaling the master by this factor moves the converted true peak to
    // exactly converted_dbtp.
    const double factor = db_to_amplitude(converted_dbtp - true_peak_dbtp(unscaled.channels, 48000.0));
    for (auto& channel : master.channels) {
      for (double& v : channel) v *= factor;
    }
    const AudioBuffer converted = *resampler.resample(master, 48000.0);
    const double measured = true_peak_dbtp(converted.channels, 48000.0);
    ASSERT_NEAR(measured, converted_dbtp, 1e-12);

    const auto d = run(master, ceiling, {48000.0, false, WordLength::Bits16}, resampler);
    ASSERT_TRUE(d.has_value()) << d.error();
    const double held_dbtp = true_peak_dbtp(d->audio.channels, 48000.0);
    if (measured > ceiling) {
      // The hold aims 0.3 dB below the ceiling rather than at it.
      EXPECT_DOUBLE_EQ(d->hold_gain_db, ceiling - 0.3 - measured);
      EXPECT_NEAR(held_dbtp, ceiling - 0.3, 1e-9);
    } else {
      EXPECT_EQ(d->hold_gain_db, 0.0);
      EXPECT_EQ(d->audio.channels, converted.channels);
    }
    // The delivered codes keep the ceiling too: dither moves the peak by a step at most.
    std::vector<std::vector<double>> decoded;
    for (const auto& channel : *d->codes) {
      decoded.emplace_back();
      // The Bits16 codes are read back as fractions of 32768, the 16-bit full scale, before their
      // true peak is measured.
      for (const std::int32_t v : channel) decoded.back().push_back(v / 32768.0);
    }
    EXPECT_LE(true_peak_dbtp(decoded, 48000.0), ceiling) << converted_dbtp;
  }
}

// The worked case: converted at -0.7 dBTP under a -1.0 ceiling gives a gain of -0.6 dB and -1.3 dBTP.
TEST(Deliver, HoldGainOfTheWorkedExample) {
  AudioBuffer master = tone(96000.0, 1.0);
  const FakeResampler resampler;
  // This is the same scaling as the test above, so the converted audio reads -0.7 dBTP and the
  // gain is -1 - 0.3 + 0.7 = -0.6 dB.
  const double factor = db_to_amplitude(-0.7 - true_peak_dbtp(resampler.resample(master, 48000.0)->channels, 48000.0));
  for (auto& channel : master.channels) {
    for (double& v : channel) v *= factor;
  }
  const auto d = run(std::move(master), -1.0, {48000.0, false, WordLength::Bits24}, resampler);
  ASSERT_TRUE(d.has_value());
  EXPECT_NEAR(d->hold_gain_db, -0.6, 1e-12);
  EXPECT_NEAR(true_peak_dbtp(d->audio.channels, 48000.0), -1.3, 1e-9);
}

TEST(Deliver, QuantisesTheHeldAudioWithDither) {
  FakeResampler resampler;
  const auto d = run(tone(96000.0, 1.0), -1.0, {48000.0, false, WordLength::Bits24}, resampler);
  ASSERT_TRUE(d.has_value());
  // The codes are a dither of the held audio, not of the master, which shows quantising comes
  // after the hold.
  EXPECT_EQ(*d->codes, dither_channels(d->audio.channels, 48000.0, WordLength::Bits24));
  // Twice the same master, twice the same codes.
  const auto again = run(tone(96000.0, 1.0), -1.0, {48000.0, false, WordLength::Bits24}, resampler);
  EXPECT_EQ(*again->codes, *d->codes);
}

// A codec whose decoding overshoots by 0.8 dB: the first MP3 of a master peaking at the ceiling reads
// -0.2 dBTP, the retry trims by -0.95 dB and lands at -1.15 dBTP.
TEST(Deliver, Mp3IsTrimmedAndEncodedAgainUntilItKeepsTheCeiling) {
  FakeResampler resampler;
  FakeMp3Codec codec;
  codec.overshoot_db = 0.8;
  const double ceiling = -1.0;
  const AudioBuffer master = tone(44100.0, db_to_amplitude(ceiling));
  // The trim is the ceiling minus 0.15 minus the reading: -1.15 + 0.2 = -0.95. The second encoding
  // then reads -1 - 0.95 + 0.8 = -1.15.
  const auto d = run(master, ceiling, {44100.0, true, WordLength::None}, resampler, &codec);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->mp3 && d->mp3->has_value()) << (d->mp3 ? d->mp3->error() : "no mp3");
  const Mp3Delivery& mp3 = **d->mp3;
  EXPECT_EQ(mp3.tries, 2u);
  EXPECT_NEAR(mp3.first_true_peak_dbtp, -0.2, 1e-9);
  EXPECT_NEAR(mp3.trim_db, -0.95, 1e-9);
  EXPECT_NEAR(mp3.true_peak_dbtp, -1.15, 1e-9);
  EXPECT_TRUE(mp3.met);
  EXPECT_EQ(mp3.encoded, std::vector<std::uint8_t>{1});  // the second encoding replaced the first
  // The trim went into the encoded copy only.
  ASSERT_EQ(codec.encoded_peaks.size(), 2u);
  // The ratio of the two encoded peaks is the trim itself, so the trim scaled only what went to
  // the encoder.
  EXPECT_NEAR(amplitude_to_db(codec.encoded_peaks[1] / codec.encoded_peaks[0]), -0.95, 1e-9);
  EXPECT_EQ(d->audio.channels, master.channels);
  EXPECT_FALSE(d->codes.has_value());
}

struct Mp3Case {
  std::vector<double> readings;  // true peak of each encoding, dBTP
  std::uint32_t tries;
  double trim_db;
  bool met;
};

// Trims accumulate by ceiling - 0.15 - reading. -0.5 gives -0.65, then -0.9 adds -0.25 for -0.9 in
// total. A reading at or below ceiling - 0.01 stops the retries, and the cases stop at three
// encodings. A reading between that and the ceiling (-1.005) still counts as met.
TEST(Deliver, Mp3RetriesFollowTheMeasuredTruePeak) {
  const double ceiling = -1.0;
  const std::vector<Mp3Case> cases = {
      {{-0.5, -1.05}, 2, -0.65, true},        // the worked example
      {{ceiling - 0.01}, 1, 0.0, true},       // exactly at the tolerance: accepted as it is
      {{-1.5}, 1, 0.0, true},                 // well under
      {{-0.5, -0.9, -0.95}, 3, -0.9, false},  // three encodings, still over
      {{-0.5, -0.9, -1.005}, 3, -0.9, true},  // within the tolerance only: met after three
  };
  for (const Mp3Case& k : cases) {
    FakeResampler resampler;
    FakeMp3Codec codec;
    codec.readings = k.readings;
    const AudioBuffer master = tone(88200.0, 0.5);
    const auto d = run(master, ceiling, {44100.0, true, WordLength::None}, resampler, &codec);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->mp3 && d->mp3->has_value());
    const Mp3Delivery& mp3 = **d->mp3;
    EXPECT_EQ(mp3.tries, k.tries) << k.readings[0];
    // Each try encodes exactly once.
    EXPECT_EQ(codec.encoded_peaks.size(), k.tries);
    EXPECT_NEAR(mp3.trim_db, k.trim_db, 1e-12);
    EXPECT_EQ(mp3.first_true_peak_dbtp, k.readings[0]);
    EXPECT_EQ(mp3.true_peak_dbtp, k.readings[k.tries - 1]);
    EXPECT_EQ(mp3.met, k.met);
    // The kept stream is the last encoding, whose byte is tries - 1.
    EXPECT_EQ(mp3.encoded, std::vector<std::uint8_t>{static_cast<std::uint8_t>(k.tries - 1)});
  }
}

// A failure at the first or at a later try, in either encoding or measuring, is carried inside
// d->mp3 with its own sentence. The delivery as a whole still succeeds, keeps its codes and still
// lists the "mp3" step.
TEST(Deliver, AnMp3ThatFailsIsCarriedAndTheDeliverySucceeds) {
  struct Failure {
    std::optional<std::size_t> encode_at, measure_at;
    std::string sentence;
  };
  const Failure failures[] = {{0, std::nullopt, "fake: the encoder gave up"},
                              {std::nullopt, 0, "fake: the stream does not decode"},
                              {1, std::nullopt, "fake: the encoder gave up"},
                              {std::nullopt, 2, "fake: the stream does not decode"}};
  for (const Failure& f : failures) {
    FakeResampler resampler;
    FakeMp3Codec codec;
    codec.readings = {0.0, 0.0, 0.0};  // never meets the ceiling, so every try runs
    codec.fail_encode_at = f.encode_at;
    codec.fail_measure_at = f.measure_at;
    const auto d = run(tone(44100.0, 0.9), -1.0, {44100.0, true, WordLength::Bits16}, resampler, &codec);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->mp3.has_value());
    ASSERT_FALSE(d->mp3->has_value());
    EXPECT_EQ(d->mp3->error(), f.sentence);
    EXPECT_TRUE(d->codes.has_value());
    EXPECT_EQ(step_names(*d), (std::vector<std::string>{"quantise", "mp3"}));
  }
}

// The resample step runs and returns an empty buffer, and the MP3 step then reports that there is
// nothing to encode without calling the encoder.
TEST(Deliver, AnEmptyConversionGivesNoMp3) {
  FakeResampler resampler;
  resampler.empty_output = true;
  FakeMp3Codec codec;
  const auto d = run(tone(48000.0, 0.5), -1.0, {44100.0, true, WordLength::None}, resampler, &codec);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->mp3.has_value());
  EXPECT_EQ(d->mp3->error(), "cannot encode: the buffer is empty, there is no audio to encode");
  EXPECT_TRUE(codec.encoded_peaks.empty());
}

// The expected refusal prints the rate without a fractional part, so 48000.5 reads "48000" and NaN
// reads "nan".
std::string above_48k(const std::string& rate) {
  return "cannot deliver at " + rate +
         " Hz: the ceiling after conversion is held with a true-peak meter that needs at least 176.4 kHz effective, "
         "which ×4 gives up to 48 kHz; the deliverable rates are 44.1 and 48 kHz";
}

struct RefusalCase {
  AudioBuffer master;
  DeliveryRequest request;
  bool with_codec;
  std::string sentence;
};

// A master with no channels and one whose channels hold no frames are both empty. A target above
// 48 kHz or not a number is refused before the resampler or the encoder is touched. When several
// checks fail, empty comes first, then the missing codec, then the rate.
TEST(Deliver, RefusalsAreSentences) {
  const std::vector<RefusalCase> cases = {
      {AudioBuffer{{}, 44100.0}, {44100.0, false, WordLength::Bits16}, false, "cannot deliver: the master is empty"},
      {AudioBuffer{{{}, {}}, 44100.0}, {44100.0, true, WordLength::None}, false, "cannot deliver: the master is empty"},
      {tone(44100.0, 0.5), {44100.0, true, WordLength::None}, false, "cannot deliver an MP3 without a codec"},
      {tone(48000.0, 0.5), {96000.0, false, WordLength::Bits24}, true, above_48k("96000")},
      {tone(44100.0, 0.5), {48000.5, false, WordLength::Bits24}, true, above_48k("48000")},
      {tone(44100.0, 0.5), {kNaN, false, WordLength::Bits24}, true, above_48k("nan")},
      {tone(96000.0, 0.5), {192000.0, true, WordLength::None}, true, above_48k("192000")},
      // The checks run in order: an empty master is named before the missing codec.
      {AudioBuffer{}, {96000.0, true, WordLength::None}, false, "cannot deliver: the master is empty"},
      {tone(44100.0, 0.5), {96000.0, true, WordLength::None}, false, "cannot deliver an MP3 without a codec"},
  };
  for (const RefusalCase& k : cases) {
    FakeResampler resampler;
    FakeMp3Codec codec;
    const auto d = run(k.master, -1.0, k.request, resampler, k.with_codec ? &codec : nullptr);
    ASSERT_FALSE(d.has_value()) << k.sentence;
    EXPECT_EQ(d.error(), k.sentence);
    EXPECT_EQ(resampler.calls, 0) << k.sentence;
    EXPECT_TRUE(codec.encoded_peaks.empty());
  }
}

// A rate above 48 kHz is allowed when it is the master's own rate, because no conversion, and so
// no hold, is needed.
TEST(Deliver, AMasterAbove48kHzMayStayAtItsOwnRate) {
  FakeResampler resampler;
  const auto d = run(tone(96000.0, 0.5), -1.0, {96000.0, false, WordLength::Bits24}, resampler);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(step_names(*d), std::vector<std::string>{"quantise"});
}

// The resampler's own sentence becomes the delivery's error unchanged: first the fake's refusal to
// convert upward, then a scripted refusal.
TEST(Deliver, TheResamplersRefusalFailsTheDelivery) {
  FakeResampler resampler;
  auto d = run(tone(44100.0, 0.5), -1.0, {48000.0, false, WordLength::Bits24}, resampler);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "fake: no upward conversion to 48000");
  resampler.refusal = "cannot build the resampler: no";
  d = run(tone(96000.0, 0.5), -1.0, {44100.0, false, WordLength::Bits24}, resampler);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "cannot build the resampler: no");
}

TEST(Deliver, AnUnknownWordLengthGivesNoCodes) {
  FakeResampler resampler;
  // 7 is cast to a value the test treats as unknown; with equal rates no step runs at all.
  const auto d = run(tone(44100.0, 0.5), -1.0, {44100.0, false, static_cast<WordLength>(7)}, resampler);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->codes.has_value());
  EXPECT_TRUE(d->steps.empty());
}

TEST(Deliver, ACeilingThatIsNotANumberLeavesTheAudioAlone) {
  FakeResampler resampler;
  const AudioBuffer master = tone(96000.0, 0.9);
  // A NaN ceiling is never exceeded by any comparison, so the converted audio is delivered
  // untouched with a zero hold gain.
  const auto d = run(master, kNaN, {48000.0, false, WordLength::Bits16}, resampler);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->hold_gain_db, 0.0);
  EXPECT_EQ(d->audio.channels, resampler.resample(master, 48000.0)->channels);
}

TEST(Deliver, WithoutAClockEveryStepTakesNoTime) {
  FakeResampler resampler;
  // An empty clock gives zero elapsed for every step, while the three steps (resample, hold
  // ceiling, quantise) are still recorded.
  const auto d = deliver(tone(96000.0, 0.5), -1.0, {48000.0, false, WordLength::Bits16}, resampler, nullptr, {});
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->steps.size(), 3u);
  for (const auto& step : d->steps) EXPECT_EQ(step.elapsed, nanoseconds{0});
}

}  // namespace
}  // namespace morva

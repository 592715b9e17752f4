/*
 * Tests for downward sample-rate conversion, checked against exact length arithmetic, against
 * sox's very-high-quality rate effect and against signal level. Each test builds an AudioBuffer
 * with the signal helpers, passes it to resample_down, and inspects either the converted channels
 * or the error text. The helpers above the tests do the measuring: the expected output length,
 * where the largest sample lands, the RMS level, and bit-for-bit equality of two channels. The
 * SoxrResampler test checks that the Resampler interface gives the same bits as calling
 * resample_down directly.
 */
#include "io/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "support/oracle.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// A conversion from one rate to another, in Hz; every pair in kDownwardPairs goes downward.
struct RatePair {
  double from_hz;
  double to_hz;
};

// The ratios are 147/160, 1/2, 1/2 and 147/320, so both whole and fractional ratios are covered.
constexpr RatePair kDownwardPairs[] = {{48000, 44100}, {96000, 48000}, {88200, 44100}, {96000, 44100}};

// Integer ceiling of frames × to / from, with the rates truncated to whole Hz. For 7 frames from
// 48000 to 44100 Hz: 7 × 44100 = 308700, plus 47999 is 356699, and 356699 / 48000 = 7. The largest
// product here is 100003 × 48000, which fits easily in 64 bits.
std::uint64_t ceil_frames(std::uint64_t frames, RatePair pair) {
  const auto from = static_cast<std::uint64_t>(pair.from_hz);
  const auto to = static_cast<std::uint64_t>(pair.to_hz);
  return (frames * to + from - 1) / from;
}

// Returns the first index of the largest magnitude, since later ties do not replace it; an empty
// vector returns 0 without reading any element.
std::size_t loudest_index(const std::vector<double>& samples) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > std::fabs(samples[at])) at = i;
  return at;
}

// Callers pass only non-empty spans, because the mean divides by the span's size.
double rms(std::span<const double> samples) {
  double sum = 0.0;
  for (double v : samples) sum += v * v;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Compares raw bytes rather than values, so -0.0 differs from 0.0 and a NaN matches itself. The
// empty check keeps memcmp away from a data pointer that may be null.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Every length is converted for every pair, and each output channel must hold exactly ceil_frames
// samples, with no frames dropped or padded at either end.
TEST(ResampleDown, LengthIsCeilingOfFramesTimesRatio) {
  // Lengths around the converter's internal blocks and the ratios' periods, from one frame up.
  constexpr std::uint64_t kLengths[] = {1, 2, 7, 147, 160, 4095, 4096, 4097, 44100, 48000, 100003};
  for (const RatePair pair : kDownwardPairs) {
    for (const std::uint64_t frames : kLengths) {
      const std::vector<double> noise =
          test::white_noise(0.1, pair.from_hz, static_cast<double>(frames) / pair.from_hz, frames);
      const AudioBuffer in = test::stereo(noise, noise, pair.from_hz);
      ASSERT_EQ(in.channels[0].size(), frames);
      const auto out = resample_down(in, pair.to_hz);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->sample_rate, pair.to_hz);
      ASSERT_EQ(out->channels.size(), 2u);
      for (const auto& channel : out->channels)
        EXPECT_EQ(channel.size(), ceil_frames(frames, pair)) << pair.from_hz << " -> " << pair.to_hz << ", " << frames;
    }
  }
}

// Halving the rate exactly gives 96000 × 1/2 = 48000 frames, with no ceiling involved.
TEST(ResampleDown, OneSecondAt96kBecomes48000Frames) {
  const AudioBuffer in = test::replicate(test::sine(440.0, 0.5, 96000.0, 1.0), 96000.0, 2);
  const auto out = resample_down(in, 48000.0);
  ASSERT_TRUE(out) << out.error();
  for (const auto& channel : out->channels) EXPECT_EQ(channel.size(), 48000u);
}

// sox's very-high-quality rate effect is the reference for where a click lands after conversion.
TEST(ResampleDown, ImpulseLandsWhereSoxPutsIt) {
  if (!test::have_program("sox")) GTEST_SKIP() << "sox not installed";
  test::TempDir dir;
  for (const RatePair pair : kDownwardPairs) {
    // The positions place the click near the start, in the middle and late in the 40000-sample
    // buffer, so edge and steady-state filtering are both covered.
    for (const std::size_t at : {std::size_t{12}, std::size_t{5003}, std::size_t{33331}}) {
      std::vector<double> impulse(40000, 0.0);
      impulse[at] = 0.9;
      const auto out = resample_down(AudioBuffer{{impulse}, pair.from_hz}, pair.to_hz);
      ASSERT_TRUE(out) << out.error();

      test::write_f64(dir / "in.raw", impulse);
      const auto sox = test::run_command(fmt::format("sox -D -t f64 -r {} -c 1 {} -t f64 {} rate -v {}", pair.from_hz,
                                                     test::shell_quote((dir / "in.raw").string()),
                                                     test::shell_quote((dir / "out.raw").string()), pair.to_hz));
      ASSERT_EQ(sox.exit_code, 0) << sox.output;
      const std::vector<double> reference = test::read_f64(dir / "out.raw");

      const auto ours = static_cast<double>(loudest_index(out->channels[0]));
      const auto theirs = static_cast<double>(loudest_index(reference));
      // The input index scaled by the ratio; for example, 5003 at 96000 to 48000 Hz gives 2501.5,
      // so either neighbouring index lies within the 1.0 tolerance.
      const double ideal = static_cast<double>(at) * pair.to_hz / pair.from_hz;
      EXPECT_LE(std::fabs(ours - theirs), 1.0) << pair.from_hz << " -> " << pair.to_hz << " at " << at;
      EXPECT_LE(std::fabs(ours - ideal), 1.0) << pair.from_hz << " -> " << pair.to_hz << " at " << at;
      // Same length and, the filters differing only in their exact band edge, nearly the same ringing.
      ASSERT_EQ(out->channels[0].size(), reference.size());
      double largest_difference = 0.0;
      for (std::size_t i = 0; i < reference.size(); ++i)
        largest_difference = std::max(largest_difference, std::fabs(out->channels[0][i] - reference[i]));
      // The 1e-3 bound allows for the different band edges while still requiring the same filter
      // shape.
      EXPECT_LT(largest_difference, 1e-3) << pair.from_hz << " -> " << pair.to_hz << " at " << at;
    }
  }
}

TEST(ResampleDown, SineKeepsItsLevel) {
  constexpr double kAmplitude = 0.5;
  for (const RatePair pair : kDownwardPairs) {
    const AudioBuffer in = test::replicate(test::sine(1000.0, kAmplitude, pair.from_hz, 2.0), pair.from_hz, 1);
    const auto out = resample_down(in, pair.to_hz);
    ASSERT_TRUE(out) << out.error();
    // The middle second, away from the edges where the filter meets the silence around the signal.
    const auto half = static_cast<std::size_t>(pair.to_hz / 2);
    const double level = rms(std::span(out->channels[0]).subspan(half, 2 * half));
    // A sine of amplitude A has RMS A/√2, about 0.3536 for 0.5, so this is the gain in dB, which
    // must stay within ±0.01 dB.
    EXPECT_NEAR(20.0 * std::log10(level / (kAmplitude / std::sqrt(2.0))), 0.0, 0.01)
        << pair.from_hz << " -> " << pair.to_hz;
  }
}

TEST(ResampleDown, EqualRatesGiveAnExactCopy) {
  AudioBuffer in =
      test::stereo(test::white_noise(0.3, 44100.0, 0.5, 3), test::white_noise(0.3, 44100.0, 0.5, 4), 44100.0);
  // A negative zero is planted so that the bitwise comparison proves the samples are copied
  // unchanged, not recomputed.
  in.channels[1][17] = -0.0;
  const auto out = resample_down(in, 44100.0);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->sample_rate, 44100.0);
  ASSERT_EQ(out->channels.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) EXPECT_TRUE(same_bits(out->channels[c], in.channels[c]));
}

TEST(ResampleDown, UpwardIsRefused) {
  const AudioBuffer in = test::replicate(test::sine(440.0, 0.5, 44100.0, 0.1), 44100.0, 2);
  const auto out = resample_down(in, 48000.0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "cannot convert 44100 Hz up to 48000 Hz: an upward conversion carries no information the input did not "
            "have, only a larger file. morva converts downward only");
  // Rates are shown as whole numbers, the fraction dropped.
  const auto fractional = resample_down(AudioBuffer{{{0.0}}, 44100.9}, 48000.5);
  ASSERT_FALSE(fractional);
  EXPECT_TRUE(fractional.error().starts_with("cannot convert 44100 Hz up to 48000 Hz: ")) << fractional.error();
}

TEST(ResampleDown, EmptyBuffersPassThroughAtTheTargetRate) {
  const auto two_empty = resample_down(AudioBuffer{{{}, {}}, 96000.0}, 44100.0);
  ASSERT_TRUE(two_empty) << two_empty.error();
  EXPECT_EQ(two_empty->sample_rate, 44100.0);
  ASSERT_EQ(two_empty->channels.size(), 2u);
  EXPECT_TRUE(two_empty->channels[0].empty());
  EXPECT_TRUE(two_empty->channels[1].empty());

  // A buffer with no channels at all still succeeds and takes the target rate.
  const auto none = resample_down(AudioBuffer{{}, 96000.0}, 44100.0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->sample_rate, 44100.0);
  EXPECT_TRUE(none->channels.empty());
}

TEST(ResampleDown, ShortSecondChannelIsRefused) {
  AudioBuffer in = test::replicate(test::sine(440.0, 0.5, 48000.0, 0.1), 48000.0, 2);
  // 0.1 s at 48000 Hz is 4800 frames, so channel 1 is left one frame short, which the message
  // reports.
  in.channels[1].pop_back();
  const auto out = resample_down(in, 44100.0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cannot adapt the input buffer: channel 1 holds 4799 frames, channel 0 4800");
}

TEST(ResampleDown, LongerSecondChannelIsReadOverTheFirstsLength) {
  AudioBuffer in =
      test::stereo(test::white_noise(0.2, 48000.0, 0.1, 5), test::white_noise(0.2, 48000.0, 0.1, 6), 48000.0);
  AudioBuffer longer = in;
  // The 500 extra samples of 0.7 must have no effect: the output must equal the conversion of the
  // unextended buffer bit for bit, so the first channel's length decides how much is read.
  longer.channels[1].insert(longer.channels[1].end(), 500, 0.7);
  const auto expected = resample_down(in, 44100.0);
  const auto out = resample_down(longer, 44100.0);
  ASSERT_TRUE(expected && out);
  ASSERT_EQ(out->channels.size(), 2u);
  EXPECT_TRUE(same_bits(out->channels[0], expected->channels[0]));
  EXPECT_TRUE(same_bits(out->channels[1], expected->channels[1]));
}

TEST(ResampleDown, RatesOutsideTheConvertersRangeCannotBuildIt) {
  // A 0.5 Hz target appears as 0 Hz in the message because rates are shown as whole numbers.
  const auto below_one = resample_down(AudioBuffer{{{0.1, 0.2, 0.3}}, 48000.0}, 0.5);
  ASSERT_FALSE(below_one);
  EXPECT_EQ(below_one.error(),
            "cannot build the resampler: 48000 Hz to 0 Hz is not a conversion between whole rates from 1 to "
            "4294967295 Hz");
  const auto not_a_number = resample_down(AudioBuffer{{{0.1, 0.2, 0.3}}, std::nan("")}, 44100.0);
  ASSERT_FALSE(not_a_number);
  EXPECT_TRUE(not_a_number.error().starts_with("cannot build the resampler: ")) << not_a_number.error();
  const auto huge = resample_down(AudioBuffer{{{0.1, 0.2, 0.3}}, 1e30}, 48000.0);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("cannot build the resampler: ")) << huge.error();
}

TEST(SoxrResampler, IsTheDownwardConversion) {
  const AudioBuffer in = test::replicate(test::white_noise(0.2, 96000.0, 0.05, 8), 96000.0, 2);
  // The converter is called through a reference to its Resampler base, and the result must match
  // resample_down's channels bit for bit.
  const SoxrResampler resampler;
  const Resampler& interface = resampler;
  const auto through_interface = interface.resample(in, 48000.0);
  const auto direct = resample_down(in, 48000.0);
  ASSERT_TRUE(through_interface && direct);
  EXPECT_TRUE(same_bits(through_interface->channels[0], direct->channels[0]));
  EXPECT_TRUE(same_bits(through_interface->channels[1], direct->channels[1]));
}

// Truncates toward zero, so 44099.5 gives 44099, while a negative rate or a NaN gives 0.
TEST(WholeHz, DropsTheFractionAndShowsNegativesAsZero) {
  EXPECT_EQ(whole_hz(44100.0), 44100u);
  EXPECT_EQ(whole_hz(44099.5), 44099u);
  EXPECT_EQ(whole_hz(-3.0), 0u);
  EXPECT_EQ(whole_hz(std::nan("")), 0u);
}

}  // namespace
}  // namespace morva

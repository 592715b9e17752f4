// Delivering masters through the real converter and MP3 encoder: the ceiling a master was made under
// must survive the conversion to a row's rate, the quantisation and the MP3 encoding.
#include "core/chain/delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/analysis/truepeak.hpp"
#include "core/chain/master.hpp"
#include "io/mp3.hpp"
#include "io/resample.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

// A bright, dense master limited hard to its ceiling at 48 kHz: the converter's filter makes new
// inter-sample peaks that the hold must pull back under the ceiling.
AudioBuffer loud_master(double ceiling_dbtp) {
  const double rate = 48000.0;
  AudioBuffer source = test::stereo(test::white_noise(0.25, rate, 8.0, 3), test::white_noise(0.25, rate, 8.0, 4), rate);
  Settings settings;
  settings.lufs_i = -8.0;
  settings.ceiling_dbtp = ceiling_dbtp;
  settings.clip_peaks = true;
  auto made = master_track_quietly(source, settings, 3.0);
  EXPECT_TRUE(made.has_value());
  return std::move(made->master);
}

std::chrono::nanoseconds steady() { return std::chrono::steady_clock::now().time_since_epoch(); }

double codes_true_peak(const Codes& codes, double full_scale, double rate) {
  std::vector<std::vector<double>> channels;
  for (const auto& channel : codes) {
    std::vector<double>& out = channels.emplace_back();
    for (const std::int32_t code : channel) out.push_back(static_cast<double>(code) / full_scale);
  }
  return true_peak_dbtp(channels, rate);
}

TEST(DeliverWithRealCodecs, TheCeilingHoldsAfterConversionAndQuantisation) {
  const double ceiling = -1.0;
  const AudioBuffer master = loud_master(ceiling);
  const SoxrResampler resampler;
  for (const WordLength word : {WordLength::Bits16, WordLength::Bits24}) {
    auto delivered = deliver(master, ceiling, DeliveryRequest{44100.0, false, word}, resampler, nullptr, steady);
    ASSERT_TRUE(delivered.has_value()) << delivered.error();
    EXPECT_EQ(delivered->audio.sample_rate, 44100.0);
    EXPECT_EQ(delivered->audio.channels[0].size(),
              static_cast<std::size_t>(std::ceil(master.channels[0].size() * 44100.0 / 48000.0)));
    const double held = true_peak_dbtp(delivered->audio.channels, 44100.0);
    EXPECT_LE(held, ceiling);
    ASSERT_TRUE(delivered->codes.has_value());
    // Dither adds at most a step and a half to any sample: far below a hundredth of a dB here.
    EXPECT_LE(codes_true_peak(*delivered->codes, full_scale(word), 44100.0), ceiling + 0.01);
  }
}

TEST(DeliverWithRealCodecs, TheMp3KeepsTheCeiling) {
  const double ceiling = -1.0;
  const AudioBuffer master = loud_master(ceiling);
  const SoxrResampler resampler;
  const LameMp3Codec codec(320);
  auto delivered =
      deliver(master, ceiling, DeliveryRequest{44100.0, true, WordLength::None}, resampler, &codec, steady);
  ASSERT_TRUE(delivered.has_value()) << delivered.error();
  ASSERT_TRUE(delivered->mp3.has_value());
  ASSERT_TRUE(delivered->mp3->has_value()) << delivered->mp3->error();
  const Mp3Delivery& mp3 = **delivered->mp3;
  EXPECT_GE(mp3.tries, 1u);
  EXPECT_LE(mp3.tries, 3u);
  if (mp3.met) {
    EXPECT_LE(mp3.true_peak_dbtp, ceiling);
  }
  auto measured = codec.true_peak(mp3.encoded);
  ASSERT_TRUE(measured.has_value());
  EXPECT_EQ(*measured, mp3.true_peak_dbtp);
}

}  // namespace
}  // namespace morva

#include "io/mp3.hpp"

#include <lame/lame.h>
#include <mpg123.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/analysis/truepeak.hpp"
#include "io/resample.hpp"

namespace morva {
namespace {

// The rates LAME is handed, in the order they are matched; a rate less than 1 Hz from one of them is taken
// as that rate.
constexpr std::array<double, 9> kLameRatesHz = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr double kRateToleranceHz = 1.0;

// LAME's slowest, best choice of algorithms.
constexpr int kLameQuality = 0;
// LAME's bound on the bytes one encode call writes: 1.25 bytes a frame and 7200 more.
constexpr std::uint64_t kAreaSlackBytes = 7200;
// The information frame LAME writes last over the frame it reserved at the start.
constexpr std::size_t kTagAreaBytes = 8192;

struct LameCloser {
  void operator()(lame_t handle) const { lame_close(handle); }
};
using LameHandle = std::unique_ptr<std::remove_pointer_t<lame_t>, LameCloser>;

std::optional<int> lame_rate_for(double rate_hz) {
  for (double accepted : kLameRatesHz)
    if (std::fabs(rate_hz - accepted) < kRateToleranceHz) return static_cast<int>(accepted);
  return std::nullopt;
}

// An encoder at the fixed quality and the codec's constant bit rate, its information frame reserved.
std::expected<LameHandle, std::string> start_lame(const Mp3Codec& codec, int rate, std::size_t channel_count) {
  LameHandle lame(lame_init());
  if (!lame) return std::unexpected(std::string("lame_init failed"));
  lame_t handle = lame.get();
  lame_set_in_samplerate(handle, rate);
  lame_set_out_samplerate(handle, rate);
  lame_set_num_channels(handle, static_cast<int>(channel_count));
  lame_set_mode(handle, channel_count == 1 ? MONO : JOINT_STEREO);
  lame_set_VBR(handle, vbr_off);
  lame_set_brate(handle,
                 static_cast<int>(std::min<std::uint32_t>(codec.bit_rate_kbps, std::numeric_limits<int>::max())));
  lame_set_quality(handle, kLameQuality);
  lame_set_findReplayGain(handle, 0);
  lame_set_bWriteVbrTag(handle, 1);
  if (lame_init_params(handle) < 0) return std::unexpected(std::string("lame_init_params rejected the settings"));
  return lame;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_mp3(const Mp3Codec& codec, const AudioBuffer& audio) {
  // LAME is handed the accepted rate the buffer's rate matched: given a rate it does not carry (44099 for a
  // buffer at 44099.5 Hz) it would silently encode at another.
  const std::optional<int> rate = lame_rate_for(audio.sample_rate);
  if (!rate)
    return std::unexpected(fmt::format(
        "cannot write MP3 at {} Hz: MPEG Layer III carries 32000, 44100 and 48000 Hz and nothing above. Exporting "
        "this master needs sample-rate conversion; deliver at 44.1 or 48 kHz with --rate",
        whole_hz(audio.sample_rate)));
  const std::size_t channel_count = audio.channels.size();
  if (channel_count != 1 && channel_count != 2)
    return std::unexpected(fmt::format("cannot write MP3 with {} channels", channel_count));
  const std::uint64_t frames = audio.channels[0].size();
  // Both inputs are read over the first channel's length.
  if (channel_count == 2 && audio.channels[1].size() < frames)
    return std::unexpected(
        fmt::format("cannot write MP3: channel 1 holds {} frames, channel 0 {}", audio.channels[1].size(), frames));
  // floor(frames × 1.25) + 7200, exactly.
  const std::uint64_t area_bytes = frames + frames / 4 + kAreaSlackBytes;
  // The encoder counts frames and bytes in int: a longer master cannot be handed over in one call.
  if (area_bytes > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return std::unexpected(
        fmt::format("cannot write MP3 of {} frames: more than the encoder takes in one call", frames));

  auto lame = start_lame(codec, *rate, channel_count);
  if (!lame) return std::unexpected(lame.error());
  lame_t handle = lame->get();

  // Rounded to the nearest float; no gain, no clipping. A mono stream reads only the left input.
  std::vector<float> left(audio.channels[0].begin(), audio.channels[0].end());
  std::vector<float> right;
  if (channel_count == 2)
    right.assign(audio.channels[1].begin(), audio.channels[1].begin() + static_cast<std::ptrdiff_t>(frames));
  const float* right_input = channel_count == 2 ? right.data() : left.data();

  std::vector<std::uint8_t> out(area_bytes, 0);
  const int area = static_cast<int>(area_bytes);
  const int encoded =
      lame_encode_buffer_ieee_float(handle, left.data(), right_input, static_cast<int>(frames), out.data(), area);
  if (encoded < 0) return std::unexpected(fmt::format("lame_encode_buffer_ieee_float failed ({})", encoded));
  const int flushed = lame_encode_flush(handle, out.data() + encoded, area - encoded);
  if (flushed < 0) return std::unexpected(fmt::format("lame_encode_flush failed ({})", flushed));
  const std::size_t total =
      std::min<std::size_t>(static_cast<std::size_t>(encoded) + static_cast<std::size_t>(flushed), out.size());

  // LAME reserved the first frame for the information frame, whose values are known only now.
  std::array<std::uint8_t, kTagAreaBytes> tag{};
  const std::size_t tag_bytes = lame_get_lametag_frame(handle, tag.data(), tag.size());
  if (tag_bytes >= 1 && tag_bytes <= total) std::memcpy(out.data(), tag.data(), tag_bytes);
  out.resize(total);
  return out;
}

namespace {

// The MP3 bytes as a read-only stream for libmpg123.
struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

mpg123_ssize_t read_memory(void* handle, void* into, std::size_t count) {
  auto* stream = static_cast<MemoryStream*>(handle);
  const std::size_t left = stream->position < stream->bytes.size() ? stream->bytes.size() - stream->position : 0;
  const std::size_t n = std::min(count, left);
  if (n > 0) std::memcpy(into, stream->bytes.data() + stream->position, n);
  stream->position += n;
  return static_cast<mpg123_ssize_t>(n);
}

// As lseek: a position beyond the end is allowed and reads nothing.
off_t seek_memory(void* handle, off_t offset, int whence) {
  auto* stream = static_cast<MemoryStream*>(handle);
  off_t base = 0;
  if (whence == SEEK_CUR)
    base = static_cast<off_t>(stream->position);
  else if (whence == SEEK_END)
    base = static_cast<off_t>(stream->bytes.size());
  else if (whence != SEEK_SET)
    return -1;
  if (offset < -base || offset > std::numeric_limits<off_t>::max() - base) return -1;
  stream->position = static_cast<std::size_t>(base + offset);
  return base + offset;
}

struct Mpg123Deleter {
  void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};
using Mpg123Handle = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

std::string cannot_mp3(std::string_view verb, std::string_view reason) {
  return fmt::format("cannot {} MP3: {}", verb, reason);
}

// The library's text for a result code: the handle's own when it holds the error.
std::string library_text(mpg123_handle* handle, int result) {
  return result == MPG123_ERR ? mpg123_strerror(handle) : mpg123_plain_strerror(result);
}

// The most frames one byte of MPEG audio can carry: 576 frames in a 24-byte frame (MPEG-2 Layer III at 8 kbit/s
// and 24 kHz), and no layer or version does better.
constexpr std::uint64_t kMostFramesPerByte = 24;

constexpr std::string_view kNotFloat = "the MP3 decoder did not return float samples";

// Gapless decoding (the encoder's delay and padding dropped as the LAME information frame states), one stream
// only, no messages on standard error.
constexpr long kDecoderFlags = MPG123_GAPLESS | MPG123_QUIET | MPG123_NO_FRANKENSTEIN;

}  // namespace

std::expected<AudioBuffer, std::string> decode_mp3(std::span<const std::uint8_t> mp3) {
  if (mp3.empty()) return std::unexpected(std::string("cannot decode MP3: no data"));

  int result = MPG123_OK;
  Mpg123Handle decoder(mpg123_new(nullptr, &result));
  if (!decoder) return std::unexpected(cannot_mp3("decode", mpg123_plain_strerror(result)));
  mpg123_handle* handle = decoder.get();
  if ((result = mpg123_param(handle, MPG123_ADD_FLAGS, kDecoderFlags, 0.0)) != MPG123_OK ||
      (result = mpg123_format_none(handle)) != MPG123_OK)
    return std::unexpected(cannot_mp3("decode", library_text(handle, result)));
  // Float output at every rate MPEG audio has, in the stream's own channel count.
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i)
    if ((result = mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32)) != MPG123_OK)
      return std::unexpected(cannot_mp3("decode", library_text(handle, result)));

  MemoryStream stream{mp3, 0};
  if ((result = mpg123_replace_reader_handle(handle, read_memory, seek_memory, nullptr)) != MPG123_OK ||
      (result = mpg123_open_handle(handle, &stream)) != MPG123_OK)
    return std::unexpected(cannot_mp3("read", library_text(handle, result)));

  long rate = 0;
  int channels = 0;
  int encoding = 0;
  result = mpg123_getformat(handle, &rate, &channels, &encoding);
  if (result == MPG123_DONE) return std::unexpected(cannot_mp3("read", "no audio track"));
  if (result != MPG123_OK) return std::unexpected(cannot_mp3("read", library_text(handle, result)));
  if (channels < 1) return std::unexpected(cannot_mp3("read", "the stream declares no channels"));
  if (rate < 1) return std::unexpected(cannot_mp3("read", "sample rate unknown"));
  // Hold the output to the first frame's layout: a later frame of another layout is converted to it, so
  // every channel keeps the same length.
  if ((result = mpg123_format_none(handle)) != MPG123_OK ||
      (result = mpg123_format(handle, rate, channels, encoding)) != MPG123_OK)
    return std::unexpected(cannot_mp3("decode", library_text(handle, result)));

  const auto n = static_cast<std::size_t>(channels);
  AudioBuffer audio{std::vector<std::vector<double>>(n), static_cast<double>(rate)};
  // The length the information frame states, as long as the bytes could hold it: the tag is not trusted further.
  if (const off_t length = mpg123_length(handle); length > 0)
    for (auto& channel : audio.channels)
      reserve_frames(channel, std::min(static_cast<std::uint64_t>(length), mp3.size() * kMostFramesPerByte));

  for (;;) {
    off_t frame_number = 0;
    unsigned char* bytes = nullptr;
    std::size_t byte_count = 0;
    result = mpg123_decode_frame(handle, &frame_number, &bytes, &byte_count);
    if (result == MPG123_DONE) break;
    if (result == MPG123_NEW_FORMAT) {
      result = mpg123_getformat(handle, &rate, &channels, &encoding);
      if (result != MPG123_OK) return std::unexpected(cannot_mp3("decode", library_text(handle, result)));
      if (static_cast<std::size_t>(channels) != n)
        return std::unexpected(cannot_mp3("decode", "channel count changed mid-stream"));
    } else if (result != MPG123_OK) {
      return std::unexpected(cannot_mp3("decode", library_text(handle, result)));
    }
    if (encoding != MPG123_ENC_FLOAT_32 && encoding != MPG123_ENC_FLOAT_64)
      return std::unexpected(cannot_mp3("decode", kNotFloat));
    if (byte_count == 0 || bytes == nullptr) continue;
    const std::size_t width = encoding == MPG123_ENC_FLOAT_64 ? sizeof(double) : sizeof(float);
    const std::size_t frames = byte_count / (width * n);  // whole frames only
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < n; ++c) {
        const unsigned char* at = bytes + (f * n + c) * width;
        double value = 0.0;
        if (width == sizeof(float)) {
          float narrow = 0.0F;
          std::memcpy(&narrow, at, sizeof narrow);
          value = narrow;
        } else {
          std::memcpy(&value, at, sizeof value);
        }
        audio.channels[c].push_back(value);
      }
  }
  if (audio.channels[0].empty()) return std::unexpected(cannot_mp3("decode", "no audio decoded"));
  return audio;
}

std::expected<double, std::string> mp3_true_peak(std::span<const std::uint8_t> mp3) {
  auto decoded = decode_mp3(mp3);
  if (!decoded) return std::unexpected(decoded.error());
  return true_peak_dbtp(decoded->channels, decoded->sample_rate);
}

}  // namespace morva

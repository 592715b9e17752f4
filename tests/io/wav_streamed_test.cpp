// WAVs written by programs that could not seek back to fill in the sizes: read to the end of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "io/bytes.hpp"
#include "io/decode.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr std::uint64_t kStreamedFrames = 57330;  // 1.3 s at 44.1 kHz
// 24-bit stereo, two tones, into the file or onto standard output ("-t wav -").
constexpr std::string_view kSoxTones = "sox -V1 -D -n -b 24 -r 44100 -c 2 {} synth 1.3 sine 440 sine 660 gain -3";

void run_ok(const std::string& command) {
  const auto r = test::run_command(command);
  ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.output;
}

// Offset of the first chunk with this tag after the RIFF header.
std::size_t chunk_at(const Bytes& wav, std::string_view tag) {
  for (std::size_t at = 12; at + 8 <= wav.size(); at += 8 + detail::load_le32(wav.data() + at + 4)) {
    if (std::memcmp(wav.data() + at, tag.data(), 4) == 0) return at;
  }
  throw std::runtime_error(fmt::format("no {} chunk", tag));
}

Bytes with_sizes(Bytes wav, std::uint32_t riff_size, std::uint32_t data_size) {
  detail::store_le32(wav.data() + 4, riff_size);
  detail::store_le32(wav.data() + chunk_at(wav, "data") + 4, data_size);
  return wav;
}

class StreamedWav : public testing::Test {
 protected:
  void SetUp() override {
    normal_ = dir_ / "normal.wav";
    // Written to a file, whose sizes sox fills in at the end.
    run_ok(fmt::format(fmt::runtime(kSoxTones), test::shell_quote(normal_.string())));
    auto decoded = decode_file(normal_);
    ASSERT_TRUE(decoded) << decoded.error();
    expected_ = std::move(*decoded);
    ASSERT_EQ(count_frames(expected_.audio), kStreamedFrames);
  }

  // Whole read, a region inside and a region past the end, each against the normal file.
  void expect_reads_whole(const fs::path& path) {
    SCOPED_TRACE(path.filename().string());
    const auto whole = decode_file(path);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->audio.channels, expected_.audio.channels);
    EXPECT_EQ(whole->audio.sample_rate, 44100.0);
    EXPECT_EQ(whole->source_bits, 24u);

    const auto region = decode_region(path, 1000, 45000);
    ASSERT_TRUE(region) << region.error();
    ASSERT_EQ(region->audio.channels.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c)
      EXPECT_TRUE(std::equal(region->audio.channels[c].begin(), region->audio.channels[c].end(),
                             expected_.audio.channels[c].begin() + 1000, expected_.audio.channels[c].begin() + 45000));
    EXPECT_EQ(count_frames(region->audio), 44000u);

    // The end of the file is the end of the audio: a region past it is cut there, one beyond it refused.
    const auto tail = decode_region(path, kStreamedFrames - 10, kStreamedFrames + 100000);
    ASSERT_TRUE(tail) << tail.error();
    EXPECT_EQ(count_frames(tail->audio), 10u);
    EXPECT_EQ(tail->audio.channels[1].back(), expected_.audio.channels[1].back());
    const auto beyond = decode_region(path, kStreamedFrames, kStreamedFrames + 1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), fmt::format("cannot read {} from frame {}: it holds {} frames", path.string(),
                                          kStreamedFrames, kStreamedFrames));
  }

  test::TempDir dir_;
  fs::path normal_;
  DecodedFile expected_;
};

TEST_F(StreamedWav, FfmpegAndSoxWritingToAPipe) {
  const struct {
    const char* name;
    std::string command;  // writes the same audio to standard output
  } writers[] = {
      {"ffmpeg.wav", fmt::format("ffmpeg -v error -i {} -c:a pcm_s24le -f wav -", test::shell_quote(normal_.string()))},
      {"sox.wav", fmt::format(fmt::runtime(kSoxTones), "-t wav -")},
  };
  for (const auto& writer : writers) {
    const fs::path out = dir_ / writer.name;
    run_ok(fmt::format("{} | cat > {}", writer.command, test::shell_quote(out.string())));
    // Neither could fill in its sizes: each file still carries a placeholder.
    const Bytes bytes = test::read_bytes(out);
    const std::uint32_t data_size = detail::load_le32(bytes.data() + chunk_at(bytes, "data") + 4);
    EXPECT_GT(std::uint64_t{data_size}, bytes.size()) << writer.name;
    expect_reads_whole(out);
  }
}

TEST_F(StreamedWav, PlaceholderSizesInTheHeader) {
  const Bytes normal = test::read_bytes(normal_);
  Bytes partial_frame = with_sizes(normal, 0xFFFFFFFF, 0xFFFFFFFF);
  partial_frame.insert(partial_frame.end(), {1, 2, 3, 4});  // not a whole frame: not audio
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"both-unknown.wav", with_sizes(normal, 0xFFFFFFFF, 0xFFFFFFFF)},
      {"data-unknown.wav", with_sizes(normal, 0, 0xFFFFFFFF)},
      {"both-zero.wav", with_sizes(normal, 0, 0)},
      {"riff-unknown-data-zero.wav", with_sizes(normal, 0xFFFFFFFF, 0)},
      {"riff-unknown-data-guessed.wav", with_sizes(normal, 0xFFFFFFFF, 0x10000000)},
      {"partial-frame.wav", partial_frame},
  };
  for (const auto& c : cases) {
    test::write_bytes(dir_ / c.name, c.bytes);
    expect_reads_whole(dir_ / c.name);
  }
}

// Sizes that are real are kept: audio ends where the data chunk says, even when more follows.
TEST_F(StreamedWav, RealSizesAreKept) {
  const Bytes list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  Bytes listed = test::read_bytes(normal_);
  listed.insert(listed.end(), list.begin(), list.end());
  test::write_bytes(dir_ / "listed.wav", with_sizes(listed, 0xFFFFFFFF, 6 * 100));
  const auto hundred = decode_file(dir_ / "listed.wav");
  ASSERT_TRUE(hundred) << hundred.error();
  EXPECT_EQ(count_frames(hundred->audio), 100u);

  // An empty data chunk that the RIFF size shows is followed by another chunk holds no audio.
  Bytes empty = test::wav_bytes({.data = {}});
  empty.insert(empty.end(), list.begin(), list.end());
  detail::store_le32(empty.data() + 4, static_cast<std::uint32_t>(empty.size() - 8));
  test::write_bytes(dir_ / "empty.wav", empty);
  const auto none = decode_file(dir_ / "empty.wav");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(is_buffer_empty(none->audio));

  // A data size that is no placeholder and runs past the end is a file cut short.
  test::write_bytes(dir_ / "cut.wav", with_sizes(test::read_bytes(normal_), 0x7FFFFFF0, 0x7FFFF000));
  const auto cut = decode_file(dir_ / "cut.wav");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(),
            fmt::format("cannot decode {}: unexpected end of file in the audio data", (dir_ / "cut.wav").string()));
}

}  // namespace
}  // namespace morva

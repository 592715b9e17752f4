// WAV, AIFF and AIFF-C read in pieces on many threads give what one thread gives: the same samples, word
// length and rate, and the same sentence for every refusal, at lengths on either side of the pieces' edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "io/decode_readers.hpp"
#include "support/executors.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using detail::kPieceFrames;
using test::Bytes;

enum class FileKind { Wav, Aiff, Aifc };

struct Coding {
  FileKind kind;
  std::string compression;  // AIFF-C only
  int bits;
  bool is_float;
  bool big_endian;
};

std::string name_of(const Coding& c) {
  const char* kind = c.kind == FileKind::Wav ? "wav" : c.kind == FileKind::Aiff ? "aiff" : "aifc";
  return fmt::format("{} {} {}-bit{}", kind, c.compression, c.bits, c.is_float ? " float" : "");
}

std::string file_name(const Coding& c) { return c.kind == FileKind::Wav ? "x.wav" : "x.aiff"; }

void put_word(Bytes& out, std::uint64_t word, int bytes, bool big_endian) {
  for (int k = 0; k < bytes; ++k)
    out.push_back(static_cast<unsigned char>(word >> (8 * (big_endian ? bytes - 1 - k : k))));
}

// A file of `frames` random frames in the coding, and the samples a reader must give for it.
struct Source {
  Bytes bytes;
  std::vector<std::vector<double>> expected;
};

Source make_source(const Coding& c, std::size_t channels, std::size_t frames, std::uint32_t declared_extra = 0) {
  std::mt19937_64 random(frames * 31 + channels * 7 + static_cast<std::uint64_t>(c.bits));
  Source s;
  s.expected.assign(channels, std::vector<double>(frames));
  Bytes data;
  const int bytes = c.bits / 8;
  data.reserve(frames * channels * static_cast<std::size_t>(bytes));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const std::uint64_t word = random();
      if (c.is_float) {
        const double value = std::ldexp(static_cast<double>(word >> 11), -52) - 1.0;  // [-1, 1)
        if (c.bits == 32) {
          const float narrow = static_cast<float>(value);
          put_word(data, std::bit_cast<std::uint32_t>(narrow), 4, c.big_endian);
          s.expected[ch][f] = static_cast<double>(narrow);
        } else {
          put_word(data, std::bit_cast<std::uint64_t>(value), 8, c.big_endian);
          s.expected[ch][f] = value;
        }
        continue;
      }
      const std::uint64_t stored = word >> (64 - c.bits);
      put_word(data, stored, bytes, c.big_endian);
      // WAV's 8-bit words are unsigned around 128; every other integer word is two's complement.
      const double value =
          c.kind == FileKind::Wav && c.bits == 8
              ? static_cast<double>(static_cast<std::int64_t>(stored) - 128)
              : static_cast<double>(static_cast<std::int64_t>(stored << (64 - c.bits)) >> (64 - c.bits));
      s.expected[ch][f] = std::ldexp(value, 1 - c.bits);
    }
  }
  const auto declared = static_cast<std::uint32_t>(frames) + declared_extra;
  if (c.kind == FileKind::Wav) {
    s.bytes = test::wav_bytes({.format_tag = static_cast<std::uint16_t>(c.is_float ? 3 : 1),
                               .channels = static_cast<std::uint16_t>(channels),
                               .bits = static_cast<std::uint16_t>(c.bits),
                               .data_size = static_cast<std::uint32_t>(declared * channels * bytes),
                               .data = std::move(data)});
  } else {
    s.bytes = test::aiff_bytes({.aifc = c.kind == FileKind::Aifc,
                                .compression = c.compression,
                                .channels = static_cast<std::int16_t>(channels),
                                .frames = declared,
                                .sample_size = static_cast<std::int16_t>(c.bits),
                                .data = std::move(data)});
  }
  return s;
}

const std::vector<Coding>& codings() {
  static const std::vector<Coding> all = {
      {FileKind::Wav, "", 8, false, false},      {FileKind::Wav, "", 16, false, false},
      {FileKind::Wav, "", 24, false, false},     {FileKind::Wav, "", 32, false, false},
      {FileKind::Wav, "", 32, true, false},      {FileKind::Wav, "", 64, true, false},
      {FileKind::Aiff, "", 16, false, true},     {FileKind::Aiff, "", 24, false, true},
      {FileKind::Aiff, "", 32, false, true},     {FileKind::Aifc, "sowt", 16, false, false},
      {FileKind::Aifc, "twos", 24, false, true}, {FileKind::Aifc, "sowt", 32, false, false},
      {FileKind::Aifc, "fl32", 32, true, true},  {FileKind::Aifc, "fl64", 64, true, true},
  };
  return all;
}

// One frame, an odd few, exactly one piece, and one frame past two pieces; six channels at fewer lengths.
const std::vector<std::size_t> kLengths = {1, 1001, kPieceFrames, 2 * kPieceFrames + 1};
const std::vector<std::size_t> kSixChannelLengths = {1, kPieceFrames + 1};

TEST(DecodeInPieces, ManyThreadsGiveTheSamplesOfOne) {
  test::ThreadPerTask many(8, test::ThreadPerTask::Start::last_first);
  for (const Coding& c : codings()) {
    for (const std::size_t channels : {1u, 2u, 6u}) {
      for (const std::size_t frames : channels == 6 ? kSixChannelLengths : kLengths) {
        SCOPED_TRACE(fmt::format("{}, {} channels, {} frames", name_of(c), channels, frames));
        const Source s = make_source(c, channels, frames);
        const auto one = detail::decode_memory(s.bytes, file_name(c), std::nullopt, one_thread_executor());
        const auto spread = detail::decode_memory(s.bytes, file_name(c), std::nullopt, many);
        ASSERT_TRUE(one.has_value()) << one.error();
        ASSERT_TRUE(spread.has_value()) << spread.error();
        EXPECT_EQ(one->audio.channels, s.expected);
        EXPECT_EQ(spread->audio.channels, s.expected);
        EXPECT_EQ(spread->audio.sample_rate, one->audio.sample_rate);
        EXPECT_EQ(spread->source_bits, one->source_bits);
        EXPECT_EQ(one->source_bits, c.is_float ? std::nullopt : std::optional<std::uint32_t>(c.bits));
      }
    }
  }
}

// A region read through the memory entry point takes the executor too: the frames asked for, either way.
TEST(DecodeInPieces, RegionsAreTheSameOnManyThreads) {
  test::ThreadPerTask many(8, test::ThreadPerTask::Start::last_first);
  const Coding c{FileKind::Wav, "", 24, false, false};
  const Source s = make_source(c, 2, 2 * kPieceFrames + 1);
  const detail::FrameRange region{kPieceFrames - 3, 2 * kPieceFrames + 1};
  const auto one = detail::decode_memory(s.bytes, "x.wav", region, one_thread_executor());
  const auto spread = detail::decode_memory(s.bytes, "x.wav", region, many);
  ASSERT_TRUE(one && spread);
  EXPECT_EQ(spread->audio.channels, one->audio.channels);
  ASSERT_EQ(one->audio.channels[1].size(), kPieceFrames + 4);
  EXPECT_EQ(one->audio.channels[1].front(), s.expected[1][kPieceFrames - 3]);
  EXPECT_EQ(one->audio.channels[1].back(), s.expected[1].back());
}

// Headers that declare more frames than the file holds, the data cut inside the second or third piece: the
// same sentence on one thread and on many, word for word.
TEST(DecodeInPieces, TruncatedFilesAreRefusedInTheSameWords) {
  test::ThreadPerTask many(8, test::ThreadPerTask::Start::last_first);
  struct Case {
    Coding coding;
    std::size_t frames;
    std::optional<detail::FrameRange> region;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{FileKind::Wav, "", 24, false, false},
       kPieceFrames + 5,
       std::nullopt,
       "cannot decode x.wav: unexpected end of file in the audio data"},
      {{FileKind::Wav, "", 16, false, false},
       2 * kPieceFrames + 1,
       detail::FrameRange{10, 3 * kPieceFrames},
       fmt::format("cannot read {} frames [10, {}) of x.wav: the audio is not all there (truncated?)",
                   2 * kPieceFrames + 1000 - 10, 2 * kPieceFrames + 1000)},
      {{FileKind::Aiff, "", 24, false, true},
       kPieceFrames + 5,
       std::nullopt,
       fmt::format("cannot read x.aiff whole: {} of the {} frames it declares are present (truncated?)",
                   kPieceFrames + 5, kPieceFrames + 1004)},
      {{FileKind::Aifc, "fl32", 32, true, true},
       2 * kPieceFrames + 1,
       std::nullopt,
       fmt::format("cannot read x.aiff whole: {} of the {} frames it declares are present (truncated?)",
                   2 * kPieceFrames + 1, 2 * kPieceFrames + 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.coding));
    const Source s = make_source(c.coding, 2, c.frames, 999);
    const auto one = detail::decode_memory(s.bytes, file_name(c.coding), c.region, one_thread_executor());
    const auto spread = detail::decode_memory(s.bytes, file_name(c.coding), c.region, many);
    ASSERT_FALSE(one.has_value());
    ASSERT_FALSE(spread.has_value());
    EXPECT_EQ(one.error(), c.expected);
    EXPECT_EQ(spread.error(), c.expected);
  }
}

// A data size left as a placeholder by a writer that could not seek back, over data that ends in part of a
// frame: the whole frames to the end of the file, on one thread and on many.
TEST(DecodeInPieces, APlaceholderSizeRunsToTheLastWholeFrame) {
  test::ThreadPerTask many(8, test::ThreadPerTask::Start::last_first);
  const Source s = make_source({FileKind::Wav, "", 24, false, false}, 2, 2 * kPieceFrames + 1);
  Bytes bytes = s.bytes;
  bytes.insert(bytes.end(), {1, 2, 3});
  const unsigned char data_tag[] = {'d', 'a', 't', 'a'};
  const auto tag = std::search(bytes.begin(), bytes.end(), std::begin(data_tag), std::end(data_tag));
  ASSERT_NE(tag, bytes.end());
  std::fill(tag + 4, tag + 8, 0xFF);
  const auto one = detail::decode_memory(bytes, "x.wav", std::nullopt, one_thread_executor());
  const auto spread = detail::decode_memory(bytes, "x.wav", std::nullopt, many);
  ASSERT_TRUE(one && spread);
  EXPECT_EQ(one->audio.channels, s.expected);
  EXPECT_EQ(spread->audio.channels, s.expected);
}

// 8-bit AIFF samples are refused when the first frame is reached, by whichever piece holds it.
TEST(DecodeInPieces, RefusedSamplesGiveTheSameSentence) {
  test::ThreadPerTask many(8, test::ThreadPerTask::Start::last_first);
  Bytes data(3 * kPieceFrames * 2, 0x40);
  const Bytes bytes = test::aiff_bytes({.channels = 2,
                                        .frames = static_cast<std::uint32_t>(3 * kPieceFrames),
                                        .sample_size = 8,
                                        .data = std::move(data)});
  const std::string expected = "cannot decode x.aiff: sample format is not 16/24/32-bit integer or 32/64-bit float";
  EXPECT_EQ(detail::decode_memory(bytes, "x.aiff", std::nullopt, one_thread_executor()).error(), expected);
  EXPECT_EQ(detail::decode_memory(bytes, "x.aiff", std::nullopt, many).error(), expected);
}

// The whole files through pread on many threads, against the same file on one.
TEST(DecodeInPieces, FilesOnManyThreadsGiveTheSamplesOfOne) {
  test::ThreadPerTask many(8, test::ThreadPerTask::Start::last_first);
  test::TempDir dir;
  for (const Coding& c :
       {Coding{FileKind::Wav, "", 24, false, false}, Coding{FileKind::Aifc, "sowt", 16, false, false}}) {
    SCOPED_TRACE(name_of(c));
    const Source s = make_source(c, 2, 2 * kPieceFrames + 7);
    const fs::path path = dir / file_name(c);
    test::write_bytes(path, s.bytes);
    const auto one = decode_file(path, one_thread_executor());
    const auto spread = decode_file(path, many);
    ASSERT_TRUE(one && spread);
    EXPECT_EQ(one->audio.channels, s.expected);
    EXPECT_EQ(spread->audio.channels, s.expected);
    EXPECT_EQ(spread->source_bits, one->source_bits);
  }
}

// The pieces' outcome is the one of a read from the first frame on: a refusal in the second piece wins over
// one in the third, and the frames before it are counted.
TEST(DecodeInPieces, TheFirstRefusalInFrameOrderIsReported) {
  const std::uint64_t frame_bytes = 2;
  const Bytes zeros(3 * kPieceFrames * frame_bytes, 0);
  const auto source = detail::ByteSource::over_memory(zeros);
  const std::uint64_t refused[] = {kPieceFrames + 100000, 2 * kPieceFrames + 10};
  const auto spread = [&](std::span<const unsigned char> bytes, std::uint64_t at,
                          std::vector<double>&) -> std::optional<std::string> {
    const std::uint64_t end = at + bytes.size() / frame_bytes;
    for (const std::uint64_t frame : refused)
      if (at <= frame && frame < end) return fmt::format("{}", at);
    return std::nullopt;
  };
  test::ThreadPerTask many(8, test::ThreadPerTask::Start::last_first);
  for (Executor* executor : {static_cast<Executor*>(&one_thread_executor()), static_cast<Executor*>(&many)}) {
    std::vector<std::vector<double>> channels(1);
    const detail::FramesRead read =
        detail::read_frames_in_pieces(source, 0, frame_bytes, 3 * kPieceFrames, channels, *executor, spread);
    ASSERT_TRUE(read.failure.has_value());
    EXPECT_FALSE(read.failure->in_read);
    EXPECT_EQ(read.failure->reason, fmt::format("{}", read.frames));
    EXPECT_LE(read.frames, refused[0]);
    EXPECT_GT(read.frames, kPieceFrames);
  }
}

// Bytes that end inside the second piece, a partial frame after the last whole one: the frames up to there,
// no failure, and the pieces after them read nothing.
TEST(DecodeInPieces, ShortDataEndsAtTheLastWholeFrame) {
  const std::uint64_t frame_bytes = 4;
  const Bytes bytes((kPieceFrames + 1234) * frame_bytes + 3, 1);
  const auto source = detail::ByteSource::over_memory(bytes);
  test::ThreadPerTask many(8, test::ThreadPerTask::Start::last_first);
  for (Executor* executor : {static_cast<Executor*>(&one_thread_executor()), static_cast<Executor*>(&many)}) {
    std::vector<std::vector<double>> channels(2);
    const detail::FramesRead read =
        detail::read_frames_in_pieces(source, 0, frame_bytes, 3 * kPieceFrames, channels, *executor,
                                      [&](std::span<const unsigned char> piece, std::uint64_t at,
                                          std::vector<double>&) -> std::optional<std::string> {
                                        if (piece.size() % frame_bytes != 0) return "a partial frame";
                                        channels[0][at] = 1.0;
                                        return std::nullopt;
                                      });
    EXPECT_FALSE(read.failure.has_value());
    EXPECT_EQ(read.frames, kPieceFrames + 1234);
    EXPECT_EQ(channels[1].size(), 3 * kPieceFrames);
    EXPECT_EQ(channels[0][kPieceFrames], 1.0);
  }
}

}  // namespace
}  // namespace morva

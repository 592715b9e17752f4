// FLAC encoded in pieces on many threads: the file of the single encoder byte for byte, on tracks that cut
// every way a piece can be cut, and a stream that flac and metaflac accept with the MD5 of its samples.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <exception>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/executor.hpp"
#include "io/write.hpp"
#include "support/executors.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

// Tones, noise and near-silence in turn, so that frames come in very different sizes: the smallest and
// largest frame fall in different pieces.
Codes varied_codes(std::size_t channels, std::size_t frames, std::uint8_t word_code, std::uint64_t seed) {
  const double high = word_code == kWordCode16 ? 32767.0 : 8388607.0;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  Codes codes(channels, std::vector<std::int32_t>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t section = (i / 9000) % 3;
    for (std::size_t c = 0; c < channels; ++c) {
      const double tone = 0.5 * std::sin(0.01 * static_cast<double>(i) * static_cast<double>(c + 1));
      const double value = section == 0   ? tone + 0.01 * noise(rng)
                           : section == 1 ? 0.4 * noise(rng)
                                          : 1e-5 * noise(rng);
      codes[c][i] = static_cast<std::int32_t>(std::lround(std::clamp(value, -1.0, 1.0) * high));
    }
  }
  return codes;
}

std::vector<unsigned char> written(const fs::path& path, double rate, const Codes& codes, std::uint8_t word,
                                   const std::vector<FlacMetadataBlock>& blocks, Executor& executor) {
  const auto result = write_flac(path, rate, codes, word, blocks, FileCreation::ReplaceOrCreate, executor);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return test::read_bytes(path);
}

// Lengths of one frame, one short block, whole blocks, a sample past a block, and enough blocks for
// two-byte frame numbers; mono and stereo, 16 and 24 bits, 44.1 and 48 kHz.
TEST(FlacPieces, ManyThreadsWriteTheFileOfOne) {
  struct Case {
    std::size_t channels;
    std::size_t frames;
    std::uint8_t word;
    double rate;
  };
  constexpr std::size_t kBlock = 4096;
  const std::vector<Case> cases = {
      {2, 1, kWordCode24, 44100.0},
      {1, 1000, kWordCode16, 44100.0},
      {2, kBlock, kWordCode24, 48000.0},
      {2, kBlock + 1, kWordCode16, 44100.0},
      {1, 3 * kBlock, kWordCode16, 48000.0},
      {1, 5 * kBlock + 1, kWordCode24, 48000.0},
      {2, 37 * kBlock + 123, kWordCode24, 44100.0},
      {2, 40 * kBlock, kWordCode16, 44100.0},
      {2, 140 * kBlock + 7, kWordCode24, 44100.0},
  };
  const std::vector<FlacMetadataBlock> tags = {{4, {8, 0, 0, 0, 't', 'e', 's', 't', 'i', 'n', 'g', 0, 0, 0, 0}},
                                               {1, std::vector<std::uint8_t>(100)}};
  test::TempDir dir;
  test::ThreadPerTask three(3);
  test::ThreadPerTask eight(8);
  for (const Case& c : cases) {
    const Codes codes = varied_codes(c.channels, c.frames, c.word, c.frames);
    const std::string label = fmt::format("{} ch, {} frames, word {}, {} Hz", c.channels, c.frames, c.word, c.rate);
    const auto one = written(dir / "one.flac", c.rate, codes, c.word, {}, one_thread_executor());
    ASSERT_FALSE(one.empty()) << label;
    EXPECT_EQ(written(dir / "three.flac", c.rate, codes, c.word, {}, three), one) << label;
    EXPECT_EQ(written(dir / "eight.flac", c.rate, codes, c.word, {}, eight), one) << label;
    // Our blocks after STREAMINFO move every frame along, and change nothing else.
    const auto tagged = written(dir / "tagged.flac", c.rate, codes, c.word, tags, one_thread_executor());
    EXPECT_EQ(written(dir / "tagged3.flac", c.rate, codes, c.word, tags, three), tagged) << label;
  }
}

// Past 2048 frames a frame number takes three bytes: a long track, silent but for a click now and then so
// that it encodes quickly, crosses from one to two to three.
TEST(FlacPieces, FrameNumbersOfThreeBytes) {
  constexpr std::size_t kFrames = 2100 * 4096 + 5;
  Codes codes(1, std::vector<std::int32_t>(kFrames));
  for (std::size_t i = 0; i < kFrames; i += 100'003) codes[0][i] = 1000;
  test::TempDir dir;
  test::ThreadPerTask eight(8);
  const auto one = written(dir / "one.flac", 44100.0, codes, kWordCode16, {}, one_thread_executor());
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(written(dir / "eight.flac", 44100.0, codes, kWordCode16, {}, eight), one);
}

// Every refusal and failure reads on many threads as on one: a file that cannot grow past a size limit
// half-way, a file that must be new and is not (left as it was), a missing folder and a refused block.
TEST(FlacPieces, FailuresReadAsOnOneThread) {
  test::TempDir dir;
  test::ThreadPerTask three(3);
  const Codes codes = varied_codes(2, 60 * 4096, kWordCode24, 3);
  const auto failure = [&](const fs::path& path, std::span<const FlacMetadataBlock> blocks, FileCreation creation,
                           Executor& executor) {
    const auto result = write_flac(path, 44100.0, codes, kWordCode24, blocks, creation, executor);
    return result ? std::string("written") : result.error();
  };
  const auto both = [&](const fs::path& path, std::span<const FlacMetadataBlock> blocks, FileCreation creation) {
    return std::pair(failure(path, blocks, creation, one_thread_executor()), failure(path, blocks, creation, three));
  };

  const fs::path limited = dir / "limited.flac";
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto [one_limited, many_limited] = both(limited, {}, FileCreation::ReplaceOrCreate);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(one_limited, fmt::format("cannot write {}: File too large", limited.string()));
  EXPECT_EQ(many_limited, one_limited);

  const fs::path existing = dir / "existing.flac";
  test::write_bytes(existing, {'k', 'e', 'e', 'p'});
  const auto [one_existing, many_existing] = both(existing, {}, FileCreation::NewOnly);
  EXPECT_NE(one_existing, "written");
  EXPECT_EQ(many_existing, one_existing);
  EXPECT_EQ(test::read_bytes(existing), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));

  const fs::path nowhere = dir / "no" / "x.flac";
  const auto [one_nowhere, many_nowhere] = both(nowhere, {}, FileCreation::ReplaceOrCreate);
  EXPECT_EQ(one_nowhere, fmt::format("cannot write {}: No such file or directory", nowhere.string()));
  EXPECT_EQ(many_nowhere, one_nowhere);

  const std::vector<FlacMetadataBlock> info = {{0, std::vector<std::uint8_t>(34)}};
  const auto [one_refused, many_refused] = both(dir / "r.flac", info, FileCreation::ReplaceOrCreate);
  EXPECT_EQ(one_refused, fmt::format("cannot write {}: metadata block 0: STREAMINFO is written by the encoder alone",
                                     (dir / "r.flac").string()));
  EXPECT_EQ(many_refused, one_refused);
}

// flac decodes every frame and checks the MD5; metaflac's MD5 is that of the samples flac decodes, as
// little-endian signed words.
TEST(FlacPieces, FlacAcceptsTheStreamAndItsMd5IsOfTheSamples) {
  if (!test::have_program("flac") || !test::have_program("metaflac")) GTEST_SKIP() << "flac and metaflac needed";
  test::TempDir dir;
  test::ThreadPerTask eight(8);
  for (const std::uint8_t word : {kWordCode16, kWordCode24}) {
    const fs::path path = dir / "p.flac";
    const Codes codes = varied_codes(2, 50 * 4096 + 99, word, 7);
    ASSERT_TRUE(write_flac(path, 44100.0, codes, word, {}, FileCreation::ReplaceOrCreate, eight).has_value());
    const auto tested = test::run_command("flac -t -s " + test::shell_quote(path.string()));
    EXPECT_EQ(tested.exit_code, 0) << tested.output;
    const auto stated = test::run_command("metaflac --show-md5sum " + test::shell_quote(path.string()));
    const auto decoded = test::run_command(
        fmt::format("flac -d -s -c --force-raw-format --endian=little --sign=signed {} | md5sum | cut -c1-32",
                    test::shell_quote(path.string())));
    ASSERT_EQ(stated.exit_code, 0) << stated.output;
    EXPECT_EQ(stated.output, decoded.output);
    EXPECT_NE(stated.output, "00000000000000000000000000000000\n");
  }
}

}  // namespace
}  // namespace morva

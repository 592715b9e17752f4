// What a read may take on: the frames it is allowed to hold, and the file it must find.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "io/decode.hpp"
#include "io/decode_readers.hpp"
#include "support/changed_files.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

constexpr std::uint64_t kStereoFrames = 4410;
constexpr std::string_view kBeyond = "the audio would take more memory than is left";

// An allowance of `frames` frames of `channels` channels, counted in samples.
FrameAllowance frames_allowed(std::optional<std::uint64_t> frames, std::uint64_t channels,
                              std::string_view beyond = kBeyond) {
  FrameAllowance allowance;
  if (frames) allowance.most_samples = *frames * channels;
  allowance.beyond_most_frames = std::string(beyond);
  allowance.channels = channels;
  return allowance;
}

// A read's refusal; none when it read.
template <typename Read>
std::optional<std::string> refusal_of_read(const Read& read) {
  if (read) return std::nullopt;
  return read.error();
}

// 0.1 s of stereo tone at 44.1 kHz, 16-bit, in a FLAC that sox writes with its length and signature.
Bytes flac_of_a_tenth(const test::TempDir& dir) {
  const fs::path flac = dir / "made.flac";
  const auto made = test::run_command(
      fmt::format("sox -D -n -r 44100 -c 2 -b 16 {} synth 0.1 sine 440 gain -6", test::shell_quote(flac.string())));
  if (made.exit_code != 0) throw std::runtime_error(made.output);
  return test::read_bytes(flac);
}

// STREAMINFO's 36-bit length starts in the low half of its 14th byte; its MD5 signature follows.
constexpr std::size_t kFlacLengthAt = 4 + 4 + 13;
constexpr std::size_t kFlacMd5At = kFlacLengthAt + 5;

// The FLAC with the length its STREAMINFO states set to `frames` (0: unknown) and no signature, as an encoder
// that could not seek back leaves it.
Bytes with_stated_length(Bytes flac, std::uint64_t frames) {
  flac[kFlacLengthAt] = static_cast<unsigned char>((flac[kFlacLengthAt] & 0xF0) | ((frames >> 32) & 0x0F));
  for (std::size_t k = 0; k < 4; ++k) flac[kFlacLengthAt + 1 + k] = static_cast<unsigned char>(frames >> (24 - 8 * k));
  std::fill(flac.begin() + kFlacMd5At, flac.begin() + kFlacMd5At + 16, 0);
  return flac;
}

struct AllowedFile {
  const char* name;
  Bytes bytes;
};

std::vector<AllowedFile> files_of_a_tenth(const test::TempDir& dir) {
  std::vector<std::int64_t> values(2 * kStereoFrames);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i % 200) * 100 - 10000;
  const Bytes flac = flac_of_a_tenth(dir);
  return {
      {"a.wav", test::wav_bytes({.data = test::pack_integers(values, 2, false)})},
      {"a.aiff", test::aiff_bytes({.frames = kStereoFrames, .data = test::pack_integers(values, 2, true)})},
      {"a.flac", flac},
      {"open.flac", with_stated_length(flac, 0)},
  };
}

// Each reader reads all the frames it is allowed and refuses, with the caller's sentence, audio of one frame
// more: the whole file and a region alike.
TEST(FrameAllowance, EachReaderHoldsNoMoreThanAllowed) {
  test::TempDir dir;
  constexpr std::uint64_t kStart = 1000;
  constexpr std::uint64_t kEnd = 3000;
  for (const AllowedFile& file : files_of_a_tenth(dir)) {
    SCOPED_TRACE(file.name);
    const fs::path path = dir / file.name;
    test::write_bytes(path, file.bytes);
    const auto limits = [](std::uint64_t most) { return ReadLimits{.allowance = frames_allowed(most, 2)}; };
    const auto whole = decode_file(path, one_thread_executor(), limits(kStereoFrames));
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(count_frames(whole->audio), kStereoFrames);
    EXPECT_EQ(refusal_of_read(decode_file(path, one_thread_executor(), limits(kStereoFrames - 1))), kBeyond);
    EXPECT_EQ(whole->audio.channels, decode_file(path)->audio.channels);

    const auto region = decode_region(path, kStart, kEnd, limits(kEnd - kStart));
    ASSERT_TRUE(region.has_value()) << region.error();
    EXPECT_EQ(count_frames(region->audio), kEnd - kStart);
    EXPECT_EQ(refusal_of_read(decode_region(path, kStart, kEnd, limits(kEnd - kStart - 1))), kBeyond);

    const auto from_memory = detail::decode_memory(file.bytes, path, std::nullopt, one_thread_executor(),
                                                   frames_allowed(kStereoFrames - 1, 2, "memory"));
    EXPECT_EQ(refusal_of_read(from_memory), "memory");
  }
}

// An allowance counts samples: a file of the same length as the stereo one it was made for, but of more
// channels, is refused before its audio is read, WAV, AIFF and FLAC alike (FLAC holds 8 channels at most). One
// of as many samples in more channels is refused too once each added channel's scratch is counted, and reads
// when it is not.
TEST(FrameAllowance, AWiderFileOfTheSameLengthIsRefusedBeforeItsAudioIsRead) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::uint64_t channels;
  } files[] = {{"wide.wav", 32}, {"wide.aiff", 32}, {"wide.flac", 8}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const fs::path path = dir / file.name;
    const auto made = test::run_command(fmt::format("sox -D -n -r 44100 -c {} -b 16 {} synth {}s sine 440 gain -6",
                                                    file.channels, test::shell_quote(path.string()), kStereoFrames));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const auto whole = decode_file(path);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_EQ(whole->audio.channels.size(), file.channels);
    const std::uint64_t frames = count_frames(whole->audio);
    // Allowed as many stereo frames as it has.
    EXPECT_EQ(refusal_of_read(decode_file(path, one_thread_executor(), {.allowance = frames_allowed(frames, 2)})),
              kBeyond);
    EXPECT_EQ(refusal_of_read(decode_region(path, 0, frames, {.allowance = frames_allowed(frames, 2)})), kBeyond);
    // Allowed as many samples as it has, counted for two channels: they fit unless each added channel costs room
    // of its own.
    FrameAllowance allowance = frames_allowed(frames * file.channels / 2, 2);
    EXPECT_EQ(refusal_of_read(decode_file(path, one_thread_executor(), {.allowance = allowance})), std::nullopt);
    allowance.samples_per_added_channel = 1;
    EXPECT_EQ(refusal_of_read(decode_file(path, one_thread_executor(), {.allowance = allowance})), kBeyond);
  }
}

// A FLAC stream of `frames` frames of stereo 16-bit tone that sox writes, with the audio of its first frame
// damaged: a read that decodes it refuses its CRC.
Bytes flac_with_a_damaged_frame(const test::TempDir& dir, std::uint64_t frames) {
  const fs::path flac = dir / "damaged.flac";
  const auto made = test::run_command(fmt::format("sox -D -r 44100 -c 2 -n -b 16 {} synth {}s sine 440 gain -6",
                                                  test::shell_quote(flac.string()), frames));
  if (made.exit_code != 0) throw std::runtime_error(made.output);
  Bytes bytes = test::read_bytes(flac);
  bytes.back() ^= 0xFF;  // the frame's closing CRC-16
  return bytes;
}

// WAV and AIFF know their frames from the header, and so does a FLAC stream that states its length: audio
// beyond the allowance is refused before any of it is read, so that a read would have refused it in other
// words. The whole file and a region alike.
TEST(FrameAllowance, FilesThatStateTheirFramesAreRefusedBeforeTheirAudioIsRead) {
  test::TempDir dir;
  std::vector<std::int64_t> values(2 * 500, 7);
  // A WAV that declares twice the frames it holds, AIFF samples of a width the reads refuse, and a FLAC
  // stream whose frame fails its check.
  const struct {
    const char* name;
    Bytes bytes;
    std::string read_refusal;
  } files[] = {
      {"cut.wav", test::wav_bytes({.data_size = 4 * 1000, .data = test::pack_integers(values, 2, false)}),
       "cannot decode {}: unexpected end of file in the audio data"},
      {"bytes.aiff", test::aiff_bytes({.frames = 500, .sample_size = 8, .data = test::pack_integers(values, 1, true)}),
       "cannot decode {}: sample format is not 16/24/32-bit integer or 32/64-bit float"},
      {"damaged.flac", flac_with_a_damaged_frame(dir, 500), "cannot decode {}: a FLAC frame fails its CRC check"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const fs::path path = dir / file.name;
    test::write_bytes(path, file.bytes);
    const auto limits = [](std::uint64_t most) { return ReadLimits{.allowance = frames_allowed(most, 2)}; };
    const std::string read_refusal = fmt::format(fmt::runtime(file.read_refusal), path.string());
    EXPECT_EQ(refusal_of_read(decode_file(path)), read_refusal);
    EXPECT_EQ(refusal_of_read(decode_file(path, one_thread_executor(), limits(499))), kBeyond);
    EXPECT_EQ(refusal_of_read(decode_file(path, one_thread_executor(), limits(500))), read_refusal);
    EXPECT_EQ(refusal_of_read(decode_region(path, 0, 500, limits(499))), kBeyond);
  }
}

// The quietest of tones in mono packs far more than one frame into each byte of a FLAC stream, as silence
// does: room sized by the file's bytes would be moved and doubled again and again as the frames came, holding
// the old room and the new at once, and ending well past the frames read. Room is made once for what the read
// may hold, and never for more than the caller allows.
TEST(FlacRoom, IsNeverMadePastTheFramesTheReadMayHold) {
  test::TempDir dir;
  constexpr std::uint64_t kFrames = 441000;
  const fs::path stated = dir / "quiet.flac";
  const auto made = test::run_command(fmt::format("sox -D -r 44100 -c 1 -n -b 16 {} synth {}s sine 440 gain -80",
                                                  test::shell_quote(stated.string()), kFrames));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const Bytes bytes = test::read_bytes(stated);
  ASSERT_LT(bytes.size(), kFrames / 4);
  const fs::path open = dir / "open.flac";
  test::write_bytes(open, with_stated_length(bytes, 0));
  const auto allowed = [](std::optional<std::uint64_t> most) {
    return ReadLimits{.allowance = frames_allowed(most, 1)};
  };
  constexpr std::uint64_t kStart = 1000;
  constexpr std::uint64_t kEnd = 401000;
  const struct {
    const char* name;
    fs::path path;
    std::optional<std::uint64_t> most;
    bool region;
    std::uint64_t frames;
    std::uint64_t most_room;
  } cases[] = {
      {"its stated length", stated, kFrames, false, kFrames, kFrames},
      {"its stated length, no allowance", stated, std::nullopt, false, kFrames, kFrames},
      {"a region", stated, kEnd - kStart, true, kEnd - kStart, kEnd - kStart},
      {"a region, no allowance", stated, std::nullopt, true, kEnd - kStart, kEnd - kStart},
      {"no stated length", open, kFrames + 1000, false, kFrames, kFrames + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = c.region ? decode_region(c.path, kStart, kEnd, allowed(c.most))
                               : decode_file(c.path, one_thread_executor(), allowed(c.most));
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->audio.channels.size(), 1u);
    EXPECT_EQ(read->audio.channels[0].size(), c.frames);
    EXPECT_LE(read->audio.channels[0].capacity(), c.most_room);
  }
}

// A FLAC stream that runs past the length its STREAMINFO states is refused once it passes it, whatever the
// caller allows: its header understated what the read would hold. A length stated in full, or none, reads.
TEST(FlacStatedLength, AStreamLongerThanItStatesIsRefusedOnceItPassesIt) {
  test::TempDir dir;
  const Bytes flac = flac_of_a_tenth(dir);
  const struct {
    std::uint64_t stated;
    bool refused;
  } cases[] = {{1, true}, {kStereoFrames / 2, true}, {kStereoFrames - 1, true}, {kStereoFrames, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stated);
    const fs::path path = dir / "stated.flac";
    test::write_bytes(path, with_stated_length(flac, c.stated));
    for (const std::optional<std::uint64_t> most :
         {std::optional<std::uint64_t>(), std::optional(10 * kStereoFrames)}) {
      const auto whole = decode_file(path, one_thread_executor(), ReadLimits{.allowance = frames_allowed(most, 2)});
      if (c.refused) {
        EXPECT_EQ(refusal_of_read(whole),
                  fmt::format("cannot decode {}: its audio runs past the {} frames its header states (the file is "
                              "damaged)",
                              path.string(), c.stated));
      } else {
        ASSERT_TRUE(whole.has_value()) << whole.error();
        EXPECT_EQ(count_frames(whole->audio), kStereoFrames);
      }
    }
    // A region ends at the stated length, and so never passes it.
    const auto region = decode_region(path, 0, kStereoFrames);
    ASSERT_TRUE(region.has_value()) << region.error();
    EXPECT_EQ(count_frames(region->audio), c.stated == 0 ? kStereoFrames : c.stated);
  }
}

// Stereo 16-bit PCM of `frames` frames of a ramp, as a WAV.
Bytes ramp_wav(std::uint64_t frames) {
  std::vector<std::int64_t> values(2 * frames);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i % 30000) - 15000;
  return test::wav_bytes({.data = test::pack_integers(values, 2, false)});
}

// A WAV that declares `frames` stereo 16-bit frames behind `filler` bytes of another chunk and holds none of
// them: reading its audio fails, its header does not.
Bytes wav_without_its_audio(std::uint64_t frames, std::uint32_t filler) {
  return test::wav_bytes({.data_size = static_cast<std::uint32_t>(4 * frames), .filler_bytes = filler});
}

// A read given the identity of the file an earlier read opened refuses another file at that path with the
// caller's sentence before it reads any of its audio: a file whose audio cannot be read is refused in the
// caller's words, not the read's. The same file reads, and the caller is not asked.
TEST(ReadIdentity, AnotherFileIsRefusedBeforeItsAudioIsRead) {
  test::TempDir dir;
  const fs::path path = dir / "track.wav";
  test::write_bytes(path, ramp_wav(1000));
  const auto first = decode_file(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->identity.has_value());
  int asked = 0;
  const ReadLimits limits{.identity = first->identity, .changed = [&] {
                            ++asked;
                            return std::string("not the file that was analysed");
                          }};
  const auto again = decode_file(path, one_thread_executor(), limits);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->audio.channels, first->audio.channels);
  EXPECT_EQ(decode_region(path, 10, 20, limits)->audio.channels[0].size(), 10u);
  EXPECT_EQ(asked, 0);

  // A bigger file renamed over it, whose audio a read would refuse.
  const fs::path other = dir / "other.wav";
  test::write_bytes(other, wav_without_its_audio(44100, 1 << 20));
  EXPECT_EQ(refusal_of_read(decode_file(other)),
            fmt::format("cannot decode {}: unexpected end of file in the audio data", other.string()));
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(refusal_of_read(decode_file(path, one_thread_executor(), limits)), "not the file that was analysed");
  EXPECT_EQ(refusal_of_read(decode_region(path, 10, 20, limits)), "not the file that was analysed");
  EXPECT_EQ(asked, 2);
  // Without the caller's sentence, the reader's own.
  EXPECT_EQ(refusal_of_read(decode_file(path, one_thread_executor(), ReadLimits{.identity = first->identity})),
            changed_since_read(path));
  EXPECT_EQ(changed_since_read(path),
            fmt::format("cannot read {}: it is not the file that was read before", path.string()));
}

// A file is known by what its path opens, not by its name: a link repointed, or another file renamed over the
// name, is another file even with the same bytes, size and modification time; the same file reached through
// another link or name is the same file.
TEST(ReadIdentity, WhatThePathOpensIsCompared) {
  test::TempDir dir;
  const fs::path analysed = dir / "track.wav";
  const fs::path link = dir / "link.wav";
  const Bytes bytes = ramp_wav(1000);
  // The same bytes as another file, its times set to the analysed file's, as `cp -p` and `touch -r` leave them.
  const auto twin_of = [&](const fs::path& original, const char* name) {
    const fs::path twin = dir / name;
    test::write_bytes(twin, bytes);
    struct stat times {};
    EXPECT_EQ(::stat(original.c_str(), &times), 0);
    const struct timespec kept[2] = {times.st_atim, times.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, twin.c_str(), kept, 0), 0);
    return twin;
  };
  const struct {
    const char* name;
    fs::path read_through;
    std::function<void()> change;
    bool same;
  } cases[] = {
      {"a link repointed to a twin", link,
       [&] {
         fs::create_symlink(twin_of(analysed, "twin.wav"), dir / "next");
         fs::rename(dir / "next", link);
       },
       false},
      {"a link repointed to a hard link of the file", link,
       [&] {
         fs::create_hard_link(analysed, dir / "hard.wav");
         fs::create_symlink(dir / "hard.wav", dir / "next");
         fs::rename(dir / "next", link);
       },
       true},
      {"a twin renamed over the name", analysed, [&] { fs::rename(twin_of(analysed, "twin.wav"), analysed); }, false},
      {"the file renamed and linked back at its name", analysed,
       [&] {
         fs::rename(analysed, dir / "moved.wav");
         fs::create_hard_link(dir / "moved.wav", analysed);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    test::write_bytes(analysed, bytes);
    fs::create_symlink(analysed, link);
    const auto first = decode_file(c.read_through);
    ASSERT_TRUE(first.has_value()) << first.error();
    c.change();
    const ReadLimits limits{.identity = first->identity};
    if (c.same) {
      const auto again = decode_file(c.read_through, one_thread_executor(), limits);
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(again->audio.channels, first->audio.channels);
      EXPECT_TRUE(decode_region(c.read_through, 10, 20, limits).has_value());
    } else {
      EXPECT_EQ(refusal_of_read(decode_file(c.read_through, one_thread_executor(), limits)),
                changed_since_read(c.read_through));
      EXPECT_EQ(refusal_of_read(decode_region(c.read_through, 10, 20, limits)), changed_since_read(c.read_through));
    }
  }
}

// A file written to while its audio is read, between one piece and the next, is refused: what was read may be
// part the old file's and part the new one's. With an earlier identity, in the caller's words.
TEST(ReadIdentity, ARewriteDuringTheReadIsRefused) {
  test::TempDir dir;
  const fs::path path = dir / "track.wav";
  const Bytes bytes = ramp_wav(detail::kPieceFrames + 1000);
  // Each pass the reader makes over its pieces: room brought in, channels sized, samples read.
  for (std::size_t pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    for (const bool with_identity : {false, true}) {
      test::write_bytes(path, bytes);
      const auto first = decode_file(path);
      ASSERT_TRUE(first.has_value()) << first.error();
      test::PausingExecutor rewriting(pass, [&] { test::change_source(path, test::SourceChange::RewrittenInPlace); });
      ReadLimits limits;
      if (with_identity)
        limits = ReadLimits{.identity = first->identity, .changed = [] { return std::string("changed since"); }};
      const auto during = decode_file(path, rewriting, limits);
      EXPECT_EQ(rewriting.paused(), 1u);
      EXPECT_EQ(refusal_of_read(during), with_identity ? "changed since" : changed_while_read(path));
    }
  }
  EXPECT_EQ(changed_while_read(path),
            fmt::format("cannot read {}: the file changed while it was being read", path.string()));
  // Unchanged, the same reads go through.
  test::write_bytes(path, bytes);
  test::PausingExecutor idle(2, [] {});
  EXPECT_TRUE(decode_file(path, idle).has_value());
  EXPECT_EQ(idle.paused(), 1u);
}

}  // namespace
}  // namespace morva

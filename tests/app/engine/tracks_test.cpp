#include "app/engine/tracks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "app/engine/probe.hpp"
#include "app/jobs/thread_pool.hpp"
#include "core/analysis/loudness.hpp"
#include "io/decode.hpp"
#include "support/changed_files.hpp"
#include "support/input_files.hpp"
#include "support/oracle.hpp"
#include "support/same_bits.hpp"
#include "support/signals.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

constexpr double kFullScale16 = 32767.0;

// A 16-bit PCM WAV of the buffer.
void write_wav(const fs::path& path, const AudioBuffer& audio) {
  std::vector<std::int64_t> values;
  const std::size_t frames = count_frames(audio);
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& channel : audio.channels) values.push_back(std::lround(channel[i] * kFullScale16));
  }
  test::write_bytes(path, test::wav_bytes({.channels = static_cast<std::uint16_t>(audio.channels.size()),
                                           .sample_rate = static_cast<std::uint32_t>(audio.sample_rate),
                                           .bits = 16,
                                           .data = test::pack_integers(values, 2, false)}));
}

AudioBuffer tone(double rate, double seconds, std::size_t channels) {
  return test::replicate(test::sine(997.0, 0.5, rate, seconds), rate, channels);
}

// A read's refusal; none when it read.
template <typename Read>
std::optional<std::string> refusal_of_read(const Read& read) {
  if (read) return std::nullopt;
  return read.error();
}

// The track as the make reads it, from a file of `seconds` of tone.
std::expected<HeldPart, std::string> analysed_tone(const fs::path& path, double seconds, std::size_t channels) {
  write_wav(path, tone(44100.0, seconds, channels));
  return read_and_analyse_track(path);
}

TEST(ReadCounts, EveryReadCountsOnceAlsoWhenTheFileIsMissing) {
  test::TempDir dir;
  const fs::path good = dir / "good.wav";
  const auto held = analysed_tone(good, 1.0, 2);
  ASSERT_TRUE(held.has_value()) << held.error();
  HeldPart missing_part = *held;
  missing_part.path = dir / "gone.wav";

  struct Call {
    const char* name;
    std::function<bool(const fs::path&)> read;  // true when the read succeeded
    bool reference;
  };
  const std::vector<Call> calls = {
      {"read_whole_track", [&](const fs::path& p) { return read_whole_track(p, held->identity).has_value(); }, false},
      {"read_and_analyse_track", [](const fs::path& p) { return read_and_analyse_track(p).has_value(); }, false},
      {"analyse_reference", [](const fs::path& p) { return analyse_reference(p).has_value(); }, true},
      {"load_track_part",
       [&](const fs::path& p) {
         HeldPart part = *held;
         part.path = p;
         return load_track_part(part, 100, 2000).has_value();
       },
       false},
  };
  for (const Call& call : calls) {
    for (const fs::path& path : {good, dir / "gone.wav"}) {
      SCOPED_TRACE(fmt::format("{} of {}", call.name, path.filename().string()));
      const std::uint64_t files = file_read_count();
      const std::uint64_t references = reference_read_count();
      EXPECT_EQ(call.read(path), path == good);
      EXPECT_EQ(file_read_count(), files + 1);
      EXPECT_EQ(reference_read_count(), references + (call.reference ? 1 : 0));
    }
  }
}

TEST(ReadTracks, AHeaderWithoutSamplesContainsNoAudio) {
  test::TempDir dir;
  const fs::path path = dir / "empty.wav";
  test::write_bytes(path, test::wav_bytes({.data = {}}));
  const auto decoded = decode_file(path);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_TRUE(decoded->identity.has_value());
  const auto whole = read_whole_track(path, *decoded->identity);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error(), path.string() + " contains no audio");
  const auto analysed = read_and_analyse_track(path);
  ASSERT_FALSE(analysed.has_value());
  EXPECT_EQ(analysed.error(), path.string() + " contains no audio");
  const auto reference = analyse_reference(path);
  ASSERT_FALSE(reference.has_value());
  EXPECT_EQ(reference.error(), "reference " + path.string() + " contains no audio");
}

TEST(ReadTracks, ADecodingFailureIsPassedOnUnchanged) {
  test::TempDir dir;
  const fs::path path = dir / "gone.wav";
  const auto decoded = decode_file(path);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(read_whole_track(path, FileIdentity{}).error(), decoded.error());
  EXPECT_EQ(read_and_analyse_track(path).error(), decoded.error());
}

TEST(ReadTracks, AReferenceIsRefusedInTheProbesWords) {
  test::TempDir dir;
  test::write_bytes(dir / "empty.wav", {});
  // An MPEG-1 Layer III frame header, then padding, under a WAV's name.
  std::vector<unsigned char> mp3 = {0xFF, 0xFB, 0x90, 0x64};
  mp3.resize(4096, 0);
  test::write_bytes(dir / "renamed.wav", mp3);
  fs::create_directories(dir / "folder.wav");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.wav", "cannot read empty.wav: the file is empty"},
      {"renamed.wav", "cannot read renamed.wav: an MP3 file: Brindlow reads WAV, AIFF and FLAC"},
      {"folder.wav", "cannot read folder.wav: the file could not be read (not a file)"},
      {"gone.wav", "cannot read gone.wav: the file could not be read (cannot open: No such file or directory)"},
  };
  for (const auto& [name, sentence] : cases) {
    const auto reference = analyse_reference(dir / name);
    ASSERT_FALSE(reference.has_value()) << name;
    EXPECT_EQ(reference.error(), sentence);
  }
}

TEST(ReadTracks, TheAnalysedTrackHoldsTheWholeFile) {
  test::TempDir dir;
  const fs::path path = dir / "tone.wav";
  const AudioBuffer source = tone(44100.0, 3.0, 2);
  write_wav(path, source);
  const auto held = read_and_analyse_track(path);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(held->path, path);
  EXPECT_EQ(held->source_bits, std::optional<std::uint32_t>(16));
  ASSERT_NE(held->overview, nullptr);
  EXPECT_EQ(held->overview->peaks.size(), 2u);
  EXPECT_EQ(held->frames, count_frames(source));
  EXPECT_EQ(held->sample_rate, 44100.0);
  EXPECT_EQ(held->channel_count, 2u);
  // Not longer than 20 s: the loudest part is the whole track.
  EXPECT_EQ(held->loudest_part.start, 0u);
  EXPECT_EQ(held->loudest_part.end, held->frames);
  EXPECT_EQ(held->region_start, 0u);
  EXPECT_EQ(held->audio.channels, read_whole_track(path, held->identity)->channels);
  ASSERT_TRUE(held->analysis.lufs_i.has_value());
  EXPECT_EQ(held->analysis.lufs_i, buffer_loudness(held->audio));
  EXPECT_EQ(held->analysis.channels, 2u);
}

// The caller's work on the decoded audio runs while the track is measured; the track comes out the same.
TEST(ReadTracks, WorkAlongsideTheMeasurementSeesTheDecodedAudio) {
  test::TempDir dir;
  const fs::path path = dir / "tone.wav";
  write_wav(path, tone(44100.0, 25.0, 2));
  const auto alone = read_and_analyse_track(path);
  ASSERT_TRUE(alone.has_value()) << alone.error();

  const std::uint64_t files = file_read_count();
  std::optional<std::vector<std::vector<double>>> seen;
  const auto alongside =
      read_and_analyse_track_alongside(path, [&](const AudioBuffer& audio) { seen = audio.channels; });
  EXPECT_EQ(file_read_count(), files + 1);
  ASSERT_TRUE(alongside.has_value()) << alongside.error();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, alone->audio.channels);
  EXPECT_EQ(alongside->audio.channels, alone->audio.channels);
  EXPECT_EQ(alongside->path, alone->path);
  EXPECT_EQ(alongside->source_bits, alone->source_bits);
  EXPECT_EQ(alongside->frames, alone->frames);
  EXPECT_EQ(alongside->sample_rate, alone->sample_rate);
  EXPECT_EQ(alongside->channel_count, alone->channel_count);
  EXPECT_EQ(alongside->loudest_part.start, alone->loudest_part.start);
  EXPECT_EQ(alongside->loudest_part.end, alone->loudest_part.end);
  EXPECT_EQ(alongside->analysis.lufs_i, alone->analysis.lufs_i);
  EXPECT_EQ(alongside->analysis.true_peak_dbtp, alone->analysis.true_peak_dbtp);
  ASSERT_NE(alongside->overview, nullptr);
  EXPECT_EQ(alongside->overview->peaks, alone->overview->peaks);
}

// The analysis, the overview and the loudest part measured on the application's pool, side by side, are
// those of one thread.
TEST(ReadTracks, ThePoolMeasuresTheTrackToTheBit) {
  test::TempDir dir;
  const fs::path path = dir / "mix.wav";
  const double fs = 44100.0;
  std::vector<double> left = test::pink_noise(0.05, fs, 31.0, 5);
  std::vector<double> right = test::pink_noise(0.05, fs, 31.0, 6);
  // A louder stretch from 7 s on, so that the loudest part is not where the search starts.
  for (std::size_t i = static_cast<std::size_t>(7.0 * fs); i < left.size(); ++i) {
    left[i] *= 4.0;
    right[i] = 0.5 * right[i] * 4.0 + 0.5 * left[i];
  }
  write_wav(path, test::stereo(left, right, fs));
  const auto one = read_and_analyse_track(path, one_thread_executor());
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_GT(one->loudest_part.start, 0u);
  const auto pooled = read_and_analyse_track(path, app_executor());
  const auto alongside = read_and_analyse_track_alongside(
      path, [](const AudioBuffer&) {}, app_executor());
  for (const auto* held : {&pooled, &alongside}) {
    ASSERT_TRUE(held->has_value()) << held->error();
    const HeldPart& part = **held;
    test::expect_same_bits(part.analysis, one->analysis);
    ASSERT_NE(part.overview, nullptr);
    EXPECT_EQ(part.overview->peaks, one->overview->peaks);
    EXPECT_EQ(part.overview->frames_per_bin, one->overview->frames_per_bin);
    EXPECT_EQ(part.loudest_part.start, one->loudest_part.start);
    EXPECT_EQ(part.loudest_part.end, one->loudest_part.end);
    EXPECT_EQ(part.frames, one->frames);
    EXPECT_EQ(part.audio.channels, one->audio.channels);
  }
  const auto reference = analyse_reference(path, app_executor());
  ASSERT_TRUE(reference.has_value()) << reference.error();
  test::expect_same_bits(*reference, one->analysis);
}

TEST(ReadTracks, NothingRunsAlongsideAFailedRead) {
  test::TempDir dir;
  bool ran = false;
  const auto missing = read_and_analyse_track_alongside(dir / "gone.wav", [&](const AudioBuffer&) { ran = true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), decode_file(dir / "gone.wav").error());
  EXPECT_FALSE(ran);
}

// What the caller's work throws comes out of the call once the measurement has ended.
TEST(ReadTracks, WhatTheWorkAlongsideThrowsIsPassedOn) {
  test::TempDir dir;
  const fs::path path = dir / "tone.wav";
  write_wav(path, tone(44100.0, 2.0, 1));
  EXPECT_THROW(read_and_analyse_track_alongside(path, [](const AudioBuffer&) { throw std::runtime_error("bug"); }),
               std::runtime_error);
}

TEST(LoadTrackPart, ReadsTheRegionAndSharesTheOverview) {
  test::TempDir dir;
  const fs::path path = dir / "tone.wav";
  const auto held = analysed_tone(path, 2.0, 2);
  ASSERT_TRUE(held.has_value()) << held.error();
  const std::uint64_t frames = held->frames;

  const auto part = load_track_part(*held, 1000, 5000);
  ASSERT_TRUE(part.has_value()) << part.error();
  EXPECT_EQ(part->region_start, 1000u);
  ASSERT_EQ(part->audio.channels.size(), 2u);
  const std::vector<double> expected(held->audio.channels[1].begin() + 1000, held->audio.channels[1].begin() + 5000);
  EXPECT_EQ(part->audio.channels[1], expected);
  EXPECT_EQ(part->overview.get(), held->overview.get());
  EXPECT_EQ(part->frames, frames);
  EXPECT_EQ(part->source_bits, held->source_bits);
  EXPECT_EQ(held->region_start, 0u);
  EXPECT_EQ(count_frames(held->audio), frames);

  // An end beyond the track reads up to its end.
  const auto tail = load_track_part(*held, frames - 300, frames + 5000);
  ASSERT_TRUE(tail.has_value()) << tail.error();
  EXPECT_EQ(count_frames(tail->audio), 300u);

  // A start at or beyond the end meets the end cut to the track: an empty region.
  const auto at_end = load_track_part(*held, frames, frames + 10);
  ASSERT_FALSE(at_end.has_value());
  EXPECT_EQ(at_end.error(), fmt::format("cannot read {}: an empty region [{}, {})", path.string(), frames, frames));
  const auto beyond = load_track_part(*held, frames + 10, frames + 20);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(),
            fmt::format("cannot read {}: an empty region [{}, {})", path.string(), frames + 10, frames));
}

// Replaced by a file of another shape, the file has changed in its identity too: the shape's sentence says
// more, so it is the one given.
TEST(LoadTrackPart, AFileThatChangedShapeIsRefused) {
  struct Case {
    const char* name;
    double rate;
    std::size_t channels;
    const char* now;
  };
  for (const Case& c :
       {Case{"mono", 44100.0, 1, "1 ch at 44100 Hz"}, Case{"resampled", 48000.0, 2, "2 ch at 48000 Hz"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path path = dir / "track.wav";
    const auto held = analysed_tone(path, 1.0, 2);
    ASSERT_TRUE(held.has_value()) << held.error();
    write_wav(path, tone(c.rate, 1.0, c.channels));
    const auto part = load_track_part(*held, 0, 1000);
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(part.error(),
              fmt::format("{} changed shape since it was analysed: {}, was 2 ch at 44100 Hz", path.string(), c.now));
  }
}

TEST(LoadTrackPart, AFractionalRateIsWrittenInFull) {
  test::TempDir dir;
  const fs::path path = dir / "track.wav";
  auto held = analysed_tone(path, 1.0, 2);
  ASSERT_TRUE(held.has_value()) << held.error();
  held->sample_rate = 44100.5;
  const auto part = load_track_part(*held, 0, 1000);
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(
      part.error(),
      fmt::format("{} changed shape since it was analysed: 2 ch at 44100 Hz, was 2 ch at 44100.5 Hz", path.string()));
}

// Every read after the analysis finds the file the analysis read, or refuses it: a stretch zeroed in place
// (same length), another file renamed over it (the same bytes, even), or a touch that changed only its time. What
// a person's tools do to a file without touching its sound moves only its change time: every read still finds it.
TEST(ReadsAfterTheAnalysis, AChangedFileIsRefusedWithOneSentenceAndAKeptOneIsRead) {
  for (const test::SourceCase& c : test::source_cases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path path = dir / "track.wav";
    const auto held = analysed_tone(path, 2.0, 2);
    ASSERT_TRUE(held.has_value()) << held.error();
    const auto part = load_track_part(*held, 1000, 5000);
    ASSERT_TRUE(part.has_value()) << part.error();
    // Unchanged, each read goes through.
    const auto before = read_whole_track(path, held->identity);
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ(before->channels, held->audio.channels);
    std::optional<AudioBuffer> read;
    ASSERT_TRUE(whole_track_audio(*part, read).has_value());

    ASSERT_NO_FATAL_FAILURE(c.apply(path));
    if (c.sound_kept) {
      const auto whole = read_whole_track(path, held->identity);
      ASSERT_TRUE(whole.has_value()) << whole.error();
      EXPECT_EQ(whole->channels, held->audio.channels);
      const auto again = load_track_part(*held, 1000, 5000);
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(again->audio.channels, part->audio.channels);
      read.reset();
      const auto through_part = whole_track_audio(*part, read);
      ASSERT_TRUE(through_part.has_value()) << through_part.error();
      EXPECT_EQ((*through_part)->channels, held->audio.channels);
      continue;
    }
    const std::string sentence = fmt::format("{} changed since it was analysed", path.string());
    EXPECT_EQ(changed_source_sentence(path), sentence);
    // Each read's refusal, or "read" when it went through.
    const auto refusal = [](const auto& outcome) { return outcome ? std::string("read") : outcome.error(); };
    EXPECT_EQ(refusal(read_whole_track(path, held->identity)), sentence);
    EXPECT_EQ(refusal(load_track_part(*held, 1000, 5000)), sentence);
    read.reset();
    EXPECT_EQ(refusal(whole_track_audio(*part, read)), sentence);
    EXPECT_FALSE(read.has_value());
    // The part that holds the whole track is not read again, so nothing is refused.
    EXPECT_TRUE(whole_track_audio(*held, read).has_value());

    // Made again from the file as it is now, the track reads again.
    const auto remade = read_and_analyse_track(path);
    ASSERT_TRUE(remade.has_value()) << remade.error();
    EXPECT_TRUE(load_track_part(*remade, 1000, 5000).has_value());
  }
}

// A bigger file renamed over the analysed one is refused before any of its audio is read: its audio, which is
// not there, would be refused in other words, and so would its length by an allowance made for the analysed
// file.
TEST(ReadsAfterTheAnalysis, AFileSwappedForABiggerOneIsRefusedBeforeItsAudioIsRead) {
  test::TempDir dir;
  const fs::path path = dir / "track.wav";
  const auto held = analysed_tone(path, 1.0, 2);
  ASSERT_TRUE(held.has_value()) << held.error();
  const auto part = load_track_part(*held, 1000, 5000);
  ASSERT_TRUE(part.has_value()) << part.error();
  const FrameAllowance fits_the_analysed{held->frames, "more than the memory left"};
  const std::string sentence = changed_source_sentence(path);

  const fs::path absent = dir / "absent.wav";
  test::write_bytes(absent, test::wav_bytes({.data_size = 4 * 10 * 44100, .filler_bytes = 1 << 20}));
  const fs::path longer = dir / "longer.wav";
  write_wav(longer, tone(44100.0, 3.0, 2));
  // What a read of each says when nothing compares it with the analysed file.
  ASSERT_EQ(refusal_of_read(decode_file(absent)),
            fmt::format("cannot decode {}: unexpected end of file in the audio data", absent.string()));
  ASSERT_EQ(refusal_of_read(decode_region(absent, 1000, 5000)),
            fmt::format("cannot read 4000 frames [1000, 5000) of {}: the audio is not all there (truncated?)",
                        absent.string()));
  ASSERT_EQ(refusal_of_read(decode_file(longer, one_thread_executor(), ReadLimits{.allowance = fits_the_analysed})),
            fits_the_analysed.beyond_most_frames);

  for (const fs::path& bigger : {absent, longer}) {
    SCOPED_TRACE(bigger.filename().string());
    ASSERT_GT(fs::file_size(bigger), held->identity.size);
    const fs::path swapped = dir / "swapped.wav";
    fs::copy_file(bigger, swapped);
    ASSERT_EQ(::rename(swapped.c_str(), path.c_str()), 0);
    EXPECT_EQ(refusal_of_read(read_whole_track(path, held->identity)), sentence);
    EXPECT_EQ(refusal_of_read(read_whole_track(path, held->identity, one_thread_executor(), fits_the_analysed)),
              sentence);
    EXPECT_EQ(refusal_of_read(load_track_part(*held, 1000, 5000)), sentence);
    std::optional<AudioBuffer> read;
    EXPECT_EQ(refusal_of_read(whole_track_audio(*part, read, one_thread_executor(), fits_the_analysed)), sentence);
    EXPECT_FALSE(read.has_value());
  }
}

// A file written to while it is read, between one piece of its audio and the next, is refused: the first read
// in the reader's words, a read after the analysis in the engine's. A track's row tells either as it is.
TEST(ReadsOfAFile, ARewriteDuringTheReadIsRefused) {
  test::TempDir dir;
  const fs::path path = dir / "track.wav";
  // Long enough to be read in two pieces.
  const AudioBuffer audio = tone(44100.0, 7.0, 2);
  struct Read {
    const char* name;
    std::function<std::optional<std::string>(const FileIdentity&, Executor&)> read;  // its refusal, if any
    std::string sentence;
    std::string words;  // read_error_words of the sentence
  };
  const std::string while_read = "the file changed while it was being read";
  const std::string since_analysed = "the file changed since it was analysed: remove it and add it again";
  const std::vector<Read> reads = {
      {"read_and_analyse_track",
       [&](const FileIdentity&, Executor& e) { return refusal_of_read(read_and_analyse_track(path, e)); },
       changed_while_read(path), while_read},
      {"read_and_analyse_track_alongside",
       [&](const FileIdentity&, Executor& e) {
         return refusal_of_read(read_and_analyse_track_alongside(
             path, [](const AudioBuffer&) {}, e));
       },
       changed_while_read(path), while_read},
      {"analyse_reference",
       [&](const FileIdentity&, Executor& e) { return refusal_of_read(analyse_reference(path, e)); },
       changed_while_read(path), while_read},
      {"read_whole_track",
       [&](const FileIdentity& analysed, Executor& e) { return refusal_of_read(read_whole_track(path, analysed, e)); },
       changed_source_sentence(path), since_analysed},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    write_wav(path, audio);
    const auto held = read_and_analyse_track(path);
    ASSERT_TRUE(held.has_value()) << held.error();
    // The pass that reads the samples: the room and the channels' sizes come first.
    test::PausingExecutor rewriting(2, [&] { test::change_source(path, test::SourceChange::RewrittenInPlace); });
    const std::optional<std::string> refusal = r.read(held->identity, rewriting);
    EXPECT_EQ(refusal, r.sentence);
    EXPECT_EQ(rewriting.paused(), 1u);
    EXPECT_EQ(read_error_words(refusal.value_or(""), path), r.words);
  }
}

// Each read hands the caller's allowance to the reader: a track of one frame more than allowed is refused with
// the caller's sentence, and read when it fits exactly.
TEST(ReadAllowance, EveryReadHoldsNoMoreThanAllowed) {
  test::TempDir dir;
  const fs::path path = dir / "track.wav";
  const auto held = analysed_tone(path, 1.0, 2);
  ASSERT_TRUE(held.has_value()) << held.error();
  HeldPart part = *load_track_part(*held, 1000, 5000);
  const std::uint64_t frames = held->frames;
  const std::string beyond = "more than the memory left";

  struct Read {
    const char* name;
    std::uint64_t frames;                                                   // what the read holds
    std::function<std::optional<std::string>(const FrameAllowance&)> read;  // its refusal, none when it read
  };
  const std::vector<Read> reads = {
      {"read_whole_track", frames,
       [&](const FrameAllowance& a) {
         return refusal_of_read(read_whole_track(path, held->identity, one_thread_executor(), a));
       }},
      {"read_and_analyse_track", frames,
       [&](const FrameAllowance& a) {
         return refusal_of_read(read_and_analyse_track(path, one_thread_executor(), a));
       }},
      {"read_and_analyse_track_alongside", frames,
       [&](const FrameAllowance& a) {
         return refusal_of_read(read_and_analyse_track_alongside(
             path, [](const AudioBuffer&) {}, one_thread_executor(), a));
       }},
      {"analyse_reference", frames,
       [&](const FrameAllowance& a) { return refusal_of_read(analyse_reference(path, one_thread_executor(), a)); }},
      {"load_track_part", 4000,
       [&](const FrameAllowance& a) { return refusal_of_read(load_track_part(*held, 1000, 5000, a)); }},
      {"whole_track_audio", frames,
       [&](const FrameAllowance& a) {
         std::optional<AudioBuffer> read;
         return refusal_of_read(whole_track_audio(part, read, one_thread_executor(), a));
       }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.read(FrameAllowance{r.frames, beyond}), std::nullopt);
    EXPECT_EQ(r.read(FrameAllowance{r.frames - 1, beyond}), beyond);
  }
}

TEST(HeldRegion, CoversAndWholeTrack) {
  test::TempDir dir;
  const fs::path path = dir / "track.wav";
  const auto held = analysed_tone(path, 1.0, 1);
  ASSERT_TRUE(held.has_value()) << held.error();
  const std::uint64_t frames = held->frames;
  const auto part = load_track_part(*held, 1000, 5000);
  ASSERT_TRUE(part.has_value()) << part.error();
  const auto whole_again = load_track_part(*held, 0, frames);
  ASSERT_TRUE(whole_again.has_value()) << whole_again.error();

  EXPECT_TRUE(whole_track_loaded(*held));
  EXPECT_FALSE(whole_track_loaded(*part));
  EXPECT_TRUE(whole_track_loaded(*whole_again));

  struct Range {
    const HeldPart* held;
    std::uint64_t start, end;
    bool covers;
  };
  for (const Range& r :
       {Range{&*held, 0, frames, true}, Range{&*held, 0, 1, true}, Range{&*held, frames - 1, frames, true},
        Range{&*held, 12345, 23456, true}, Range{&*held, 0, frames + 1, false}, Range{&*part, 1000, 5000, true},
        Range{&*part, 2000, 3000, true}, Range{&*part, 999, 5000, false}, Range{&*part, 1000, 5001, false}}) {
    SCOPED_TRACE(testing::Message() << "region " << r.held->region_start << " [" << r.start << ", " << r.end << ")");
    EXPECT_EQ(region_covers(*r.held, r.start, r.end), r.covers);
  }
}

TEST(BufferLoudness, AgreesWithLibebur128AndNeverFails) {
  const AudioBuffer source =
      test::stereo(test::pink_noise(0.1, 48000.0, 3.0, 5), test::pink_noise(0.05, 48000.0, 3.0, 6), 48000.0);
  const auto lufs = buffer_loudness(source);
  const auto oracle = test::ebur128_measure(source.channels, 48000.0);
  ASSERT_TRUE(lufs.has_value());
  ASSERT_TRUE(oracle.integrated.has_value());
  EXPECT_NEAR(*lufs, *oracle.integrated, 0.01);

  EXPECT_FALSE(buffer_loudness(AudioBuffer{}).has_value());
  EXPECT_FALSE(buffer_loudness(AudioBuffer{{std::vector<double>(48000, 0.0)}, 48000.0}).has_value());
  AudioBuffer uneven = source;
  uneven.channels[1].resize(1000);
  EXPECT_FALSE(buffer_loudness(uneven).has_value());
  uneven.channels[0].resize(500);
  EXPECT_FALSE(buffer_loudness(uneven).has_value());
}

TEST(MeterData, TenSecondsOfStereoAt48k) {
  constexpr double kRate = 48000.0;
  AudioBuffer source = tone(kRate, 10.0, 2);
  const LoudnessCurve curve = meter_data(source);
  EXPECT_EQ(curve.hop_s, 0.1);
  EXPECT_EQ(curve.window_s, 0.4);
  ASSERT_EQ(curve.frames, 100u);
  ASSERT_EQ(curve.momentary_lufs.size(), 100u);
  ASSERT_EQ(curve.true_peak_dbtp.size(), 100u);
  // The first full 400 ms block closes at the fourth point.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(curve.momentary_lufs[i].has_value()) << i;
  const std::vector<std::optional<double>> momentary = momentary_curve(source.channels, kRate);
  for (std::size_t i = 3; i < 100; ++i) {
    ASSERT_TRUE(curve.momentary_lufs[i].has_value()) << i;
    EXPECT_EQ(*curve.momentary_lufs[i], static_cast<float>(*momentary[i])) << i;
  }
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(curve.true_peak_dbtp[i].has_value()) << i;
    EXPECT_NEAR(*curve.true_peak_dbtp[i], 20.0 * std::log10(0.5), 0.05) << i;
  }
}

TEST(MeterData, EachPeakBelongsToTheStretchItsPointCloses) {
  constexpr double kRate = 48000.0;
  constexpr std::size_t kHop = 4800;
  AudioBuffer source = test::stereo(std::vector<double>(10 * kHop, 0.0), std::vector<double>(10 * kHop, 0.0), kRate);
  source.channels[1][6 * kHop + kHop / 2] = 0.9;
  source.channels[0][2 * kHop + kHop / 2] = std::nan("");
  const LoudnessCurve curve = meter_data(source);
  ASSERT_EQ(curve.frames, 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    if (i == 6) {
      ASSERT_TRUE(curve.true_peak_dbtp[i].has_value());
      EXPECT_NEAR(*curve.true_peak_dbtp[i], 20.0 * std::log10(0.9), 0.01);
    } else {
      // Silence, and a NaN that never wins, give no peak.
      EXPECT_FALSE(curve.true_peak_dbtp[i].has_value());
    }
  }
}

// The loudness curve and the channels' peak envelopes are measured side by side: on the pool the meter is the
// one-thread meter, point for point, on three channels with a crest and a NaN in different stretches.
TEST(MeterData, ThePoolGivesTheMeterOfOneThread) {
  constexpr double kRate = 44100.0;
  AudioBuffer source = tone(kRate, 7.3, 3);
  source.channels[1][static_cast<std::size_t>(2 * kRate)] = 0.95;
  source.channels[2][static_cast<std::size_t>(4 * kRate)] = std::nan("");
  const LoudnessCurve one = meter_data(source);
  const LoudnessCurve pooled = meter_data(source, app_executor());
  ASSERT_GT(one.frames, 60u);
  EXPECT_EQ(pooled.frames, one.frames);
  EXPECT_EQ(pooled.momentary_lufs, one.momentary_lufs);
  EXPECT_EQ(pooled.true_peak_dbtp, one.true_peak_dbtp);
  EXPECT_EQ(pooled.hop_s, one.hop_s);
}

TEST(MeterData, NothingToMeasureGivesNoPoints) {
  AudioBuffer uneven{{std::vector<double>(48000, 0.1), std::vector<double>(24000, 0.1)}, 48000.0};
  for (const AudioBuffer& buffer : {AudioBuffer{{}, 48000.0}, AudioBuffer{}, uneven}) {
    const LoudnessCurve curve = meter_data(buffer);
    EXPECT_EQ(curve.frames, 0u);
    EXPECT_TRUE(curve.momentary_lufs.empty());
    EXPECT_TRUE(curve.true_peak_dbtp.empty());
    EXPECT_FALSE(std::isnan(curve.hop_s));
    EXPECT_FALSE(std::isnan(curve.window_s));
  }
}

}  // namespace
}  // namespace morva

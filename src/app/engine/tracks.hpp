#pragma once
// Getting a track's audio into memory: the whole track, the track read once and analysed (the
// measurement, overview and loudest part every later step plans from), a reference's analysis, the
// part of a track held for listening; the meter curves the pages draw; and the process-wide counts
// of file reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/loudness_curve.hpp"
#include "core/analysis/analysis.hpp"
#include "core/analysis/waveform.hpp"
#include "core/buffer.hpp"
#include "core/executor.hpp"
#include "io/decode.hpp"
#include "io/formats.hpp"

namespace morva {

// An analysed track with all or part of its audio in memory: `audio` holds `channel_count` channels at
// `sample_rate` and covers track frames [region_start, region_start + its frames) within [0, frames).
struct HeldPart {
  Analysis analysis;  // of the whole track
  std::filesystem::path path;
  FileIdentity identity;  // of the file as the analysing read opened it; every later read must find the same
  std::optional<std::uint32_t> source_bits;
  // One overview per read, shared by every part loaded from it; the count is atomic, so copies may be
  // dropped on any thread.
  std::shared_ptr<const WaveformOverview> overview;
  std::uint64_t frames = 0;  // of the whole track
  double sample_rate = 0.0;  // Hz
  std::uint64_t channel_count = 0;
  LoudestPart loudest_part;
  AudioBuffer audio;
  std::uint64_t region_start = 0;  // the track frame `audio` begins at
};

// Every read below holds no more frames than `allowance` allows: a file whose audio would pass it is refused
// with its sentence (before any audio is read when the header tells the frames). A file that changes while it
// is read is refused: with changed_while_read's sentence on the first read of it, with changed_source_sentence
// on a read after its analysis.

// A track read again after its analysis: refused with changed_source_sentence, before any of its audio is read,
// when the file the read opens is not the one the analysing read opened (`analysed`), unwritten since. Each
// read decodes the file on `executor` (the application's pool; tests may leave it at one thread).
std::expected<AudioBuffer, std::string> read_whole_track(const std::filesystem::path& path,
                                                         const FileIdentity& analysed,
                                                         Executor& executor = one_thread_executor(),
                                                         const FrameAllowance& allowance = {});
// The measurement runs on the executor's threads, with the same bits on any.
std::expected<HeldPart, std::string> read_and_analyse_track(const std::filesystem::path& path,
                                                            Executor& executor = one_thread_executor(),
                                                            const FrameAllowance& allowance = {});
// The same, with the caller's own work on the decoded audio (mastering it, say) done while the track is
// measured, both on the executor's threads. `alongside` runs once the file has been decoded, and not at all
// when it could not be.
std::expected<HeldPart, std::string> read_and_analyse_track_alongside(
    const std::filesystem::path& path, const std::function<void(const AudioBuffer&)>& alongside,
    Executor& executor = one_thread_executor(), const FrameAllowance& allowance = {});
// The file is probed first, a refusal worded as for an input ("cannot read {file name}: ..."); the audio is
// released once measured.
std::expected<Analysis, std::string> analyse_reference(const std::filesystem::path& path,
                                                       Executor& executor = one_thread_executor(),
                                                       const FrameAllowance& allowance = {});
// Frames [start, end) of the held part's track, end cut to the track's length; `held` is left as it is. A file
// that changed since `held`'s analysis is refused before any of its audio is read: with the changed-shape
// sentence when its header shows other channels or another rate, which says more, else with
// changed_source_sentence.
std::expected<HeldPart, std::string> load_track_part(const HeldPart& held, std::uint64_t start, std::uint64_t end,
                                                     const FrameAllowance& allowance = {});

// Integrated loudness (BS.1770) of the buffer; absent when nothing passes the gates.
std::optional<double> buffer_loudness(const AudioBuffer& buffer);
// Momentary loudness every quarter block and the true peak of each hop; no points for a buffer
// without channels, with channels of unequal length or too low a rate.
LoudnessCurve meter_data(const AudioBuffer& buffer, Executor& executor = one_thread_executor());

bool region_covers(const HeldPart& held, std::uint64_t start, std::uint64_t end);
bool whole_track_loaded(const HeldPart& held);
// The whole track's audio: the held part's own when it holds the whole track, else its file read again
// (read_whole_track) into `read`, with the refusal of that read when it cannot be.
std::expected<const AudioBuffer*, std::string> whole_track_audio(const HeldPart& held, std::optional<AudioBuffer>& read,
                                                                 Executor& executor = one_thread_executor(),
                                                                 const FrameAllowance& allowance = {});
// The whole track as an export would read it now: as whole_track_audio, but a whole track held from before stands
// for its file only while the file is still the analysed one (a look at its identity, no read); else the file is
// read, and the reader's refusal says why it cannot be.
std::expected<const AudioBuffer*, std::string> whole_track_as_analysed(const HeldPart& held,
                                                                       std::optional<AudioBuffer>& read,
                                                                       Executor& executor = one_thread_executor());

// "{path} changed since it was analysed"
std::string changed_source_sentence(const std::filesystem::path& path);

// Reads begun since the process started, failed ones included: every file read, and reference reads alone.
std::uint64_t file_read_count();
std::uint64_t reference_read_count();

}  // namespace morva

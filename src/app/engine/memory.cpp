#include "app/engine/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/engine/environment.hpp"
#include "app/engine/process_heap.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

// What a track takes at its peak, above what the process holds before it, told from its length and channels:
// so much for every sample (a frame of one channel), for every frame, for every sample of its first seconds
// (the chain and its measures work a second or a few at a time, with scratch for every channel whatever the
// track's length) and for the process's own growth while it works (its threads, its libraries' tables). The
// deliveries add what every row being written holds. Measured as the peak resident memory (getrusage of a
// child) of whole runs over sox-made music-like mixes (pink noise and tones under a tremolo and fades: 60 s,
// 5 and 10 minutes of 44.1 kHz stereo, mono, 3, 6 and 8 channels, 48, 96 and 192 kHz 24-bit stereo, 8-bit and
// floating-point WAV, AIFF, AIFF-C and FLAC, a 10-minute reference, one row or all, with and without the MP3)
// and over short noise of 6 to 1000 channels, less what the program held where its check runs; the
// window's make and export driven through the jobs as the window drives them, each measured above the heap in
// use when it began. Each factor is the least that holds every measured peak, rounded up.
struct MemoryFactors {
  double bytes_per_sample = 0.0;
  double bytes_per_frame = 0.0;
  double bytes_per_first_seconds_sample = 0.0;
  double bytes_per_process = 0.0;
  // Scratch every channel holds for so many of its samples a second, however short the track.
  double bytes_per_channel_hertz = 0.0;
  // Scratch a channel holds for every sample of its first second: a short track's blocks are sized to it.
  double bytes_per_first_second_sample = 0.0;
};

// The seconds at a track's start whose samples the scratch terms count.
constexpr double kFirstSeconds = 3.0;
constexpr double kFirstSecond = 1.0;

// The window's make: the source, its measurement and the master rendered beside it, the checkpoints kept.
constexpr MemoryFactors kMakeFactors{32.1, 7.5, 33.0, 16e6};
// The window's export: the source read again and the master rendered from it with the plan...
constexpr MemoryFactors kRenderFactors{25.5, 0.5, 82.0, 20e6};
// ... as the command line's release does once its tracks are made, its heap left the fuller by the makes.
constexpr MemoryFactors kReleaseRenderFactors{32.2, 0.5, 82.0, 5e6};
// ... then delivered row by row: the source and the master beside the rows.
constexpr MemoryFactors kRenderedDeliverFactors{19.5, 0.0, 0.0, 12e6};
// The command line's export while it measures and masters at once, before anything is delivered; its first
// second's scratch measured under a control group's limit, where 1 s of 16 to 32 channels took up to 1.5 MB a
// channel more than the factors above count...
constexpr MemoryFactors kMeasureFactors{32.0, 6.5, 10.0, 17e6, 2.5, 40.0};
// ... and while it delivers: the source, the master and the measured checkpoints beside the rows.
constexpr MemoryFactors kDeliverFactors{26.0, 4.0, 0.0, 12e6};
// The controls given: the plan's master rendered again beside the first one's checkpoints.
constexpr MemoryFactors kAdjustedMeasure{2.5, 8.5, 27.0, 0.0};
constexpr MemoryFactors kAdjustedDeliver{4.0, 4.0, 0.0, 0.0};
// "--verify": a render of the whole track beside the master.
constexpr MemoryFactors kVerifiedMeasure{1.0, 6.5, 27.0, 0.0};
// Every row being delivered holds its codes for a sample of its own rate and, at another rate than the
// source's, its converted copy for a while, the converter keeping a state for every channel; the MP3 (made at
// its row's rate) holds its decoded measure and a trimmed copy for another encoding, its converted copy going
// before the others' peak.
constexpr double kRowCodesBytesPerSample = 4.0;
constexpr double kConvertedBytesPerSample = 5.0;
constexpr double kConverterBytesPerChannel = 200e3;
constexpr double kMp3BytesPerSample = 6.0;
constexpr double kMp3ConvertedBytesPerSample = 3.0;
// Tracks written at once can each be at their peak together: under a control group's limit at the least its
// check accepted with nine tenths of each beside the largest, a release writing two at once with every row and
// the MP3 was ended by the kernel in 3 of 5 runs. Each counts whole.
constexpr double kExportBesideShare = 1.0;
// A made master until the export: its checkpoints (a gain and a sample for every frame of every channel), the
// overviews and the meter's curve.
constexpr MemoryFactors kKeptFactors{4.5, 4.5, 0.0, 0.0};
// A reference: its samples while they are measured.
constexpr MemoryFactors kReferenceFactors{8.7, 0.0, 0.0, 25e6};
// A reference that does not state its length cannot have its room made once: each channel doubles its room
// as it fills, holding the old beside the new, and the rooms it leaves stay in the heap. Together they come to
// at most twice its samples as 64-bit floats beside the samples themselves. (A track's own factors already
// hold what its read grows by: its later stages take more.)
constexpr double kGrowingReadBytesPerSample = 16.0;
// The heap's holes a measured reference leaves: this share of the smaller of the reference and the tracks
// adds to the larger.
constexpr double kReferenceHolesShare = 0.05;

// A track's size as the factors read it.
struct TrackShape {
  double samples = 0.0;
  double frames = 0.0;
  double channels = 0.0;
  double first_seconds_samples = 0.0;
  double rate = 0.0;
  double first_second_samples = 0.0;
};

TrackShape shape_of(std::uint64_t frames, const AudioHeader& header) {
  const double channels = static_cast<double>(header.channels);
  const double length = static_cast<double>(frames);
  const double first = std::max(std::round(kFirstSeconds * header.sample_rate), 1.0);
  const double second = std::max(std::round(kFirstSecond * header.sample_rate), 1.0);
  return {length * channels,  length,
          channels,           std::min(length, first) * channels,
          header.sample_rate, std::min(length, second) * channels};
}

double bytes_of(const MemoryFactors& factors, const TrackShape& shape) {
  return factors.bytes_per_sample * shape.samples + factors.bytes_per_frame * shape.frames +
         factors.bytes_per_first_seconds_sample * shape.first_seconds_samples + factors.bytes_per_process +
         factors.bytes_per_channel_hertz * shape.channels * shape.rate +
         factors.bytes_per_first_second_sample * shape.first_second_samples;
}

// One piece of a delivery at `rate`: so much for each of its samples, and its converted copy when the rate is
// not the source's.
double piece_bytes(const TrackShape& shape, double rate, double bytes_per_sample, double converted_bytes_per_sample) {
  const bool converted = rate != shape.rate;
  const double samples = shape.samples * rate / shape.rate;
  return samples * (bytes_per_sample + (converted ? converted_bytes_per_sample : 0.0)) +
         (converted ? kConverterBytesPerChannel * shape.channels : 0.0);
}

// The MP3 a delivery encodes, none when it writes none.
double mp3_bytes(const TrackShape& shape, const ExportWork& work) {
  if (!work.mp3 || kMp3Row.rate > shape.rate) return 0.0;
  return piece_bytes(shape, kMp3Row.rate, kMp3BytesPerSample, kMp3ConvertedBytesPerSample);
}

// The rows and the MP3 a delivery writes side by side, all at once as a machine with a core for each writes
// them: the same figure on any machine, a little above the peak of one with fewer cores.
double rows_bytes(const TrackShape& shape, const ExportWork& work) {
  double bytes = 0.0;
  for (const Row& row : work.rows) {
    if (row.rate <= shape.rate)
      bytes += piece_bytes(shape, row.rate, kRowCodesBytesPerSample, kConvertedBytesPerSample);
  }
  return bytes + mp3_bytes(shape, work);
}

double export_bytes(const MemoryFactors& render, const TrackShape& shape, const ExportWork& work) {
  return std::max(bytes_of(render, shape), bytes_of(kRenderedDeliverFactors, shape) + rows_bytes(shape, work));
}

// A release's export, on a heap its makes filled: the MP3's encoder adds to the render's peak as well as to
// the rows'. Measured on releases of 2 to 8 tracks of 1 to 3 minutes, one track at a time, the MP3 took 90 to
// 100 MB above the same release without it, where the render's peak alone counted none of it.
double release_export_bytes(const TrackShape& shape, const ExportWork& work) {
  return std::max(bytes_of(kReleaseRenderFactors, shape) + mp3_bytes(shape, work),
                  bytes_of(kRenderedDeliverFactors, shape) + rows_bytes(shape, work));
}

double command_line_export_bytes(const TrackShape& shape, const ExportWork& work) {
  double measure = bytes_of(kMeasureFactors, shape);
  double deliver = bytes_of(kDeliverFactors, shape) + rows_bytes(shape, work);
  if (work.adjusted) {
    measure += bytes_of(kAdjustedMeasure, shape);
    deliver += bytes_of(kAdjustedDeliver, shape);
  }
  if (work.verified) measure += bytes_of(kVerifiedMeasure, shape);
  return std::max(measure, deliver);
}

double track_bytes(std::uint64_t frames, const AudioHeader& header, MasteringPath path, const ExportWork& work) {
  const TrackShape shape = shape_of(frames, header);
  switch (path) {
    case MasteringPath::Make:
      return bytes_of(kMakeFactors, shape);
    case MasteringPath::Export:
      return export_bytes(kRenderFactors, shape, work);
    case MasteringPath::CommandLineExport:
      return command_line_export_bytes(shape, work);
    case MasteringPath::CommandLineRelease:
      return std::max(bytes_of(kMakeFactors, shape),
                      bytes_of(kKeptFactors, shape) + release_export_bytes(shape, work));
  }
  return 0.0;
}

double reference_bytes(std::uint64_t frames, const AudioHeader& header) {
  const TrackShape shape = shape_of(frames, header);
  return bytes_of(kReferenceFactors, shape) + (header.length_stated ? 0.0 : kGrowingReadBytesPerSample * shape.samples);
}

// Beyond any machine: the figure only has to be too large.
constexpr double kMostBytes = 1e18;

std::uint64_t whole_bytes(double bytes) {
  return static_cast<std::uint64_t>(std::clamp(std::ceil(bytes), 0.0, kMostBytes));
}

// The most frames whose `bytes` fit in `room`: `bytes` grows with the frames.
template <typename Bytes>
std::uint64_t most_frames_within(std::uint64_t room, const Bytes& bytes) {
  if (bytes(0) > room) return 0;
  std::uint64_t fits = 0;
  std::uint64_t over = std::uint64_t{1} << 62;
  while (over - fits > 1) {
    const std::uint64_t middle = fits + (over - fits) / 2;
    (bytes(middle) <= room ? fits : over) = middle;
  }
  return fits;
}

// The samples one channel beyond the header's takes out of a read's allowance: what a channel holds over the
// track's first seconds whatever its length, as so many samples of what the track takes for each sample past
// them. `bytes` gives what the track takes for so many frames of a header's channels.
template <typename Bytes>
std::uint64_t samples_per_added_channel(const AudioHeader& header, const Bytes& bytes) {
  const std::uint64_t first = static_cast<std::uint64_t>(std::max(std::round(kFirstSeconds * header.sample_rate), 1.0));
  AudioHeader wider = header;
  wider.channels = header.channels + 1;
  const double channel = bytes(first, wider) - bytes(first, header);
  const double per_sample = (bytes(2 * first, header) - bytes(first, header)) /
                            static_cast<double>(first * std::max<std::uint64_t>(header.channels, 1));
  if (!(per_sample > 0.0)) return 0;
  // The added channel's own samples are counted as samples already.
  return whole_bytes(std::max(channel / per_sample - static_cast<double>(first), 0.0));
}

// What the reads of `name` may hold: `frames` of the header's channels (every frame when that is the most there
// is), a wider file less for each added channel, and `beyond` for audio past them.
template <typename Bytes>
FrameAllowance allowance_of(const AudioHeader& header, std::uint64_t frames, std::string beyond, const Bytes& bytes) {
  FrameAllowance allowance;
  const std::uint64_t channels = std::max<std::uint64_t>(header.channels, 1);
  if (frames <= std::numeric_limits<std::uint64_t>::max() / channels) allowance.most_samples = frames * channels;
  allowance.beyond_most_frames = std::move(beyond);
  allowance.channels = header.channels;
  allowance.samples_per_added_channel = samples_per_added_channel(header, bytes);
  return allowance;
}

constexpr double kBytesPerGigabyte = 1e9;
// A control group's limit at or above this is no limit (cgroup v1 writes its "unlimited" as 2^63 rounded down
// to a page).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 62;

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The first number of the file, as the kernel writes its figures; none for "max" or a file not there.
std::optional<std::uint64_t> file_count(const fs::path& path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word)) return std::nullopt;
  return parse_count(word);
}

// The number after `key` in a file of "key value" lines (/proc/meminfo's "MemAvailable:", memory.stat's
// "inactive_file").
std::optional<std::uint64_t> keyed_count(const fs::path& path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(key) || line.size() == key.size() || (line[key.size()] != ' ' && line[key.size()] != '\t'))
      continue;
    std::istringstream rest(line.substr(key.size()));
    std::string word;
    if (rest >> word) return parse_count(word);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> system_available() {
  constexpr std::uint64_t kBytesPerKb = 1024;
  const std::optional<std::uint64_t> kb = keyed_count("/proc/meminfo", "MemAvailable:");
  if (!kb) return std::nullopt;
  return *kb * kBytesPerKb;
}

// The room under one control group's limit: the limit less what it holds, its inactive file cache (which the
// kernel reclaims before it refuses memory) counted as room. None without a limit.
std::optional<std::uint64_t> group_room(const fs::path& group, bool unified) {
  const std::optional<std::uint64_t> limit = file_count(group / (unified ? "memory.max" : "memory.limit_in_bytes"));
  const std::optional<std::uint64_t> usage = file_count(group / (unified ? "memory.current" : "memory.usage_in_bytes"));
  if (!limit || !usage || *limit >= kNoLimit) return std::nullopt;
  const std::uint64_t cache =
      keyed_count(group / "memory.stat", unified ? "inactive_file" : "total_inactive_file").value_or(0);
  const std::uint64_t held = *usage - std::min(*usage, cache);
  return *limit - std::min(*limit, held);
}

// The least room of the process's control group and every group above it, each of which limits it.
std::optional<std::uint64_t> control_group_room() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  std::optional<std::uint64_t> least;
  while (std::getline(file, line)) {
    // "hierarchy:controllers:path"; the unified hierarchy has no controllers listed.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool unified = controllers.empty();
    std::istringstream list(controllers);
    std::string controller;
    bool memory = false;
    while (std::getline(list, controller, ',')) memory = memory || controller == "memory";
    if (!unified && !memory) continue;
    const fs::path own = fs::path(line.substr(second + 1)).relative_path();
    const std::vector<fs::path> roots = unified ? std::vector<fs::path>{"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}
                                                : std::vector<fs::path>{"/sys/fs/cgroup/memory"};
    for (const fs::path& root : roots) {
      for (fs::path group = own;; group = group.parent_path()) {
        if (const std::optional<std::uint64_t> room = group_room(root / group, unified))
          least = least ? std::min(*least, *room) : *room;
        if (group.empty()) break;
      }
    }
  }
  return least;
}

// Memory this process's heap holds but no buffer uses: freed buffers stay in the heap for the next (the
// system counts them as the process's), and the heap's warmers bring in pages ahead of use. What the
// process holds of anonymous memory less what the heap hands out; the untouched room is in neither.
#ifndef MORVA_SANITIZED_HEAP
std::uint64_t heap_in_use() {
  const struct mallinfo2 usage = mallinfo2();
  return usage.uordblks + usage.hblkhd;
}
#endif

std::uint64_t own_free_heap() {
#ifdef MORVA_SANITIZED_HEAP
  return 0;  // a sanitizer keeps its own heap and shadow memory: nothing here is free for a buffer
#else
  constexpr std::uint64_t kBytesPerKb = 1024;
  const std::optional<std::uint64_t> resident_kb = keyed_count("/proc/self/status", "RssAnon:");
  if (!resident_kb) return 0;
  const std::uint64_t in_use = heap_in_use();
  const std::uint64_t resident = *resident_kb * kBytesPerKb;
  return resident > in_use ? resident - in_use : 0;
#endif
}

std::string gigabytes(std::uint64_t bytes, int decimals) {
  return fmt::format("{:.{}f}", static_cast<double>(bytes) / kBytesPerGigabyte, decimals);
}

// Two decimals, more while the two figures would read the same: a refusal never reads as if it fitted.
std::pair<std::string, std::string> two_figures(std::uint64_t need, std::uint64_t available) {
  constexpr int kLeastDecimals = 2;
  constexpr int kMostDecimals = 9;  // a byte
  int decimals = kLeastDecimals;
  while (decimals < kMostDecimals && gigabytes(need, decimals) == gigabytes(available, decimals)) ++decimals;
  return {gigabytes(need, decimals), gigabytes(available, decimals)};
}

// How the refusals go on after the file's name.
constexpr std::string_view kNeedsAbout = " needs about ";
constexpr std::string_view kMoreAudioThanStated = " holds more audio than its header states";
constexpr std::string_view kStatesNoLength = " states no length, and holds more audio";

constexpr std::string_view kLengthEstimated = " (the file does not state its length: it is estimated from its size)";

std::string beside_words(const MemoryBeside& beside) {
  std::string at_once;
  if (beside.at_once == 1) at_once = "the other track mastered at the same time";
  if (beside.at_once > 1) at_once = fmt::format("the {} other tracks mastered at the same time", beside.at_once);
  std::string kept;
  if (beside.kept == 1) kept = "the master of the other track kept for the export";
  if (beside.kept > 1) kept = fmt::format("the masters of the {} other tracks kept for the export", beside.kept);
  if (!at_once.empty() && !kept.empty()) return fmt::format(" beside {} and {}", at_once, kept);
  if (!at_once.empty() || !kept.empty()) return fmt::format(" beside {}{}", at_once, kept);
  return {};
}

// A track's peak in one part of a run (the make, the export), above what it keeps after its make.
struct RunPart {
  std::uint64_t peak = 0;
  // What the track counts for beside a larger one under way at the same time.
  double beside_share = 1.0;
};

// What a track takes in a run: what it keeps after its make, and its peak in each part of the run.
struct TrackInRun {
  std::size_t index = 0;
  std::uint64_t kept = 0;
  std::vector<RunPart> parts;
  bool length_stated = true;
  std::uint64_t own() const {
    std::uint64_t most = 0;
    for (const RunPart& part : parts) most = std::max(most, part.peak);
    return kept + most;
  }
};

TrackInRun track_in_run(std::size_t index, const AudioHeader& header, MasteringPath path, const ExportWork& work) {
  TrackInRun track{index, 0, {}, header.length_stated};
  const std::uint64_t kept = kept_master_memory(header);
  const RunPart exported{path == MasteringPath::CommandLineRelease
                             ? release_export_memory_need(header, work)
                             : track_memory_need(header, MasteringPath::Export, work),
                         kExportBesideShare};
  switch (path) {
    case MasteringPath::Make: {
      const std::uint64_t make = track_memory_need(header, path);
      track.kept = std::min(kept, make);
      track.parts = {RunPart{make - track.kept}};
      break;
    }
    case MasteringPath::CommandLineRelease: {
      const std::uint64_t make = track_memory_need(header, MasteringPath::Make);
      track.kept = std::min(kept, make);
      track.parts = {RunPart{make - track.kept}, exported};
      break;
    }
    case MasteringPath::Export:
      track.parts = {exported};
      break;
    case MasteringPath::CommandLineExport:
      track.parts = {RunPart{track_memory_need(header, path, work)}};
      break;
  }
  return track;
}

// The tracks whose headers can be read, in list order.
std::vector<TrackInRun> tracks_in_run(std::span<const TrackToFit> tracks, MasteringPath path, const ExportWork& work) {
  std::vector<TrackInRun> read;
  for (std::size_t index = 0; index < tracks.size(); ++index) {
    const std::expected<AudioHeader, std::string> header = read_audio_header(tracks[index].path);
    if (header) read.push_back(track_in_run(index, *header, path, work));
  }
  return read;
}

// What the `at_once` largest of `peaks` take together: the largest whole, each other at `share` of its own.
double together_bytes(std::vector<std::uint64_t> peaks, std::uint64_t at_once, double share) {
  if (peaks.empty()) return 0.0;
  const std::size_t count = std::min<std::size_t>(peaks.size(), std::max<std::uint64_t>(at_once, 1));
  std::partial_sort(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(count), peaks.end(), std::greater<>());
  double sum = static_cast<double>(peaks.front());
  for (std::size_t k = 1; k < count; ++k) sum += share * static_cast<double>(peaks[k]);
  return sum;
}

// What a run takes beyond its tracks' peaks, however short they are: measured under a control group's limit, the
// shortest runs (1 to 8 s of mono or stereo, 48 kHz, every row) needed up to 57 MB above what the group held
// at their check, where their tracks' peaks count 19 to 50 MB. The process's own growth once it works (its
// workers' stacks and heaps, its libraries' tables), the freed memory its heaps keep, and the cache of the
// files it writes, all of which the group charges to it, come to no more than this in any run measured; beside
// a longer run's peak they are lost in its margin.
constexpr std::uint64_t kRunFloorBytes = 64'000'000;

// Every kept master, and in the part of the run that takes most the `at_once` largest peaks of that part, the
// largest whole and the others at their share; never less than the run's floor.
std::uint64_t run_bytes(std::span<const TrackInRun> tracks, std::uint64_t at_once) {
  if (tracks.empty()) return 0;
  std::uint64_t kept = 0;
  for (const TrackInRun& track : tracks) kept += track.kept;
  double most = 0.0;
  for (std::size_t part = 0; part < tracks.front().parts.size(); ++part) {
    std::vector<std::uint64_t> peaks;
    for (const TrackInRun& track : tracks) peaks.push_back(track.parts[part].peak);
    most = std::max(most, together_bytes(peaks, at_once, tracks.front().parts[part].beside_share));
  }
  return std::max(kept + whole_bytes(most), kRunFloorBytes);
}

bool keeps_masters(MasteringPath path) {
  return path == MasteringPath::Make || path == MasteringPath::CommandLineRelease;
}

}  // namespace

std::uint64_t track_memory_need(const AudioHeader& header, MasteringPath path, const ExportWork& work) {
  return whole_bytes(track_bytes(header.frames, header, path, work));
}

std::uint64_t release_export_memory_need(const AudioHeader& header, const ExportWork& work) {
  return whole_bytes(release_export_bytes(shape_of(header.frames, header), work));
}

std::uint64_t kept_master_memory(const AudioHeader& header) {
  return whole_bytes(bytes_of(kKeptFactors, shape_of(header.frames, header)));
}

std::uint64_t reference_memory_need(const AudioHeader& header) {
  return whole_bytes(reference_bytes(header.frames, header));
}

std::uint64_t frames_that_fit(const AudioHeader& header, MasteringPath path, std::uint64_t room,
                              const ExportWork& work) {
  return most_frames_within(room,
                            [&](std::uint64_t frames) { return whole_bytes(track_bytes(frames, header, path, work)); });
}

std::uint64_t reference_frames_that_fit(const AudioHeader& header, std::uint64_t room) {
  return most_frames_within(room, [&](std::uint64_t frames) { return whole_bytes(reference_bytes(frames, header)); });
}

std::uint64_t run_with_reference(std::uint64_t tracks, std::uint64_t reference) {
  return std::max(tracks, reference) +
         whole_bytes(kReferenceHolesShare * static_cast<double>(std::min(tracks, reference)));
}

std::uint64_t room_beside_reference(std::uint64_t available, std::uint64_t tracks, const AudioHeader& header) {
  const std::uint64_t need = reference_memory_need(header);
  return available - std::min(available, run_with_reference(tracks, need) - std::max(tracks, need));
}

std::expected<FrameAllowance, std::string> reference_allowance(std::string_view name, const AudioHeader& header,
                                                               std::uint64_t room) {
  const std::uint64_t need = reference_memory_need(header);
  if (need > room) return std::unexpected(reference_memory_refusal(name, need, room, header.length_stated));
  return allowance_of(header, reference_frames_that_fit(header, room),
                      more_audio_than_fits(name, room, header.length_stated),
                      [](std::uint64_t frames, const AudioHeader& h) { return reference_bytes(frames, h); });
}

std::optional<std::uint64_t> available_memory() {
  if (const std::optional<std::string> given = variable_given(kMemoryAvailableVariable)) {
    // Only a whole number of bytes stands for the memory; anything else leaves the system's figure in force.
    const std::optional<std::uint64_t> figure = parse_count(*given);
    if (figure && std::to_string(*figure) == *given) return figure;
  }
  std::optional<std::uint64_t> room = system_available();
  if (const std::optional<std::uint64_t> group = control_group_room()) room = room ? std::min(*room, *group) : *group;
  if (!room) return std::nullopt;
  return *room + own_free_heap();
}

std::uint64_t run_memory_need(std::span<const TrackToFit> tracks, MasteringPath path, std::uint64_t at_once,
                              const ExportWork& work) {
  return run_bytes(tracks_in_run(tracks, path, work), at_once);
}

std::vector<std::optional<std::string>> tracks_that_cannot_fit(std::span<const TrackToFit> tracks, MasteringPath path,
                                                               std::uint64_t at_once,
                                                               std::optional<std::uint64_t> available,
                                                               const ExportWork& work) {
  std::vector<std::optional<std::string>> refusals(tracks.size());
  if (!available) return refusals;
  std::vector<TrackInRun> left = tracks_in_run(tracks, path, work);
  // Largest first; of equal needs, the earlier in the list.
  std::stable_sort(left.begin(), left.end(),
                   [](const TrackInRun& a, const TrackInRun& b) { return a.own() > b.own(); });
  while (!left.empty()) {
    const std::uint64_t run = run_bytes(left, at_once);
    if (run <= *available) break;
    const TrackInRun& largest = left.front();
    // What the others take beside it, so that the room told is always short of the track's own need.
    const std::uint64_t others = run - std::min(run, largest.own());
    const std::uint64_t room = *available - std::min(*available, others);
    const std::uint64_t count = left.size() - 1;
    const MemoryBeside beside{std::min<std::uint64_t>(std::max<std::uint64_t>(at_once, 1) - 1, count),
                              keeps_masters(path) ? count : 0};
    refusals[largest.index] =
        memory_refusal(tracks[largest.index].name, largest.own(), room, beside, largest.length_stated);
    left.erase(left.begin());
  }
  return refusals;
}

std::string memory_refusal(std::string_view name, std::uint64_t need, std::uint64_t available,
                           const MemoryBeside& beside, bool length_stated) {
  const auto [need_text, available_text] = two_figures(need, available);
  return fmt::format("{}{}{} GB of memory to master, and {} GB is available{}{}", name, kNeedsAbout, need_text,
                     available_text, beside_words(beside), length_stated ? "" : kLengthEstimated);
}

std::string reference_memory_refusal(std::string_view name, std::uint64_t need, std::uint64_t available,
                                     bool length_stated) {
  const auto [need_text, available_text] = two_figures(need, available);
  return fmt::format("{}{}{} GB of memory to measure as the reference, and {} GB is available{}", name, kNeedsAbout,
                     need_text, available_text, length_stated ? "" : kLengthEstimated);
}

std::string more_audio_than_fits(std::string_view name, std::uint64_t available, bool length_stated) {
  if (!length_stated)
    return fmt::format("{}{} than the {} GB of memory available can master", name, kStatesNoLength,
                       gigabytes(available, 2));
  return fmt::format("{}{}, more than the {} GB of memory available can master", name, kMoreAudioThanStated,
                     gigabytes(available, 2));
}

bool names_the_file(std::string_view sentence, std::string_view name) {
  if (!sentence.starts_with(name)) return false;
  const std::string_view rest = sentence.substr(name.size());
  return rest.starts_with(kNeedsAbout) || rest.starts_with(kMoreAudioThanStated) || rest.starts_with(kStatesNoLength);
}

FrameAllowance memory_allowance(std::string_view name, const AudioHeader& header, MasteringPath path,
                                std::uint64_t room, const ExportWork& work) {
  return allowance_of(header, frames_that_fit(header, path, room, work),
                      more_audio_than_fits(name, room, header.length_stated),
                      [&](std::uint64_t frames, const AudioHeader& h) { return track_bytes(frames, h, path, work); });
}

namespace {

// Which of a track's parts in a run on `path` a phase is: a release makes, then exports; the other paths have one.
std::size_t part_of(MasteringPath path, RunPhase phase) {
  return path == MasteringPath::CommandLineRelease && phase == RunPhase::Exporting ? 1 : 0;
}

}  // namespace

RunMemory::RunMemory(std::span<const TrackToFit> tracks, MasteringPath path, std::uint64_t at_once,
                     std::optional<std::uint64_t> available, const ExportWork& work)
    : tracks_(tracks.begin(), tracks.end()),
      path_(path),
      rows_(work.rows.begin(), work.rows.end()),
      mp3_(work.mp3),
      available_(available),
      refusals_(tracks_that_cannot_fit(tracks, path, at_once, available, work)),
      counted_(tracks.size()) {
  for (std::size_t index = 0; index < tracks.size(); ++index) {
    if (refusals_[index]) continue;
    if (auto header = read_audio_header(tracks[index].path)) counted_[index] = *header;
  }
}

const std::optional<std::string>& RunMemory::refusal(std::size_t index) const { return refusals_.at(index); }

std::expected<FrameAllowance, std::string> RunMemory::begin(std::size_t index, RunPhase phase) {
  const TrackToFit& track = tracks_.at(index);
  const std::expected<AudioHeader, std::string> header = read_audio_header(track.path);
  const ExportWork work{false, false, rows_, mp3_};
  const std::size_t part = part_of(path_, phase);
  std::lock_guard lock(mutex_);
  if (!header || !available_) {
    under_way_[index] = 0;
    return FrameAllowance{};
  }
  // The run's figure with this track as its header reads now, of `frames`: every kept master the check counted,
  // and in this phase the tracks under way with this one, the largest whole and the others at their share, as
  // the check counted the tracks at once. Those under way and the masters kept are never more than the check
  // counted, so a track whose file is as it was always fits.
  const auto figure = [&](std::uint64_t frames) {
    AudioHeader now = *header;
    now.frames = frames;
    const TrackInRun own = track_in_run(index, now, path_, work);
    std::uint64_t kept = own.kept;
    for (std::size_t other = 0; other < counted_.size(); ++other) {
      if (other != index && counted_[other]) kept += track_in_run(other, *counted_[other], path_, work).kept;
    }
    std::vector<std::uint64_t> peaks{own.parts.at(part).peak};
    for (const auto& [other, peak] : under_way_) {
      if (other != index) peaks.push_back(peak);
    }
    return std::max(kept + whole_bytes(together_bytes(peaks, peaks.size(), own.parts.at(part).beside_share)),
                    kRunFloorBytes);
  };
  const TrackInRun own = track_in_run(index, *header, path_, work);
  const std::uint64_t run = figure(header->frames);
  if (run > *available_) {
    // What the others take beside it, so that the room told is always short of the track's own need.
    const std::uint64_t others = run - std::min(run, own.kept + own.parts.at(part).peak);
    const std::uint64_t room = *available_ - std::min(*available_, others);
    std::uint64_t kept_beside = 0;
    if (keeps_masters(path_)) {
      for (std::size_t other = 0; other < counted_.size(); ++other) kept_beside += other != index && counted_[other];
    }
    std::uint64_t at_once = 0;
    for (const auto& [other, peak] : under_way_) at_once += other != index;
    return std::unexpected(
        memory_refusal(track.name, own.own(), room, MemoryBeside{at_once, kept_beside}, header->length_stated));
  }
  under_way_[index] = own.parts.at(part).peak;
  // What the reads may hold: the most frames with which the run's figure still fits.
  const std::uint64_t frames = most_frames_within(*available_, figure);
  const std::uint64_t room = *available_ - std::min(*available_, run - std::min(run, own.own()));
  return allowance_of(*header, frames, more_audio_than_fits(track.name, room, header->length_stated),
                      [&](std::uint64_t length, const AudioHeader& h) { return track_bytes(length, h, path_, work); });
}

void RunMemory::end(std::size_t index) {
  std::lock_guard lock(mutex_);
  under_way_.erase(index);
}

}  // namespace morva

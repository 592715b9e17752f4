#pragma once
// What mastering takes of the machine's memory, told from the files' headers before any audio is read, and
// what the machine has to give: a track, a run of tracks or a reference that cannot fit is refused with a
// sentence instead of running until the system ends the process. A run counts the tracks mastered at once,
// the masters it keeps until the export and the reference it measures first; each track is counted again
// when it starts, with what is available then, and its reads may deliver no more audio than fits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/rows.hpp"
#include "io/decode.hpp"

namespace morva {

// The ways a track is mastered, each with its own peak: the window's make (read, measured, mastered, its
// master kept with the checkpoints its previews restore), the window's export (read again, rendered,
// delivered), the command line's export (measured while mastered, then delivered) and the command line's
// release (a make, then an export with every made master kept).
enum class MasteringPath : std::uint8_t { Make, Export, CommandLineExport, CommandLineRelease };

// What an export writes, and what the command line's export does beyond mastering the track to its target.
struct ExportWork {
  bool adjusted = false;      // the command line's controls: the plan made again and the whole master rendered again
  bool verified = false;      // "--verify": the preview checked against a render of the whole track
  std::span<const Row> rows;  // delivered side by side, each holding its codes and any converted copy
  bool mp3 = false;
};

// The peak memory in bytes mastering audio of `header`'s length and channels takes on `path`, above what
// the process holds before: the master a make keeps is part of its peak. `work` counts where the path
// delivers (its rows and MP3), and on the command line's export its controls and "--verify".
std::uint64_t track_memory_need(const AudioHeader& header, MasteringPath path, const ExportWork& work = {});

// What a made master holds from its make until the export: the checkpoints and measurements every export
// and preview plans from.
std::uint64_t kept_master_memory(const AudioHeader& header);

// What a track's export takes in the command line's release, its made master aside: more than the window's
// export of it, the makes having filled the heap before.
std::uint64_t release_export_memory_need(const AudioHeader& header, const ExportWork& work = {});

// The peak memory reading and measuring a reference of `header`'s length and channels takes.
std::uint64_t reference_memory_need(const AudioHeader& header);

// The most frames a track of `header`'s channels and rate may hold on `path` within `room` bytes: what a
// read of it may deliver, whatever its header said. 0 when not even the shortest track fits.
std::uint64_t frames_that_fit(const AudioHeader& header, MasteringPath path, std::uint64_t room,
                              const ExportWork& work = {});
std::uint64_t reference_frames_that_fit(const AudioHeader& header, std::uint64_t room);

// The test seam: a figure in bytes that stands for the memory available, so that tests can make it small
// without taking the machine's memory. Only tests set it; a value that is not a whole number of bytes, as
// written plainly, is no figure and the system's stands.
inline constexpr std::string_view kMemoryAvailableVariable = "MORVA_MEMORY_AVAILABLE";

// The memory this process can still take, in bytes: the system's MemAvailable, or the room left under the
// memory limit of the process's control group (its reclaimable file cache counted as room) when that is
// lower; to either is added what the process's own heap holds in memory freed for reuse. The heap's room set
// aside at start is untouched address space: it holds no memory and counts neither way. None when the
// system says nothing.
std::optional<std::uint64_t> available_memory();

// One track to be mastered: its name as the user reads it and its file.
struct TrackToFit {
  std::string name;
  std::filesystem::path path;
};

// The refusal of every track that cannot fit, in list order (none for a track that fits), when up to
// `at_once` tracks are mastered at a time on `path` and `available` bytes are free. A make and the command
// line's release keep every made master until the export; the window's export finds them already held.
// The largest tracks are refused first, until those left fit together. A file whose header cannot be read is
// left to its read, which words the failure.
std::vector<std::optional<std::string>> tracks_that_cannot_fit(std::span<const TrackToFit> tracks, MasteringPath path,
                                                               std::uint64_t at_once,
                                                               std::optional<std::uint64_t> available,
                                                               const ExportWork& work = {});

// What the tracks take as a run on `path`, `at_once` at a time: those tracks_that_cannot_fit lets through
// fit in it. A file whose header cannot be read counts for nothing.
std::uint64_t run_memory_need(std::span<const TrackToFit> tracks, MasteringPath path, std::uint64_t at_once,
                              const ExportWork& work = {});

// The memory a run takes when it measures a reference of `reference` bytes first and then its tracks,
// which take `tracks` bytes: the reference's buffers go before the first track is read, and the heap's holes
// they leave are only in part of use to the tracks.
std::uint64_t run_with_reference(std::uint64_t tracks, std::uint64_t reference);

// What of `available` a run whose tracks take `tracks` bytes leaves to a reference of `header`'s length
// measured before them, and to the tracks after it: the available memory less the holes between the two.
std::uint64_t room_beside_reference(std::uint64_t available, std::uint64_t tracks, const AudioHeader& header);

// The read of the reference `name` within `room`: refused from its header when it cannot fit, else the frames
// it may hold.
std::expected<FrameAllowance, std::string> reference_allowance(std::string_view name, const AudioHeader& header,
                                                               std::uint64_t room);

// What a refusal says besides the track's own figures: the other tracks mastered at the same time and the
// masters of other tracks kept for the export, which take the memory the track does not have.
struct MemoryBeside {
  std::uint64_t at_once = 0;
  std::uint64_t kept = 0;
};

// "{name} needs about {x} GB of memory to master, and {y} GB is available"; with others at once, "… available
// beside the {n} other track(s) mastered at the same time"; with masters kept, "… beside the master(s) of the
// {m} other track(s) kept for the export", or both; for a length estimated from the file's size, a note that
// says so. The figures are in gigabytes with two decimals, more when two would show them equal.
std::string memory_refusal(std::string_view name, std::uint64_t need, std::uint64_t available,
                           const MemoryBeside& beside, bool length_stated);
// "{name} needs about {x} GB of memory to measure as the reference, and {y} GB is available"
std::string reference_memory_refusal(std::string_view name, std::uint64_t need, std::uint64_t available,
                                     bool length_stated);
// A read that delivered more audio than fits: "{name} holds more audio than its header states, more than the
// {y} GB of memory available can master"; of a file whose header states no length (`length_stated` false),
// "{name} states no length, and holds more audio than the {y} GB of memory available can master".
std::string more_audio_than_fits(std::string_view name, std::uint64_t available, bool length_stated = true);

// Whether `sentence` is one of the refusals above about the file named `name`: each begins with the name, so
// a line that tells it needs no other.
bool names_the_file(std::string_view sentence, std::string_view name);

// What the reads of a file named `name` of `header`'s channels may hold on `path` within `room`: the samples
// that fit (a wider file less for each channel it adds), and more_audio_than_fits with `room` for audio beyond.
FrameAllowance memory_allowance(std::string_view name, const AudioHeader& header, MasteringPath path,
                                std::uint64_t room, const ExportWork& work = {});

// The parts of a run in which tracks are under way together: the makes, then the exports. A release has both;
// the window's make and export each one.
enum class RunPhase : std::uint8_t { Making, Exporting };

// A run of tracks, counted once: its check before any track is read, and each track again as it starts, with
// the same figure. The check lets through the tracks that fit together in the memory available at the run's
// start; a track that starts is counted beside the tracks under way in its phase and the masters the run keeps,
// against that same memory, with its header as it reads now. So a track is refused part-way only when its file
// grew or widened since the check: never by a second count of what the check already let through. Safe to share
// between the run's workers.
class RunMemory {
 public:
  // The run's check: `tracks` on `path`, `at_once` at a time, delivering `work`'s rows and MP3, within
  // `available` bytes (none: nothing is refused and the reads hold what the files hold).
  RunMemory(std::span<const TrackToFit> tracks, MasteringPath path, std::uint64_t at_once,
            std::optional<std::uint64_t> available, const ExportWork& work = {});

  // The check's refusal of track `index`, none when it fits.
  const std::optional<std::string>& refusal(std::size_t index) const;

  // Track `index` starts in `phase`: refused with the sentence when, as its header reads now, the run's figure
  // passes the memory its check counted on, its file left unread; otherwise it is under way until `end`, and
  // the answer is what its reads may hold. A file whose header cannot be read is left to its read.
  std::expected<FrameAllowance, std::string> begin(std::size_t index, RunPhase phase);
  // Track `index` has ended, made or not.
  void end(std::size_t index);

 private:
  std::vector<TrackToFit> tracks_;
  MasteringPath path_;
  std::vector<Row> rows_;
  bool mp3_ = false;
  std::optional<std::uint64_t> available_;
  std::vector<std::optional<std::string>> refusals_;
  // Each track's header as the check read it; none for a track refused or whose header cannot be read.
  std::vector<std::optional<AudioHeader>> counted_;
  std::mutex mutex_;
  std::map<std::size_t, std::uint64_t> under_way_;  // each track's peak in its phase, as it started
};

}  // namespace morva

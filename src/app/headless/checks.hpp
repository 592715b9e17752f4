#pragma once
// What a headless run makes sure of before any mastering, so that a run that cannot succeed ends at once
// with a sentence instead of after minutes of work: each input passes the probe, its header's rate is one
// the chain masters and its channel count one every chosen container holds, and the chosen rows give it
// at least one file; the reference passes the probe and has a header; the whole run, the reference with it,
// fits in the memory available. None of it reads any audio. Then the destination: made, locked for the run
// and given a marked working folder, into which every file is written before the finished ones move into
// place together.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/engine/memory.hpp"
#include "app/engine/rows.hpp"
#include "app/jobs/export_folder.hpp"

namespace morva {

// The chosen output of a run.
struct OutputChoice {
  std::span<const Row> rows;
  std::span<const Container> containers;
  bool mp3 = false;
};

// Checks `input` (shown to the user as `name`) from its first bytes and its header, reading no audio beyond
// its first frame, and answers the rate its header states. The refusals: "cannot read {name}: {the probe's
// refusal}"; the reader's sentence for a header it cannot read; "{name}: {the chain's rate refusal}"; "{name}:
// {n} channels are more than {a container} holds ({most} at most)"; "{name}: no chosen file can be made: {why}".
std::expected<double, std::string> check_input(const std::filesystem::path& input, std::string_view name,
                                               const OutputChoice& choice);

// The reference of a run, checked as an input is from its first bytes (the probe's refusal worded as the
// reference's read words it) and its header, reading no audio: the header it states.
std::expected<AudioHeader, std::string> check_reference(const std::filesystem::path& reference);

// A reference checked from its header, with its name as the user reads it.
struct ReferenceToFit {
  std::string name;
  AudioHeader header;
};

// What the run's reads may hold, whatever the headers said: the frames that fit in the memory checked.
struct ReadAllowance {
  FrameAllowance track;      // for the command line's export, its one input
  FrameAllowance reference;  // for the reference
  // The memory the tracks were counted in, beside the reference's holes: the figure every track of the run is
  // counted against again as it starts. None when the system says nothing.
  std::optional<std::uint64_t> room;
};

// Refuses a run that cannot be mastered in the memory available, from the headers alone: its inputs (each
// with its name) `at_once` at a time on `path`, each doing `work`, after the reference when there is one. The
// refusal is the reference's when it cannot fit, else the first input's in list order that cannot.
std::expected<ReadAllowance, std::string> check_memory(std::span<const TrackToFit> inputs, MasteringPath path,
                                                       std::uint64_t at_once, const ExportWork& work,
                                                       const std::optional<ReferenceToFit>& reference);

// The destination folder of a headless run, held for the run's whole length: locked, cleared of the
// working folders interrupted runs left (after putting back what a placement from one of them left
// part-way), and holding the run's own marked working folder. Unless the finished files were moved into
// place, the working folder goes with the object (a killed run leaves it marked, and the next run clears
// it), but never while it holds the record of a placement that could not be undone.
class HeadlessDestination {
 public:
  // Refuses a folder that is or lies inside a marked working folder; makes and locks `folder`, refuses the
  // run when a file it reads (`read`) is among what interrupted runs left, puts back every placement into it
  // they stopped part-way (stopped_placements_into; a line tells where an earlier file was kept beside its
  // name), clears what they left inside it, and makes the working folder named after `name` inside it, its
  // marker naming `names`, the files the run writes: beside the files the run replaces, on the same file
  // system, so each move is a rename.
  static std::expected<HeadlessDestination, std::string> open(const std::filesystem::path& folder,
                                                              std::string_view name, std::span<const ReadFile> read,
                                                              std::span<const std::string> names);

  HeadlessDestination(HeadlessDestination&& other) noexcept;
  HeadlessDestination& operator=(HeadlessDestination&&) = delete;
  HeadlessDestination(const HeadlessDestination&) = delete;
  HeadlessDestination& operator=(const HeadlessDestination&) = delete;
  ~HeadlessDestination();

  const std::filesystem::path& working_folder() const { return working_; }
  // Every written file into the destination, each replacing only the entry of its name; none when they
  // cannot all be placed (move_into_place), and then the working folder goes with the object.
  std::expected<void, std::string> move_into_place();

 private:
  HeadlessDestination(DestinationLock lock, std::filesystem::path folder, std::filesystem::path working)
      : lock_(std::move(lock)), folder_(std::move(folder)), working_(std::move(working)) {}
  DestinationLock lock_;
  std::filesystem::path folder_;
  std::filesystem::path working_;
  bool settled_ = false;  // moved into place, or nothing of this run's left to remove
};

}  // namespace morva

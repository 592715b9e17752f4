#pragma once
// A copy of the track list's state, taken under its lock, that the busy words and blockers read.
#include <cstdint>
#include <string>
#include <vector>

namespace morva {

struct ListSummary {
  std::vector<std::string> failed_names;  // short display names of the failed tracks, in list order
  bool failed_all_changed = false;        // every failed track failed because its file changed since its analysis
  std::uint64_t tracks = 0;
  std::uint64_t unmade = 0;    // tracks holding no made master
  bool loading = false;        // the focused track's selection is being read
  bool loading_first = false;  // ... and the focused track is the list's first
  bool making = false;
  bool scanning = false;  // the release level is being chosen
  bool exporting = false;
  bool master_loaded = false;  // the master the release view shows is loaded
  bool has_masters = false;    // master_loaded, or some track holds a made master
  bool has_profile = false;
  bool has_reference = false;
  bool needs_profile = false;  // the target mode is not "reference"
};

}  // namespace morva

#pragma once
// What the snapshot says about the list and the release: the track and flagged rows, the release view,
// the metadata and cover, the loaded source, the read and render counters and the self-test switches.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/model.hpp"
#include "app/state/readout_views.hpp"

namespace morva {

struct Readout;

// The self-test's switches as the snapshot shows them; all off until the self-test fills them.
struct SelfTestSwitches {
  bool autotest = false;
  std::optional<std::string> autotest_dir;
  std::optional<std::string> autotest_reference;
  std::optional<std::string> autotest_reference_loud;
  std::optional<std::string> autotest_album;
  std::optional<std::string> autotest_album_out;
  std::optional<std::string> autotest_album_flac;
  std::optional<std::string> autotest_album_long;
  std::optional<std::string> autotest_clips;
  std::optional<std::string> autotest_short;
  std::optional<std::string> autotest_folder;
  std::optional<std::string> autotest_bad;
  std::optional<std::string> autotest_cover;
  std::optional<std::uint64_t> autotest_cover_bytes;
  std::optional<std::string> autotest_cover_wide;
  std::optional<std::string> autotest_16bit;
  bool autotest_force_fail = false;
  bool autotest_match_only = false;
  std::optional<std::string> autotest_panic;
  bool autotest_close_main = false;
  bool autotest_sound_only = false;
  bool autotest_release_only = false;
  std::optional<std::string> autotest_list;
  std::vector<std::string> autotest_skip;
  bool autotest_force_invalid = false;
  std::optional<std::string> autotest_probe;
  bool autotest_probe_only = false;
  std::optional<std::string> autotest_broken;
  bool autotest_unflag = false;
};

void write_self_test_switches(Readout& readout, const SelfTestSwitches& switches);

// The release folder's names, which the list and release-data readers give.
struct ReleaseNames {
  std::string folder;          // the release folder's name in use
  std::string default_folder;  // its default name, the base of the cover's file name
  std::vector<std::string> colliding_names;
};

// One row per track in list order, named by the short display names of all the tracks' paths.
std::vector<TrackRow> build_track_rows(const Model& model);
std::vector<FlaggedRow> build_flagged_rows(const Model& model);
ReleaseInfo build_release_info(const Model& model, const ReleaseNames& names);
// "{default folder}.{png|jpg}" for a cover of a type the export can write; none otherwise or without a cover.
std::optional<std::string> cover_file_name(const ReleaseMetadata& metadata, std::string_view default_folder);
MetadataView metadata_view(const ReleaseMetadata& metadata);

// Whole seconds plus nanoseconds / 1e9 from `then` to `now`.
double seconds_between(MonotonicInstant then, MonotonicInstant now);

}  // namespace morva

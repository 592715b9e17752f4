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

}  // namespace morva

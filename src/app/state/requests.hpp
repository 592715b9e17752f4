#pragma once
// The three structured arguments the pages send: the Sound view's controls, the release's details and an
// export request. They belong to the state and the jobs that act on them; the command layer reads them
// from the pages' JSON.
#include <cstdint>
#include <string>
#include <vector>

namespace morva {

// The five controls of the Sound view, each an offset from the target's own setting.
struct ControlsJson {
  double loudness_db = 0.0;
  double low_db = 0.0;
  double mid_db = 0.0;
  double high_db = 0.0;
  double amount = 0.0;  // fraction, not percent
};

// The release's details; the main page sends the six text fields and sets the cover apart.
struct MetadataJson {
  std::string album;
  std::string album_artist;
  std::string year;  // text, not a number
  std::string genre;
  std::string label;
  std::string catalogue;
  std::string cover_name;
  std::string cover_mime;
  std::vector<std::uint8_t> cover;
};

struct ExportJson {
  std::string dir;
  std::vector<std::string> rows;
  std::vector<std::string> containers;
  bool mp3 = false;
  bool overwrite = false;
};

}  // namespace morva

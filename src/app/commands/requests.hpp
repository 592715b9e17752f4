#pragma once
// The three structured arguments: the Sound view's controls, the release's details and an export request.
// Each is read from a JSON object (by field name) or a JSON array (fields in order); the refusals are
// worded as the JSON reader words them.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.hpp"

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
  Bytes cover;
};

struct ExportJson {
  std::string dir;
  std::vector<std::string> rows;
  std::vector<std::string> containers;
  bool mp3 = false;
  bool overwrite = false;
};

// One JSON value read as the record; the error is the JSON reader's sentence ("missing field `amount`").
// No value is judged here: an empty folder or an unknown row word passes.
std::expected<ControlsJson, std::string> read_controls(const nlohmann::json& value);
std::expected<MetadataJson, std::string> read_metadata(const nlohmann::json& value);
std::expected<ExportJson, std::string> read_export(const nlohmann::json& value);

// The record arguments of `apply` (key "controls"), `set_metadata` ("metadata") and `export_release`
// ("request"); a refused record is wrapped in the argument's refusal.
std::expected<ControlsJson, std::string> controls_arg(const Arguments& args);
std::expected<MetadataJson, std::string> metadata_arg(const Arguments& args);
std::expected<ExportJson, std::string> export_arg(const Arguments& args);

}  // namespace morva

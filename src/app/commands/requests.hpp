#pragma once
// The three structured arguments (the records are the state's): each is read from a JSON object (by field
// name) or a JSON array (fields in order); the refusals are worded as the JSON reader words them.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/state/requests.hpp"

namespace morva {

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

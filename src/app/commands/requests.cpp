/*
 * Reads the three record arguments with one table-driven reader. Each record has a constant array
 * of Field entries giving the JSON key, whether it is required, and a read_field instantiation
 * that runs a read_* function and stores the value in one member. read_record walks that table
 * against a JSON object or array. The *_arg functions fetch each record by key through
 * Arguments::take, which wraps any reason with key and command.
 */
#include "app/commands/requests.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace morva {

namespace {

constexpr std::string_view kControlsKey = "controls";
constexpr std::string_view kMetadataKey = "metadata";
constexpr std::string_view kExportKey = "request";

// One field of a record: its JSON key, whether it may be left out (then it keeps the record's default),
// and how its value is read into the record (the reason when it cannot be).
template <class Record>
struct Field {
  std::string_view name;
  bool required;
  // Returns the reason on failure and std::nullopt on success, after writing into the record.
  std::optional<std::string> (*read)(const nlohmann::json& value, Record& record);
};

template <class Record, auto Member, auto Read>
std::optional<std::string> read_field(const nlohmann::json& value, Record& record) {
  auto taken = Read(value);
  if (!taken) return std::move(taken.error());
  // The member is assigned only after a successful read; a failed read leaves the record's default
  // in place.
  record.*Member = std::move(*taken);
  return std::nullopt;
}

// A record from a JSON object (keys in the object's sorted order, unknown keys ignored, then the required
// fields checked in field order) or from a JSON array (fields in order; optional trailing fields may be
// dropped). The fields that may be left out come after all required ones.
template <class Record, std::size_t N>
std::expected<Record, std::string> read_record(const nlohmann::json& value, std::string_view name,
                                               const std::array<Field<Record>, N>& fields) {
  const std::string description = fmt::format("struct {}", name);
  // Value-initialised, so optional fields left out keep the record's defaults.
  Record record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, field_value] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        // A key matching no field is skipped: the inner loop ends without a read.
        if (fields[i].name != key) continue;
        if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        if (auto reason = fields[i].read(field_value, record)) return std::unexpected(std::move(*reason));
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      // Required fields are checked only after every key has been read, so a wrong-kind value is
      // reported before a missing field.
      if (fields[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
    }
    return record;
  }
  if (value.is_array()) {
    std::size_t required = 0;
    for (const auto& field : fields) required += field.required ? 1 : 0;
    // Example for ControlsJson: [0, 0, 0] has 3 elements but 4 fields are required, giving
    // "invalid length 3, expected struct ControlsJson with 5 elements".
    if (value.size() < required) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", value.size(), description, N));
    }
    // Elements are matched to fields by position; [1, 2, 3, 4] leaves amount at its default.
    for (std::size_t i = 0; i < N && i < value.size(); ++i) {
      if (auto reason = fields[i].read(value[i], record)) return std::unexpected(std::move(*reason));
    }
    // Checked after the reads, so a 6-element array with a bad element among its first five
    // reports that element's reason instead.
    if (value.size() > N) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return record;
  }
  // Any other JSON kind is refused, e.g. "invalid type: integer `3`, expected struct
  // ControlsJson".
  return std::unexpected(invalid_type(value, description));
}

using C = ControlsJson;
// amount is the only optional control and comes last, which array reading relies on.
constexpr std::array<Field<C>, 5> kControlsFields{{
    {"loudness_db", true, &read_field<C, &C::loudness_db, read_number>},
    {"low_db", true, &read_field<C, &C::low_db, read_number>},
    {"mid_db", true, &read_field<C, &C::mid_db, read_number>},
    {"high_db", true, &read_field<C, &C::high_db, read_number>},
    {"amount", false, &read_field<C, &C::amount, read_number>},
}};

using M = MetadataJson;
// The three cover fields are optional and last; cover is read as an array of 0..255 integers.
constexpr std::array<Field<M>, 9> kMetadataFields{{
    {"album", true, &read_field<M, &M::album, read_text>},
    {"album_artist", true, &read_field<M, &M::album_artist, read_text>},
    {"year", true, &read_field<M, &M::year, read_text>},
    {"genre", true, &read_field<M, &M::genre, read_text>},
    {"label", true, &read_field<M, &M::label, read_text>},
    {"catalogue", true, &read_field<M, &M::catalogue, read_text>},
    {"cover_name", false, &read_field<M, &M::cover_name, read_text>},
    {"cover_mime", false, &read_field<M, &M::cover_mime, read_text>},
    {"cover", false, &read_field<M, &M::cover, read_bytes>},
}};

using E = ExportJson;
// Only overwrite may be left out.
constexpr std::array<Field<E>, 5> kExportFields{{
    {"dir", true, &read_field<E, &E::dir, read_text>},
    {"rows", true, &read_field<E, &E::rows, read_texts>},
    {"containers", true, &read_field<E, &E::containers, read_texts>},
    {"mp3", true, &read_field<E, &E::mp3, read_flag>},
    {"overwrite", false, &read_field<E, &E::overwrite, read_flag>},
}};

}  // namespace

std::expected<ControlsJson, std::string> read_controls(const nlohmann::json& value) {
  return read_record(value, "ControlsJson", kControlsFields);
}

std::expected<MetadataJson, std::string> read_metadata(const nlohmann::json& value) {
  return read_record(value, "MetadataJson", kMetadataFields);
}

std::expected<ExportJson, std::string> read_export(const nlohmann::json& value) {
  return read_record(value, "ExportJson", kExportFields);
}

std::expected<ControlsJson, std::string> controls_arg(const Arguments& args) {
  // A missing `controls` key or a refused record becomes one sentence, e.g. "invalid args
  // `controls` for command `apply`: missing field `high_db`".
  return args.take(kControlsKey, &read_controls);
}

std::expected<MetadataJson, std::string> metadata_arg(const Arguments& args) {
  return args.take(kMetadataKey, &read_metadata);
}

std::expected<ExportJson, std::string> export_arg(const Arguments& args) { return args.take(kExportKey, &read_export); }

}  // namespace morva

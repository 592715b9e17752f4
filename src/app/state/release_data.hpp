#pragma once
// The release's own data, typed in the Export view: the album texts, the cover image and the release
// folder's name, with the readers the export, the release sheet and the snapshot take them back through.
//
// Each command comes twice: its body over the Model, run with the state lock held by the caller, and the
// whole command over the application handle, which locks, runs the body, unlocks and sends a snapshot.
// Typed data is never refused while masters are made or an export writes: none of these commands waits
// for a job, and none of them touches the masters or the counters.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/cover.hpp"
#include "app/engine/release_sheet.hpp"
#include "app/state/app_state.hpp"
#include "app/state/model.hpp"
#include "app/state/requests.hpp"

namespace morva {

// The release folder's name when neither an album nor one shared folder gives one.
inline constexpr std::string_view kDefaultReleaseFolder = "release";

// The six album texts replace the stored ones as typed (no trimming, no checks). The cover fields of the
// record the page sends are not used: the stored cover changes only through set_cover and clear_cover.
void set_metadata(Model& model, const MetadataJson& metadata);
// Stores a cover read by load_cover_bytes: its name, its MIME text and its bytes (a new shared copy; bytes
// a snapshot or an export still holds are never changed).
void set_cover(Model& model, CoverFile cover);
void clear_cover(Model& model);
// The name trimmed of white space: blank brings the default name back, anything else must pass
// check_file_name, whose sentence is the refusal (nothing changes then).
std::expected<void, std::string> set_release_folder(Model& model, std::string_view name);

// The answer of set_cover: "{name}, {bytes} bytes, {mime}".
std::string describe_cover_file(const CoverFile& cover);

// The release folder's name in use: empty for fewer than two tracks (a single track is written straight
// into the chosen folder); else the typed name when one is in force, else the default name.
std::string release_folder(const Model& model);
// The release folder's default name, in force until a name is typed: the cleaned album, else the cleaned
// name of the one folder every track lies in (when that name is text), else "release". It is also the
// base of the cover's and the release sheet's file names.
std::string default_release_folder(const Model& model);
// The release sheet's header: copies of the six album texts and, when a cover is stored, its entry named
// `cover_file_name` (else the stored cover name), with the kind and pixel size read from its bytes; a
// cover whose size cannot be read is kind "image", 0 × 0. Without a cover, no entry (the name is dropped).
SheetHeader describe_cover(const Model& model, const std::optional<std::string>& cover_file_name);

// The whole commands: each sends a snapshot after unlocking, except after a refusal.
void set_metadata(const AppHandle& app, const MetadataJson& metadata);
// Reads and types the file before locking; the refusal is load_cover_bytes's sentence and the previous
// cover stays. Answers describe_cover_file of what was stored.
std::expected<std::string, std::string> set_cover(const AppHandle& app, const std::filesystem::path& path);
void clear_cover(const AppHandle& app);
std::expected<void, std::string> set_release_folder(const AppHandle& app, std::string_view name);

}  // namespace morva

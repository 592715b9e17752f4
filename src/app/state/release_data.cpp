#include "app/state/release_data.hpp"

#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/engine/names.hpp"
#include "app/engine/text.hpp"
#include "app/state/snapshot.hpp"

namespace morva {
namespace {

// The sheet's kind for a cover whose pixel size cannot be read from its bytes.
constexpr std::string_view kUnknownImageKind = "image";

bool has_cover(const ReleaseMetadata& metadata) { return metadata.cover && !metadata.cover->empty(); }

// The folder a track lies in, absolute and without "." or "..", so that "a.wav", "./a.wav" and "in/../a.wav"
// name the same folder. Made lexically: links are not followed.
std::filesystem::path track_folder(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? path : absolute).lexically_normal().parent_path();
}

// The name of the one folder every track lies in, when there is exactly one and its name is UTF-8 text
// with something in it (tracks at the root of a file system share a folder without a name).
std::optional<std::string> shared_folder_name(const Model& model) {
  std::set<std::filesystem::path> folders;
  for (const Track& track : model.tracks) folders.insert(track_folder(track.path));
  if (folders.size() != 1) return std::nullopt;
  const std::string name = folders.begin()->filename().native();
  if (with_replacements(name) != name || is_blank(name)) return std::nullopt;
  return name;
}

}  // namespace

void set_metadata(Model& model, const MetadataJson& metadata) {
  ReleaseMetadata& stored = model.metadata;
  stored.album = metadata.album;
  stored.album_artist = metadata.album_artist;
  stored.year = metadata.year;
  stored.genre = metadata.genre;
  stored.label = metadata.label;
  stored.catalogue = metadata.catalogue;
}

void set_cover(Model& model, CoverFile cover) {
  ReleaseMetadata& stored = model.metadata;
  stored.cover_name = std::move(cover.name);
  stored.cover_mime = std::move(cover.mime);
  stored.cover = std::make_shared<const std::vector<unsigned char>>(std::move(cover.bytes));
}

void clear_cover(Model& model) {
  ReleaseMetadata& stored = model.metadata;
  stored.cover_name.clear();
  stored.cover_mime.clear();
  stored.cover.reset();
}

std::expected<void, std::string> set_release_folder(Model& model, std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) {
    model.release_folder_name.clear();
    model.release_folder_edited = false;
    return {};
  }
  if (auto checked = check_file_name(trimmed); !checked) return std::unexpected(std::move(checked.error()));
  model.release_folder_name = std::string(trimmed);
  model.release_folder_edited = true;
  return {};
}

std::string describe_cover_file(const CoverFile& cover) {
  return fmt::format("{}, {} bytes, {}", cover.name, cover.bytes.size(), cover.mime);
}

std::string release_folder(const Model& model) {
  if (model.tracks.size() < 2) return {};
  const std::string_view typed = trim_white_space(model.release_folder_name);
  if (model.release_folder_edited && !typed.empty()) return std::string(typed);
  return default_release_folder(model);
}

std::string default_release_folder(const Model& model) {
  const std::string_view album = trim_white_space(model.metadata.album);
  if (!album.empty()) return clean_release_name(album);
  if (const std::optional<std::string> folder = shared_folder_name(model)) return clean_release_name(*folder);
  return std::string(kDefaultReleaseFolder);
}

SheetHeader describe_cover(const Model& model, const std::optional<std::string>& cover_file_name) {
  const ReleaseMetadata& m = model.metadata;
  SheetHeader header;
  header.album_artist = m.album_artist;
  header.album = m.album;
  header.year = m.year;
  header.label = m.label;
  header.catalogue = m.catalogue;
  header.genre = m.genre;
  if (!has_cover(m)) return header;
  SheetCover cover;
  cover.file_name = cover_file_name.value_or(m.cover_name);
  if (const std::optional<ImageSize> size = image_size(*m.cover)) {
    cover.kind = size->kind;
    cover.width = size->width;
    cover.height = size->height;
  } else {
    cover.kind = kUnknownImageKind;
  }
  header.cover = std::move(cover);
  return header;
}

void set_metadata(const AppHandle& app, const MetadataJson& metadata) {
  {
    auto guard = app.state->lock();
    set_metadata(guard.model(), metadata);
  }
  emit_readout(app);
}

std::expected<std::string, std::string> set_cover(const AppHandle& app, const std::filesystem::path& path) {
  // The file is read and typed before the lock is taken; only the storing holds it.
  std::expected<CoverFile, std::string> cover = load_cover_bytes(path);
  if (!cover) return std::unexpected(std::move(cover.error()));
  std::string answer = describe_cover_file(*cover);
  {
    auto guard = app.state->lock();
    set_cover(guard.model(), std::move(*cover));
  }
  emit_readout(app);
  return answer;
}

void clear_cover(const AppHandle& app) {
  {
    auto guard = app.state->lock();
    clear_cover(guard.model());
  }
  emit_readout(app);
}

std::expected<void, std::string> set_release_folder(const AppHandle& app, std::string_view name) {
  std::expected<void, std::string> outcome;
  {
    auto guard = app.state->lock();
    outcome = set_release_folder(guard.model(), name);
  }
  if (outcome) emit_readout(app);
  return outcome;
}

}  // namespace morva

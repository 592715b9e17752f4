#pragma once
// The look at a file's first bytes before it joins the track list, the readable extensions, and the
// short phrases a read error is told to the user in.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/rows.hpp"

namespace morva {

struct ProbeRefusal {
  std::string words;   // shown to the user on the file's row
  std::string detail;  // what was found, for the log
};

// The container the content is, when the file can be mastered under its name.
std::expected<Container, ProbeRefusal> probe_file(const std::filesystem::path& path);
// The refusal as a sentence: its words, and its detail in brackets where the words alone do not say what
// was found (a missing file, a folder and a refused permission all read "the file could not be read").
std::string probe_refusal_text(const ProbeRefusal& refusal);
// The probe of a file the user gave, `name` being how the user knows it: "cannot read {name}: {refusal}".
std::expected<Container, std::string> probe_named_file(const std::filesystem::path& path, std::string_view name);
// The content kinds the path's extension accepts; none for a missing or unknown extension.
std::optional<std::vector<Container>> container_for_extension(const std::filesystem::path& path);
bool has_audio_extension(const std::filesystem::path& path);
// "wav", "aif", "aiff", "aifc", "flac"
const std::array<std::string_view, 5>& audio_extensions();
// "the file is damaged or cut short", "not an audio file", "the file changed since it was analysed: remove it and
// add it again" (a read after the analysis found another file, or another shape), "the file changed while it was
// being read" or "the file could not be read".
std::string read_error_words(std::string_view error, const std::filesystem::path& path);
// Whether a reader's error is the refusal of a file read after its analysis that is no longer the analysed one.
bool changed_since_analysis(std::string_view error);
// Whether a track's row words are those of such a file.
bool is_changed_file_words(std::string_view words);

}  // namespace morva

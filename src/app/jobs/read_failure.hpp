#pragma once
// How a track that cannot be read is worded, for the make run and the load job alike.
#include <filesystem>
#include <string>
#include <string_view>

namespace morva {

struct ReadFailure {
  std::string words;     // for the track's row: "the file is damaged or cut short", …
  std::string sentence;  // "{file name}: {words}", when no track can carry the words
};

// Writes "[read T] {error}" and maps the reader's error text to the row's words.
ReadFailure read_failure_sentence(const std::filesystem::path& path, std::string_view error);

}  // namespace morva

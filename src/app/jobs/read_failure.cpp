/*
 * Logs the reader's error, maps it to the row's words, and prefixes the file name, or the whole
 * path when it has no filename, to make the sentence.
 */
#include "app/jobs/read_failure.hpp"

#include <fmt/format.h>

#include "app/engine/diagnostics.hpp"
#include "app/engine/probe.hpp"

namespace morva {

ReadFailure read_failure_sentence(const std::filesystem::path& path, std::string_view error) {
  log_event("read", error);
  std::string words = read_error_words(error, path);
  const std::string name = path.has_filename() ? path.filename().string() : path.string();
  std::string sentence = fmt::format("{}: {}", name, words);
  return {std::move(words), std::move(sentence)};
}

}  // namespace morva

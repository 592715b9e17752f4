/*
 * Turns delivery rows (a sample rate and a depth code) and containers into typed words, labels and
 * file names, and parses typed words back by matching them against the words of the default rows
 * and containers. delivery_file_names and skipped_row_notes walk the same rows with the same test,
 * rate_raise_note, so a row above the source rate gets a note instead of files. Every list is
 * built with add_once, which drops repeats and keeps first-seen order.
 */
#include "app/engine/rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace morva {
namespace {

constexpr std::string_view kNothingToWrite =
    "nothing to write: choose at least one bit depth and one file type, or MP3 320";

// "44.1 kHz", or "48 kHz" within a billionth of a whole kilohertz.
std::string kilohertz_label(double rate) {
  const double k = rate / 1000.0;
  // Example: 44100 gives 44.1, which is 0.1 from a whole number, so "44.1 kHz"; 48000 gives
  // exactly 48, so "48 kHz".
  if (std::fabs(k - std::round(k)) < 1e-9) return fmt::format("{:.0f} kHz", k);
  return fmt::format("{:.1f} kHz", k);
}

}  // namespace

void add_once(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::uint32_t row_bits(const Row& row) { return std::uint32_t{row.depth} * 8u + 16u; }

std::string_view container_label(Container container) {
  switch (container) {
    case Container::Wav:
      return "WAV";
    case Container::Aiff:
      return "AIFF";
    case Container::Flac:
      return "FLAC";
  }
  return "";
}

std::string_view container_extension(Container container) {
  switch (container) {
    case Container::Wav:
      return "wav";
    case Container::Aiff:
      return "aiff";
    case Container::Flac:
      return "flac";
  }
  return "";
}

std::vector<Row> default_rows() { return {Row{44100.0, 0}, Row{44100.0, 1}, Row{48000.0, 1}}; }

std::vector<Container> default_containers() { return {Container::Wav, Container::Aiff, Container::Flac}; }

std::expected<Row, std::string> parse_row(std::string_view word) {
  // The typed word must equal a default row's row_word exactly: "24-48" gives Row{48000, 1}, but
  // "24-48.0" is unknown.
  for (const Row& row : default_rows())
    if (row_word(row) == word) return row;
  return std::unexpected(fmt::format("unknown row `{}`", word));
}

std::expected<Container, std::string> parse_container(std::string_view word) {
  for (const Container container : default_containers())
    if (container_extension(container) == word) return container;
  return std::unexpected(fmt::format("unknown container `{}`", word));
}

std::expected<void, std::string> check_export_choice(std::size_t rows, std::size_t containers, bool mp3) {
  // Only counts are checked: two rows with no container and no MP3 still write nothing and get the
  // refusal.
  if ((rows > 0 && containers > 0) || mp3) return {};
  return std::unexpected(std::string(kNothingToWrite));
}

std::string row_word(const Row& row) {
  const double k = row.rate / 1000.0;
  // Unlike kilohertz_label, this uses an exact whole-number test: 48000 gives "48" and 44100 gives
  // "44.1", so the word is "24-44.1".
  const std::string kilohertz = k == std::trunc(k) ? fmt::format("{:.0f}", k) : fmt::format("{:.1f}", k);
  return fmt::format("{}-{}", row_bits(row), kilohertz);
}

std::string row_label(const Row& row) { return fmt::format("{}-bit / {}", row_bits(row), kilohertz_label(row.rate)); }

std::optional<std::string> rate_raise_note(const Row& row, double source_rate) {
  // Written as a negated comparison: an equal rate, or a NaN on either side, gives no note, so the
  // row is kept.
  if (!(row.rate > source_rate)) return std::nullopt;
  return fmt::format("the source is {}, and the export does not raise the sample rate", kilohertz_label(source_rate));
}

std::string delivery_file_name(std::string_view stem, const Row& row, Container container) {
  return fmt::format("{} {}.{}", stem, row_word(row), container_extension(container));
}

std::vector<std::string> delivery_file_names(std::string_view stem, std::span<const Row> rows,
                                             std::span<const Container> containers, bool mp3, double source_rate) {
  std::vector<std::string> names;
  for (const Row& row : rows) {
    // A row above the source rate writes no file; skipped_row_notes reports it instead.
    if (rate_raise_note(row, source_rate)) continue;
    for (Container container : containers) add_once(names, delivery_file_name(stem, row, container));
  }
  // The MP3 is tested against the 44.1 kHz master's rate, so a 32 kHz source drops it; its name
  // carries no row word.
  if (mp3 && !rate_raise_note(kMp3Row, source_rate)) add_once(names, fmt::format("{}.mp3", stem));
  return names;
}

std::vector<std::string> skipped_row_notes(std::span<const Row> rows, bool mp3, double source_rate) {
  std::vector<std::string> notes;
  for (const Row& row : rows)
    if (auto note = rate_raise_note(row, source_rate)) add_once(notes, fmt::format("{}: {}", row_label(row), *note));
  if (mp3)
    if (auto note = rate_raise_note(kMp3Row, source_rate))
      add_once(notes, fmt::format("MP3 320 (made from the 44.1 kHz file): {}", *note));
  return notes;
}

std::vector<std::string> depth_notes(std::span<const DepthWarning> warnings) {
  std::vector<std::string> notes;
  for (const DepthWarning& w : warnings) {
    const std::uint32_t bits = row_bits(Row{w.rate, w.depth});
    // Spoken "an eight", "an eleven", "an eighteen".
    const bool vowel_sound = w.source_bits == 8 || w.source_bits == 11 || w.source_bits == 18;
    add_once(notes, fmt::format("{}-bit from {} {}-bit source: written as {}-bit as you asked (some distributors "
                                "require it), but it holds no more detail than the {}-bit original.",
                                bits, vowel_sound ? "an" : "a", w.source_bits, bits, w.source_bits));
  }
  return notes;
}

std::vector<std::string> group_depth_notes(std::span<const DepthWarning> warnings) {
  std::vector<std::string> texts;
  std::vector<std::vector<std::string>> labels;
  for (const DepthWarning& w : warnings) {
    const auto found = std::find(texts.begin(), texts.end(), w.text);
    // When the text is new, found is end and group equals texts.size(), which is the index the two
    // pushes below create, so labels and texts stay parallel.
    const std::size_t group = static_cast<std::size_t>(found - texts.begin());
    if (found == texts.end()) {
      texts.push_back(w.text);
      labels.emplace_back();
    }
    labels[group].push_back(row_label(Row{w.rate, w.depth}));
  }
  std::vector<std::string> notes;
  notes.reserve(texts.size());
  for (std::size_t g = 0; g < texts.size(); ++g)
    notes.push_back(fmt::format("{}: {}", fmt::join(labels[g], ", "), texts[g]));
  return notes;
}

}  // namespace morva

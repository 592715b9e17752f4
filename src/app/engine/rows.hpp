#pragma once
// Delivery rows and containers: their words, labels and file names, and the notes on rows that are
// not made and on bit-depth increases.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/container.hpp"

namespace morva {

struct Row {
  double rate = 0.0;       // Hz
  std::uint8_t depth = 0;  // word-length code: bits = code × 8 + 16 (0 is 16-bit, 1 is 24-bit)

  bool operator==(const Row&) const = default;
};

// The MP3 is always made from the 24-bit 44.1 kHz master.
inline constexpr Row kMp3Row{44100.0, 1};

// One bit-depth warning of a delivered row.
struct DepthWarning {
  std::string text;  // the sentence of depth_warning
  double rate = 0.0;
  std::uint8_t depth = 0;
  std::uint32_t source_bits = 0;
};

// Appends `text` unless the list already holds it.
void add_once(std::vector<std::string>& list, std::string text);

std::uint32_t row_bits(const Row& row);
std::string_view container_label(Container container);
std::string_view container_extension(Container container);

// 16-bit / 44.1 kHz, 24-bit / 44.1 kHz, 24-bit / 48 kHz.
std::vector<Row> default_rows();
// WAV, AIFF, FLAC.
std::vector<Container> default_containers();
// A row's word as a user types it: exactly one of the default rows' words ("16-44.1", "24-44.1", "24-48"),
// else "unknown row `{}`". Case-sensitive, nothing trimmed.
std::expected<Row, std::string> parse_row(std::string_view word);
// "wav", "aiff" or "flac", else "unknown container `{}`". Case-sensitive, nothing trimmed.
std::expected<Container, std::string> parse_container(std::string_view word);
// An export writes something when it has a row in a container, or the MP3; otherwise the sentence why not.
std::expected<void, std::string> check_export_choice(std::size_t rows, std::size_t containers, bool mp3);
// "24-44.1"
std::string row_word(const Row& row);
// "24-bit / 44.1 kHz"
std::string row_label(const Row& row);
// Set when the row's rate is above the source's: the export never raises the rate.
std::optional<std::string> rate_raise_note(const Row& row, double source_rate);
// "{stem} {row word}.{extension}"
std::string delivery_file_name(std::string_view stem, const Row& row, Container container);

// The parts of a track's delivery that decide its file names and notes.
std::vector<std::string> delivery_file_names(std::string_view stem, std::span<const Row> rows,
                                             std::span<const Container> containers, bool mp3, double source_rate);
std::vector<std::string> skipped_row_notes(std::span<const Row> rows, bool mp3, double source_rate);

// The same, from any delivery record with `stem`, `rows`, `containers` and `mp3`.
template <typename Delivery>
std::vector<std::string> delivery_file_names(const Delivery& delivery, double source_rate) {
  return delivery_file_names(delivery.stem, delivery.rows, delivery.containers, delivery.mp3, source_rate);
}
template <typename Delivery>
std::vector<std::string> skipped_row_notes(const Delivery& delivery, double source_rate) {
  return skipped_row_notes(delivery.rows, delivery.mp3, source_rate);
}

std::vector<std::string> depth_notes(std::span<const DepthWarning> warnings);
std::vector<std::string> group_depth_notes(std::span<const DepthWarning> warnings);

}  // namespace morva

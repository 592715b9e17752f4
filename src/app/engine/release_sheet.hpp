#pragma once
// The plain-text sheet beside a release of two or more tracks: its metadata, a table of the tracks'
// figures, the spread of their loudness, and each track's files and rows not delivered.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morva {

inline constexpr std::size_t kSheetColumns = 8;
using SheetCells = std::array<std::string, kSheetColumns>;
using SheetWidths = std::array<std::size_t, kSheetColumns>;

struct SheetCover {
  std::string file_name;
  std::string kind;          // "PNG", "JPEG", or "image" when the size could not be read
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
};

struct SheetHeader {
  std::string album_artist;
  std::string album;
  std::string year;
  std::string label;
  std::string catalogue;
  std::string genre;
  std::optional<SheetCover> cover;
};

// One track, in release order.
struct SheetTrack {
  std::optional<double> loudness_lufs;
  std::optional<double> true_peak_dbtp;
  std::optional<double> loudness_range_lu;
  std::vector<std::string> written;        // printed as given
  std::vector<std::string> not_delivered;  // one per row, with its reason; printed as given
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> isrc;
  std::uint64_t number = 0;  // as shown in the sheet
  double seconds = 0.0;
};

// The header texts of the table's columns: "#", "title", "artist", "ISRC", "length", "LUFS", "dBTP", "LU".
const SheetCells& sheet_column_titles();
// The sheet's UTF-8 text, every line ending in "\n"; none for fewer than two tracks.
std::optional<std::string> release_sheet(const SheetHeader& header, std::span<const SheetTrack> tracks);
// A track's eight table cells in column order; blank or absent values are "—".
SheetCells sheet_cells(const SheetTrack& track);
// One table line without its line break: text columns left-aligned, figures right-aligned, widths counted
// in Unicode scalar values, two blanks after every cell, trailing white space removed.
std::string sheet_table_line(const SheetWidths& widths, const SheetCells& cells);

}  // namespace morva

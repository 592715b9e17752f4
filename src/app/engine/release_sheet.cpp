/*
 * Builds the plain-text release sheet: header lines of metadata, a table of per-track figures, the
 * loudness spread, then each track's files and undelivered rows. Every track is turned into cells
 * first, and each column's width is measured over its title and all cells before any table line is
 * written. sheet_table_line then pads each cell to that width on the side its alignment needs.
 * Absent or blank values print as an em dash throughout.
 */
#include "app/engine/release_sheet.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "app/engine/release_level.hpp"
#include "app/engine/text.hpp"
#include "core/units.hpp"

namespace morva {

namespace {

constexpr std::string_view kAbsent = "—";  // U+2014, for every blank or absent value
constexpr std::size_t kCellGap = 2;        // blanks after every cell
constexpr std::uint64_t kSecondsPerMinute = 60;

// Title, artist and ISRC are text: left-aligned. The rest are figures: right-aligned.
constexpr std::array<bool, kSheetColumns> kLeftAligned = {false, true, true, true, false, false, false, false};

// Text made only of white space counts as blank; otherwise the trimmed text is printed, so "  Luna
// " becomes "Luna".
std::string text_or_absent(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  return std::string(trimmed.empty() ? kAbsent : trimmed);
}

std::string optional_text_or_absent(const std::optional<std::string>& text) {
  return text ? text_or_absent(std::string_view(*text)) : std::string(kAbsent);
}

// A missing figure becomes the dash, never 0; with two decimals, -14.236 prints as "-14.24".
std::string figure_or_absent(const std::optional<double>& value, int decimals) {
  return value ? fmt::format("{:.{}f}", *value, decimals) : std::string(kAbsent);
}

// "3:07": whole minutes, then the seconds as two digits, from the length rounded to whole seconds (halves
// away from zero; negative or not a number counts as 0).
std::string length_cell(double seconds) {
  const std::uint64_t whole = round_to_frames(seconds);
  // 187 seconds gives "3:07"; minutes are not split into hours, so 3725 seconds gives "62:05".
  return fmt::format("{}:{:02}", whole / kSecondsPerMinute, whole % kSecondsPerMinute);
}

void remove_trailing_white_space(std::string& line) {
  const std::string_view kept = trim_white_space(line);
  // The offset of the kept view inside line marks where trimming ended, so leading space stays: "
  // a  " keeps "a" at offset 2 and is cut to "  a". A blank line becomes empty.
  line.resize(kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - line.data()) + kept.size());
}

}  // namespace

const SheetCells& sheet_column_titles() {
  // Built once and returned by reference; its order must match sheet_cells and kLeftAligned.
  static const SheetCells titles = {"#", "title", "artist", "ISRC", "length", "LUFS", "dBTP", "LU"};
  return titles;
}

// Cells follow the titles' order; LUFS and dBTP get two decimals and LU gets one.
SheetCells sheet_cells(const SheetTrack& track) {
  return {
      fmt::format("{}", track.number),
      optional_text_or_absent(track.title),
      optional_text_or_absent(track.artist),
      optional_text_or_absent(track.isrc),
      length_cell(track.seconds),
      figure_or_absent(track.loudness_lufs, 2),
      figure_or_absent(track.true_peak_dbtp, 2),
      figure_or_absent(track.loudness_range_lu, 1),
  };
}

std::string sheet_table_line(const SheetWidths& widths, const SheetCells& cells) {
  std::string line;
  for (std::size_t column = 0; column < kSheetColumns; ++column) {
    const std::string& cell = cells[column];
    // Widths are counted in scalar values rather than bytes, so the three-byte dash counts as one.
    const std::size_t count = scalar_count(cell);
    // A cell wider than its column gets no padding and is never cut; it pushes the later columns
    // to the right.
    const std::string padding(widths[column] > count ? widths[column] - count : 0, ' ');
    if (kLeftAligned[column])
      line += cell + padding;
    else
      line += padding + cell;
    // The gap also follows the last cell; the trim below removes it.
    line.append(kCellGap, ' ');
  }
  remove_trailing_white_space(line);
  return line;
}

std::optional<std::string> release_sheet(const SheetHeader& header, std::span<const SheetTrack> tracks) {
  constexpr std::size_t kFewestTracks = 2;
  // A single track, or none, gives no sheet at all.
  if (tracks.size() < kFewestTracks) return std::nullopt;

  std::string text;
  const auto line = [&text](std::string_view content) {
    text += content;
    text += '\n';
  };

  // A blank year leaves out the parentheses entirely instead of showing the dash.
  const std::string_view year = trim_white_space(header.year);
  line(fmt::format("{} — {}{}", text_or_absent(header.album_artist), text_or_absent(header.album),
                   year.empty() ? std::string() : fmt::format(" ({})", year)));
  line(fmt::format("label      {}", text_or_absent(header.label)));
  line(fmt::format("catalogue  {}", text_or_absent(header.catalogue)));
  line(fmt::format("genre      {}", text_or_absent(header.genre)));
  if (header.cover) {
    const SheetCover& cover = *header.cover;
    line(fmt::format("cover      {}, {}, {} × {} px", text_or_absent(cover.file_name), text_or_absent(cover.kind),
                     cover.width, cover.height));
  } else {
    line(fmt::format("cover      {}", kAbsent));
  }
  line("");

  std::vector<SheetCells> rows;
  rows.reserve(tracks.size());
  for (const SheetTrack& track : tracks) rows.push_back(sheet_cells(track));
  // Each width starts at the title's length so the header always fits: the "#" column with track
  // 12 becomes 2 wide.
  SheetWidths widths{};
  for (std::size_t column = 0; column < kSheetColumns; ++column) {
    widths[column] = scalar_count(sheet_column_titles()[column]);
    for (const SheetCells& cells : rows) widths[column] = std::max(widths[column], scalar_count(cells[column]));
  }
  line(sheet_table_line(widths, sheet_column_titles()));
  for (const SheetCells& cells : rows) line(sheet_table_line(widths, cells));

  // Tracks without a loudness are left out of the spread; if none has one, or any value is not
  // finite, the line shows the dash.
  std::vector<double> loudness;
  for (const SheetTrack& track : tracks)
    if (track.loudness_lufs) loudness.push_back(*track.loudness_lufs);
  const std::optional<double> spread = loudness_spread(loudness);
  line("");
  line(spread ? fmt::format("loudest to quietest: {:.2f} dB", *spread)
              : fmt::format("loudest to quietest: {}", kAbsent));

  // Each track's block starts after a blank line, with its files and then its undelivered rows
  // indented by three spaces.
  for (const SheetTrack& track : tracks) {
    line("");
    line(fmt::format("{} {}", track.number, optional_text_or_absent(track.title)));
    for (const std::string& file : track.written) line(fmt::format("   {}", file));
    for (const std::string& row : track.not_delivered) line(fmt::format("   not delivered: {}", row));
  }
  return text;
}

}  // namespace morva

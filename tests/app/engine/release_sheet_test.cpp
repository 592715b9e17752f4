/*
 * Checks the plain-text release sheet built from a header and a list of tracks. It covers the full
 * rendered text for two releases, the refusal for fewer than two tracks and the loudness spread
 * line. It then covers the two helpers beneath the sheet: sheet_cells turns one track into its
 * eight table cells, and sheet_table_line pads those cells into a row. The expected strings fix
 * the exact layout, so any change to spacing, dashes or rounding shows up here. Blank text prints
 * as an em dash, and column widths count Unicode scalar values rather than bytes.
 */
#include "app/engine/release_sheet.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace morva {
namespace {

// Sets only the number, title and length; every other field keeps its default, which is how the
// tests get dashes in the optional columns.
SheetTrack track(std::uint64_t number, std::optional<std::string> title, double seconds) {
  SheetTrack t;
  t.number = number;
  t.title = std::move(title);
  t.seconds = seconds;
  return t;
}

TEST(ReleaseSheet, TwoTracksWithCoverAndAccentedTitles) {
  // The outer blanks around the artist are trimmed away in the sheet's first line.
  SheetHeader header{"  Hollow Pines ",
                     "Low Tide",
                     "2024",
                     "Drift Records",
                     "DR-017",
                     "Folk",
                     SheetCover{"cover.png", "PNG", 3000, 3000}};
  SheetTrack first = track(1, "Ébène", 187.4);
  first.artist = "Hollow Pines";
  first.isrc = "GBABC2400001";
  first.loudness_lufs = -14.02;
  first.true_peak_dbtp = -1.13;
  first.loudness_range_lu = 6.84;
  first.written = {"01 Ébène 24-44.1.wav", "01 Ébène 24-44.1.flac"};
  // Each note is printed under the track's files, prefixed with "not delivered: ".
  first.not_delivered = {"24-bit / 48 kHz: the source is 44.1 kHz"};
  // The leading blank and trailing tab are trimmed both in the table and in the file list heading.
  SheetTrack second = track(2, " Nocturne für Ålesund\t", 59.5);
  // An ISRC of blanks only counts as absent and prints as a dash.
  second.isrc = "  ";
  second.loudness_lufs = -13.1;
  second.true_peak_dbtp = -1.0;
  const std::vector<SheetTrack> tracks = {first, second};

  // Worked numbers: the loudness values -14.02 and -13.1 differ by 0.92 dB, printed with two
  // decimals. 187.4 s rounds to 3:07 and 59.5 s up to 1:00. The range 6.84 prints with one decimal
  // as 6.8.
  const auto sheet = release_sheet(header, tracks);
  ASSERT_TRUE(sheet.has_value());
  // Accented letters take one column each: the columns line up in an editor, not in bytes.
  EXPECT_EQ(*sheet,
            "Hollow Pines — Low Tide (2024)\n"
            "label      Drift Records\n"
            "catalogue  DR-017\n"
            "genre      Folk\n"
            "cover      cover.png, PNG, 3000 × 3000 px\n"
            "\n"
            "#  title                 artist        ISRC          length    LUFS   dBTP   LU\n"
            "1  Ébène                 Hollow Pines  GBABC2400001    3:07  -14.02  -1.13  6.8\n"
            "2  Nocturne für Ålesund  —             —               1:00  -13.10  -1.00    —\n"
            "\n"
            "loudest to quietest: 0.92 dB\n"
            "\n"
            "1 Ébène\n"
            "   01 Ébène 24-44.1.wav\n"
            "   01 Ébène 24-44.1.flac\n"
            "   not delivered: 24-bit / 48 kHz: the source is 44.1 kHz\n"
            "\n"
            "2 Nocturne für Ålesund\n");
}

TEST(ReleaseSheet, ThreeTracksWithBlanksAndNoCover) {
  // With a blank artist and a blank year, the first line shows a dash for the artist and drops the
  // bracketed year. A blank label, a blank genre and a missing cover each print a dash.
  SheetHeader header{"", "Album", "   ", "", "CAT 1", " ", std::nullopt};
  // 3725 s prints as 62:05: minutes keep counting past the hour instead of rolling into hours.
  SheetTrack short_one = track(9, "Short", 3725.0);
  SheetTrack summer = track(10, "Été", 0.4);
  summer.artist = " Ça Va ";
  summer.true_peak_dbtp = -0.5;
  // The leading blank of the file name is kept, so it appears after the three-blank indent.
  summer.written = {" kept as given.wav"};
  summer.not_delivered = {"MP3: not asked", "16-bit / 44.1 kHz: failed"};
  SheetTrack untitled = track(11, std::nullopt, std::numeric_limits<double>::quiet_NaN());
  untitled.title = "\u2003";  // an em space alone is blank
  untitled.artist = "Band";
  untitled.isrc = "ISRC1";
  untitled.loudness_range_lu = 12.0;
  // No track here carries a loudness, so the spread line reads a dash. The number column widens to
  // two, so 9 is right-aligned under 10.
  const std::vector<SheetTrack> tracks = {short_one, summer, untitled};

  const auto sheet = release_sheet(header, tracks);
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(*sheet,
            "— — Album\n"
            "label      —\n"
            "catalogue  CAT 1\n"
            "genre      —\n"
            "cover      —\n"
            "\n"
            " #  title  artist  ISRC   length  LUFS   dBTP    LU\n"
            " 9  Short  —       —       62:05     —      —     —\n"
            "10  Été    Ça Va   —        0:00     —  -0.50     —\n"
            "11  —      Band    ISRC1    0:00     —      —  12.0\n"
            "\n"
            "loudest to quietest: —\n"
            "\n"
            "9 Short\n"
            "\n"
            "10 Été\n"
            "    kept as given.wav\n"
            "   not delivered: MP3: not asked\n"
            "   not delivered: 16-bit / 44.1 kHz: failed\n"
            "\n"
            "11 —\n");
}

TEST(ReleaseSheet, NoSheetForFewerThanTwoTracks) {
  const SheetHeader header{"Artist", "Album", "2020", "", "", "", std::nullopt};
  // An empty list and a single track both give no sheet at all, rather than an empty string.
  EXPECT_FALSE(release_sheet(header, {}).has_value());
  const std::vector<SheetTrack> one = {track(1, "Only", 60.0)};
  EXPECT_FALSE(release_sheet(header, one).has_value());
}

TEST(ReleaseSheet, SpreadLineFollowsTheLoudnessSpread) {
  const SheetHeader header;
  // b has no loudness and is left out of the spread, so the spread comes from a and c alone: -13.1
  // minus -14.2 gives 1.10 dB.
  SheetTrack a = track(1, "A", 1.0), b = track(2, "B", 1.0), c = track(3, "C", 1.0);
  a.loudness_lufs = -14.2;
  c.loudness_lufs = -13.1;
  std::vector<SheetTrack> tracks = {a, b, c};
  EXPECT_NE(release_sheet(header, tracks)->find("\nloudest to quietest: 1.10 dB\n"), std::string::npos);
  // One infinite loudness turns the whole spread into a dash, even though two finite values
  // remain.
  tracks[1].loudness_lufs = std::numeric_limits<double>::infinity();
  EXPECT_NE(release_sheet(header, tracks)->find("\nloudest to quietest: —\n"), std::string::npos);
}

TEST(SheetCells, LengthsRoundToWholeSeconds) {
  struct Case {
    double seconds;
    const char* cell;
  };
  // Halves round up: 0.5 gives 0:01 and 59.5 gives 1:00, while 0.4 and 187.4 round down. Negative
  // and NaN lengths print as 0:00.
  const Case cases[] = {
      {59.5, "1:00"},    {0.4, "0:00"},   {0.5, "0:01"},  {3725.0, "62:05"},
      {3660.0, "61:00"}, {187.4, "3:07"}, {-5.0, "0:00"}, {std::numeric_limits<double>::quiet_NaN(), "0:00"},
  };
  // Index 4 of the cells is the length column.
  for (const Case& c : cases) EXPECT_EQ(sheet_cells(track(1, "t", c.seconds))[4], c.cell) << c.seconds;
}

TEST(SheetCells, FiguresAndAbsentValues) {
  // Text cells are trimmed, and an empty artist shows a dash. Loudness and true peak take two
  // decimals and the range takes one: -9.004 gives -9.00, and 4.25 prints as 4.2.
  SheetTrack t = track(42, "  Title  ", 0.0);
  t.artist = "";
  t.loudness_lufs = -9.004;
  t.true_peak_dbtp = 0.0;
  t.loudness_range_lu = 4.25;
  const SheetCells cells = sheet_cells(t);
  const SheetCells expected = {"42", "Title", "—", "—", "0:00", "-9.00", "0.00", "4.2"};
  EXPECT_EQ(cells, expected);
  // A default track gives number 0, a length of 0:00 and dashes in every optional cell.
  const SheetCells empty = sheet_cells(SheetTrack{});
  const SheetCells dashes = {"0", "—", "—", "—", "0:00", "—", "—", "—"};
  EXPECT_EQ(empty, dashes);
}

TEST(SheetTableLine, PadsTextLeftAndFiguresRightByScalarValues) {
  // Each width applies to one column, and cells are separated by two blanks. Text columns are
  // padded on the right, figure columns on the left.
  const SheetWidths widths = {3, 12, 6, 4, 6, 6, 5, 4};
  // Seven characters in a 12-wide column: five blanks, then the two-blank gap.
  EXPECT_EQ(sheet_table_line(widths, {"7", "Seventh", "Ünïcø", "X", "3:07", "-14.00", "-1.00", "5.0"}),
            "  7  Seventh       Ünïcø   X       3:07  -14.00  -1.00   5.0");
  // A cell wider than its column is never cut; a blank last cell leaves no trailing blanks.
  EXPECT_EQ(sheet_table_line({1, 1, 1, 1, 1, 1, 1, 1}, {"12", "long", "a", "b", "c", "d", "e", ""}),
            "12  long  a  b  c  d  e");
}

}  // namespace
}  // namespace morva

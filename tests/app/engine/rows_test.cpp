/*
 * Checks how export rows, each a sample rate paired with a bit-depth index, become short words,
 * readable labels and delivery file names. It also checks how rows are skipped when they would
 * need a higher rate than the source. Further tests cover the notes about 24-bit files made from
 * shallower sources, the exact parsing of row and container words, and the check that an export
 * choice writes something. Delivery names and skipped-row notes are produced both from loose
 * arguments and from a delivery object, here FakeDelivery.
 */
#include "app/engine/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

namespace morva {
namespace {

TEST(RowNames, WordsAndLabels) {
  // The three default rows come in a fixed order, from 16-bit 44.1 kHz up to 24-bit 48 kHz. Depth
  // index 0 reads as 16-bit and index 1 as 24-bit.
  const std::vector<Row> rows = default_rows();
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"16-44.1", "16-bit / 44.1 kHz"}, {"24-44.1", "24-bit / 44.1 kHz"}, {"24-48", "24-bit / 48 kHz"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(row_word(rows[i]), expected[i].first);
    EXPECT_EQ(row_label(rows[i]), expected[i].second);
  }
  // Rates outside the defaults still name themselves: 88200 Hz gives 88.2 in both the word and the
  // label.
  EXPECT_EQ(row_word(Row{88200.0, 1}), "24-88.2");
  EXPECT_EQ(row_label(Row{88200.0, 1}), "24-bit / 88.2 kHz");
  EXPECT_EQ(row_word(Row{22050.0, 0}), "16-22.1");  // 22.05 is stored just above 22.05
  EXPECT_EQ(row_label(Row{22050.0, 0}), "16-bit / 22.1 kHz");
  // Within a billionth of a kilohertz the label rounds, the word does not.
  EXPECT_EQ(row_word(Row{48000.0000001, 1}), "24-48.0");
  EXPECT_EQ(row_label(Row{48000.0000001, 1}), "24-bit / 48 kHz");
}

TEST(RowNames, ContainersAndFileNames) {
  EXPECT_EQ(container_label(Container::Aiff), "AIFF");
  EXPECT_EQ(container_extension(Container::Flac), "flac");
  // The file name is the stem, a blank, the row word, a dot and the lowercase extension.
  EXPECT_EQ(delivery_file_name("Song master", Row{44100.0, 1}, Container::Wav), "Song master 24-44.1.wav");
}

TEST(RateRaise, OnlyForRowsAboveTheSource) {
  // A note appears only for a row whose rate is above the source rate; an equal rate or a NaN
  // source rate gives none.
  EXPECT_EQ(rate_raise_note(Row{44100.0, 1}, 44100.0), std::nullopt);
  EXPECT_EQ(rate_raise_note(Row{48000.0, 1}, 44100.0),
            "the source is 44.1 kHz, and the export does not raise the sample rate");
  EXPECT_EQ(rate_raise_note(Row{48000.0, 1}, std::nan("")), std::nullopt);

  const std::vector<Row> rows = default_rows();
  // With the MP3 flag off and a 44.1 kHz source, only the 48 kHz default row is skipped. Its note
  // is the row label, a colon, then the rate note.
  const std::vector<std::string> notes = skipped_row_notes(rows, false, 44100.0);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "24-bit / 48 kHz: the source is 44.1 kHz, and the export does not raise the sample rate"}));
}

TEST(DeliveryNames, FromA32kHzSourceNothingIsMade) {
  const std::vector<Row> rows = default_rows();
  const std::vector<Container> containers = {Container::Wav, Container::Flac};
  // A 32 kHz source is below every default row, so no file is named and all three rows are
  // skipped. A fourth note covers the MP3, which is made from the 44.1 kHz file.
  EXPECT_TRUE(delivery_file_names("Song", rows, containers, true, 32000.0).empty());
  const std::vector<std::string> notes = skipped_row_notes(rows, true, 32000.0);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0], "16-bit / 44.1 kHz: the source is 32 kHz, and the export does not raise the sample rate");
  EXPECT_EQ(
      notes[3],
      "MP3 320 (made from the 44.1 kHz file): the source is 32 kHz, and the export does not raise the sample rate");
}

// Carries the stem, rows, containers and MP3 flag that the delivery overloads below take their
// input from.
struct FakeDelivery {
  std::string stem;
  std::vector<Row> rows;
  std::vector<Container> containers;
  bool mp3 = false;
};

TEST(DeliveryNames, InOrderOnceEach) {
  const FakeDelivery delivery{
      "Song", {Row{44100.0, 0}, Row{48000.0, 1}, Row{44100.0, 0}}, {Container::Wav, Container::Aiff}, true};
  EXPECT_EQ(delivery_file_names(delivery, 48000.0),
            (std::vector<std::string>{"Song 16-44.1.wav", "Song 16-44.1.aiff", "Song 24-48.wav", "Song 24-48.aiff",
                                      "Song.mp3"}));
  EXPECT_EQ(delivery_file_names(delivery, 44100.0),
            (std::vector<std::string>{"Song 16-44.1.wav", "Song 16-44.1.aiff", "Song.mp3"}));
  // The 44.1 kHz source skips only the 48 kHz row; the repeated row adds no note and the MP3 is
  // not skipped.
  EXPECT_EQ(skipped_row_notes(delivery, 44100.0).size(), 1u);
}

TEST(DepthNotes, ArticleAndDuplicates) {
  // The third warning repeats the first and is dropped. The article follows how the depth is
  // spoken: 8, 11 and 18 take "an", 16 takes "a".
  const std::vector<DepthWarning> warnings = {{"w", 44100.0, 1, 8}, {"w", 48000.0, 1, 16}, {"w", 44100.0, 1, 8}};
  EXPECT_EQ(depth_notes(warnings),
            (std::vector<std::string>{
                "24-bit from an 8-bit source: written as 24-bit as you asked (some distributors require it), but it "
                "holds no more detail than the 8-bit original.",
                "24-bit from a 16-bit source: written as 24-bit as you asked (some distributors require it), but it "
                "holds no more detail than the 16-bit original."}));
  const std::vector<DepthWarning> eighteen = {{"w", 44100.0, 1, 18}, {"w", 44100.0, 1, 11}};
  const auto notes = depth_notes(eighteen);
  EXPECT_EQ(notes[0].substr(0, 25), "24-bit from an 18-bit sou");
  EXPECT_EQ(notes[1].substr(0, 25), "24-bit from an 11-bit sou");
}

TEST(DepthNotes, GroupedByTextNamingTheirRows) {
  // Warnings sharing a text become one note that lists every row label in the order first seen.
  // The notes keep the order in which each text first appeared.
  const std::vector<DepthWarning> warnings = {
      {"A", 44100.0, 1, 16}, {"B", 44100.0, 0, 8}, {"A", 48000.0, 1, 16}, {"A", 96000.0, 1, 16}};
  EXPECT_EQ(
      group_depth_notes(warnings),
      (std::vector<std::string>{"24-bit / 44.1 kHz, 24-bit / 48 kHz, 24-bit / 96 kHz: A", "16-bit / 44.1 kHz: B"}));
}

TEST(RowWords, ParsedExactly) {
  // Each default row word parses back to the same rate and depth.
  for (const Row& row : default_rows()) {
    const auto parsed = parse_row(row_word(row));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->rate, row.rate);
    EXPECT_EQ(parsed->depth, row.depth);
  }
  // Parsing is exact: no trimming, and no other spellings such as 24-48.0 or a comma. 16-48 is
  // refused although both its parts look valid. The error quotes the word as given.
  for (const char* word : {"", "32-96", "24-44.1 ", " 24-48", "24-48.0", "16-48", "24-44,1"}) {
    EXPECT_EQ(parse_row(word).error(), fmt::format("unknown row `{}`", word)) << word;
  }
  EXPECT_EQ(parse_container("wav").value(), Container::Wav);
  EXPECT_EQ(parse_container("aiff").value(), Container::Aiff);
  EXPECT_EQ(parse_container("flac").value(), Container::Flac);
  // Container words are lowercase only, "aif" is not accepted, and "mp3" is not a container.
  for (const char* word : {"", "WAV", "aif", "mp3", "flac "}) {
    EXPECT_EQ(parse_container(word).error(), fmt::format("unknown container `{}`", word)) << word;
  }
}

TEST(ExportChoice, SomethingToWrite) {
  const std::string nothing = "nothing to write: choose at least one bit depth and one file type, or MP3 320";
  // The arguments are two counts and the MP3 flag. Something is written when both counts are
  // nonzero or when the MP3 is asked for; one nonzero count alone is refused.
  EXPECT_TRUE(check_export_choice(1, 1, false).has_value());
  EXPECT_TRUE(check_export_choice(0, 0, true).has_value());
  EXPECT_TRUE(check_export_choice(2, 0, true).has_value());
  EXPECT_EQ(check_export_choice(1, 0, false).error(), nothing);
  EXPECT_EQ(check_export_choice(0, 3, false).error(), nothing);
  EXPECT_EQ(check_export_choice(0, 0, false).error(), nothing);
}

}  // namespace
}  // namespace morva

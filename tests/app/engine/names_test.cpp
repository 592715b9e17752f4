/*
 * Tests the helpers that turn titles into file names, each fed a table of inputs with the expected
 * output. clean_title removes production phrases, and master_file_stem adds the word master.
 * sanitise_stem repairs a stem until check_file_name accepts it. strip_track_number and
 * suggest_titles remove leading track numbers. A seeded generator tests sanitise_stem more
 * broadly: it mixes fragments that each need repair and checks that the result passes every
 * lower-level check (is_reserved_name, replace_illegal_chars, trim_white_space, check_file_name)
 * and that a second pass leaves it unchanged.
 */
#include "app/engine/names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/engine/text.hpp"

namespace morva {
namespace {

// One row of a table for the functions that take and return a single string.
struct TextCase {
  std::string in;
  std::string out;
};

TEST(CleanTitle, DropsProductionPhrasesAsWholeWords) {
  // A phrase is removed only as a whole word, with a letter or digit on neither side. If nothing
  // is left, the result is "master", as for "Premaster", blank or empty input. Leftover dashes,
  // underscores and white space are trimmed from both ends.
  const TextCase cases[] = {
      {"Song (premaster)", "Song"},
      {"Song [Unmastered Copy]", "Song"},
      {"Song - UNMASTERED COPY", "Song"},
      {"Song_premaster", "Song"},  // '_' is not a letter or digit
      {"premastered mix", "premastered mix"},
      {"Remastered", "Remastered"},
      {"Premaster", "master"},
      {"   ", "master"},
      {"", "master"},
      {"My SONG premaster", "My SONG"},
      {"A  -  - B", "A - B"},  // the first round halves the blanks, the second joins " - -"
      {"Song (pre-master copy)", "Song"},
      {"Song un-mastered", "Song"},
      {"Song 2premaster", "Song 2premaster"},  // a digit before the phrase
      {"Song premaster2", "Song premaster2"},  // a digit after it
      {"\xC3\xA9premaster", "\xC3\xA9"},       // a non-ASCII letter is not an ASCII letter
      {"__Song--", "Song"},
      {"\xC2\xA0Song\xE3\x80\x80", "Song"},  // no-break and ideographic spaces are white space
      {"- \xC2\xA0 Song -", "Song"},         // the blanks and dashes go first, then white space once more
  };
  // Streaming the input names the failing row, since the table is checked in a single loop.
  for (const TextCase& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.in;
}

TEST(MasterFileStem, EndsInTheWordMaster) {
  // " master" is added unless the stem already ends in the word master, in any case; "masters" is
  // a different word, so it gets one. The ':' in "a:b" becomes '-'. "con master" needs no
  // reserved-name repair, because the whole part before the dot is compared.
  const TextCase cases[] = {
      {"Song", "Song master"},        {"Song-Master", "Song-Master"},
      {"song MASTER", "song MASTER"}, {"Song masters", "Song masters master"},
      {"premaster", "master"},        {"Song_master", "Song_master"},
      {"a:b", "a-b master"},          {"con", "con master"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(master_file_stem(c.in), c.out) << c.in;
}

TEST(SanitiseStem, RepairsNamesThisProgramMakes) {
  // U+20AC takes three bytes in UTF-8, so a cut at 242 bytes has to fall between characters.
  const std::string three_byte = "\xE2\x82\xAC";  // U+20AC
  std::string hundred_three_byte;
  for (int i = 0; i < 100; ++i) hundred_three_byte += three_byte;
  std::string eighty_three_byte;
  // 80 characters are 240 bytes; an 81st would end at byte 243.
  for (int i = 0; i < 80; ++i) eighty_three_byte += three_byte;
  // A reserved part before the first dot gets a '_' ("Aux.mix" becomes "Aux_.mix"). Trailing dots
  // are trimmed, and an empty result becomes "master". '/' and '\\' become '-', so "a/../b" keeps
  // its dots but loses its separators.
  const TextCase cases[] = {
      {"a:b?c", "a-b-c"},
      {std::string(300, 'x'), std::string(242, 'x')},
      {hundred_three_byte, eighty_three_byte},  // 240 bytes: the 81st character would pass 242
      {"con", "con_"},
      {"Aux.mix", "Aux_.mix"},
      {"song...", "song"},
      {"...", "master"},
      {"..", "master"},
      {".", "master"},
      {"", "master"},
      {"a/../b", "a-..-b"},
      {"\\\\server", "--server"},
      {"a\tb\x7F"
       "c\xC2\x85",
       "abc"},                                   // controls, C1 included, are dropped
      {"\xE2\x80\x8BSong\xEF\xBB\xBF", "Song"},  // zero-width space and byte-order mark
      {"\xE3\x80\x80Song. \xC2\xA0", "Song"},    // Unicode white space trimmed as text
      {"NUL. .", "NUL_"},                        // the reserved part shows once the dots are gone
      {"com1.tar.gz", "com1_.tar.gz"},
      {"CON1", "CON1"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(sanitise_stem(c.in), c.out) << c.in;
}

TEST(SanitiseStem, ReservedNameCutToTheLimitStaysWithinIt) {
  // "con." and 238 letters is 242 bytes: the '_' would make 243, so the last letter goes first.
  const std::string cut = sanitise_stem("con." + std::string(300, 'a'));
  // 237 letters plus "con_." make 242 bytes, exactly kMaxStemBytes.
  EXPECT_EQ(cut, "con_." + std::string(237, 'a'));
  EXPECT_EQ(cut.size(), kMaxStemBytes);

  // A multi-byte last character goes whole.
  const std::string two_byte = "\xC3\xA9";
  // Adding '_' would make 243 bytes, so the two-byte é goes whole, leaving 241 bytes.
  const std::string wide = sanitise_stem("aux." + std::string(236, 'a') + two_byte);  // 242 bytes
  EXPECT_EQ(wide, "aux_." + std::string(236, 'a'));
  EXPECT_EQ(wide.size(), kMaxStemBytes - 1);

  // The white space or dot the dropped character leaves at the end is trimmed as usual.
  const std::string trimmed = sanitise_stem("prn." + std::string(236, 'a') + " x");
  EXPECT_EQ(trimmed, "prn_." + std::string(236, 'a'));
  // The same sum with "lpt1." and 235 letters; here the dropped 'x' exposes a dot, which is
  // trimmed.
  const std::string dotted = sanitise_stem("lpt1." + std::string(235, 'a') + ".x");
  EXPECT_EQ(dotted, "lpt1_." + std::string(235, 'a'));

  // Just under the limit nothing is dropped.
  EXPECT_EQ(sanitise_stem("con." + std::string(237, 'a')), "con_." + std::string(237, 'a'));
}

// Each trim can expose another dot or space, so the repair repeats until a round changes nothing.
TEST(SanitiseStem, RepairsTheEndUntilNothingChanges) {
  // Three rounds would leave "..", "." and "a." here.
  const TextCase cases[] = {
      {".. . . .", "master"},  {". . . .", "master"}, {"a. . . .", "a"},
      {"con . . . .", "con_"}, {"a. .", "a"},  // settled within three rounds, as before
  };
  for (const TextCase& c : cases) EXPECT_EQ(sanitise_stem(c.in), c.out) << c.in;
  // clean_release_name goes through the same repeated repair.
  EXPECT_EQ(clean_release_name(".. . . ."), "master");
}

// Names built from the characters that need repair, in every mix a small generator gives.
TEST(SanitiseStem, AlwaysGivesAUsableStem) {
  // Each fragment needs a repair: reserved names, dots and spaces, one- to four-byte characters,
  // separators, a tab, a zero-width space, Unicode spaces, 60 letters to pass the byte limit and
  // 40 dots to trim.
  const std::vector<std::string> fragments = {"con",
                                              "Aux",
                                              "lpt1",
                                              ".",
                                              " ",
                                              "..",
                                              "a",
                                              "\xC3\xA9",
                                              "\xE2\x82\xAC",
                                              "/",
                                              ":",
                                              "\t",
                                              "\xE2\x80\x8B",
                                              "\xC2\xA0",
                                              "\xE3\x80\x80",
                                              "_",
                                              "-",
                                              std::string(60, 'x'),
                                              std::string(40, '.'),
                                              "\xF0\x9F\x8E\xB5"};
  // A fixed seed gives the same 5000 stems on every run, so a failure repeats.
  std::uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;  // Numerical Recipes' linear congruential generator
    // Dropping the low 8 bits discards the bits of a power-of-two-modulus generator that have the
    // shortest periods.
    return state >> 8;
  };
  for (int trial = 0; trial < 5000; ++trial) {
    std::string stem;
    // Between 0 and 11 fragments, so the empty stem is among the cases.
    const std::uint32_t count = next() % 12;
    for (std::uint32_t i = 0; i < count; ++i) stem += fragments[next() % fragments.size()];
    const std::string safe = sanitise_stem(stem);
    ASSERT_FALSE(safe.empty()) << stem;
    ASSERT_LE(safe.size(), kMaxStemBytes) << stem;
    ASSERT_FALSE(is_reserved_name(safe)) << stem;
    // An unchanged result means no forbidden or hidden character is left.
    ASSERT_EQ(replace_illegal_chars(safe), safe) << stem;
    ASSERT_NE(safe.back(), '.') << stem;
    ASSERT_EQ(trim_white_space(safe), safe) << stem;
    const auto checked = check_file_name(safe);
    // gtest streams the message only on failure, so error() is read only when there is no value.
    ASSERT_TRUE(checked.has_value()) << stem << ": " << checked.error();
    // The result must be a fixed point: repairing it again changes nothing.
    ASSERT_EQ(sanitise_stem(safe), safe) << stem;
  }
}

TEST(SanitiseStem, NeverStepsOutOfItsFolder) {
  // The string with an embedded NUL is built with an explicit length of 3; a plain literal would
  // stop at the NUL.
  for (const std::string& stem :
       std::vector<std::string>{"..", "../x", "/etc/passwd", "a\\..\\b", ". .", "x/", std::string("a\0b", 3)}) {
    const std::string safe = sanitise_stem(stem);
    EXPECT_EQ(safe.find('/'), std::string::npos) << stem;
    EXPECT_EQ(safe.find('\\'), std::string::npos) << stem;
    EXPECT_EQ(safe.find('\0'), std::string::npos) << stem;
    EXPECT_NE(safe, "..");
    EXPECT_NE(safe, ".");
    EXPECT_FALSE(safe.empty());
  }
}

TEST(SanitiseStem, AcceptedNamesPassUnchanged) {
  // These include a stem of exactly 242 bytes, "com0" (not reserved) and internal double spaces,
  // none of which the repair touches.
  for (const std::string& name : std::vector<std::string>{"Song master", "01 Intro.final", "\xC3\x89t\xC3\xA9", "com0",
                                                          std::string(242, 'k'), "a b  c"}) {
    ASSERT_TRUE(check_file_name(name).has_value()) << name;
    EXPECT_EQ(sanitise_stem(name), name);
  }
}

TEST(ReplaceIllegalChars, ReplacesForbiddenAndDropsHiddenCharacters) {
  // Each of the nine forbidden ASCII characters becomes one '-'.
  EXPECT_EQ(replace_illegal_chars("\"*/:<>?\\|"), "---------");
  // Control character U+001F and the format characters U+202E and U+2066 are dropped, not
  // replaced.
  EXPECT_EQ(replace_illegal_chars("a\x1F"
                                  "b\xE2\x80\xAE"
                                  "c\xE2\x81\xA6"
                                  "d"),
            "abcd");
  EXPECT_EQ(replace_illegal_chars("\xC2\xA0 x"), "\xC2\xA0 x");  // white space is not dropped here
}

TEST(IsReservedName, ComparesThePartBeforeTheFirstDot) {
  // Only the part before the first dot counts, in any case; of the numbered names, only COM and
  // LPT with digits 1 to 9 are reserved.
  for (const char* name : {"con.txt", "Lpt9", "nul", "PRN.a.b", "aux", "COM1"})
    EXPECT_TRUE(is_reserved_name(name)) << name;
  // "CON1", "COM0" and "LPT10" are not reserved names. ".con" has an empty first part, and "con "
  // keeps its space, so neither equals a reserved name.
  for (const char* name : {"CON1", "COM0", "LPT10", "console", "", ".con", "con "})
    EXPECT_FALSE(is_reserved_name(name)) << name;
}

TEST(FindInvisibleChar, FindsTheFirstOfTheNineteen) {
  EXPECT_EQ(find_invisible_char("ab"), std::nullopt);
  // U+2060 comes before U+200B in the text, so it is the one reported.
  EXPECT_EQ(find_invisible_char("a\xE2\x81\xA0"
                                "b\xE2\x80\x8B"),
            char32_t{0x2060});
  EXPECT_EQ(find_invisible_char("\xEF\xBB\xBF"), char32_t{0xFEFF});
  // The hair space U+200A and the unassigned U+2065 are outside the set.
  EXPECT_EQ(find_invisible_char("\xE2\x80\x8A\xE2\x81\xA5"), std::nullopt);  // hair space, U+2065 unassigned
}

TEST(CheckFileName, RefusesWithTheFirstFailingCheck) {
  struct Case {
    std::string name;
    std::string sentence;
  };
  // Names with two faults fix the order of the checks: `/` is reported before the dot ending of
  // "..", and `:` is reported before the earlier tab. White space at either end includes U+00A0
  // and U+3000. A 243-byte name is reported as 256, so the check adds 13 bytes for the longest
  // file written and compares with 255; that makes 242 the longest stem allowed.
  const Case cases[] = {
      {"", "the name is empty"},
      {" Song", "the name begins or ends with a space"},
      {"Song\xC2\xA0", "the name begins or ends with a space"},
      {"\xE3\x80\x80Song", "the name begins or ends with a space"},
      {"a/b", "`/` cannot be in a file name"},
      {"..", "a name cannot end with a dot"},
      {"a\tb:c", "`:` cannot be in a file name"},  // every forbidden character before any control character
      {"a\tb", "a control character (U+0009) cannot be in a file name"},
      {"a\xC2\x9F"
       "b",
       "a control character (U+009F) cannot be in a file name"},
      {std::string("a\0b", 3), "a control character (U+0000) cannot be in a file name"},
      {"Song.", "a name cannot end with a dot"},
      {"Song\xE2\x80\x8B",
       "an invisible character (U+200B) cannot be in a file name: the name you read would not be the name on disk"},
      {"\xEF\xBB\xBFSong",
       "an invisible character (U+FEFF) cannot be in a file name: the name you read would not be the name on disk"},
      {"nul.wav", "`nul` is a name Windows reserves"},
      {"Com7", "`Com7` is a name Windows reserves"},
      {std::string(243, 'a'), "too long: the longest file this writes would be 256 bytes, the limit is 255"},
  };
  for (const Case& c : cases) {
    const auto checked = check_file_name(c.name);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.sentence) << c.name;
  }
}

TEST(CheckFileName, AcceptsUsableNames) {
  for (const std::string& name :
       std::vector<std::string>{std::string(242, 'a'), "Song master", "\xC3\xA9t\xC3\xA9", "a.b", "con1"})
    EXPECT_TRUE(check_file_name(name).has_value()) << name;
}

TEST(CleanReleaseName, IsTheSanitisedCleanTitle) {
  // clean_title runs first and sanitise_stem after it. "unmastered" cleans to nothing and becomes
  // "master", and '/' and ':' each become '-'.
  EXPECT_EQ(clean_release_name("Album (premaster)"), "Album");
  EXPECT_EQ(clean_release_name("AC/DC: Live"), "AC-DC- Live");
  EXPECT_EQ(clean_release_name("con"), "con_");
  EXPECT_EQ(clean_release_name("unmastered"), "master");
}

TEST(StripTrackNumber, NeedsOneOrTwoDigitsAndASeparator) {
  struct Case {
    std::string title;
    std::optional<std::string> rest;
  };
  // One or two digits, then one or more separators (space, '.', '-', '_', en dash), then some
  // remaining text. Three digits, no separator, nothing after, or an em dash give nullopt.
  const Case cases[] = {
      {"01 - Intro", "Intro"},
      {"02. Song", "Song"},
      {"1 \xE2\x80\x93 Song", "Song"},  // en dash
      {"7_Song", "Song"},
      {"12 -- 3 x", "3 x"},
      {"123 Song", std::nullopt},
      {"7Song", std::nullopt},
      {"07 - ", std::nullopt},
      {"07", std::nullopt},
      {"Song", std::nullopt},
      {"", std::nullopt},
      {"1\xE2\x80\x94Song", std::nullopt},  // an em dash is not a separator
  };
  for (const Case& c : cases) EXPECT_EQ(strip_track_number(c.title), c.rest) << c.title;
}

TEST(SuggestTitles, StripsNumbersOnlyWhenEveryTitleHasOne) {
  using Titles = std::vector<std::string>;
  struct Case {
    Titles in;
    Titles out;
  };
  // Numbers go only if every title has one; one unnumbered or three-digit title keeps the whole
  // list as it is. A lone numbered title is also left unchanged.
  const Case cases[] = {
      {{"01 - Intro", "02. Song"}, {"Intro", "Song"}},
      {{"01 Intro", "Song"}, {"01 Intro", "Song"}},
      {{"01 Intro"}, {"01 Intro"}},
      {{}, {}},
      {{"1 \xE2\x80\x93 Song", "2 Other", "03_Last"}, {"Song", "Other", "Last"}},
      {{"01 A", "02 B", "123 C"}, {"01 A", "02 B", "123 C"}},
  };
  for (const Case& c : cases) EXPECT_EQ(suggest_titles(c.in), c.out);
}

}  // namespace
}  // namespace morva

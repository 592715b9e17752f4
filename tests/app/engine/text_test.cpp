/*
 * Checks the UTF-8 helpers on byte strings: decoding one scalar with its byte length and malformed
 * flag, then replacement, validity, trimming and counting, all of which depend on how ill-formed
 * bytes are split.
 */
#include "app/engine/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva {
namespace {

TEST(Utf8Text, DecodesScalarsAndReplacesMalformedBytes) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x80\x93", U'\u2013', 3},
      {"\xF0\x9F\x8E\xB5", U'\U0001F3B5', 4},
      {"\xC0\xAF", 0xFFFD, 1},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xE2\x80", 0xFFFD, 2},          // cut short: one ill-formed sequence
      {"\x80", 0xFFFD, 1},              // stray continuation
      {"\xF5\x80\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    const Utf8Scalar scalar = decode_scalar(c.text, 0);
    EXPECT_EQ(scalar.value, c.value) << c.text;
    EXPECT_EQ(scalar.length, c.length) << c.text;
    // No case holds a genuine U+FFFD, so the flag is expected exactly for the replaced cases.
    EXPECT_EQ(scalar.malformed, c.value == 0xFFFD) << c.text;
  }
}

TEST(Utf8Text, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  // The cut-short prefix decodes as one sequence of length 2, as in the table above, so it gives
  // one replacement; the surrogate decodes one byte at a time, so it gives three.
  EXPECT_EQ(with_replacements("a\xE2\x80z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(with_replacements("\xF0\x9F\x8E"), "\xEF\xBF\xBD");
  EXPECT_EQ(with_replacements("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(with_replacements("\xEF\xBF\xBD ok"), "\xEF\xBF\xBD ok");                    // a real U+FFFD stays
}

TEST(Utf8Text, ValidityIsEveryByteInAWellFormedSequence) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Caf\xC3\xA9 \xF0\x9F\x8E\xB5"));
  EXPECT_FALSE(is_valid_utf8("Caf\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  // The literal is split so that b is not read as one more hex digit of the escape.
  EXPECT_FALSE(
      is_valid_utf8("a\xFF"
                    "b"));
}

TEST(Utf8Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\xC2\xA0Song\xE3\x80\x80\n"), "Song");  // no-break and ideographic spaces
  EXPECT_EQ(trim_white_space("\xE2\x80\x8BSong\xE2\x80\x8B"), "\xE2\x80\x8BSong\xE2\x80\x8B");  // zero width: not space
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8\xC2\x85"), "");
  EXPECT_TRUE(is_blank(" \xE2\x80\x83 "));
  EXPECT_FALSE(is_blank("\xC3\xA9"));
}

TEST(Utf8Text, CountsScalarValuesNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  // Fourteen bytes make 8 scalars: three letters, two spaces, and one sequence each of two, three
  // and four bytes.
  EXPECT_EQ(scalar_count("Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5"), 8u);
  // Ill-formed bytes still count, so two stray bytes give 2.
  EXPECT_EQ(scalar_count("\xFF\xFE"), 2u);
}

}  // namespace
}  // namespace morva

/*
 * Checks the exact JSON text a JsonWriter builds from a sequence of calls. Objects and arrays nest
 * through begin and end pairs, each value in an object follows a key call, and str() returns the
 * compact text written so far. Every test compares whole strings, so separators, order and spacing
 * are all pinned. One test passes the numbers to a Python process to show they read back to the
 * same doubles.
 */
#include "app/state/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/oracle.hpp"

namespace morva {
namespace {

// Keys come out in call order, not sorted, so "b" comes before "a". NaN, negative infinity and an
// empty optional each become null, -14.0 is written with no decimal part, and the largest uint64
// is written in full.
TEST(JsonWriter, WritesCompactObjectsInKeyOrderWithNullForAbsentAndNonFinite) {
  JsonWriter json;
  json.begin_object();
  json.key("b");
  json.boolean(true);
  json.key("a");
  json.number(std::numeric_limits<double>::quiet_NaN());
  json.key("inf");
  json.number(-std::numeric_limits<double>::infinity());
  json.key("opt");
  json.optional_number(std::optional<double>());
  json.key("pair");
  json.numbers(std::vector<double>{0.1, -14.0});
  json.key("n");
  json.integer(std::uint64_t{18446744073709551615u});
  json.key("neg");
  json.signed_integer(-3);
  json.key("empty");
  json.begin_array();
  json.end_array();
  json.key("nested");
  json.begin_object();
  json.key("x");
  json.optional_text(std::optional<std::string>());
  json.end_object();
  json.end_object();
  EXPECT_EQ(json.str(),
            R"({"b":true,"a":null,"inf":null,"opt":null,"pair":[0.1,-14],"n":18446744073709551615,"neg":-3,)"
            R"("empty":[],"nested":{"x":null}})");
}

TEST(JsonWriter, NumbersReadBackToTheSameValue) {
  // Each value needs care to write exactly: 1/3 and -14.000000000000002 need all their digits,
  // 5e-324 is the smallest subnormal and 1e300 is near the top of the range.
  const std::vector<double> values = {0.1, 1.0 / 3.0, -0.0, 1e300, 5e-324, 44100.0, -14.000000000000002};
  JsonWriter json;
  json.numbers(values);
  // Python's json module reads the array from argv and prints repr of each value, which is the
  // shortest text that reads back as the same double; parse_numbers then reads those lines.
  const auto result =
      test::run_python("import json,sys\nfor v in json.loads(sys.argv[1]): print(repr(float(v)))", {json.str()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::vector<double> read = test::parse_numbers(result.output);
  ASSERT_EQ(read.size(), values.size());
  // Exact equality rather than a tolerance, so any rounding in the writer fails here.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(read[i], values[i]) << json.str();
}

TEST(JsonWriter, TextIsEscapedAndAlwaysValidUtf8) {
  JsonWriter json;
  json.begin_array();
  json.text("a\"b\\c\n\t\x01");
  json.text("Caf\xC3\xA9 \xE2\x80\x94");
  // The 0xFF and the 0xC3 followed by a space are both invalid, and the expected text shows each
  // replaced by the same three-byte sequence while the ASCII around them is kept.
  json.text("bad \xFF\xC3 end");
  // bytes writes an array of decimal numbers, not a string, so 0 and 255 need no escaping; an
  // empty vector gives [].
  json.bytes(std::vector<unsigned char>{0, 9, 10, 99, 100, 255});
  json.bytes(std::vector<unsigned char>{});
  json.end_array();
  EXPECT_EQ(json.str(),
            "[\"a\\\"b\\\\c\\n\\t\\u0001\",\"Caf\xC3\xA9 \xE2\x80\x94\",\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\","
            "[0,9,10,99,100,255],[]]");
}

TEST(JsonWriter, EveryByteValueIsWrittenAsItsDecimalNumber) {
  std::vector<unsigned char> bytes;
  std::string expected = R"({"before":"x","cover":[)";
  // Two rounds put all 256 values into one array twice, 512 entries in all.
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) {
      // A comma goes before every entry but the first, as the writer separates array items.
      if (!bytes.empty()) expected += ',';
      bytes.push_back(static_cast<unsigned char>(b));
      expected += std::to_string(b);
    }
  }
  expected += R"(],"after":1})";
  JsonWriter json;
  json.begin_object();
  json.key("before");
  json.text("x");
  json.key("cover");
  json.bytes(bytes);
  // A key after the long byte array checks that the writer separates it correctly from the next
  // member.
  json.key("after");
  json.integer(1);
  json.end_object();
  EXPECT_EQ(json.str(), expected);
}

}  // namespace
}  // namespace morva

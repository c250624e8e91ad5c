// asDate, dateAdd, dateDiff, asBool and asNumber, end to end on a fresh
// store, and the text readers beneath them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/query/text_numbers.h"
#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

// Checks the text readers by direct calls, then the steps by whole scripts whose JSON answers are
// compared as text. Dates are milliseconds since 1970-01-01 UTC, so the expected values are plain
// integers. The direct tests look at the returned result, while the script tests see a failure as
// an ERROR string in the answer. JSON prints an int and a long alike, so the last test asks for
// the kinds instead.
struct Case {
  std::string_view script;
  std::string_view json;
};

// Milliseconds in a day, 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;
// 2024-02-29 and 2023-03-03, in days since 1970-01-01.
constexpr std::int64_t kLeapDay = 19782;
constexpr std::int64_t kMarch3rd2023 = 19419;

TEST(DateSteps, ParseIsoDate) {
  struct DateCase {
    std::string_view text;
    std::int64_t millis;
  };
  // A text without a zone reads the same as one ending in Z, and noon adds 43'200'000. Fraction
  // digits past the third are cut, so .123456 gives 123, and .5 counts as 500. Days up to 31 pass
  // for a short month and roll over: 2023-02-31 is three days after February 28, which is March 3.
  constexpr DateCase kAccepted[] = {
      {"1970-01-01", 0},
      {"2024-02-29", kLeapDay * kDay},
      {"2024-02-29T12:00:00Z", kLeapDay * kDay + 43'200'000},
      {"2024-02-29 12:00:00", kLeapDay * kDay + 43'200'000},
      {"2024-02-29T12:00:00", kLeapDay * kDay + 43'200'000},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00.123456Z", 123},
      {"1970-01-01T00:00:00.", 0},
      {"1970-01-01T00:00:00.25", 250},
      {"1970-01-01T00:00:00Zabc", 0},
      {"1970-01-01T00:00:00z", 0},
      {"2023-02-31", kMarch3rd2023 * kDay},
      {"1970-01-01T00:00:60Z", 60'000},
      {"1969-12-31", -kDay},
  };
  for (const DateCase& c : kAccepted) {
    auto parsed = parseIsoDate(c.text);
    // The value is read on the next line, so a refused text has to stop the test here.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.millis) << c.text;
  }
  // The limits sit right beside accepted forms: second 60 passes but 61 does not, and text after Z
  // is ignored while a trailing space without Z is refused.
  constexpr std::string_view kRefused[] = {
      "2024-01-01T00:00:00+02:00", "2024-13-01", "2024-00-10", "2024-01-32", "2024-01-0",  "2024/01/01",
      "2024-01-01X00:00:00",       "2024-01-01T24:00:00",       "2024-01-01T00:60:00",      "2024-01-01T00:00:61",
      "2024-01-01T00:00",          "2024-01-01T00:00:00.5+01", "2024-01-01T00:00:00 ",    "",
      "abcd-01-01",                "2024-01-01T0a:00:00",
  };
  for (std::string_view text : kRefused) {
    auto parsed = parseIsoDate(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), Error::InvalidDateFormat) << text;
  }
}

TEST(DateSteps, ReadNumbers) {
  EXPECT_EQ(readDecimalInteger("1_000"), 1000);
  EXPECT_EQ(readDecimalInteger("-1__0"), -10);
  EXPECT_EQ(readDecimalInteger("+7"), 7);
  // The lowest 64-bit value has no positive counterpart, so the same digits without the minus sign
  // are refused below.
  EXPECT_EQ(readDecimalInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (std::string_view refused : {"_1", "1_", "9223372036854775808", "", "-", " 1", "1 ", "0x10", "1.0"}) {
    EXPECT_FALSE(readDecimalInteger(refused)) << refused;
  }
  EXPECT_EQ(readFloatingNumber("4.2"), 4.2);
  EXPECT_EQ(readFloatingNumber("-1e3"), -1000.0);
  EXPECT_EQ(readFloatingNumber("0x1p4"), 16.0);
  EXPECT_EQ(readFloatingNumber("-INF"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(readFloatingNumber("Infinity"), std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*readFloatingNumber("NaN")));
  // One past the largest 64-bit integer, yet exact as a double because it is a power of two.
  EXPECT_EQ(readFloatingNumber("9223372036854775808"), 9223372036854775808.0);
  // 1e999 is beyond the range of a double and is refused, although a written infinity is accepted.
  for (std::string_view refused : {"", "+", "--1", " 42", "4.2x", "0x", "1e999", "+-1"}) {
    EXPECT_FALSE(readFloatingNumber(refused)) << refused;
  }
}

TEST(DateSteps, ValueCases) {
  // Overflow is reported for the sum and also for the unit product, as with 9223372036854775807
  // days. In the chained dateDiff, 2 minus the largest value is -9223372036854775805, which still
  // fits; the second subtraction falls below the lowest value and fails.
  constexpr Case kCases[] = {
      {"g.inject(1000).asDate()", "[1000]"},
      {"g.inject(1000.9).asDate()", "[1000]"},
      {"g.inject('1970-01-02').asDate()", "[86400000]"},
      {"g.inject(true).asDate()", R"(["ERROR:AsDateUnsupportedInput"])"},
      {"g.inject('2024-01-01T00:00:00+02:00').asDate()", R"(["ERROR:InvalidDateFormat"])"},
      {"g.inject(1e300).asDate()", R"(["ERROR:AsDateUnsupportedInput"])"},
      {"g.inject(0).dateAdd('day', 1)", "[86400000]"},
      {"g.inject(5000).dateAdd('second', 2)", "[7000]"},
      {"g.inject(0).dateAdd('week', 1)", R"(["ERROR:UnsupportedDateUnit"])"},
      {"g.inject(0).dateAdd('Day', 1)", R"(["ERROR:UnsupportedDateUnit"])"},
      {"g.inject(0).dateAdd('', 1)", R"(["ERROR:UnsupportedDateUnit"])"},
      {"g.inject('x').dateAdd('day', 1)", R"(["ERROR:InvalidType"])"},
      {"g.inject(0).dateAdd('day')", R"(["ERROR:InvalidType"])"},
      {"g.inject(0).dateAdd('day', 1.5)", R"(["ERROR:InvalidType"])"},
      {"g.inject(0).dateAdd()", R"(["ERROR:InvalidType"])"},
      {"g.inject(9223372036854775807).dateAdd('day', 1)", R"(["ERROR:Overflow"])"},
      {"g.inject(0).dateAdd('day', 9223372036854775807)", R"(["ERROR:Overflow"])"},
      {"g.inject(5000).dateDiff(2000)", "[3000]"},
      {"g.inject(5000).dateDiff(__.none())", R"(["ERROR:InvalidType"])"},
      {"g.inject(5000).dateDiff(__.asString())", R"(["ERROR:InvalidType"])"},
      {"g.inject(5000).dateDiff(__.identity())", "[0]"},
      {"g.inject(5000).dateDiff()", R"(["ERROR:InvalidType"])"},
      {"g.inject('x').dateDiff(1)", R"(["ERROR:InvalidType"])"},
      {"g.inject(2).dateDiff(9223372036854775807).dateDiff(9223372036854775807)", R"(["ERROR:Overflow"])"},
      {"g.inject('TRUE').asBool()", "[true]"},
      {"g.inject('1').asBool()", "[false]"},
      {"g.inject('yes').asBool()", "[false]"},
      {"g.inject(0).asBool()", "[false]"},
      {"g.inject(0.0).asBool()", "[false]"},
      {"g.inject(2).asBool()", "[true]"},
      {"g.inject([1]).asBool()", R"(["ERROR:InvalidType"])"},
      {"g.inject('42').asNumber()", "[42]"},
      {"g.inject('4.2').asNumber()", "[4.2]"},
      {"g.inject('1_000').asNumber()", "[1000]"},
      {"g.inject(' 42').asNumber()", R"(["ERROR:InvalidType"])"},
      {"g.inject(true).asNumber()", "[1]"},
      {"g.inject(7).asNumber()", "[7]"},
      {"g.inject([1]).asNumber()", R"(["ERROR:InvalidType"])"},
  };
  GremlinRunner gremlin;
  for (const Case& c : kCases) EXPECT_EQ(gremlin.run(c.script), c.json) << c.script;
}

// asNumber leaves an int as it is but makes a long of true and of '42'. Twenty nines do not fit 64
// bits, so that text falls through to a double.
TEST(DateSteps, KindsOfResults) {
  GremlinRunner gremlin;
  EXPECT_EQ(gremlin.kinds("g.inject(1000).asDate()"), "long");
  EXPECT_EQ(gremlin.kinds("g.inject('42').asNumber()"), "long");
  EXPECT_EQ(gremlin.kinds("g.inject(7).asNumber()"), "int");
  EXPECT_EQ(gremlin.kinds("g.inject(true).asNumber()"), "long");
  EXPECT_EQ(gremlin.kinds("g.inject('99999999999999999999').asNumber()"), "double");
}

}  // namespace
}  // namespace ostrel::test

/*
 * Pins how document JSON is read and written, comparing whole texts where it can, so that member
 * order, number form and escapes are checked together. Several tests read a text into a tree and
 * write it back with jsonText. A second route hands an object's top-level members to a callback
 * one at a time and reports repeated names instead of merging them. Read failures are told apart
 * by their error kind.
 */
#include "engine/documents/document_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel {
namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(DocumentJson, ReadErrorsByKind) {
  struct Case {
    std::string text;
    Error error;
  };
  // Text that stops while a value could still go on is an early end, even after tr or 12. A byte
  // that cannot continue the text is a syntax error: \xff, which UTF-8 never uses, the leading
  // zero in 01, or anything but blanks after the closing brace.
  const Case kCases[] = {
      {"", Error::UnexpectedEndOfInput},
      {"   ", Error::UnexpectedEndOfInput},
      {"{", Error::UnexpectedEndOfInput},
      {R"({"a":"unclosed)", Error::UnexpectedEndOfInput},
      {R"({"a":tr)", Error::UnexpectedEndOfInput},
      {R"({"a":12)", Error::UnexpectedEndOfInput},
      {"x", Error::SyntaxError},
      {"{} x", Error::SyntaxError},
      {"{}}", Error::SyntaxError},
      {R"({"a":1,})", Error::SyntaxError},
      {"{\"a\":\"\xff\"}", Error::SyntaxError},
      {"[01]", Error::SyntaxError},
  };
  for (const auto& c : kCases) {
    auto read = readJson(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(DocumentJson, KeepsMemberOrderAndLastValueOfARepeatedMember) {
  auto read = readJson(R"( {"b":1,"a":{"z":true,"y":null},"b":2} )");
  ASSERT_TRUE(read);
  EXPECT_EQ(jsonText(*read), R"({"b":2,"a":{"z":true,"y":null}})");
}

// Wide objects are indexed by name while they are read: a repeated name
// still replaces its first value in place, at any width and depth.
TEST(DocumentJson, WideObjectsKeepOrderAndReplaceRepeatedMembers) {
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 3000; ++i) {
    text += fmt::format("\"m{}\":{},", i, i);
    // m5 and m2500 come again with -1 after this loop, so the expected text already shows -1 at
    // their first places.
    expected += fmt::format("\"m{}\":{},", i, i == 5 || i == 2500 ? -1 : i);
  }
  text += R"("m5":-1,"inner":{)";
  expected += R"("inner":{)";
  for (int i = 0; i < 40; ++i) text += fmt::format("\"k{}\":{},", i, i);
  for (int i = 0; i < 40; ++i) expected += fmt::format("\"k{}\":{}{}", i, i == 30 ? 0 : i, i == 39 ? "" : ",");
  text += R"("k30":0},"m2500":-1})";
  expected += "}}";
  auto read = readJson(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(jsonText(*read), expected);
  EXPECT_EQ(read->size(), 3001u);

  JsonMemberReader reader;
  std::vector<std::string> names;
  reader.member = [&](std::string& name, Json&& value, std::string_view) -> Result<void> {
    if (name == "inner") {
      EXPECT_EQ(value.size(), 40u);
    }
    names.push_back(name);
    return {};
  };
  reader.end = [] { return Result<void>{}; };
  // The callback gets 3000 first names, m5 again, inner, and m2500 again, 3003 in all, while the
  // tree above holds 3001. Only inner, handed over as a finished value, has its repeated k30
  // merged.
  ASSERT_TRUE(readJsonObjectMembers(text, reader));
  EXPECT_EQ(names.size(), 3003u);  // members are handed over as they come, repeats included
}

TEST(DocumentJson, IntegersAreSignedAndTooLargeOnesKeepTheirText) {
  // The values step across both ends of the signed 64-bit range: items 4 and 5 are the last that
  // fit, 6 to 8 lie beyond. Item 7 is 2 to the power 64, too large for an unsigned 64-bit type as
  // well.
  auto read = readJson("[0,-0,36,-5,9223372036854775807,-9223372036854775808,9223372036854775808,"
                       "18446744073709551616,-9223372036854775809,1.5,6e0]");
  ASSERT_TRUE(read);
  const Json& items = *read;
  EXPECT_EQ(jsonInteger(items[0]), 0);
  EXPECT_EQ(jsonInteger(items[1]), 0);
  EXPECT_EQ(jsonInteger(items[2]), 36);
  EXPECT_EQ(jsonInteger(items[3]), -5);
  EXPECT_EQ(jsonInteger(items[4]), INT64_MAX);
  EXPECT_EQ(jsonInteger(items[5]), INT64_MIN);
  for (std::size_t i : {6, 7, 8}) {
    EXPECT_TRUE(isBigInteger(items[i])) << i;
    EXPECT_FALSE(jsonInteger(items[i])) << i;
  }
  EXPECT_EQ(bigIntegerText(items[6]), "9223372036854775808");
  EXPECT_EQ(bigIntegerText(items[8]), "-9223372036854775809");
  // A fraction or an exponent makes a float even when the value is whole, as 6e0 is.
  EXPECT_TRUE(items[9].is_number_float());
  EXPECT_TRUE(items[10].is_number_float());
  // Written back, nothing of a big integer is lost.
  EXPECT_EQ(jsonText(items[7]), "18446744073709551616");
}

TEST(DocumentJson, NestingIsCappedWhileReading) {
  EXPECT_TRUE(readJson(nested(kMaxJsonDepth)));
  auto tooDeep = readJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error(), Error::NestingTooDeep);
  // Far deeper text ends the same way, without exhausting the stack.
  std::string deepObject;
  // No brace is closed here, so the depth error has to come while reading, before the early end is
  // reached.
  for (int i = 0; i < 100000; ++i) deepObject += R"({"a":)";
  EXPECT_EQ(readJson(deepObject).error(), Error::NestingTooDeep);
}

TEST(DocumentJson, WritesMinifiedText) {
  struct Case {
    Json value;
    std::string text;
  };
  // A whole double keeps its .0, so it reads back as a float. NaN and infinity have no JSON form
  // and become null. A string value that is not UTF-8 turns into an array of its byte values: 0xC3
  // is 195.
  const Case kCases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(std::int64_t{-7}), "-7"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(36.0), "36.0"},
      {Json(4.5), "4.5"},
      {Json(0.1), "0.1"},
      {Json(1e21), "1e+21"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json("say \"hi\"\\\n\t\b\f\r\x01"), R"("say \"hi\"\\\n\t\b\f\r\u0001")"},
      {Json("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
      {Json("\xC3"), "[195]"},
      {Json::array({1, "x", Json::array()}), R"([1,"x",[]])"},
      {makeBigInteger("-123456789012345678901234567890"), "-123456789012345678901234567890"},
  };
  for (const auto& c : kCases) EXPECT_EQ(jsonText(c.value), c.text);

  Json object = Json::object();
  object["z"] = 1;
  object["\xFF"] = 2;  // a name that is not UTF-8 stays a string
  object["a"] = Json::object();
  // U+FFFD, the bytes EF BF BD, replaces the bad byte; the array of bytes used for values could
  // not be a member name.
  EXPECT_EQ(jsonText(object), "{\"z\":1,\"\xEF\xBF\xBD\":2,\"a\":{}}");
}

TEST(DocumentJson, MembersAreHandedOverInTextOrder) {
  std::vector<std::string> seen;
  JsonMemberReader reader;
  // numberText is the number as it was written, so -0 stays visible though the value is 0. For
  // strings and arrays it is empty.
  reader.member = [&](std::string& name, Json&& value, std::string_view numberText) -> Result<void> {
    seen.push_back(name + "=" + jsonText(value) + "/" + std::string(numberText));
    return {};
  };
  bool ended = false;
  reader.end = [&]() -> Result<void> {
    ended = true;
    return {};
  };
  ASSERT_TRUE(readJsonObjectMembers(R"({"a":1,"b":[1,{"c":2}],"a":-0,"d":6.0,"e":"s"})", reader));
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1/1", R"(b=[1,{"c":2}]/)", "a=0/-0", "d=6.0/6.0", R"(e="s"/)"}));

  // The first error a member returns ends the read, before later syntax errors.
  reader.member = [](std::string&, Json&&, std::string_view) -> Result<void> { return fail(Error::DuplicateField); };
  EXPECT_EQ(readJsonObjectMembers(R"({"a":1, garbage)", reader).error(), Error::DuplicateField);
  // Valid JSON whose top level is not an object is refused as an unexpected token, not as a syntax
  // error.
  EXPECT_EQ(readJsonObjectMembers("[]", reader).error(), Error::UnexpectedToken);
  EXPECT_EQ(readJsonObjectMembers(R"("x")", reader).error(), Error::UnexpectedToken);
}

}  // namespace
}  // namespace ostrel

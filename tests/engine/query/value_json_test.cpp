/*
 * Compares the JSON text of values of many kinds with the exact text expected, so member order,
 * spacing and digits all count. Values come either from script literals run through the parser or
 * from the factory functions, and most tests turn them into text with the shared json helper. The
 * last two tests call writeValueJson directly, because they look at what it does to the caller's
 * string and at the error it returns.
 */
#include "engine/query/value_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "engine/query/symbolic_term.h"
#include "tests/engine/query/query_values.h"
#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

using test::json;
using test::literal;

// The inner quotes belong to the output: a value with no JSON form is written as a JSON string,
// which keeps the surrounding document well formed.
constexpr std::string_view kUnsupported = "\"(unsupported type)\"";

// Payloads come from the default resource, so no arena has to outlive them.
std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

Value text(std::string_view bytes) { return Value::makeString(bytes, heap()); }

// Map members keep the order of the script, so 'b' stays ahead of 'a'. 3000000000 is above the
// 32-bit maximum of 2147483647 and must still come out whole.
TEST(ValueJson, LiteralsFromScripts) {
  struct Case { std::string_view literal; std::string_view json; };
  constexpr Case kCases[] = {
      {"29", "29"},
      {"3000000000", "3000000000"},
      {"true", "true"},
      {"false", "false"},
      {"'marko'", R"("marko")"},
      {"''", R"("")"},
      {"[]", "[]"},
      {"[:]", "{}"},
      {"[1, 'a', [2.5]]", R"([1,"a",[2.5]])"},
      {"['b':1, 'a':2]", R"({"b":1,"a":2})"},
      {"[z:1, y:[x:[]]]", R"({"z":1,"y":{"x":[]}})"},
      {"'tab\there'", R"("tab\there")"},
      {"'back\\slash'", R"("back\\slash")"},
      {R"("say 'hi'")", R"("say 'hi'")"},
      {"'caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80'", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"gt(5)", kUnsupported},
      {"__.out('a')", kUnsupported},
  };
  for (const auto& c : kCases) EXPECT_EQ(json(literal(c.literal)), c.json) << c.literal;
}

TEST(ValueJson, Numbers) {
  struct Case { Value value; std::string_view json; };
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles are written in plain decimal without an exponent, so 1e21 becomes 22 digits and 1.5e-7
  // becomes 0.00000015. A whole double loses its fraction: 3.0 reads "3", the same as an int. JSON
  // has no number for NaN or the infinities, so these become strings.
  Case cases[] = {
      {Value::makeInt(-5), "-5"},
      {Value::makeInt(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
      {Value::makeLong(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::makeLong(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value::makeDouble(2.5), "2.5"},
      {Value::makeDouble(3.0), "3"},
      {Value::makeDouble(-0.5), "-0.5"},
      {Value::makeDouble(0.1), "0.1"},
      {Value::makeDouble(1e21), "1000000000000000000000"},
      {Value::makeDouble(1.5e-7), "0.00000015"},
      {Value::makeDouble(123456789.125), "123456789.125"},
      {Value::makeDouble(std::nan("")), R"("nan")"},
      {Value::makeDouble(inf), R"("inf")"},
      {Value::makeDouble(-inf), R"("-inf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.value), c.json) << c.json;

  // Shortest digits that read back to the same double, for the extremes.
  for (double d : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min(), 0.1 + 0.2}) {
    std::string written = json(Value::makeDouble(d));
    EXPECT_EQ(written.find('e'), std::string::npos) << written;
    // from_chars leaves its target alone when it cannot parse. Starting from 0 makes such a
    // failure visible, as none of the doubles tried is 0. The sum 0.1 + 0.2 is included because it
    // needs 17 significant digits, 0.30000000000000004, to differ from 0.3.
    double back = 0;
    std::from_chars(written.data(), written.data() + written.size(), back);
    EXPECT_EQ(back, d) << written;
  }
}

TEST(ValueJson, StringEscapesAreExactlyTheListedOnes) {
  struct Case { std::string bytes; std::string_view json; };
  const Case cases[] = {
      {"line\nbreak \"quoted\"", R"("line\nbreak \"quoted\"")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\\", R"("\\")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/<>", "\"\x7f/<>\""},
      {"\xC2\x80", "\"\xC2\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json(text(c.bytes)), c.json) << c.json;
}

// One bad byte changes the form of the whole string, so "a\xFF" becomes [97,255] and the valid "a"
// turns into a number too. No byte is lost, but a reader must expect an array where a string was
// stored.
TEST(ValueJson, StringsThatAreNotUtf8BecomeByteArrays) {
  struct Case { std::string bytes; std::string_view json; };
  const Case cases[] = {
      {"\xFF", "[255]"},
      {"a\xFF", "[97,255]"},
      {"\xC3", "[195]"},                      // cut-off sequence
      {"\xC0\xAF", "[192,175]"},              // overlong
      {"\xED\xA0\x80", "[237,160,128]"},      // surrogate
      {"\xF4\x90\x80\x80", "[244,144,128,128]"},  // past U+10FFFF
      {"\x80", "[128]"},                      // stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(json(text(c.bytes)), c.json) << c.json;
}

// A member name in JSON must be a string, so the byte array used for values is not possible here.
// Each bad byte in these keys becomes U+FFFD, the bytes EF BF BD, and the rest of the key is kept.
TEST(ValueJson, MapKeysThatAreNotUtf8AreRepairedNotDropped) {
  ValueMap map(heap());
  map.put("ok", Value::makeInt(1));
  map.put("bad\xFF" "key", Value::makeInt(2));
  map.put("\xC3", Value::makeInt(3));
  map.put("q\"\n", Value::makeInt(4));
  std::string written = json(Value::makeMap(std::move(map)));
  EXPECT_EQ(written, "{\"ok\":1,\"bad\xEF\xBF\xBDkey\":2,\"\xEF\xBF\xBD\":3,\"q\\\"\\n\":4}");
  // A second check that does not depend on the expected text: the parser also rejects invalid
  // UTF-8.
  EXPECT_TRUE(nlohmann::json::accept(written));
}

// Keys of other kinds are named by their text, as they were when keys
// were texts; a number and its text both stay.
TEST(ValueJson, MapKeysOfOtherKindsAreNamedByTheirText) {
  ValueList pair(heap());
  pair.push_back(Value::makeInt(1));
  pair.push_back(text("a"));
  ValueMap map(heap());
  map.put(Value::makeLong(29), Value::makeInt(1));
  map.put("29", Value::makeInt(2));
  map.put(Value::makeDouble(0.5), Value::makeInt(3));
  map.put(Value::makeBoolean(true), Value::makeInt(4));
  map.put(Value::makeVertex(12, "person", heap()), Value::makeInt(5));
  map.put(Value::makeList(std::move(pair)), Value::makeInt(6));
  map.put(Value(), Value::makeInt(7));
  std::string written = json(Value::makeMap(std::move(map)));
  // The long 29 and the text "29" are separate keys with one name, so the object repeats a member,
  // and a reader that keeps one value per name will lose the other. A vertex key is named by its
  // id alone, v12. A list key is named by its own JSON, whose quotes are escaped again inside the
  // name.
  EXPECT_EQ(written, R"({"29":1,"29":2,"0.5":3,"true":4,"v12":5,"[1,\"a\"]":6,"null":7})");
}

TEST(ValueJson, ElementsAndTheirOrderOfMembers) {
  VertexValue vertex(heap());
  vertex.id = 1;
  vertex.label = ByteString("person", heap());
  vertex.properties.put("name", text("marko"));
  vertex.properties.put("age", Value::makeInt(29));
  EXPECT_EQ(json(Value::makeVertex(std::move(vertex))),
            R"({"id":1,"label":"person","properties":{"name":"marko","age":29}})");

  // Ids are held unsigned but written as signed 64-bit numbers, so the largest one comes out as
  // -1.
  EXPECT_EQ(json(Value::makeVertex(0xFFFFFFFFFFFFFFFFull, "x", heap())),
            R"({"id":-1,"label":"x","properties":{}})");

  EdgeValue edge(heap());
  edge.id = 7;
  edge.label = ByteString("knows", heap());
  edge.inV = 2;
  edge.outV = 1;
  edge.weight = 0.5;
  edge.timestamp = 99;
  edge.properties.put("since", Value::makeInt(2010));
  // Weight, timestamp and properties are all set above so that the comparison proves they are left
  // out. inV comes before outV.
  EXPECT_EQ(json(Value::makeEdge(std::move(edge))), R"({"id":7,"label":"knows","inV":2,"outV":1})");

  // Just the key and the value are written; the owner's id 1 and label "person" are not.
  EXPECT_EQ(json(Value::makeVertexProperty(
                VertexPropertyValue{ByteString("name", heap()), text("marko"), 1, ByteString("person", heap()), Value()},
                heap())),
            R"({"key":"name","value":"marko"})");
}

// Not every kind here falls back to the placeholder. A path is written as the array of its
// objects, a set as an array of its members, and a null member as null. A symbolic term has a
// placeholder text of its own.
TEST(ValueJson, KindsWithoutAJsonForm) {
  SymbolicTerm term(heap());
  term.kind = SymbolicKind::variable;
  term.name = ByteString("x", heap());
  EXPECT_EQ(json(Value::makeSymbolic(std::move(term))), "\"(SymbolicExpr)\"");
  EXPECT_EQ(json(Value::makeUuid(Uuid{}, heap())), kUnsupported);
  EXPECT_EQ(json(Value::makePath(PathValue(heap()))), "[]");
  PathValue path(heap());
  path.objects.push_back(Value::makeVertex(1, "person", heap()));
  path.objects.push_back(Value::makeString("lop", heap()));
  LabelSet first(heap());
  first.emplace_back("a", heap());
  // labels runs parallel to objects, one set per object, so "lop" gets an empty set. None of the
  // labels reaches the output.
  path.labels.push_back(std::move(first));
  path.labels.push_back(LabelSet(heap()));
  EXPECT_EQ(json(Value::makePath(std::move(path))), R"([{"id":1,"label":"person","properties":{}},"lop"])");
  EXPECT_EQ(json(Value::makeBulkSet(BulkSetValue(heap()))), kUnsupported);
  EXPECT_EQ(json(Value::makeTraverser(TraverserValue{1, Value::makeInt(1)}, heap())), kUnsupported);
  ValueList members(heap());
  members.push_back(Value::makeInt(1));
  members.push_back(Value());
  EXPECT_EQ(json(Value::makeSet(std::move(members))), "[1,null]");
}

// The writer neither clears the string nor closes what was opened, so a caller can build a larger
// document around it.
TEST(ValueJson, AppendsToWhatIsThere) {
  std::string out = "[";
  ASSERT_TRUE(writeValueJson(Value::makeInt(1), out));
  EXPECT_EQ(out, "[1");
}

TEST(ValueJson, RunningOutOfMemoryIsReported) {
  test::CountingResource resource;
  // The value is parsed before the resource is told to fail. Its 200 characters are far more than
  // a string object holds inline, so writing them must allocate from the failing resource. The
  // failure has to come back as an error in the result, not as an exception.
  Value value = literal("['k':'" + std::string(200, 'x') + "']");
  resource.failAfter(0);
  std::pmr::string out(&resource);
  auto written = writeValueJson(value, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace ostrel

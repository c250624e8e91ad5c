/*
 * Runs the newline-delimited JSON check over small files written to a temporary folder, first in
 * its plain form and then in the stricter form that precedes an import. Results have two levels:
 * the outer one fails when the file can't be read, and the inner optional holds the first bad
 * line, if there is one. The main tables are repeated at several chunk sizes, because the answer
 * must not depend on where a read happens to split a line or a character.
 */
#include <gtest/gtest.h>

#include "kit/workspace/ndjson_check.h"
#include "tests/kit/workspace/workspace_test_support.h"

namespace ostrel::kit {

// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// NDJSONProblem and not in the unnamed one below. Failed comparisons then print the problem's
// description.
void PrintTo(const NDJSONProblem& problem, std::ostream* out) { *out << problem.description(); }

namespace {
using testing::TempFolder;
using testing::writeFile;

constexpr std::string_view kNotText = "it isn't valid text (UTF-8)";
constexpr std::string_view kNotObject = "it isn't a JSON object";

// A failed read and a file with no problem both come back as nullopt, so the expectation inside is
// what tells them apart. It can't be an ASSERT, which needs a function returning void.
std::optional<NDJSONProblem> check(std::string_view contents, std::size_t chunkSize = 8) {
  TempFolder folder;
  writeFile(folder / "export.ndjson", contents);
  auto result = NDJSONCheck::firstProblem(folder / "export.ndjson", chunkSize);
  EXPECT_TRUE(result.has_value());
  return result.value_or(std::nullopt);
}

TEST(NDJSONCheck, LinesThatPass) {
  // Blank lines may hold spaces, tabs and carriage returns, and the last line needs no newline. A
  // label that isn't text passes here, as do a raw DEL and U+0085 inside one, and a number too
  // long for any machine integer.
  const std::string_view cases[] = {
      "",
      "\n",
      "{\"type\":\"vertex\",\"label\":\"Person\"}",
      "{\"a\":1}\n{\"b\":2}\n",
      "{\"a\":1}\r\n{\"b\":2}\r\n",
      "\n \t\r\n{}\n",
      "{\"label\":3}\n",
      "{\"label\":\"with\x7F delete and \xC2\x85 next line\"}\n",
      "{\"n\":123456789012345678901234567890,\"x\":-1.5e300}\n",
      "{\"label\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
  };
  for (std::string_view contents : cases) {
    // A chunk of 1 splits every CRLF pair and every multi-byte character, such as the four bytes
    // of the emoji, across reads.
    for (std::size_t chunk : {1u, 3u, 8u, 17u, 1024u}) {
      EXPECT_EQ(check(contents, chunk), std::nullopt) << contents << " chunk " << chunk;
    }
  }
}

TEST(NDJSONCheck, TheFirstBadLineIsNamed) {
  struct Case {
    std::string contents;
    NDJSONProblem problem;
  };
  const Case cases[] = {
      {"\n\n[1,2]\n", {3, std::string(kNotObject)}},
      {"{}\n42\n", {2, std::string(kNotObject)}},
      {"\"text\"", {1, std::string(kNotObject)}},
      {"\f\n", {1, std::string(kNotObject)}},
      {"\v", {1, std::string(kNotObject)}},
      {"{\"a\":1}\n{\"a\":\n", {2, std::string(kNotObject)}},
      {"{\"a\":1}{\"b\":2}\n", {1, std::string(kNotObject)}},
      {"{\"a\":01}\n", {1, std::string(kNotObject)}},
      {"{\"a\":\n1} {\"b\":2}\n", {1, std::string(kNotObject)}},
      {"{\"a\":1}\n{\"b\":\n2}\n{}\n", {2, std::string(kNotObject)}},
      {"{}\n\n{\n}\n", {3, std::string(kNotObject)}},
      {"{}\n{} \n{}{}\n", {3, std::string(kNotObject)}},
      {"{}\n\"a\"\n", {2, std::string(kNotObject)}},
      {"{}\n{\"label\":\"caf\xE9\"}\n{", {2, std::string(kNotText)}},
      {"{\"a\":\"\xED\xA0\x80\"}", {1, std::string(kNotText)}},
      {"{}\n{\"label\":\"Per\\tson\\u0001\"}\n",
       {2, "its label \u201CPerson\u201D contains control characters, so the file is damaged"}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1u, 4u, 9u, 4096u}) {
      EXPECT_EQ(check(c.contents, chunk), c.problem) << c.contents << " chunk " << chunk;
    }
  }
}

TEST(NDJSONCheck, ATruncatedExportIsCaughtOnItsLastLine) {
  std::string contents;
  for (int i = 0; i < 500; ++i) {
    contents += R"({"type":"vertex","id":)" + std::to_string(i) + R"(,"label":"Person","properties":{"name":"n)" +
                std::to_string(i) + "\"}}\n";
  }
  EXPECT_EQ(check(contents, 1000), std::nullopt);
  // The ten bytes removed are the tail :"n499"}} and its newline, which leaves the member "name"
  // without a value and the object unclosed.
  contents.resize(contents.size() - 10);  // cut in the middle of line 500
  EXPECT_EQ(check(contents, 1000), (NDJSONProblem{500, std::string(kNotObject)}));
  EXPECT_EQ(check(contents, 7), (NDJSONProblem{500, std::string(kNotObject)}));
  EXPECT_EQ(check(contents, 1 << 20), (NDJSONProblem{500, std::string(kNotObject)}));
  std::size_t at = contents.find("Person", contents.size() / 2);
  contents.replace(at, 6, "Per\\u0001on");
  auto damaged = check(contents, 1 << 20);
  ASSERT_TRUE(damaged.has_value());
  // The replacement is longer than the text it replaces, but the bytes before this offset don't
  // move, so counting their newlines still gives the right line.
  EXPECT_EQ(damaged->line, std::count(contents.begin(), contents.begin() + at, '\n') + 1);
  EXPECT_EQ(damaged->reason, "its label \u201CPeron\u201D contains control characters, so the file is damaged");
  std::string blanks = "\n \r\n{}\n\t\n\n[]\n";
  EXPECT_EQ(check(blanks, 1 << 20), (NDJSONProblem{6, std::string(kNotObject)}));
}

// A line over the engine import's bound is the file's problem, whether it
// ends or runs on to the end, and memory never holds more of it than that.
TEST(NDJSONCheck, ALineOverTheImportsBoundIsAProblem) {
  // The label alone fills the bound, and the 30 bytes of JSON around it push the line over.
  const std::string line = "{\"type\":\"V\",\"id\":1,\"label\":\"" + std::string(NDJSONCheck::kMaxLineBytes, 'a') + "\"}";
  const std::string bound = "longer than 64 MiB (67,108,864 bytes), the longest line an import takes";
  const std::string ok = "{\"type\":\"V\",\"id\":2,\"label\":\"b\"}\n";
  struct Case {
    const char* what;
    std::string contents;
    std::size_t chunk;
    std::int64_t line;
  };
  const std::vector<Case> cases = {
      {"the first line, ended, in the app's chunks", line + "\n" + ok, NDJSONCheck::kAppChunkSize, 1},
      {"the last line, unended, in small chunks", ok + line, 64 * 1024, 2},
  };
  // The label is valid text in a complete object, so its length is the only ground for refusal.
  // The expected problem also sets a third value to true, which the other expectations in these
  // tests leave out.
  for (const auto& c : cases) EXPECT_EQ(check(c.contents, c.chunk), (NDJSONProblem{c.line, bound, true})) << c.what;
}

TEST(NDJSONCheck, DescriptionAndMissingFile) {
  EXPECT_EQ((NDJSONProblem{12, "it isn't a JSON object"}).description(), "line 12: it isn't a JSON object");
  TempFolder folder;
  // A file that can't be opened is an error of the outer result, not a problem with a line number.
  auto missing = NDJSONCheck::firstProblem(folder / "nope.ndjson", 64);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ostrel::kit

namespace ostrel::kit {
namespace {

// Works as check() does but calls the import form, so nullopt again means "no problem" only if the
// expectation inside held.
std::optional<NDJSONProblem> checkForImport(std::string_view contents, std::size_t chunkSize) {
  testing::TempFolder folder;
  testing::writeFile(folder / "export.ndjson", contents);
  auto result = NDJSONCheck::firstImportProblem(folder / "export.ndjson", chunkSize);
  EXPECT_TRUE(result.has_value());
  return result.value_or(std::nullopt);
}

std::string vertexLines(int first, int count) {
  std::string text;
  for (int id = first; id < first + count; ++id) {
    text += "{\"type\":\"V\",\"id\":" + std::to_string(id) + ",\"label\":\"person\"}\n";
  }
  return text;
}

// What the engine's import would refuse is found before anything is
// written, on any chunking of the file.
TEST(NDJSONImportCheck, FindsTheLinesTheImportWouldRefuse) {
  struct Case {
    std::string contents;
    std::optional<NDJSONProblem> problem;
  };
  const std::string two = vertexLines(1, 2);
  // Order within the file matters: the edge leaving vertex 3 is refused although the very next
  // line defines that vertex. Numbers must be JSON numbers, so an "out" of "1" in quotes fails,
  // and they must fit: the timestamp 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit
  // integer. An edge may join a vertex to itself, as the one on vertex 7 does.
  const Case cases[] = {
      {two + "{\"type\":\"E\",\"out\":1,\"in\":2,\"label\":\"k\",\"weight\":2.5,\"timestamp\":7,\"props\":{}}\n",
       std::nullopt},
      {"", std::nullopt},
      {"{\"type\":\"V\",\"id\":7,\"label\":\"a\",\"props\":{\"x\":[1]}}\n\n{\"type\":\"E\",\"out\":7,\"in\":7,\"label\":\"s\"}",
       std::nullopt},
      // The file of the failed import: 5,000 good lines, a bad id, more good lines.
      {vertexLines(1, 5000) + "{\"type\":\"V\",\"id\":\"oops\",\"label\":\"person\"}\n" + vertexLines(5001, 1000),
       NDJSONProblem{5001, "its vertex id isn't a whole number above 0"}},
      {"{\"type\":\"V\",\"id\":0,\"label\":\"a\"}\n", NDJSONProblem{1, "its vertex id isn't a whole number above 0"}},
      {"{\"type\":\"V\",\"id\":-3,\"label\":\"a\"}\n", NDJSONProblem{1, "its vertex id isn't a whole number above 0"}},
      {"{\"type\":\"V\",\"id\":1.5,\"label\":\"a\"}\n", NDJSONProblem{1, "its vertex id isn't a whole number above 0"}},
      {"{\"type\":\"V\",\"label\":\"a\"}\n", NDJSONProblem{1, "its vertex id isn't a whole number above 0"}},
      {"{\"type\":\"V\",\"id\":123456789012345678901234567890,\"label\":\"a\"}\n",
       NDJSONProblem{1, "its vertex id isn't a whole number above 0"}},
      {two + "{\"type\":\"V\",\"id\":2,\"label\":\"again\"}\n", NDJSONProblem{3, "its vertex id 2 is used by an earlier line"}},
      {"{\"type\":\"V\",\"id\":1}\n", NDJSONProblem{1, "it has no text \"label\""}},
      {"{\"type\":\"v\",\"id\":1,\"label\":\"a\"}\n", NDJSONProblem{1, "it has no \"type\" of \"V\" or \"E\""}},
      {"{\"id\":1,\"label\":\"a\"}\n", NDJSONProblem{1, "it has no \"type\" of \"V\" or \"E\""}},
      {"{\"type\":\"V\",\"id\":1,\"label\":\"a\",\"props\":[]}\n", NDJSONProblem{1, "its \"props\" isn't a JSON object"}},
      // Edges join vertices of the file only: an id the database may hold does not count.
      {two + "{\"type\":\"E\",\"out\":1,\"in\":9999,\"label\":\"k\"}\n",
       NDJSONProblem{3, "its edge enters vertex 9999, which no earlier line of the file defines"}},
      {two + "{\"type\":\"E\",\"out\":3,\"in\":1,\"label\":\"k\"}\n" + vertexLines(3, 1),
       NDJSONProblem{3, "its edge leaves vertex 3, which no earlier line of the file defines"}},
      {two + "{\"type\":\"E\",\"out\":\"1\",\"in\":2,\"label\":\"k\"}\n",
       NDJSONProblem{3, "its edge's \"out\" isn't a whole number above 0"}},
      {two + "{\"type\":\"E\",\"out\":1,\"label\":\"k\"}\n", NDJSONProblem{3, "its edge's \"in\" isn't a whole number above 0"}},
      {two + "{\"type\":\"E\",\"out\":1,\"in\":2}\n", NDJSONProblem{3, "it has no text \"label\""}},
      {two + "{\"type\":\"E\",\"out\":1,\"in\":2,\"label\":\"k\",\"weight\":\"heavy\"}\n",
       NDJSONProblem{3, "its edge weight isn't a number"}},
      {two + "{\"type\":\"E\",\"out\":1,\"in\":2,\"label\":\"k\",\"timestamp\":1.5}\n",
       NDJSONProblem{3, "its edge timestamp isn't a whole number"}},
      {two + "{\"type\":\"E\",\"out\":1,\"in\":2,\"label\":\"k\",\"timestamp\":18446744073709551615}\n",
       NDJSONProblem{3, "its edge timestamp isn't a whole number"}},
      // A member of that name in "props" is the one kept: the top one is not read.
      {two + "{\"type\":\"E\",\"out\":1,\"in\":2,\"label\":\"k\",\"weight\":\"x\",\"props\":{\"weight\":1}}\n",
       std::nullopt},
      // The checks of every file come first.
      {"{\"type\":\"V\",\"id\":0,\"label\":\"a\\tb\"}\n",
       NDJSONProblem{1, "its label \u201Cab\u201D contains control characters, so the file is damaged"}},
  };
  for (const Case& c : cases) {
    // 7 bytes is shorter than any non-blank line here, so each one spans several reads, while 8
    // MiB takes each file in one.
    for (std::size_t chunk : {7u, 64u, 4096u, 8u * 1024 * 1024}) {
      // The contents are cut to 200 characters because one case is 6,001 lines long.
      EXPECT_EQ(checkForImport(c.contents, chunk), c.problem) << c.contents.substr(0, 200) << " chunk " << chunk;
    }
  }
}

// The check counts the elements the import will write: every vertex and
// edge line of a sound file, those before the first problem otherwise, on
// any chunking (a run the fast path gives up on is not counted twice).
TEST(NDJSONImportCheck, CountsTheVertexAndEdgeLines) {
  struct Case {
    std::string contents;
    std::int64_t vertices;
    std::int64_t edges;
    bool problem;
  };
  const std::string edge = "{\"type\":\"E\",\"out\":1,\"in\":2,\"label\":\"k\"}\n";
  // Blank lines add to neither count. In the last case the second line repeats id 1, so it is the
  // problem itself and only the first vertex counts. In the case before it, the ten good vertices
  // after the bad line are left out.
  const Case cases[] = {
      {"", 0, 0, false},
      {"\n \n", 0, 0, false},
      {vertexLines(1, 2) + edge + edge + "\n" + edge, 2, 3, false},
      {vertexLines(1, 5000) + edge, 5000, 1, false},
      // A bad line after a long run: the lines before it only.
      {vertexLines(1, 5000) + edge + "{\"type\":\"V\",\"id\":\"oops\",\"label\":\"person\"}\n" + vertexLines(5001, 10), 5000,
       1, true},
      {"{\"type\":\"V\",\"id\":1,\"label\":\"a\"}\n{\"type\":\"V\",\"id\":1,\"label\":\"a\"}\n", 1, 0, true},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {7u, 64u, 4096u, 8u * 1024 * 1024}) {
      testing::TempFolder folder;
      testing::writeFile(folder / "export.ndjson", c.contents);
      const auto checked = NDJSONCheck::importCheck(folder / "export.ndjson", chunk);
      // Stops the test before the result is dereferenced below.
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(checked->problem.has_value(), c.problem) << c.contents.substr(0, 120) << " chunk " << chunk;
      EXPECT_EQ(checked->vertices, c.vertices) << c.contents.substr(0, 120) << " chunk " << chunk;
      EXPECT_EQ(checked->edges, c.edges) << c.contents.substr(0, 120) << " chunk " << chunk;
    }
  }
  testing::TempFolder folder;
  const auto missing = NDJSONCheck::importCheck(folder / "nope.ndjson", 64);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// The plain check still reads no member but the label.
TEST(NDJSONImportCheck, ThePlainCheckLeavesIdsAndEdgesAlone) {
  testing::TempFolder folder;
  // Neither vertex 1 nor vertex 2 is defined in this file, which the import form would refuse.
  testing::writeFile(folder / "export.ndjson", "{\"type\":\"E\",\"out\":1,\"in\":2,\"label\":\"k\"}\n");
  EXPECT_EQ(NDJSONCheck::firstProblem(folder / "export.ndjson", 64).value(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::kit

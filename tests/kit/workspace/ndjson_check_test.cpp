#include <gtest/gtest.h>

#include "kit/workspace/ndjson_check.h"
#include "tests/kit/workspace/workspace_test_support.h"

namespace ostrel::kit {

void PrintTo(const NDJSONProblem& problem, std::ostream* out) { *out << problem.description(); }

namespace {
using testing::TempFolder;
using testing::writeFile;

constexpr std::string_view kNotText = "it isn't valid text (UTF-8)";
constexpr std::string_view kNotObject = "it isn't a JSON object";

std::optional<NDJSONProblem> check(std::string_view contents, std::size_t chunkSize = 8) {
  TempFolder folder;
  writeFile(folder / "export.ndjson", contents);
  auto result = NDJSONCheck::firstProblem(folder / "export.ndjson", chunkSize);
  EXPECT_TRUE(result.has_value());
  return result.value_or(std::nullopt);
}

TEST(NDJSONCheck, LinesThatPass) {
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
  contents.resize(contents.size() - 10);  // cut in the middle of line 500
  EXPECT_EQ(check(contents, 1000), (NDJSONProblem{500, std::string(kNotObject)}));
  EXPECT_EQ(check(contents, 7), (NDJSONProblem{500, std::string(kNotObject)}));
  EXPECT_EQ(check(contents, 1 << 20), (NDJSONProblem{500, std::string(kNotObject)}));
  std::size_t at = contents.find("Person", contents.size() / 2);
  contents.replace(at, 6, "Per\\u0001on");
  auto damaged = check(contents, 1 << 20);
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(damaged->line, std::count(contents.begin(), contents.begin() + at, '\n') + 1);
  EXPECT_EQ(damaged->reason, "its label \u201CPeron\u201D contains control characters, so the file is damaged");
  std::string blanks = "\n \r\n{}\n\t\n\n[]\n";
  EXPECT_EQ(check(blanks, 1 << 20), (NDJSONProblem{6, std::string(kNotObject)}));
}

TEST(NDJSONCheck, DescriptionAndMissingFile) {
  EXPECT_EQ((NDJSONProblem{12, "it isn't a JSON object"}).description(), "line 12: it isn't a JSON object");
  TempFolder folder;
  auto missing = NDJSONCheck::firstProblem(folder / "nope.ndjson", 64);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ostrel::kit

/*
 * Pins the exact bytes of the JSON replies and the rule for which database names are accepted. One
 * family of formatters returns a finished string with no line feed. The document formatters append
 * to a string the caller passes in and close the reply with a single line feed. Expected texts are
 * compared byte for byte, so a change in key order or spacing fails here even where the JSON would
 * mean the same.
 */
#include "engine/storage/status_reply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "engine/storage/database_name.h"

namespace ostrel {
namespace {

TEST(StatusReplies, ExactTexts) {
  EXPECT_EQ(formatOkResult("[1,2]"), R"({"status":"ok","result":[1,2]})");
  EXPECT_EQ(formatOkMessage("done"), R"({"status":"ok","message":"done"})");
  EXPECT_EQ(formatErrorMessage("no"), R"({"status":"error","message":"no"})");
  EXPECT_EQ(formatErrorCodeMessage("DatabaseNotFound", "gone"),
            R"({"status":"error","code":"DatabaseNotFound","message":"gone"})");
}

TEST(StatusReplies, QuotesAndControlBytesGiveValidJson) {
  // The space after \x01 ends the hex escape; written as "\x01end" it would swallow the e and
  // become the byte 0x1e.
  std::string message = "say \"hi\"\\ \n\r\t\x01 end";
  for (const auto& reply : {formatOkMessage(message), formatErrorCodeMessage("X", message)}) {
    auto parsed = nlohmann::json::parse(reply);
    EXPECT_EQ(parsed["message"], message);
  }
  // The round trip above would accept any valid escape, so this fixes the spelling: four hex
  // digits, padded with zeros.
  EXPECT_EQ(formatOkMessage("\x01"), R"({"status":"ok","message":"\u0001"})");
}

TEST(StatusReplies, AdministrationFormsHaveNoLineFeed) {
  EXPECT_EQ(formatOkMessage("Exported"), R"({"status":"ok","message":"Exported"})");
  EXPECT_EQ(formatErrorCodeMessage("MalformedImportLine", "m"),
            R"({"status":"error","code":"MalformedImportLine","message":"m"})");
  EXPECT_EQ(formatOkResult("[]"), R"({"status":"ok","result":[]})");
}

TEST(StatusReplies, DocumentFormsEndWithOneLineFeed) {
  struct Case {
    std::function<void(std::string&)> format;
    std::string_view expected;
  };
  const std::uint64_t numbers[] = {1, 2};
  // This is 2^64 - 1, the largest value of the type; a detour through a signed integer or a double
  // would change its digits.
  const std::uint64_t big[] = {18446744073709551615u};
  const Case kCases[] = {
      {[](std::string& out) { formatDocumentStatus(out, R"({"a":[1,"x"]})"); },
       "{\"status\":\"ok\",\"message\":{\"a\":[1,\"x\"]}}\n"},
      {[&](std::string& out) { formatDocumentStatus(out, std::span<const std::uint64_t>(numbers)); },
       "{\"status\":\"ok\",\"message\":[1,2]}\n"},
      {[&](std::string& out) { formatDocumentStatus(out, std::span<const std::uint64_t>(big)); },
       "{\"status\":\"ok\",\"message\":[18446744073709551615]}\n"},
      {[](std::string& out) { formatDocumentStatus(out, std::span<const std::uint64_t>()); },
       "{\"status\":\"ok\",\"message\":[]}\n"},
      {[](std::string& out) { formatDocumentStatus(out); }, "{\"status\":\"ok\",\"message\":null}\n"},
      {[](std::string& out) { formatDocumentError(out, "OpNotAllowed", "use is not allowed"); },
       "{\"status\":\"error\",\"code\":\"OpNotAllowed\",\"message\":\"use is not allowed\"}\n"},
  };
  for (const auto& c : kCases) {
    // The text already in the string must survive, which shows that the formatters append and do
    // not overwrite.
    std::string out = "earlier;";
    c.format(out);
    EXPECT_EQ(out, "earlier;" + std::string(c.expected));
  }
}

TEST(DatabaseNames, PlainDirectoryNamesOnly) {
  struct Case { std::string name; bool ok; };
  // The length limit counts bytes: 255 pass and 256 fail. Only the exact names "." and ".." are
  // refused for their dots, so "..x" passes. The name with a zero byte needs its explicit length
  // 3, or the string would end after "a".
  const Case kCases[] = {
      {"people", true},         {"my db.v2", true},        {"ünïcode", true},
      {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
      {"", false},              {".", false},              {"..", false},
      {"../x", false},          {"a/b", false},            {"a\\b", false},
      {std::string("a\0b", 3), false}, {"a\nb", false},     {"..x", true},
  };
  for (const auto& c : kCases) {
    auto checked = checkDatabaseName(c.name);
    EXPECT_EQ(checked.has_value(), c.ok) << testing::PrintToString(c.name);
  }
}

}  // namespace
}  // namespace ostrel

#include "engine/storage/status_reply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  std::string message = "say \"hi\"\\ \n\r\t\x01 end";
  for (const auto& reply : {formatOkMessage(message), formatErrorCodeMessage("X", message)}) {
    auto parsed = nlohmann::json::parse(reply);
    EXPECT_EQ(parsed["message"], message);
  }
  EXPECT_EQ(formatOkMessage("\x01"), R"({"status":"ok","message":"\u0001"})");
}

TEST(DatabaseNames, PlainDirectoryNamesOnly) {
  struct Case { std::string name; bool ok; };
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

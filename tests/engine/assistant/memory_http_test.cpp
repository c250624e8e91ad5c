// The memory tools through tools/call over the assistant server's HTTP
// transport, on loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

using MemoryHttpTest = test::ToolCallTest;

TEST_F(MemoryHttpTest, SaveSearchContextListHottestRoundTrip) {
  std::string big(2u << 20, 'z');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '\n';
  big.replace(100, 8, "日本語\"'");
  const std::string quoted = "O'Brien \"x\" ünï";

  auto saved = call("memory_save", {{"name", "big note"}, {"type", "Doc"}, {"body", big}});
  EXPECT_EQ(jsonText(saved.first), R"({"message":"Entity saved."})");
  EXPECT_FALSE(saved.second);
  saved = call("memory_save", {{"name", quoted}, {"type", "Person"}, {"body", "hello"}});
  EXPECT_FALSE(saved.second);
  EXPECT_FALSE(call("memory_relate", {{"source", quoted}, {"target", "big note"}, {"relation", "wrote"}}).second);

  auto [found, searchError] = call("memory_search", {{"query", "BIG"}});
  EXPECT_FALSE(searchError);
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_TRUE(found["results"][0]["body"][0] == big);

  auto [context, contextError] = call("memory_context", {{"name", quoted}});
  EXPECT_FALSE(contextError);
  EXPECT_EQ(context["entity"]["name"], quoted);
  EXPECT_EQ(context["entity"]["type"], "Person");
  EXPECT_EQ(context["entity"]["body"], "hello");
  ASSERT_EQ(context["edges"].size(), 1u);
  EXPECT_EQ(context["edges"][0]["relation"], "wrote");
  EXPECT_EQ(context["edges"][0]["name"], "big note");
  ASSERT_EQ(context["neighbors"].size(), 1u);
  EXPECT_TRUE(context["neighbors"][0]["body"][0] == big);

  auto [listed, listError] = call("memory_list", {{"type", "Person"}});
  EXPECT_FALSE(listError);
  ASSERT_EQ(listed["results"].size(), 1u);
  EXPECT_EQ(listed["results"][0]["body"][0], "hello");

  // The context read counted: the quoted entity is now the hottest.
  auto [hottest, hottestError] = call("memory_hottest", {{"n", 1}});
  EXPECT_FALSE(hottestError);
  ASSERT_EQ(hottest["results"].size(), 1u);
  EXPECT_EQ(hottest["results"][0]["access_count"], 2);

  auto refused = call("memory_relate", {{"source", quoted}, {"target", "big note"}, {"relation", "CONTINUES"}});
  EXPECT_TRUE(refused.second);
  EXPECT_EQ(call("memory_forget", {{"name", "big note"}}).first["message"], "Entity forgotten.");
  EXPECT_EQ(call("memory_list", Json::object()).first["results"].size(), 1u);

  // The C readers see the same memory.
  char* text = ostreldb_memory_search(engine_, "brain", "brien");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(readJson(text)->at("results")[0]["body"][0], "hello");
  ostreldb_free(text);
}

}  // namespace
}  // namespace ostrel

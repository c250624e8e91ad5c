// Memory names as the tools take them, through tools/call over the
// assistant server's HTTP transport: names that show nothing are refused,
// a name is one memory in every Unicode form it comes in, and a search
// finds a name by the parts of its words and by its symbols. Every reply
// is held against what the brain shows afterwards.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

class MemoryNamesHttpTest : public test::ToolCallTest {
 protected:
  // The brain's answer to a script, as JSON.
  Json query(const std::string& script) {
    char* out = ostreldb_query(engine_, "brain", script.c_str());
    auto value = readJson(out != nullptr ? out : "null");
    ostreldb_free(out);
    return value ? *value : Json();
  }
  // The names of the Roots the brain holds, in its order.
  Json storedNames() { return query("g.V().hasLabel('Root').values('name')"); }
  std::vector<std::string> resultNames(const Json& answer) {
    std::vector<std::string> names;
    for (const Json& result : answer["results"]) names.push_back(result["name"]);
    return names;
  }
};

// A name, type or relation with no visible character is refused as a blank
// one is, by every tool that refuses blank ones; nothing is written. Names
// with something to see, however little, are kept.
TEST_F(MemoryNamesHttpTest, NamesThatOnlyLookBlankAreRefused) {
  ASSERT_FALSE(call("memory_save", {{"name", "a"}, {"type", "T"}}).second);
  ASSERT_FALSE(call("memory_save", {{"name", "b"}, {"type", "T"}}).second);
  const std::string kInvisible[] = {
      "\u00a0",         // no-break space
      "\u3000",         // ideographic space
      "\u200b",         // zero width space
      "\u2060",         // word joiner
      "\ufeff",         // zero width no-break space (byte order mark)
      "\u200f",         // right-to-left mark
      "\u00ad",         // soft hyphen
      "\u180e",         // Mongolian vowel separator
      "\u3164",         // Hangul filler
      "\ufe0f",         // variation selector
      " \u200b\u00a0\t\u2028\u202e\u0007",
  };
  for (const std::string& blank : kInvisible) {
    struct Case {
      std::string tool;
      Json arguments;
      std::string refused;
    };
    const Case kCases[] = {
        {"memory_save", {{"name", blank}, {"type", "T"}, {"body", "x"}}, "name"},
        {"memory_save", {{"name", "c"}, {"type", blank}}, "type"},
        {"memory_supersede", {{"name", "a"}, {"type", blank}}, "type"},
        {"memory_relate", {{"source", "a"}, {"target", "b"}, {"relation", blank}}, "relation"},
        {"memory_unrelate", {{"source", "a"}, {"target", "b"}, {"relation", blank}}, "relation"},
        {"memory_save_batch", {{"entities", {{{"name", "c"}, {"type", "T"}}, {{"name", blank}, {"type", "T"}}}}},
         "entities[1].name"},
        {"memory_save_batch", {{"entities", {{{"name", "c"}, {"type", blank}}}}}, "entities[0].type"},
        {"memory_save_batch",
         {{"entities", {{{"name", "c"}, {"type", "T"}}}},
          {"relations", {{{"source", "a"}, {"target", "c"}, {"relation", blank}}}}},
         "relations[0].relation"},
    };
    for (const Case& c : kCases) {
      auto [answer, isError] = call(c.tool, c.arguments);
      EXPECT_TRUE(isError) << c.tool << " " << jsonText(c.arguments);
      EXPECT_EQ(answer["error"], fmt::format("'{}' must not be empty or blank; nothing was written.", c.refused))
          << c.tool << " " << jsonText(c.arguments);
    }
  }
  // Read back: the two memories as they were, no edge.
  EXPECT_EQ(storedNames(), Json({"a", "b"}));
  EXPECT_EQ(query("g.V().hasLabel('Root').values('type')"), Json({"T", "T"}));
  EXPECT_EQ(query("g.E().count()"), Json(0));
  EXPECT_EQ(call("memory_list", Json::object()).first["total"], 2);

  // Something visible among the invisible, a lone combining mark, a
  // symbol: saved, and read back under the name given.
  const std::string kVisible[] = {"\u200bA", "\u00a0x\u00a0", "\u0301", "\U0001F6A2", "\u2800x"};
  for (const std::string& name : kVisible) {
    auto [saved, isError] = call("memory_save", {{"name", name}, {"type", "T"}, {"body", "seen"}});
    EXPECT_FALSE(isError) << jsonText(saved);
    auto [context, contextError] = call("memory_context", {{"name", name}});
    EXPECT_FALSE(contextError) << jsonText(context);
    EXPECT_EQ(context["entity"]["name"], name);
    EXPECT_EQ(context["entity"]["body"], "seen");
  }
  EXPECT_EQ(query("g.V().hasLabel('Root').count()"), Json(7));
}

}  // namespace
}  // namespace ostrel

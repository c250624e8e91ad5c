/*
 * Pins the JSON texts the assistant server sends: reply envelopes, the initialize result with its
 * instructions, tool answers and the tool lists. Many checks compare whole strings, so member
 * order and spacing count as part of the result. A memory tool list is written first, gains the
 * note tools, and is then reshaped for the desktop by two flags; a one-step writer must give the
 * same bytes as that chain. The readers at the other end take the first value out of an engine's
 * answer.
 */
#include "engine/assistant/mcp_replies.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/assistant/tool_catalogue.h"

namespace ostrel {
namespace {

TEST(McpRepliesTest, EnvelopesKeepTheIdKindAndEscapeTheText) {
  // The id goes back with the JSON type it came with: 7 stays a number here, "abc" a string, and
  // null below stays null.
  EXPECT_EQ(writeJsonRpcError(7, -32601, "Method not found"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(writeJsonRpcError("abc", -32601, "x"), R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"x"}})");
  EXPECT_EQ(writeToolResult(3, R"({"sources":[]})", false),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"sources\":[]}"}],"isError":false}})");
  // The quote, the backslash, the line feed and the control byte 0x01 are escaped, while the
  // two-byte character and the slash are written as they are.
  EXPECT_EQ(writeToolResult(nullptr, "q\"b\\n\n\x01\xC3\xA9/", true),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
            "\"q\\\"b\\\\n\\n\\u0001\xC3\xA9/\"}],\"isError\":true}}");
  // Text that is not UTF-8 stays a string: the stray bytes become U+FFFD.
  EXPECT_EQ(writeToolResult(1, "a\xFF" "b\xC3", false),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
            "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}],\"isError\":false}}");
}

TEST(McpRepliesTest, AnswersOverOneMebibyteAreCutAndSaySo) {
  struct Case {
    std::string text;
    // Bytes of the original text that must stand before the notice; for an answer within the
    // limit, its full length.
    std::size_t kept;
  };
  const Case kCases[] = {
      {std::string(kToolAnswerBytes, 'a'), kToolAnswerBytes},
      {std::string(kToolAnswerBytes + 1, 'a'), kToolAnswerBytes},
      // Two-byte characters: the cut falls between them, never inside one.
      {[] {
         std::string text;
         while (text.size() < kToolAnswerBytes + 7) text += "\xC3\xA9";
         // The leading byte moves the two-byte characters to odd offsets, so one starts at
         // kToolAnswerBytes - 1 and would straddle the limit. The cut steps back before it and
         // keeps one byte less.
         text.insert(0, "x");
         return text;
       }(),
       kToolAnswerBytes - 1},
  };
  for (const Case& c : kCases) {
    // The reply is parsed back before measuring, since the limit counts bytes of the tool's text
    // and not of its escaped form.
    auto reply = readJson(writeToolResult(1, c.text, false));
    ASSERT_TRUE(reply.has_value());
    const std::string text = (*reply)["result"]["content"][0]["text"];
    EXPECT_EQ(text.substr(0, c.kept), c.text.substr(0, c.kept));
    if (c.text.size() <= kToolAnswerBytes) {
      EXPECT_EQ(text.size(), c.text.size());
    } else {
      // The notice starts right where the kept bytes end. The limit bounds the kept part alone, so
      // a cut answer with its notice can be longer than kToolAnswerBytes.
      EXPECT_TRUE(text.substr(c.kept).starts_with("\n[This answer was cut: it held ")) << text.substr(c.kept, 40);
      EXPECT_NE(text.find(fmt::format("held {} bytes and only the first {} are shown", c.text.size(), c.kept)),
                std::string::npos);
    }
  }
}

TEST(McpRepliesTest, InitializeCarriesTheGuide) {
  // Size and line count pin the guide's wording, so an edit to its text has to change these two
  // numbers as well.
  EXPECT_EQ(usageGuide().size(), 1721u);
  EXPECT_EQ(std::count(usageGuide().begin(), usageGuide().end(), '\n'), 29);
  const std::string reply = writeInitializeResult(1);
  auto parsed = readJson(reply);
  ASSERT_TRUE(parsed.has_value());
  // The guide's 29 line feeds must all be escaped, leaving the reply on a single line.
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  const Json& result = (*parsed)["result"];
  EXPECT_EQ(result["instructions"], usageGuide());
  EXPECT_EQ(jsonText(result["capabilities"]), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(jsonText(result["serverInfo"]), R"({"name":"ostreldb-mcp","version":"0.1.0"})");
  EXPECT_TRUE(reply.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","instructions":")"));
}

TEST(McpRepliesTest, DesktopInstructions) {
  EXPECT_TRUE(desktopInstructions("").starts_with("\n\n## Document memory (RAG)\nThis server also holds"));
  EXPECT_TRUE(desktopInstructions("Research").starts_with("\n\n## Document memory (RAG)\nWorkspace: Research. This server"));
  // Two line feeds, the 24 bytes of the heading, its line feed and 493 bytes of text: 520 in all.
  EXPECT_EQ(desktopInstructions("").size(), 2 + 24 + 1 + 493u);

  auto rewritten = rewriteInstructions(writeInitializeResult("i"), desktopInstructions("W"));
  ASSERT_TRUE(rewritten.has_value());
  auto parsed = readJson(*rewritten);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  for (auto it = (*parsed)["result"].begin(); it != (*parsed)["result"].end(); ++it) keys.push_back(it.key());
  // Sorted keys would put capabilities first, so this order shows that rewriting keeps the members
  // where they stood.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "instructions", "capabilities", "serverInfo"}));
  EXPECT_EQ((*parsed)["id"], "i");
  // Passing the instructions to the writer directly must give the same bytes as rewriting a
  // finished reply.
  EXPECT_EQ(writeInitializeResult("i", desktopInstructions("W")), *rewritten);
  // A workspace name that is not UTF-8 still gives a JSON string.
  auto odd = rewriteInstructions(writeInitializeResult(1), desktopInstructions("\xFF"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_NE(odd->find("Workspace: \xEF\xBF\xBD."), std::string::npos);

  // With no result, or with instructions that are no string, there is nothing to rewrite and the
  // reply comes back byte for byte, down to the space after the colon in the second. Only text
  // that is not JSON gives no value.
  for (std::string_view reply : {R"({"jsonrpc":"2.0","id":1})", R"({"result": {"instructions": 5}})"}) {
    EXPECT_EQ(rewriteInstructions(reply, "x"), std::string(reply));
  }
  EXPECT_FALSE(rewriteInstructions("{", "x").has_value());
}

TEST(McpRepliesTest, ToolAnswers) {
  // Spacing differs by kind: a graph error has no space after its colons, while the tool error and
  // the message below have one.
  EXPECT_EQ(graphErrorJson("a\"b").text, R"({"error":"GraphError","detail":"a\"b"})");
  EXPECT_TRUE(graphErrorJson("").isError);
  EXPECT_EQ(toolErrorText("Arguments missing").text, "{\"error\": \"Arguments missing\"}");
  EXPECT_EQ(messageAnswer("Entity shared to central.").text, "{\"message\": \"Entity shared to central.\"}");
  EXPECT_FALSE(messageAnswer("x").isError);
}

TEST(McpRepliesTest, FirstResultReaders) {
  struct StringCase {
    std::string_view answer;
    std::optional<std::string> value;
  };
  // The inner optional is empty when the list is empty or its first element is no string; later
  // elements such as the 1 after "abc" are ignored.
  const StringCase kStrings[] = {{"[]", std::nullopt}, {"[ ]", std::nullopt}, {R"(["abc",1])", "abc"}, {"[1]", std::nullopt}};
  // value() throws when the answer could not be read at all, so an unreadable row fails the test
  // instead of passing for an empty one.
  for (const auto& c : kStrings) EXPECT_EQ(firstResultString(c.answer).value(), c.value) << c.answer;
  EXPECT_TRUE(firstResultString("][").has_value());  // too short to be read
  EXPECT_FALSE(firstResultString("[1,").has_value());

  struct IntegerCase {
    std::string_view answer;
    std::optional<std::int64_t> value;
  };
  // A string counts when all of it is one integer, so "-7" is read but "4a2" and "+-5" are not.
  // Twenty nines exceed the 64-bit maximum of 9223372036854775807 and give no value rather than a
  // clamped one.
  const IntegerCase kIntegers[] = {
      {"[42]", 42},          {R"(["42"])", 42},      {R"(["-7"])", -7},      {R"(["4a2"])", std::nullopt},
      {"[4.5]", std::nullopt}, {R"(["99999999999999999999"])", std::nullopt}, {"[]", std::nullopt},
      {"{\"a\":1}", std::nullopt}, {"[true]", std::nullopt}, {R"(["+-5"])", std::nullopt},
  };
  for (const auto& c : kIntegers) EXPECT_EQ(firstResultInteger(c.answer).value(), c.value) << c.answer;
}

// Names in the order of the reply, so callers check order too. A reply that is not JSON gives an
// empty list, which fails their comparison.
std::vector<std::string> toolNames(std::string_view reply) {
  auto parsed = readJson(reply);
  std::vector<std::string> names;
  if (!parsed) return names;
  for (const Json& tool : (*parsed)["result"]["tools"]) names.push_back(tool["name"].get<std::string>());
  return names;
}

TEST(ToolCatalogueTest, MemoryServerList) {
  auto reply = addNoteTools(writeToolsList(5));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(toolNames(*reply),
            (std::vector<std::string>{"memory_save", "federation_save", "memory_save_batch", "memory_relate",
                                      "memory_unrelate", "memory_edges", "memory_supersede", "memory_search",
                                      "federation_search", "memory_list", "memory_hottest", "memory_context",
                                      "memory_forget", "memory_relabel", "memory_query", "logic_prove",
                                      "memory_share", "memory_fetch", "note_add", "note_list", "note_done"}));
  EXPECT_TRUE(reply->starts_with(R"({"jsonrpc":"2.0","id":5,"result":{"tools":[{"name":"memory_save","description":)"));
}

TEST(ToolCatalogueTest, DesktopList) {
  auto memory = addNoteTools(writeToolsList("r"));
  ASSERT_TRUE(memory.has_value());
  auto reply = desktopToolsList(*memory, true, true);
  ASSERT_TRUE(reply.has_value());
  // Of the 21 memory server tools five are left out (both federation tools, logic_prove,
  // memory_share and memory_fetch). The 16 that remain are followed by 2 source tools and 7
  // document tools, 25 in all.
  EXPECT_EQ(toolNames(*reply),
            (std::vector<std::string>{"memory_save", "memory_save_batch", "memory_relate", "memory_unrelate",
                                      "memory_edges", "memory_supersede", "memory_search", "memory_list",
                                      "memory_hottest", "memory_context", "memory_forget", "memory_relabel",
                                      "memory_query", "note_add", "note_list", "note_done", "list_sources",
                                      "query_source", "rag_status", "rag_list_documents", "rag_begin_document",
                                      "rag_read_sections", "rag_submit_concepts", "rag_search",
                                      "rag_forget_document"}));
  EXPECT_EQ(reply->find('\n'), std::string::npos);
  EXPECT_EQ(writeDesktopToolsList("r", true, true), *reply);
  EXPECT_EQ(writeDesktopToolsList(7, false, true), desktopToolsList(*addNoteTools(writeToolsList(7)), false, true));
  auto parsed = readJson(*reply);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["id"], "r");
  const Json& tools = (*parsed)["result"]["tools"];
  const Json& save = tools[0]["inputSchema"];
  EXPECT_EQ(jsonText(save["required"]), R"(["name","type"])");
  std::vector<std::string> keys;
  for (auto it = save["properties"].begin(); it != save["properties"].end(); ++it) keys.push_back(it.key());
  // "about" comes with document memory; it is added last and is not among the required members.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "body", "about"}));
  EXPECT_TRUE(jsonText(save["properties"]["about"]).starts_with(R"({"type":"array","items":{"type":"string"},"description":")"));
  for (const Json& tool : tools) {
    const std::string name = tool["name"].get<std::string>();
    const bool optional = name == "memory_list" || name == "memory_hottest" || name == "note_list" ||
                          name == "list_sources" || name == "rag_status" || name == "rag_list_documents";
    // A tool without mandatory arguments leaves "required" out altogether instead of carrying an
    // empty array.
    EXPECT_EQ(tool["inputSchema"].contains("required"), !optional) << name;
    if (name == "list_sources" || name == "rag_status" || name == "rag_list_documents") {
      EXPECT_EQ(jsonText(tool["inputSchema"]), R"({"type":"object","properties":{}})");
    }
  }
}

TEST(ToolCatalogueTest, DesktopFlagAndDocumentMemoryApart) {
  auto memory = addNoteTools(writeToolsList(1));
  ASSERT_TRUE(memory.has_value());
  auto documentsOnly = desktopToolsList(*memory, true, false);
  ASSERT_TRUE(documentsOnly.has_value());
  auto names = toolNames(*documentsOnly);
  // The first flag alone adds the 7 document tools and "about" to all 21 memory tools; nothing is
  // taken away, so logic_prove is still listed.
  EXPECT_EQ(names.size(), 21u + 7u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "logic_prove"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "list_sources"), 0);
  EXPECT_TRUE(readJson(*documentsOnly).value()["result"]["tools"][0]["inputSchema"]["properties"].contains("about"));

  auto sourcesOnly = desktopToolsList(*memory, false, true);
  ASSERT_TRUE(sourcesOnly.has_value());
  names = toolNames(*sourcesOnly);
  // The second flag alone drops the five tools, 21 to 16, and adds the 2 source tools, leaving
  // memory_save without "about".
  EXPECT_EQ(names.size(), 16u + 2u);
  EXPECT_EQ(names.back(), "query_source");
  EXPECT_FALSE(readJson(*sourcesOnly).value()["result"]["tools"][0]["inputSchema"]["properties"].contains("about"));

  // A reply that has no result passes through unchanged even with both flags set.
  EXPECT_EQ(desktopToolsList(R"({"jsonrpc":"2.0","id":1})", true, true), std::string(R"({"jsonrpc":"2.0","id":1})"));
  EXPECT_EQ(listSourcesJson({}), R"({"sources":[]})");
}

}  // namespace
}  // namespace ostrel

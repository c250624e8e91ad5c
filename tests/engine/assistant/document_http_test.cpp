// The document tools through tools/call over the assistant server's HTTP
// transport, on loopback: answers, refusals and engine errors as an
// assistant receives them.

#include <gtest/gtest.h>

#include "engine/documents/document_json.h"
#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

using DocumentHttpTest = test::ToolCallTest;

TEST_F(DocumentHttpTest, AnswersRefusalsAndErrors) {
  auto status = call("rag_status", Json::object());
  EXPECT_FALSE(status.second);
  EXPECT_EQ(status.first["documents"], 0);
  EXPECT_EQ(status.first["schema"], 2);

  // A refusal, and an engine error named in the same form.
  EXPECT_EQ(call("rag_read_sections", Json::object()),
            std::make_pair(Json{{"error", "Missing 'path' argument"}}, true));
  EXPECT_EQ(call("rag_begin_document", {{"path", "/etc/hostname"}}),
            std::make_pair(Json{{"error", "NotInAChosenFolder: '/etc/hostname' is in none of the chosen folders (no "
                                          "folder is chosen)"}},
                           true));
  EXPECT_EQ(call("rag_begin_document", {{"path", "/no/such/file.md"}}),
            std::make_pair(Json{{"error", "FileNotFound"}}, true));
  EXPECT_EQ(call("rag_forget_document", {{"path", "memory:nothing"}}),
            std::make_pair(Json{{"error", "That document is not in the memory"}}, true));
  EXPECT_EQ(call("rag_search", {{"query", "anything"}}).first["hint"],
            "Read a section's text with rag_read_sections {path, from: index, count: 1} after rag_begin_document.");
}

}  // namespace
}  // namespace ostrel

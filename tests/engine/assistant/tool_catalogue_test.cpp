// What the tool descriptions promise about sizes is what the transport
// takes: a body's description names the bound of one request, written from
// the transport's own constant.

#include "engine/assistant/tool_catalogue.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "engine/assistant/http_transport.h"

namespace ostrel {
namespace {

// Every description in a listed tool, by the path of what it describes.
void collectDescriptions(const Json& value, const std::string& path, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (key == "description" && member.is_string()) out[path] = member.get<std::string>();
    const std::string inner = key == "properties" || key == "inputSchema" ? path : path + "." + key;
    collectDescriptions(member, inner, out);
  }
}

std::map<std::string, std::string> descriptionsOf(const std::string& reply) {
  auto root = readJson(reply);
  EXPECT_TRUE(root.has_value());
  std::map<std::string, std::string> descriptions;
  if (!root) return descriptions;
  for (const Json& tool : (*root)["result"]["tools"]) {
    collectDescriptions(tool, tool["name"].get<std::string>(), descriptions);
  }
  return descriptions;
}

TEST(ToolCatalogueTest, BodiesSayTheBoundOfOneRequest) {
  const std::string bound = fmt::format("at most {} MiB ({} bytes) in all", kHttpBodyBytes >> 20, kHttpBodyBytes);
  EXPECT_EQ(bound, "at most 16 MiB (16777216 bytes) in all");
  constexpr std::string_view kBodies[] = {
      "memory_save.body",
      "federation_save.body",
      "memory_save_batch.entities.items.body",
      "memory_supersede.body",
  };
  const std::string memoryServer = *addNoteTools(writeToolsList(1));
  const std::map<std::string, std::string> lists[] = {
      descriptionsOf(memoryServer),
      descriptionsOf(writeDesktopToolsList(1, true, true)),
  };
  for (const auto& descriptions : lists) {
    for (std::string_view body : kBodies) {
      auto found = descriptions.find(std::string(body));
      if (found == descriptions.end()) {
        // The desktop server offers no federation tools.
        EXPECT_EQ(body, "federation_save.body");
        continue;
      }
      EXPECT_NE(found->second.find(bound), std::string::npos) << body << ": " << found->second;
    }
    // No text promises more, and none is left unfilled.
    for (const auto& [path, text] : descriptions) {
      EXPECT_EQ(text.find("any size"), std::string::npos) << path << ": " << text;
      EXPECT_EQ(text.find("{request_limit}"), std::string::npos) << path << ": " << text;
    }
  }
}

}  // namespace
}  // namespace ostrel

#include "engine/assistant/tool_catalogue.h"

#include <array>

#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/tool_descriptors.h"

namespace ostrel {
namespace {

constexpr std::array<std::string_view, 5> kPeerOnlyTools = {"logic_prove", "federation_save", "federation_search",
                                                            "memory_share", "memory_fetch"};

// The constant texts are ours and always read; a failure here is a fault of
// this file, reported as the reader's error all the same.
Result<Json> constantJson(std::string_view text) { return readJson(text); }

// result.tools of a reply, or null when the reply has none.
Json* toolsOf(Json& root) {
  if (!root.is_object()) return nullptr;
  auto result = root.find("result");
  if (result == root.end() || !result->is_object()) return nullptr;
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return nullptr;
  return &*tools;
}

}  // namespace

bool isPeerOnlyTool(std::string_view name) noexcept {
  for (std::string_view tool : kPeerOnlyTools) {
    if (name == tool) return true;
  }
  return false;
}

std::string listSourcesJson(const std::vector<std::string_view>& sources) {
  Json names = Json::array();
  for (std::string_view source : sources) names.push_back(validUtf8(source));
  Json object = Json::object();
  object["sources"] = std::move(names);
  return jsonText(object);
}

std::string writeToolsList(const Json& id) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  auto tools = constantJson(catalogue::kMemoryTools);
  reply["result"] = Json{{"tools", tools ? std::move(*tools) : Json::array()}};
  return jsonText(reply);
}

Result<std::string> addNoteTools(std::string_view reply) {
  auto root = readJson(reply);
  if (!root) return fail(root.error());
  auto notes = constantJson(catalogue::kNoteTools);
  if (!notes) return fail(notes.error());
  Json* tools = toolsOf(*root);
  if (tools == nullptr) return std::string(reply);
  for (Json& note : *notes) tools->push_back(std::move(note));
  return jsonText(*root);
}

Result<std::string> desktopToolsList(std::string_view reply, bool hasDocumentMemory, bool desktopMode) {
  auto root = readJson(reply);
  if (!root) return fail(root.error());
  auto sourceTools = constantJson(catalogue::kSourceTools);
  if (!sourceTools) return fail(sourceTools.error());
  Json* tools = toolsOf(*root);
  if (tools == nullptr) return std::string(reply);

  Json kept = Json::array();
  for (Json& tool : *tools) {
    auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (name != tool.end() && name->is_string()) {
      const std::string& text = name->get_ref<const std::string&>();
      if (desktopMode && isPeerOnlyTool(text)) continue;
      if (hasDocumentMemory && text == "memory_save") {
        auto schema = tool.find("inputSchema");
        if (schema != tool.end() && schema->is_object()) {
          auto properties = schema->find("properties");
          if (properties != schema->end() && properties->is_object()) {
            auto about = constantJson(catalogue::kAboutSchema);
            if (!about) return fail(about.error());
            (*properties)["about"] = std::move(*about);
          }
        }
      }
    }
    kept.push_back(std::move(tool));
  }
  if (desktopMode) {
    for (Json& tool : *sourceTools) kept.push_back(std::move(tool));
  }
  if (hasDocumentMemory) {
    auto documentTools = constantJson(catalogue::kDocumentTools);
    if (!documentTools) return fail(documentTools.error());
    for (Json& tool : *documentTools) kept.push_back(std::move(tool));
  }
  *tools = std::move(kept);
  return jsonText(*root);
}

}  // namespace ostrel

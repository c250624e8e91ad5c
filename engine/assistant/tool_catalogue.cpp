/*
 * Builds tool lists and checks call arguments against them. The constant descriptor texts are
 * parsed once into shared const values, which are copied to start a list; note tools follow, and a
 * desktop list then passes through rewriteForDesktop. The result has two uses: the writers turn it
 * into reply text, while listedTools keeps finished lists in which argumentTypeProblem looks up a
 * tool's schema. Both paths must take the same steps in the same order, or calls would be checked
 * against schemas other than those the client was shown.
 */
#include "engine/assistant/tool_catalogue.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "engine/assistant/http_transport.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/tool_descriptors.h"

namespace ostrel {
namespace {

// Matched as exact text against the descriptors' "name" members, so a tool renamed there must be
// renamed here too, or the desktop list would keep it.
constexpr std::array<std::string_view, 5> kPeerOnlyTools = {"logic_prove", "federation_save", "federation_search",
                                                            "memory_share", "memory_fetch"};

// The constant descriptor texts, read once: they are ours and well-formed,
// so every list is built from copies of these values. The bound they name
// is the transport's own, written in where they say "{request_limit}".
Json constantJson(std::string_view text) {
  constexpr std::string_view kRequestLimit = "{request_limit}";
  // The division drops any remainder, which is why the exact byte count stands beside it: a limit
  // of 4194304 would read "4 MiB (4194304 bytes)".
  const std::string limit = fmt::format("{} MiB ({} bytes)", kHttpBodyBytes / (1024 * 1024), kHttpBodyBytes);
  std::string written(text);
  // The search resumes behind the inserted text, so what was just written in is not scanned again.
  for (std::size_t at = written.find(kRequestLimit); at != std::string::npos;
       at = written.find(kRequestLimit, at + limit.size())) {
    written.replace(at, kRequestLimit.size(), limit);
  }
  auto parsed = readJson(written);
  if (!parsed) std::abort();  // a fault of tool_descriptors.h, caught by every test
  return std::move(*parsed);
}
const Json& memoryTools() {
  // Parsed on the first call and shared by reference from then on; callers copy it before changing
  // anything.
  static const Json tools = constantJson(catalogue::kMemoryTools);
  return tools;
}
const Json& noteTools() {
  static const Json tools = constantJson(catalogue::kNoteTools);
  return tools;
}
const Json& sourceTools() {
  static const Json tools = constantJson(catalogue::kSourceTools);
  return tools;
}
const Json& aboutSchema() {
  static const Json schema = constantJson(catalogue::kAboutSchema);
  return schema;
}
const Json& documentTools() {
  static const Json tools = constantJson(catalogue::kDocumentTools);
  return tools;
}

// result.tools of a reply, or null when the reply has none.
Json* toolsOf(Json& root) {
  if (!root.is_object()) return nullptr;
  auto result = root.find("result");
  if (result == root.end() || !result->is_object()) return nullptr;
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return nullptr;
  // Points into `root`: callers change the list in place and then write out the whole root, which
  // keeps the reply's other members.
  return &*tools;
}

Json replyWithTools(const Json& id, Json tools) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  // The inner pair with a string in front makes this an object with one member, not an array.
  reply["result"] = Json{{"tools", std::move(tools)}};
  return reply;
}

void appendNoteTools(Json& tools) {
  // Pushes copies, as the note tools are shared by every list.
  for (const Json& note : noteTools()) tools.push_back(note);
}

// The desktop server's list made from the memory server's.
Json rewriteForDesktop(Json& tools, bool hasDocumentMemory, bool desktopMode) {
  // Kept entries are moved out of `tools`, so the caller's list is spent afterwards; callers
  // replace it or let it go.
  Json kept = Json::array();
  for (Json& tool : tools) {
    // An entry that is no object gets the end iterator, fails the test below and is kept
    // unchanged, as is one without a string name.
    auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (name != tool.end() && name->is_string()) {
      const std::string& text = name->get_ref<const std::string&>();
      if (desktopMode && isPeerOnlyTool(text)) continue;
      if (hasDocumentMemory && text == "memory_save") {
        auto schema = tool.find("inputSchema");
        if (schema != tool.end() && schema->is_object()) {
          auto properties = schema->find("properties");
          // Sets "about" on this list's own copy of the schema, replacing a member of that name.
          // It is not added to "required", so calls without it still pass the type check.
          if (properties != schema->end() && properties->is_object()) (*properties)["about"] = aboutSchema();
        }
      }
    }
    kept.push_back(std::move(tool));
  }
  // `desktopMode` decides two things together: the peer-only tools were skipped above, and the
  // source tools come in here, ahead of any document tools.
  if (desktopMode) {
    for (const Json& tool : sourceTools()) kept.push_back(tool);
  }
  if (hasDocumentMemory) {
    for (const Json& tool : documentTools()) kept.push_back(tool);
  }
  return kept;
}

// The tool list a server of that kind answers, built once per kind.
const Json& listedTools(bool desktop, bool hasDocumentMemory, bool desktopMode) {
  // The first call builds all five lists, whichever one is asked for. Entry 0 is the plain memory
  // server's; the order of the other four is fixed by the index computed at the end.
  static const Json kinds[5] = {
      [] {
        Json tools = memoryTools();
        appendNoteTools(tools);
        return tools;
      }(),
      [] {
        Json tools = memoryTools();
        appendNoteTools(tools);
        return rewriteForDesktop(tools, false, false);
      }(),
      [] {
        Json tools = memoryTools();
        appendNoteTools(tools);
        return rewriteForDesktop(tools, false, true);
      }(),
      [] {
        Json tools = memoryTools();
        appendNoteTools(tools);
        return rewriteForDesktop(tools, true, false);
      }(),
      [] {
        Json tools = memoryTools();
        appendNoteTools(tools);
        return rewriteForDesktop(tools, true, true);
      }(),
  };
  if (!desktop) return kinds[0];
  // Document memory counts 2 and desktop mode 1, after the plain list at 0: with document memory
  // but no desktop mode the index is 1 + 2 + 0 = 3, the entry built with (true, false).
  return kinds[1 + (hasDocumentMemory ? 2 : 0) + (desktopMode ? 1 : 0)];
}

// An unknown type name comes back as the same view, so the result can point into the schema and
// must be used while that lives.
std::string_view typeWithArticle(std::string_view type) {
  if (type == "string") return "a string";
  if (type == "integer") return "an integer";
  if (type == "number") return "a number";
  if (type == "boolean") return "true or false";
  if (type == "object") return "an object";
  if (type == "array") return "an array";
  return type;
}

// A type name not handled here accepts every value, so a new kind in the descriptors goes
// unchecked until it is added both here and in typeWithArticle.
bool hasType(const Json& value, std::string_view type, bool inArray) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object() || (inArray && value.is_string());
  if (type == "array") return value.is_array();
  return true;
}

// Walks schema and value together, depth first, and stops at the first mismatch. `path` grows on
// the way down: for {"sections": [{"index": "x"}]} it is "", "sections", "sections[0]", then
// "sections[0].index", where a listed integer type refuses the string.
std::optional<std::string> typeProblem(const Json& schema, const Json& value, const std::string& path, bool required,
                                       bool inArray) {
  if (!schema.is_object()) return std::nullopt;
  // A required null goes on to the type test, where it fails any of the types hasType knows.
  if (value.is_null() && !required) return std::nullopt;
  auto type = schema.find("type");
  if (type != schema.end() && type->is_string()) {
    const std::string& expected = type->get_ref<const std::string&>();
    if (!hasType(value, expected, inArray)) return fmt::format("'{}' must be {}", path, typeWithArticle(expected));
  }
  // The descent follows the value's own kind, so a string accepted in place of an object has no
  // members to check and passes.
  if (value.is_object()) {
    auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return std::nullopt;
    auto requiredNames = schema.find("required");
    for (const auto& [key, given] : value.items()) {
      auto property = properties->find(key);
      if (property == properties->end()) continue;
      bool needed = false;
      if (requiredNames != schema.end() && requiredNames->is_array()) {
        for (const Json& name : *requiredNames) needed = needed || name == key;
      }
      // A tool checks the type of its own required arguments, in its own
      // words; what they hold is checked here.
      if (needed && path.empty()) {
        // Only a wrong outer type is left to the tool. When the type fits, or none is listed, the
        // check goes on into the members, so a required array still has its entries tested.
        auto type = property->find("type");
        if (type != property->end() && type->is_string() &&
            !hasType(given, type->get_ref<const std::string&>(), false)) {
          continue;
        }
      }
      if (auto problem = typeProblem(*property, given, path.empty() ? key : path + "." + key, needed, false)) {
        return problem;
      }
    }
  } else if (value.is_array()) {
    auto items = schema.find("items");
    if (items == schema.end()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Entries count as required, so a null entry is refused where a known type is listed, and
      // `inArray` lets a string stand for an object. That leniency ends at the entry itself: its
      // members are checked with `inArray` false.
      if (auto problem = typeProblem(*items, value[i], fmt::format("{}[{}]", path, i), true, true)) return problem;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> argumentTypeProblem(std::string_view tool, const Json& arguments, bool desktop,
                                               bool hasDocumentMemory, bool desktopMode) {
  for (const Json& listed : listedTools(desktop, hasDocumentMemory, desktopMode)) {
    auto name = listed.find("name");
    if (name == listed.end() || *name != tool) continue;
    auto schema = listed.find("inputSchema");
    if (schema == listed.end()) return std::nullopt;
    // The empty path marks the top level, which typeProblem relies on to recognise the tool's own
    // arguments.
    return typeProblem(*schema, arguments, "", true, false);
  }
  return std::nullopt;
}

bool isPeerOnlyTool(std::string_view name) noexcept {
  for (std::string_view tool : kPeerOnlyTools) {
    if (name == tool) return true;
  }
  return false;
}

std::string listSourcesJson(const std::vector<std::string_view>& sources) {
  // Starting from an explicit array makes an empty `sources` come out as [] rather than null.
  Json names = Json::array();
  for (std::string_view source : sources) names.push_back(validUtf8(source));
  Json object = Json::object();
  object["sources"] = std::move(names);
  return jsonText(object);
}

std::string writeToolsList(const Json& id) { return jsonText(replyWithTools(id, memoryTools())); }

Result<std::string> addNoteTools(std::string_view reply) {
  auto root = readJson(reply);
  if (!root) return fail(root.error());
  Json* tools = toolsOf(*root);
  // Nothing was changed, so the given text is returned instead of being written anew, which could
  // alter its spacing.
  if (tools == nullptr) return std::string(reply);
  appendNoteTools(*tools);
  return jsonText(*root);
}

Result<std::string> desktopToolsList(std::string_view reply, bool hasDocumentMemory, bool desktopMode) {
  auto root = readJson(reply);
  if (!root) return fail(root.error());
  Json* tools = toolsOf(*root);
  if (tools == nullptr) return std::string(reply);
  *tools = rewriteForDesktop(*tools, hasDocumentMemory, desktopMode);
  return jsonText(*root);
}

std::string writeDesktopToolsList(const Json& id, bool hasDocumentMemory, bool desktopMode) {
  // A private copy, as rewriteForDesktop moves entries out of the list it is given.
  Json tools = memoryTools();
  appendNoteTools(tools);
  return jsonText(replyWithTools(id, rewriteForDesktop(tools, hasDocumentMemory, desktopMode)));
}

}  // namespace ostrel

/*
 * Publishes a local memory to the central peer and searches that peer, with an optional import of
 * what was found. runFederationTool picks the tool by name. Sharing fills in a missing type and
 * body from the local graph before it sends; fetching passes the peer's results on and, when
 * asked, saves each usable one locally. Bad arguments come back as an error answer the assistant
 * can read, while a failed local query ends the call with an error Result.
 */
#include "engine/assistant/federation_tools.h"

#include <fmt/format.h>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/memory_names.h"
#include "engine/assistant/memory_store.h"
#include "engine/assistant/memory_tools.h"
#include "engine/base/visible_text.h"

namespace ostrel {
namespace {

// A text member: a string, or an array whose first element is one.
std::optional<std::string_view> textMember(const Json& object, std::string_view name) {
  // The returned text is a view into the JSON object, which has to outlive it.
  const Json* value = jsonMember(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_array()) return value->empty() ? std::nullopt : jsonString((*value)[0]);
  return jsonString(*value);
}

// A value of another type counts as absent, so share falls back to the stored type or body when it
// gets, say, a number.
std::optional<std::string_view> stringArgument(const Json& arguments, std::string_view name) {
  const Json* value = jsonMember(arguments, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

Result<ToolAnswer> share(const BrainHooks& hooks, std::string_view database, CentralConfig& central,
                         const Json& arguments) {
  const Json* nameValue = jsonMember(arguments, "name");
  if (nameValue == nullptr) return toolErrorText("Missing 'name' argument");
  if (!nameValue->is_string()) return toolErrorText("'name' must be a string");
  // The memory by its name in whichever Unicode form it is stored.
  auto stored = storedMemoryName(hooks, database, nameValue->get_ref<const std::string&>());
  if (!stored) return fail(stored.error());
  const std::string_view name = *stored;

  // An explicit type wins, which also allows sharing a name this brain does not hold. Without one,
  // the type has to come from the stored memory.
  std::optional<std::string> type;
  if (auto given = stringArgument(arguments, "type")) {
    type = std::string(*given);
  } else {
    auto answer = runMemoryQuery(
        hooks, database, fmt::format("g.V().has('name', {}).{}.values('type')", nameLiteral(name), kMemoryVertexFilter));
    if (!answer) return fail(answer.error());
    auto first = firstResultString(*answer);
    if (!first) return fail(first.error());
    if (!*first) return toolErrorText("Entity not found locally; provide 'type' explicitly");
    type = std::move(**first);
  }
  std::optional<std::string> body;
  if (auto given = stringArgument(arguments, "body")) {
    body = std::string(*given);
  } else {
    auto id = findMemoryId(hooks, database, name);
    if (!id) return fail(id.error());
    // No stored memory leaves the body empty and the share goes on; the peer then receives null.
    if (*id) {
      auto read = readMemoryBody(hooks, database, **id);
      if (!read) return fail(read.error());
      body = std::move(*read);
    }
  }
  auto saved = federationSave(central, name, *type, body ? std::optional<std::string_view>(*body) : std::nullopt);
  // A failure at the peer becomes an error answer naming the reason, unlike the local failures
  // above, which end the call.
  if (!saved) return toolErrorText(fmt::format("Share failed: {}", errorName(saved.error())));
  return messageAnswer("Entity shared to central.");
}

Result<ToolAnswer> fetch(const Clock& clock, const BrainHooks& hooks, std::string_view database,
                         CentralConfig& central, const Json& arguments) {
  const Json* query = jsonMember(arguments, "query");
  if (query == nullptr) return toolErrorText("Missing 'query' argument");
  if (!query->is_string()) return toolErrorText("'query' must be a string");
  const Json* importValue = jsonMember(arguments, "import");
  // Only the JSON value true turns the import on; the string "true" or the number 1 leaves it off.
  const bool import = importValue != nullptr && *importValue == true;
  auto results = federationSearch(central, query->get_ref<const std::string&>());
  if (!results) return fail(results.error());
  // The results are already JSON text, so they are joined in unparsed; quoting them would turn
  // them into a string.
  if (!import) return ToolAnswer{"{\"results\":" + *results + "}", false};
  auto parsed = readJson(*results);
  if (!parsed) return fail(parsed.error());
  std::size_t imported = 0;
  // Results that are not an array import nothing, and the answer then says "imported":0.
  if (parsed->is_array()) {
    for (const Json& element : *parsed) {
      if (!element.is_object()) continue;
      auto name = textMember(element, "name");
      auto type = textMember(element, "type");
      // As memory_save takes them: a name and a type with something to see.
      if (!name || !type || !hasVisibleCharacter(*name) || !hasVisibleCharacter(*type)) continue;
      // A name the peer holds in another Unicode form than this brain is
      // the memory this brain holds.
      auto stored = storedMemoryName(hooks, database, *name);
      if (!stored) return fail(stored.error());
      // A save that fails is left out of the count and the loop goes on, whereas a failed name
      // lookup above ends the call. The count can therefore be lower than the number of results.
      if (saveMemoryEntity(clock, hooks, database, *stored, *type, textMember(element, "body"))) ++imported;
    }
  }
  // Doubled braces are fmt's way to print one: results [] with nothing imported give
  // {"results":[],"imported":0}.
  return ToolAnswer{fmt::format("{{\"results\":{},\"imported\":{}}}", *results, imported), false};
}

}  // namespace

Result<std::optional<ToolAnswer>> runFederationTool(const Clock& clock, const BrainHooks& hooks,
                                                    std::string_view database, CentralConfig* central,
                                                    std::string_view name, const Json& arguments) {
  using Answer = std::optional<ToolAnswer>;
  // An empty optional is a success that means "not one of these tools". The name is tested before
  // the peer, so other tools' names never get the missing-peer message.
  if (name != "memory_share" && name != "memory_fetch") return Answer();
  if (central == nullptr) return Answer(toolErrorText(kNoCentralMessage));
  auto answer = name == "memory_share" ? share(hooks, database, *central, arguments)
                                       : fetch(clock, hooks, database, *central, arguments);
  if (!answer) return fail(answer.error());
  return Answer(std::move(*answer));
}

}  // namespace ostrel

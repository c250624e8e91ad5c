/*
 * Answers the tool calls that the desktop server handles itself and returns none for the others,
 * so that the caller can pass them on. handleDesktopToolCall picks the tool by name; document
 * tools go through runRagTool, which checks the arguments and turns engine errors into readable
 * refusals, and query_source runs a script on a listed database and returns its results whole or
 * in pages. Failures of a tool are ordinary results marked as errors. Running out of memory is
 * thrown inside and becomes a failed Result only at the outermost function.
 */
#include "engine/assistant/desktop_tools.h"

#include <fmt/format.h>

#include <array>
#include <tuple>

#include "engine/assistant/document_tools.h"
#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/tool_catalogue.h"
#include "engine/host/engine_handle.h"

namespace ostrel {
namespace {

// The results one query_source answer shows at most, unless asked otherwise.
constexpr std::size_t kQuerySourcePage = 500;

// A name missing here never reaches handleRagTool through handleDesktopToolCall; it falls through
// to the later checks and may end as none.
constexpr std::array<std::string_view, 7> kRagTools = {"rag_status",          "rag_list_documents",
                                                       "rag_begin_document",  "rag_read_sections",
                                                       "rag_submit_concepts", "rag_search",
                                                       "rag_forget_document"};

bool isRagTool(std::string_view name) noexcept {
  for (std::string_view tool : kRagTools) {
    if (name == tool) return true;
  }
  return false;
}

std::string result(const Json& id, const ToolAnswer& answer) { return writeToolResult(id, answer.text, answer.isError); }

// The chosen folders as a refusal names them.
std::string chosenFolderList(const RagContext& rag) {
  // An entry may carry this marker in front of its path, and it is cut off for display:
  // "light\t/a" and "/b" are listed as "/a, /b".
  constexpr std::string_view kLightPrefix = "light\t";
  if (rag.folders.empty()) return "no folder is chosen";
  std::string list = "the chosen folders are ";
  for (std::size_t i = 0; i < rag.folders.size(); ++i) {
    std::string_view folder = rag.folders[i];
    if (folder.starts_with(kLightPrefix)) folder.remove_prefix(kLightPrefix.size());
    if (i > 0) list += ", ";
    list += folder;
  }
  return list;
}

// A path the document tools cannot read, refused with the error's name
// first and the folders it may be in: none for other failures, and for a
// missing file named by its whole path.
std::optional<ToolAnswer> pathRefusal(const RagContext& rag, const Json& arguments, Error error) {
  const Json* path = jsonMember(arguments, "path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  const std::string& text = path->get_ref<const std::string&>();
  // This refusal applies to any path, while the one for a missing file below is limited to
  // relative paths, the only ones looked for in the chosen folders.
  if (error == Error::NotInAChosenFolder) {
    return toolErrorText(fmt::format("NotInAChosenFolder: '{}' is in none of the chosen folders ({})", text,
                                     chosenFolderList(rag)));
  }
  if (error == Error::FileNotFound && !text.starts_with('/') && !text.starts_with("memory:")) {
    return toolErrorText(fmt::format("FileNotFound: no chosen folder holds '{}' (a relative path is read in the "
                                     "chosen folders; {})",
                                     text, chosenFolderList(rag)));
  }
  return std::nullopt;
}

// Turns each outcome of a document tool into an answer, except running out of memory, which is
// thrown.
ToolAnswer runRagTool(const RagContext& rag, const Json& params, std::string_view name) {
  auto arguments = params.find("arguments");
  if (arguments != params.end() && !arguments->is_object()) return toolErrorText("Arguments must be an object");
  const Json empty = Json::object();
  // Missing arguments count as an empty object, so the tool itself can say what it lacks; an
  // explicit null was already refused above. `given` is only a reference, which is why `empty`
  // needs a name and must outlive it.
  const Json& given = arguments == params.end() ? empty : *arguments;
  if (holdsNulByte(given)) return toolErrorText(kNulArgumentsMessage);
  std::string lastGremlinError;
  auto answer = handleRagTool(rag, given, name, lastGremlinError);
  if (answer) return std::move(*answer);
  // Thrown because this function has no failing return; the catch in handleDesktopToolCall makes
  // it a Result again.
  if (answer.error() == Error::OutOfMemory) throw std::bad_alloc();
  if (answer.error() == Error::GraphError) return graphErrorJson(lastGremlinError);
  // Tried before the general wording, since it can name the folders. It gives none for most
  // errors, and those fall to formatToolError.
  if (auto refusal = pathRefusal(rag, given, answer.error())) return std::move(*refusal);
  return formatToolError(answer.error());
}

// Works in three stages: check the arguments, run the script, then decide between the whole answer
// and a page of it.
ToolAnswer runQuerySource(const DesktopContext& desktop, const Json& params) {
  auto arguments = params.find("arguments");
  if (arguments == params.end()) return toolErrorText("Arguments missing");
  if (!arguments->is_object()) return toolErrorText("Arguments must be object");
  auto database = arguments->find("database");
  if (database == arguments->end()) return toolErrorText("Missing 'database' argument");
  auto query = arguments->find("query");
  if (query == arguments->end()) return toolErrorText("Missing 'query' argument");
  if (!database->is_string() || !query->is_string()) return toolErrorText("'database' and 'query' must be strings");
  const std::string& name = database->get_ref<const std::string&>();
  bool listed = false;
  // The name must equal a listed one exactly. As this comes before the query, an unlisted name
  // never reaches the hooks.
  for (std::string_view source : desktop.sources) listed = listed || source == name;
  if (!listed) return toolErrorText("That database is not a listed data source");
  const std::string& script = query->get_ref<const std::string&>();
  if (holdsNulByte(*arguments)) return toolErrorText(kNulArgumentsMessage);

  // The source context is read-only: a writing query fails in the engine and
  // changes nothing, and a listed database that does not exist is reported,
  // never created.
  setLastErrorDetail("");
  auto answer = desktop.sourceHooks.hooks->query(*desktop.sourceHooks.context, std::pmr::get_default_resource(),
                                                 name, script);
  if (!answer) return formatToolError(answer.error());
  // A view into `answer`, which therefore has to stay alive until the reply is built.
  const std::string_view results(answer->data(), answer->size());
  if (isErrorAnswer(results)) {
    // The engine's sentence of what failed and where (a syntax error's
    // position, a time limit), when it says more than the name.
    const std::string_view detail = lastErrorDetail();
    // The bound keeps substr from throwing on an answer shorter than 8 characters. The error's
    // name then runs up to the next quote, or to the end when there is none.
    const std::string_view failed = results.substr(std::min<std::size_t>(results.size(), 8));
    const std::string_view errorName = failed.substr(0, failed.find('"'));
    // The detail is added only when it begins with the same error name and says more than that
    // name; otherwise the plain answer goes out, still marked as an error.
    if (!errorName.empty() && detail.starts_with(errorName) && detail.size() > errorName.size()) {
      return {fmt::format("{{\"results\": {}, \"error\": {}}}", results, jsonText(Json(validUtf8(detail)))), true};
    }
    return {fmt::format("{{\"results\": {}}}", results), true};
  }

  // A page of the results: at most `limit` from `offset`.
  std::size_t offset = 0, limit = kQuerySourcePage;
  // Each row pairs a key with its variable and its least value, so an offset may be 0 but a limit
  // must be at least 1. The loop copies the pointers, so writing through `target` changes the
  // variables above. A missing or null key keeps the default.
  for (auto [key, target, least] : {std::tuple{"offset", &offset, 0}, std::tuple{"limit", &limit, 1}}) {
    auto value = arguments->find(key);
    if (value == arguments->end() || value->is_null()) continue;
    auto number = jsonInteger(*value);
    if (!number || *number < least) return toolErrorText(fmt::format("'{}' must be an integer of at least {}", key, least));
    *target = static_cast<std::size_t>(*number);
  }
  auto parsed = readJson(results);
  // The text goes out untouched when it is not an array, or when a call from offset 0 fits both
  // the limit and the byte bound. Such an answer has no total or next_offset.
  if (!parsed || !parsed->is_array() ||
      (offset == 0 && parsed->size() <= limit && results.size() <= kListAnswerBytes)) {
    return {fmt::format("{{\"results\": {}}}", results), false};
  }
  // The page stops at a result before the answer would grow too large, and
  // says where the next one starts.
  const std::size_t total = parsed->size();
  // An offset past the end is pulled back to the total: 50 of 10 results gives an empty page,
  // offset 10 and a null next_offset.
  const std::size_t from = std::min(offset, total);
  std::string page = "[";
  std::size_t shown = 0;
  bool cut = false;
  for (std::size_t i = from; i < total && shown < limit; ++i) {
    // A refused item ends the page and is not counted, so the next page starts with it.
    if (!appendListItem(page, jsonText((*parsed)[i]), shown)) {
      cut = true;
      break;
    }
    ++shown;
  }
  page += ']';
  // With 1200 results, offset 500 and limit 500, next is 1000; from there 200 are shown, next
  // reaches 1200 and null is written. Had the page been cut after 120 items, next would be 620 and
  // the "more" sentence would be added.
  const std::size_t next = from + shown;
  return {fmt::format("{{\"results\": {}, \"total\": {}, \"offset\": {}, \"next_offset\": {}{}}}", page, total, from,
                      next < total ? fmt::format("{}", next) : std::string("null"),
                      cut ? fmt::format(", \"more\": \"Only {} results fit in one answer; ask again with offset {} for "
                                        "the next ones.\"",
                                        shown, next)
                          : std::string()),
          false};
}

}  // namespace

bool holdsNulByte(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    case Json::value_t::array:
      for (const Json& element : value) {
        if (holdsNulByte(element)) return true;
      }
      return false;
    case Json::value_t::object:
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (member.key().find('\0') != std::string::npos || holdsNulByte(member.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

Result<ToolAnswer> handleRagTool(const RagContext& rag, const Json& arguments, std::string_view name,
                                 std::string& lastGremlinError) {
  // This overload takes the clock as its last argument and runs the tool; it is not the
  // three-argument function above, which calls this one.
  return runRagTool(rag, arguments, name, lastGremlinError, systemClock());
}

Result<std::optional<std::string>> handleDesktopToolCall(const Json& id, const Json& request,
                                                         const DesktopContext& desktop) {
  try {
    auto params = request.find("params");
    // A request without a params object or a string name is not refused here but left to the
    // caller.
    if (params == request.end() || !params->is_object()) return std::nullopt;
    auto nameMember = params->find("name");
    if (nameMember == params->end() || !nameMember->is_string()) return std::nullopt;
    const std::string& name = nameMember->get_ref<const std::string&>();

    if (desktop.desktopMode && name == "list_sources") {
      return result(id, ToolAnswer{listSourcesJson(desktop.sources), false});
    }
    // Needs only a rag context, not desktop mode, so it has to stand before the check that sends
    // every other call away outside desktop mode.
    if (desktop.rag != nullptr && isRagTool(name)) return result(id, runRagTool(*desktop.rag, *params, name));
    if (!desktop.desktopMode) return std::nullopt;
    if (isPeerOnlyTool(name)) {
      return result(id, toolErrorText(namingHost("That tool is not available in OstrelDB Desktop", desktop.hostName, false)));
    }
    if (name == "query_source") return result(id, runQuerySource(desktop, *params));
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // Covers memory running out while JSON is built as well as the throw in runRagTool.
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel

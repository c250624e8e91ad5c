#include "engine/assistant/request_handler.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <variant>

#include "engine/assistant/desktop_tools.h"
#include "engine/assistant/federation_tools.h"
#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/lone_surrogates.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/concept_index.h"
#include "engine/assistant/catalogue_keeper.h"
#include "engine/assistant/memory_tools.h"
#include "engine/assistant/note_tools.h"
#include "engine/assistant/tool_catalogue.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/query/smt_prover.h"

namespace ostrel {
namespace {

using Reply = std::optional<std::string>;

constexpr std::size_t kLoggedInputBytes = 256;
constexpr std::size_t kToolNameBytes = 64;

// Empties the thread's tool name on every way out of a request.
struct ToolNameScope {
  ToolNameScope() = default;
  ToolNameScope(const ToolNameScope&) = delete;
  ToolNameScope& operator=(const ToolNameScope&) = delete;
  ~ToolNameScope() { clearCurrentToolName(); }
};

// A parsed request and what every layer reads of it.
struct Request {
  Json root;
  Json id;  // null when absent
  bool hasId = false;
  std::string_view method;
};

const Json* member(const Json& object, std::string_view name) { return jsonMember(object, name); }

// A required string argument: the text, or the refusal.
std::variant<std::string_view, ToolAnswer> requiredString(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (value == nullptr) return toolErrorText(fmt::format("Missing '{}' argument", name));
  if (!value->is_string()) return toolErrorText(fmt::format("'{}' must be a string", name));
  return std::string_view(value->get_ref<const std::string&>());
}

// Every tool the memory server dispatches, in dispatch order.
constexpr std::array<std::string_view, 21> kMemoryServerTools = {
    "note_add",          "note_list",      "note_done",      "logic_prove",    "federation_save",
    "memory_save",       "memory_save_batch", "memory_relate", "memory_unrelate", "memory_edges",
    "memory_supersede",  "federation_search", "memory_search", "memory_list",    "memory_hottest",
    "memory_context",    "memory_forget",  "memory_relabel", "memory_query",   "memory_share",
    "memory_fetch"};

bool isMemoryServerTool(std::string_view name) noexcept {
  for (std::string_view tool : kMemoryServerTools) {
    if (name == tool) return true;
  }
  return false;
}

bool isNoteTool(std::string_view name) noexcept {
  return name == "note_add" || name == "note_list" || name == "note_done";
}

// A call of a tool no one offers: the protocol's invalid-params error,
// naming the tool.
Reply unknownTool(const Json& id, std::string_view tool) {
  return Reply(writeJsonRpcError(id, -32602, fmt::format("Unknown tool: {}", tool)));
}

// The solver runs on the assistant's own text: it gets an empty directory
// of its own and may not read other files or write its output anywhere but
// the pipe. The script is read as the solver reads it (string literals,
// quoted symbols and comments are no commands): an "include" command, or
// an option keyword that names a file, a log or an output channel, is
// refused; the same letters inside a symbol of the user's (a constant
// named "profile") are not.
bool asksForFiles(std::string_view script) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  };
  auto namesFile = [&](std::string_view keyword) {
    const std::string word = lower(keyword);
    if (word.ends_with("output-channel")) return true;
    // The keyword's parts, between '.', '_' and '-': "file", "log" or
    // "include" names something outside the solver.
    for (std::size_t at = 0; at <= word.size();) {
      std::size_t end = word.find_first_of("._-:", at);
      if (end == std::string::npos) end = word.size();
      const std::string_view part = std::string_view(word).substr(at, end - at);
      if (part == "file" || part == "filename" || part == "log" || part == "include") return true;
      at = end + 1;
    }
    return false;
  };
  bool afterOpen = false;
  bool afterColon = false;
  for (std::size_t at = 0; at < script.size();) {
    const char c = script[at];
    if (c == ';') {  // a comment, to the end of the line
      at = script.find('\n', at);
      if (at == std::string_view::npos) break;
      continue;
    }
    if (c == '"') {  // a string literal; "" stands for one quote
      for (++at; at < script.size(); ++at) {
        if (script[at] == '"') {
          if (at + 1 < script.size() && script[at + 1] == '"') {
            ++at;
            continue;
          }
          break;
        }
      }
      ++at;
      afterOpen = false;
      continue;
    }
    if (c == '|') {  // a quoted symbol: the solver reads |include| in a
                     // command's place as the command itself
      const std::size_t close = script.find('|', at + 1);
      if (close == std::string_view::npos) break;
      const std::string_view symbol = script.substr(at + 1, close - at - 1);
      if (afterOpen && lower(symbol) == "include") return true;
      if ((afterColon || symbol.starts_with(':')) && namesFile(symbol)) return true;
      at = close + 1;
      afterOpen = false;
      afterColon = false;
      continue;
    }
    if (c == '(') {
      afterOpen = true;
      ++at;
      continue;
    }
    if (c == ')' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (c == ')') afterOpen = false;
      ++at;
      continue;
    }
    std::size_t end = script.find_first_of("() \t\n\r;\"|", at);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view token = script.substr(at, end - at);
    if (token.starts_with(':') && namesFile(token)) return true;
    if (afterOpen && lower(token) == "include") return true;
    afterOpen = false;
    // A keyword spelled ":|name|" is read as the keyword ":name".
    afterColon = token == ":" && end < script.size() && script[end] == '|';
    at = end;
  }
  return false;
}

ToolAnswer runLogicProve(const McpRequestContext& context, const Json& arguments) {
  auto script = requiredString(arguments, "script");
  if (auto* refusal = std::get_if<ToolAnswer>(&script)) return *refusal;
  std::string_view text = std::get<std::string_view>(script);
  if (asksForFiles(text)) return toolErrorText("Scripts may not use include, output channels or file options");

  if (!context.mayStartProcesses) {
    return toolErrorText(fmt::format("Z3 invocation failed: {}", errorName(Error::OperationUnsupported)));
  }
  char directory[] = "/tmp/ostreldb-z3-XXXXXX";
  if (::mkdtemp(directory) == nullptr) {
    return toolErrorText(fmt::format("Z3 invocation failed: {}", errorName(errorFromErrno(errno))));
  }
  SolverConfig config;
  config.timeoutNanos = 15'000'000'000;
  config.outputLimit = 4u << 20;
  config.mayStartProcesses = context.mayStartProcesses;
  config.workingDirectory = directory;
  auto output = runZ3(config, text);
  (void)removeTree(directory);
  if (!output) return toolErrorText(fmt::format("Z3 invocation failed: {}", errorName(output.error())));
  if (output->empty()) return toolErrorText("Z3 produced no output");
  return {std::move(*output), false};
}

// One tool of the memory server, after the call checks; none for a name no
// tool bears.
Result<std::optional<ToolAnswer>> runMemoryServerTool(const McpRequestContext& context, std::string_view name,
                                                      const Json& arguments) {
  if (isNoteTool(name)) {
    auto answer = runNoteTool(systemClock(), context.brain, context.brainDatabase, name, arguments);
    if (!answer) return fail(answer.error());
    return std::optional<ToolAnswer>(std::move(*answer));
  }
  if (name == "logic_prove") return std::optional<ToolAnswer>(runLogicProve(context, arguments));
  if (name == "memory_query") return std::optional<ToolAnswer>(toolErrorText("memory_query is currently disabled"));
  if (name == "memory_share" || name == "memory_fetch") {
    return runFederationTool(systemClock(), context.brain, context.brainDatabase, context.central, name, arguments);
  }
  return runMemoryTool(systemClock(), context.brain, context.brainDatabase, name, arguments);
}

Result<Reply> callTool(const McpRequestContext& context, const Request& request) {
  const Json* params = member(request.root, "params");
  if (params == nullptr) return writeJsonRpcError(request.id, -32602, "Params missing");
  if (!params->is_object()) return writeJsonRpcError(request.id, -32602, "Params must be object");
  const Json* name = member(*params, "name");
  if (name == nullptr) return writeJsonRpcError(request.id, -32602, "Tool name missing");
  if (!name->is_string()) return writeJsonRpcError(request.id, -32602, "Tool name must be string");
  const Json* arguments = member(*params, "arguments");
  if (arguments == nullptr) return writeJsonRpcError(request.id, -32602, "Arguments missing");
  if (!arguments->is_object()) return writeJsonRpcError(request.id, -32602, "Arguments must be object");

  const std::string& tool = name->get_ref<const std::string&>();
  if (!isMemoryServerTool(tool)) return unknownTool(request.id, tool);
  if (holdsNulByte(*arguments)) {
    const ToolAnswer refusal = toolErrorText(kNulArgumentsMessage);
    return Reply(writeToolResult(request.id, refusal.text, refusal.isError));
  }
  auto answer = runMemoryServerTool(context, tool, *arguments);
  if (!answer) return fail(answer.error());
  if (!*answer) return unknownTool(request.id, tool);
  return Reply(writeToolResult(request.id, (*answer)->text, (*answer)->isError));
}

Result<Reply> memoryServer(const McpRequestContext& context, const Request& request) {
  const std::string_view method = request.method;
  if (method == "initialize") return Reply(writeInitializeResult(request.id));
  if (method == "notifications/initialized") return Reply();
  if (method == "ping") {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = request.id;
    reply["result"] = Json::object();
    return Reply(jsonText(reply));
  }
  if (method == "tools/list") {
    auto listed = addNoteTools(writeToolsList(request.id));
    if (!listed) return fail(listed.error());
    return Reply(std::move(*listed));
  }
  if (method == "tools/call") return callTool(context, request);
  return Reply(writeJsonRpcError(request.id, -32601, "Method not found"));
}

// The memory server's reply to the same request, without the desktop layer.
Result<Reply> withoutDesktop(const McpRequestContext& context, const Request& request) {
  McpRequestContext inner = context;
  inner.desktop = nullptr;
  return memoryServer(inner, request);
}

// memory_save with "about" and memory_context: the plain memory tool runs,
// and its answer gains the document links.
Result<Reply> callMemoryToolWithAbout(const McpRequestContext& context, const Request& request) {
  const Json* params = member(request.root, "params");
  if (params == nullptr || !params->is_object()) return Reply();
  const Json* name = member(*params, "name");
  if (name == nullptr || (*name != "memory_save" && *name != "memory_context")) return Reply();
  const Json* arguments = member(*params, "arguments");
  if (arguments == nullptr) return Reply();
  if (*name == "memory_save" && member(*arguments, "about") == nullptr) return Reply();
  // The request's own checks answer as the memory server does.
  if (!arguments->is_object() || holdsNulByte(*arguments)) return withoutDesktop(context, request);

  const std::string& tool = name->get_ref<const std::string&>();
  auto answer = runMemoryServerTool(context, tool, *arguments);
  if (!answer) return fail(answer.error());
  if (!*answer) return unknownTool(request.id, tool);
  ToolAnswer reply = std::move(**answer);
  const RagContext& rag = *context.desktop->rag;
  if (!reply.isError && tool == "memory_save") {
    // The links to concepts are edges: the memory catalogue stays current.
    CatalogueKeeper keeper(rag.brain, rag.brainDatabase);
    RagContext counted = rag;
    counted.brain = keeper.hooks();
    auto linked = linkMemoryAbout(counted, *arguments, reply.text);
    keeper.finish();
    if (!linked) return fail(linked.error());
    if (*linked) reply = std::move(**linked);
  } else if (!reply.isError && tool == "memory_context") {
    if (auto extended = memoryContextWithAbout(rag, *arguments, reply.text)) reply.text = std::move(*extended);
  }
  return Reply(writeToolResult(request.id, reply.text, reply.isError));
}

Result<std::optional<Reply>> desktopLayer(const McpRequestContext& context, const Request& request) {
  const DesktopContext& desktop = *context.desktop;
  if (request.method == "tools/list") {
    // The memory server's list, rewritten, without the text in between.
    return std::optional<Reply>(writeDesktopToolsList(request.id, desktop.rag != nullptr, desktop.desktopMode));
  }
  if (request.method == "tools/call") {
    auto reply = handleDesktopToolCall(request.id, request.root, desktop);
    if (!reply) return fail(reply.error());
    if (*reply) return std::optional<Reply>(std::move(*reply));
    if (desktop.rag != nullptr) {
      auto linked = callMemoryToolWithAbout(context, request);
      if (!linked) return fail(linked.error());
      if (*linked) return std::optional<Reply>(std::move(*linked));
    }
    return std::optional<Reply>();
  }
  if (request.method == "initialize" && desktop.rag != nullptr) {
    // The memory server's reply with the document guide appended.
    return std::optional<Reply>(writeInitializeResult(request.id, desktopInstructions(desktop.rag->workspaceName)));
  }
  return std::optional<Reply>();
}

void reportToolName(const Request& request) {
  const Json* params = member(request.root, "params");
  const Json* name = params != nullptr ? member(*params, "name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    clearCurrentToolName();
    return;
  }
  setCurrentToolName(truncateUtf8(name->get_ref<const std::string&>(), kToolNameBytes));
}

// The refusal of a call whose argument has another type than its tool
// lists; none when the call goes on.
std::optional<std::string> wrongTypedArgument(const McpRequestContext& context, const Request& request) {
  const Json* params = member(request.root, "params");
  const Json* name = params != nullptr && params->is_object() ? member(*params, "name") : nullptr;
  const Json* arguments = params != nullptr && params->is_object() ? member(*params, "arguments") : nullptr;
  if (name == nullptr || !name->is_string() || arguments == nullptr || !arguments->is_object()) return std::nullopt;
  const DesktopContext* desktop = context.desktop;
  auto problem = argumentTypeProblem(name->get_ref<const std::string&>(), *arguments, desktop != nullptr,
                                     desktop != nullptr && desktop->rag != nullptr,
                                     desktop != nullptr && desktop->desktopMode);
  if (!problem) return std::nullopt;
  const ToolAnswer refusal = toolErrorText(*problem);
  return writeToolResult(request.id, refusal.text, true);
}

// The tool a tools/call request names; empty when it names none.
std::string_view calledTool(const Request& request) {
  const Json* params = member(request.root, "params");
  const Json* name = params != nullptr && params->is_object() ? member(*params, "name") : nullptr;
  return name != nullptr && name->is_string() ? std::string_view(name->get_ref<const std::string&>())
                                              : std::string_view();
}

// The note and document tools write notes, documents, sections, concepts
// and edges, never a memory's name, type, body or counts: the memory
// catalogue stays current across them when nothing else writes meanwhile
// (CatalogueKeeper).
bool keepsMemories(std::string_view tool) noexcept { return tool.starts_with("note_") || tool.starts_with("rag_"); }

Result<Reply> callMethod(const McpRequestContext& context, const Request& request) {
  if (context.desktop != nullptr) {
    ToolNameScope scope;
    if (request.method == "tools/call") reportToolName(request);
    auto answered = desktopLayer(context, request);
    if (!answered) return fail(answered.error());
    if (*answered) return std::move(**answered);
    return memoryServer(context, request);
  }
  return memoryServer(context, request);
}

Result<Reply> handleParsed(const McpRequestContext& context, Request& request) {
  const Json* jsonrpc = member(request.root, "jsonrpc");
  if (jsonrpc == nullptr) return Reply(writeJsonRpcError(nullptr, -32600, "Invalid Request: missing 'jsonrpc' field"));
  if (*jsonrpc != "2.0") return Reply(writeJsonRpcError(nullptr, -32600, "Invalid Request: 'jsonrpc' must be '2.0'"));
  if (const Json* id = member(request.root, "id")) {
    request.id = *id;
    request.hasId = true;
  }
  const Json* method = member(request.root, "method");
  if (method == nullptr) {
    if (!request.hasId) return Reply();
    return Reply(writeJsonRpcError(request.id, -32600, "Invalid Request: missing 'method' field"));
  }
  if (!method->is_string()) {
    if (!request.hasId) return Reply();
    return Reply(writeJsonRpcError(request.id, -32600, "Invalid Request: 'method' must be a string"));
  }
  request.method = method->get_ref<const std::string&>();

  if (request.method != "tools/call") return callMethod(context, request);
  std::unique_lock<std::mutex> toolCall;
  if (context.toolCalls != nullptr) toolCall = std::unique_lock(*context.toolCalls);
  if (auto refusal = wrongTypedArgument(context, request)) return Reply(std::move(*refusal));
  if (context.brain.catalogue == nullptr || !keepsMemories(calledTool(request))) return callMethod(context, request);
  // The call's brain runs are counted, through the request's brain and
  // the document memory's when that is the same door.
  CatalogueKeeper keeper(context.brain, context.brainDatabase);
  McpRequestContext counted = context;
  counted.brain = keeper.hooks();
  DesktopContext desktop;
  RagContext rag;
  if (context.desktop != nullptr) {
    desktop = *context.desktop;
    if (desktop.rag != nullptr) {
      rag = *desktop.rag;
      if (rag.brain.context == context.brain.context && rag.brain.hooks == context.brain.hooks &&
          rag.brainDatabase == context.brainDatabase) {
        rag.brain = counted.brain;
      }
      desktop.rag = &rag;
    }
    counted.desktop = &desktop;
  }
  auto reply = callMethod(counted, request);
  keeper.finish();
  return reply;
}

// A request body read as JSON: its value, or the answer that refuses it
// (none: the body asked for no answer).
struct ReadBody {
  std::optional<Json> root;
  Reply refusal;
};

// A body the JSON reader refused because a string escapes a lone surrogate
// is JSON all the same: it is answered by its id, as invalid params naming
// the member (or invalid request, for a member outside "params"), rather
// than as text that does not parse. A notification gets no answer.
std::optional<ReadBody> refuseLoneSurrogates(std::string_view body) {
  const std::vector<std::size_t> escapes = findLoneSurrogateEscapes(body);
  if (escapes.empty()) return std::nullopt;
  const std::string replaced = replaceLoneSurrogateEscapes(body, escapes);
  auto root = readJson(replaced);
  if (!root || !root->is_object()) return std::nullopt;
  const auto place = jsonPlaceOf(replaced, escapes.front());
  if (!place) return std::nullopt;
  const std::string_view escape = body.substr(escapes.front(), 6);
  const Json* id = member(*root, "id");
  // An id that holds one cannot be given back as it came.
  if (id != nullptr && place->path == "id") {
    return ReadBody{std::nullopt,
                    Reply(writeJsonRpcError(nullptr, -32600,
                                            fmt::format("Invalid Request: \"id\" holds a lone surrogate ({}), "
                                                        "which is no character",
                                                        escape)))};
  }
  if (id == nullptr) return ReadBody{};
  const bool inParams = place->path == "params" || place->path.starts_with("params.");
  std::string where = fmt::format("\"{}\"", place->path);
  if (place->inMemberName) {
    where = place->path.empty() ? std::string("the name of a member of the request")
                                : fmt::format("the name of a member of \"{}\"", place->path);
  }
  const std::string message =
      fmt::format("{}: {} holds a lone surrogate ({}), which is no character",
                  inParams ? "Invalid params" : "Invalid Request", where, escape);
  return ReadBody{std::nullopt, Reply(writeJsonRpcError(*id, inParams ? -32602 : -32600, message))};
}

ReadBody readBody(std::string_view body) {
  auto root = readJson(body);
  if (root) return ReadBody{std::move(*root), Reply()};
  if (auto refused = refuseLoneSurrogates(body)) return std::move(*refused);
  logError("mcp", "Parse error: {} for input: {}", errorLogText(root.error()), truncateUtf8(body, kLoggedInputBytes));
  return ReadBody{std::nullopt, Reply(writeJsonRpcError(nullptr, -32700, "Parse error"))};
}

}  // namespace

Result<std::optional<std::string>> handleMcpRequest(const McpRequestContext& context, std::string_view body) {
  try {
    Request request;
    ReadBody read = readBody(body);
    if (!read.root) return std::move(read.refusal);
    request.root = std::move(*read.root);
    if (!request.root.is_object()) {
      return Reply(writeJsonRpcError(nullptr, -32600, "Invalid Request: root must be an object"));
    }
    auto reply = handleParsed(context, request);
    if (!reply) return fail(reply.error());
    // The server's own texts name the program that hosts it, or none.
    if (*reply && (request.method == "initialize" || request.method == "tools/list")) {
      **reply = namingHost(**reply, context.desktop != nullptr ? context.desktop->hostName : std::string_view());
    }
    // A notification is never answered, whatever it asked for.
    if (!request.hasId && member(request.root, "jsonrpc") != nullptr && *member(request.root, "jsonrpc") == "2.0") {
      return Reply();
    }
    return std::move(*reply);
  } catch (const std::bad_alloc&) {
    clearCurrentToolName();
    return fail(Error::OutOfMemory);
  }
}

std::string handleHttpJsonRpc(std::string_view body, Error error) {
  auto root = readJson(body);
  if (!root) {
    if (auto refused = refuseLoneSurrogates(body)) return refused->refusal.value_or(std::string());
    return writeJsonRpcError(nullptr, -32700, "Parse error");
  }
  if (!root->is_object()) return writeJsonRpcError(nullptr, -32600, "Invalid Request");
  const Json* id = member(*root, "id");
  if (id == nullptr) return {};
  const Json* method = member(*root, "method");
  if (method != nullptr && *method == "tools/call") {
    std::string text = "{\"error\":";
    text += jsonText(Json(std::string(errorName(error))));
    text += '}';
    return writeToolResult(*id, text, true);
  }
  return writeJsonRpcError(*id, -32603, errorName(error));
}

}  // namespace ostrel

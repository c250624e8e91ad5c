/*
 * Builds the JSON texts the assistant server answers with, and reads the first value out of a
 * script's answer. JSON-RPC replies start from envelope, which echoes the request's id, and then
 * get either a result or an error. Tool functions return a ToolAnswer, whose text and flag have
 * the shape writeToolResult takes. List answers grow through appendListItem, and pageMembers
 * describes the page that came out. No state is kept between calls.
 */
#include "engine/assistant/mcp_replies.h"

#include <fmt/format.h>

#include <charconv>

#include "engine/base/utf8.h"

namespace ostrel {
namespace {

// Sent to the client as it stands, line breaks included. It holds the exact phrase namingHost
// searches for, so a different spelling here would no longer be replaced.
constexpr std::string_view kGuide = R"GUIDE(## OstrelDB Memory Server — Usage Guide

### Session Start (run these in parallel before responding)
1. `memory_search("WIP")` — find any active/in-progress nodes.
2. `memory_hottest(n=10)` — load the top 10 nodes by recency×frequency score.
   Score = (access_count+1) * exp(-0.1 * age_days). Do NOT call `memory_list`
   at session start — it walks the entire store, a page at a time.

### Saving context
- Use `memory_save` for a single entity, `memory_save_batch` for 2+.
- Save after any decision, scope change, or completed step — don't wait for EOL.
- Always save to MCP (this server), not just local files. MCP is the source of truth.

### Reading context
- `memory_search(query)` — every word of the query in a name, type or body, any case, best
  matches first, 20 at a time (`offset` for more); use for topic lookups mid-session.
- `memory_context(name)` — full body (in parts when large) + neighbors for a specific entity.
- `memory_hottest(n)` — top N nodes by access score; use to resume sessions.

### Notes for the user
- A note is for the user to see and act on; a memory is for your own recall (`memory_save`).
- "Make a note of that" means `note_add`: it appears in OstrelDB Desktop beside what it is about
  (a document concept, a section or a memory node, or nothing).
- `note_list` with status "open" shows what is still to do; `note_done` ticks one off.

### Memory types
- **Project** — active work, goals, decisions, next steps (decays fast — keep current).
- **Feedback** — behavioral rules from the user (stable, long-lived).
- **User** — who the user is, their preferences and expertise.
- **Reference** — pointers to external systems (Linear, Grafana, repos, etc.).)GUIDE";

constexpr std::string_view kDesktopGuide = "This server also holds the user's document memory. When the user asks about their own writing, notes, past or projects, call rag_search first, read the matching sections with rag_read_sections and answer from the text, saying where it came from. Search with several phrasings and synonyms. If what you learn is worth remembering about the user or the work, also record it with memory_save, and pass 'about' with the names of the document concepts it relates to so the memory is linked to them.";

// The id is copied as a JSON value, so a number stays a number and a string stays a string, as the
// client needs to match the reply to its request.
Json envelope(const Json& id) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  return reply;
}

}  // namespace

// Valid text is copied unchanged. Otherwise a byte that starts no valid sequence becomes U+FFFD
// and the scan resumes at the next byte, so one bad byte does not swallow the good ones after it.
// The result can be longer than the input, since one byte turns into three.
std::string validUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8SequenceLength(bytes + i, text.size() - i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// For failures of the request itself; a tool that fails is answered by writeToolResult with
// isError set, which is still a JSON-RPC result.
std::string writeJsonRpcError(const Json& id, std::int32_t code, std::string_view message) {
  Json reply = envelope(id);
  Json error = Json::object();
  error["code"] = code;
  error["message"] = validUtf8(message);
  reply["error"] = std::move(error);
  return jsonText(reply);
}

std::string writeToolResult(const Json& id, std::string_view text, bool isError) {
  Json content = Json::object();
  content["type"] = "text";
  // The limit applies to the tool's text before the notice is added and before JSON escaping, so
  // the finished reply can be larger than kToolAnswerBytes.
  if (text.size() > kToolAnswerBytes) {
    // Cut at a character boundary, and said so after the cut.
    std::string_view kept = text.substr(0, kToolAnswerBytes);
    while (!kept.empty() && (static_cast<unsigned char>(text[kept.size()]) & 0xC0) == 0x80) kept.remove_suffix(1);
    content["text"] = validUtf8(fmt::format(
        "{}\n[This answer was cut: it held {} bytes and only the first {} are shown. Ask for less: memory_search, "
        "memory_list, memory_edges, memory_hottest and note_list take limit (n) and offset, memory_context takes "
        "body_offset, rag_read_sections takes from and count, and a query_source query can end in range() or "
        "limit().]",
        kept, text.size(), kept.size()));
  } else {
    content["text"] = validUtf8(text);
  }
  Json result = Json::object();
  result["content"] = Json::array({std::move(content)});
  result["isError"] = isError;
  Json reply = envelope(id);
  reply["result"] = std::move(result);
  return jsonText(reply);
}

// Returns false and leaves `out` untouched when the item would pass the limit; the 1 counts the
// comma. The first item is taken whatever its size, otherwise a single large item would give an
// empty page and the next offset would never advance.
bool appendListItem(std::string& out, std::string_view item, std::size_t shown) {
  if (shown > 0 && out.size() + 1 + item.size() > kListAnswerBytes) return false;
  if (shown > 0) out += ',';
  out += item;
  return true;
}

// Gives object members without braces, for the caller to place inside its own object. With total
// 50, offset 20 and shown 20, next_offset is 40; with offset 40 and shown 10 it is null, which
// ends the paging. offsetArgument is written unescaped into a JSON string, so it has to be a plain
// name.
std::string pageMembers(std::size_t total, std::size_t offset, std::size_t shown, bool cut,
                        std::string_view offsetArgument) {
  const std::size_t next = offset + shown;
  std::string out = fmt::format("\"total\":{},\"offset\":{},\"next_offset\":{}", total, offset,
                                next < total ? fmt::format("{}", next) : std::string("null"));
  // A page that is short because the list ended needs no hint, so both conditions must hold.
  if (cut && next < total) {
    out += fmt::format(",\"more\":\"Only {} items fit in one answer; ask again with {} {} for the next ones.\"",
                       shown, offsetArgument, next);
  }
  return out;
}

std::string_view usageGuide() noexcept { return kGuide; }

std::string writeInitializeResult(const Json& id, std::string_view extraInstructions) {
  Json result = Json::object();
  result["protocolVersion"] = kMcpProtocolVersion;
  result["instructions"] =
      extraInstructions.empty() ? std::string(kGuide) : validUtf8(std::string(kGuide) + std::string(extraInstructions));
  result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  result["serverInfo"] = Json{{"name", "ostreldb-mcp"}, {"version", "0.1.0"}};
  Json reply = envelope(id);
  reply["result"] = std::move(result);
  return jsonText(reply);
}

// Opens with line breaks because writeInitializeResult joins it to the guide without a separator.
std::string desktopInstructions(std::string_view workspaceName) {
  std::string text = "\n\n## Document memory (RAG)\n";
  if (!workspaceName.empty()) {
    text += "Workspace: ";
    text += workspaceName;
    text += ". ";
  }
  text += kDesktopGuide;
  return text;
}

// Adds `extra` to the instructions of a finished initialize reply. Text that is not JSON is a
// failure, while a reply without string instructions, such as an error reply, comes back byte for
// byte.
Result<std::string> rewriteInstructions(std::string_view reply, std::string_view extra) {
  auto root = readJson(reply);
  if (!root) return fail(root.error());
  Json* result = root->is_object() && root->contains("result") ? &(*root)["result"] : nullptr;
  if (result == nullptr || !result->is_object() || !result->contains("instructions") ||
      !(*result)["instructions"].is_string()) {
    return std::string(reply);
  }
  Json& instructions = (*result)["instructions"];
  instructions = validUtf8(instructions.get_ref<const std::string&>() + std::string(extra));
  return jsonText(*root);
}

std::string namingHost(std::string_view text, std::string_view hostName, bool inJson) {
  constexpr std::string_view kNamed = "OstrelDB Desktop";
  if (hostName == kNamed || text.find(kNamed) == std::string_view::npos) return std::string(text);
  // Inside JSON text: the name as a JSON string holds it, without quotes.
  std::string name = hostName.empty() ? std::string("the host program") : validUtf8(hostName);
  if (!hostName.empty() && inJson) {
    // Written as JSON and stripped of its quotes, a name like My "DB" becomes My \"DB\" and cannot
    // end the string it is put into.
    name = jsonText(Json(name));
    name = name.substr(1, name.size() - 2);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(kNamed, at);
    // After the last match `found` is npos, and substr clamps the huge length to the text's end,
    // so the tail is copied before the loop breaks.
    out += text.substr(at, found - at);
    if (found == std::string_view::npos) break;
    out += name;
    at = found + kNamed.size();
  }
  return out;
}

ToolAnswer graphErrorJson(std::string_view detail) {
  Json answer = Json::object();
  answer["error"] = "GraphError";
  answer["detail"] = validUtf8(detail);
  return {jsonText(answer), true};
}

ToolAnswer toolErrorText(std::string_view message) {
  // Escaped as a JSON string: a message naming outside text stays JSON.
  try {
    std::string text = "{\"error\": ";
    text += jsonText(Json(validUtf8(message)));
    text += "}";
    return {std::move(text), true};
  } catch (const std::bad_alloc&) {
    return {"{\"error\": \"failed\"}", true};
  }
}

ToolAnswer formatToolError(Error error) { return toolErrorText(errorName(error)); }

// The message goes in unescaped, unlike in toolErrorText, so it must already be valid inside a
// JSON string.
ToolAnswer messageAnswer(std::string_view message) {
  std::string text = "{\"message\": \"";
  text += message;
  text += "\"}";
  return {std::move(text), false};
}

// Three outcomes: a failure when the answer is not JSON, none when it is no array or its first
// element is no string, else that string.
Result<std::optional<std::string>> firstResultString(std::string_view answer) {
  // The shortest array with an element, such as [1], takes three bytes, so anything shorter holds
  // no result and is not parsed.
  if (answer.size() < 3) return std::optional<std::string>();
  auto root = readJson(answer);
  if (!root) return fail(root.error());
  if (!root->is_array() || root->empty() || !(*root)[0].is_string()) return std::optional<std::string>();
  return std::optional<std::string>((*root)[0].get<std::string>());
}

Result<std::optional<std::int64_t>> firstResultInteger(std::string_view answer) {
  if (answer.size() < 3) return std::optional<std::int64_t>();
  auto root = readJson(answer);
  if (!root) return fail(root.error());
  if (!root->is_array() || root->empty()) return std::optional<std::int64_t>();
  const Json& first = (*root)[0];
  if (auto integer = jsonInteger(first)) return std::optional<std::int64_t>(*integer);
  auto text = jsonString(first);
  if (!text) return std::optional<std::int64_t>();
  std::string_view digits = *text;
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand. "+42" gives 42,
  // while "+-5" is turned away here because the rest would parse as -5.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::optional<std::int64_t>();
  }
  std::int64_t value = 0;
  auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be the number: "12a" stops early, and a value beyond 64 bits sets an error
  // code; both give none.
  if (code != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(value);
}

}  // namespace ostrel

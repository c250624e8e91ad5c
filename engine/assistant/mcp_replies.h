#pragma once
// The JSON-RPC 2.0 replies of the assistant server: the error reply, the
// tool result that carries one tool answer, the reply to "initialize" with
// the usage guide, and the readers of a query hook's first result value.
//
// Every writer is minified, with members in a fixed order; the request id
// is written back in the kind it arrived in. Writers throw std::bad_alloc
// when memory runs out (the request handler turns it into OutOfMemory).
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}
std::string writeJsonRpcError(const Json& id, std::int32_t code, std::string_view message);

// The most of a tool's answer text one reply carries.
inline constexpr std::size_t kToolAnswerBytes = 1024 * 1024;

// {"jsonrpc":"2.0","id":<id>,"result":{"content":[{"type":"text","text":<text>}],"isError":<flag>}}
// The text stays a JSON string: bytes that are not UTF-8 become U+FFFD. A
// text over kToolAnswerBytes is cut there (at a character boundary) and
// followed by a line that says so and how to ask for less.
std::string writeToolResult(const Json& id, std::string_view text, bool isError);

// The most bytes the items of a paged list take in one answer: a list
// stops before the item that would pass it (at an item boundary, the
// answer whole JSON), leaving room for the members after the items, and
// says where to go on.
inline constexpr std::size_t kListAnswerBytes = kToolAnswerBytes - 16 * 1024;

// Appends `item` to `out`, a list being written that has `shown` items so
// far, unless it would take `out` past kListAnswerBytes; the first item
// always goes. False when it did not go.
bool appendListItem(std::string& out, std::string_view item, std::size_t shown);

// The members that end a page of `total` items from `offset` of which
// `shown` are in it: "total", "offset", "next_offset" (null on the last
// page), and when the page stopped before its limit for its size, "more"
// saying so and how to ask for the rest with `offsetArgument`.
std::string pageMembers(std::size_t total, std::size_t offset, std::size_t shown, bool cut,
                        std::string_view offsetArgument = "offset");

// The reply to "initialize": protocol version, the usage guide (followed by
// `extraInstructions`), capabilities and server info. With extra text it
// equals rewriteInstructions of the plain reply, written in one pass.
std::string writeInitializeResult(const Json& id, std::string_view extraInstructions = {});

// The usage guide the memory server gives with "initialize".
std::string_view usageGuide() noexcept;

// The document-memory addition of the desktop server's guide.
std::string desktopInstructions(std::string_view workspaceName);

// The reply with `extra` appended to result.instructions; the reply byte for
// byte when it has no string there. Fails with the JSON reader's error.
Result<std::string> rewriteInstructions(std::string_view reply, std::string_view extra);

// {"error":"GraphError","detail":<detail>}, isError true.
ToolAnswer graphErrorJson(std::string_view detail);

// {"error": "<message>"}, the message escaped as a JSON string (a fixed
// refusal reads byte for byte as written), isError true.
ToolAnswer toolErrorText(std::string_view message);
// The same, for an engine error's name.
ToolAnswer formatToolError(Error error);
// {"message": "<message>"}, isError false.
ToolAnswer messageAnswer(std::string_view message);

// The first value of a hook answer when it is a string (none for answers
// under 3 bytes, which are not read).
Result<std::optional<std::string>> firstResultString(std::string_view answer);
// The first value when it is an integer or a string of a signed 64-bit
// decimal integer.
Result<std::optional<std::int64_t>> firstResultInteger(std::string_view answer);

// The text with every byte that does not start or continue a well-formed
// UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// A text of the server's own (its instructions, its tool list, a refusal)
// with the program it names replaced by the host's name, or by "the host
// program" when the host gave none. Never applied to what a user stored.
// `inJson`: the text is JSON, and the name goes in JSON-escaped.
std::string namingHost(std::string_view text, std::string_view hostName, bool inJson = true);

}  // namespace ostrel

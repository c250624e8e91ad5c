#pragma once
// The worker-side router of one framed request. A line request runs as a
// document command on the connection's current database; an OSTR frame is
// served by its message type (hello, query with paging, administration,
// FLUSH PRIVILEGES, the MCP hello, remote shutdown); a WebSocket message
// goes to the WebSocket gate (websocket_gate.h). Every reply is
// appended to the request's output; nothing here touches a socket.
//
// Rights: with the server's authentication switch off, a connection starts
// authenticated with full rights. Every request but the hello needs an
// authenticated connection with a non-zero capability word; administration,
// remote shutdown, FLUSH PRIVILEGES and the MCP hello need the administer
// bit; a query needs bit 1 for writing steps and bit 2 for drop. Line
// requests need an authenticated connection too: the line protocol has no
// hello, so it serves only while authentication is off.
//
// Thread safety: runs on a worker. The per-connection state is touched only
// by the one request in flight for that connection.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/server/request_framing.h"
#include "engine/server/request_script.h"
#include "engine/storage/registry.h"

namespace ostrel {

enum class RequestProtocol : std::uint8_t { line = 0, webSocket = 1, ostr = 2 };

enum class AuthState : std::uint8_t { fresh = 0, challenged = 1, authenticated = 2 };

// What a connection carries from one request to the next.
struct ConnectionSession {
  explicit ConnectionSession(Registry& registry) : selection(registry) {}
  DatabaseSelection selection;  // the line protocol's current database
  std::uint32_t capabilities = 0;
  AuthState authState = AuthState::fresh;
  bool originExternal = true;  // cleared by the MCP hello
  // A WebSocket message answered with the authentication challenge, run
  // once the connection authenticates (at most one is held).
  std::optional<std::string> parkedMessage;
};

struct RequestContext {
  Registry& registry;
  ConnectionSession& session;
  // The server's authentication switch, shared by its connections.
  std::atomic<bool>& authRequired;
  std::string_view defaultDatabase;
  const std::atomic<std::uint8_t>* cancel = nullptr;
  RequestScriptRunner runner = &runRequestScript;
  // Of a WebSocket request: whether the message was text or binary.
  WebSocketOpcode webSocketOpcode = WebSocketOpcode::binary;
};

enum class DispatchAction : std::uint8_t { none, closeAfterWrite, stopServer };

// With an error the caller discards the output and sends the generic error
// line instead (formatErrorLine), on OSTR connections too.
struct DispatchOutcome {
  Error error = Error::None;
  DispatchAction action = DispatchAction::none;
};

DispatchOutcome dispatchRequest(const RequestContext& context, RequestProtocol protocol, std::string_view request,
                                std::string& output);

// {"status":"error","message":"<message>"} and a line feed: the generic
// error line and, with "server busy (597)", the busy line.
void appendErrorLine(std::string& out, std::string_view message);

}  // namespace ostrel

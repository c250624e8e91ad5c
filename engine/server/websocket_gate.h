#pragma once
// Where a WebSocket message goes once the connection has been upgraded and
// the message reassembled: the dispatch hands every text or binary message
// to handleWebSocketGate, which writes its own replies as WebSocket frames
// on the request's output.
//
// Text and binary messages alike are Gremlin requests in GraphBinary, or
// OSTR frames when they start with "OSTR" (gremlin_websocket.h: the
// authentication challenge, SASL PLAIN, eval, bytecode and the OSTR
// branch). The gate answers every message itself and never closes the
// connection.
//
// Helpers the WebSocket handlers share: WebSocketFrameSink
// (frame_sinks.h) turns every block a writer hands it into one binary
// message, appendWebSocketBinaryMessage writes one binary message, and
// appendWebSocketCloseFrame one close frame.
//
// Thread safety: runs on a worker; the connection state in the context is
// touched only by the one request in flight for that connection.

#include <string>

#include "engine/server/request_dispatch.h"
#include "engine/server/request_framing.h"

namespace ostrel {

struct WebSocketMessage {
  WebSocketOpcode opcode = WebSocketOpcode::binary;  // text or binary
  std::string_view payload;
};

DispatchOutcome handleWebSocketGate(const RequestContext& context, const WebSocketMessage& message,
                                    std::string& output);

}  // namespace ostrel

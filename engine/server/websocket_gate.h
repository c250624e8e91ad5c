#pragma once
// Where a WebSocket message goes once the connection has been upgraded and
// the message reassembled: the dispatch hands every text or binary message
// to handleWebSocketGate, which writes its own replies as WebSocket frames
// on the request's output.
//
// For now the gate serves no protocol: a binary message that starts with
// "OSTR" is answered with one binary message holding an OSTR error frame
// NotImplemented (with the request id of the frame when its header is
// there), anything else with a close frame 1003 (unsupported data), after
// which the connection closes.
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

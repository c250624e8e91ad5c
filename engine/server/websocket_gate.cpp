#include "engine/server/websocket_gate.h"

#include "engine/server/frame_sinks.h"
#include "engine/server/gremlin_websocket.h"

namespace ostrel {

DispatchOutcome handleWebSocketGate(const RequestContext& context, const WebSocketMessage& message,
                                    std::string& output) {
  // The answers are whole WebSocket messages already: the output takes
  // them unchanged.
  ConnectionFrameSink raw(output, false);
  serveWebSocketMessage(context, message.payload, raw);
  return {};
}

}  // namespace ostrel

#include "engine/server/websocket_gate.h"

#include "engine/base/log.h"
#include "engine/server/frame_sinks.h"
#include "engine/server/ostr_frame.h"

namespace ostrel {

DispatchOutcome handleWebSocketGate(const RequestContext& /*context*/, const WebSocketMessage& message,
                                    std::string& output) {
  if (message.opcode == WebSocketOpcode::binary && message.payload.starts_with(kOstrMagic)) {
    RequestId id{};
    if (auto header = parseOstrHeader(message.payload)) id = header->requestId;
    ConnectionFrameSink connection(output, false);
    WebSocketFrameSink sink(connection);
    if (auto written = writeErrorFrame(sink, id, Error::NotImplemented); !written) {
      return {written.error(), DispatchAction::none};
    }
    return {};
  }
  logInfo("dispatch", "closing a WebSocket connection: unsupported message");
  appendWebSocketCloseFrame(output, kCloseUnsupportedData);
  return {Error::None, DispatchAction::closeAfterWrite};
}

}  // namespace ostrel

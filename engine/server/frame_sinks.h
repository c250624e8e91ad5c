#pragma once
// The two FrameSinks replies are written through.
//
// ConnectionFrameSink collects a request's reply bytes in a buffer that the
// connection's event loop later writes out (and that the C administration
// entry reads back). On a connection upgraded to WebSocket every writeAll
// becomes one binary WebSocket message and every writeByte a one-byte one;
// otherwise bytes pass unchanged. flush does nothing: the buffer is the
// output.
//
// WebSocketFrameSink wraps another sink: every writeAll and writeByte
// becomes one binary message on it, flushed at once.
//
// Server messages are never masked. Binary message header: 0x82 (final
// fragment, binary opcode), then the payload length in one byte up to 125,
// as 126 and a u16 BE up to 65,535, else as 127 and a u64 BE.
//
// Thread safety: one writer at a time per sink.

#include <string>
#include <string_view>

#include "engine/server/frame_sink.h"

namespace ostrel {

// Appends one unmasked binary WebSocket message holding `payload`.
void appendWebSocketBinaryMessage(std::string& out, std::string_view payload);

class ConnectionFrameSink final : public FrameSink {
 public:
  ConnectionFrameSink(std::string& output, bool webSocket) noexcept : output_(output), webSocket_(webSocket) {}

  Result<void> writeAll(std::string_view bytes) override;
  Result<void> writeByte(std::uint8_t byte) override;
  Result<void> flush() override { return {}; }

 private:
  std::string& output_;
  bool webSocket_;
};

class WebSocketFrameSink final : public FrameSink {
 public:
  explicit WebSocketFrameSink(FrameSink& inner) noexcept : inner_(inner) {}

  Result<void> writeAll(std::string_view bytes) override;
  Result<void> writeByte(std::uint8_t byte) override;
  Result<void> flush() override { return inner_.flush(); }

 private:
  FrameSink& inner_;
  std::string message_;  // reused between messages
};

}  // namespace ostrel

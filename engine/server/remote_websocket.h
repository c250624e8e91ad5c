#pragma once
// The client side of a WebSocket connection (RFC 6455) carrying OSTR
// frames: the upgrade handshake over an inner transport (a plain socket
// for "ws://", a TLS session for "wss://"), then every write travels as
// one masked binary frame and reads take the payloads of the server's
// frames as one byte stream. Pings are answered, pongs dropped, a close
// frame ends the stream. Frames are capped at the largest OSTR frame the
// server accepts, so a hostile length cannot make the client allocate
// without bound.
//
// Thread safety: a transport is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/server/remote_transport.h"

namespace ostrel {

// The largest WebSocket payload the client takes: one whole OSTR frame
// (28 + 65,535 + 64 MiB), the server's own receive limit.
inline constexpr std::uint64_t kRemoteMaxWebSocketPayload = 28 + 65535 + (64u << 20);
// The handshake answer may take this many bytes before its blank line.
inline constexpr std::size_t kRemoteMaxHandshakeBytes = 8192;

// One masked client frame (final bit set) with a random mask. OutOfMemory,
// or the inner transport's write failure.
Result<void> writeWebSocketClientFrame(RemoteTransport& inner, std::uint8_t opcode, std::string_view payload);

// Sends the upgrade request for `path` naming `authority` (the url's
// "host:port" text) in its Host line, and checks the answer:
// NoSpaceLeft for a request over 512 bytes, WebSocketHandshakeTooLarge,
// WebSocketHandshakeRejected (no 101 status), WebSocketAcceptMismatch,
// and the inner transport's read and write failures.
Result<std::unique_ptr<RemoteTransport>> upgradeToWebSocket(std::unique_ptr<RemoteTransport> inner,
                                                            std::string_view authority, std::string_view path);

}  // namespace ostrel

#pragma once
// How the server tells its protocols apart and cuts a connection's bytes
// into requests. Pure functions over the bytes received so far (and, for
// WebSocket, a small reader that keeps the message being reassembled), so
// the event loop, the tests and the fuzz target share them.
//
// The first four bytes choose the protocol once:
//   "OSTR"  OSTR frames                 "GREM"  OSTR frames (closes at once:
//   "GET "  HTTP upgrade, then WebSocket         the magic never matches)
//   anything else: one document command per line
//
// Thread safety: no state, but for a WebSocketReader, which belongs to one
// connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

enum class ConnectionKind : std::uint8_t { unknown = 0, line = 1, http = 2, ostr = 3, grem = 4 };

// The kind the first four bytes select; unknown with fewer than four.
ConnectionKind sniffConnectionKind(std::string_view firstBytes) noexcept;

// Receive limits: an OSTR connection may hold one largest frame
// (28 + 65,535 + 64 MiB), the others 64 MiB.
inline constexpr std::size_t kOstrReceiveLimit = 28 + 65535 + (64u << 20);
inline constexpr std::size_t kLineReceiveLimit = 64u << 20;

// What a framer found at the start of the buffer.
struct FramedRequest {
  enum class Status : std::uint8_t {
    incomplete,  // wait for more bytes
    request,     // `request` is one whole request; drop `consumed` bytes
    skip,        // drop `consumed` bytes (a blank line) and frame again
    close,       // a protocol violation: close without a reply
  };
  Status status = Status::incomplete;
  std::string_view request;  // points into the buffer
  std::size_t consumed = 0;
};

// One OSTR frame: the magic must be "OSTR", the version 3 and part 2 at
// most 64 MiB, else close.
FramedRequest frameOstrRequest(std::string_view buffer) noexcept;

// One line up to its line feed (a carriage return before it stays); an
// empty line is skipped.
FramedRequest frameLineRequest(std::string_view buffer) noexcept;

// True for an HTTP request line ("POST /x HTTP/1.1", a final carriage
// return allowed): a browser's request must never run as a document
// command.
bool looksLikeHttpRequestLine(std::string_view line) noexcept;

// The HTTP request head up to and including its blank line; `request` is
// the head without the blank line. Close when the head passes 64 KiB.
FramedRequest frameHttpHead(std::string_view buffer) noexcept;
inline constexpr std::size_t kHttpHeadLimit = 64u << 10;

// ---- WebSocket (after an HTTP upgrade) ----------------------------------

// What the upgrade head says: its request line, the key (required), the
// protocol version, whether it asks for the upgrade, and the Origin and
// Host headers, which the server checks before it upgrades. Header names
// match in any letter case; values are trimmed of blanks and tabs. The
// first Origin header is the one kept; a second key, version or Host is
// noted (repeatedHeader), as is a control byte other than a tab anywhere
// in the head but its line ends.
struct UpgradeHead {
  std::string_view requestLine;
  std::optional<std::string_view> key;
  std::optional<std::string_view> version;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> host;
  bool upgradesToWebSocket = false;  // an Upgrade header lists "websocket" (any letter case)
  bool connectionUpgrade = false;    // a Connection header lists "Upgrade" (any letter case)
  std::string_view repeatedHeader;   // the name of a header that may appear once and came again
  bool controlByte = false;          // NUL, a lone CR or LF, DEL or another control byte but a tab
};
UpgradeHead parseUpgradeHead(std::string_view head) noexcept;

// The HTTP reply that refuses an upgrade whose head is not a WebSocket
// opening handshake this server speaks (RFC 6455), or none: 400 for a
// request line other than "GET <target> HTTP/1.x" with x at least 1, a
// target whose path holds a "." or ".." segment (also written with %2e), a
// control byte in the head, a second Sec-WebSocket-Key,
// Sec-WebSocket-Version or Host header, a head without "Upgrade:
// websocket" or "Connection: Upgrade", or without a key or with one that
// is not the base64 of 16 bytes; 426 with
// "Sec-WebSocket-Version: 13" for a version other than 13 or none. The
// reply's body says what is wrong; the connection closes after it.
struct UpgradeRefusal {
  std::string_view reason;  // what is wrong, as the body and the log say it
  std::string reply;
};
std::optional<UpgradeRefusal> upgradeHeadRefusal(const UpgradeHead& head);

// The RFC 6455 accept value: Base64 of the SHA-1 of the key and the fixed
// GUID (28 characters).
std::string webSocketAcceptValue(std::string_view key);

// The 101 reply that completes the upgrade.
std::string webSocketUpgradeReply(std::string_view key);

// The reply to a refused upgrade (then the connection closes).
inline constexpr std::string_view kUpgradeForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// True for a Host naming the loopback interface: 127.0.0.1, localhost or
// [::1], each with or without ":port".
bool isLoopbackHost(std::string_view host) noexcept;

enum class WebSocketOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// A reassembled message may hold at most 64 MiB, as may one frame.
inline constexpr std::uint64_t kWebSocketMessageLimit = 64u << 20;
// Control payloads (and so a pong) carry at most 125 bytes.
inline constexpr std::size_t kWebSocketControlLimit = 125;

// Close status codes the server sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::uint16_t kCloseTryAgainLater = 1013;

// What one step of the WebSocket reader found at the start of the buffer.
struct WebSocketEvent {
  enum class Kind : std::uint8_t {
    incomplete,  // wait for more bytes; nothing consumed
    fragment,    // a non-final data frame was added to the message; go on
    message,     // a whole message: opcode text or binary, payload()
    ping,        // answer with a pong carrying the first 125 bytes of payload()
    pong,        // ignore
    close,       // answer with a close frame, then close
    fail,        // close: with a close frame of `closeCode`, or none when 0
  };
  Kind kind = Kind::incomplete;
  WebSocketOpcode opcode = WebSocketOpcode::binary;  // of the message
  std::uint16_t closeCode = 0;                        // for fail
  std::string_view closeReason;                       // for fail: what the close frame says, if anything
  std::size_t consumed = 0;
};

// Cuts client frames from a connection's buffer and reassembles fragmented
// messages. Client frames must be masked (an unmasked one closes without a
// reply, as does a 64-bit length over 64 MiB); reserved bits, reserved
// opcodes, a continuation outside a message, a new data frame inside one and
// a control frame over 125 bytes or without FIN fail with 1002; a message
// over 64 MiB fails with 1009; a text message that is not UTF-8 fails with
// 1007. Control frames may arrive between the
// fragments of a message.
class WebSocketReader {
 public:
  // Takes at most one frame from the front of `buffer`.
  WebSocketEvent next(std::string_view buffer);
  // The message (after `message`) or the control payload (after `ping`
  // and `close`); valid until the next call.
  std::string& payload() noexcept { return lastControl_ ? control_ : message_; }
  // Bytes of a message being reassembled, which the server counts against
  // its buffered-bytes cap like the bytes it has received.
  std::size_t heldBytes() const noexcept { return message_.size() + control_.size(); }

 private:
  std::string message_;
  std::string control_;
  WebSocketOpcode messageOpcode_ = WebSocketOpcode::binary;
  bool inMessage_ = false;
  bool lastControl_ = false;
};

// Server frames are never masked. A close frame carries the status code
// (big-endian) and after it the first 123 bytes of `reason` when the code is
// not 0; a pong the first 125 bytes of `payload`.
void appendWebSocketCloseFrame(std::string& out, std::uint16_t code, std::string_view reason = {});
void appendWebSocketPong(std::string& out, std::string_view payload);

}  // namespace ostrel

#pragma once
// A blocking socket client for server tests: connects to a TCP port on
// 127.0.0.1 or a Unix socket, sends raw bytes and reads OSTR frames or
// lines back. Every read gives up after 10 s, so a test never hangs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/server/ostr_frame.h"

namespace ostrel::test {

// One server WebSocket frame: its first byte (FIN, reserved bits, opcode),
// whether it was masked, and its payload.
struct ReceivedWebSocketFrame {
  std::uint8_t first = 0;
  bool masked = false;
  std::string payload;
  std::uint8_t opcode() const { return first & 0x0F; }
};

struct ReceivedFrame {
  std::uint8_t type = 0;
  RequestId requestId{};
  std::string partTwo;
};

class RawClient {
 public:
  static RawClient tcp(std::uint16_t port);
  // The same from a source address of its own on the loopback network
  // ("127.0.3.7"): Linux routes all of 127.0.0.0/8 to the loopback
  // interface, so tests can stand many client addresses on one machine.
  static RawClient tcpFrom(std::uint16_t port, const std::string& sourceAddress);
  static RawClient unixSocket(const std::string& path);
  RawClient(RawClient&& other) noexcept;
  ~RawClient();

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Sends one OSTR request frame.
  void sendFrame(std::uint8_t type, std::string_view partOne, std::string_view partTwo,
                 const RequestId& id = RequestId{});
  // The next frame; none at the end of the stream or on a malformed one.
  std::optional<ReceivedFrame> readFrame();
  // The next line without its line feed; none at the end of the stream.
  std::optional<std::string> readLine();
  // Everything until the peer closes.
  std::string readToEnd();
  // True when the peer has closed (nothing more arrives).
  bool closedByPeer();
  // True when bytes from the peer are waiting to be read now (no wait).
  bool hasBytesNow();

  // Closes at once with a reset (SO_LINGER 0) instead of an orderly close.
  void resetOnClose();

  // Waits up to `seconds` for each read (10 by default), for replies that
  // take long to compute on a loaded machine.
  void setReceiveTimeout(int seconds);

  // Sends "GET / HTTP/1.1", the header lines given (each ended by CRLF)
  // and the blank line; returns the reply head up to and including its
  // blank line, or everything received when the peer closed first.
  std::string upgrade(std::string_view headerLines);
  // The usual upgrade of a driver on loopback: Host 127.0.0.1 and a key.
  bool upgradeAsDriver();
  // One client frame with this first byte (FIN, reserved bits, opcode),
  // masked with a fixed mask unless `masked` is false. `lengthForm` forces
  // the 16-bit (126) or 64-bit (127) length form; 0 picks the shortest.
  void sendWebSocketFrame(std::uint8_t first, std::string_view payload, bool masked = true,
                          std::uint8_t lengthForm = 0);
  // The next server frame; none at the end of the stream.
  std::optional<ReceivedWebSocketFrame> readWebSocketFrame();

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  bool fill(std::size_t bytes);
  int fd_ = -1;
  std::string buffer_;
};

// The error name in an error frame's body (byte 5, u32 length, name).
std::string errorFrameName(const ReceivedFrame& frame);
// The text of a string value frame.
std::string stringFrameText(const ReceivedFrame& frame);

}  // namespace ostrel::test

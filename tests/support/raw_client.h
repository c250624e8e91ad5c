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

struct ReceivedFrame {
  std::uint8_t type = 0;
  RequestId requestId{};
  std::string partTwo;
};

class RawClient {
 public:
  static RawClient tcp(std::uint16_t port);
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

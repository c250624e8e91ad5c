#pragma once
// A one-connection server for client tests: listens on 127.0.0.1 with an
// ephemeral port, accepts one client on a thread of its own and runs a
// script against it (read requests, answer any bytes, close). Reads give up
// after 10 s, so a test never hangs; the destructor joins the thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/server/ostr_frame.h"

namespace ostrel::test {

struct PeerRequest {
  std::uint8_t type = 0;
  RequestId id{};
  std::string partOne;
  std::string partTwo;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(ScriptedPeer&)> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string tcpUrl() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  // On the peer's thread:
  // The next OSTR request frame; none when the client left or sent junk.
  std::optional<PeerRequest> readRequest();
  // Exactly `count` bytes; none when the client left first.
  std::optional<std::string> readExactly(std::size_t count);
  // Bytes up to and including the first blank line ("\r\n\r\n").
  std::optional<std::string> readHead();
  void send(std::string_view bytes);
  void sendFrame(std::uint8_t type, const RequestId& id, std::string_view body);
  // Closes the client's connection at once.
  void closeNow();
  // Reads until the client closes its end.
  void waitForClientToLeave();

 private:
  void serve(const std::function<void(ScriptedPeer&)>& script);
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  unsigned long thread_ = 0;
  bool started_ = false;
  std::function<void(ScriptedPeer&)> script_;
};

}  // namespace ostrel::test

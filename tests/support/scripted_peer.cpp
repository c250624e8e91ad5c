/*
 * Plays the server side of one connection from a script. The constructor binds, listens and starts
 * a thread; serve() accepts a client there, runs the script and closes the connection. The script
 * calls the read and send methods on that same thread, so client_ needs no lock: the destructor
 * touches it only after the join.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "engine/base/endian.h"

namespace ostrel::test {

ScriptedPeer::ScriptedPeer(std::function<void(ScriptedPeer&)> script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the zeroed address lets the kernel pick a free one, which getsockname reads back.
  // Listening starts before the constructor returns, so a client may connect before the thread
  // reaches accept4.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  pthread_t thread;
  started_ = ::pthread_create(
                 &thread, nullptr,
                 [](void* self) -> void* {
                   auto* peer = static_cast<ScriptedPeer*>(self);
                   peer->serve(peer->script_);
                   return nullptr;
                 },
                 this) == 0;
  thread_ = thread;
}

// The join comes first because the thread still uses both sockets; if no client ever connects, it
// takes until the 10 s poll ends.
ScriptedPeer::~ScriptedPeer() {
  if (started_) ::pthread_join(static_cast<pthread_t>(thread_), nullptr);
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
}

void ScriptedPeer::serve(const std::function<void(ScriptedPeer&)>& script) {
  pollfd ready{listener_, POLLIN, 0};
  if (::poll(&ready, 1, 10'000) != 1) return;
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client_ < 0) return;
  timeval timeout{10, 0};
  ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  script(*this);
  closeNow();
}

std::optional<std::string> ScriptedPeer::readExactly(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::recv(client_, bytes.data() + done, count - done, 0);
    // Zero means the client closed, negative an error or the receive timeout; bytes already read
    // are dropped.
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Reads one byte at a time so that whatever follows the blank line stays in the socket for the
// next read.
std::optional<std::string> ScriptedPeer::readHead() {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    auto byte = readExactly(1);
    if (!byte || head.size() > 65536) return std::nullopt;
    head += *byte;
  }
  return head;
}

std::optional<PeerRequest> ScriptedPeer::readRequest() {
  auto header = readExactly(kOstrHeaderBytes);
  if (!header || header->substr(0, 4) != "OSTR") return std::nullopt;
  PeerRequest request;
  request.type = static_cast<std::uint8_t>((*header)[5]);
  std::copy(header->begin() + 6, header->begin() + 22, request.id.begin());
  // Both lengths are big-endian, 16 bits at offset 22 and 32 bits at 24: lengths 3 and 5 mean 8
  // more bytes, part one first.
  auto partOne = readExactly(loadBig<std::uint16_t>(header->data() + 22));
  auto partTwo = partOne ? readExactly(loadBig<std::uint32_t>(header->data() + 24)) : std::nullopt;
  if (!partTwo) return std::nullopt;
  request.partOne = std::move(*partOne);
  request.partTwo = std::move(*partTwo);
  return request;
}

void ScriptedPeer::send(std::string_view bytes) {
  while (!bytes.empty() && client_ >= 0) {
    // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t put = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

void ScriptedPeer::sendFrame(std::uint8_t type, const RequestId& id, std::string_view body) {
  std::string frame(kOstrHeaderBytes, '\0');
  writeOstrHeader(frame.data(), type, id, 0, static_cast<std::uint32_t>(body.size()));
  frame.append(body);
  send(frame);
}

void ScriptedPeer::closeNow() {
  if (client_ < 0) return;
  ::shutdown(client_, SHUT_RDWR);
  ::close(client_);
  // Marks the connection as gone, so serve()'s own call after the script and the destructor do not
  // close the descriptor twice.
  client_ = -1;
}

void ScriptedPeer::waitForClientToLeave() {
  char buffer[256];
  while (client_ >= 0 && ::recv(client_, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace ostrel::test

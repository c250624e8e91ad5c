/*
 * Talks to a server over a bare socket, so tests control the bytes sent and see the bytes that
 * come back. Received data collects in buffer_ through fill(); the readers cut one frame, line or
 * header block off its front and leave the rest for the next call. A client that failed to connect
 * holds descriptor -1.
 */
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "engine/base/endian.h"

namespace ostrel::test {

namespace {

// Ten seconds each way, so a silent server fails a test instead of hanging it.
void setTimeouts(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

void RawClient::setReceiveTimeout(int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawClient RawClient::tcp(std::uint16_t port) { return tcpFrom(port, ""); }

RawClient RawClient::tcpFrom(std::uint16_t port, const std::string& sourceAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!sourceAddress.empty()) {
    // The port stays 0, so the system picks a free source port.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return RawClient(-1);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return RawClient(-1);
  }
  setTimeouts(fd);
  return RawClient(fd);
}

RawClient RawClient::unixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the array is copied; the zeroed last byte keeps the path terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return RawClient(-1);
  }
  setTimeouts(fd);
  return RawClient(fd);
}

// The source is left with -1, so its destructor does not close the socket now owned here.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take part of the data, so the loop continues with the rest. MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::sendFrame(std::uint8_t type, std::string_view partOne, std::string_view partTwo, const RequestId& id) {
  std::string frame(kOstrHeaderBytes, '\0');
  writeOstrHeader(frame.data(), type, id, static_cast<std::uint16_t>(partOne.size()),
                  static_cast<std::uint32_t>(partTwo.size()));
  frame.append(partOne);
  frame.append(partTwo);
  send(frame);
}

// Makes buffer_ hold at least this many bytes, counting those already there. It may read more than
// asked. On false, what did arrive stays buffered.
bool RawClient::fill(std::size_t bytes) {
  char chunk[65536];
  while (buffer_.size() < bytes) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<ReceivedFrame> RawClient::readFrame() {
  if (!fill(kOstrHeaderBytes)) return std::nullopt;
  auto header = parseOstrHeader(buffer_);
  if (!header) return std::nullopt;
  const std::size_t length = header->frameLength();
  if (!fill(length)) return std::nullopt;
  ReceivedFrame frame;
  frame.type = header->type;
  frame.requestId = header->requestId;
  // Part one is skipped; only its length is used, to find where part two starts.
  frame.partTwo = buffer_.substr(kOstrHeaderBytes + header->partOneLength, header->partTwoLength);
  buffer_.erase(0, length);
  return frame;
}

std::optional<std::string> RawClient::readLine() {
  for (;;) {
    std::size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return line;
    }
    // Asking for one byte more than is buffered means waiting for any new data.
    if (!fill(buffer_.size() + 1)) return std::nullopt;
  }
}

std::string RawClient::readToEnd() {
  while (fill(buffer_.size() + 1)) {
  }
  return std::exchange(buffer_, {});
}

bool RawClient::closedByPeer() { return !fill(buffer_.size() + 1); }

// Peeks without waiting, so a byte found on the socket stays there for the next read.
bool RawClient::hasBytesNow() {
  char byte = 0;
  return !buffer_.empty() || ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void RawClient::resetOnClose() {
  // Lingering for zero seconds makes close() drop the connection with a reset instead of the
  // normal shutdown.
  linger immediate{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
  ::close(std::exchange(fd_, -1));
}

std::string RawClient::upgrade(std::string_view headerLines) {
  std::string request = "GET / HTTP/1.1\r\n";
  request.append(headerLines);
  request.append("\r\n");
  send(request);
  for (;;) {
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer_.substr(0, end + 4);
      // Bytes after the blank line may already be WebSocket frames, so they stay buffered.
      buffer_.erase(0, end + 4);
      return head;
    }
    if (!fill(buffer_.size() + 1)) return std::exchange(buffer_, {});
  }
}

bool RawClient::upgradeAsDriver() {
  return upgrade("Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
      .starts_with("HTTP/1.1 101 ");
}

void RawClient::sendWebSocketFrame(std::uint8_t first, std::string_view payload, bool masked,
                                   std::uint8_t lengthForm) {
  static constexpr char kMask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>(first));
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  // Zero picks the shortest form: 125 bytes fit the length byte, 126 to 65,535 use form 126, more
  // use 127. A caller can force a longer form: 5 bytes with form 126 are sent as 126, 0, 5.
  if (lengthForm == 0) lengthForm = payload.size() <= 125 ? 0 : payload.size() <= 0xFFFF ? 126 : 127;
  if (lengthForm == 126) {
    frame.push_back(static_cast<char>(maskBit | 126));
    appendBig(frame, static_cast<std::uint16_t>(payload.size()));
  } else if (lengthForm == 127) {
    frame.push_back(static_cast<char>(maskBit | 127));
    appendBig(frame, static_cast<std::uint64_t>(payload.size()));
  } else {
    frame.push_back(static_cast<char>(maskBit | static_cast<char>(payload.size())));
  }
  if (masked) frame.append(kMask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The four mask bytes repeat over the payload; i & 3 is the index modulo 4.
    frame.push_back(masked ? static_cast<char>(payload[i] ^ kMask[i & 3]) : payload[i]);
  }
  send(frame);
}

std::optional<ReceivedWebSocketFrame> RawClient::readWebSocketFrame() {
  if (!fill(2)) return std::nullopt;
  ReceivedWebSocketFrame frame;
  frame.first = static_cast<std::uint8_t>(buffer_[0]);
  frame.masked = (buffer_[1] & 0x80) != 0;
  std::uint64_t length = buffer_[1] & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (!fill(4)) return std::nullopt;
    length = loadBig<std::uint16_t>(buffer_.data() + 2);
    header = 4;
  } else if (length == 127) {
    if (!fill(10)) return std::nullopt;
    length = loadBig<std::uint64_t>(buffer_.data() + 2);
    header = 10;
  }
  // The four mask bytes are stepped over, and the payload is returned as received, without
  // unmasking.
  if (frame.masked) header += 4;
  if (!fill(header + length)) return std::nullopt;
  frame.payload = buffer_.substr(header, length);
  buffer_.erase(0, header + length);
  return frame;
}

std::string errorFrameName(const ReceivedFrame& frame) { return stringFrameText(frame); }

std::string stringFrameText(const ReceivedFrame& frame) {
  // One leading byte and a four-byte big-endian length precede the text. With length bytes 0, 0,
  // 0, 2 followed by "ok", the answer is "ok". Anything shorter than 5 bytes gives an empty
  // string.
  if (frame.partTwo.size() < 5) return {};
  const std::uint32_t length = loadBig<std::uint32_t>(frame.partTwo.data() + 1);
  return frame.partTwo.substr(5, length);
}

}  // namespace ostrel::test

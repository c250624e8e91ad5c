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

void setTimeouts(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

RawClient RawClient::tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return RawClient(-1);
  }
  setTimeouts(fd);
  return RawClient(fd);
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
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
    if (!fill(buffer_.size() + 1)) return std::nullopt;
  }
}

std::string RawClient::readToEnd() {
  while (fill(buffer_.size() + 1)) {
  }
  return std::exchange(buffer_, {});
}

bool RawClient::closedByPeer() { return !fill(buffer_.size() + 1); }

std::string errorFrameName(const ReceivedFrame& frame) { return stringFrameText(frame); }

std::string stringFrameText(const ReceivedFrame& frame) {
  if (frame.partTwo.size() < 5) return {};
  const std::uint32_t length = loadBig<std::uint32_t>(frame.partTwo.data() + 1);
  return frame.partTwo.substr(5, length);
}

}  // namespace ostrel::test

/*
 * Parses host and port texts, connects TCP and Unix-domain sockets, and moves whole buffers over
 * them. An address text first becomes a HostPort, which keeps the written host beside the literal
 * to connect to; the connect functions turn that, or a path, into a SocketTransport that owns the
 * descriptor. The receive timeout is set once the connection stands and applies to each recv after
 * that.
 */
#include "engine/server/remote_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/system.h"

namespace ostrel {

SocketTransport::~SocketTransport() {
  if (fd_ >= 0) ::close(fd_);
}

// Collects short reads until the span is full: 10 bytes may come as 6 and then 4. An empty span
// succeeds without touching the socket.
Result<void> SocketTransport::readAll(std::span<char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::recv(fd_, bytes.data() + done, bytes.size() - done, 0);
    // The loop never asks for 0 bytes, so a result of 0 can only mean that the peer closed.
    if (got == 0) return fail(Error::EndOfStream);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::ReadFailed);  // also the receive timeout (EAGAIN)
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<void> SocketTransport::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that went away is a failed write, not a signal.
    const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(Error::WriteFailed);
    }
    // send may take just part of the data; what is left goes out on the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

namespace {

// The whole text must be digits: "8080" passes, while "", "80a", "-1" and "65536" fail. The end
// check catches trailing characters, and a number too large for unsigned is caught by the error
// code.
Result<std::uint16_t> parsePort(std::string_view port) {
  unsigned number = 0;
  auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || problem != std::errc() || end != port.data() + port.size() || number > 65535) {
    return fail(Error::InvalidPort);
  }
  return static_cast<std::uint16_t>(number);
}

}  // namespace

Result<HostPort> parseHostPort(std::string_view text) {
  // The last colon is the separator, so an IPv6 literal keeps its own: "::1:8080" splits into
  // "::1" and "8080".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(Error::InvalidAddress);
  HostPort target;
  target.host = std::string(text.substr(0, colon));
  target.address = target.host == "localhost" ? std::string("127.0.0.1") : target.host;
  in_addr v4{};
  in6_addr v6{};
  // Only checks that the text is a literal; connectHostPort parses the address again when it fills
  // the socket address.
  if (::inet_pton(AF_INET, target.address.c_str(), &v4) != 1 &&
      ::inet_pton(AF_INET6, target.address.c_str(), &v6) != 1) {
    return fail(Error::InvalidAddress);
  }
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return fail(port.error());
  target.port = *port;
  return target;
}

Result<HostPort> parseUrlAuthority(std::string_view text) {
  if (!text.starts_with('[')) return parseHostPort(text);
  const std::size_t close = text.find(']');
  // The length test comes first so that the character after the bracket exists before it is read.
  // In "[::1]:8182" the bracket is at 4 and the colon at 5, the host is the 3 characters from 1,
  // and the port starts at 6.
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return fail(Error::InvalidAddress);
  }
  HostPort target;
  target.host = std::string(text.substr(1, close - 1));
  target.address = target.host;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, target.address.c_str(), &v6) != 1) return fail(Error::InvalidAddress);
  auto port = parsePort(text.substr(close + 2));
  if (!port) return fail(port.error());
  target.port = *port;
  return target;
}

std::string hostHeaderValue(const HostPort& target) {
  // Parsed hosts carry no brackets, and a colon occurs in IPv6 literals but not in IPv4 ones or
  // "localhost". Host "::1" with port 8182 gives "[::1]:8182".
  const bool ipv6 = target.host.find(':') != std::string::npos;
  std::string value = ipv6 ? "[" + target.host + "]" : target.host;
  return value + ":" + std::to_string(target.port);
}

bool isLoopbackAddress(std::string_view address) noexcept {
  // inet_pton needs a NUL-terminated text, which a string_view does not promise. The buffer starts
  // zeroed and the size test leaves at least one zero after the copy.
  char text[INET6_ADDRSTRLEN + 1] = {};
  if (address.size() >= sizeof text) return false;
  std::memcpy(text, address.data(), address.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  // Splits the milliseconds into seconds and microseconds: 30,500 ms become 30 s and 500,000 µs. A
  // failure to set the option is logged and the connection is kept.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
    logWarning("remote_ffi", "could not set the receive timeout: {}", errorName(errorFromErrno(errno)));
  }
}

// Retries a connect interrupted by a signal by waiting for its completion.
int connectSocket(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINTR) return -1;
  // The connect goes on in the background; wait until it is writable.
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(fd, &writable);
  while (::select(fd + 1, nullptr, &writable, nullptr, nullptr) < 0) {
    if (errno != EINTR) return -1;
  }
  // Writable means that the connect has finished, not that it succeeded; SO_ERROR holds the
  // outcome. It is copied into errno so that callers read the reason in the same place as for a
  // direct failure.
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return -1;
  if (failure != 0) {
    errno = failure;
    return -1;
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<SocketTransport>> connectHostPort(const HostPort& target,
                                                         std::chrono::milliseconds receiveTimeout) {
  // sockaddr_storage is large and aligned enough for either family. The literal that parses
  // decides the family and the length handed to connect.
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, target.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(target.port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, target.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(target.port);
    length = sizeof *v6;
  } else {
    return fail(Error::InvalidAddress);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errorFromErrno(errno));
  // Takes ownership before connecting, so the descriptor is closed on failure too. The error is
  // built from errno before that close runs and could change it.
  auto socket = std::make_unique<SocketTransport>(fd);
  if (connectSocket(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return fail(errorFromErrno(errno));
  }
  // TCP_NODELAY sends small request frames at once instead of holding them back to be merged.
  // Failure is ignored, since it costs delay and not correctness.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setReceiveTimeout(fd, receiveTimeout);
  return socket;
}

Result<std::unique_ptr<SocketTransport>> connectUnixSocket(std::string_view path,
                                                           std::chrono::milliseconds receiveTimeout) {
  sockaddr_un address{};
  // Two limits apply: the portable one of 103 bytes and the platform's own array, where the strict
  // comparison leaves room for the closing NUL.
  if (path.size() > kRemoteMaxUnixPathBytes || path.size() >= sizeof address.sun_path) {
    return fail(Error::PathTooLong);
  }
  address.sun_family = AF_UNIX;
  // The address was zeroed above, so the copied path is already followed by a NUL.
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::SocketCreateFailed);
  auto socket = std::make_unique<SocketTransport>(fd);
  if (connectSocket(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Error::ConnectFailed);
  }
  setReceiveTimeout(fd, receiveTimeout);
  return socket;
}

}  // namespace ostrel

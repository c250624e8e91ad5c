#pragma once
// The byte streams the OSTR client talks over: a plain socket (TCP or Unix
// domain), a TLS client session on a TCP socket (remote_tls.h), and
// WebSocket messages over either (remote_websocket.h). All of them block
// the calling thread; every read gives up after the receive timeout, so a
// silent server can never hold a caller forever.
//
//   auto socket = connectHostPort("127.0.0.1:8080", kRemoteReceiveTimeout);
//   (*socket)->writeAll(request);
//   (*socket)->readAll(header);
//
// Thread safety: a transport is used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

// How long one read on a remote connection may wait for bytes.
inline constexpr std::chrono::milliseconds kRemoteReceiveTimeout{30'000};

// Longest Unix-socket path the client connects to: 103 bytes and a NUL fill
// the portable sockaddr capacity.
inline constexpr std::size_t kRemoteMaxUnixPathBytes = 103;

class RemoteTransport {
 public:
  virtual ~RemoteTransport() = default;
  // Reads exactly bytes.size() bytes. EndOfStream when the peer closed
  // first, ReadFailed on a failed or timed-out read.
  virtual Result<void> readAll(std::span<char> bytes) = 0;
  // Writes all of `bytes`. WriteFailed on a failed write.
  virtual Result<void> writeAll(std::string_view bytes) = 0;
};

// A connected socket; closed by the destructor.
class SocketTransport final : public RemoteTransport {
 public:
  explicit SocketTransport(int fd) noexcept : fd_(fd) {}
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  Result<void> readAll(std::span<char> bytes) override;
  Result<void> writeAll(std::string_view bytes) override;

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// The parts of a "host:port" text.
struct HostPort {
  std::string host;     // as written ("localhost" stays "localhost")
  std::string address;  // the IPv4 or IPv6 literal connected to
  std::uint16_t port = 0;
};

// Splits "host:port" at the last colon (InvalidAddress without one). The
// host "localhost" means 127.0.0.1; any other host must be an IPv4 literal
// or an IPv6 literal without brackets, names are not resolved
// (InvalidAddress). The port is a decimal number of at most 65,535
// (InvalidPort).
Result<HostPort> parseHostPort(std::string_view text);

// The authority of a ws:// or wss:// URL: parseHostPort's forms, and an
// IPv6 literal in brackets as URLs write it ("[::1]:8182"; the host then
// without the brackets).
Result<HostPort> parseUrlAuthority(std::string_view text);

// "host:port" for an HTTP Host header: an IPv6 literal in brackets.
std::string hostHeaderValue(const HostPort& target);

// True for the loopback addresses 127.0.0.0/8 and ::1 (also v4-mapped).
bool isLoopbackAddress(std::string_view address) noexcept;

// Connects a TCP socket to "host:port" (parseHostPort's errors, then the
// connect's failure under its own name, for example ConnectionRefused) and
// sets the receive timeout.
Result<std::unique_ptr<SocketTransport>> connectHostPort(const HostPort& target,
                                                         std::chrono::milliseconds receiveTimeout);

// Connects a Unix-domain socket at `path`: PathTooLong from 104 bytes on,
// SocketCreateFailed, ConnectFailed. Sets the receive timeout.
Result<std::unique_ptr<SocketTransport>> connectUnixSocket(std::string_view path,
                                                           std::chrono::milliseconds receiveTimeout);

}  // namespace ostrel

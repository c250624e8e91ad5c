#pragma once
// The assistant server's HTTP/1.1 transport: one JSON-RPC request per
// connection. serveHttpConnection reads the head (at most 64 KiB), refuses
// anything but POST (405), a Host other than 127.0.0.1:<port> or
// localhost:<port> (403), a missing or wrong bearer token (401), a request
// without Content-Length (411) or with more than 16 MiB (413, with a
// JSON-RPC error text saying the limit), reads the
// body, hands it to the request handler and writes the reply: 200 with the
// JSON text, 202 when there is nothing to answer. Every reply says
// "Connection: close"; the caller closes the connection afterwards.
//
// A silent peer cannot hold the server: the head and the body each have a
// read deadline, and the server's stop flag ends any wait. The assistant
// server reads heads on its accepting thread (httpHeadEnd, httpHeadRefusal)
// and gives a connection a thread of its own only once its head passed.
//
// Thread safety: each connection is served on a thread of its own; the
// configuration is only read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"

namespace ostrel {

inline constexpr std::size_t kHttpHeadBytes = 64 * 1024;
inline constexpr std::size_t kHttpBodyBytes = 16 * 1024 * 1024;

struct McpTransportConfig {
  McpRequestContext request;
  std::string_view token;
  std::uint16_t port = 0;
  // With access checks the Host header and the bearer token are required.
  bool accessChecks = true;
  // Set when the server stops: every wait ends and the request is dropped.
  const std::atomic<bool>* stopFlag = nullptr;
  // Time allowed for the whole head, and for the whole body, to arrive.
  std::int64_t headDeadlineMillis = 10'000;
  std::int64_t bodyDeadlineMillis = 60'000;
};

// One accepted connection as the transport uses it.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // Reads what has arrived, waiting until `deadlineNanos` (monotonic): the
  // count read, 0 when the peer closed, ConnectionTimedOut at the deadline,
  // ShuttingDown when the stop flag was set.
  virtual Result<std::size_t> read(std::span<char> buffer, std::int64_t deadlineNanos) = 0;
  // Writes all of `bytes`.
  virtual Result<void> writeAll(std::string_view bytes) = 0;
  // After a refusal sent before the body was read: lets the peer read the
  // refusal before the connection closes (closing with unread input would
  // reset it and could discard the reply).
  virtual void finishRefusal() {}
};

// A connected socket: reads wait with poll in short slices so the stop flag
// and an optional wake descriptor are seen at once.
class SocketConnection final : public HttpConnection {
 public:
  SocketConnection(int fd, const std::atomic<bool>* stopFlag, int wakeFd) noexcept
      : fd_(fd), stopFlag_(stopFlag), wakeFd_(wakeFd) {}
  Result<std::size_t> read(std::span<char> buffer, std::int64_t deadlineNanos) override;
  Result<void> writeAll(std::string_view bytes) override;
  // Ends the sending side and discards what the peer still sends, until it
  // closes, for at most one second.
  void finishRefusal() override;

 private:
  int fd_;
  const std::atomic<bool>* stopFlag_;
  int wakeFd_;
};

// Serves one request; never fails towards the caller.
void serveHttpConnection(const McpTransportConfig& config, HttpConnection& connection);

// The two halves of serveHttpConnection, for a server that collects request
// heads itself and spends a thread only on a request that passed them:
//
// The end of the head (just past its blank line) in the bytes received so
// far, 0 while it has not arrived; only bytes from `searchFrom` on (and the
// three before) are searched.
std::size_t httpHeadEnd(std::string_view received, std::size_t searchFrom) noexcept;
// The reply that refuses a head, if it must be refused: 405 (not POST),
// 403 (Host) or 401 (token), in that order.
std::optional<std::string_view> httpHeadRefusal(const McpTransportConfig& config, std::string_view head);
// Serves the request whose head (the first `headEnd` bytes of `received`,
// the rest the start of the body) has arrived: refuses it as
// httpHeadRefusal says, else reads its body and answers it.
void serveHttpRequest(const McpTransportConfig& config, HttpConnection& connection, std::string received,
                      std::size_t headEnd);

// The value of the first header line named `name` (ASCII letters folded),
// trimmed of blanks and tabs; none when no line has that name.
std::optional<std::string_view> findHttpHeader(std::string_view head, std::string_view name) noexcept;

// Compares two byte strings in time that depends on their lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace ostrel

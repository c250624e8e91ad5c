#pragma once
// The assistant server's HTTP/1.1 transport: one JSON-RPC request per
// connection. A request is taken from the bytes as they arrive
// (HttpRequestReader): its head (at most 64 KiB) is refused when the method
// is not POST (405), the Host is not 127.0.0.1:<port> or localhost:<port>
// (403), the bearer token is missing or wrong (401), Content-Length is
// missing (411) or above 16 MiB (413, with a JSON-RPC error text saying the
// limit); then its body is read, handed to the request handler and the
// reply written: 200 with the JSON text, 202 when there is nothing to
// answer. Every reply says "Connection: close"; the caller closes the
// connection afterwards.
//
// A slow peer cannot hold the server: the whole request, head and body,
// must arrive within one deadline counted from the moment the connection
// was taken, however the bytes trickle in, and the server's stop flag ends
// any wait. The assistant server reads every request on its accepting
// thread and gives a connection a thread of its own only once the whole
// request has arrived.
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
// The largest body a request may carry: the whole JSON-RPC text, so every
// argument of a tool call together (the tool descriptions say so).
inline constexpr std::size_t kHttpBodyBytes = 16 * 1024 * 1024;
// Time a whole request may take to arrive, unless the server is told
// otherwise (OSTRELDB_MCP_REQUEST_TIMEOUT_MS).
inline constexpr std::int64_t kHttpRequestDeadlineMillis = 30'000;

struct McpTransportConfig {
  McpRequestContext request;
  std::string_view token;
  std::uint16_t port = 0;
  // With access checks the Host header and the bearer token are required.
  bool accessChecks = true;
  // Set when the server stops: every wait ends and the request is dropped.
  const std::atomic<bool>* stopFlag = nullptr;
  // Time allowed for the whole request, head and body, to arrive, counted
  // from the moment the connection was taken.
  std::int64_t requestDeadlineMillis = kHttpRequestDeadlineMillis;
};

// One request put together from the bytes of its connection as they
// arrive, checked as soon as each part is there: the head once its blank
// line came (refused as the table above says, or dropped when it passes
// 64 KiB or its Content-Length is not a plain decimal number), the body
// once the announced length arrived (bytes beyond it are dropped). Holds
// only what arrived, never the announced length ahead of it.
class HttpRequestReader {
 public:
  enum class State : std::uint8_t {
    reading,   // more bytes are wanted
    refused,   // answer refusal() and close
    dropped,   // close without a reply
    complete,  // body() is the whole body
  };

  explicit HttpRequestReader(const McpTransportConfig& config) noexcept : config_(&config) {}

  // Takes bytes that arrived; ignored unless reading. May throw
  // std::bad_alloc.
  State take(std::string_view bytes);
  State state() const noexcept { return state_; }
  // The refusing reply, when refused.
  std::string_view refusal() const noexcept { return refusal_; }
  // The body, when complete.
  std::string_view body() const noexcept;
  // Bytes held for the request so far.
  std::size_t heldBytes() const noexcept { return received_.size(); }

 private:
  State checkHead();

  const McpTransportConfig* config_;
  State state_ = State::reading;
  std::string received_;     // the head, then the body
  std::size_t headEnd_ = 0;  // 0 until the head's blank line arrived
  std::size_t bodyBytes_ = 0;
  std::string_view refusal_;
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

// The second half of serveHttpConnection, for a server that reads requests
// itself and spends a thread only on one that arrived whole: hands the body
// to the request handler and writes its reply.
void answerHttpRequest(const McpTransportConfig& config, HttpConnection& connection, std::string_view body);

// The value of the first header line named `name` (ASCII letters folded),
// trimmed of blanks and tabs; none when no line has that name.
std::optional<std::string_view> findHttpHeader(std::string_view head, std::string_view name) noexcept;

// Compares two byte strings in time that depends on their lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace ostrel

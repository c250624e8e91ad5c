/*
 * Carries one JSON-RPC request from a byte connection to the request handler and back.
 * serveHttpConnection reads chunks under a single deadline and feeds them to
 * HttpRequestReader::take until its state leaves reading; then it sends the refusal, closes
 * silently or passes the body to answerHttpRequest. The reader keeps head and body in one buffer,
 * and checkHead must fix the body length before body bytes are appended. Refusals are views of
 * text with static lifetime, so they outlive the reader that chose them.
 */
#include "engine/assistant/http_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "engine/assistant/request_handler.h"
#include "engine/base/log.h"
#include "engine/base/system.h"

namespace ostrel {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// The longest single poll: without a wake descriptor, a set stop flag is noticed after at most
// about this long.
constexpr int kWaitSliceMillis = 250;
constexpr std::string_view kInternalError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal server error"}})";

// The reply heads; every one closes the connection.
constexpr std::string_view kReply405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReply403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReply401 =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReply411 = "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReply202 = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Bytes taken from the connection per read.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// The refusal of a body over the limit says why, so a client can show it;
// made once.
std::string_view reply413() {
  // Static because HttpRequestReader keeps only a view of the reply. Content-Length is taken from
  // the finished text, so it stays right when the limit's digits change.
  static const std::string reply = [] {
    const std::string text = fmt::format(
        R"({{"jsonrpc":"2.0","id":null,"error":{{"code":-32600,"message":"Request too large: the body may hold at most {} bytes"}}}})",
        kHttpBodyBytes);
    return fmt::format("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       text.size(), text);
  }();
  return reply;
}

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsFolded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::int64_t deadlineAfter(std::int64_t millis) { return systemClock().monotonicNanos() + millis * 1'000'000; }

std::string okHead(std::size_t length) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     length);
}

// An absent Host header becomes the empty text and matches neither form. The port must be spelled
// out: with port 8080, "LocalHost:8080" passes and "localhost" alone does not.
bool hostAllowed(std::string_view head, std::uint16_t port) {
  std::string_view host = findHttpHeader(head, "host").value_or("");
  return equalsFolded(host, fmt::format("127.0.0.1:{}", port)) || equalsFolded(host, fmt::format("localhost:{}", port));
}

bool tokenAccepted(std::string_view head, std::string_view token) {
  std::string_view value = findHttpHeader(head, "authorization").value_or("");
  std::string_view presented;
  // Eight bytes are the seven of "Bearer " and at least one of the token. The scheme is compared
  // without case, the token byte for byte.
  if (value.size() >= 8 && equalsFolded(value.substr(0, 7), "Bearer ")) presented = value.substr(7);
  // Without this an empty configured token would equal the empty `presented` of a request that has
  // no Authorization header.
  if (token.empty()) return false;
  return constantTimeEqual(presented, token);
}

// The Content-Length value: none when absent, an empty optional inside when
// present but not a plain decimal number.
std::optional<std::optional<std::uint64_t>> contentLength(std::string_view head) {
  std::size_t at = head.find("Content-Length: ");
  if (at == std::string_view::npos) at = head.find("content-length: ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(at + 16);
  std::string_view digits = rest.substr(0, rest.find('\r'));
  std::uint64_t length = 0;
  auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // from_chars stops at the first byte that is no digit, so "12a" is caught by the end check and a
  // sign or an empty value is rejected as well; a number above 64 bits sets the error code.
  if (digits.empty() || code != std::errc() || end != digits.data() + digits.size()) {
    return std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>());
  }
  return std::optional<std::optional<std::uint64_t>>(length);
}

void refuse(HttpConnection& connection, std::string_view reply) {
  // Lingering only makes sense when the reply went out; after a failed write there is nothing for
  // the peer to read.
  if (connection.writeAll(reply)) connection.finishRefusal();
}

void sendReply(HttpConnection& connection, std::string_view text) {
  if (connection.writeAll(okHead(text.size()))) (void)connection.writeAll(text);
}

}  // namespace

// The search starts after the first line break, so the request line is never taken for a header.
// The returned view points into `head` and lives only as long as its bytes.
std::optional<std::string_view> findHttpHeader(std::string_view head, std::string_view name) noexcept {
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    std::size_t lineEnd = head.find("\r\n", lineStart);
    std::string_view line = head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                      : lineEnd - lineStart);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsFolded(line.substr(0, colon), name)) {
      return trimBlanks(line.substr(colon + 1));
    }
    lineStart = lineEnd;
  }
  return std::nullopt;
}

bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from leaving the loop at the first difference, which would let the
  // running time tell how many leading bytes match.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

Result<std::size_t> SocketConnection::read(std::span<char> buffer, std::int64_t deadlineNanos) {
  for (;;) {
    // Checked at the start of each round and before the deadline, so a stop is reported as
    // ShuttingDown even when the time has run out too.
    if (stopFlag_ != nullptr && stopFlag_->load(std::memory_order_acquire)) return fail(Error::ShuttingDown);
    const std::int64_t left = deadlineNanos - systemClock().monotonicNanos();
    if (left <= 0) return fail(Error::ConnectionTimedOut);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Adding one rounds up: with 400,000 ns left the division gives 0, and poll would return at
    // once and spin; it waits 1 ms instead. With 30 s left the slice limit of 250 ms applies.
    const int wait = static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, kWaitSliceMillis));
    // A negative wake descriptor is left out by passing a count of one. A readable one merely ends
    // the wait: it is not drained here, and the loop goes back to the stop flag.
    const int ready = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno));
    }
    // Hang-up and error events go on to recv too, which turns them into a count of 0 or an errno
    // value.
    if (ready == 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      // The socket may have nothing to give despite poll's report; waiting again keeps the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errorFromErrno(errno));
    }
    return static_cast<std::size_t>(got);
  }
}

Result<void> SocketConnection::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into an error return; otherwise SIGPIPE could end the whole process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void SocketConnection::finishRefusal() {
  constexpr std::int64_t kLingerMillis = 1000;
  (void)::shutdown(fd_, SHUT_WR);
  // One deadline for the whole loop: a peer that keeps sending cannot stretch the wait by making
  // each read succeed.
  const std::int64_t deadline = deadlineAfter(kLingerMillis);
  char sink[16384];
  for (;;) {
    auto got = read(sink, deadline);
    if (!got || *got == 0) return;
  }
}

HttpRequestReader::State HttpRequestReader::take(std::string_view bytes) {
  if (state_ != State::reading) return state_;
  if (headEnd_ == 0) {
    // While the head is read, fewer than kHttpHeadBytes bytes are held.
    const std::size_t before = received_.size();
    // Takes at most one byte beyond the head limit, enough to tell that the limit was passed.
    // `before` is below the limit here, so the subtraction cannot wrap.
    received_.append(bytes.substr(0, kHttpHeadBytes + 1 - before));
    // Only the new bytes (and the three before them) can complete the
    // blank line.
    const std::size_t found = received_.find(kHeadEnd, before >= 3 ? before - 3 : 0);
    // A head whose blank line ends exactly at byte 65,536 is accepted; one ending a byte later is
    // dropped, as are 65,536 bytes without a blank line.
    if (found == std::string::npos || found + kHeadEnd.size() > kHttpHeadBytes) {
      if (received_.size() >= kHttpHeadBytes) state_ = State::dropped;
      return state_;
    }
    headEnd_ = found + kHeadEnd.size();
    // The rest of these bytes is the start of the body.
    bytes.remove_prefix(headEnd_ - before);
    // Body bytes that came with the head are cut off here and appended again below from `bytes`,
    // which was not shortened to the head limit. With a 200-byte head and 50 body bytes in one
    // chunk, the buffer shrinks to 200 and then grows to 250.
    received_.resize(headEnd_);
    if (checkHead() != State::reading) return state_;
  }
  // Never wraps: the buffer starts at headEnd_ and the state leaves reading once the sum is
  // reached. A Content-Length of 0 therefore completes at once.
  received_.append(bytes.substr(0, headEnd_ + bodyBytes_ - received_.size()));
  if (received_.size() == headEnd_ + bodyBytes_) state_ = State::complete;
  return state_;
}

HttpRequestReader::State HttpRequestReader::checkHead() {
  const std::string_view head(received_.data(), headEnd_);
  auto refuseWith = [&](std::string_view reply) {
    refusal_ = reply;
    // Frees the held bytes. `head` points into them, so nothing may read it afterwards; each use
    // of this lambda returns immediately.
    received_ = std::string();
    return state_ = State::refused;
  };
  if (!head.starts_with("POST")) return refuseWith(kReply405);
  // The order decides the answer when several things are wrong: a bad Host gives 403 before the
  // token is looked at, and the length is judged last.
  if (config_->accessChecks) {
    if (!hostAllowed(head, config_->port)) return refuseWith(kReply403);
    if (!tokenAccepted(head, config_->token)) return refuseWith(kReply401);
  }
  auto length = contentLength(head);
  if (!length) return refuseWith(kReply411);
  if (!*length) return state_ = State::dropped;
  if (**length > kHttpBodyBytes) return refuseWith(reply413());
  bodyBytes_ = static_cast<std::size_t>(**length);
  return state_;
}

// The view points into the reader's buffer, so the reader must outlive its use.
std::string_view HttpRequestReader::body() const noexcept {
  if (state_ != State::complete) return {};
  return std::string_view(received_).substr(headEnd_);
}

void serveHttpConnection(const McpTransportConfig& config, HttpConnection& connection) {
  try {
    HttpRequestReader reader(config);
    const std::int64_t deadline = deadlineAfter(config.requestDeadlineMillis);
    std::string chunk(kReadChunkBytes, '\0');
    while (reader.state() == HttpRequestReader::State::reading) {
      auto got = connection.read(std::span(chunk.data(), chunk.size()), deadline);
      // A timeout, a stop, a read error and an early close all end here without a reply.
      if (!got || *got == 0) return;
      reader.take(std::string_view(chunk.data(), *got));
    }
    if (reader.state() == HttpRequestReader::State::refused) {
      refuse(connection, reader.refusal());
      return;
    }
    if (reader.state() != HttpRequestReader::State::complete) return;
    answerHttpRequest(config, connection, reader.body());
  } catch (const std::bad_alloc&) {
    sendReply(connection, kInternalError);
  }
}

void answerHttpRequest(const McpTransportConfig& config, HttpConnection& connection, std::string_view body) {
  try {
    // Two layers: the outer result tells whether the handler failed, the inner optional whether
    // there is a reply to send.
    auto reply = handleMcpRequest(config.request, body);
    if (reply) {
      if (!*reply) {
        (void)connection.writeAll(kReply202);
      } else {
        sendReply(connection, **reply);
      }
      return;
    }
    logError("mcp", "HTTP: handler error: {}", errorLogText(reply.error()));
    // A failed handler still gets an answer built from the request body and the error; an empty
    // text means that nothing is to be reported and gives 202.
    std::string fallback = handleHttpJsonRpc(body, reply.error());
    if (fallback.empty()) {
      (void)connection.writeAll(kReply202);
    } else {
      sendReply(connection, fallback);
    }
  } catch (const std::bad_alloc&) {
    sendReply(connection, kInternalError);
  }
}

}  // namespace ostrel

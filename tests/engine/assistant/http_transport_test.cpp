/*
 * Feeds raw HTTP bytes to serveHttpConnection through a scripted connection and compares
 * everything written back, byte for byte. The fixture holds a fixed token and port and builds
 * requests around them, so a test changes just the part it is about. No socket or engine is
 * involved: ping is answered without one. An empty string as the result means the connection ended
 * without any reply.
 */
#include "engine/assistant/http_transport.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>

#include "engine/host/engine_handle.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// A peer that sends its chunks one read at a time and then closes (or, when
// told, stays silent until the deadline).
class ScriptedConnection final : public HttpConnection {
 public:
  explicit ScriptedConnection(std::deque<std::string> chunks, bool silentAtEnd = false)
      : chunks_(std::move(chunks)), silentAtEnd_(silentAtEnd) {}
  // Hands out at most one chunk per call, and a chunk larger than the buffer continues on the next
  // call, so the script decides where reads break. The timeout is ignored; a silent peer reports
  // it at once, and the tests need not wait. Returning 0 stands for a closed connection.
  Result<std::size_t> read(std::span<char> buffer, std::int64_t) override {
    if (chunks_.empty()) {
      if (silentAtEnd_) return fail(Error::ConnectionTimedOut);
      return 0;
    }
    std::string& chunk = chunks_.front();
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.data(), n, buffer.data());
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    ++reads;
    return n;
  }
  Result<void> writeAll(std::string_view bytes) override {
    written += bytes;
    return {};
  }
  std::string written;
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  bool silentAtEnd_;
};

constexpr std::string_view kToken = "0123456789abcdef0123";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class HttpTransportTest : public ::testing::Test {
 protected:
  HttpTransportTest() {
    config_.token = kToken;
    config_.port = 8765;
    config_.request.brainDatabase = "brain";
  }

  // Every call gets its own connection but shares config_, and returns all the bytes the server
  // wrote.
  std::string serve(std::deque<std::string> chunks, bool silent = false) {
    ScriptedConnection connection(std::move(chunks), silent);
    serveHttpConnection(config_, connection);
    return connection.written;
  }

  // Each line in `headers` must bring its own "\r\n", since the format adds only the blank line
  // that ends the head.
  static std::string request(std::string_view headers, std::string_view body, std::string_view method = "POST") {
    return fmt::format("{} /mcp HTTP/1.1\r\n{}\r\n{}", method, headers, body);
  }
  static std::string good(std::string_view body) {
    return request(fmt::format("Host: 127.0.0.1:8765\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n", kToken,
                               body.size()),
                   body);
  }

  McpTransportConfig config_;
};

// The announced length counts the JSON exactly, here 36 bytes. If the reply text changes, the
// number must change with it; the same goes for the 123 in k413.
constexpr std::string_view k200Ping =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
    R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr std::string_view k401 =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k411 = "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The id is null because the request is refused on its announced length, before a body could
// supply one.
constexpr std::string_view k413 =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 123\r\nConnection: close\r\n\r\n"
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request too large: the body may hold at most 16777216 bytes"}})";

TEST_F(HttpTransportTest, Statuses) {
  const std::string auth = fmt::format("Authorization: Bearer {}\r\n", kToken);
  const std::string length = fmt::format("Content-Length: {}\r\n", kPing.size());
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view reply;
  };
  // The cases also pin the order of the checks. OPTIONS without a token gets 405, so the method
  // comes before the token; a wrong host without a token gets 403, so the host does too. The host
  // must carry the exact port, without leading zeros. Content-Length is taken capitalized or in
  // lower case with a blank after the colon, and other spellings count as missing. A malformed
  // length, an unfinished head or a short body gets no reply.
  const Case kCases[] = {
      {"good", good(kPing), k200Ping},
      // The path plays no part: there is no shutdown route.
      {"any path", "POST /admin/shutdown HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n" + auth + length + "\r\n" + std::string(kPing), k200Ping},
      {"GET", request("Host: 127.0.0.1:8765\r\n" + auth + length, kPing, "GET"), k405},
      {"OPTIONS", request("Host: 127.0.0.1:8765\r\n", "", "OPTIONS"), k405},
      {"capital host", request("Host: LOCALHOST:8765\r\n" + auth + length, kPing), k200Ping},
      {"no port", request("Host: localhost\r\n" + auth + length, kPing), k403},
      {"leading zero", request("Host: 127.0.0.1:08765\r\n" + auth + length, kPing), k403},
      {"ipv6", request("Host: [::1]:8765\r\n" + auth + length, kPing), k403},
      {"no host", request(auth + length, kPing), k403},
      {"wrong host, no token", request("Host: evil.example:8765\r\n" + length, kPing), k403},
      {"lower-case scheme", request("host: 127.0.0.1:8765\r\nauthorization: bearer " + std::string(kToken) + "\r\n" + length, kPing), k200Ping},
      {"short token", request("Host: 127.0.0.1:8765\r\nAuthorization: Bearer " + std::string(kToken.substr(1)) + "\r\n" + length, kPing), k401},
      {"basic", request("Host: 127.0.0.1:8765\r\nAuthorization: Basic eDp5\r\n" + length, kPing), k401},
      {"no token", request("Host: 127.0.0.1:8765\r\n" + length, kPing), k401},
      {"lower-case length", request("Host: 127.0.0.1:8765\r\n" + auth + fmt::format("content-length: {}\r\n", kPing.size()), kPing), k200Ping},
      {"upper-case length", request("Host: 127.0.0.1:8765\r\n" + auth + fmt::format("CONTENT-LENGTH: {}\r\n", kPing.size()), kPing), k411},
      {"no blank", request("Host: 127.0.0.1:8765\r\n" + auth + fmt::format("Content-Length:{}\r\n", kPing.size()), kPing), k411},
      {"too large", request("Host: 127.0.0.1:8765\r\n" + auth + "Content-Length: 16777217\r\n", ""), k413},
      {"bad length", request("Host: 127.0.0.1:8765\r\n" + auth + "Content-Length: 1x\r\n", kPing), ""},
      {"no head end", "POST / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n", ""},
      {"short body", request("Host: 127.0.0.1:8765\r\n" + auth + "Content-Length: 10\r\n", "12345"), ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(serve({c.bytes}), c.reply) << c.name;
}

TEST_F(HttpTransportTest, ReadsInPiecesAndAnswersNotificationsWith202) {
  const std::string bytes = good(kPing);
  std::deque<std::string> pieces;
  // One byte per read splits the blank line after the head and the body at every possible place,
  // so the server must search the collected bytes and not just the latest read.
  for (char c : bytes) pieces.emplace_back(1, c);
  EXPECT_EQ(serve(pieces), k200Ping);
  // A notification has no id and so no JSON-RPC answer; the 202 comes with an empty body.
  EXPECT_EQ(serve({good(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")}),
            "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpTransportTest, OversizedHeadAndSilentPeersGetNoReply) {
  // The head never ends and, with the request line in front, is longer than kHttpHeadBytes, so the
  // server must give up without waiting for more.
  EXPECT_EQ(serve({"POST / HTTP/1.1\r\n" + std::string(kHttpHeadBytes, 'x')}), "");
  EXPECT_EQ(serve({"POST / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"}, true), "");
  const std::string head = good(kPing);
  // Here the head is complete and the body lacks its last five bytes when the peer falls silent.
  EXPECT_EQ(serve({head.substr(0, head.size() - 5)}, true), "");
}

TEST_F(HttpTransportTest, LargestBodyIsRead) {
  // Blanks after the JSON value are allowed, so the padded body is still a valid ping. It is
  // exactly kHttpBodyBytes long, which shows that the limit itself is accepted.
  std::string body(kHttpBodyBytes, ' ');
  body.replace(0, kPing.size(), kPing);
  EXPECT_EQ(serve({good(body)}), k200Ping);
}

TEST(HttpHeaderTest, FindsHeadersByFoldedName) {
  // Values lose the tabs and blanks around them, and none is needed after the colon. Of two Host
  // headers the first wins. "x" must not match as the start of "X-A", and the request line is not
  // a header.
  constexpr std::string_view kHead = "POST / HTTP/1.1\r\nX-A: \t one \r\nhost:h\r\nHost: second\r\n\r\n";
  EXPECT_EQ(findHttpHeader(kHead, "x-a"), "one");
  EXPECT_EQ(findHttpHeader(kHead, "HOST"), "h");
  EXPECT_EQ(findHttpHeader(kHead, "x"), std::nullopt);
  EXPECT_EQ(findHttpHeader(kHead, "POST / HTTP/1.1"), std::nullopt);
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // Texts of different length are unequal even when one begins with the other.
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace ostrel

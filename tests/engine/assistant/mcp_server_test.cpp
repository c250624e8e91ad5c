// The assistant server's C functions over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/base/log.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

constexpr const char* kToken = "0123456789abcdef";

std::string post(std::uint16_t port, std::string_view body, std::string_view token = kToken) {
  auto client = test::RawClient::tcp(port);
  client.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                          "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                          port, token, body.size(), body));
  return client.readToEnd();
}

class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](LogLevel, std::string_view line) {
      std::lock_guard lock(linesLock_);
      lines_.emplace_back(line);
    });
    engine_ = ostreldb_init((dir_ / "data").c_str(), 64ull << 20);
    other_ = ostreldb_init((dir_ / "other").c_str(), 64ull << 20);
    ASSERT_NE(engine_, nullptr);
    ASSERT_NE(other_, nullptr);
    port_ = test::freeLoopbackPort();
  }
  void TearDown() override {
    ostreldb_close(engine_);
    ostreldb_close(other_);
    setLogSink(nullptr);
  }
  bool logged(std::string_view line) {
    std::lock_guard lock(linesLock_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
  ostreldb_engine* other_ = nullptr;
  std::uint16_t port_ = 0;
  std::mutex linesLock_;
  std::vector<std::string> lines_;
};

TEST_F(McpServerTest, StartResults) {
  EXPECT_EQ(ostreldb_mcp_start(nullptr, "brain", "", "", port_, kToken), 2);
  EXPECT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, "0123456789abcde"), 2);
  EXPECT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", 0, kToken), 2);
  EXPECT_EQ(ostreldb_mcp_start(engine_, "", "", "", port_, kToken), 2);
  EXPECT_EQ(ostreldb_mcp_start(engine_, "brain", nullptr, "", port_, kToken), 2);
  EXPECT_FALSE(ostreldb_mcp_is_running(engine_));

  EXPECT_EQ(ostreldb_mcp_start(engine_, "brain", "a\n\n b \n\r", "", port_, kToken), 0);
  EXPECT_TRUE(ostreldb_mcp_is_running(engine_));
  EXPECT_FALSE(ostreldb_mcp_is_running(other_));
  EXPECT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_ + 1, "another-token-of-16"), 1);
  EXPECT_EQ(ostreldb_mcp_start(other_, "brain", "", "", port_ + 1, kToken), 5);
  EXPECT_FALSE(ostreldb_mcp_stop(other_));
  EXPECT_TRUE(ostreldb_mcp_is_running(engine_));
  EXPECT_TRUE(logged(fmt::format("info (ffi): ostreldb_mcp_start: listening on 127.0.0.1:{}", port_)));

  // The lists were split and trimmed; the first start's token still holds.
  const std::string sources = post(port_, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_sources","arguments":{}}})");
  EXPECT_NE(sources.find(R"({\"sources\":[\"a\",\"b\"]})"), std::string::npos) << sources;

  EXPECT_TRUE(ostreldb_mcp_stop(engine_));
  EXPECT_FALSE(ostreldb_mcp_stop(engine_));
  EXPECT_FALSE(ostreldb_mcp_is_running(engine_));
  EXPECT_TRUE(logged("info (mcp): HTTP: shutting down gracefully"));
}

TEST_F(McpServerTest, TakenPortFailsWithItsReason) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 3);
  EXPECT_STREQ(ostreldb_mcp_error(), "AddressInUse");
  EXPECT_FALSE(ostreldb_mcp_is_running(engine_));
  EXPECT_TRUE(logged(fmt::format("error (mcp): HTTP: listen on port {} failed: error.AddressInUse", port_)));
  ::close(fd);
  EXPECT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  EXPECT_STREQ(ostreldb_mcp_error(), "");
}

TEST_F(McpServerTest, ServesOneRequestPerConnection) {
  ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "people", "", port_, kToken), 0);
  const std::string reply = post(port_, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
                   R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_TRUE(post(port_, "{}", "wrong-token-wrong").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  // Bad input keeps the server serving.
  for (std::string_view body : {"", "{", "[]", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x\u0000"}})"}) {
    EXPECT_TRUE(post(port_, body).starts_with("HTTP/1.1 200 OK\r\n")) << body;
  }
  EXPECT_TRUE(post(port_, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").ends_with(R"("result":{}})"));
  // Nothing was written: neither database exists.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/brain"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/people"));
}

TEST_F(McpServerTest, RefusalsReachClientsThatSentALargeBody) {
  ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  const std::string body(4 << 20, ' ');
  EXPECT_TRUE(post(port_, body, "wrong-token-wrong").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  auto client = test::RawClient::tcp(port_);
  client.send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n", port_, body.size()));
  client.send(body);
  EXPECT_TRUE(client.readToEnd().starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
}

TEST_F(McpServerTest, SilentClientsHoldNeitherTheServerNorItsStop) {
  ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  auto silent = test::RawClient::tcp(port_);
  silent.send("POST / HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The server is inside the silent connection's head; stop still ends it.
  EXPECT_TRUE(ostreldb_mcp_stop(engine_));
  EXPECT_TRUE(silent.closedByPeer());
}

TEST_F(McpServerTest, SilentConnectionsAndASlowUploadHoldNoOtherRequest) {
  ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  std::vector<test::RawClient> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(test::RawClient::tcp(port_));
    silent.back().send("POST /mcp HTTP/1.1\r\n");
  }
  // A 16 MiB body of which only the first bytes ever arrive.
  auto upload = test::RawClient::tcp(port_);
  upload.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                          "Content-Length: {}\r\n\r\n{{\"jsonrpc\":",
                          port_, kToken, 16u << 20));
  const std::string listed = post(port_, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_TRUE(listed.starts_with("HTTP/1.1 200 OK\r\n")) << listed.substr(0, 200);
  EXPECT_NE(listed.find(R"("name":"memory_search")"), std::string::npos);
  // Answered at once (a server that served them in turn would answer after
  // their deadlines, 30 s each, and the client's reads give up at 10 s);
  // the stop ends every waiting connection.
  EXPECT_TRUE(ostreldb_mcp_stop(engine_));
  for (auto& client : silent) EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(upload.closedByPeer());
}

// A tool call that waits inside the activity observer until released:
// while it waits it holds the tool lock, so every later tool call waits
// behind it on its own connection's thread.
std::mutex gHoldLock;
std::condition_variable gHoldChanged;
bool gHolding = false;
int gHeld = 0;

void holdingObserver(const char*, const char*, const char*, bool) {
  std::unique_lock lock(gHoldLock);
  ++gHeld;
  gHoldChanged.notify_all();
  gHoldChanged.wait(lock, [] { return !gHolding; });
}

void releaseHeldCalls() {
  std::lock_guard lock(gHoldLock);
  gHolding = false;
  gHoldChanged.notify_all();
}

std::string toolCall(int id, std::string_view name) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"memory_save","arguments":{{"name":"{}","type":"Note"}}}}}})",
      id, name);
}

std::string postHead(std::uint16_t port, std::size_t length) {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                     port, kToken, length);
}

// 64 requests answered at once are the most; one more is answered 503 at
// once instead of waiting behind them. Here the 64 are tool calls that wait
// for the tool lock, which the first of them holds.
TEST_F(McpServerTest, ConnectionsPastTheLimitAreRefusedAtOnce) {
  ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  gHolding = true;
  gHeld = 0;
  ostreldb_mcp_set_activity_observer(holdingObserver);
  std::vector<test::RawClient> calls;
  for (int i = 0; i < 64; ++i) {
    const std::string body = toolCall(i, fmt::format("held-{}", i));
    calls.push_back(test::RawClient::tcp(port_));
    calls.back().send(postHead(port_, body.size()) + body);
    if (i == 0) {
      std::unique_lock lock(gHoldLock);
      ASSERT_TRUE(gHoldChanged.wait_for(lock, std::chrono::seconds(30), [] { return gHeld > 0; }));
    }
  }
  // The accepting thread hands the calls to their threads in turn; the 503
  // comes once all 64 are taken.
  std::string refused;
  for (int attempt = 0; attempt < 200 && !refused.starts_with("HTTP/1.1 503"); ++attempt) {
    refused = post(port_, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  }
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.substr(0, 200);
  EXPECT_NE(refused.find("Too many connections at once; try again"), std::string::npos);
  releaseHeldCalls();
  for (auto& call : calls) EXPECT_TRUE(call.readToEnd().starts_with("HTTP/1.1 200 OK\r\n"));
  ostreldb_mcp_set_activity_observer(nullptr);
  EXPECT_TRUE(ostreldb_mcp_stop(engine_));
}

// Callers with the token that send their requests a byte at a time, more
// of them than requests are answered at once, hold no other call: a tool
// call made meanwhile is answered. Each dripping request is cut, without a
// reply, once its time to arrive (OSTRELDB_MCP_REQUEST_TIMEOUT_MS, short
// here) has passed, though its bytes keep coming.
TEST_F(McpServerTest, RequestsSentAByteAtATimeHoldNoOtherCall) {
  ::setenv("OSTRELDB_MCP_REQUEST_TIMEOUT_MS", "1500", 1);
  const int started = ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken);
  ::unsetenv("OSTRELDB_MCP_REQUEST_TIMEOUT_MS");
  ASSERT_EQ(started, 0);

  constexpr int kDrips = 80;
  // A tool call padded to 400 bytes: at one byte per connection every 20 ms
  // it would take 8 s to arrive.
  std::string body = toolCall(1, "dripped");
  body.append(400 - body.size(), ' ');
  std::vector<int> drips;
  for (int i = 0; i < kDrips; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = postHead(port_, body.size());
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    drips.push_back(fd);
  }
  // Every connection gets its body a byte at a time, one connection after
  // the other, a round every 20 ms.
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    for (std::size_t at = 0; at < body.size() && dripping.load(); ++at) {
      for (int fd : drips) (void)::send(fd, &body[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Once the first bytes of every body are in.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::string saved = post(port_, toolCall(2, "answered"));
  EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 OK\r\n")) << saved.substr(0, 300);
  EXPECT_NE(saved.find(R"("id":2)"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(R"("isError":true)"), std::string::npos) << saved;

  // Each dripping connection is closed by the server with nothing sent.
  int cut = 0;
  for (int fd : drips) {
    pollfd ready{fd, POLLIN, 0};
    // A hang guard only: the server closes them about 1.5 s after they came.
    if (::poll(&ready, 1, 60'000) != 1) continue;
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) ++cut;
  }
  EXPECT_EQ(cut, kDrips);
  dripping.store(false);
  dripper.join();
  for (int fd : drips) ::close(fd);
  // The request the drip carried never ran.
  const std::string search = post(port_, R"({"jsonrpc":"2.0","id":3,"method":"tools/call",)"
                                         R"("params":{"name":"memory_search","arguments":{"query":"dripped"}}})");
  EXPECT_NE(search.find(R"(\"total\":0)"), std::string::npos) << search;
  EXPECT_TRUE(ostreldb_mcp_stop(engine_));
}

// Connections without the token cost no thread: plain connects that stay
// silent (more of them than the server keeps waiting for a head), heads cut
// short, and whole heads without the token or with a wrong one. A caller
// with the token is served while every one of them is held open.
TEST_F(McpServerTest, TokenlessConnectionsNeverLockOutACallerWithTheToken) {
  ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  const std::string partial = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string tokenless =
      fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 5000\r\n\r\n", port_);
  const std::string wrongToken = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer 0123456789abcdeX\r\n"
      "Content-Length: 5000\r\n\r\n",
      port_);
  struct Flood {
    std::string_view sent;  // empty: connect only
    int connections;
    std::string_view reply;  // how each is answered; empty: not at all
  };
  const Flood floods[] = {
      {"", 300, ""},
      {partial, 70, ""},
      {tokenless, 70, "HTTP/1.1 401 Unauthorized\r\n"},
      {wrongToken, 70, "HTTP/1.1 401 Unauthorized\r\n"},
  };
  std::vector<test::RawClient> held;
  for (const Flood& flood : floods) {
    for (int i = 0; i < flood.connections; ++i) {
      held.push_back(test::RawClient::tcp(port_));
      if (!flood.sent.empty()) held.back().send(flood.sent);
    }
  }
  for (int round = 0; round < 3; ++round) {
    const std::string listed = post(port_, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    EXPECT_TRUE(listed.starts_with("HTTP/1.1 200 OK\r\n")) << listed.substr(0, 200);
  }
  std::size_t at = 0;
  for (const Flood& flood : floods) {
    for (int i = 0; i < flood.connections; ++i, ++at) {
      if (flood.reply.empty()) continue;
      EXPECT_TRUE(held[at].readToEnd().starts_with(flood.reply)) << "flood " << &flood - floods;
    }
  }
  EXPECT_TRUE(ostreldb_mcp_stop(engine_));
  for (auto& client : held) EXPECT_TRUE(client.closedByPeer());
}

TEST_F(McpServerTest, StartAndStopFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        int started = ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken);
        EXPECT_TRUE(started == 0 || started == 1 || started == 3) << started;
        (void)ostreldb_mcp_is_running(engine_);
        (void)ostreldb_mcp_stop(engine_);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(ostreldb_mcp_is_running(engine_));
}

TEST_F(McpServerTest, CloseStopsTheServer) {
  ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  ostreldb_close(engine_);
  engine_ = nullptr;
  EXPECT_TRUE(logged("info (mcp): HTTP: shutting down gracefully"));
  // The port is free again for another handle.
  EXPECT_EQ(ostreldb_mcp_start(other_, "brain", "", "", port_, kToken), 0);
  EXPECT_TRUE(ostreldb_mcp_stop(other_));
}

}  // namespace
}  // namespace ostrel

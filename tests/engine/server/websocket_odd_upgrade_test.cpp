// WebSocket upgrade heads that a proxy or another server could read
// otherwise than this one, against a real server on loopback: a repeated
// key, version or Host, a control byte inside the head, a "." or ".."
// segment in the target's path. Each is answered 400 and closed, while an
// ordinary upgrade beside them still gets 101 and is served. Every client
// read gives up after 10 s.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/remote_client.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::string_literals;
using test::RawClient;

constexpr std::string_view kSwitching = "HTTP/1.1 101 Switching Protocols\r";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r";

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kUpgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
const std::string kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string kVersion = "Sec-WebSocket-Version: 13\r\n";
const std::string kOrdinary = kHost + kUpgrade + kKey + kVersion;

class WebSocketOddUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.runner = &runRequestScript;
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    ASSERT_TRUE(server) << errorName(server.error());
    server_ = std::move(*server);
    auto loop = Thread::start([this] { ran_ = server_->run(); });
    ASSERT_TRUE(loop);
    loop_ = std::move(*loop);
  }
  void TearDown() override {
    if (server_) {
      server_->requestStop();
      loop_.join();
    }
    setLogSink(nullptr);
  }

  // Sends "GET <target> HTTP/1.1", the header lines and the blank line;
  // returns the reply's status line (with its carriage return).
  std::string statusOf(RawClient& client, std::string_view target, std::string_view headers) {
    client.send(fmt::format("GET {} HTTP/1.1\r\n{}\r\n", target, headers));
    return client.readLine().value_or("(closed)");
  }

  // An ordinary upgrade: 101, then a ping is answered.
  void expectServed(std::string_view target) {
    RawClient ws = RawClient::tcp(server_->port());
    EXPECT_EQ(statusOf(ws, target, kOrdinary), kSwitching) << target;
    while (auto line = ws.readLine()) {
      if (*line == "\r") break;  // the end of the reply head
    }
    ws.sendWebSocketFrame(0x89, "hi");
    auto pong = ws.readWebSocketFrame();
    ASSERT_TRUE(pong) << target;
    EXPECT_EQ(pong->first, 0x8A);
    EXPECT_EQ(pong->payload, "hi");
  }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  Result<void> ran_;
};

TEST_F(WebSocketOddUpgrade, OddHeadsGet400AndOrdinaryOnesAreServed) {
  struct Case {
    std::string_view what;
    std::string target;
    std::string headers;
  };
  const Case kOdd[] = {
      {"two keys alike", "/gremlin", kOrdinary + kKey},
      {"two keys", "/gremlin", kHost + kUpgrade + kKey + "sec-websocket-key: AAAAAAAAAAAAAAAAAAAAAA==\r\n" + kVersion},
      {"two versions", "/gremlin", kOrdinary + "Sec-WebSocket-Version: 8\r\n"},
      {"two hosts", "/gremlin", kOrdinary + "Host: 127.0.0.1:8182\r\n"},
      {"NUL in a header", "/gremlin", kOrdinary + "X-Note: a\0b\r\n"s},
      {"NUL in the key", "/gremlin",
       kHost + kUpgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\0\r\n"s + kVersion},
      {"NUL in the Host", "/gremlin", "Host: 127.0.0.1\0.evil\r\n"s + kUpgrade + kKey + kVersion},
      {"a lone line feed", "/gremlin", kOrdinary + "X-Note: a\nSec-WebSocket-Key: x\r\n"},
      {"a lone carriage return", "/gremlin", kOrdinary + "X-Note: a\rb\r\n"},
      {"DEL in a header", "/gremlin", kOrdinary + "X-Note: a\x7F\r\n"},
      {"NUL in the target", "/gre\0mlin"s, kOrdinary},
      {"dot-dot", "/../gremlin", kOrdinary},
      {"dot-dot at the end", "/gremlin/..", kOrdinary},
      {"dot", "/./gremlin", kOrdinary},
      {"encoded dot-dot", "/%2e%2E/gremlin", kOrdinary},
      {"half-encoded dot-dot", "/.%2e/gremlin", kOrdinary},
      {"dot-dot before a query", "/a/../gremlin?x=1", kOrdinary},
  };
  for (const Case& c : kOdd) {
    RawClient odd = RawClient::tcp(server_->port());
    EXPECT_EQ(statusOf(odd, c.target, c.headers), kBadRequest) << c.what;
    odd.readToEnd();
    EXPECT_TRUE(odd.closedByPeer()) << c.what;
    // An ordinary client beside it is served.
    expectServed("/gremlin");
  }
  // What stays ordinary: dots inside a name, a query, the root.
  for (std::string_view target : {"/gremlin", "/", "/a..b/.well-known", "/gremlin?path=../x", "/...", "/%2e%2e%2e"}) {
    expectServed(target);
  }
  // A client of the engine's own still upgrades and runs a query.
  auto remote = RemoteConnection::open(fmt::format("ws://127.0.0.1:{}/gremlin", server_->port()), {});
  ASSERT_TRUE(remote) << errorName(remote.error());
  EXPECT_EQ((*remote)->query("main", "g.V().count()").value_or("(failed)"), "0");
}

}  // namespace
}  // namespace ostrel

// What a server holds for its clients' requests, against a real server on
// loopback: large requests past the budget of requests in flight are
// refused by name while other clients are served, and a Gremlin query over
// the WebSocket stops at the query memory bound as it does over OSTR. Sizes
// stay small (the budgets are set low) so the sanitizer build runs them too.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/host/query_entry.h"
#include "engine/server/network_server.h"
#include "engine/server/request_script.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::RawClient;

constexpr std::uint8_t kQuery = 0;
constexpr std::uint8_t kValue = 5;
constexpr std::uint8_t kError = 9;
constexpr std::string_view kOverBudget = R"({"status":"error","message":"RequestBudgetExceeded"})";

class ServerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
    auto engine = EngineHandle::open(dir_ / "data", 256ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    ASSERT_TRUE(engine_->registry().openService("main"));
  }
  void TearDown() override {
    if (server_) {
      server_->requestStop();
      loop_.join();
      EXPECT_TRUE(ran_);
    }
    ::unsetenv("OSTRELDB_QUERY_MEMORY_MB");
    setLogSink(nullptr);
  }

  // Loopback without users: every connection gets in.
  void start(std::uint64_t maxRequestBytesInFlight) {
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.runner = &runRequestScript;
    settings.maxRequestBytesInFlight = maxRequestBytesInFlight;
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    ASSERT_TRUE(server) << errorName(server.error());
    server_ = std::move(*server);
    auto loop = Thread::start([this] { ran_ = server_->run(); });
    ASSERT_TRUE(loop);
    loop_ = std::move(*loop);
  }

  // A line connection past its first request (which lets it send more than
  // a login's worth of bytes).
  RawClient lineClient() {
    RawClient client = RawClient::tcp(server_->port());
    client.send("{\"op\":\"server_info\"}\n");
    EXPECT_TRUE(client.readLine());
    return client;
  }

  static std::string storeLine(std::size_t bytes) {
    std::string line = R"({"op":"store","label":"Doc","entity":{"body":")";
    line.append(bytes, 'x');
    line += "\"}}\n";
    return line;
  }

  static bool stored(const std::optional<std::string>& reply) {
    return reply && reply->starts_with(R"({"status":"ok","message":{"_label":"Doc")");
  }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  Result<void> ran_;
};

// A budget of 256 KiB: a request over it alone is refused by name and the
// connection goes on; one under it is served; small requests are served
// whatever the budget holds.
TEST_F(ServerMemory, RequestsPastTheBudgetAreRefusedByName) {
  start(256u << 10);
  struct Case {
    std::size_t bytes;
    bool served;
  };
  constexpr Case kCases[] = {
      {200u << 10, true},
      {300u << 10, false},
      {1u << 20, false},
      {100, true},  // always admitted
  };
  RawClient client = lineClient();
  for (const Case& c : kCases) {
    client.send(storeLine(c.bytes));
    auto reply = client.readLine();
    if (c.served) {
      EXPECT_TRUE(stored(reply)) << c.bytes << ": " << reply.value_or("(none)").substr(0, 200);
    } else {
      EXPECT_EQ(reply, std::string(kOverBudget)) << c.bytes;
    }
    client.send("{\"op\":\"server_info\"}\n");
    auto info = client.readLine();
    ASSERT_TRUE(info) << c.bytes;
    EXPECT_TRUE(info->starts_with(R"({"status":"ok")")) << *info;
  }
}

// Twelve clients send a large store line each at once, more than the
// budget holds together: each is stored or refused by name, the server
// stays, and a client with small requests is served all along.
TEST_F(ServerMemory, AFloodOfLargeRequestsLeavesOtherClientsServed) {
  constexpr int kFlooders = 12;
  start(512u << 10);
  std::vector<RawClient> flooders;
  for (int i = 0; i < kFlooders; ++i) flooders.push_back(lineClient());
  RawClient other = lineClient();
  const std::string line = storeLine(200u << 10);
  for (RawClient& flooder : flooders) flooder.send(line);
  for (int i = 0; i < 20; ++i) {
    other.send("{\"op\":\"server_info\"}\n");
    auto info = other.readLine();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->starts_with(R"({"status":"ok")")) << *info;
  }
  int storedCount = 0;
  for (RawClient& flooder : flooders) {
    auto reply = flooder.readLine();
    if (stored(reply)) {
      ++storedCount;
    } else {
      EXPECT_EQ(reply, std::string(kOverBudget));
    }
  }
  EXPECT_GE(storedCount, 1);
  EXPECT_EQ(server_->liveConnections(), static_cast<std::size_t>(kFlooders + 1));
}

// On an OSTR stream the refusal is a frame like any other answer: the
// error status carrying the refused request's own id, then the end of its
// reply,
// and the next frame on the connection is served.
TEST_F(ServerMemory, OverTheBudgetAnOstrFrameGetsAnErrorFrameWithItsId) {
  start(128u << 10);
  RawClient ostr = RawClient::tcp(server_->port());
  auto query = [&](std::uint8_t fill, std::string_view script) {
    RequestId id;
    id.fill(fill);
    ostr.sendFrame(kQuery, "", script, id);
    std::vector<test::ReceivedFrame> frames;
    while (auto frame = ostr.readFrame()) {
      EXPECT_EQ(frame->requestId, id);
      frames.push_back(std::move(*frame));
      if (frames.back().type != kValue && frames.back().type != kError) break;
    }
    return frames;
  };
  // Past the login budget once a request was answered.
  EXPECT_EQ(query(1, "g.V().count()").front().type, kValue);
  std::string large = "g.V().count()";
  large.append(200u << 10, ' ');
  auto refused = query(2, large);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].type, kValue);
  EXPECT_EQ(test::stringFrameText(refused[0]), kOverBudget);
  auto served = query(3, "g.V().count()");
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.front().type, kValue);
}

// Inside a WebSocket stream a refused request cannot be answered without
// its request id: the stream is closed with 1013 and the name.
std::string gremlinEval(std::uint8_t fill, std::string_view script) {
  std::string message("\x81", 1);
  message.append(16, static_cast<char>(fill));
  appendBig(message, std::uint32_t{4});
  message.append("eval");
  appendBig(message, std::uint32_t{0});
  appendBig(message, std::uint32_t{1});
  message.append("\x03\x00", 2);
  appendBig(message, std::uint32_t{7});
  message.append("gremlin");
  message.append("\x03\x00", 2);
  appendBig(message, static_cast<std::uint32_t>(script.size()));
  message.append(script);
  return message;
}

// The status code of a Gremlin response (after its version byte and
// request id) and its whole payload.
std::pair<std::uint32_t, std::string> gremlinAnswer(RawClient& ws) {
  auto frame = ws.readWebSocketFrame();
  if (!frame || frame->payload.size() < 22) return {0, ""};
  return {loadBig<std::uint32_t>(frame->payload.data() + 18), frame->payload};
}

TEST_F(ServerMemory, OverTheBudgetAWebSocketStreamIsClosedWithTheName) {
  start(128u << 10);
  RawClient ws = RawClient::tcp(server_->port());
  ASSERT_TRUE(ws.upgradeAsDriver());
  // Past the login budget once a request was answered.
  ws.sendWebSocketFrame(0x82, gremlinEval(1, "g.V().count()"));
  EXPECT_EQ(gremlinAnswer(ws).first, 200u);
  std::string large = gremlinEval(2, "g.V().count()");
  large.append(200u << 10, ' ');
  ws.sendWebSocketFrame(0x82, large);
  auto frame = ws.readWebSocketFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode(), 0x8);
  ASSERT_GE(frame->payload.size(), 2u);
  EXPECT_EQ(loadBig<std::uint16_t>(frame->payload.data()), 1013);
  EXPECT_EQ(frame->payload.substr(2), "RequestBudgetExceeded");
}

// Paths that multiply past a 1 MiB bound, each one kept: the WebSocket
// query stops at it as the OSTR one does, and the same connections then
// serve a small query.
TEST_F(ServerMemory, EveryGremlinEntryHasTheQueryMemoryBound) {
  constexpr std::string_view kRunaway = "g.V().repeat(both()).times(9).path().fold()";
  // A ring of 40 vertices, each also joined to the vertex across: every
  // vertex has three neighbours, so paths triple with every step.
  auto vertex = [](int i) { return "'v" + std::to_string(i) + "'"; };
  auto edge = [&](int from, int to) { return ".addE('e').from(" + vertex(from) + ").to(" + vertex(to) + ")"; };
  std::string build = "g";
  for (int i = 0; i < 40; ++i) build += ".addV('n').as(" + vertex(i) + ")";
  for (int i = 0; i < 40; ++i) build += edge(i, (i + 1) % 40) + (i < 20 ? edge(i, i + 20) : "");
  auto built = runQueryScript(*engine_, "main", build + ".count()", false);
  ASSERT_TRUE(built);
  ASSERT_EQ(*runQueryScript(*engine_, "main", "g.E().count()", false), "60");
  start(256u << 20);
  RawClient ostr = RawClient::tcp(server_->port());

  ::setenv("OSTRELDB_QUERY_MEMORY_MB", "1", 1);
  RawClient ws = RawClient::tcp(server_->port());
  ASSERT_TRUE(ws.upgradeAsDriver());
  ws.sendWebSocketFrame(0x82, gremlinEval(1, kRunaway));
  auto [status, payload] = gremlinAnswer(ws);
  EXPECT_NE(status, 200u);
  EXPECT_NE(payload.find("the query needed more than 1 MiB of working memory"), std::string::npos);

  ostr.sendFrame(kQuery, "", kRunaway);
  std::string ostrError;
  while (auto frame = ostr.readFrame()) {
    if (frame->type == kError) ostrError = test::errorFrameName(*frame);
    if (frame->type != kValue && frame->type != kError) break;
  }
  EXPECT_EQ(ostrError, "QueryResultTooLarge");

  // The bound holds per query: a small one on the same connection runs.
  ws.sendWebSocketFrame(0x82, gremlinEval(2, "g.V().count()"));
  EXPECT_EQ(gremlinAnswer(ws).first, 200u);
}

}  // namespace
}  // namespace ostrel

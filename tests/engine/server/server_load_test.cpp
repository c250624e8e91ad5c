// Many clients at once over loopback, through the real query path: every
// reply must be the right one for its request, and clients that leave in
// the middle of a reply must not disturb the others. Not timed: speed is
// measured in bench/bench_server.cpp.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::RawClient;

constexpr std::uint8_t kQuery = 0;
constexpr std::uint8_t kValue = 5;
constexpr std::uint8_t kEnd = 6;
constexpr std::uint8_t kPagePause = 7;

constexpr int kClients = 32;
constexpr int kRequestsPerClient = 2000;
// Requests a client sends before it reads their replies: the server frames
// them one at a time, so this only saves round trips.
constexpr int kBatch = 50;

std::string longValue(std::int64_t value) {
  std::string encoded(1, '\x03');
  appendBig(encoded, static_cast<std::uint64_t>(value));
  return encoded;
}

RequestId idOf(int client, int request) {
  RequestId id{};
  storeBig(id.data(), static_cast<std::uint32_t>(client));
  storeBig(id.data() + 4, static_cast<std::uint32_t>(request));
  return id;
}

class ServerLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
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
      EXPECT_TRUE(ran_);
      EXPECT_TRUE(server_->clean());
    }
    setLogSink(nullptr);
  }

  // Runs one script and returns the bodies of its value frames; fails the
  // test unless the reply ends with an end frame.
  std::vector<std::string> query(std::string_view script) {
    RawClient client = RawClient::tcp(server_->port());
    client.sendFrame(kQuery, "", script);
    std::vector<std::string> values;
    for (;;) {
      auto frame = client.readFrame();
      if (!frame) {
        ADD_FAILURE() << "no reply to " << script.substr(0, 40);
        return values;
      }
      if (frame->type == kEnd || frame->type == kPagePause) return values;
      EXPECT_EQ(frame->type, kValue) << script.substr(0, 40);
      values.push_back(frame->partTwo);
    }
  }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  Result<void> ran_;
};

// A full page of plain values still ends with its page-pause frame (a
// client waiting for it would hang), and the pause names the page's last
// row by its position ('p', 'b', the row as 8 bytes big-endian), so the
// next request can resume after it.
TEST_F(ServerLoadTest, AFullPageOfPlainValuesEndsWithAPositionedPagePause) {
  std::string script = "g.inject(0";
  for (int i = 1; i < 5000; ++i) script += "," + std::to_string(i);
  script += ")";
  RawClient client = RawClient::tcp(server_->port());
  client.sendFrame(kQuery, "", script, idOf(1, 2));
  for (int i = 0; i < 5000; ++i) {
    auto value = client.readFrame();
    ASSERT_TRUE(value) << i;
    ASSERT_EQ(value->type, kValue) << i;
  }
  auto pause = client.readFrame();
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->type, kPagePause);
  EXPECT_EQ(pause->requestId, idOf(1, 2));
  EXPECT_EQ(std::string(pause->partTwo), std::string("pb\0\0\0\0\0\0\x13\x87", 10));
}

TEST_F(ServerLoadTest, ThirtyTwoClientsEachGetEveryReplyRight) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(query("g.addV('person')").size(), 1u);
  const std::string three = longValue(3);
  ASSERT_EQ(query("g.V().count()"), std::vector<std::string>{three});

  // A reply large enough to be in flight when its client leaves.
  std::string big = "g.inject(0";
  for (int i = 1; i < 5000; ++i) big += "," + std::to_string(i);
  big += ")";

  std::atomic<bool> clientsDone{false};
  std::atomic<int> failures{0};
  std::atomic<int> leavers{0};
  std::thread leaver([&] {
    // Leaves after a few bytes of the reply, and with a reset, not an
    // orderly close, while the others run.
    while (!clientsDone.load()) {
      RawClient client = RawClient::tcp(server_->port());
      client.sendFrame(kQuery, "", big);
      (void)client.readFrame();
      client.resetOnClose();
      leavers.fetch_add(1);
    }
  });

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client = RawClient::tcp(server_->port());
      for (int first = 0; first < kRequestsPerClient; first += kBatch) {
        for (int r = first; r < first + kBatch; ++r) client.sendFrame(kQuery, "", "g.V().count()", idOf(c, r));
        for (int r = first; r < first + kBatch; ++r) {
          auto value = client.readFrame();
          auto end = value ? client.readFrame() : std::nullopt;
          if (!value || !end || value->type != kValue || value->requestId != idOf(c, r) || value->partTwo != three ||
              end->type != kEnd || end->requestId != idOf(c, r) || !end->partTwo.empty()) {
            failures.fetch_add(1);
            return;
          }
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  clientsDone = true;
  leaver.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(leavers.load(), 0);
  // Still answering, and no connection left behind but this one.
  ASSERT_EQ(query("g.V().count()"), std::vector<std::string>{three});
  EXPECT_EQ(query(big).size(), 5000u);
}

}  // namespace
}  // namespace ostrel

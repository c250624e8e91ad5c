/*
 * Starts, queries and stops the engine's TCP server through the C calls, with two engines open in
 * one process because some results depend on which handle is serving. Return codes are checked
 * together with ostreldb_serve_error(), whose text outlives the call that set it. Whether a server
 * is really up is seen from outside, by connecting to its port, and how it ended is read from the
 * log lines the fixture collects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

class ServeEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](LogLevel, std::string_view line) { lines_.emplace_back(line); });
    engine_ = ostreldb_init((dir_ / "a").c_str(), 64ull << 20);
    other_ = ostreldb_init((dir_ / "b").c_str(), 64ull << 20);
    ASSERT_NE(engine_, nullptr);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    ostreldb_close(engine_);
    ostreldb_close(other_);
    // Reset only after both closes, which may still log; the sink holds `this`, so it must not
    // outlive the fixture.
    setLogSink(nullptr);
  }

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
  ostreldb_engine* other_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(ServeEntryTest, BadArgumentsGiveTwoAndLeaveTheErrorText) {
  const std::uint16_t port = test::freeLoopbackPort();
  EXPECT_EQ(ostreldb_serve(engine_, "main", "localhost", port, nullptr), 3);
  EXPECT_STREQ(ostreldb_serve_error(), "InvalidIPAddressFormat");
  EXPECT_EQ(ostreldb_serve(nullptr, "main", "127.0.0.1", port, nullptr), 2);
  EXPECT_EQ(ostreldb_serve(engine_, nullptr, "127.0.0.1", port, nullptr), 2);
  EXPECT_EQ(ostreldb_serve(engine_, "main", nullptr, port, nullptr), 2);
  // Null pointers and port 0 give 2 without touching the error text, so the next check still reads
  // the text left by the "localhost" call.
  EXPECT_EQ(ostreldb_serve(engine_, "main", "127.0.0.1", 0, nullptr), 2);
  EXPECT_STREQ(ostreldb_serve_error(), "InvalidIPAddressFormat");
  EXPECT_EQ(ostreldb_serve(engine_, "", "127.0.0.1", port, nullptr), 3);
  EXPECT_STREQ(ostreldb_serve_error(), "InvalidDatabaseName");
  EXPECT_FALSE(ostreldb_is_serving(engine_));
  EXPECT_FALSE(ostreldb_stop_serving(engine_));
  EXPECT_FALSE(ostreldb_stop_serving(nullptr));
  EXPECT_FALSE(ostreldb_is_serving(nullptr));
}

TEST_F(ServeEntryTest, ServeStopAndTheCodesOfASecondServe) {
  const std::uint16_t port = test::freeLoopbackPort();
  ASSERT_EQ(ostreldb_serve(engine_, "main", "127.0.0.1", port, nullptr), 0) << ostreldb_serve_error();
  EXPECT_TRUE(ostreldb_is_serving(engine_));
  EXPECT_FALSE(ostreldb_is_serving(other_));
  EXPECT_EQ(ostreldb_serve(engine_, "main", "127.0.0.1", port, nullptr), 1);
  // The port is a fresh one, so 5 comes from engine_ already serving, not from a port clash.
  EXPECT_EQ(ostreldb_serve(other_, "main", "127.0.0.1", test::freeLoopbackPort(), nullptr), 5);
  // Refused for a handle that isn't serving, and engine_'s server keeps running: the request below
  // is still answered.
  EXPECT_FALSE(ostreldb_stop_serving(other_));

  auto line = test::RawClient::tcp(port);
  ASSERT_TRUE(line.connected());
  line.send("{\"op\":\"server_info\"}\n");
  auto reply = line.readLine();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with(R"({"status":"ok")")) << *reply;

  EXPECT_TRUE(ostreldb_stop_serving(engine_));
  EXPECT_FALSE(ostreldb_is_serving(engine_));
  EXPECT_FALSE(test::RawClient::tcp(port).connected());
  // `line` is still connected here, so an open client doesn't keep the stop from being clean.
  EXPECT_EQ(lines_.back(), "info (ffi): ostreldb_stop_serving: stopped (clean=true)");
}

TEST_F(ServeEntryTest, CloseStopsTheServerFirst) {
  const std::uint16_t port = test::freeLoopbackPort();
  ASSERT_EQ(ostreldb_serve(engine_, "main", "127.0.0.1", port, nullptr), 0) << ostreldb_serve_error();
  ostreldb_close(engine_);
  // Keeps TearDown from closing the same handle twice.
  engine_ = nullptr;
  ASSERT_GE(lines_.size(), 2u);
  // The stop is logged before the shutdown line, which shows the order inside the close.
  EXPECT_EQ(lines_[lines_.size() - 2], "info (ffi): ostreldb_stop_serving: stopped (clean=true)");
  EXPECT_EQ(lines_.back(), "info (ffi): FFI embedded graph environment shut down cleanly.");
  EXPECT_FALSE(test::RawClient::tcp(port).connected());
  // The other handle may serve now.
  ASSERT_EQ(ostreldb_serve(other_, "main", "127.0.0.1", port, nullptr), 0) << ostreldb_serve_error();
  EXPECT_TRUE(ostreldb_stop_serving(other_));
}

}  // namespace
}  // namespace ostrel

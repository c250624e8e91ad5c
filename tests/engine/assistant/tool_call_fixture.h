#pragma once
// A running assistant server on loopback over a fresh engine, with its brain
// database "brain", and tools/call sent the way an assistant sends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

class ToolCallTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "tool-call-token-0123456789";

  void SetUp() override {
    engine_ = ostreldb_init((dir_ / "data").c_str(), 256ull << 20);
    ASSERT_NE(engine_, nullptr);
    port_ = freeLoopbackPort();
    ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  }
  void TearDown() override { ostreldb_close(engine_); }

  // The tool result's text parsed, and its isError flag.
  std::pair<Json, bool> call(std::string_view tool, const Json& arguments) {
    Json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}};
    request["params"] = {{"name", std::string(tool)}, {"arguments", arguments}};
    const std::string body = jsonText(request);
    auto client = RawClient::tcp(port_);
    // Saving a 2 MiB body runs over a thousand writes: slow under sanitizers.
    client.setReceiveTimeout(120);
    client.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            port_, kToken, body.size(), body));
    const std::string reply = client.readToEnd();
    const std::size_t start = reply.find("\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    if (start == std::string::npos) return {Json(), true};
    auto root = readJson(std::string_view(reply).substr(start + 4));
    EXPECT_TRUE(root.has_value());
    if (!root) return {Json(), true};
    const Json& result = (*root)["result"];
    auto text = readJson(result["content"][0]["text"].get<std::string>());
    EXPECT_TRUE(text.has_value());
    return {text ? *text : Json(), result["isError"].get<bool>()};
  }

  // A script's answer on the brain, read straight from the engine, parsed.
  Json readBack(std::string_view script) {
    char* out = ostreldb_query(engine_, "brain", std::string(script).c_str());
    EXPECT_NE(out, nullptr) << script;
    auto value = readJson(out != nullptr ? out : "null");
    ostreldb_free(out);
    return value ? *value : Json();
  }

  TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::test

// The memory tools through tools/call over the assistant server's HTTP
// transport, on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

constexpr const char* kToken = "memory-token-0123456789";

std::uint16_t unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class MemoryHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = ostreldb_init((dir_ / "data").c_str(), 256ull << 20);
    ASSERT_NE(engine_, nullptr);
    port_ = unusedPort();
    ASSERT_EQ(ostreldb_mcp_start(engine_, "brain", "", "", port_, kToken), 0);
  }
  void TearDown() override { ostreldb_close(engine_); }

  // The tool result's text parsed, and its isError flag.
  std::pair<Json, bool> call(std::string_view tool, const Json& arguments) {
    Json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}};
    request["params"] = {{"name", std::string(tool)}, {"arguments", arguments}};
    const std::string body = jsonText(request);
    auto client = test::RawClient::tcp(port_);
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

  test::TempDir dir_;
  ostreldb_engine* engine_ = nullptr;
  std::uint16_t port_ = 0;
};

TEST_F(MemoryHttpTest, SaveSearchContextListHottestRoundTrip) {
  std::string big(2u << 20, 'z');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '\n';
  big.replace(100, 8, "日本語\"'");
  const std::string quoted = "O'Brien \"x\" ünï";

  auto saved = call("memory_save", {{"name", "big note"}, {"type", "Doc"}, {"body", big}});
  EXPECT_EQ(jsonText(saved.first), R"({"message":"Entity saved."})");
  EXPECT_FALSE(saved.second);
  saved = call("memory_save", {{"name", quoted}, {"type", "Person"}, {"body", "hello"}});
  EXPECT_FALSE(saved.second);
  EXPECT_FALSE(call("memory_relate", {{"source", quoted}, {"target", "big note"}, {"relation", "wrote"}}).second);

  auto [found, searchError] = call("memory_search", {{"query", "BIG"}});
  EXPECT_FALSE(searchError);
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_TRUE(found["results"][0]["body"][0] == big);

  auto [context, contextError] = call("memory_context", {{"name", quoted}});
  EXPECT_FALSE(contextError);
  EXPECT_EQ(context["entity"]["name"], quoted);
  EXPECT_EQ(context["entity"]["type"], "Person");
  EXPECT_EQ(context["entity"]["body"], "hello");
  ASSERT_EQ(context["edges"].size(), 1u);
  EXPECT_EQ(context["edges"][0]["relation"], "wrote");
  EXPECT_EQ(context["edges"][0]["name"], "big note");
  ASSERT_EQ(context["neighbors"].size(), 1u);
  EXPECT_TRUE(context["neighbors"][0]["body"][0] == big);

  auto [listed, listError] = call("memory_list", {{"type", "Person"}});
  EXPECT_FALSE(listError);
  ASSERT_EQ(listed["results"].size(), 1u);
  EXPECT_EQ(listed["results"][0]["body"][0], "hello");

  // The context read counted: the quoted entity is now the hottest.
  auto [hottest, hottestError] = call("memory_hottest", {{"n", 1}});
  EXPECT_FALSE(hottestError);
  ASSERT_EQ(hottest["results"].size(), 1u);
  EXPECT_EQ(hottest["results"][0]["access_count"], 2);

  auto refused = call("memory_relate", {{"source", quoted}, {"target", "big note"}, {"relation", "CONTINUES"}});
  EXPECT_TRUE(refused.second);
  EXPECT_EQ(call("memory_forget", {{"name", "big note"}}).first["message"], "Entity forgotten.");
  EXPECT_EQ(call("memory_list", Json::object()).first["results"].size(), 1u);

  // The C readers see the same memory.
  char* text = ostreldb_memory_search(engine_, "brain", "brien");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(readJson(text)->at("results")[0]["body"][0], "hello");
  ostreldb_free(text);
}

}  // namespace
}  // namespace ostrel

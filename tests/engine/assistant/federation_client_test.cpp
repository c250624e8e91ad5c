// The federation client against an in-test fake peer and against the
// memory server's own transport, on loopback.
#include "engine/assistant/federation_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>
#include <tuple>

#include "engine/assistant/federation_tools.h"
#include "engine/assistant/http_transport.h"
#include "engine/assistant/memory_store.h"
#include "engine/assistant/memory_tools.h"
#include "engine/host/engine_handle.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// A listening loopback socket that serves `connections` accepted
// connections with `serve` on a thread of its own.
class Listener {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
  // port_. The socket is listening before the constructor returns, so a client may connect at
  // once, even if the thread has not reached accept yet. Whatever `serve` captures by reference
  // must be declared before the Listener, because the thread uses it until the destructor has
  // joined.
  explicit Listener(std::function<void(int fd)> serve, int connections = 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, once fd_ and port_ are set, because the thread reads fd_ through `this`.
    // Connections are served one after another, each closed when `serve` returns.
    thread_ = std::thread([this, serve, connections] {
      for (int i = 0; i < connections; ++i) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        serve(client);
        ::close(client);
      }
    });
  }
  // Joins before closing the socket, so the thread never accepts on a closed descriptor. The join
  // also waits for every announced connection: a test that makes fewer calls than `connections`
  // hangs here in accept.
  ~Listener() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads one request (head and Content-Length body).
std::string readRequest(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const std::size_t headEnd = data.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      // The 16 skipped characters are the header name, colon and blank. The request must spell the
      // header exactly like this, and stoul stops at the carriage return after the digits.
      const std::size_t at = data.find("Content-Length: ");
      const std::size_t length = std::stoul(data.substr(at + 16));
      // The 4 is the blank line's "\r\n\r\n". With headEnd at 100 and a length of 20, the request
      // is complete at 124 bytes.
      if (data.size() >= headEnd + 4 + length) return data;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

// The pause after each piece makes it likely that the client gets the pieces in separate reads.
// MSG_NOSIGNAL turns a write to a client that has already hung up into an error, where a SIGPIPE
// would end the test process.
void sendPieces(int fd, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

CentralConfig central(std::string address, std::string token = "", std::int64_t timeoutMillis = 5000) {
  CentralConfig config;
  config.address = std::move(address);
  config.token = std::move(token);
  config.timeoutMillis = timeoutMillis;
  return config;
}

// Wraps a tool's answer the way MCP does: the tool's own JSON travels as a string inside the outer
// JSON, so the client has to parse twice. The id is 1 whatever the request carried; the first test
// sends 41 and still expects its answer.
std::string reply(std::string_view toolText) {
  Json body = {{"jsonrpc", "2.0"}, {"id", 1}};
  body["result"] = {{"content", Json::array({{{"type", "text"}, {"text", std::string(toolText)}}})}, {"isError", false}};
  return jsonText(body);
}

TEST(FederationClient, SplitRepliesWithAnyStatusAreAssembled) {
  std::vector<std::string> requests;
  const std::string body = reply(R"({"results":[{"name":["x"]}]})");
  Listener peer(
      [&](int fd) {
        requests.push_back(readRequest(fd));
        const std::string head = fmt::format("HTTP/1.1 500 Oops\r\nContent-Length: {}\r\n\r\n", body.size());
        // The cuts fall after "HTTP/1.1 ", three bytes into the body and twenty bytes further on,
        // so one piece holds the end of the head together with the start of the body. The
        // temporary strings live until sendPieces returns, which keeps the views valid.
        sendPieces(fd, {head.substr(0, 9), head.substr(9) + body.substr(0, 3), body.substr(3, 20), body.substr(23)});
      },
      2);
  CentralConfig config = central(peer.address(), "secret-token");
  config.nextRequestId = 41;
  // The client hands back just the "results" array, re-serialized without the object around it.
  // The status 500 does not matter, since the body alone decides.
  EXPECT_EQ(federationSearch(config, "x").value(), R"([{"name":["x"]}])");
  EXPECT_TRUE(federationSave(config, "n", "t", std::nullopt).has_value());
  // Each request is recorded before its reply is sent, so both are in the vector once both calls
  // have returned.
  ASSERT_EQ(requests.size(), 2u);
  // The comparison is byte for byte, so key order and the absence of blanks count. A change in how
  // the client serializes its calls shows up here.
  const std::string expectedBody = R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"federation_search","arguments":{"query":"x"}}})";
  EXPECT_EQ(requests[0], centralRequestHead(fmt::format("127.0.0.1:{}", peer.port()), "secret-token",
                                            expectedBody.size()) + expectedBody);
  EXPECT_NE(requests[0].find("Authorization: Bearer secret-token\r\n"), std::string::npos);
  // The counter lives in the config and moves on by one per call: 41 for the search, 42 for the
  // save, 43 left for the next.
  EXPECT_NE(requests[1].find(R"("id":42,)"), std::string::npos);
  // A missing body is sent as an explicit null; the key is not dropped.
  EXPECT_NE(requests[1].find(R"("arguments":{"name":"n","type":"t","body":null})"), std::string::npos);
  EXPECT_EQ(config.nextRequestId, 43u);
}

TEST(FederationClient, BadRepliesFailWithTheirNames) {
  struct Case {
    std::string response;
    Error error;
  };
  // The cases go from the outside in: broken transfer, bad length, wrong outer JSON, then a bad
  // tool answer. The first announces 100 bytes and delivers 10. The one with 16777217 sends no
  // body at all, so the announced length alone must cause the refusal. The tool error arrives with
  // isError false and is recognized by the "error" key in its text.
  const Case kCases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"", Error::EndOfStream},
      {"HTTP/1.1 200 OK\r\nContent-Len", Error::EndOfStream},
      {"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", Error::PayloadTooLarge},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\n{}", Error::MissingContentLength},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n{}", Error::InvalidCharacter},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", Error::MalformedMcpResponse},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"error\":1}", Error::RemoteQueryFailed},
      {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", reply(R"({"error": "no"})").size(),
                   reply(R"({"error": "no"})")),
       Error::FederationSearchFailed},
      {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", reply("[]").size(), reply("[]")),
       Error::MalformedFederationResponse},
  };
  for (const Case& c : kCases) {
    // A fresh peer per case, joined at the end of the iteration, so the reference to `c` stays
    // valid while the thread uses it.
    Listener peer([&](int fd) {
      readRequest(fd);
      sendPieces(fd, {c.response});
    });
    CentralConfig config = central(peer.address());
    auto result = federationSearch(config, "q");
    ASSERT_FALSE(result.has_value()) << c.response;
    // Comparing names makes a failed check print readable text.
    EXPECT_EQ(errorName(result.error()), errorName(c.error)) << c.response;
  }
  // A peer that never answers times out.
  Listener silent([](int fd) {
    readRequest(fd);
    // The connection has to stay open well beyond the client's 100 ms limit. If the peer closed
    // earlier, the client would see an end of stream where this check wants a timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  });
  CentralConfig config = central(silent.address(), "", 100);
  EXPECT_EQ(federationSearch(config, "q").error(), Error::ReadFailed);
}

TEST(FederationClient, AddressesAreCheckedBeforeConnecting) {
  // Only a numeric host is accepted, so "localhost" fails like an address without a port. An empty
  // port and one above 65535 count as port errors. An address that starts with a slash is treated
  // as a path: the 104-character one is refused for its length, the short one gets as far as a
  // failed connect.
  const std::pair<std::string, Error> kCases[] = {
      {"tcp://localhost:9000", Error::InvalidAddress}, {"tcp://127.0.0.1", Error::InvalidAddress},
      {"tcp://127.0.0.1:70000", Error::InvalidPort},   {"tcp://127.0.0.1:", Error::InvalidPort},
      {"/tmp/" + std::string(99, 'p'), Error::PathTooLong},
      {"/tmp/no-such-ostreldb-socket", Error::ConnectFailed},
  };
  for (const auto& [address, error] : kCases) {
    CentralConfig config = central(address);
    EXPECT_EQ(callCentralTool(config, "federation_search", Json::object()).error(), error) << address;
    // A new config starts at 1, so even a call that never reaches a peer uses up its id.
    EXPECT_EQ(config.nextRequestId, 2u);
  }
  // TLS against a peer that speaks none: the handshake fails.
  Listener plain([](int fd) { sendPieces(fd, {"HTTP/1.1 400 Bad\r\n\r\n"}); });
  CentralConfig config = central(plain.address());
  config.tls = CentralTls{};
  EXPECT_EQ(federationSearch(config, "q").error(), Error::TlsHandshakeFailed);
}

TEST(FederationClient, SavesAndSearchesOurOwnMemoryServer) {
  // Declared first and so destroyed last: the peer thread is joined, then the engine goes, and
  // only then the directory that holds its data.
  test::TempDir dir;
  auto engine = EngineHandle::open(dir / "data", 64ull << 20);
  ASSERT_TRUE(engine.has_value());
  const HookContext brain{engine->get(), false, false};
  McpTransportConfig transport;
  transport.request.brain = BrainHooks{&brain, &kEngineHooks};
  transport.request.brainDatabase = "brain";
  transport.token = "peer-token-0123456789";
  Listener peer(
      [&](int fd) {
        SocketConnection connection(fd, nullptr, -1);
        serveHttpConnection(transport, connection);
      },
      4);
  // The port is known only after the Listener exists, yet the transport compares it with the Host
  // header. Setting it here is early enough, as the thread reads `transport` only once a client
  // has connected.
  transport.port = peer.port();
  CentralConfig config = central(peer.address(), "peer-token-0123456789");
  ASSERT_TRUE(federationSave(config, "shared \"thing\"", "Fact", "a body").has_value());
  ASSERT_TRUE(federationSave(config, "other", "Fact", std::nullopt).has_value());
  auto found = federationSearch(config, "THING");
  ASSERT_TRUE(found.has_value()) << errorName(found.error());
  auto results = readJson(*found);
  // "THING" finds the name written in lower case and leaves out "other". The quotes in that name
  // must survive both layers of JSON on the way.
  ASSERT_EQ(results->size(), 1u);
  // Search results carry each property as an array of values, hence the extra index.
  EXPECT_EQ((*results)[0]["body"][0], "a body");
  // A wrong token is refused by the peer.
  config.token = "wrong-token-0123456789";
  EXPECT_FALSE(federationSearch(config, "THING").has_value());
}

TEST(FederationClient, ShareAndFetchThroughThePeer) {
  test::TempDir dir;
  auto engine = EngineHandle::open(dir / "data", 64ull << 20);
  ASSERT_TRUE(engine.has_value());
  // One engine plays both sides. The databases "local", "other" and "central" keep the memories
  // apart, and the peer serves only "central".
  const HookContext brain{engine->get(), false, false};
  const BrainHooks hooks{&brain, &kEngineHooks};
  McpTransportConfig transport;
  transport.request.brain = hooks;
  transport.request.brainDatabase = "central";
  transport.token = "peer-token-0123456789";
  Listener peer(
      [&](int fd) {
        SocketConnection connection(fd, nullptr, -1);
        serveHttpConnection(transport, connection);
      },
      5);
  transport.port = peer.port();
  CentralConfig config = central(peer.address(), "peer-token-0123456789");
  ManualClock clock;
  // Folds the outcomes into one string: "(failed:...)" when the call itself fails, an "error:"
  // prefix when the tool answers with an error, and the bare text otherwise.
  auto run = [&](std::string_view tool, std::string_view database, CentralConfig* to, std::string_view arguments) {
    auto answer = runFederationTool(clock, hooks, database, to, tool, readJson(arguments).value());
    if (!answer) return fmt::format("(failed:{})", errorName(answer.error()));
    return ((*answer)->isError ? "error:" : "") + (*answer)->text;
  };
  EXPECT_EQ(run("memory_share", "local", nullptr, "{}"),
            R"(error:{"error": "No central server configured; start with --central tcp://host:port"})");
  // The long body shows that sharing and fetching carry the whole text; the last check of this
  // test compares all 5000 characters.
  ASSERT_TRUE(saveMemoryEntity(clock, hooks, "local", "plan", "Project", std::string(5000, 'p')).has_value());
  // Without a type the entity must be looked up locally, and a miss ends the call before any
  // connection is made.
  EXPECT_EQ(run("memory_share", "local", &config, R"({"name":"nothing"})"),
            R"(error:{"error": "Entity not found locally; provide 'type' explicitly"})");
  EXPECT_EQ(run("memory_share", "local", &config, R"({"name":"plan"})"), R"({"message": "Entity shared to central."})");
  // "note" is not stored locally. With its type and body given, it can be shared all the same.
  EXPECT_EQ(run("memory_share", "local", &config, R"({"name":"note","type":"Idea","body":"b"})"),
            R"({"message": "Entity shared to central."})");

  // A name is one memory in every Unicode form: memory_share finds the
  // body of the memory stored composed by its decomposed name (the type
  // given, so the peer is asked whatever happens), and memory_fetch imports
  // a name the peer holds decomposed (as a program storing names as given
  // did) into the memory this brain holds composed. (Checks that do not end
  // the test: the peer waits for the calls still to come.)
  const std::string cafe = "Caf\u00e9", noel = "No\u00ebl";
  EXPECT_TRUE(saveMemoryEntity(clock, hooks, "local", cafe, "Place", "local body").has_value());
  EXPECT_TRUE(saveMemoryEntity(clock, hooks, "other", noel, "Person", "other body").has_value());
  EXPECT_TRUE(saveMemoryEntity(clock, hooks, "central", "Noe\u0308l", "Person", "from the peer").has_value());
  EXPECT_EQ(run("memory_share", "local", &config, R"({"name":"Cafe\u0301","type":"Place"})"),
            R"({"message": "Entity shared to central."})");
  EXPECT_TRUE(run("memory_fetch", "other", &config, R"({"query":"Noe\u0308l","import":true})")
                  .ends_with(R"(,"imported":1})"));
  // A failed query gives a null Json, which equals none of the expected lists.
  auto names = [&](std::string_view database) {
    auto answer = runMemoryQuery(hooks, database, "g.V().hasLabel('Root').values('name')");
    return answer ? readJson(*answer).value_or(Json()) : Json();
  };
  // The central database keeps its own decomposed name as stored, while the shared name arrives
  // composed although the call gave it decomposed.
  EXPECT_EQ(names("central"), Json({"plan", "note", "Noe\u0308l", cafe}));
  // Still a single name: the import went into the existing memory and added no second one.
  EXPECT_EQ(names("other"), Json({noel}));
  for (const auto& [database, name, body] : {std::tuple{"central", cafe, "local body"},
                                             std::tuple{"other", noel, "from the peer"}}) {
    // Unlike a search result, memoryContext gives the body as a plain string. A failed read
    // becomes null and fails the comparison, so the loop goes on to the next pair.
    auto read = memoryContext(clock, hooks, database, name);
    EXPECT_EQ(read ? readJson(*read)->at("entity")["body"] : Json(), body) << name;
  }

  const std::string fetched = run("memory_fetch", "other", &config, R"({"query":"PLAN","import":true})");
  EXPECT_TRUE(fetched.ends_with(R"(,"imported":1})")) << fetched.substr(0, 200);
  auto read = memoryContext(clock, hooks, "other", "plan");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(readJson(*read)->at("entity")["body"], std::string(5000, 'p'));
}

TEST(FederationClient, FetchImportsTheObjectsThatHaveNameAndType) {
  // Names and types with nothing to see are left out, as memory_save
  // refuses them.
  const std::string results = reply(
      R"({"results":[{"name":["a"],"type":["T"],"body":["x"]},{"name":"b"},{"name":"c","type":"T"},)"
      R"({"name":"\u200b","type":"T"},{"name":"\u00a0 ","type":"T"},{"name":"d","type":"\ufeff"}]})");
  Listener peer([&](int fd) {
    readRequest(fd);
    sendPieces(fd, {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", results.size(), results)});
  });
  test::TempDir dir;
  auto engine = EngineHandle::open(dir / "data", 64ull << 20);
  ASSERT_TRUE(engine.has_value());
  const HookContext brain{engine->get(), false, false};
  CentralConfig config = central(peer.address());
  ManualClock clock;
  auto answer = runFederationTool(clock, BrainHooks{&brain, &kEngineHooks}, "brain", &config, "memory_fetch",
                                  readJson(R"({"query":"x","import":true})").value());
  ASSERT_TRUE(answer.has_value());
  // The count follows the search results in the answer, so checking the end of the text is enough.
  EXPECT_TRUE((*answer)->text.ends_with(R"(,"imported":2})")) << (*answer)->text;
}

}  // namespace
}  // namespace ostrel

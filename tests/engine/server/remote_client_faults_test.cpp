// The OSTR client against a scripted peer that answers what a faulty or
// hostile server might: the client must fail with a clear error name and
// never hang, crash or take one reply for another.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/include/ostreldb.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/remote_client.h"
#include "tests/support/scripted_peer.h"

namespace ostrel {
namespace {

using test::ScriptedPeer;
using test::PeerRequest;

// Encodes a string value as the peer sends it: type byte 5, big-endian length, text.
// "Unauthorized" starts with 05 00 00 00 0c.
std::string stringBody(std::string_view text) {
  std::string body(1, '\x05');
  char length[4];
  storeBig(length, static_cast<std::uint32_t>(text.size()));
  body.append(length, 4);
  body.append(text);
  return body;
}

// Encodes an integer value: type byte 3 and eight big-endian bytes, so 42 ends in 2a after seven
// zero bytes. The cast to unsigned keeps the bit pattern of a negative number.
std::string longBody(std::int64_t number) {
  std::string body(1, '\x03');
  char bytes[8];
  storeBig(bytes, static_cast<std::uint64_t>(number));
  body.append(bytes, 8);
  return body;
}

// Silences the log while a test runs, as these tests provoke failures on purpose. The sink is set
// through a free function and not per connection, so TearDown has to replace it again.
class RemoteClientFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](LogLevel, std::string_view) {});
  }
  void TearDown() override { setLogSink(nullptr); }
};

// Each case: how the peer answers one query, and what the client makes of it.
struct QueryCase {
  std::string_view name;
  std::function<void(ScriptedPeer&, const PeerRequest&)> answer;
  std::string result;  // the JSON answer, or "error:<name>"
};

// Folds both outcomes into one string to compare. A failure of the connection or the decoding
// becomes "error:" and its name, while an error frame from the server counts as a successful query
// whose JSON text is ["ERROR:<name>"].
std::string run(RemoteConnection& connection, std::string_view script) {
  auto text = connection.query("db", script);
  return text ? *text : "error:" + std::string(errorName(text.error()));
}

TEST_F(RemoteClientFaultsTest, RepliesThatAreNotWellFormedFailWithTheirNames) {
  const QueryCase cases[] = {
      {"a generic error line", [](ScriptedPeer& peer, const PeerRequest&) {
         // This line has 49 bytes, more than a header's 28, so the client can read a full header's
         // worth and fail on the magic rather than on the end of the stream.
         peer.send("{\"status\":\"error\",\"message\":\"server busy (597)\"}\n");
       }, "error:BadMagic"},
      {"a closed connection", [](ScriptedPeer& peer, const PeerRequest&) { peer.closeNow(); }, "error:EndOfStream"},
      {"a frame larger than the server's limit",
       [](ScriptedPeer& peer, const PeerRequest& request) {
         std::string header(kOstrHeaderBytes, '\0');
         // Announces 67,108,865 bytes, one above 64 MiB, and sends no body. The client has to
         // refuse on the stated length, before it waits for or stores such a body.
         writeOstrHeader(header.data(), 5, request.id, 0, (64u << 20) + 1);
         peer.send(header);
       }, "error:MessageTooLarge"},
      {"a value nested beyond the decoder's depth",
       [](ScriptedPeer& peer, const PeerRequest& request) {
         std::string body;
         // Each layer adds five bytes, type byte 6 and a big-endian count of 1. The body comes to
         // 500,001 bytes, far below the size limit, so the depth check is what must stop it. The
         // explicit 5 keeps the null bytes in the string.
         for (int i = 0; i < 100'000; ++i) body += std::string("\x06\x00\x00\x00\x01", 5);
         body += '\0';
         peer.sendFrame(5, request.id, body);
         peer.sendFrame(6, request.id, "");
       }, "error:MalformedBinary"},
      {"a type byte the encoding does not have",
       [](ScriptedPeer& peer, const PeerRequest& request) { peer.sendFrame(5, request.id, "\x0b"); },
       "error:InvalidType"},
      {"a truncated value", [](ScriptedPeer& peer, const PeerRequest& request) {
         // The frame itself is complete, but the value in it is not: type byte 3 needs eight bytes
         // and two follow. The name is the same as for a closed connection.
         peer.sendFrame(5, request.id, std::string("\x03\x00\x01", 3));
       }, "error:EndOfStream"},
      {"an error frame that holds no string",
       [](ScriptedPeer& peer, const PeerRequest& request) { peer.sendFrame(9, request.id, longBody(3)); },
       R"(["ERROR:RemoteError"])"},
      {"an error name with a quotation mark",
       [](ScriptedPeer& peer, const PeerRequest& request) {
         // No end frame follows, since an error frame finishes the reply by itself. The quotation
         // mark must come out escaped or the answer would not be valid JSON.
         peer.sendFrame(9, request.id, stringBody("Bad\"Name"));
       }, R"(["ERROR:Bad\"Name"])"},
      {"values before an error are dropped",
       [](ScriptedPeer& peer, const PeerRequest& request) {
         // The 1 has already arrived when the error comes, yet the answer holds the error alone
         // and not a partial result.
         peer.sendFrame(5, request.id, longBody(1));
         peer.sendFrame(9, request.id, stringBody("TraversalTimeout"));
         peer.sendFrame(6, request.id, "");
       }, R"(["ERROR:TraversalTimeout"])"},
      {"empty value frames are not values",
       [](ScriptedPeer& peer, const PeerRequest& request) {
         // An empty body adds no element, so the answer is [8] and not a list with a null in
         // front.
         peer.sendFrame(5, request.id, "");
         peer.sendFrame(5, request.id, longBody(8));
         peer.sendFrame(6, request.id, "");
       }, "[8]"},
  };
  for (const auto& c : cases) {
    // Each case gets its own peer and connection, because several of them leave the stream broken
    // or closed for whatever would come next.
    ScriptedPeer peer([&](ScriptedPeer& self) {
      auto request = self.readRequest();
      if (request) c.answer(self, *request);
    });
    auto connection = RemoteConnection::open(peer.tcpUrl(), {});
    ASSERT_TRUE(connection) << c.name;
    EXPECT_EQ(run(**connection, "g.V()"), c.result) << c.name;
  }
}

TEST_F(RemoteClientFaultsTest, FramesOfAnEarlierRequestAreSkipped) {
  ScriptedPeer peer([](ScriptedPeer& self) {
    auto first = self.readRequest();
    // A failed ASSERT in this lambda leaves just the peer's script; the test body goes on with its
    // own checks.
    ASSERT_TRUE(first);
    // The connection was opened without credentials, so the first frame is the query itself and no
    // hello comes before it.
    EXPECT_EQ(first->type, 0);
    EXPECT_EQ(first->partOne, "db");
    EXPECT_EQ(first->partTwo, "g.V().count()");
    // The reply ends here without an end frame, and the connection stays usable for the second
    // query.
    self.sendFrame(9, first->id, stringBody("Unauthorized"));
    auto second = self.readRequest();
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);
    // A late end frame of the first request, then the second's reply.
    self.sendFrame(6, first->id, "");
    // A client that ignored ids would stop at the late end frame or take 99 as a result. Just the
    // 3 sent under the second id may reach the caller.
    self.sendFrame(5, first->id, longBody(99));
    self.sendFrame(5, second->id, longBody(3));
    self.sendFrame(6, second->id, "");
  });
  auto connection = RemoteConnection::open(peer.tcpUrl(), {});
  ASSERT_TRUE(connection);
  EXPECT_EQ(run(**connection, "g.V().count()"), R"(["ERROR:Unauthorized"])");
  // The single value of this count comes back bare, whereas the g.V() case above gives its one
  // value as the array [8].
  EXPECT_EQ(run(**connection, "g.V().count()"), "3");
}

TEST_F(RemoteClientFaultsTest, AdminRepliesTakeTheLastStringOrFail) {
  struct Case {
    std::string_view name;
    std::function<void(ScriptedPeer&, const PeerRequest&)> answer;
    std::string result;
  };
  const Case cases[] = {
      {"progress then reply", [](ScriptedPeer& peer, const PeerRequest& request) {
         // Three values arrive under one request. The integer is passed over and the second string
         // replaces the first, so progress messages may come before the real reply.
         peer.sendFrame(5, request.id, stringBody("{\"progress\":1}"));
         peer.sendFrame(5, request.id, longBody(5));
         peer.sendFrame(5, request.id, stringBody("{\"status\":\"ok\"}"));
         peer.sendFrame(6, request.id, "");
       }, "{\"status\":\"ok\"}"},
      {"no string", [](ScriptedPeer& peer, const PeerRequest& request) {
         // The reply is complete and well formed, but an admin call needs a string and must not
         // return the integer as text.
         peer.sendFrame(5, request.id, longBody(5));
         peer.sendFrame(6, request.id, "");
       }, "error:NoReply"},
      {"an error frame without an end frame", [](ScriptedPeer& peer, const PeerRequest& request) {
         // Unlike a query, an admin call turns an error frame into a failure. Its name is the
         // general RemoteError; the peer's "Unauthorized" is not in it.
         peer.sendFrame(9, request.id, stringBody("Unauthorized"));
       }, "error:RemoteError"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](ScriptedPeer& self) {
      auto request = self.readRequest();
      ASSERT_TRUE(request);
      EXPECT_EQ(request->type, 8);
      EXPECT_EQ(request->partTwo, "{\"list_databases\":{}}");
      c.answer(self, *request);
    });
    auto connection = RemoteConnection::open(peer.tcpUrl(), {});
    ASSERT_TRUE(connection);
    auto reply = (*connection)->admin("{\"list_databases\":{}}");
    EXPECT_EQ(reply ? *reply : "error:" + std::string(errorName(reply.error())), c.result) << c.name;
  }
}

TEST_F(RemoteClientFaultsTest, HelloCarriesTheCredentialsAndItsAnswerDecides) {
  struct Case { std::uint8_t answer; Error error; };
  // An end frame (6) accepts the credentials, an error frame (9) rejects them.
  constexpr Case kCases[] = {{6, Error::None}, {9, Error::AuthenticationFailed}};
  for (const auto& c : kCases) {
    ScriptedPeer peer([&](ScriptedPeer& self) {
      auto hello = self.readRequest();
      ASSERT_TRUE(hello);
      EXPECT_EQ(hello->type, 10);
      EXPECT_EQ(hello->partOne, "authdb");
      // User and password each follow a null byte, the form of SASL PLAIN with an empty first
      // field. The length is 1 + 3 + 1 + 2 = 7 and must be given, as the string would otherwise
      // end at its leading null byte.
      EXPECT_EQ(hello->partTwo, std::string("\0ann\0pw", 7));
      self.sendFrame(5, hello->id, "");  // read and dropped
      self.sendFrame(c.answer, hello->id, c.answer == 9 ? stringBody("Unauthorized") : "");
    });
    // Given credentials, open sends the hello and waits for the answer, so a rejection shows up
    // here and no connection is handed out.
    auto connection = RemoteConnection::open(peer.tcpUrl(), {"ann", "pw", "authdb"});
    EXPECT_EQ(connection ? Error::None : connection.error(), c.error);
  }
}

TEST_F(RemoteClientFaultsTest, ASilentServerFailsTheReadAtTheReceiveTimeout) {
  ScriptedPeer peer([](ScriptedPeer& self) {
    (void)self.readRequest();
    // Keeps the socket open without answering. If the script returned instead, the client could
    // see the end of the stream and not its timeout.
    self.waitForClientToLeave();
  });
  RemoteOptions options;
  // Short enough to keep the test quick; the peer never replies, so the read runs into this limit
  // however fast the machine is.
  options.receiveTimeout = std::chrono::milliseconds(50);
  auto connection = RemoteConnection::open(peer.tcpUrl(), {}, options);
  ASSERT_TRUE(connection);
  EXPECT_EQ(run(**connection, "g.V()"), "error:ReadFailed");
  // The stream is at an unknown place now: later calls fail the same way.
  EXPECT_EQ(run(**connection, "g.V()"), "error:ReadFailed");
}

// The C functions keep the failure's name per thread.
TEST_F(RemoteClientFaultsTest, RemoteErrorTextBelongsToTheFailingThread) {
  std::string seenByOther;
  std::string path(104, 'p');
  auto other = Thread::start([&] {
    EXPECT_EQ(ostreldb_remote_open(path.c_str(), nullptr, nullptr, nullptr), nullptr);
    // The text has to be read on the thread whose call failed, and is copied into a string that
    // outlives that thread.
    seenByOther = ostreldb_remote_error();
  });
  ASSERT_TRUE(other);
  // Joining first makes the other thread's write to seenByOther visible and complete before it is
  // compared below.
  other->join();
  // 70000 is above 65,535, the highest TCP port, so the address is refused by its number.
  EXPECT_EQ(ostreldb_remote_open("tcp://127.0.0.1:70000", "u", "p", nullptr), nullptr);
  EXPECT_STREQ(ostreldb_remote_error(), "InvalidPort");
  EXPECT_EQ(seenByOther, "PathTooLong");
  EXPECT_EQ(ostreldb_remote_open(nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_STREQ(ostreldb_remote_error(), "InvalidArgument");
  // A null connection does nothing and leaves the text alone.
  EXPECT_EQ(ostreldb_remote_query(nullptr, "db", "g.V()"), nullptr);
  EXPECT_EQ(ostreldb_remote_admin(nullptr, "{}"), nullptr);
  ostreldb_remote_close(nullptr);
  EXPECT_STREQ(ostreldb_remote_error(), "InvalidArgument");
}

TEST_F(RemoteClientFaultsTest, CFunctionsQueryAdministerAndClear) {
  // One connection serves three requests in a fixed order: a query, an admin call that fails, and
  // the same admin call succeeding. The calls below must keep that order, since the script answers
  // by position.
  ScriptedPeer peer([](ScriptedPeer& self) {
    auto query = self.readRequest();
    ASSERT_TRUE(query);
    self.sendFrame(5, query->id, longBody(42));
    self.sendFrame(6, query->id, "");
    auto admin = self.readRequest();
    ASSERT_TRUE(admin);
    self.sendFrame(9, admin->id, stringBody("Unauthorized"));
    auto again = self.readRequest();
    ASSERT_TRUE(again);
    self.sendFrame(5, again->id, stringBody("{\"status\":\"ok\"}"));
    self.sendFrame(6, again->id, "");
  });
  // The temporary URL string lives until this call returns, so its pointer is good for the call
  // and not beyond.
  ostreldb_remote* remote = ostreldb_remote_open(peer.tcpUrl().c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(remote, nullptr) << ostreldb_remote_error();
  EXPECT_STREQ(ostreldb_remote_error(), "");
  // The returned text belongs to the caller and goes back through ostreldb_free once it has been
  // compared.
  char* count = ostreldb_remote_query(remote, "db", "g.V().count()");
  ASSERT_NE(count, nullptr);
  EXPECT_STREQ(count, "42");
  ostreldb_free(count);
  // Failure is a null pointer, with the reason kept apart in ostreldb_remote_error. The connection
  // survives it, as the next call shows.
  EXPECT_EQ(ostreldb_remote_admin(remote, "{\"list_databases\":{}}"), nullptr);
  EXPECT_STREQ(ostreldb_remote_error(), "RemoteError");
  char* reply = ostreldb_remote_admin(remote, "{\"list_databases\":{}}");
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "{\"status\":\"ok\"}");
  EXPECT_STREQ(ostreldb_remote_error(), "");  // cleared by the call
  ostreldb_free(reply);
  ostreldb_remote_close(remote);
}

}  // namespace
}  // namespace ostrel

// A request from a client that has not authenticated, or that names a
// database by mistake, must never make the server create a database.

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/system.h"
#include "engine/server/gremlin_websocket.h"
#include "engine/server/request_dispatch.h"
#include "engine/storage/user_capabilities.h"
#include "tests/support/buffer_frame_sink.h"
#include "tests/support/modern_graph.h"

namespace ostrel {
namespace {

using namespace std::string_literals;

// Four big-endian bytes, the form the request uses for lengths and counts.
std::string u32(std::uint32_t n) {
  std::string out;
  appendBig(out, n);
  return out;
}

std::string bare(std::string_view text) { return u32(static_cast<std::uint32_t>(text.size())) + std::string(text); }

// A string with its two-byte prefix 03 00; bare() is the same without it, for places where the
// type is already fixed.
std::string fqString(std::string_view text) { return "\x03\x00"s + bare(text); }

// Lays out a request: 0x81, sixteen bytes of request id (all equal to id), the op, an empty
// string, the argument count and then the key and value pairs. Keys are encoded here, but each
// value must arrive already encoded with its type prefix.
std::string gremlinRequest(std::uint8_t id, std::string_view op,
                           const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string out = "\x81"s + std::string(16, static_cast<char>(id)) + bare(op) + bare("") +
                    u32(static_cast<std::uint32_t>(arguments.size()));
  for (const auto& [key, value] : arguments) out += fqString(key) + value;
  return out;
}

std::string evalWithAlias(std::string_view database) {
  // A map with one entry that points the alias "g" at the database, which is how an eval request
  // names the database it wants.
  const std::string aliases = "\x0A\x00"s + u32(1) + fqString("g") + fqString(database);
  return gremlinRequest(2, "eval", {{"gremlin", fqString("g.V().count()")}, {"aliases", aliases}});
}

// Builds a 28-byte header followed by the database name and the body. The header is 6 fixed bytes,
// 16 filler bytes, a two-byte name length and a four-byte body length, so "modern" gives 00 06 for
// the name. Both lengths must match what follows.
std::string ostrHello(std::string_view database, std::string_view body) {
  std::string frame = "OSTR\x03\x0A"s + std::string(16, '\x07');
  appendBig(frame, static_cast<std::uint16_t>(database.size()));
  appendBig(frame, static_cast<std::uint32_t>(body.size()));
  return frame + std::string(database) + std::string(body);
}

// Holds one connection's state across several messages, so a test can follow how authentication
// and the selected database change from one request to the next. Each send builds a new
// RequestContext around the same session.
class DatabaseSelectionAuth : public ::testing::Test {
 protected:
  // Leaves a database "modern" with one user, and a session that has selected it but has not
  // authenticated. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(database_.ok());
    auto backend = registry().serviceForRequest(registry().databasePath("modern"));
    ASSERT_TRUE(backend);
    ASSERT_TRUE((*backend)->addUser("reader", "pw", kCapabilityFullRights));
    ASSERT_TRUE(session_.selection.switchDatabase("modern"));
    // Set last, together with cleared capabilities and a fresh state, so that the session starts
    // without any rights whatever the setup did before.
    authRequired_ = true;
    session_.capabilities = 0;
    session_.authState = AuthState::fresh;
  }

  Registry& registry() { return database_.registry(); }

  std::string sendWebSocket(const std::string& message) {
    test::BufferFrameSink out;
    RequestContext context{registry(), session_, authRequired_, "modern", nullptr};
    serveWebSocketMessage(context, message, out);
    return out.bytesWritten;
  }

  std::pair<DispatchOutcome, std::string> sendOstr(const std::string& frame) {
    std::string output;
    RequestContext context{registry(), session_, authRequired_, "modern", nullptr};
    DispatchOutcome outcome = dispatchRequest(context, RequestProtocol::ostr, frame, output);
    return {outcome, output};
  }

  // Asks the file system whether the database's directory is there, so the question does not
  // itself open the database.
  bool exists(std::string_view name) { return isDirectory(registry().databasePath(name)); }

  // Must stay above session_: members are initialised in declaration order, and the session is
  // built from this database's registry.
  test::ModernGraphDatabase database_{StorageFormat::layoutA};
  ConnectionSession session_{database_.registry()};
  std::atomic<bool> authRequired_{false};
};

TEST_F(DatabaseSelectionAuth, RefusedEvalWithAliasesCreatesNothing) {
  (void)sendWebSocket(gremlinRequest(1, "eval", {{"gremlin", fqString("g.V().count()")}}));
  // The first request without credentials moves the session from fresh to challenged; the evals
  // below are sent in that state.
  ASSERT_EQ(session_.authState, AuthState::challenged);
  // Taken after the first request, so the comparison at the end covers only the evals with
  // aliases.
  const std::size_t storesBefore = registry().openStoreCount();
  for (std::string_view name : {"fresh_one", "fresh_two", "fresh_three"}) {
    (void)sendWebSocket(evalWithAlias(name));
    EXPECT_FALSE(exists(name)) << name;
    EXPECT_EQ(session_.selection.name(), "modern") << name;
  }
  EXPECT_EQ(registry().openStoreCount(), storesBefore);
  EXPECT_NE(session_.authState, AuthState::authenticated);
}

TEST_F(DatabaseSelectionAuth, AliasesSwitchOnlyToExistingDatabases) {
  // Skips the handshake by setting its result directly. The capabilities are needed as well,
  // because SetUp cleared them.
  session_.authState = AuthState::authenticated;
  session_.capabilities = kCapabilityFullRights;
  // Creates "other" up front, so that the alias below finds an existing database.
  ASSERT_TRUE(registry().openService("other"));
  struct Case {
    std::string_view alias;
    std::string_view selectedAfter;
    bool created;
  };
  // The rows share one session and depend on their order: "missing" leaves "modern" selected,
  // "other" switches, and "still_missing" must then leave "other" in place rather than fall back
  // to "modern".
  const Case cases[] = {
      {"missing", "modern", false},
      {"other", "other", true},
      {"still_missing", "other", false},
  };
  for (const Case& c : cases) {
    const std::string answer = sendWebSocket(evalWithAlias(c.alias));
    EXPECT_FALSE(answer.empty()) << c.alias;
    EXPECT_EQ(exists(c.alias), c.created) << c.alias;
    EXPECT_EQ(session_.selection.name(), c.selectedAfter) << c.alias;
  }
}

struct HelloCase {
  const char* name;
  std::string database;
  std::string body;
};

void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }

// The s suffix keeps the zero bytes that separate the fields; a plain literal would end at the
// first one. The first row carries the credentials that work on "modern", so only the missing
// database can make it fail.
const HelloCase kHelloCases[] = {
    {"RightPassword", "hello_made", "\0reader\0pw"s},
    {"WrongPassword", "hello_made", "\0reader\0nope"s},
    {"EmptyUser", "other_made", "\0\0x"s},
};

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test;
// TestWithParam would bring in a second Test base.
class HelloOnMissingDatabase : public DatabaseSelectionAuth, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(HelloOnMissingDatabase, WebSocketHelloIsRefusedAndCreatesNothing) {
  (void)sendWebSocket(gremlinRequest(1, "eval", {{"gremlin", fqString("g.V().count()")}}));
  ASSERT_EQ(session_.authState, AuthState::challenged);
  const std::size_t storesBefore = registry().openStoreCount();
  // The same hello frame that sendOstr takes is sent here as a WebSocket message, after the
  // session has been challenged.
  const std::string answer = sendWebSocket(ostrHello(GetParam().database, GetParam().body));
  EXPECT_NE(answer.find("Unauthorized"), std::string::npos);
  EXPECT_FALSE(exists(GetParam().database));
  EXPECT_EQ(registry().openStoreCount(), storesBefore);
  EXPECT_NE(session_.authState, AuthState::authenticated);
}

TEST_P(HelloOnMissingDatabase, OstrHelloIsRefusedAndCreatesNothing) {
  const std::size_t storesBefore = registry().openStoreCount();
  const auto [outcome, output] = sendOstr(ostrHello(GetParam().database, GetParam().body));
  // The refusal is an answer to the client, not a dispatch failure: the outcome carries no error
  // and the text is in the output.
  EXPECT_EQ(outcome.error, Error::None);
  EXPECT_NE(output.find("Unauthorized"), std::string::npos);
  EXPECT_FALSE(exists(GetParam().database));
  EXPECT_EQ(registry().openStoreCount(), storesBefore);
  EXPECT_NE(session_.authState, AuthState::authenticated);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelloOnMissingDatabase, ::testing::ValuesIn(kHelloCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart to the refusals above: the same frame layout and user, but with a database that
// exists, must get through.
TEST_F(DatabaseSelectionAuth, HelloOnAnExistingDatabaseStillAuthenticates) {
  const auto [outcome, output] = sendOstr(ostrHello("modern", "\0reader\0pw"s));
  EXPECT_EQ(outcome.error, Error::None);
  EXPECT_EQ(output.find("Unauthorized"), std::string::npos);
  EXPECT_EQ(session_.authState, AuthState::authenticated);
}

}  // namespace
}  // namespace ostrel

/*
 * Drives the serving of one WebSocket message at a time and checks the bytes that come back, for
 * GraphBinary requests and OSTR frames alike. Builders at the top assemble messages byte by byte,
 * serveWebSocketMessage writes into an in-memory sink, and parsers split that output into Response
 * records or OSTR frames. The fixture keeps one session across sends, so login state, a parked
 * request and the selected database carry over from message to message, and the order of sends
 * within a test matters. The last tests call the status, rights and base64 functions directly,
 * without a session.
 */
#include "engine/server/gremlin_websocket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/server/ostr_frame.h"
#include "engine/storage/user_capabilities.h"
#include "tests/support/buffer_frame_sink.h"
#include "tests/support/modern_graph.h"

namespace ostrel {
namespace {

using namespace std::string_literals;

std::string u32(std::uint32_t number) {
  std::string out;
  appendBig(out, number);
  return out;
}

std::string u64(std::uint64_t number) {
  std::string out;
  appendBig(out, number);
  return out;
}

// A string without type code or value flag: a four-byte big-endian length, then the text.
// GraphBinary uses this form where the type is already fixed, such as op names, step names and
// labels.
std::string bare(std::string_view text) { return u32(static_cast<std::uint32_t>(text.size())) + std::string(text); }
// Fully qualified means a type code, then a value flag where 0 says a value follows, then the
// value. The s suffix is needed because a plain literal would end at the zero flag byte.
std::string fqString(std::string_view text) { return "\x03\x00"s + bare(text); }
std::string fqLong(std::uint64_t number) { return "\x02\x00"s + u64(number); }

// Fills all 16 bytes with one value, so idOf(7) and idOf(8) are easy to tell apart and neither
// equals the zero id.
RequestId idOf(std::uint8_t first) {
  RequestId id{};
  id.fill(first);
  return id;
}

std::string idBytes(const RequestId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

// One argument: the key and its fully qualified value bytes.
using Argument = std::pair<std::string, std::string>;

// A request as drivers send it: the MIME type prefix, then the message.
std::string request(std::uint8_t id, std::string_view op, const std::vector<Argument>& arguments = {},
                    std::string_view processor = "") {
  // 0x20 is 32, the length of the MIME type after it. The literals stay separate because a hex
  // escape takes every hex digit that follows, so joining the first two would pull the "a" of
  // "application" into the escape. The prefix takes 33 bytes, the 0x81 marker and the id 17 more.
  std::string out = "\x20"s + "application/vnd.graphbinary-v1.0" + "\x81"s + idBytes(idOf(id)) + bare(op) +
                    bare(processor) + u32(static_cast<std::uint32_t>(arguments.size()));
  for (const auto& [key, value] : arguments) out += fqString(key) + value;
  return out;
}

std::string eval(std::uint8_t id, std::string_view script) { return request(id, "eval", {{"gremlin", fqString(script)}}); }

// Bytecode: steps of (name, fully qualified arguments), no sources.
struct Step {
  std::string name;
  // Each entry is already encoded, so a nested traversal can be passed as an argument by giving
  // the output of bytecode().
  std::vector<std::string> arguments;
};

std::string bytecode(const std::vector<Step>& steps) {
  std::string out = "\x15\x00"s + u32(static_cast<std::uint32_t>(steps.size()));
  for (const Step& step : steps) {
    out += bare(step.name) + u32(static_cast<std::uint32_t>(step.arguments.size()));
    for (const std::string& argument : step.arguments) out += argument;
  }
  // The closing zero is the count of source instructions, which follow the steps.
  return out + u32(0);
}

// The aliases map sends "g" to "g", as a driver does by default. AliasesSelectTheDatabase checks
// that this name keeps the current database.
std::string traversal(std::uint8_t id, const std::vector<Step>& steps) {
  return request(id, "bytecode", {{"gremlin", bytecode(steps)}, {"aliases", "\x0A\x00"s + u32(1) + fqString("g") + fqString("g")}},
                 "traversal");
}

struct Response {
  RequestId id{};
  std::int32_t status = 0;
  std::string message;  // "-" when none
  // Flattened to "key=value;" for each attribute in the order sent, for example "sasl=PLAIN;", so
  // a test can compare the whole map with one string.
  std::string attributes;
  std::string result;
};

// Splits the output into binary WebSocket message payloads.
std::vector<std::string> messages(const std::string& output) {
  std::vector<std::string> payloads;
  std::size_t at = 0;
  while (at < output.size()) {
    // 0x82 is the final-fragment bit plus the binary opcode, so a fragmented or text message fails
    // here.
    EXPECT_EQ(static_cast<std::uint8_t>(output[at]), 0x82);
    // Server frames are unmasked, so the top bit is clear and the second byte is the length
    // itself. Values up to 125 are the length; 126 and 127 announce a 16-bit or 64-bit length in
    // the bytes that follow.
    std::size_t length = static_cast<std::uint8_t>(output[at + 1]);
    at += 2;
    if (length == 126) {
      length = loadBig<std::uint16_t>(output.data() + at);
      at += 2;
    } else if (length == 127) {
      length = loadBig<std::uint64_t>(output.data() + at);
      at += 8;
    }
    payloads.push_back(output.substr(at, length));
    at += length;
  }
  return payloads;
}

std::vector<Response> responses(const std::string& output) {
  std::vector<Response> out;
  for (const std::string& bytes : messages(output)) {
    // 31 is the smallest response: marker 1, id flag 1, id 16, status 4, message flag 1, attribute
    // count 4 and result meta 4. Shorter payloads and those with another first byte are skipped
    // without a failure, so a test that expects an answer must check the number of responses.
    if (bytes.size() < 31 || bytes[0] != '\x81') continue;  // an OSTR frame
    Response response;
    // Steps over the 0x81 marker and the flag byte in front of the request id.
    std::size_t at = 2;
    std::memcpy(response.id.data(), bytes.data() + at, 16);
    at += 16;
    response.status = static_cast<std::int32_t>(loadBig<std::uint32_t>(bytes.data() + at));
    at += 4;
    // The flag byte is 0 when a message text follows. Otherwise no length is present, and "-"
    // keeps a null message distinct from an empty one.
    if (bytes[at++] == 0) {
      const std::uint32_t length = loadBig<std::uint32_t>(bytes.data() + at);
      response.message = bytes.substr(at + 4, length);
      at += 4 + length;
    } else {
      response.message = "-";
    }
    const std::uint32_t count = loadBig<std::uint32_t>(bytes.data() + at);
    at += 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The key's type code and flag take two bytes and its length four, so the text starts at
      // offset 6.
      const std::uint32_t keyLength = loadBig<std::uint32_t>(bytes.data() + at + 2);
      response.attributes += bytes.substr(at + 6, keyLength) + "=";
      at += 6 + keyLength;
      // Type 0x01 is an Int: two header bytes and four of value. Whatever else arrives is read as
      // a String, so an attribute of a third type would throw off every offset after it.
      if (bytes[at] == 0x01) {
        response.attributes += std::to_string(static_cast<std::int32_t>(loadBig<std::uint32_t>(bytes.data() + at + 2)));
        at += 6;
      } else {
        const std::uint32_t length = loadBig<std::uint32_t>(bytes.data() + at + 2);
        response.attributes += bytes.substr(at + 6, length);
        at += 6 + length;
      }
      response.attributes += ";";
    }
    // Skipping four bytes steps over the entry count of the meta map, which is enough as long as
    // that map is empty.
    at += 4;  // result meta
    response.result = bytes.substr(at);
    out.push_back(std::move(response));
  }
  return out;
}

// Type code 0xFE with value flag 1 is GraphBinary's untyped null, with no value bytes after it.
const std::string kNullResult = "\xFE\x01"s;
// The result of a script: a List (0x09) of one Long.
std::string longList(std::uint64_t number) { return "\x09\x00"s + u32(1) + fqLong(number); }
// The result of a bytecode traversal: the same List, but each value is wrapped in a Traverser
// (0x21) whose eight-byte bulk, here 1, precedes it.
std::string traverserList(std::uint64_t number) { return "\x09\x00"s + u32(1) + "\x21\x00"s + u64(1) + fqLong(number); }

constexpr std::uint32_t kReader = 0x1;
// Bit 0x1 permits reading and 0x2 adding, so the writer has both. Dropping needs 0x4, which is why
// the writer is still refused a drop() below.
constexpr std::uint32_t kWriter = 0x3;

// Holds one database, one session and the authentication switch. Each test starts logged in as
// admin on "modern" with the switch off; tests about credentials call requireAuthentication() or
// login() to begin from a connection without rights.
class GremlinWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database_.ok());
    // Users are added through the service of "modern" itself because they belong to one database.
    // AliasesSelectTheDatabase has to add its admin again in the second one.
    auto backend = registry().serviceForRequest(registry().databasePath("modern"));
    ASSERT_TRUE(backend);
    ASSERT_TRUE((*backend)->addUser("reader", "pw", kReader));
    ASSERT_TRUE((*backend)->addUser("writer", "pw", kWriter));
    ASSERT_TRUE((*backend)->addUser("nobody", "pw", 0));
    ASSERT_TRUE((*backend)->addUser("admin", "pw", 0xF));
    ASSERT_TRUE(session_.selection.switchDatabase("modern"));
    // "modern" has users: only a login has rights there.
    recordLogin(session_, "admin", "pw", "modern", kCapabilityFullRights);
  }

  Registry& registry() { return database_.registry(); }

  // A connection accepted while the switch is on.
  void requireAuthentication() {
    // Turning the switch on is not enough, since SetUp has already logged the session in.
    // Capabilities, state and login are cleared as well, which also lets a loop call this before
    // each case to undo the one before.
    authRequired_ = true;
    session_.capabilities = 0;
    session_.authState = AuthState::fresh;
    session_.login.reset();
  }

  // Serves one message and returns the GraphBinary responses to it. The sink is new for each call,
  // so raw_ holds the output of the latest message alone, while session_ keeps whatever the
  // message changed.
  std::vector<Response> send(const std::string& message) {
    test::BufferFrameSink output;
    RequestContext context{registry(), session_, authRequired_, servedDatabase_, nullptr};
    serveWebSocketMessage(context, message, output);
    raw_ = output.bytesWritten;
    return responses(output.bytesWritten);
  }

  Response sendOne(const std::string& message) {
    auto answers = send(message);
    EXPECT_EQ(answers.size(), 1u);
    // EXPECT_EQ lets the test go on after a failure, so an empty list must yield a blank Response
    // instead of calling front() on nothing.
    return answers.empty() ? Response{} : answers.front();
  }

  std::string authentication(std::uint8_t id, std::string_view sasl) {
    return request(id, "authentication", {{"sasl", fqString(sasl)}});
  }

  void login(std::string_view user) {
    requireAuthentication();
    // SASL PLAIN credentials are an empty authorization id, the user and the password, separated
    // by NUL bytes. The s suffix keeps those NULs in the string.
    const Response answer = sendOne(authentication(1, "\0"s + std::string(user) + "\0pw"s));
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_EQ(answer.status, 200) << user;
  }

  // Declared before session_, which is built from its registry, and so also destroyed after it.
  test::ModernGraphDatabase database_{StorageFormat::layoutA};
  ConnectionSession session_{database_.registry()};
  std::atomic<bool> authRequired_{false};
  std::string servedDatabase_ = "modern";
  // The unparsed output of the last send(), for ostrFrames(), because responses() leaves OSTR
  // frames out.
  std::string raw_;
};

TEST_F(GremlinWebSocket, RequestsAndTheirAnswers) {
  struct Case {
    std::string_view name;
    std::string message;
    std::int32_t status;  // 0: no answer
    std::string_view statusMessage;
    std::string result;
  };
  const RequestId zero{};
  // Several rows sit on a boundary. An op of 255 bytes passes the length limit and fails as
  // unknown with 498, while 256 bytes is malformed with 499. The "int key" row cuts off the
  // four-byte argument count of zero and writes a count of one with an Int key. In the parse
  // errors, positions count from zero: "#" in "g.V(#)" is at 4, and "g.V(" ends there.
  const Case cases[] = {
      {"no marker", "hello"s, 499, "NoGremlinHeader", kNullResult},
      {"marker and ten bytes", "\x81"s + std::string(10, 'x'), 499, "MalformedHeader", kNullResult},
      {"op of 255 bytes", request(2, std::string(255, 'o')), 498, "Malformed Request: Unknown OpCode", kNullResult},
      {"op of 256 bytes", request(2, std::string(256, 'o')), 499, "MalformedRequest", kNullResult},
      {"processor of 256 bytes", request(2, "eval", {}, std::string(256, 'p')), 499, "MalformedRequest", kNullResult},
      {"int key", request(2, "eval").substr(0, request(2, "eval").size() - 4) + u32(1) + "\x01\x00"s + u32(1) +
                      fqString("x"),
       499, "InvalidType", kNullResult},
      {"cut inside the arguments", eval(2, "g.V().count()").substr(0, eval(2, "g.V().count()").size() - 3), 499,
       "EndOfStream", kNullResult},
      {"close", request(2, "close"), 0, "", ""},
      {"sasl", request(2, "sasl"), 498, "Malformed Request: Unknown OpCode", kNullResult},
      {"bootstrap", request(2, "bootstrap"), 498, "Malformed Request: Unknown OpCode", kNullResult},
      {"eval without gremlin", request(2, "eval"), 499,
       "A [eval] request requires a [gremlin] argument: a script string or a bytecode traversal", kNullResult},
      {"eval of a list", request(2, "eval", {{"gremlin", "\x09\x00"s + u32(1) + fqString("g.V()")}}), 499,
       "The [gremlin] argument of a [eval] request must be a script string or a bytecode traversal, not a list",
       kNullResult},
      {"bytecode of a number", request(2, "bytecode", {{"gremlin", fqLong(7)}}), 499,
       "The [gremlin] argument of a [bytecode] request must be a script string or a bytecode traversal, not a "
       "long",
       kNullResult},
      {"count", eval(2, "g.V().count()"), 200, "-", longList(6)},
      {"count with bindings",
       request(2, "eval",
               {{"gremlin", fqString("g.V().has('name', who).count()")},
                {"bindings", "\x0A\x00"s + u32(1) + fqString("who") + fqString("marko")}}),
       200, "-", longList(1)},
      {"count as bytecode", traversal(2, {{"V", {}}, {"count", {}}}), 200, "-", traverserList(6)},
      // Scripts that do not evaluate: 597 with the reason.
      {"unfinished script", eval(2, "g.V("), 597, "UnexpectedToken at position 4", kNullResult},
      {"invalid character", eval(2, "g.V(#)"), 597, "UnexpectedCharacter at position 4", kNullResult},
      {"fail step", eval(2, "g.V().fail('no way')"), 597, "no way", kNullResult},
      {"fail step as bytecode", traversal(2, {{"V", {}}, {"fail", {fqString("stop")}}}), 597, "stop", kNullResult},
      {"unknown step", eval(2, "g.V().noSuchStep()"), 597, "UnrecognizedGremlinStep", kNullResult},
      {"null literal", eval(2, "g.inject(null)"), 200, "-", "\x09\x00"s + u32(1) + kNullResult},
      {"null as bytecode", traversal(2, {{"inject", {kNullResult}}}), 200, "-",
       "\x09\x00"s + u32(1) + "\x21\x00"s + u64(1) + kNullResult},
  };
  for (const Case& test : cases) {
    auto answers = send(test.message);
    // A close request gets no response, so the remaining checks have nothing to look at.
    if (test.status == 0) {
      EXPECT_TRUE(answers.empty()) << test.name;
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << test.name;
    // Prefix, marker and id take 33 + 17 = 50 bytes. A longer message with the marker has a
    // readable id that must be echoed; the two short rows have none and are answered with the zero
    // id.
    const bool framed = test.message.find('\x81') != std::string::npos && test.message.size() > 17 + 33;
    EXPECT_EQ(answers[0].id, framed ? idOf(2) : zero) << test.name;
    EXPECT_EQ(answers[0].status, test.status) << test.name;
    EXPECT_EQ(answers[0].message, test.statusMessage) << test.name;
    EXPECT_EQ(answers[0].result, test.result) << test.name;
  }
}

// With the switch off and a served database without users, any
// authentication is accepted with full rights.
TEST_F(GremlinWebSocket, AuthenticationWithTheSwitchOff) {
  // "plain" is opened without users, unlike "modern", where only a login has rights. The served
  // database decides this, so servedDatabase_ is changed along with it.
  ASSERT_TRUE(registry().openService("plain"));
  servedDatabase_ = "plain";
  session_.login.reset();
  // One request has no credentials and the other wrong ones; both must be accepted.
  const std::string asked[] = {request(3, "authentication"), authentication(3, "\0nobody\0wrong"s)};
  for (const std::string& message : asked) {
    const Response answer = sendOne(message);
    EXPECT_EQ(answer.status, 200);
    // 2147483647 is 0x7FFFFFFF, the largest signed 32-bit value, so every bit an Int attribute can
    // carry without turning negative is set.
    EXPECT_EQ(answer.attributes, "acl_role=user;capabilities_mask=2147483647;");
  }
}

TEST_F(GremlinWebSocket, ChallengeThenTheHeldRequest) {
  requireAuthentication();
  // The first request is parked in the session while the client is asked for credentials, and the
  // 407 names the mechanism it should use.
  const Response challenge = sendOne(eval(7, "g.V().count()"));
  EXPECT_EQ(challenge.status, 407);
  EXPECT_EQ(challenge.id, idOf(7));
  EXPECT_EQ(challenge.attributes, "sasl=PLAIN;");
  EXPECT_EQ(session_.authState, AuthState::challenged);

  const Response answer = sendOne(authentication(8, "\0reader\0pw"s));
  // The single answer carries id 7, not 8: a successful authentication is answered with the result
  // of the parked request instead of a reply of its own.
  EXPECT_EQ(answer.id, idOf(7));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.result, longList(6));
  EXPECT_EQ(session_.capabilities, kReader);
  EXPECT_FALSE(session_.parkedMessage);
}

TEST_F(GremlinWebSocket, AuthenticationFirst) {
  requireAuthentication();
  const Response answer = sendOne(authentication(8, "AHdyaXRlcgBwdw=="));  // base64 of \0writer\0pw
  // With no request parked, the authentication is itself answered, and its attributes report the
  // rights granted: mask 3 is kWriter.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.attributes, "acl_role=user;capabilities_mask=3;");
}

TEST_F(GremlinWebSocket, RefusedCredentials) {
  // Base64 turns four characters into three bytes, so 344 characters give 344 / 4 * 3 = 258.
  const std::string tooLong = std::string(344, 'A');  // decodes to 258 bytes: used as it is
  const std::string refused[] = {"\0reader\0wrong"s, "\0ghost\0pw"s, "reader\0pw"s, "\0readerpw"s, "!!!!",
                                 tooLong,          "", "AHJlYWRlcgB3cm9uZw=="};
  for (const std::string& sasl : refused) {
    // The previous pass left the session challenged, so it has to be made fresh before a new 407
    // can be expected.
    requireAuthentication();
    EXPECT_EQ(sendOne(eval(7, "g.V().count()")).status, 407);
    const Response answer = sendOne(authentication(8, sasl));
    EXPECT_EQ(answer.status, 401) << sasl;
    EXPECT_EQ(answer.message, "Unauthorized");
    // The refusal goes to the parked request's id, 7, and the parked message is dropped so that a
    // later login cannot run it.
    EXPECT_EQ(answer.id, idOf(7));
    EXPECT_FALSE(session_.parkedMessage);
    // The record stays challenged.
    EXPECT_EQ(sendOne(eval(9, "g.V().count()")).status, 403);
    EXPECT_TRUE(send(request(9, "close")).empty());
    // An unknown op is reported as such even in the challenged state, not as a lack of rights.
    EXPECT_EQ(sendOne(request(9, "other")).status, 498);
  }
}

TEST_F(GremlinWebSocket, RefusedFirstAuthenticationLeavesTheConnectionFresh) {
  requireAuthentication();
  EXPECT_EQ(sendOne(authentication(8, "\0reader\0wrong"s)).status, 401);
  // No challenge had been sent, so the state falls back to fresh and the next eval gets 407. After
  // a challenge, as in RefusedCredentials, the same eval gets 403.
  EXPECT_EQ(session_.authState, AuthState::fresh);
  EXPECT_EQ(sendOne(eval(9, "g.V().count()")).status, 407);
}

// A refused authentication leaves no rights behind: the connection is
// asked for credentials again, as a new one would be.
TEST_F(GremlinWebSocket, WrongPasswordEndsEarlierLogin) {
  login("writer");
  EXPECT_EQ(sendOne(authentication(2, "\0writer\0bad"s)).status, 401);
  // Rights, state and login must all be cleared; any one left behind would let the connection keep
  // part of what the writer had.
  EXPECT_EQ(session_.capabilities, 0u);
  EXPECT_EQ(session_.authState, AuthState::fresh);
  EXPECT_FALSE(session_.login);
  EXPECT_EQ(sendOne(eval(3, "g.V().count()")).status, 407);
}

TEST_F(GremlinWebSocket, NoUsersRefusesEveryone) {
  // Uses its own database because the fixture's "modern" has been given users. Session, switch and
  // context are local as well, so send() cannot be used here.
  test::ModernGraphDatabase empty(StorageFormat::layoutB);
  ASSERT_TRUE(empty.ok());
  ConnectionSession session(empty.registry());
  std::atomic<bool> required{true};
  RequestContext context{empty.registry(), session, required, "modern", nullptr};
  test::BufferFrameSink output;
  serveWebSocketMessage(context, authentication(1, "\0reader\0pw"s), output);
  ASSERT_EQ(responses(output.bytesWritten).size(), 1u);
  EXPECT_EQ(responses(output.bytesWritten)[0].status, 401);
}

// Checks rights for scripts and for bytecode. Scripts are judged by their text: '.addE' inside a
// string literal is refused to a reader, and so is "g. addV" with a space after the dot. In
// bytecode the steps count, including those of nested traversals.
TEST_F(GremlinWebSocket, CapabilityBits) {
  struct Case {
    std::string_view user;
    std::string message;
    std::int32_t status;
  };
  // An anonymous traversal passed to union(), to show that a write hidden in an argument is found
  // too.
  const std::string nestedAdd = bytecode({{"addV", {fqString("x")}}});
  const Case cases[] = {
      {"reader", eval(2, "g.V().count()"), 200},
      {"reader", eval(2, "g.addV('x')"), 403},
      {"reader", eval(2, "g.V().has('name', '.addE')"), 403},
      {"reader", eval(2, "g.V().drop()"), 403},
      {"reader", eval(2, "g. addV('x')"), 403},
      {"reader", eval(2, "g.V().property('age', 1)"), 403},
      {"reader", eval(2, "g.mergeV(['name': 'x'])"), 403},
      {"reader", traversal(2, {{"addV", {fqString("x")}}}), 403},
      {"reader", traversal(2, {{"V", {}}, {"union", {nestedAdd}}}), 403},
      {"reader", traversal(2, {{"V", {}}, {"property", {fqString("age"), fqLong(1)}}}), 403},
      {"reader", traversal(2, {{"mergeE", {"\x0A\x00"s + u32(0)}}}), 403},
      {"reader", traversal(2, {{"V", {}}, {"count", {}}}), 200},
      {"writer", eval(2, "g.addV('x')"), 200},
      {"writer", traversal(2, {{"V", {}}, {"has", {fqString("name"), fqString("x")}}, {"drop", {}}}), 403},
      {"writer", eval(2, "g.V().has('name', 'x').drop()"), 403},
      {"nobody", eval(2, "g.V().count()"), 403},
      {"nobody", traversal(2, {{"V", {}}, {"count", {}}}), 403},
  };
  for (const Case& test : cases) {
    // Logs in afresh for each row. "nobody" has mask 0 and still logs in with 200; the refusal
    // comes with the query. The writer's addV does change the shared database, so rows compare
    // statuses and not counts.
    login(test.user);
    const Response answer = sendOne(test.message);
    EXPECT_EQ(answer.status, test.status) << test.user << " " << test.message.substr(38);
    if (test.status == 403) {
      EXPECT_EQ(answer.message, "Security Exception: Access Denied");
    }
  }
}

TEST_F(GremlinWebSocket, AliasesSelectTheDatabase) {
  auto withAlias = [](std::uint8_t id, std::string_view alias) {
    return request(id, "eval",
                   {{"gremlin", fqString("g.V().count()")},
                    {"aliases", "\x0A\x00"s + u32(1) + fqString("g") + fqString(alias)}});
  };
  // Aliases select databases that exist; they never create one. The login
  // has the same user there.
  ASSERT_TRUE(registry().openService("other"));
  auto other = registry().serviceForRequest(registry().databasePath("other"));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->addUser("admin", "pw", 0xF));
  // The driver's own source name keeps the current database.
  EXPECT_EQ(sendOne(withAlias(1, "g")).result, longList(6));
  EXPECT_EQ(session_.selection.name(), "modern");
  // "other" is newly opened and empty, so a count of 0 instead of 6 proves which database ran the
  // query.
  EXPECT_EQ(sendOne(withAlias(2, "other")).result, longList(0));
  EXPECT_EQ(session_.selection.name(), "other");
  // This request has no aliases, so the count of 0 shows that the earlier selection stays with the
  // session.
  EXPECT_EQ(sendOne(eval(3, "g.V().count()")).result, longList(0));
  // A source naming no database is refused, not run on the current one;
  // the selection stays as it was.
  for (std::string_view alias : {"missing", "../modern"}) {
    const Response refused = sendOne(withAlias(4, alias));
    EXPECT_EQ(refused.status, 499) << alias;
    EXPECT_EQ(refused.message, fmt::format("The traversal source '{}' names no database", alias));
    EXPECT_EQ(refused.result, kNullResult) << alias;
    EXPECT_EQ(session_.selection.name(), "other") << alias;
  }
  // Looking up the refused name finds nothing, which shows that the request did not create the
  // database.
  EXPECT_FALSE(registry().findService("missing"));
  const Response refusedBytecode =
      sendOne(request(5, "bytecode",
                      {{"gremlin", bytecode({{"V", {}}, {"count", {}}})},
                       {"aliases", "\x0A\x00"s + u32(1) + fqString("g") + fqString("missing")}},
                      "traversal"));
  EXPECT_EQ(refusedBytecode.status, 499);
}

// Results go out in batches: 206 for all but the last, then 200.
TEST_F(GremlinWebSocket, ResultsInBatches) {
  struct Case {
    std::string_view name;
    std::string batchSize;  // empty: not sent
    std::vector<std::uint32_t> counts;
  };
  // g.V().both() walks each of the six edges from both ends: 12 values.
  const Case cases[] = {
      {"default of 64", "", {12}},
      {"five per batch", "\x01\x00"s + u32(5), {5, 5, 2}},
      {"a long of six", fqLong(6), {6, 6}},
      {"zero takes the default", "\x01\x00"s + u32(0), {12}},
  };
  for (const Case& test : cases) {
    std::vector<Argument> arguments = {{"gremlin", fqString("g.V().both()")}};
    if (!test.batchSize.empty()) arguments.emplace_back("batchSize", test.batchSize);
    const auto answers = send(request(3, "eval", arguments));
    ASSERT_EQ(answers.size(), test.counts.size()) << test.name;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].id, idOf(3)) << test.name;
      // The last batch carries 200 even when it is full, because that status tells the driver the
      // results are complete.
      EXPECT_EQ(answers[i].status, i + 1 == answers.size() ? 200 : 206) << test.name << " " << i;
      // Six bytes cover the List's type code and flag and its four-byte item count; the items are
      // not compared.
      EXPECT_EQ(answers[i].result.substr(0, 6), "\x09\x00"s + u32(test.counts[i])) << test.name << " " << i;
    }
  }
  // Nothing to answer: one 200 with an empty List.
  const auto empty = send(eval(4, "g.V().hasLabel('nothing')"));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].status, 200);
  EXPECT_EQ(empty[0].result, "\x09\x00"s + u32(0));
}

// An element's map goes out with T and Direction keys; other maps keep
// their text keys.
TEST_F(GremlinWebSocket, ElementMapKeys) {
  const Response vertex = sendOne(eval(2, "g.V().has('name', 'vadas').elementMap()"));
  ASSERT_EQ(vertex.status, 200);
  // Type code and flag of a T token. The token's name follows as a fully qualified String.
  const std::string t = "\x20\x00"s;
  const std::string expected = "\x09\x00"s + u32(1) + "\x0A\x00"s + u32(4) + t + fqString("id") +
                               fqLong(database_.ids().vadas) + t + fqString("label") + fqString("person");
  // The map has four entries, but just the head up to the label is compared, so the order of the
  // two properties is left open.
  EXPECT_EQ(vertex.result.substr(0, expected.size()), expected);

  const Response edge = sendOne(eval(3, "g.V().has('name', 'marko').outE('created').elementMap()"));
  ASSERT_EQ(edge.status, 200);
  // 0x18 is the Direction type. Each end of the edge is a nested map of two entries, its id and
  // its label.
  const std::string in = "\x18\x00"s + fqString("IN") + "\x0A\x00"s + u32(2) + t + fqString("id") +
                         fqLong(database_.ids().lop) + t + fqString("label") + fqString("software");
  const std::string out = "\x18\x00"s + fqString("OUT") + "\x0A\x00"s + u32(2) + t + fqString("id") +
                          fqLong(database_.ids().marko) + t + fqString("label") + fqString("person");
  // Searching for both parts joined together also fixes their order: IN directly before OUT.
  EXPECT_NE(edge.result.find(in + out), std::string::npos) << testing::PrintToString(edge.result);

  const Response tokens = sendOne(eval(4, "g.V().has('name', 'vadas').valueMap(true)"));
  const std::string tokenHead = "\x09\x00"s + u32(1) + "\x0A\x00"s + u32(4) + t + fqString("id");
  EXPECT_EQ(tokens.result.substr(0, tokenHead.size()), tokenHead);

  // A map of the script's own keys: Strings, "IN" and "id" included.
  const Response plain = sendOne(eval(5, "g.inject(['IN': ['id': 1]])"));
  EXPECT_EQ(plain.result, "\x09\x00"s + u32(1) + "\x0A\x00"s + u32(1) + fqString("IN") + "\x0A\x00"s + u32(1) +
                              fqString("id") + "\x01\x00"s + u32(1));
}

// An edge carries its stored properties as Properties and both end labels.
TEST_F(GremlinWebSocket, EdgesAsStored) {
  const Response answer = sendOne(eval(2, "g.V().has('name', 'marko').outE('knows').has('weight', 0.5)"));
  ASSERT_EQ(answer.status, 200);
  const auto& ids = database_.ids();
  // The incoming vertex precedes the outgoing one, as GraphBinary orders an edge, then comes a
  // null parent. The head stops after the property List's type code and flag, so the item count
  // starts exactly at head.size().
  const std::string head = "\x09\x00"s + u32(1) + "\x0D\x00"s + fqLong(ids.markoKnowsVadas) + bare("knows") +
                           fqLong(ids.vadas) + bare("person") + fqLong(ids.marko) + bare("person") + kNullResult +
                           "\x09\x00"s;
  ASSERT_EQ(answer.result.substr(0, head.size()), head);
  // Layout A: the record's weight and timestamp, once each.
  EXPECT_EQ(loadBig<std::uint32_t>(answer.result.data() + head.size()), 2u);
  // 0x0F is a Property and 0x07 a Double. The double 0.5 begins with the bytes 3F E0, which is
  // enough to tell the stored weight.
  EXPECT_NE(answer.result.find("\x0F\x00"s + bare("weight") + "\x07\x00\x3F\xE0"s), std::string::npos);
  // 0x12 is the type code of a VertexProperty, which an edge must not carry.
  EXPECT_EQ(answer.result.find("\x12\x00"s), std::string::npos);
}

// --- OSTR frames inside WebSocket messages ------------------------------------

std::string ostrFrame(std::uint8_t type, std::string_view database, std::string_view body) {
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. The cast lets tests send types that a client has no business
  // sending.
  EXPECT_TRUE(appendOstrFrame(out, static_cast<OstrMessageType>(type), idOf(5), database, body));
  return out;
}

// Frame types in the order they were written, read from the payloads of
// the WebSocket messages taken as one stream.
std::vector<std::pair<int, std::string>> ostrFrames(const std::string& output) {
  std::string stream;
  // Joining the payloads first makes the parse independent of how frames are spread over WebSocket
  // messages.
  for (const std::string& payload : messages(output)) stream += payload;
  std::vector<std::pair<int, std::string>> frames;
  std::string_view rest = stream;
  while (!rest.empty()) {
    auto frame = peekOstrFrame(rest);
    // Stops on a malformed frame as well as on an incomplete one; neither gives a length by which
    // rest could advance.
    if (!frame || !*frame) {
      ADD_FAILURE() << "not a frame";
      break;
    }
    frames.emplace_back((*frame)->header.type, std::string((*frame)->partTwo));
    rest.remove_prefix((*frame)->header.frameLength());
  }
  return frames;
}

// Type 0 is a query and 10 a hello. Success is answered with frames 5 and 6, failure with a single
// 9 whose text names the error.
TEST_F(GremlinWebSocket, OstrQueryAndHello) {
  send(ostrFrame(0, "", "g.V().count()"));
  auto frames = ostrFrames(raw_);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 5);
  EXPECT_EQ(frames[1].first, 6);

  send(ostrFrame(0, "", "g.V("));
  frames = ostrFrames(raw_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 9);
  EXPECT_NE(frames[0].second.find("UnexpectedToken"), std::string::npos);

  requireAuthentication();
  // An OSTR frame is refused in OSTR, never held behind a Gremlin challenge.
  send(ostrFrame(0, "", "g.V().count()"));
  frames = ostrFrames(raw_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 9);
  EXPECT_NE(frames[0].second.find("Unauthorized"), std::string::npos);
  send(ostrFrame(10, "", "\0reader\0pw"s));
  frames = ostrFrames(raw_);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 5);
  EXPECT_EQ(frames[1].first, 6);
  EXPECT_EQ(session_.capabilities, kReader);
  EXPECT_FALSE(session_.parkedMessage);

  // A refused hello ends the login it found.
  for (const std::string& body : {"reader\0pw"s, "\0readerpw"s, "\0reader\0bad"s}) {
    // Each pass logs in again first, so that there is a login for the refused hello to end.
    send(ostrFrame(10, "", "\0reader\0pw"s));
    ASSERT_EQ(session_.capabilities, kReader);
    send(ostrFrame(10, "modern", body));
    frames = ostrFrames(raw_);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 9);
    EXPECT_NE(frames[0].second.find("Unauthorized"), std::string::npos);
    EXPECT_EQ(session_.capabilities, 0u);
    EXPECT_FALSE(session_.login);
  }

  // The database of a hello comes from the client: it must be a name.
  const Response outside = sendOne(ostrFrame(10, "../modern", "\0reader\0pw"s));
  EXPECT_EQ(outside.status, 500);
  EXPECT_EQ(outside.message, "InvalidDatabaseName");
}

TEST_F(GremlinWebSocket, ScriptsPastTheSizeCapAreRefused) {
  // "g.V().count()" has 13 characters, so the padding brings the script to exactly
  // kOstrMaxScriptBytes. Trailing spaces do not change what it evaluates to, and one more puts it
  // past the cap.
  const std::string atCap = "g.V().count()" + std::string(kOstrMaxScriptBytes - 13, ' ');
  const std::string pastCap = atCap + " ";
  struct Case {
    const std::string* script;
    bool refused;
  };
  const Case cases[] = {{&atCap, false}, {&pastCap, true}};
  for (const Case& c : cases) {
    const Response answer = sendOne(eval(3, *c.script));
    // Comparing two booleans checks both directions: the script at the cap must not get this
    // error, and the longer one must.
    EXPECT_EQ(answer.message == "PayloadTooLarge", c.refused) << c.script->size() << ": " << answer.message;
    EXPECT_EQ(answer.status == 200, !c.refused) << c.script->size();

    // The same limit has to hold when the script arrives in an OSTR frame.
    send(ostrFrame(0, "", *c.script));
    const auto frames = ostrFrames(raw_);
    ASSERT_FALSE(frames.empty()) << c.script->size();
    EXPECT_EQ(frames.front().first == 9 && frames.front().second.find("PayloadTooLarge") != std::string::npos,
              c.refused)
        << c.script->size();
  }
}

TEST_F(GremlinWebSocket, OstrRightsAndOddFrames) {
  // The login is made with a GraphBinary request, yet its rights apply to the OSTR frames that
  // follow, since both use the one session.
  login("reader");
  struct Case {
    std::string_view name;
    std::string message;
    std::string_view error;
  };
  const Case cases[] = {
      {"write without the write bit", ostrFrame(0, "", "g.addV('x')"), "Unauthorized"},
      {"administration without the administer bit", ostrFrame(8, "", "list_databases"), "Unauthorized"},
      // Not served inside WebSocket messages: refused by name, nothing done.
      {"remote shutdown", ostrFrame(4, "", ""), "OperationUnsupported"},
      {"flush privileges", ostrFrame(11, "", ""), "OperationUnsupported"},
      {"a server's end frame", ostrFrame(6, "", ""), "UnknownMessageType"},
  };
  for (const Case& test : cases) {
    send(test.message);
    auto frames = ostrFrames(raw_);
    ASSERT_EQ(frames.size(), 1u) << test.name;
    EXPECT_EQ(frames[0].first, 9) << test.name;
    EXPECT_NE(frames[0].second.find(test.error), std::string::npos) << test.name;
  }
  // The refused frames have left the switch as login() set it.
  EXPECT_TRUE(authRequired_.load());

  // A header announcing more than the message holds.
  std::string cut = ostrFrame(0, "", "g.V().count()");
  // With two bytes gone the frame is shorter than its header says. No complete OSTR frame can be
  // read, and the refusal comes as a GraphBinary response.
  cut.resize(cut.size() - 2);
  const Response answer = sendOne(cut);
  EXPECT_EQ(answer.status, 499);
  EXPECT_EQ(answer.message, "EndOfStream");
}

// The Gremlin Server status codes drivers branch on.
TEST(GremlinStatus, Codes) {
  struct Case {
    Error error;
    std::int32_t request;     // a request that failed
    std::int32_t evaluation;  // a script or traversal that failed
  };
  // The same error can need two codes, depending on where it arose: UnexpectedToken is 500 for a
  // request but 597 for a script. A timeout is 598 in both places, and memory, shutdown and
  // storage errors stay 500, since the script did not cause them.
  const Case cases[] = {
      {Error::EndOfStream, 499, 597},
      {Error::MalformedRequest, 499, 597},
      {Error::NoGremlinHeader, 499, 597},
      {Error::UnsupportedType, 499, 597},
      {Error::TraversalTimeout, 598, 598},
      {Error::UnsupportedInstruction, 599, 597},
      {Error::GremlinFail, 500, 597},
      {Error::UnexpectedToken, 500, 597},
      {Error::UnrecognizedGremlinStep, 500, 597},
      {Error::OutOfMemory, 500, 500},
      {Error::ShuttingDown, 500, 500},
      {Error::LmdbGetFailed, 500, 500},
      {Error::CorruptEdge, 500, 500},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(gremlinErrorStatus(test.error), test.request) << errorName(test.error);
    EXPECT_EQ(gremlinEvaluationStatus(test.error), test.evaluation) << errorName(test.error);
  }
}

TEST(GremlinRights, AuthorizeGremlinOp) {
  struct Case {
    std::uint32_t mask;
    AuthState state;
    std::string_view op;
    std::optional<std::string_view> script;
    bool allowed;
  };
  // Rights are separate bits, not levels: 0x8 allows close but not a read, and 0x5 allows a drop
  // that 0x3 does not. A challenged session is refused eval even with mask 0x7. Bytecode passes no
  // script, so this answer cannot depend on its steps; CapabilityBits covers those.
  const Case cases[] = {
      {0, AuthState::fresh, "authentication", std::nullopt, true},
      {0x7, AuthState::challenged, "eval", "g.V()", false},
      {0, AuthState::authenticated, "close", std::nullopt, false},
      {0x8, AuthState::authenticated, "close", std::nullopt, true},
      {0x8, AuthState::authenticated, "eval", "g.V()", false},
      {0x1, AuthState::authenticated, "bytecode", std::nullopt, true},
      {0x1, AuthState::authenticated, "eval", "g.addE('x')", false},
      {0x3, AuthState::authenticated, "eval", "g.addE('x')", true},
      {0x3, AuthState::authenticated, "eval", "g.V().drop()", false},
      {0x5, AuthState::authenticated, "eval", "g.V().drop()", true},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(authorizeGremlinOp(test.mask, test.state, test.op, test.script), test.allowed)
        << test.mask << " " << test.op << " " << test.script.value_or("");
  }
}

TEST(GremlinRights, Base64) {
  // Eight bytes on purpose: the twelve characters of the last row decode to nine, one more than
  // fits.
  std::array<std::uint8_t, 8> out{};
  struct Case {
    std::string_view text;
    std::string decoded;  // "" with an error
    Error error;
  };
  // The rows with errors fix which one is reported: a bad character is named even when padding
  // follows it, while padding in the middle or a length that is no multiple of four is
  // InvalidPadding.
  const Case cases[] = {
      {"AGE=", "\0a"s, Error::None},
      {"YWJj", "abc", Error::None},
      {"YQ==", "a", Error::None},
      {"Y!==", "", Error::InvalidCharacter},
      {"Y===", "", Error::InvalidPadding},
      {"YQ==YWJj", "", Error::InvalidPadding},
      {"YWJ", "", Error::InvalidPadding},
      {"YWJjYWJjYWJj", "", Error::BufferTooSmall},
  };
  for (const Case& test : cases) {
    auto length = decodeBase64(test.text, out);
    if (test.error != Error::None) {
      ASSERT_FALSE(length) << test.text;
      EXPECT_EQ(length.error(), test.error) << test.text;
      continue;
    }
    ASSERT_TRUE(length) << test.text;
    // The buffer is reused without clearing, so just the first *length bytes belong to this row.
    // Building the string from a length also keeps the NUL in "\0a".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), *length), test.decoded);
  }
}

}  // namespace
}  // namespace ostrel

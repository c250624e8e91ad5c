// Requests whose strings escape a lone surrogate ("\ud800" unpaired): legal
// JSON text that holds no character. Answered over HTTP by their id, as
// invalid params naming the member, and nothing runs.

#include "engine/assistant/lone_surrogates.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

TEST(LoneSurrogatesTest, FindsUnpairedEscapesAndWhereTheyStand) {
  struct Case {
    std::string_view text;
    std::vector<std::size_t> escapes;
    std::string_view path;  // of the first escape
    bool inMemberName = false;
  };
  const Case kCases[] = {
      {R"({"a":"x\ud800"})", {7}, "a"},
      {R"({"a":"\uDC00y"})", {6}, "a"},
      // A pair is a character; an escaped backslash before "u" is no escape.
      {R"({"a":"\ud83d\ude00","b":"\\ud800"})", {}, ""},
      {R"({"a":"\ud83d\ud83d\ude00"})", {6}, "a"},
      {R"({"a":"\ud800\n"})", {6}, "a"},
      // A high surrogate before an escape of no low one is alone.
      {R"({"a":"\ud800\u0041"})", {6}, "a"},
      {R"({"a":"\uD800\uD800\uDC00"})", {6}, "a"},
      // Arrays in arrays, and names written with escapes, as spelled.
      {R"({"a":[[1],[2,"\udc00"]]})", {14}, "a[1][1]"},
      {R"({"q\"u\\o":{"k":["x","\ud800"]}})", {22}, R"(q\"u\\o.k[1])"},
      {R"({"p":{"l":[1,{"n":"\udbff"}]}})", {19}, "p.l[1].n"},
      {R"({"p":{"\ud800":1}})", {7}, "p", true},
      {R"(["a","\ud800"])", {6}, "[1]"},
      {R"("\ud800")", {1}, ""},
      {R"({"a":"\ud800","b":"\udfff"})", {6, 19}, "a"},
  };
  for (const Case& c : kCases) {
    const auto escapes = findLoneSurrogateEscapes(c.text);
    EXPECT_EQ(escapes, c.escapes) << c.text;
    if (escapes.empty()) continue;
    const std::string replaced = replaceLoneSurrogateEscapes(c.text, escapes);
    EXPECT_EQ(replaced.size(), c.text.size()) << c.text;
    EXPECT_EQ(replaced.substr(escapes[0], 6), "\\ufffd") << c.text;
    const auto place = jsonPlaceOf(replaced, escapes[0]);
    ASSERT_TRUE(place.has_value()) << c.text;
    EXPECT_EQ(place->path, c.path) << c.text;
    EXPECT_EQ(place->inMemberName, c.inMemberName) << c.text;
  }
}

using LoneSurrogatesHttpTest = test::ToolCallTest;

TEST_F(LoneSurrogatesHttpTest, AnsweredByIdAsInvalidParamsNamingTheMember) {
  auto post = [&](std::string_view body) {
    auto client = test::RawClient::tcp(port_);
    client.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            port_, kToken, body.size(), body));
    const std::string reply = client.readToEnd();
    const std::size_t start = reply.find("\r\n\r\n");
    return std::pair(reply.substr(0, reply.find("\r\n")), start == std::string::npos ? "" : reply.substr(start + 4));
  };
  struct Case {
    std::string_view body;
    std::string_view status;
    std::string_view reply;
  };
  const Case kCases[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"memory_save","arguments":{"name":"x\ud800","type":"T"}}})",
       "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: \"params.arguments.name\" holds a lone surrogate (\\ud800), which is no character"}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"memory_save_batch","arguments":{"entities":[{"name":"a","type":"T"},{"name":"b","type":"T","body":"\uDC00"}]}}})",
       "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32602,"message":"Invalid params: \"params.arguments.entities[1].body\" holds a lone surrogate (\\uDC00), which is no character"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"memory_save","arguments":{"name":"y","type":"T","\ud800":1}}})",
       "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: the name of a member of \"params.arguments\" holds a lone surrogate (\\ud800), which is no character"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping\ud800"})", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request: \"method\" holds a lone surrogate (\\ud800), which is no character"}})"},
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: \"id\" holds a lone surrogate (\\ud800), which is no character"}})"},
      {R"({"\ud800":1,"jsonrpc":"2.0","id":10,"method":"ping"})", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"message":"Invalid Request: the name of a member of the request holds a lone surrogate (\\ud800), which is no character"}})"},
      // The path is written into the reply as JSON, quotes and backslashes
      // of the names on it escaped.
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"memory_save","arguments":{"name":"w","type":"T","q\"u\\o":["\udfff"]}}})",
       "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Invalid params: \"params.arguments.q\\\"u\\\\o[0]\" holds a lone surrogate (\\udfff), which is no character"}})"},
      // A notification gets no answer; it runs nothing either.
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"memory_save","arguments":{"name":"z\ud800","type":"T"}}})",
       "HTTP/1.1 202 Accepted", ""},
      // A pair is a character and is saved; text that is not JSON stays a
      // parse error.
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"memory_save","arguments":{"name":"ship \ud83d\udea2","type":"T"}}})",
       "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"{\"message\": \"Entity saved.\"}"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping","x":"\ud800)", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  for (const Case& c : kCases) {
    const auto [status, reply] = post(c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(reply, c.reply) << c.body;
  }
  // Only the whole pair was saved.
  auto [listed, listError] = call("memory_list", Json::object());
  EXPECT_FALSE(listError);
  ASSERT_EQ(listed["results"].size(), 1u) << jsonText(listed);
  EXPECT_EQ(listed["results"][0]["name"], "ship \xF0\x9F\x9A\xA2");
}

}  // namespace
}  // namespace ostrel

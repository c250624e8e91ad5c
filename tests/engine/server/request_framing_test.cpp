/*
 * Checks how a server turns the raw bytes of a connection into requests, from the guess at the
 * protocol to WebSocket frames. The framing functions take a view of the bytes that have arrived
 * and answer with a status and the number of bytes used, so they can be called again with more
 * input or with what is left. WebSocketReader differs in that it keeps the fragments of an open
 * message between calls, so one reader must see the frames of one stream in order. The handshake
 * tests parse a head into its headers first and then ask whether it is refused. Client frames are
 * built here byte by byte, so the reader is checked against the wire format.
 */
#include "engine/server/request_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/server/ostr_frame.h"

namespace ostrel {
namespace {

using Status = FramedRequest::Status;

// Three bytes stay unknown even when they begin a known word, since "OST" may still become "OSTR".
// Letter case counts: "GET " is HTTP, while "get " falls through to the line protocol like other
// text.
TEST(RequestFraming, FirstFourBytesChooseTheProtocol) {
  struct Case { std::string_view bytes; ConnectionKind kind; };
  constexpr Case kCases[] = {
      {"OST", ConnectionKind::unknown}, {"OSTR", ConnectionKind::ostr}, {"GREM", ConnectionKind::grem},
      {"GET /", ConnectionKind::http},  {"{\"op", ConnectionKind::line}, {"get ", ConnectionKind::line},
  };
  for (const Case& c : kCases) EXPECT_EQ(sniffConnectionKind(c.bytes), c.kind) << c.bytes;
}

// A request ends at the newline, which is counted in consumed but left out of the request: in
// "abc\r\nnext" the newline is the fifth byte, so consumed is 5 and the request has 4 bytes.
TEST(RequestFraming, LinesAndBlankLines) {
  EXPECT_EQ(frameLineRequest("abc").status, Status::incomplete);
  FramedRequest blank = frameLineRequest("\nabc\r\n");
  EXPECT_EQ(blank.status, Status::skip);
  // Only the newline itself is used up, so the caller finds "abc\r\n" at the front on its next
  // call.
  EXPECT_EQ(blank.consumed, 1u);
  FramedRequest line = frameLineRequest("abc\r\nnext");
  EXPECT_EQ(line.status, Status::request);
  EXPECT_EQ(line.request, "abc\r");  // the carriage return stays
  EXPECT_EQ(line.consumed, 5u);
}

// A request line needs an uppercase method, a target and an HTTP/1.x version, and may still carry
// the carriage return that line framing leaves on it. "POST HTTP/1.1" fails because it has no
// target.
TEST(RequestFraming, HttpRequestLines) {
  struct Case { std::string_view line; bool http; };
  constexpr Case kCases[] = {
      {"POST / HTTP/1.1\r", true},      {"PUT /x?y HTTP/1.0", true},  {"OPTIONS * HTTP/1.1", true},
      {"{\"op\":\"ls\"}", false},       {"post / HTTP/1.1", false},   {"POST HTTP/1.1", false},
      {"POST / HTTP/2", false},         {"", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(looksLikeHttpRequestLine(c.line), c.http) << c.line;
}

TEST(RequestFraming, OstrFramesWaitForTheWholeFrameAndCheckTheHeader) {
  std::string frame;
  ASSERT_TRUE(appendOstrFrame(frame, OstrMessageType::query, RequestId{}, "db", "g.V()"));
  // Every proper prefix is tried, from no bytes at all to all but the last one, so a cut inside
  // the header is covered as well as one inside the body.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    EXPECT_EQ(frameOstrRequest(std::string_view(frame).substr(0, cut)).status, Status::incomplete) << cut;
  }
  // The start of a second frame follows the first. It must appear neither in request nor in
  // consumed, or the next call would begin in the middle of that frame.
  const std::string twoFrames = frame + "OSTR";
  FramedRequest whole = frameOstrRequest(twoFrames);
  EXPECT_EQ(whole.status, Status::request);
  EXPECT_EQ(whole.request, frame);
  EXPECT_EQ(whole.consumed, frame.size());

  // The length stays the same and the rest of the frame is intact, so the first four bytes alone
  // cause the close.
  std::string badMagic = "GREM" + frame.substr(4);
  EXPECT_EQ(frameOstrRequest(badMagic).status, Status::close);
  // The buffer holds a header and no body. One byte over the limit must therefore be refused from
  // the declared length, before any of the body is waited for; exactly the limit is allowed and
  // merely incomplete.
  std::string huge(kOstrHeaderBytes, '\0');
  writeOstrHeader(huge.data(), 0, RequestId{}, 0, kOstrMaxPartTwoBytes + 1);
  EXPECT_EQ(frameOstrRequest(huge).status, Status::close);
  writeOstrHeader(huge.data(), 0, RequestId{}, 0, kOstrMaxPartTwoBytes);
  EXPECT_EQ(frameOstrRequest(huge).status, Status::incomplete);
}

// The request stops before the last line's own line break, so four bytes, "\r\n\r\n", are consumed
// beyond it: here 23 bytes of head give 27 consumed, and "rest" is left for the next reader.
TEST(RequestFraming, HttpHeadEndsAtTheBlankLine) {
  EXPECT_EQ(frameHttpHead("GET / HTTP/1.1\r\nHost: x\r\n").status, Status::incomplete);
  FramedRequest head = frameHttpHead("GET / HTTP/1.1\r\nHost: x\r\n\r\nrest");
  EXPECT_EQ(head.status, Status::request);
  EXPECT_EQ(head.request, "GET / HTTP/1.1\r\nHost: x");
  EXPECT_EQ(head.consumed, head.request.size() + 4);
  // Without a blank line the head would stay incomplete however much arrived, so the limit is what
  // ends the wait.
  EXPECT_EQ(frameHttpHead(std::string(kHttpHeadLimit + 1, 'a')).status, Status::close);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

using Kind = WebSocketEvent::Kind;

// A masked client frame.
std::string clientFrame(std::uint8_t first, std::string_view payload, bool masked = true) {
  static constexpr char kMask[4] = {0x0F, 0x70, 0x11, 0x42};
  // The first byte joins the final-frame bit 0x80 with the opcode: 0x82 is a whole binary message,
  // 0x02 its first fragment, 0x00 a middle one and 0x80 the last.
  std::string frame(1, static_cast<char>(first));
  // The top bit of the second byte says that a mask follows; the other seven bits hold the length
  // or one of the markers 126 and 127.
  const int maskBit = masked ? 0x80 : 0;
  // The shortest length form that fits is used. With the mask bit set, 3 bytes give 0x83, 300
  // bytes give 0xFE 0x01 0x2C, and 70000 bytes give 0xFF and eight bytes ending in 01 11 70.
  if (payload.size() <= 125) {
    frame.push_back(static_cast<char>(maskBit | static_cast<int>(payload.size())));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    // The cast sets the width that is written. After the marker 126 the format has exactly two
    // length bytes, after 127 exactly eight.
    appendBig(frame, static_cast<std::uint16_t>(payload.size()));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    appendBig(frame, static_cast<std::uint64_t>(payload.size()));
  }
  if (masked) frame.append(kMask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The mask repeats every four bytes, so payload byte 5 uses mask byte 1. Applying the same XOR
    // again gives the payload back.
    frame.push_back(masked ? static_cast<char>(payload[i] ^ kMask[i & 3]) : payload[i]);
  }
  return frame;
}

// The key and its accept value are the sample pair of RFC 6455, so the result is held against a
// value from outside this code.
TEST(WebSocketHandshake, AcceptValueOfTheKey) {
  EXPECT_EQ(webSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(webSocketUpgradeReply("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketHandshake, HeadersInAnyLetterCaseTrimmed) {
  // An absent header and an empty one are kept apart: "Origin:" gives an empty string, no Origin
  // line gives no value.
  struct Case { std::string_view head; std::optional<std::string_view> key, origin, host; };
  const Case kCases[] = {
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key: abc==", "abc==", {}, {}},
      {"GET / HTTP/1.1\r\n\tsec-websocket-key:\t abc== \r\nHOST: localhost:1", "abc==", {}, "localhost:1"},
      {"GET / HTTP/1.1\r\nSEC-WEBSOCKET-KEY:x\r\norigin: http://a.example", "x", "http://a.example", {}},
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key : x", {}, {}, {}},      // no blank before the colon
      {"GET / HTTP/1.1\r\nSec-WebSocket-Key-2: x", {}, {}, {}},     // another header
      {"GET / HTTP/1.1\r\nX-Sec-WebSocket-Key: x", {}, {}, {}},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nOrigin:", {}, "", "a"},  // the first Host counts
  };
  for (const Case& c : kCases) {
    UpgradeHead head = parseUpgradeHead(c.head);
    EXPECT_EQ(head.key, c.key) << c.head;
    EXPECT_EQ(head.origin, c.origin) << c.head;
    EXPECT_EQ(head.host, c.host) << c.head;
  }
}

// Heads that are no WebSocket opening handshake of version 13 are refused
// with 400 or 426 and a body that says why.
TEST(WebSocketHandshake, HeadsThatAreRefused) {
  // An empty statusLine marks a head that must be accepted.
  struct Case { std::string head; std::string_view statusLine; };
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // This piece alone has no line break at its end, so it goes last: a head reaches the parser
  // without its closing blank line, as frameHttpHead cuts it.
  const std::string version = "Sec-WebSocket-Version: 13";
  const std::string good = "GET /gremlin HTTP/1.1\r\n" + upgrade + key;
  // The prefix runs past the status line, so these cases also check that the reply names the
  // version the server speaks.
  const std::string upgrade426 = "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n";
  const std::string bad400 = "HTTP/1.1 400 Bad Request\r\n";
  // Most refused heads differ from a good one in a single point. The version value is compared as
  // a whole, so "13, 8" is refused, and the key must be well-formed base64 of 16 bytes, which is
  // 22 characters and "==".
  const Case kCases[] = {
      {good + version, ""},
      {good + "sec-websocket-version:  13 ", ""},
      {"GET / HTTP/1.2\r\n" + upgrade + key + version, ""},
      // The upgrade's headers in any letter case, the token among others.
      {"GET / HTTP/1.1\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n" + key + version, ""},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key +
           version,
       ""},
      {"GET /x HTTP/1.1\r\nHost: h", bad400},
      {"GET /x HTTP/1.1\r\n" + upgrade + version, bad400},  // no key
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n" + key + version, bad400},
      {"GET / HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + key + version, bad400},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n" + key + version, bad400},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + key + version, bad400},
      {"GET / HTTP/1.1\r\nUpgrade: websockets\r\nConnection: Upgraded\r\n" + key + version, bad400},
      {good, upgrade426},
      {good + "Sec-WebSocket-Version: 8", upgrade426},
      {good + "Sec-WebSocket-Version: 13, 8", upgrade426},
      {good + "Sec-WebSocket-Version: ", upgrade426},
      {"GET / HTTP/1.0\r\n" + upgrade + key + version, bad400},
      {"GET / HTTP/2.0\r\n" + upgrade + key + version, bad400},
      {"GET /\r\n" + upgrade + key + version, bad400},
      {"GET  HTTP/1.1\r\n" + upgrade + key + version, bad400},
      {"GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: YWJj\r\n" + version, bad400},  // 3 bytes
      {"GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n" + version, bad400},
      {"GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ$=\r\n" + version, bad400},
      {"GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQdGhl\r\n" + version, bad400},
  };
  for (const Case& c : kCases) {
    const auto refusal = upgradeHeadRefusal(parseUpgradeHead(c.head));
    if (c.statusLine.empty()) {
      EXPECT_FALSE(refusal) << c.head;
      continue;
    }
    // The refusal is dereferenced below, so the test has to stop here if there is none.
    ASSERT_TRUE(refusal) << c.head;
    EXPECT_TRUE(refusal->reply.starts_with(c.statusLine)) << refusal->reply;
    EXPECT_TRUE(refusal->reply.ends_with("\r\n\r\n" + std::string(refusal->reason) + "\n")) << refusal->reply;
    EXPECT_NE(refusal->reply.find("Connection: close\r\n"), std::string::npos);
  }
}

// The whole host must match, not its beginning, so "127.0.0.1.evil.example" is no loopback host. A
// colon must be followed by a port of digits only; none at all or six of them are refused. An IPv6
// address needs both brackets.
TEST(WebSocketHandshake, LoopbackHosts) {
  struct Case { std::string_view host; bool loopback; };
  constexpr Case kCases[] = {
      {"127.0.0.1", true},        {"127.0.0.1:8182", true},    {"localhost", true},
      {"LocalHost:80", true},     {"[::1]", true},             {"[::1]:8182", true},
      {"", false},                {"evil.example", false},     {"127.0.0.1.evil.example", false},
      {"localhost.evil:80", false}, {"127.0.0.1:", false},     {"127.0.0.1:80x", false},
      {"[::1", false},            {"[::2]:1", false},          {"127.0.0.1:123456", false},
      {"10.0.0.1", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(WebSocketFrames, EventsOfAStream) {
  // The payload given for a fragment or a pong is not compared, and closeCode counts only for a
  // fail.
  struct Step { Kind kind; std::string payload; std::uint16_t closeCode = 0; };
  struct Case { std::string name; std::string stream; std::vector<Step> steps; };
  // More than 65535 bytes, so that clientFrame has to use the 64-bit length.
  const std::string big(70000, 'b');
  // Control frames may come between fragments but may not be fragmented or exceed 125 bytes. Text
  // is judged as a whole message: a character split over two fragments is fine, and one left
  // unfinished fails only at the last fragment. An unmasked frame fails with close code 0.
  const Case kCases[] = {
      {"binary", clientFrame(0x82, "abc"), {{Kind::message, "abc"}}},
      {"text", clientFrame(0x81, ""), {{Kind::message, ""}}},
      {"16-bit length", clientFrame(0x82, std::string(300, 'x')), {{Kind::message, std::string(300, 'x')}}},
      {"64-bit length", clientFrame(0x82, big), {{Kind::message, big}}},
      {"fragments with a ping between",
       clientFrame(0x02, "ab") + clientFrame(0x89, "p") + clientFrame(0x00, "cd") + clientFrame(0x80, "e"),
       {{Kind::fragment, ""}, {Kind::ping, "p"}, {Kind::fragment, ""}, {Kind::message, "abcde"}}},
      {"ping, pong, close", clientFrame(0x89, "hi") + clientFrame(0x8A, "") + clientFrame(0x88, "\x03\xe8"),
       {{Kind::ping, "hi"}, {Kind::pong, ""}, {Kind::close, "\x03\xe8"}}},
      {"unmasked", clientFrame(0x82, "abc", false), {{Kind::fail, "", 0}}},
      {"reserved bit 1", clientFrame(0xC2, "a"), {{Kind::fail, "", kCloseProtocolError}}},
      {"reserved bit 3", clientFrame(0x92, "a"), {{Kind::fail, "", kCloseProtocolError}}},
      {"reserved opcode 3", clientFrame(0x83, "a"), {{Kind::fail, "", kCloseProtocolError}}},
      {"reserved opcode 11", clientFrame(0x8B, "a"), {{Kind::fail, "", kCloseProtocolError}}},
      {"continuation first", clientFrame(0x80, "a"), {{Kind::fail, "", kCloseProtocolError}}},
      {"ping of 125 bytes", clientFrame(0x89, std::string(125, 'p')), {{Kind::ping, std::string(125, 'p')}}},
      {"ping of 126 bytes", clientFrame(0x89, std::string(126, 'p')), {{Kind::fail, "", kCloseProtocolError}}},
      {"pong of 64 KiB", clientFrame(0x8A, std::string(65536, 'p')), {{Kind::fail, "", kCloseProtocolError}}},
      {"fragmented ping", clientFrame(0x09, "p"), {{Kind::fail, "", kCloseProtocolError}}},
      {"fragmented close", clientFrame(0x08, ""), {{Kind::fail, "", kCloseProtocolError}}},
      {"new message inside one", clientFrame(0x02, "a") + clientFrame(0x82, "b"),
       {{Kind::fragment, ""}, {Kind::fail, "", kCloseProtocolError}}},
      {"text in UTF-8", clientFrame(0x81, "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"),
       {{Kind::message, "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"}}},
      {"text not in UTF-8", clientFrame(0x81, "g\xff"), {{Kind::fail, "", kCloseInvalidPayload}}},
      {"text with a surrogate", clientFrame(0x81, "\xed\xa0\x80"), {{Kind::fail, "", kCloseInvalidPayload}}},
      {"text fragments that end cut", clientFrame(0x01, "\xe2\x82") + clientFrame(0x80, ""),
       {{Kind::fragment, ""}, {Kind::fail, "", kCloseInvalidPayload}}},
      {"text fragments split inside a character", clientFrame(0x01, "\xe2\x82") + clientFrame(0x80, "\xac"),
       {{Kind::fragment, ""}, {Kind::message, "\xe2\x82\xac"}}},
      {"binary not in UTF-8", clientFrame(0x82, "g\xff"), {{Kind::message, "g\xff"}}},
  };
  for (const Case& c : kCases) {
    // Each stream gets its own reader, since an unfinished message left in it would change how the
    // next stream's first frame is judged.
    WebSocketReader reader;
    std::string_view rest = c.stream;
    for (const Step& step : c.steps) {
      WebSocketEvent event = reader.next(rest);
      ASSERT_EQ(event.kind, step.kind) << c.name;
      if (step.kind == Kind::fail) {
        EXPECT_EQ(event.closeCode, step.closeCode) << c.name;
        break;
      }
      // In the stream with a ping between fragments, payload() must give "p" while "ab" is already
      // held back, and the later message must still come out as "abcde".
      if (step.kind != Kind::fragment && step.kind != Kind::pong) {
        EXPECT_EQ(reader.payload(), step.payload) << c.name;
      }
      // The consumed count is what moves the view on; with zero the same frame would be read again
      // as the next step.
      ASSERT_GT(event.consumed, 0u);
      rest.remove_prefix(event.consumed);
    }
    if (c.steps.back().kind != Kind::fail) {
      EXPECT_TRUE(rest.empty()) << c.name;
    }
  }
}

TEST(WebSocketFrames, WaitForTheWholeFrame) {
  const std::string frame = clientFrame(0x82, std::string(300, 'x'));
  // The frame has 308 bytes: 2 of header, 2 of length, 4 of mask and 300 of payload. The cuts fall
  // in each of these parts, with a new reader every time so that no earlier call can help.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    WebSocketReader reader;
    EXPECT_EQ(reader.next(std::string_view(frame).substr(0, cut)).kind, Kind::incomplete) << cut;
  }
}

TEST(WebSocketFrames, LengthLimits) {
  // A final binary frame, masked, with the marker 127, so eight length bytes follow. No payload is
  // added: the declared length alone must decide.
  std::string header("\x82\xff", 2);
  appendBig(header, static_cast<std::uint64_t>(kWebSocketMessageLimit + 1));
  header.append("mask");
  WebSocketReader reader;
  WebSocketEvent event = reader.next(header);
  EXPECT_EQ(event.kind, Kind::fail);
  EXPECT_EQ(event.closeCode, 0);  // closed without a reply

  std::string exact("\x82\xff", 2);
  appendBig(exact, static_cast<std::uint64_t>(kWebSocketMessageLimit));
  // The limit itself is allowed, so the reader waits for the rest. It is the reader that has just
  // failed, so this also relies on the refused header leaving nothing behind that spoils the next
  // call.
  EXPECT_EQ(reader.next(exact).kind, Kind::incomplete);

  // Fragments that together pass the limit.
  std::string first("\x02\xff", 2);
  appendBig(first, static_cast<std::uint64_t>(kWebSocketMessageLimit));
  first.append("mask");
  // The fragment is complete and fills the limit exactly. The zero bytes unmask to "maskmask...",
  // which does not matter in a binary message.
  first.append(kWebSocketMessageLimit, '\0');
  WebSocketReader fragments;
  event = fragments.next(first);
  ASSERT_EQ(event.kind, Kind::fragment);
  // One more byte takes the sum over the limit although this frame is tiny. Unlike the single
  // oversized frame above, this failure carries a close code.
  event = fragments.next(clientFrame(0x80, "x"));
  EXPECT_EQ(event.kind, Kind::fail);
  EXPECT_EQ(event.closeCode, kCloseMessageTooBig);
}

// Frames from the server are unmasked, so the second byte is the plain length. The close code
// follows in big-endian order: 1002 is 03 EA.
TEST(WebSocketFrames, ServerControlFrames) {
  std::string out;
  appendWebSocketCloseFrame(out, kCloseProtocolError);
  EXPECT_EQ(out, std::string("\x88\x02\x03\xea", 4));
  out.clear();
  appendWebSocketCloseFrame(out, 0);
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // Code 0 means a close frame without a body.
  EXPECT_EQ(out, std::string("\x88\x00", 2));
  out.clear();
  appendWebSocketPong(out, std::string(200, 'p'));
  // A control frame carries at most 125 bytes, 0x7D, so the 200 bytes given are cut to that.
  EXPECT_EQ(out, std::string("\x8a\x7d", 2) + std::string(125, 'p'));
}

}  // namespace
}  // namespace ostrel

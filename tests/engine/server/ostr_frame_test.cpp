/*
 * Pins down the bytes of OSTR frames and how reply writers and sinks put them on a connection.
 * Expected bytes, written out by hand or built with header(), are compared with what lands in a
 * BufferFrameSink, which also counts writes and flushes, or in the string behind a
 * ConnectionFrameSink. The reply tests rely on HeaderBytes, which checks writeOstrHeader against
 * literal bytes, because header() calls that same function. Reading is tested from a single header
 * through a whole frame to a buffer of several frames. The last tests cover the WebSocket wrapping
 * of what is written.
 */
#include "engine/server/ostr_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/server/frame_sinks.h"
#include "tests/support/buffer_frame_sink.h"

namespace ostrel {
namespace {

using namespace std::string_literals;

// Fills the id with consecutive bytes, so idOf(1) is 01 to 10 in hex. No two positions hold the
// same value, which makes a shifted or reversed copy show up in a comparison.
RequestId idOf(std::uint8_t first) {
  RequestId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// Gives the 28 header bytes alone. The two lengths are written as passed and no parts are
// appended, so the caller must add a body that matches them.
std::string header(std::uint8_t type, const RequestId& id, std::uint16_t one, std::uint32_t two) {
  std::string bytes(kOstrHeaderBytes, '\0');
  writeOstrHeader(bytes.data(), type, id, one, two);
  return bytes;
}

TEST(OstrFrame, HeaderBytes) {
  // The bytes within each length differ, so a wrong byte order cannot pass: 0x0102 must come out
  // as 01 02.
  const std::string bytes = header(8, idOf(1), 0x0102, 0x03040506);
  const std::string expected =
      "OSTR\x03\x08"s + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"s + "\x01\x02"s +
      "\x03\x04\x05\x06"s;
  EXPECT_EQ(bytes, expected);
  // Parsing needs just the header: the buffer ends after 28 bytes although the lengths announce
  // 258 and 50,595,078 more.
  auto parsed = parseOstrHeader(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, 8);
  EXPECT_EQ(parsed->requestId, idOf(1));
  EXPECT_EQ(parsed->partOneLength, 0x0102);
  EXPECT_EQ(parsed->partTwoLength, 0x03040506u);
  EXPECT_EQ(parsed->frameLength(), 28u + 0x0102 + 0x03040506);

  EXPECT_EQ(parseOstrHeader(bytes.substr(0, 27)).error(), Error::UnexpectedEndOfInput);
  std::string wrong = bytes;
  wrong[0] = 'X';
  EXPECT_EQ(parseOstrHeader(wrong).error(), Error::OstrBadMagic);
  wrong = bytes;
  // Offset 4 is the version byte, right after the four magic bytes; the writer puts 3 there.
  wrong[4] = 2;
  EXPECT_EQ(parseOstrHeader(wrong).error(), Error::OstrBadVersion);
}

TEST(OstrFrame, MessageTypes) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int type = 0; type < 256; ++type) {
    const bool defined = type == 0 || (type >= 4 && type <= 12);
    EXPECT_EQ(isDefinedOstrMessageType(static_cast<std::uint8_t>(type)), defined) << type;
  }
  EXPECT_TRUE(isServerToClientOstrMessageType(5));
  EXPECT_TRUE(isServerToClientOstrMessageType(9));
  // 8 is a defined type that does not go from server to client; 2 is not defined at all.
  EXPECT_FALSE(isServerToClientOstrMessageType(8));
  EXPECT_FALSE(isServerToClientOstrMessageType(2));
}

TEST(OstrFrame, AppendAndPeek) {
  std::string frames;
  ASSERT_TRUE(appendOstrFrame(frames, OstrMessageType::query, idOf(0), "people", "g.V().count()"));
  ASSERT_TRUE(appendOstrFrame(frames, OstrMessageType::adminCommand, idOf(9), "", "{}"));
  auto first = peekOstrFrame(frames);
  // There are two layers to check: the outer result tells whether peeking failed, the inner
  // optional whether a whole frame was there.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->header.type, 0);
  EXPECT_EQ((*first)->partOne, "people");
  EXPECT_EQ((*first)->partTwo, "g.V().count()");
  // Peeking removes nothing, so the reader steps to the next frame by this length, here 28 + 6 +
  // 13 = 47.
  const std::size_t firstLength = (*first)->header.frameLength();
  auto second = peekOstrFrame(std::string_view(frames).substr(firstLength));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->header.requestId, idOf(9));
  EXPECT_EQ((*second)->partTwo, "{}");
  // Incomplete frames are not yet frames.
  for (std::size_t cut : {0u, 27u, 28u, 40u}) {
    // The first frame has 47 bytes. The cuts leave nothing, a header short of one byte, a bare
    // header, and a frame that stops six bytes into part two (28 + 6 + 6 = 40).
    auto partial = peekOstrFrame(std::string_view(frames).substr(0, cut));
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial) << cut;
  }
  // The length of part one has 16 bits and can state at most 65,535, so 70,000 must be refused
  // rather than cut down.
  std::string tooLong(70000, 'x');
  EXPECT_EQ(appendOstrFrame(frames, OstrMessageType::query, idOf(0), tooLong, "").error(), Error::ValueTooLong);
}

TEST(OstrReplyWriters, ExactFramesEachWrittenOnceAndFlushed) {
  const RequestId id = idOf(0x40);
  struct Case {
    const char* name;
    std::function<Result<void>(FrameSink&)> write;
    std::string expected;
  };
  // Type byte, four-byte big-endian length 12, then the text: 1 + 4 + 12 = 17, the part two length
  // given in the error case below.
  const std::string errorBody = "\x05\x00\x00\x00\x0c"s + "Unauthorized";
  const std::string okBody = R"({"status":"ok","message":"Exported"})";
  const std::string errBody = R"({"status":"error","message":"Export failed"})";
  const std::string codeBody = R"({"status":"error","code":"MalformedImportLine","message":"m"})";
  const std::string resultBody = R"({"status":"ok","result":[]})";
  // Sets just the lowest length byte, so it holds for texts shorter than 256 bytes. Part two is
  // five bytes longer than the text, for the type byte and the length.
  auto stringFrame = [&](const std::string& text) {
    std::string lengthBytes(4, '\0');
    lengthBytes[3] = static_cast<char>(text.size());
    return header(5, id, 0, static_cast<std::uint32_t>(text.size() + 5)) + "\x05"s + lengthBytes + text;
  };
  const Case kCases[] = {
      {"end", [&](FrameSink& s) { return writeEndFrame(s, id); }, header(6, id, 0, 0)},
      {"empty value", [&](FrameSink& s) { return writeEmptyValueFrame(s, id); }, header(5, id, 0, 0)},
      {"error", [&](FrameSink& s) { return writeErrorFrame(s, id, Error::Unauthorized); },
       header(9, id, 0, 17) + errorBody},
      {"empty string", [&](FrameSink& s) { return writeStringReply(s, id, ""); },
       header(5, id, 0, 5) + "\x05\x00\x00\x00\x00"s},
      {"bookmark", [&](FrameSink& s) { return writeBookmarkFrame(s, id, std::string(64, 'b')); },
       header(7, id, 0, 64) + std::string(64, 'b')},
      {"empty bookmark", [&](FrameSink& s) { return writeBookmarkFrame(s, id, ""); }, header(7, id, 0, 0)},
      {"ok status", [&](FrameSink& s) { return writeOkStatusFrame(s, id, "Exported"); }, stringFrame(okBody)},
      {"error status", [&](FrameSink& s) { return writeErrorStatusFrame(s, id, "Export failed"); },
       stringFrame(errBody)},
      {"error code", [&](FrameSink& s) { return writeErrorCodeFrame(s, id, Error::MalformedImportLine, "m"); },
       stringFrame(codeBody)},
      {"ok result", [&](FrameSink& s) { return writeOkResultFrame(s, id, "[]"); }, stringFrame(resultBody)},
  };
  for (const auto& c : kCases) {
    test::BufferFrameSink sink;
    ASSERT_TRUE(c.write(sink)) << c.name;
    EXPECT_EQ(sink.bytesWritten, c.expected) << c.name;
    // Header and body must go out in one write, because a WebSocket sink makes a message of each
    // write and a split frame would arrive as two.
    EXPECT_EQ(sink.writes, 1) << c.name;
    EXPECT_EQ(sink.flushes, 1) << c.name;
  }
  // The end frame and the empty value frame differ only in the type byte.
  test::BufferFrameSink end, value;
  ASSERT_TRUE(writeEndFrame(end, id));
  ASSERT_TRUE(writeEmptyValueFrame(value, id));
  EXPECT_EQ(end.bytesWritten.size(), 28u);
  // Offset 5 is the type byte, after the magic and the version. Changing it from 6 to 5 must make
  // both frames equal.
  end.bytesWritten[5] = 5;
  EXPECT_EQ(end.bytesWritten, value.bytesWritten);
}

TEST(OstrReplyWriters, RefusalsAndSinkFailures) {
  test::BufferFrameSink sink;
  // 64 bytes pass in the test above, 65 are one too many. The refusal comes before any output, so
  // no partial frame is left in the stream.
  EXPECT_EQ(writeBookmarkFrame(sink, {}, std::string(65, 'b')).error(), Error::InvalidArgument);
  EXPECT_TRUE(sink.bytesWritten.empty());
  sink.failWrites = true;
  EXPECT_EQ(writeStringReply(sink, {}, "x").error(), Error::BrokenPipe);
  EXPECT_EQ(writeEndFrame(sink, {}).error(), Error::BrokenPipe);
}

TEST(OstrFrame, LastStringReplyTextWalksCompleteFramesOnly) {
  std::string frames;
  // The sink appends to this string, so the buffer under test grows with each reply written
  // through it.
  ConnectionFrameSink sink(frames, false);
  EXPECT_EQ(lastStringReplyText(frames), std::nullopt);
  ASSERT_TRUE(writeStringReply(sink, {}, R"({"progress":1})"));
  ASSERT_TRUE(writeOkStatusFrame(sink, {}, "Imported"));
  EXPECT_EQ(lastStringReplyText(frames), R"({"status":"ok","message":"Imported"})");
  // A cut-off last frame is not read; the one before it is the reply.
  EXPECT_EQ(lastStringReplyText(std::string_view(frames).substr(0, frames.size() - 1)), R"({"progress":1})");
  // A header-only frame has no text and ends the walk.
  std::string withEmpty = frames;
  ConnectionFrameSink more(withEmpty, false);
  ASSERT_TRUE(writeEndFrame(more, {}));
  ASSERT_TRUE(writeOkStatusFrame(more, {}, "late"));
  EXPECT_EQ(lastStringReplyText(withEmpty), R"({"status":"ok","message":"Imported"})");
  // A text length past the body is not a frame.
  std::string lying = header(5, {}, 0, 6) + "\x05\x00\x00\x00\x09" + "x";
  EXPECT_EQ(lastStringReplyText(lying), std::nullopt);
}

TEST(FrameSinks, ConnectionSinkPassesBytesOrWrapsThemInWebSocketMessages) {
  std::string plain;
  ConnectionFrameSink direct(plain, false);
  ASSERT_TRUE(direct.writeAll("abc"));
  ASSERT_TRUE(direct.writeByte(0x7F));
  ASSERT_TRUE(direct.flush());
  EXPECT_EQ(plain, "abc\x7F");

  std::string framed;
  ConnectionFrameSink ws(framed, true);
  // A single byte becomes a message of its own: 82 marks a final binary frame, 01 is the payload
  // length.
  ASSERT_TRUE(ws.writeByte(0x41));
  EXPECT_EQ(framed, "\x82\x01\x41"s);
  framed.clear();
  ASSERT_TRUE(writeEndFrame(ws, {}));
  EXPECT_EQ(framed.substr(0, 2), "\x82\x1c"s);  // one whole frame per message
  EXPECT_EQ(framed.size(), 2u + 28u);
}

// WebSocket has three length forms: up to 125 the second byte is the length itself, 126 there
// announces two length bytes and 127 eight, both big-endian. The cases sit on the borders, so
// 65,535 still fits the two-byte form and 65,536 needs the long one.
TEST(FrameSinks, WebSocketLengthForms) {
  struct Case {
    std::size_t payload;
    std::string head;
  };
  const Case kCases[] = {
      {0, "\x82\x00"s},
      {125, "\x82\x7d"s},
      {126, "\x82\x7e\x00\x7e"s},
      {65535, "\x82\x7e\xff\xff"s},
      {65536, "\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
  };
  for (const auto& c : kCases) {
    test::BufferFrameSink inner;
    WebSocketFrameSink sink(inner);
    ASSERT_TRUE(sink.writeAll(std::string(c.payload, 'p')));
    EXPECT_EQ(inner.bytesWritten.substr(0, c.head.size()), c.head) << c.payload;
    // Head and payload make up the whole message; there is no masking key, which WebSocket
    // requires from clients only.
    EXPECT_EQ(inner.bytesWritten.size(), c.head.size() + c.payload) << c.payload;
    EXPECT_EQ(inner.writes, 1);
    EXPECT_EQ(inner.flushes, 1);
  }
  test::BufferFrameSink inner;
  WebSocketFrameSink sink(inner);
  ASSERT_TRUE(sink.writeByte(7));
  EXPECT_EQ(inner.bytesWritten, "\x82\x01\x07"s);
  ASSERT_TRUE(sink.flush());
  // One flush came with the message, the second from the explicit call.
  EXPECT_EQ(inner.flushes, 2);
  inner.failWrites = true;
  EXPECT_EQ(sink.writeAll("x").error(), Error::BrokenPipe);
}

}  // namespace
}  // namespace ostrel

#include "engine/server/request_framing.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/server/ostr_frame.h"

namespace ostrel {
namespace {

using Status = FramedRequest::Status;

TEST(RequestFraming, FirstFourBytesChooseTheProtocol) {
  struct Case { std::string_view bytes; ConnectionKind kind; };
  constexpr Case kCases[] = {
      {"OST", ConnectionKind::unknown}, {"OSTR", ConnectionKind::ostr}, {"GREM", ConnectionKind::grem},
      {"GET /", ConnectionKind::http},  {"{\"op", ConnectionKind::line}, {"get ", ConnectionKind::line},
  };
  for (const Case& c : kCases) EXPECT_EQ(sniffConnectionKind(c.bytes), c.kind) << c.bytes;
}

TEST(RequestFraming, LinesAndBlankLines) {
  EXPECT_EQ(frameLineRequest("abc").status, Status::incomplete);
  FramedRequest blank = frameLineRequest("\nabc\r\n");
  EXPECT_EQ(blank.status, Status::skip);
  EXPECT_EQ(blank.consumed, 1u);
  FramedRequest line = frameLineRequest("abc\r\nnext");
  EXPECT_EQ(line.status, Status::request);
  EXPECT_EQ(line.request, "abc\r");  // the carriage return stays
  EXPECT_EQ(line.consumed, 5u);
}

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
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    EXPECT_EQ(frameOstrRequest(std::string_view(frame).substr(0, cut)).status, Status::incomplete) << cut;
  }
  const std::string twoFrames = frame + "OSTR";
  FramedRequest whole = frameOstrRequest(twoFrames);
  EXPECT_EQ(whole.status, Status::request);
  EXPECT_EQ(whole.request, frame);
  EXPECT_EQ(whole.consumed, frame.size());

  std::string badMagic = "GREM" + frame.substr(4);
  EXPECT_EQ(frameOstrRequest(badMagic).status, Status::close);
  std::string huge(kOstrHeaderBytes, '\0');
  writeOstrHeader(huge.data(), 0, RequestId{}, 0, kOstrMaxPartTwoBytes + 1);
  EXPECT_EQ(frameOstrRequest(huge).status, Status::close);
  writeOstrHeader(huge.data(), 0, RequestId{}, 0, kOstrMaxPartTwoBytes);
  EXPECT_EQ(frameOstrRequest(huge).status, Status::incomplete);
}

TEST(RequestFraming, HttpHeadEndsAtTheBlankLine) {
  EXPECT_EQ(frameHttpHead("GET / HTTP/1.1\r\nHost: x\r\n").status, Status::incomplete);
  FramedRequest head = frameHttpHead("GET / HTTP/1.1\r\nHost: x\r\n\r\nrest");
  EXPECT_EQ(head.status, Status::request);
  EXPECT_EQ(head.request, "GET / HTTP/1.1\r\nHost: x");
  EXPECT_EQ(head.consumed, head.request.size() + 4);
  EXPECT_EQ(frameHttpHead(std::string(kHttpHeadLimit + 1, 'a')).status, Status::close);
}

}  // namespace
}  // namespace ostrel

// Fuzz target: the server's framers on arbitrary bytes, fed the way a
// connection feeds them: the first four bytes choose the protocol, then
// requests are cut from the buffer one at a time. Every request must lie
// inside the buffer, every step must consume bytes or wait, and an OSTR
// request must be exactly one frame of a well-formed header. On an HTTP
// connection the upgrade head is parsed and the bytes after it run through
// the WebSocket reader: each event consumes a whole frame or nothing, a
// message stays within its limit, and the server's answers (pong, close)
// are well-formed frames.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/server/ostr_frame.h"
#include "engine/server/request_framing.h"

namespace {

using namespace ostrel;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// What a connection does with the bytes after the upgrade head.
void readWebSocketFrames(std::string_view buffer) {
  using Kind = WebSocketEvent::Kind;
  WebSocketReader reader;
  std::string answer;
  for (;;) {
    const WebSocketEvent event = reader.next(buffer);
    switch (event.kind) {
      case Kind::incomplete:
        check(event.consumed == 0);
        return;
      case Kind::fail:
        check(event.closeCode == 0 || event.closeCode == kCloseProtocolError ||
              event.closeCode == kCloseMessageTooBig);
        answer.clear();
        appendWebSocketCloseFrame(answer, event.closeCode);
        check(answer.size() == (event.closeCode == 0 ? 2u : 4u));
        return;
      case Kind::message:
        check(event.opcode == WebSocketOpcode::text || event.opcode == WebSocketOpcode::binary);
        check(reader.payload().size() <= kWebSocketMessageLimit);
        break;
      case Kind::ping:
        answer.clear();
        appendWebSocketPong(answer, reader.payload());
        check(answer.size() >= 2 && answer.size() <= 2 + kWebSocketControlLimit);
        check(static_cast<std::uint8_t>(answer[0]) == 0x8A && static_cast<std::size_t>(answer[1]) == answer.size() - 2);
        break;
      case Kind::close:
      case Kind::fragment:
      case Kind::pong:
        break;
    }
    // A frame has at least its two header bytes and the four mask bytes.
    check(event.consumed >= 6 && event.consumed <= buffer.size());
    buffer.remove_prefix(event.consumed);
    if (event.kind == Kind::close) return;
  }
}

// The upgrade head and what follows it.
void upgradeThenFrames(std::string_view head, std::string_view rest) {
  const UpgradeHead parsed = parseUpgradeHead(head);
  if (parsed.host) (void)isLoopbackHost(*parsed.host);
  if (!parsed.key) return;
  check(parsed.key->find("\r\n") == std::string_view::npos);
  check(webSocketAcceptValue(*parsed.key).size() == 28);
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  readWebSocketFrames(rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  const ConnectionKind kind = sniffConnectionKind(buffer);
  check((kind == ConnectionKind::unknown) == (size < 4));
  bool firstLine = true;
  while (!buffer.empty()) {
    FramedRequest framed;
    switch (kind) {
      case ConnectionKind::unknown:
        return 0;
      case ConnectionKind::ostr:
      case ConnectionKind::grem:
        framed = frameOstrRequest(buffer);
        break;
      case ConnectionKind::line:
        framed = frameLineRequest(buffer);
        break;
      case ConnectionKind::http:
        framed = frameHttpHead(buffer);
        break;
    }
    if (framed.status == FramedRequest::Status::incomplete || framed.status == FramedRequest::Status::close) break;
    check(framed.consumed > 0 && framed.consumed <= buffer.size());
    if (framed.status == FramedRequest::Status::request) {
      check(framed.request.data() == buffer.data() && framed.request.size() <= framed.consumed);
      if (kind == ConnectionKind::ostr || kind == ConnectionKind::grem) {
        auto header = parseOstrHeader(framed.request);
        check(header.has_value() && header->frameLength() == framed.request.size());
        check(header->partTwoLength <= kOstrMaxPartTwoBytes);
      }
      if (kind == ConnectionKind::line) {
        check(framed.request.find('\n') == std::string_view::npos);
        if (firstLine) (void)looksLikeHttpRequestLine(framed.request);
        firstLine = false;
      }
      if (kind == ConnectionKind::http) {
        check(framed.request.size() <= kHttpHeadLimit);
        upgradeThenFrames(framed.request, buffer.substr(framed.consumed));
        return 0;
      }
    }
    buffer.remove_prefix(framed.consumed);
  }
  return 0;
}

// Fuzz target: the server's framers on arbitrary bytes, fed the way a
// connection feeds them: the first four bytes choose the protocol, then
// requests are cut from the buffer one at a time. Every request must lie
// inside the buffer, every step must consume bytes or wait, and an OSTR
// request must be exactly one frame of a well-formed header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/server/ostr_frame.h"
#include "engine/server/request_framing.h"

namespace {

using namespace ostrel;

void check(bool condition) {
  if (!condition) __builtin_trap();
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
      if (kind == ConnectionKind::http) check(framed.request.size() <= kHttpHeadLimit);
    }
    buffer.remove_prefix(framed.consumed);
  }
  return 0;
}

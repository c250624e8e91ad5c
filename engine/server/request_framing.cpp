#include "engine/server/request_framing.h"

#include <algorithm>

#include "engine/base/endian.h"
#include "engine/server/ostr_frame.h"

namespace ostrel {

ConnectionKind sniffConnectionKind(std::string_view firstBytes) noexcept {
  if (firstBytes.size() < 4) return ConnectionKind::unknown;
  std::string_view four = firstBytes.substr(0, 4);
  if (four == "GET ") return ConnectionKind::http;
  if (four == "OSTR") return ConnectionKind::ostr;
  if (four == "GREM") return ConnectionKind::grem;
  return ConnectionKind::line;
}

FramedRequest frameOstrRequest(std::string_view buffer) noexcept {
  using Status = FramedRequest::Status;
  if (buffer.size() < kOstrHeaderBytes) return {};
  auto header = parseOstrHeader(buffer);
  if (!header || header->partTwoLength > kOstrMaxPartTwoBytes) return {Status::close, {}, 0};
  const std::uint64_t length = header->frameLength();
  if (buffer.size() < length) return {};
  return {Status::request, buffer.substr(0, length), static_cast<std::size_t>(length)};
}

FramedRequest frameLineRequest(std::string_view buffer) noexcept {
  using Status = FramedRequest::Status;
  std::size_t feed = buffer.find('\n');
  if (feed == std::string_view::npos) return {};
  if (feed == 0) return {Status::skip, {}, 1};
  return {Status::request, buffer.substr(0, feed), feed + 1};
}

bool looksLikeHttpRequestLine(std::string_view line) noexcept {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // METHOD SP target SP HTTP/x.y, the method in capital letters.
  std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  for (char c : line.substr(0, space)) {
    if (c < 'A' || c > 'Z') return false;
  }
  std::size_t last = line.rfind(' ');
  if (last == space) return false;
  std::string_view version = line.substr(last + 1);
  return version.size() == 8 && version.starts_with("HTTP/1.");
}

FramedRequest frameHttpHead(std::string_view buffer) noexcept {
  using Status = FramedRequest::Status;
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (buffer.size() > kHttpHeadLimit) return {Status::close, {}, 0};
    return {};
  }
  if (end > kHttpHeadLimit) return {Status::close, {}, 0};
  return {Status::request, buffer.substr(0, end), end + 4};
}

}  // namespace ostrel

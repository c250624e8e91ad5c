/*
 * Turns the raw bytes at the front of a connection's buffer into requests, and carries a
 * connection from HTTP upgrade to WebSocket messages. The opening bytes pick a protocol, and a
 * framer then reports an incomplete, whole, skippable or fatal request without removing anything
 * itself, so the caller drops the consumed bytes. For an upgrade, the head that frameHttpHead cuts
 * is parsed into an UpgradeHead, judged by upgradeHeadRefusal, and answered with the refusal or
 * the 101 reply. After that, WebSocketReader takes one frame per call and keeps the message and
 * control payload between calls. Requests and parsed header fields are views into the given bytes,
 * so those bytes must outlive them.
 */
#include "engine/server/request_framing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "engine/base/endian.h"
#include "engine/base/utf8.h"
#include "engine/server/ostr_frame.h"

namespace ostrel {

ConnectionKind sniffConnectionKind(std::string_view firstBytes) noexcept {
  if (firstBytes.size() < 4) return ConnectionKind::unknown;
  // The comparison is exact, letter case and trailing blank included, so "get " or "GETX" falls
  // through to the line protocol.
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
  // Judged from the header alone, so a bad magic or an oversized part two closes the connection
  // before its body has been received.
  if (!header || header->partTwoLength > kOstrMaxPartTwoBytes) return {Status::close, {}, 0};
  const std::uint64_t length = header->frameLength();
  if (buffer.size() < length) return {};
  return {Status::request, buffer.substr(0, length), static_cast<std::size_t>(length)};
}

FramedRequest frameLineRequest(std::string_view buffer) noexcept {
  using Status = FramedRequest::Status;
  std::size_t feed = buffer.find('\n');
  if (feed == std::string_view::npos) return {};
  // A line feed at index 0 means an empty line. One byte is consumed so that framing can go on
  // behind it.
  if (feed == 0) return {Status::skip, {}, 1};
  // The request leaves out the line feed but consumed counts it: "ab\ncd" gives the request "ab"
  // and 3 bytes consumed.
  return {Status::request, buffer.substr(0, feed), feed + 1};
}

bool looksLikeHttpRequestLine(std::string_view line) noexcept {
  // Framed lines keep their carriage return, which would otherwise make the version nine
  // characters long and fail the size check below.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // METHOD SP target SP HTTP/x.y, the method in capital letters.
  std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  for (char c : line.substr(0, space)) {
    if (c < 'A' || c > 'Z') return false;
  }
  // The first and last blanks delimit the target. If they are the same one there is no version:
  // "POST /x" is not a request line, while "POST /x HTTP/1.1" has blanks at 4 and 7 and an
  // eight-character version after them.
  std::size_t last = line.rfind(' ');
  if (last == space) return false;
  std::string_view version = line.substr(last + 1);
  return version.size() == 8 && version.starts_with("HTTP/1.");
}

FramedRequest frameHttpHead(std::string_view buffer) noexcept {
  using Status = FramedRequest::Status;
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without this check a peer that never sends the blank line could make the head grow without
    // end.
    if (buffer.size() > kHttpHeadLimit) return {Status::close, {}, 0};
    return {};
  }
  // The limit also holds when the blank line is already in the buffer, since a long head may
  // arrive whole.
  if (end > kHttpHeadLimit) return {Status::close, {}, 0};
  // The four bytes of "\r\n\r\n" are consumed but not handed on, so the last header line in the
  // request has no line end. parseUpgradeHead relies on its loop handling that.
  return {Status::request, buffer.substr(0, end), end + 4};
}

namespace {

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The value of `line` when it is the header `name` directly followed by ":".
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) noexcept {
  // The size test comes first because it makes the index valid. The colon must follow the name at
  // once, so "Host : x" does not match "Host".
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (!equalsIgnoringCase(line.substr(0, name.size()), name)) return std::nullopt;
  return trimBlanks(line.substr(name.size() + 1));
}

// Whether a comma-separated header value holds `token` (in any letter case).
bool holdsToken(std::string_view list, std::string_view token) noexcept {
  // Compares whole trimmed elements, not substrings. For "keep-alive, Upgrade" the first pass
  // rejects "keep-alive" and drops 11 characters, and the second trims " Upgrade" and matches.
  // Without a comma, substr takes the rest and the search ends after it.
  while (true) {
    const std::size_t comma = list.find(',');
    if (equalsIgnoringCase(trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool isPort(std::string_view text) noexcept {
  // Empty text is refused, which makes isLoopbackHost reject "localhost:" with nothing after the
  // colon.
  if (text.empty() || text.size() > 5) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isKnownOpcode(std::uint8_t opcode) noexcept {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

// Appends rather than replaces, which is how the fragments of a message join up. The mask index
// counts from the start of this payload, not of out, because each frame brings its own four mask
// bytes.
void appendUnmasked(std::string& out, std::string_view payload, const char* mask) {
  const std::size_t start = out.size();
  out.resize(start + payload.size());
  char* target = out.data() + start;
  for (std::size_t i = 0; i < payload.size(); ++i) target[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
}

// The length must be at most 125: it goes into a single byte whose top bit is the mask flag and
// whose values 126 and 127 announce a longer length field. Both callers cut their payload to fit.
void appendServerFrameHeader(std::string& out, std::uint8_t first, std::size_t length) {
  out.push_back(static_cast<char>(first));
  out.push_back(static_cast<char>(length));
}

}  // namespace

UpgradeHead parseUpgradeHead(std::string_view head) noexcept {
  UpgradeHead parsed;
  // When there is no line end, find gives npos and substr takes the whole head as the request
  // line.
  parsed.requestLine = head.substr(0, head.find("\r\n"));
  // A header that may come once: a second one is noted, never read.
  auto once = [&](std::optional<std::string_view>& field, std::string_view line, std::string_view name) {
    auto value = headerValue(line, name);
    if (!value) return;
    if (field) {
      if (parsed.repeatedHeader.empty()) parsed.repeatedHeader = name;
      return;
    }
    field = value;
  };
  while (true) {
    const std::size_t end = head.find("\r\n");
    const std::string_view raw = head.substr(0, end);
    // Runs over the line without its "\r\n", so a CR or LF found here stands alone. The cast to
    // unsigned keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being
    // taken for control bytes.
    if (std::any_of(raw.begin(), raw.end(), [](char c) {
          const auto byte = static_cast<unsigned char>(c);
          return (byte < 0x20 && byte != '\t') || byte == 0x7F;
        })) {
      parsed.controlByte = true;
    }
    const std::string_view line = trimBlanks(raw);
    once(parsed.key, line, "Sec-WebSocket-Key");
    once(parsed.version, line, "Sec-WebSocket-Version");
    once(parsed.host, line, "Host");
    if (!parsed.origin) parsed.origin = headerValue(line, "Origin");
    // The flag is set and never cleared, so the token may stand in any one of several Upgrade
    // headers. Connection works the same way below.
    if (auto upgrade = headerValue(line, "Upgrade"); upgrade && holdsToken(*upgrade, "websocket")) {
      parsed.upgradesToWebSocket = true;
    }
    if (auto connection = headerValue(line, "Connection"); connection && holdsToken(*connection, "Upgrade")) {
      parsed.connectionUpgrade = true;
    }
    // Tested after the line was read, since the last header line has no line end and would
    // otherwise be lost.
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return parsed;
}

namespace {

// "GET <target> HTTP/1.x" with x at least 1: an upgrade needs HTTP/1.1.
bool isUpgradeRequestLine(std::string_view line) noexcept {
  if (!line.starts_with("GET ")) return false;
  const std::size_t last = line.rfind(' ');
  // The target starts at index 4, so a last blank at index 3, as in "GET HTTP/1.1", means there is
  // none, and last - 4 would wrap around.
  if (last <= 3 || last == line.size() - 1) return false;
  const std::string_view target = line.substr(4, last - 4);
  if (target.empty() || target.find(' ') != std::string_view::npos) return false;
  const std::string_view version = line.substr(last + 1);
  return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '1' && version[7] <= '9';
}

// Whether a path segment is "." or "..", a dot also written as "%2e".
bool isDotSegment(std::string_view segment) noexcept {
  int dots = 0;
  // Stops at three dots, which is enough to tell that "..." is an ordinary name. "%2e." counts two
  // and leaves nothing over, so it is a dot segment; ".a" meets another character and is not.
  while (!segment.empty() && dots < 3) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && equalsIgnoringCase(segment.substr(0, 3), "%2e")) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    ++dots;
  }
  return segment.empty() && dots >= 1 && dots <= 2;
}

// Whether the request line's target (its path, before any "?" or "#")
// holds a "." or ".." segment.
bool targetHasDotSegment(std::string_view line) noexcept {
  const std::size_t last = line.rfind(' ');
  // Needs a line that isUpgradeRequestLine accepted, or the subtraction could wrap around.
  // upgradeHeadRefusal therefore checks the request line first.
  std::string_view path = line.substr(4, last - 4);  // the request line was checked before
  // Dots in a query or fragment are not path segments: "/a?x=/../b" passes, "/a/../b" does not.
  path = path.substr(0, path.find_first_of("?#"));
  while (true) {
    const std::size_t slash = path.find('/');
    if (isDotSegment(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// The base64 of 16 bytes: 22 characters of the alphabet and "==".
bool isWebSocketKey(std::string_view key) noexcept {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// The reason is returned as a view, so it must point to storage that outlives the result; the
// callers pass string literals.
UpgradeRefusal refusal(std::string_view status, std::string_view extraHeaders, std::string_view reason) {
  std::string reply = "HTTP/1.1 ";
  reply.append(status).append("\r\n").append(extraHeaders);
  // The extra byte in Content-Length is the line feed appended after the reason.
  reply.append("Content-Type: text/plain\r\nContent-Length: ").append(std::to_string(reason.size() + 1));
  reply.append("\r\nConnection: close\r\n\r\n").append(reason).append("\n");
  return {reason, std::move(reply)};
}

}  // namespace

std::optional<UpgradeRefusal> upgradeHeadRefusal(const UpgradeHead& head) {
  if (!isUpgradeRequestLine(head.requestLine)) {
    return refusal("400 Bad Request", "", "A WebSocket upgrade is a GET request over HTTP/1.1");
  }
  if (head.controlByte) {
    return refusal("400 Bad Request", "", "A WebSocket upgrade head holds no control byte but tabs");
  }
  if (targetHasDotSegment(head.requestLine)) {
    return refusal("400 Bad Request", "", "A WebSocket upgrade target holds no \".\" or \"..\" path segment");
  }
  if (!head.repeatedHeader.empty()) {
    return refusal("400 Bad Request", "",
                   "A WebSocket upgrade carries Sec-WebSocket-Key, Sec-WebSocket-Version and Host once each");
  }
  if (!head.upgradesToWebSocket || !head.connectionUpgrade) {
    return refusal("400 Bad Request", "", "A WebSocket upgrade carries Upgrade: websocket and Connection: Upgrade");
  }
  // Must come before the key is dereferenced in the next check.
  if (!head.key) return refusal("400 Bad Request", "", "A WebSocket upgrade carries a Sec-WebSocket-Key");
  if (!isWebSocketKey(*head.key)) {
    return refusal("400 Bad Request", "", "Sec-WebSocket-Key must be the base64 of 16 bytes");
  }
  // An empty optional differs from any value, so a missing version is answered with 426 just like
  // a wrong one.
  if (head.version != std::string_view("13")) {
    return refusal("426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n",
                   "This server speaks WebSocket version 13 only (Sec-WebSocket-Version: 13)");
  }
  return std::nullopt;
}

std::string webSocketAcceptValue(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + kGuid.size());
  input.append(key);
  input.append(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  std::string accept;
  // When the digest fails, the result is an empty string, not an error.
  if (EVP_Digest(input.data(), input.size(), digest.data(), &digestLength, EVP_sha1(), nullptr) != 1) return accept;
  // Sized for the largest digest plus the NUL that EVP_EncodeBlock writes. The returned length
  // leaves the NUL out: a 20-byte SHA-1 gives 28 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digestLength));
  accept.assign(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
  return accept;
}

std::string webSocketUpgradeReply(std::string_view key) {
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  reply += webSocketAcceptValue(key);
  reply += "\r\n\r\n";
  return reply;
}

bool isLoopbackHost(std::string_view host) noexcept {
  std::string_view name = host;
  std::string_view port;
  // An IPv6 address holds colons itself, so the port is looked for only after the closing bracket.
  // Without brackets the first colon splits the host: "::1" has an empty name and is refused.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  // The port still carries its colon here, so "[::1]x" fails on its first character and
  // "localhost:8080" passes.
  if (!port.empty() && (port.front() != ':' || !isPort(port.substr(1)))) return false;
  return name == "127.0.0.1" || name == "[::1]" || equalsIgnoringCase(name, "localhost");
}

WebSocketEvent WebSocketReader::next(std::string_view buffer) {
  using Kind = WebSocketEvent::Kind;
  auto failWith = [](std::uint16_t code) {
    WebSocketEvent event;
    event.kind = Kind::fail;
    event.closeCode = code;
    return event;
  };
  // Points payload() back at the message; a control frame sets it again further down. Nothing else
  // in the reader changes until a whole frame is there, so an incomplete result can be retried
  // with the same front bytes and more behind them.
  lastControl_ = false;
  if (buffer.size() < 2) return {};
  const auto first = static_cast<std::uint8_t>(buffer[0]);
  const auto second = static_cast<std::uint8_t>(buffer[1]);
  if ((second & 0x80) == 0) return failWith(0);  // clients must mask
  std::size_t headerBytes = 2;
  std::uint64_t length = second & 0x7F;
  // The values 126 and 127 say that the real length follows in 2 or 8 bytes. With 0x82 0xFE 0x01
  // 0x00 the length is 256, the header 4 bytes, and the whole frame 4 + 4 + 256 = 264 bytes with
  // its mask.
  if (length == 126) {
    if (buffer.size() < 4) return {};
    length = loadBig<std::uint16_t>(buffer.data() + 2);
    headerBytes = 4;
  } else if (length == 127) {
    if (buffer.size() < 10) return {};
    length = loadBig<std::uint64_t>(buffer.data() + 2);
    headerBytes = 10;
    // Bounding the length here keeps the sums below from overflowing.
    if (length > kWebSocketMessageLimit) return failWith(0);
  }
  // No extension was negotiated, so no reserved bit may be set.
  if ((first & 0x70) != 0) return failWith(kCloseProtocolError);
  const std::uint8_t opcode = first & 0x0F;
  const bool final = (first & 0x80) != 0;
  if (!isKnownOpcode(opcode)) return failWith(kCloseProtocolError);
  const bool control = opcode >= 0x8;
  // Control frames are short and never fragmented.
  if (control && (length > kWebSocketControlLimit || !final)) return failWith(kCloseProtocolError);
  if (!control) {
    const bool continuation = opcode == 0x0;
    // One comparison covers both errors: a continuation with no message open, and a new data frame
    // while one is open.
    if (continuation != inMessage_) return failWith(kCloseProtocolError);
    // A first frame counts 0 because message_ may still hold the previous message, which is
    // cleared only when this frame is taken in.
    const std::uint64_t held = continuation ? message_.size() : 0;
    if (held + length > kWebSocketMessageLimit) return failWith(kCloseMessageTooBig);
  }
  const std::uint64_t total = headerBytes + 4 + length;
  if (buffer.size() < total) return {};
  const char* mask = buffer.data() + headerBytes;
  const std::string_view payload = buffer.substr(headerBytes + 4, static_cast<std::size_t>(length));

  WebSocketEvent event;
  event.consumed = static_cast<std::size_t>(total);
  if (control) {
    // Control payloads have their own buffer, so a ping between two fragments leaves the partial
    // message untouched.
    control_.clear();
    appendUnmasked(control_, payload, mask);
    lastControl_ = true;
    event.kind = opcode == 0x8 ? Kind::close : opcode == 0x9 ? Kind::ping : Kind::pong;
    return event;
  }
  if (opcode != 0x0) {
    message_.clear();
    messageOpcode_ = static_cast<WebSocketOpcode>(opcode);
    inMessage_ = true;
  }
  appendUnmasked(message_, payload, mask);
  if (!final) {
    event.kind = Kind::fragment;
    return event;
  }
  inMessage_ = false;
  // Checked on the reassembled message, not per fragment, because a multi-byte character may be
  // split between two frames.
  if (messageOpcode_ == WebSocketOpcode::text && !isValidUtf8(message_)) {
    WebSocketEvent invalid = failWith(kCloseInvalidPayload);
    invalid.closeReason = "text message is not UTF-8";
    return invalid;
  }
  event.kind = Kind::message;
  event.opcode = messageOpcode_;
  return event;
}

void appendWebSocketCloseFrame(std::string& out, std::uint16_t code, std::string_view reason) {
  if (code == 0) return appendServerFrameHeader(out, 0x88, 0);
  // Two of the 125 payload bytes go to the code, so a 200-byte reason is cut to 123 and the frame
  // length becomes 125.
  reason = reason.substr(0, std::min(reason.size(), kWebSocketControlLimit - 2));
  appendServerFrameHeader(out, 0x88, 2 + reason.size());
  appendBig(out, code);
  out.append(reason);
}

void appendWebSocketPong(std::string& out, std::string_view payload) {
  payload = payload.substr(0, std::min(payload.size(), kWebSocketControlLimit));
  appendServerFrameHeader(out, 0x8A, payload.size());
  out.append(payload);
}

}  // namespace ostrel

#pragma once
// How the server tells its protocols apart and cuts a connection's bytes
// into requests. Pure functions over the bytes received so far, so the
// event loop, the tests and the fuzz target share them.
//
// The first four bytes choose the protocol once:
//   "OSTR"  OSTR frames                 "GREM"  OSTR frames (closes at once:
//   "GET "  HTTP upgrade, then WebSocket         the magic never matches)
//   anything else: one document command per line
//
// Thread safety: no state.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel {

enum class ConnectionKind : std::uint8_t { unknown = 0, line = 1, http = 2, ostr = 3, grem = 4 };

// The kind the first four bytes select; unknown with fewer than four.
ConnectionKind sniffConnectionKind(std::string_view firstBytes) noexcept;

// Receive limits: an OSTR connection may hold one largest frame
// (28 + 65,535 + 64 MiB), the others 64 MiB.
inline constexpr std::size_t kOstrReceiveLimit = 28 + 65535 + (64u << 20);
inline constexpr std::size_t kLineReceiveLimit = 64u << 20;

// What a framer found at the start of the buffer.
struct FramedRequest {
  enum class Status : std::uint8_t {
    incomplete,  // wait for more bytes
    request,     // `request` is one whole request; drop `consumed` bytes
    skip,        // drop `consumed` bytes (a blank line) and frame again
    close,       // a protocol violation: close without a reply
  };
  Status status = Status::incomplete;
  std::string_view request;  // points into the buffer
  std::size_t consumed = 0;
};

// One OSTR frame: the magic must be "OSTR", the version 3 and part 2 at
// most 64 MiB, else close.
FramedRequest frameOstrRequest(std::string_view buffer) noexcept;

// One line up to its line feed (a carriage return before it stays); an
// empty line is skipped.
FramedRequest frameLineRequest(std::string_view buffer) noexcept;

// True for an HTTP request line ("POST /x HTTP/1.1", a final carriage
// return allowed): a browser's request must never run as a document
// command.
bool looksLikeHttpRequestLine(std::string_view line) noexcept;

// The HTTP request head up to and including its blank line; `request` is
// the head without the blank line. Close when the head passes 64 KiB.
FramedRequest frameHttpHead(std::string_view buffer) noexcept;
inline constexpr std::size_t kHttpHeadLimit = 64u << 10;

}  // namespace ostrel

#pragma once
// OSTR, the engine's own binary protocol: every request and every reply is
// one frame, a 28-byte header and two variable parts. All integers are
// big-endian.
//
//   offset  width  field
//        0      4  magic "OSTR"
//        4      1  version, 3
//        5      1  message type (OstrMessageType)
//        6     16  request id: chosen by the client, repeated by every reply
//       22      2  part-1 length (a database name in query and hello
//                  requests; empty in every reply)
//       24      4  part-2 length
//       28      .  part 1, then part 2
//
// Frames follow each other with nothing between them. Value (5) and error
// (9) bodies hold one value in the wire encoding (wire_value.h); a string
// reply is the byte 5, a u32 length and the text.
//
// The reply writers below produce each frame with exactly one writeAll and
// then flush, so a sink that turns every write into one WebSocket message
// carries one whole frame per message.
//
// Thread safety: the functions keep no state; a FrameSink is used by one
// thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/server/frame_sink.h"

namespace ostrel {

inline constexpr std::size_t kOstrHeaderBytes = 28;
inline constexpr std::uint8_t kOstrVersion = 3;
inline constexpr std::string_view kOstrMagic = "OSTR";
inline constexpr std::uint8_t kOstrValueFrame = 5;

// Limits of received frames.
inline constexpr std::uint32_t kOstrMaxPartTwoBytes = 64u << 20;  // 67,108,864
inline constexpr std::uint32_t kOstrMaxScriptBytes = 1u << 20;    // a query's Gremlin text
inline constexpr std::size_t kOstrMaxBookmarkBytes = 64;

enum class OstrMessageType : std::uint8_t {
  query = 0,             // client: part 1 database (empty: the default), part 2 the script
  remoteShutdown = 4,    // client: no body
  value = 5,             // server: one wire value, or empty
  end = 6,               // server: ends a reply sequence
  pagePause = 7,         // server: the paging bookmark, 1 to 64 bytes
  adminCommand = 8,      // client: one administration command as JSON
  error = 9,             // server: the error name as a string value
  saslPlainHello = 10,   // client: part 1 the database, part 2 0x00 user 0x00 password
  flushPrivileges = 11,  // client: no body
  mcpHello = 12,         // client: no body
};

// True for the ten defined types (0, 4..12).
bool isDefinedOstrMessageType(std::uint8_t type) noexcept;
// True for the types only a server sends (value, end, page pause, error).
bool isServerToClientOstrMessageType(std::uint8_t type) noexcept;

using RequestId = std::array<std::uint8_t, 16>;

// The header's fields.
struct OstrHeader {
  std::uint8_t type = 0;
  RequestId requestId{};
  std::uint16_t partOneLength = 0;
  std::uint32_t partTwoLength = 0;

  std::uint64_t frameLength() const noexcept { return kOstrHeaderBytes + partOneLength + std::uint64_t{partTwoLength}; }
};

// Writes the 28-byte header into `at`.
void writeOstrHeader(char* at, std::uint8_t type, const RequestId& requestId, std::uint16_t firstPartLength,
                     std::uint32_t secondPartLength) noexcept;

// Reads a header from the first 28 bytes: UnexpectedEndOfInput when fewer
// are given, OstrBadMagic, OstrBadVersion. The type is not checked.
Result<OstrHeader> parseOstrHeader(std::string_view bytes) noexcept;

// Appends one whole frame. ValueTooLong when a part exceeds its length field.
Result<void> appendOstrFrame(std::string& out, OstrMessageType type, const RequestId& requestId,
                             std::string_view partOne, std::string_view partTwo);

// One complete frame inside a byte run; its parts point into those bytes.
struct OstrFrame {
  OstrHeader header;
  std::string_view partOne;
  std::string_view partTwo;
};

// The frame at the start of `bytes`, or none while it is incomplete. The
// header's magic and version are checked (OstrBadMagic, OstrBadVersion).
Result<std::optional<OstrFrame>> peekOstrFrame(std::string_view bytes) noexcept;

// The text of the last complete string reply in a run of frames, as the C
// administration entry reads its reply buffer: a frame counts when its
// header and part 2 fit, part 2 is at least 5 bytes, and its u32 text length
// at part-2 offset 1 plus 5 does not exceed part 2. The tag byte is not
// examined. The walk stops at the first incomplete frame.
std::optional<std::string_view> lastStringReplyText(std::string_view frames) noexcept;

// --- Reply writers ------------------------------------------------------
// Each writes one frame carrying `requestId` and flushes the sink; a sink
// failure is returned as it came.

// Type 6, both lengths 0.
Result<void> writeEndFrame(FrameSink& sink, const RequestId& requestId);
// Type 5, both lengths 0: the acknowledgement of a hello or MCP hello.
Result<void> writeEmptyValueFrame(FrameSink& sink, const RequestId& requestId);
// Type 9: the error's name as a string value.
Result<void> writeErrorFrame(FrameSink& sink, const RequestId& requestId, Error error);
// Type 5: the text as a string value. ValueTooLong past 4 GiB.
Result<void> writeStringReply(FrameSink& sink, const RequestId& requestId, std::string_view text);
// Type 7: the raw bookmark. InvalidArgument for one longer than 64 bytes.
// An empty one is written too: a full page of values that are not graph
// elements has nothing to resume from, and the client still needs the
// frame that ends the reply.
Result<void> writeBookmarkFrame(FrameSink& sink, const RequestId& requestId, std::string_view bookmark);

// String replies holding a JSON status reply (status_reply.h).
Result<void> writeOkStatusFrame(FrameSink& sink, const RequestId& requestId, std::string_view message);
Result<void> writeErrorStatusFrame(FrameSink& sink, const RequestId& requestId, std::string_view message);
Result<void> writeErrorCodeFrame(FrameSink& sink, const RequestId& requestId, Error code, std::string_view message);
// `resultJson` is already serialised JSON, copied in unchanged.
Result<void> writeOkResultFrame(FrameSink& sink, const RequestId& requestId, std::string_view resultJson);

}  // namespace ostrel

/*
 * Builds and reads OSTR frames in memory and sends replies through a FrameSink. On the reading
 * side, peekOstrFrame relies on parseOstrHeader and hands out views into the caller's bytes, which
 * must outlive them. On the sending side, the status writers format a text in sendStatus,
 * sendString puts a tag and a length before it, and sendFrame assembles the whole frame, writes it
 * once and flushes. No state is kept between calls, so keeping the frames of a reply in order is
 * up to the caller.
 */
#include "engine/server/ostr_frame.h"

#include <cstring>
#include <limits>
#include <new>

#include "engine/base/endian.h"
#include "engine/query/wire_value.h"
#include "engine/storage/status_reply.h"

namespace ostrel {

bool isDefinedOstrMessageType(std::uint8_t type) noexcept { return type == 0 || (type >= 4 && type <= 12); }

// False does not mean a client type: an undefined type such as 2 gives false here too. Type 8 is
// left out because clients send it.
bool isServerToClientOstrMessageType(std::uint8_t type) noexcept {
  return type == 5 || type == 6 || type == 7 || type == 9;
}

// The caller provides 28 writable bytes at `at`; nothing is checked here. The lengths are written
// as given and must match the parts that follow, or the reader loses the start of the next frame.
void writeOstrHeader(char* at, std::uint8_t type, const RequestId& requestId, std::uint16_t firstPartLength,
                     std::uint32_t secondPartLength) noexcept {
  std::memcpy(at, kOstrMagic.data(), kOstrMagic.size());
  at[4] = static_cast<char>(kOstrVersion);
  at[5] = static_cast<char>(type);
  std::memcpy(at + 6, requestId.data(), requestId.size());
  storeBig(at + 22, firstPartLength);
  storeBig(at + 24, secondPartLength);
}

Result<OstrHeader> parseOstrHeader(std::string_view bytes) noexcept {
  // Comes first because the reads below use fixed offsets up to byte 27.
  if (bytes.size() < kOstrHeaderBytes) return fail(Error::UnexpectedEndOfInput);
  if (bytes.substr(0, 4) != kOstrMagic) return fail(Error::OstrBadMagic);
  if (static_cast<std::uint8_t>(bytes[4]) != kOstrVersion) return fail(Error::OstrBadVersion);
  OstrHeader header;
  header.type = static_cast<std::uint8_t>(bytes[5]);
  std::memcpy(header.requestId.data(), bytes.data() + 6, header.requestId.size());
  header.partOneLength = loadBig<std::uint16_t>(bytes.data() + 22);
  header.partTwoLength = loadBig<std::uint32_t>(bytes.data() + 24);
  return header;
}

Result<void> appendOstrFrame(std::string& out, OstrMessageType type, const RequestId& requestId,
                             std::string_view partOne, std::string_view partTwo) {
  // Checked before the narrowing casts below: a 65,536-byte part 1 would otherwise be announced
  // with length 0.
  if (partOne.size() > std::numeric_limits<std::uint16_t>::max() ||
      partTwo.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(Error::ValueTooLong);
  }
  try {
    // Frames already in `out` stay in place; the new header starts at their end.
    const std::size_t start = out.size();
    out.resize(start + kOstrHeaderBytes);
    writeOstrHeader(out.data() + start, static_cast<std::uint8_t>(type), requestId,
                    static_cast<std::uint16_t>(partOne.size()), static_cast<std::uint32_t>(partTwo.size()));
    out.append(partOne);
    out.append(partTwo);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

// An empty optional means more bytes are needed, while an error means the bytes cannot be a frame.
// Wrong magic shows only once 28 bytes are there. The kOstrMax limits are not applied here, and
// nothing is consumed: the caller advances by frameLength().
Result<std::optional<OstrFrame>> peekOstrFrame(std::string_view bytes) noexcept {
  if (bytes.size() < kOstrHeaderBytes) return std::optional<OstrFrame>();
  auto header = parseOstrHeader(bytes);
  if (!header) return fail(header.error());
  // With parts of 3 and 10 bytes the frame takes 41: 40 bytes give none, and with 41 part 1 starts
  // at 28 and part 2 at 31.
  if (bytes.size() < header->frameLength()) return std::optional<OstrFrame>();
  OstrFrame frame;
  frame.header = *header;
  frame.partOne = bytes.substr(kOstrHeaderBytes, header->partOneLength);
  frame.partTwo = bytes.substr(kOstrHeaderBytes + header->partOneLength, header->partTwoLength);
  return frame;
}

std::optional<std::string_view> lastStringReplyText(std::string_view frames) noexcept {
  std::optional<std::string_view> last;
  std::size_t at = 0;
  while (frames.size() - at >= kOstrHeaderBytes) {
    const char* header = frames.data() + at;
    const std::uint64_t bodyLength = loadBig<std::uint32_t>(header + 24);
    // A body under 5 bytes ends the walk, so an end frame (length 0) hides any string reply after
    // it. `at` only moves past bytes checked here, which keeps the subtraction from wrapping.
    if (frames.size() - at - kOstrHeaderBytes < bodyLength || bodyLength < 5) break;
    const char* body = header + kOstrHeaderBytes;
    // Held in 64 bits so that adding 5 cannot wrap for a length near the 32-bit maximum.
    const std::uint64_t textLength = loadBig<std::uint32_t>(body + 1);
    if (textLength + 5 > bodyLength) break;
    last = std::string_view(body + 5, textLength);
    // Part 1 is taken as empty, as in every reply. For the text "ok" the body is 7 bytes and the
    // walk advances 35.
    at += kOstrHeaderBytes + bodyLength;
  }
  return last;
}

namespace {

// One frame assembled in one buffer, written with one writeAll, flushed.
Result<void> sendFrame(FrameSink& sink, const RequestId& requestId, OstrMessageType type, std::string_view head,
                       std::string_view body) {
  // `head` and `body` together form part 2; they are separate only so that callers need not join
  // them first. The sum is checked before it is narrowed for the header.
  const std::uint64_t bodyLength = std::uint64_t{head.size()} + body.size();
  if (bodyLength > std::numeric_limits<std::uint32_t>::max()) return fail(Error::ValueTooLong);
  std::string frame;
  try {
    frame.resize(kOstrHeaderBytes);
    frame.reserve(kOstrHeaderBytes + bodyLength);
    writeOstrHeader(frame.data(), static_cast<std::uint8_t>(type), requestId, 0,
                    static_cast<std::uint32_t>(bodyLength));
    frame.append(head);
    frame.append(body);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // A failed write is returned without flushing.
  if (auto written = sink.writeAll(frame); !written) return written;
  return sink.flush();
}

// A string value's tag and length, the text follows.
Result<void> sendString(FrameSink& sink, const RequestId& requestId, OstrMessageType type, std::string_view text) {
  // Leaves room for the 5 bytes of tag and length, so the whole body still fits the 32-bit part-2
  // length.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - 5) return fail(Error::ValueTooLong);
  char head[5];
  head[0] = static_cast<char>(WireType::string);
  storeBig(head + 1, static_cast<std::uint32_t>(text.size()));
  return sendFrame(sink, requestId, type, {head, sizeof head}, text);
}

// `format` runs inside the try, so running out of memory while building the text becomes
// OutOfMemory before anything reaches the sink.
template <class Format>
Result<void> sendStatus(FrameSink& sink, const RequestId& requestId, Format format) {
  std::string text;
  try {
    text = format();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return writeStringReply(sink, requestId, text);
}

}  // namespace

Result<void> writeEndFrame(FrameSink& sink, const RequestId& requestId) {
  return sendFrame(sink, requestId, OstrMessageType::end, {}, {});
}

Result<void> writeEmptyValueFrame(FrameSink& sink, const RequestId& requestId) {
  return sendFrame(sink, requestId, OstrMessageType::value, {}, {});
}

Result<void> writeErrorFrame(FrameSink& sink, const RequestId& requestId, Error error) {
  return sendString(sink, requestId, OstrMessageType::error, errorName(error));
}

Result<void> writeStringReply(FrameSink& sink, const RequestId& requestId, std::string_view text) {
  return sendString(sink, requestId, OstrMessageType::value, text);
}

Result<void> writeBookmarkFrame(FrameSink& sink, const RequestId& requestId, std::string_view bookmark) {
  // Checked before any write, so a refused bookmark sends nothing. The bytes go out raw, without
  // the tag and length of a string reply.
  if (bookmark.size() > kOstrMaxBookmarkBytes) return fail(Error::InvalidArgument);
  return sendFrame(sink, requestId, OstrMessageType::pagePause, {}, bookmark);
}

Result<void> writeOkStatusFrame(FrameSink& sink, const RequestId& requestId, std::string_view message) {
  return sendStatus(sink, requestId, [&] { return formatOkMessage(message); });
}

// Goes out as a value frame (type 5), not as type 9: only the text tells the client of the
// failure.
Result<void> writeErrorStatusFrame(FrameSink& sink, const RequestId& requestId, std::string_view message) {
  return sendStatus(sink, requestId, [&] { return formatErrorMessage(message); });
}

Result<void> writeErrorCodeFrame(FrameSink& sink, const RequestId& requestId, Error code, std::string_view message) {
  return sendStatus(sink, requestId, [&] { return formatErrorCodeMessage(errorName(code), message); });
}

Result<void> writeOkResultFrame(FrameSink& sink, const RequestId& requestId, std::string_view resultJson) {
  return sendStatus(sink, requestId, [&] { return formatOkResult(resultJson); });
}

}  // namespace ostrel

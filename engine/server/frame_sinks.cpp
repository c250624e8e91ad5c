/*
 * Turns reply bytes into the output of both sinks: each writeByte passes through its own class's
 * writeAll, and both writeAll methods share appendWebSocketBinaryMessage and report a failed
 * allocation as OutOfMemory.
 */
#include "engine/server/frame_sinks.h"

#include <new>

#include "engine/base/endian.h"

namespace ostrel {

void appendWebSocketBinaryMessage(std::string& out, std::string_view payload) {
  out.push_back(static_cast<char>(0x82));
  if (payload.size() <= 125) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    // A payload of 300 bytes gets the header 82 7E 01 2C, since 300 is 0x012C.
    out.push_back(static_cast<char>(126));
    appendBig(out, static_cast<std::uint16_t>(payload.size()));
  } else {
    out.push_back(static_cast<char>(127));
    appendBig(out, static_cast<std::uint64_t>(payload.size()));
  }
  out.append(payload);
}

Result<void> ConnectionFrameSink::writeAll(std::string_view bytes) {
  try {
    if (webSocket_) {
      appendWebSocketBinaryMessage(output_, bytes);
    } else {
      output_.append(bytes);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

Result<void> ConnectionFrameSink::writeByte(std::uint8_t byte) {
  const char c = static_cast<char>(byte);
  return writeAll({&c, 1});
}

Result<void> WebSocketFrameSink::writeAll(std::string_view bytes) {
  try {
    message_.clear();
    appendWebSocketBinaryMessage(message_, bytes);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // Header and payload reach the inner sink in a single writeAll; a failed write returns before
  // the flush.
  if (auto written = inner_.writeAll(message_); !written) return written;
  return inner_.flush();
}

Result<void> WebSocketFrameSink::writeByte(std::uint8_t byte) {
  const char c = static_cast<char>(byte);
  return writeAll({&c, 1});
}

}  // namespace ostrel

#pragma once
// A connection's output as the reply writers see it. Implementations are
// the plain or TLS connection writer and the WebSocket writer; tests use a
// buffer.
//
// Thread safety: one writer at a time per sink.

#include <cstdint>
#include <string_view>

#include "engine/base/error.h"

namespace ostrel {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Result<void> writeAll(std::string_view bytes) = 0;
  virtual Result<void> writeByte(std::uint8_t byte) {
    char c = static_cast<char>(byte);
    return writeAll({&c, 1});
  }
  virtual Result<void> flush() = 0;
};

}  // namespace ostrel

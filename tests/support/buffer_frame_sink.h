#pragma once
// A FrameSink that keeps what is written, counts writes and flushes, and can
// be told to fail.

#include <string>

#include "engine/server/frame_sink.h"

namespace ostrel::test {

class BufferFrameSink final : public FrameSink {
 public:
  Result<void> writeAll(std::string_view bytes) override {
    if (failWrites) return fail(Error::BrokenPipe);
    ++writes;
    bytesWritten.append(bytes);
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }

  std::string bytesWritten;
  int writes = 0;
  int flushes = 0;
  bool failWrites = false;
};

}  // namespace ostrel::test

#pragma once
// Streams query results to a binary-protocol client: each result Value is
// one OSTR value frame (type 5), batched in a buffer and pushed through the
// connection's FrameSink when a byte or frame threshold is reached or when
// the executor flushes.
//
// Value frame: "OSTR", version 3, type 5, the 16-byte request id, u16 BE 0,
// u32 BE body length, then the body in the wire value encoding.
//
// Thread safety: one executor writes into a sink at a time.

#include <array>
#include <cstdint>
#include <string>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/query/value.h"
#include "engine/server/frame_sink.h"
#include "engine/server/ostr_frame.h"

namespace ostrel {

// Encoding and transport time of one request, in nanoseconds.
struct ResultTiming {
  const Clock* clock = &systemClock();
  std::int64_t encodingNanos = 0;
  std::int64_t transportNanos = 0;
};

class ResultSink {
 public:
  // byteThreshold 0 selects direct mode: every frame is written and flushed
  // on its own.
  ResultSink(FrameSink& writer, std::uint64_t byteThreshold, std::uint64_t frameThreshold, const RequestId& requestId,
             ResultTiming* timing = nullptr)
      : writer_(writer),
        timing_(timing),
        byteThreshold_(byteThreshold),
        frameThreshold_(frameThreshold),
        requestId_(requestId) {}

  // Sends or buffers one value frame. A Value that cannot be encoded
  // (OutOfMemory, ValueTooLong for a body past 4 GiB) leaves the buffer as it
  // was; a writer error during a threshold flush is returned with the
  // earlier frames still buffered.
  Result<void> writeResultFrame(const Value& value);

  // Writes out everything buffered. An empty buffer touches nothing.
  Result<void> flush();

  std::uint64_t pendingFrames() const noexcept { return pendingFrames_; }

  // Switches to buffered mode with these thresholds (an executor that
  // streams many small rows batches them).
  void setThresholds(std::uint64_t byteThreshold, std::uint64_t frameThreshold) noexcept {
    byteThreshold_ = byteThreshold;
    frameThreshold_ = frameThreshold;
  }
  // Releases the buffer's storage and zeroes both thresholds (direct mode).
  // Whatever is still buffered is dropped: flush first.
  void resetBuffer() noexcept {
    std::string().swap(buffer_);
    pendingFrames_ = 0;
    byteThreshold_ = 0;
    frameThreshold_ = 0;
  }
  std::uint64_t byteThreshold() const noexcept { return byteThreshold_; }
  std::uint64_t frameThreshold() const noexcept { return frameThreshold_; }
  // The timing record, or null when the sink keeps none.
  const ResultTiming* timing() const noexcept { return timing_; }

 private:
  FrameSink& writer_;
  ResultTiming* timing_;
  std::uint64_t byteThreshold_;
  std::uint64_t frameThreshold_;
  RequestId requestId_;
  std::string buffer_;
  std::uint64_t pendingFrames_ = 0;
};

}  // namespace ostrel

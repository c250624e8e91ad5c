/*
 * Encodes each result value as one frame at the end of a shared buffer, then either sends that
 * frame at once or lets it gather with others. writeResultFrame() calls flush() once a threshold
 * is met, and flush() empties the buffer only after both the write and the writer's own flush
 * succeed.
 */
#include "engine/query/result_sink.h"

#include <cstring>
#include <new>

#include "engine/base/endian.h"
#include "engine/query/wire_value.h"

namespace ostrel {

Result<void> ResultSink::writeResultFrame(const Value& value) {
  const std::size_t start = buffer_.size();
  auto rollback = [&](Error error) {
    buffer_.resize(start);
    return fail(error);
  };
  std::int64_t began = timing_ ? timing_->clock->monotonicNanos() : 0;
  try {
    // The header's space is set aside first because the body length it carries is known only after
    // encoding.
    buffer_.resize(start + kOstrHeaderBytes);
  } catch (const std::bad_alloc&) {
    return rollback(Error::OutOfMemory);
  }
  if (auto encoded = encodeWireValue(buffer_, value); !encoded) return rollback(encoded.error());
  const std::size_t bodyLength = buffer_.size() - start - kOstrHeaderBytes;
  // The header cannot describe a longer body: refuse it rather than send a
  // wrong length.
  if (bodyLength > UINT32_MAX) return rollback(Error::ValueTooLong);
  writeOstrHeader(buffer_.data() + start, kOstrValueFrame, requestId_, 0, static_cast<std::uint32_t>(bodyLength));
  if (timing_) timing_->encodingNanos += timing_->clock->monotonicNanos() - began;

  if (byteThreshold_ == 0) {
    // Direct mode: this frame alone, written and flushed now.
    std::string frame = buffer_.substr(start);
    // Direct mode uses the buffer only as scratch space, so the frame leaves it whether or not the
    // write succeeds.
    buffer_.resize(start);
    began = timing_ ? timing_->clock->monotonicNanos() : 0;
    auto written = writer_.writeAll(frame);
    if (written) written = writer_.flush();
    if (timing_) timing_->transportNanos += timing_->clock->monotonicNanos() - began;
    return written;
  }
  ++pendingFrames_;
  // The new frame is already counted: with a frame threshold of 3, the third pending frame
  // triggers the flush.
  if (buffer_.size() >= byteThreshold_ || pendingFrames_ >= frameThreshold_) {
    if (auto flushed = flush(); !flushed) {
      --pendingFrames_;
      return rollback(flushed.error());
    }
  }
  return {};
}

Result<void> ResultSink::flush() {
  if (buffer_.empty()) return {};
  std::int64_t began = timing_ ? timing_->clock->monotonicNanos() : 0;
  auto written = writer_.writeAll(buffer_);
  if (written) written = writer_.flush();
  if (timing_) timing_->transportNanos += timing_->clock->monotonicNanos() - began;
  if (!written) return written;
  buffer_.clear();
  pendingFrames_ = 0;
  return {};
}

}  // namespace ostrel

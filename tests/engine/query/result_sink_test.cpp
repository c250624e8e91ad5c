#include "engine/query/result_sink.h"

#include <gtest/gtest.h>

#include "engine/base/endian.h"
#include "engine/query/wire_value.h"
#include "tests/support/buffer_frame_sink.h"

namespace ostrel {
namespace {

RequestId requestId() {
  RequestId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

std::string body(const Value& value) {
  std::string bytes;
  EXPECT_TRUE(encodeWireValue(bytes, value));
  return bytes;
}

TEST(ResultSink, FrameHeaderBytes) {
  test::BufferFrameSink writer;
  ResultSink sink(writer, 0, 1, requestId());
  Value text = Value::makeString(std::string(295, 'x'), std::pmr::get_default_resource());
  ASSERT_TRUE(sink.writeResultFrame(text));
  const std::string& frame = writer.bytesWritten;
  ASSERT_EQ(frame.size(), kOstrHeaderBytes + body(text).size());
  EXPECT_EQ(frame.substr(0, 6), std::string("OSTR\x03\x05", 6));
  EXPECT_EQ(static_cast<std::uint8_t>(frame[6]), 0xA0);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[21]), 0xAF);
  EXPECT_EQ(frame.substr(22, 2), std::string("\0\0", 2));
  // 300-byte body: 00 00 01 2C, big-endian.
  ASSERT_EQ(body(text).size(), 300u);
  EXPECT_EQ(frame.substr(24, 4), std::string("\x00\x00\x01\x2C", 4));
  EXPECT_EQ(frame.substr(28), body(text));
}

TEST(ResultSink, DirectModeWritesAndFlushesEachFrame) {
  test::BufferFrameSink writer;
  ResultSink sink(writer, 0, 100, requestId());
  ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(1)));
  ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(2)));
  EXPECT_EQ(writer.writes, 2);
  EXPECT_EQ(writer.flushes, 2);
  EXPECT_EQ(writer.bytesWritten.size(), 2 * (kOstrHeaderBytes + body(Value::makeLong(1)).size()));
}

TEST(ResultSink, FrameThresholdBatchesIntoOneWrite) {
  test::BufferFrameSink writer;
  ResultSink sink(writer, 1 << 20, 2, requestId());
  ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(1)));
  EXPECT_EQ(writer.writes, 0);
  ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(2)));
  EXPECT_EQ(writer.writes, 1);
  EXPECT_EQ(writer.flushes, 1);
  EXPECT_EQ(sink.pendingFrames(), 0u);
  ASSERT_TRUE(sink.flush());  // empty: nothing touched
  EXPECT_EQ(writer.writes, 1);
  EXPECT_EQ(writer.flushes, 1);
}

TEST(ResultSink, AFailedFlushKeepsEarlierFramesAndDropsThisOne) {
  test::BufferFrameSink writer;
  ResultSink sink(writer, 1 << 20, 2, requestId());
  ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(1)));
  writer.failWrites = true;
  EXPECT_EQ(sink.writeResultFrame(Value::makeLong(2)).error(), Error::BrokenPipe);
  EXPECT_EQ(sink.pendingFrames(), 1u);
  writer.failWrites = false;
  ASSERT_TRUE(sink.flush());
  EXPECT_EQ(writer.bytesWritten.size(), kOstrHeaderBytes + body(Value::makeLong(1)).size());
}

}  // namespace
}  // namespace ostrel

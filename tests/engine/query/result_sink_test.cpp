/*
 * Checks how ResultSink turns Values into frames and when it passes them on, using an in-memory
 * writer that records bytes and counts writes and flushes. Expected bodies come from the wire
 * encoder itself, so the tests pin framing, batching and order more than the value encoding. A
 * frame is either written at once or held until a byte or frame threshold is reached or flush is
 * called. Failure cases show that a frame that was refused leaves the earlier ones intact, and a
 * stepping clock makes the timing sums exact.
 */
#include "engine/query/result_sink.h"

#include <gtest/gtest.h>

#include "engine/base/endian.h"
#include "engine/server/ostr_frame.h"
#include "engine/query/wire_value.h"
#include "tests/support/buffer_frame_sink.h"

namespace ostrel {
namespace {

// Each byte differs, running from 0xA0 to 0xAF, so an id that is shifted or cut short in the
// header shows up at its first or last byte.
RequestId requestId() {
  RequestId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

std::string body(const Value& value) {
  std::string bytes;
  // A failed encoding is recorded without stopping the test, so the caller may go on with
  // incomplete bytes.
  EXPECT_TRUE(encodeWireValue(bytes, value));
  return bytes;
}

TEST(ResultSink, FrameHeaderBytes) {
  test::BufferFrameSink writer;
  // A byte threshold of 0 sends each frame straight to the writer, so the bytes can be checked
  // without calling flush.
  ResultSink sink(writer, 0, 1, requestId());
  Value text = Value::makeString(std::string(295, 'x'), std::pmr::get_default_resource());
  ASSERT_TRUE(sink.writeResultFrame(text));
  const std::string& frame = writer.bytesWritten;
  ASSERT_EQ(frame.size(), kOstrHeaderBytes + body(text).size());
  // The checks follow the header from front to back: six fixed bytes, the id at offsets 6 to 21,
  // two zero bytes, a four-byte body length at 24, and the body from offset 28.
  EXPECT_EQ(frame.substr(0, 6), std::string("OSTR\x03\x05", 6));
  EXPECT_EQ(static_cast<std::uint8_t>(frame[6]), 0xA0);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[21]), 0xAF);
  // The explicit length is needed: built from a plain C string, the expected value would end at
  // the first zero byte and be empty.
  EXPECT_EQ(frame.substr(22, 2), std::string("\0\0", 2));
  // 300-byte body: 00 00 01 2C, big-endian.
  ASSERT_EQ(body(text).size(), 300u);
  EXPECT_EQ(frame.substr(24, 4), std::string("\x00\x00\x01\x2C", 4));
  EXPECT_EQ(frame.substr(28), body(text));
}

TEST(ResultSink, DirectModeWritesAndFlushesEachFrame) {
  test::BufferFrameSink writer;
  // The frame threshold of 100 is far from reached, which shows that a byte threshold of 0 alone
  // is enough to write each frame.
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
  // One frame is still below both limits, so nothing has reached the writer yet. The second frame
  // brings the count to 2 and sends both together.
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
  // The second frame reaches the threshold and starts the write that fails. The error goes to the
  // caller of this frame, which is taken out of the buffer again, while the first stays for a
  // later flush.
  EXPECT_EQ(sink.writeResultFrame(Value::makeLong(2)).error(), Error::BrokenPipe);
  EXPECT_EQ(sink.pendingFrames(), 1u);
  writer.failWrites = false;
  ASSERT_TRUE(sink.flush());
  // Exactly one frame arrives, so the failed attempt left no bytes behind and the dropped frame
  // was not sent later.
  EXPECT_EQ(writer.bytesWritten.size(), kOstrHeaderBytes + body(Value::makeLong(1)).size());
}

// When the sink writes, by its thresholds: each row sends `count` small
// results and says how many writes (each followed by a flush) reached the
// writer before the final explicit flush, and how many frames stayed
// buffered.
TEST(ResultSink, ThresholdsDecideWhenTheBufferIsWritten) {
  // The byte threshold rows are built from this size, so they rely on all the small longs sent
  // below having encodings of equal length.
  const std::uint64_t frame = kOstrHeaderBytes + body(Value::makeLong(1)).size();
  struct Case {
    std::string_view name;
    std::uint64_t byteThreshold;
    std::uint64_t frameThreshold;
    int count;
    int writes;
    std::uint64_t pending;
  };
  // A threshold counts as reached when it is met exactly. With 5 frames and a limit of two frame
  // sizes, writes follow frames 2 and 4 and one frame stays. One byte more and the first write
  // waits for frame 3, leaving two.
  const Case kCases[] = {
      {"direct mode: one write per frame", 0, 1000, 5, 5, 0},
      {"frame threshold 2", 1 << 20, 2, 5, 2, 1},
      {"frame threshold 1", 1 << 20, 1, 3, 3, 0},
      {"byte threshold of exactly two frames", 2 * frame, 1000, 5, 2, 1},
      {"byte threshold just past two frames", 2 * frame + 1, 1000, 5, 1, 2},
      {"byte threshold below one frame", 1, 1000, 3, 3, 0},
      {"neither reached", 1 << 20, 1000, 5, 0, 5},
  };
  for (const Case& c : kCases) {
    test::BufferFrameSink writer;
    ResultSink sink(writer, c.byteThreshold, c.frameThreshold, requestId());
    for (int i = 0; i < c.count; ++i) ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(i))) << c.name;
    EXPECT_EQ(writer.writes, c.writes) << c.name;
    EXPECT_EQ(writer.flushes, c.writes) << c.name;
    EXPECT_EQ(sink.pendingFrames(), c.pending) << c.name;
    ASSERT_TRUE(sink.flush()) << c.name;
    // The closing flush adds a write only if frames were waiting; with an empty buffer the count
    // stays as it was.
    EXPECT_EQ(writer.writes, c.writes + (c.pending > 0 ? 1 : 0)) << c.name;
    EXPECT_EQ(sink.pendingFrames(), 0u) << c.name;
    // Every frame arrived, in order, whatever the batching.
    std::string expected;
    for (int i = 0; i < c.count; ++i) {
      std::string bytes = body(Value::makeLong(i));
      std::string header(kOstrHeaderBytes, '\0');
      // The header is written in place into a string already sized for it. Its length field counts
      // the body only, not the header.
      writeOstrHeader(header.data(), kOstrValueFrame, requestId(), 0, static_cast<std::uint32_t>(bytes.size()));
      expected += header + bytes;
    }
    EXPECT_EQ(writer.bytesWritten, expected) << c.name;
  }
}

// A list whose encoding fails part-way (a bulk set too large for a frame)
// leaves the buffer as it was: the frames before it still go out whole.
TEST(ResultSink, AValueThatCannotBeEncodedLeavesTheBufferAsItWas) {
  // Runs once in direct mode and once with buffering, since a failed encoding must leave no trace
  // in either.
  for (std::uint64_t byteThreshold : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
    test::BufferFrameSink writer;
    ResultSink sink(writer, byteThreshold, 1000, requestId());
    ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(1)));
    std::pmr::memory_resource* resource = std::pmr::get_default_resource();
    BulkSetValue bulk(resource);
    // The count is 8589934592, more than a four-byte length field can express. It is held as a
    // single entry, so the test itself needs little memory.
    bulk.push_back(BulkSetEntry{Value::makeLong(2), std::uint64_t{1} << 33});
    ValueList items(resource);
    // The string comes first so that the list has an encodable item ahead of the one that fails.
    items.push_back(Value::makeString("before", resource));
    items.push_back(Value::makeBulkSet(std::move(bulk)));
    EXPECT_EQ(sink.writeResultFrame(Value::makeList(std::move(items))).error(), Error::ValueTooLong);
    ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(3)));
    ASSERT_TRUE(sink.flush());
    EXPECT_EQ(writer.bytesWritten.size(), 2 * (kOstrHeaderBytes + body(Value::makeLong(1)).size()))
        << byteThreshold;
    // The offset skips the whole first frame and the second header, leaving the second body, which
    // must be the value sent after the failure.
    EXPECT_EQ(writer.bytesWritten.substr(kOstrHeaderBytes + body(Value::makeLong(1)).size() + kOstrHeaderBytes),
              body(Value::makeLong(3)));
  }
}

// A manual clock that moves a fixed step on every reading: the timing
// record gets one step of encoding per frame and one of transport per
// write.
class SteppingClock final : public Clock {
 public:
  std::int64_t wallMillis() const override { return 0; }
  // Readings run 10, 20, 30 and so on, so a start and stop pair with no reading between them
  // measures exactly 10.
  std::int64_t monotonicNanos() const override { return now_ += 10; }

 private:
  // Mutable because the clock interface reads time through const methods, while this clock
  // advances on each reading.
  mutable std::int64_t now_ = 0;
};

TEST(ResultSink, TimingAddsEncodingAndTransport) {
  SteppingClock clock;
  ResultTiming timing;
  timing.clock = &clock;
  test::BufferFrameSink writer;
  ResultSink sink(writer, 1 << 20, 2, requestId(), &timing);
  ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(1)));
  ASSERT_TRUE(sink.writeResultFrame(Value::makeLong(2)));  // reaches the frame threshold
  // Two frames encoded at 10 each give 20, and the single write they share gives 10.
  EXPECT_EQ(timing.encodingNanos, 20);
  EXPECT_EQ(timing.transportNanos, 10);
  ASSERT_TRUE(sink.flush());  // empty: no reading, no time
  EXPECT_EQ(timing.transportNanos, 10);
}

}  // namespace
}  // namespace ostrel

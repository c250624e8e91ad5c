// The shared frame of the loaders: reading lines through the fixed buffer,
// the summary, progress and failure texts, and the progress frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/documents/import_json.h"
#include "engine/documents/import_line_reader.h"
#include "engine/documents/import_progress.h"
#include "tests/engine/documents/import_fixture.h"
#include "tests/support/buffer_frame_sink.h"

namespace ostrel {
namespace {

// Lines as text; an over-long line as "<long>".
std::vector<std::string> readAll(const std::string& path, std::uint64_t bufferSize) {
  // The buffer size is passed on unchanged, so a case can place a line exactly on the buffer's
  // edge.
  auto reader = ImportLineReader::open(path, bufferSize);
  EXPECT_TRUE(reader);
  std::vector<std::string> lines;
  for (;;) {
    auto item = reader->next();
    EXPECT_TRUE(item);
    // A failed read ends the loop as well, after the expectation above has recorded it; otherwise
    // a lasting error would loop forever.
    if (!item || item->kind == ImportLineReader::Kind::end) return lines;
    lines.push_back(item->kind == ImportLineReader::Kind::overLong ? "<long>" : std::string(item->line));
  }
}

using ImportFrame = test::ImportTest;

TEST_F(ImportFrame, LinesFitWithTheirLineFeedAndALastLineMayFillTheBuffer) {
  struct Case {
    std::string content;
    std::uint64_t buffer;
    std::vector<std::string> lines;
  };
  // A line feed ends a line rather than starting another: "\n\n" gives two empty lines, not three.
  // A carriage return stays in the text. Forty bytes against a buffer of eight are reported once
  // as over-long, and reading resumes after the next line feed. In the last case each line with
  // its line feed takes exactly the three bytes of the buffer.
  const Case cases[] = {
      {"a\nbb\nccc", 8, {"a", "bb", "ccc"}},
      {"a\nbb\n", 8, {"a", "bb"}},
      {"", 8, {}},
      {"\n\n", 8, {"", ""}},
      {"abc\r\nd", 8, {"abc\r", "d"}},
      {"1234567\nx", 8, {"1234567", "x"}},           // seven bytes and the line feed fill the buffer
      {"12345678\nx", 8, {"<long>", "x"}},           // eight bytes and the line feed do not
      {"12345678", 8, {"12345678"}},                 // a last line without line feed may fill it
      {"123456789", 8, {"<long>"}},
      {"x\n" + std::string(40, 'y') + "\nz\n", 8, {"x", "<long>", "z"}},
      {std::string(40, 'y') + "\n" + std::string(40, 'y'), 8, {"<long>", "<long>"}},
      {"ab\ncd\nef\ngh\n", 3, {"ab", "cd", "ef", "gh"}},
  };
  int index = 0;
  for (const Case& test : cases) {
    // The index gives each case a file of its own.
    std::string path = writeFile("lines" + std::to_string(index++), test.content);
    EXPECT_EQ(readAll(path, test.buffer), test.lines) << test.content;
  }
}

TEST_F(ImportFrame, AMissingFileIsFileNotFound) {
  // The error comes from open itself, before a line is asked for.
  EXPECT_EQ(ImportLineReader::open(dir_ / "absent", 64).error(), Error::FileNotFound);
}

TEST(ImportTexts, SummaryProgressAndFailure) {
  // The values print in the order of the struct's fields; the empty last one leaves no trace in
  // the text.
  EXPECT_EQ(formatImportSummary({12, 0, 3, 4567, {}}), R"({"total_records":12,"errors":0,"batches":3,"elapsed_ns":4567})");
  // The largest unsigned 64-bit number must print in full; through a signed type it would come out
  // as -1.
  EXPECT_EQ(formatImportSummary({18446744073709551615ull, 1, 2, 3, {}}),
            R"({"total_records":18446744073709551615,"errors":1,"batches":2,"elapsed_ns":3})");
  EXPECT_EQ(formatImportProgress(20000, 2), R"({"progress":true,"records":20000,"batches":2})");
  EXPECT_EQ(formatImportFailed(3), "Import failed: 3 record(s) were skipped");
}

TEST(ImportTexts, ProgressFrameIsOneStringValueWithTheRequestId) {
  test::BufferFrameSink sink;
  RequestId id{};
  // The id bytes run from 1 to 16, so a shifted or reversed copy would not match.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_TRUE(writeImportProgressFrame(sink, id, 10000, 1));
  const std::string text = R"({"progress":true,"records":10000,"batches":1})";
  const std::string& frame = sink.bytesWritten;
  // The header is 4 + 1 + 1 + 16 + 2 + 4 = 28 bytes, and the value adds a one-byte tag and a
  // four-byte length. With 45 bytes of text the frame is 78 bytes long.
  ASSERT_EQ(frame.size(), 28 + 5 + text.size());
  EXPECT_EQ(frame.substr(0, 4), "OSTR");
  EXPECT_EQ(frame[4], 3);
  EXPECT_EQ(frame[5], 5);
  EXPECT_EQ(frame.substr(6, 16), std::string(reinterpret_cast<const char*>(id.data()), 16));
  EXPECT_EQ(loadBig<std::uint16_t>(frame.data() + 22), 0);
  // The payload length is big-endian and counts the value's own five leading bytes: 50 here, while
  // the inner length below is 45.
  EXPECT_EQ(loadBig<std::uint32_t>(frame.data() + 24), 5 + text.size());
  EXPECT_EQ(frame[28], 5);
  EXPECT_EQ(loadBig<std::uint32_t>(frame.data() + 29), text.size());
  EXPECT_EQ(frame.substr(33), text);
  // The frame is flushed once, after which a reader can have it whole.
  EXPECT_EQ(sink.flushes, 1);

  sink.failWrites = true;
  EXPECT_EQ(writeImportProgressFrame(sink, id, 1, 1).error(), Error::BrokenPipe);
}

TEST(ImportJsonLine, KeepsMemberOrderAndNumberForms) {
  auto json = ImportJson::parse(R"({"z":1,"a":-2,"m":2.5,"big":9223372036854775808,"huge":123456789012345678901234,"e":1e2})");
  ASSERT_TRUE(json);
  std::vector<std::string> names;
  // Collects the names as the parser lists them; the expected order is that of the text, not
  // alphabetical.
  for (const auto& [name, value] : json->members()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m", "big", "huge", "e"}));
  EXPECT_EQ(json->find("a")->asInt64(), -2);
  // A fraction is refused rather than cut down to 2.
  EXPECT_EQ(json->find("m")->asInt64(), std::nullopt);
  EXPECT_FALSE(json->find("m")->isIntegerText());
  // 9223372036854775808 is one more than the largest signed 64-bit integer. It still counts as
  // integer text, but asInt64 has no value for it, so a caller must handle the two answers
  // separately.
  EXPECT_TRUE(json->find("big")->isIntegerText());
  EXPECT_EQ(json->find("big")->asInt64(), std::nullopt);
  EXPECT_EQ(json->find("big")->text(), "9223372036854775808");
  EXPECT_TRUE(json->find("huge")->isIntegerText());
  // Twenty-four digits fit no 64-bit type; the text keeps each of them.
  EXPECT_EQ(json->find("huge")->text(), "123456789012345678901234");
  // The form decides, not the value: 1e2 equals 100 but is written with an exponent.
  EXPECT_FALSE(json->find("e")->isIntegerText());
  EXPECT_EQ(json->find("e")->asDouble(), 100.0);
}

TEST(ImportJsonLine, RefusesWhatIsNotOneCleanJsonValue) {
  struct Case {
    std::string text;
    Error error;
  };
  // Twenty members k0 to k19, then k7 again as the twenty-first, so the repeat is far from its
  // first use and the object is not a tiny one.
  std::string manyMembers = "{";
  for (int i = 0; i < 20; ++i) manyMembers += "\"k" + std::to_string(i) + "\":1,";
  manyMembers += "\"k7\":2}";
  // Besides broken syntax, the cases cover a second value after the first, blank input, a byte
  // that is not valid UTF-8, and a repeated name inside a nested object.
  const Case cases[] = {
      {"{", Error::SyntaxError},
      {"{} {}", Error::SyntaxError},
      {"  ", Error::SyntaxError},
      {"{\"a\":\"\xff\"}", Error::SyntaxError},
      {R"({"a":1,"a":2})", Error::DuplicateField},
      {R"({"p":{"x":1,"x":1}})", Error::DuplicateField},
      {manyMembers, Error::DuplicateField},
      {std::string(200, '[') + std::string(200, ']'), Error::NestingTooDeep},
  };
  for (const Case& test : cases) {
    auto parsed = ImportJson::parse(test.text);
    ASSERT_FALSE(parsed) << test.text;
    EXPECT_EQ(parsed.error(), test.error) << test.text;
  }
  // Names must be unique within one object; two objects in an array may share them.
  EXPECT_TRUE(ImportJson::parse(R"([{"a":1},{"a":2}])"));
  // A depth of 100 is accepted while 200 above is refused, so the limit lies between them.
  EXPECT_TRUE(ImportJson::parse(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace ostrel

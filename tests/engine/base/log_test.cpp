/*
 * Checks the text of a log line: level, scope in brackets if there is one, then the message, with
 * control characters escaped. The fixture installs a sink that collects lines in place of the
 * usual output.
 */
#include "engine/base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
  }
  // The sink holds this fixture's address, so it must go before the fixture does, or a later log
  // call would write into a destroyed vector.
  void TearDown() override { setLogSink(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(LogCapture, LineFormWithAndWithoutScope) {
  logInfo("registry", "Database '{}' deleted.", "people");
  logWarning("", "plain {}", 7);
  logError("wal", "append failed: {}", "error.NoSpaceLeft");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "info (registry): Database 'people' deleted.");
  EXPECT_EQ(lines[1], "warning: plain 7");
  EXPECT_EQ(lines[2], "error (wal): append failed: error.NoSpaceLeft");
}

TEST_F(LogCapture, OutsideTextCannotForgeASecondLine) {
  logInfo("registry", "Database '{}' deleted.", "x\ninfo (registry): forged\r\x01\x7f");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(lines[0], "info (registry): Database 'x\\ninfo (registry): forged\\r\\x01\\x7f' deleted.");
}

TEST(LogFormat, ScopeIsEscapedToo) {
  EXPECT_EQ(formatLogLine(LogLevel::warning, "a\nb", "m"), "warning (a\\nb): m");
}

}  // namespace
}  // namespace ostrel

#include <gtest/gtest.h>

#include <string>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

TEST(EngineHandle, InitOpensNoDatabaseAndCloseLogsItsLine) {
  test::TempDir dir;
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  ostreldb_engine* engine = ostreldb_init((dir / "data").c_str(), 64ull << 20);
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(isDirectory(dir / "data"));
  EXPECT_TRUE(EngineHandle::fromC(engine)->registry().openNames().empty());
  ostreldb_close(engine);
  setLogSink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "info (ffi): FFI embedded graph environment shut down cleanly.");
  ostreldb_close(nullptr);  // harmless
}

TEST(EngineHandle, RefusedDataDirectories) {
  test::TempDir dir;
  struct Case { std::string path; const char* error; };
  const Case kCases[] = {
      {"", "BadPathName"},
      {dir / "missing/parent", "FileNotFound"},
  };
  setLogSink([](LogLevel, std::string_view) {});
  for (const auto& c : kCases) {
    EXPECT_EQ(ostreldb_init(c.path.c_str(), 1 << 20), nullptr) << c.path;
    EXPECT_STREQ(ostreldb_last_error(), c.error);
  }
  EXPECT_EQ(ostreldb_init(nullptr, 1 << 20), nullptr);
  setLogSink(nullptr);
}

TEST(EngineHandle, RelabelNeedsAnOpenDatabaseAndNullHandlesDoNothing) {
  test::TempDir dir;
  ostreldb_engine* engine = ostreldb_init((dir / "data").c_str(), 64ull << 20);
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(ostreldb_relabel_vertex(engine, "never_opened", 1, "x"));
  EXPECT_FALSE(ostreldb_relabel_vertex(nullptr, "db", 1, "x"));
  EXPECT_EQ(ostreldb_memory_list(nullptr, "db"), nullptr);
  ostreldb_close(engine);
}

}  // namespace
}  // namespace ostrel

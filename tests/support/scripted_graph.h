#pragma once
// A fresh engine in a temporary folder, asked through the C entry: the
// graph a test's script builds (its answer must be "1"), then each
// question read-only or writing, with the answer as text (an error as the
// engine's error answer, or "(none) " and the last error).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "engine/host/include/ostreldb.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

class ScriptedGraph : public ::testing::Test {
 protected:
  ScriptedGraph(std::string database, std::string_view graph) : database_(std::move(database)), graph_(graph) {}

  void SetUp() override {
    engine_ = ostreldb_init((dir_.path() + "/data").c_str(), 64ull << 20);
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(ask(std::string(graph_), false), "1");
  }
  void TearDown() override { ostreldb_close(engine_); }

  std::string ask(const std::string& script, bool readOnly = true) {
    char* answer = readOnly ? ostreldb_query_readonly(engine_, database_.c_str(), script.c_str())
                            : ostreldb_query(engine_, database_.c_str(), script.c_str());
    if (answer == nullptr) return std::string("(none) ") + ostreldb_last_error();
    std::string text(answer);
    ostreldb_free(answer);
    return text;
  }

  TempDir dir_;
  ostreldb_engine* engine_ = nullptr;

 private:
  std::string database_;
  std::string_view graph_;
};

}  // namespace ostrel::test

/*
 * Exports small graphs and compares the resulting bytes with the exact text expected, since the
 * format of numbers, escapes and ids is what is being checked. The fixture keeps the database and
 * the output side by side in one temporary directory, which lets tests count directory entries to
 * find stray files. Two tests change process-wide state, standard output or the file-size limit,
 * and put it back before they assert on the export's result.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/base/system.h"
#include "engine/documents/ndjson.h"
#include "tests/engine/documents/ndjson_graphs.h"

namespace ostrel {
namespace {

using test::must;
using P = PropertyValue;

std::string fileText(const std::string& path) { return must(readWholeFile(path)); }

// The store is declared after the directory, so it is closed before the directory is removed.
class NdjsonExport : public testing::Test {
 protected:
  void SetUp() override { store_ = test::openLayoutBStore(dir_ / "db"); }
  GraphStore& store() { return *store_; }
  std::string exportText() {
    const std::string path = dir_ / "out.ndjson";
    must(exportNdjson(store(), path), "export");
    return fileText(path);
  }

  test::TempDir dir_;
  std::unique_ptr<LayoutBStore> store_;
};

TEST_F(NdjsonExport, AnEmptyDatabaseGivesAnEmptyFile) {
  const std::string path = dir_ / "empty.ndjson";
  ASSERT_TRUE(exportNdjson(store(), path));
  // The file must exist even with nothing to write, so an empty export can be told from one that
  // did not happen.
  EXPECT_TRUE(pathExists(path));
  EXPECT_EQ(fileText(path), "");
}

TEST_F(NdjsonExport, ExactLines) {
  auto txn = must(store().beginWriteTxn());
  VertexId bare = test::addVertex(store(), txn, "person", {});
  // The literal is split after \x01 because e is a hex digit: joined, the compiler would read
  // \x01e as the single byte 0x1E.
  VertexId odd = test::addVertex(store(), txn, std::string("a\"b\\c\td\x01" "e\xC3\xA9\x7F"),
                                 {{"ref", P::vertexId(42)},
                                  {"half", P::doubleValue(0.5)},
                                  {"three", P::doubleValue(3.0)},
                                  {"tiny", P::floatValue(1e-7)},
                                  {"big", P::doubleValue(1e21)},
                                  {"neg", P::integer(-12)},
                                  {"nan", P::doubleValue(std::numeric_limits<double>::quiet_NaN())},
                                  {"inf", P::doubleValue(-std::numeric_limits<double>::infinity())},
                                  {"none", P::null()},
                                  {"yes", P::boolean(true)},
                                  {"sym", P::symbolic("x+1")},
                                  {"line", P::string("a\nb\rc\x1f")}});
  EdgeId plain = test::addEdge(store(), txn, bare, odd, "knows", {});
  // The second edge runs the opposite way, so swapped ends would show in the output.
  EdgeId weighted = test::addEdge(store(), txn, odd, bare, "rates", {{"weight", P::doubleValue(2.0)}, {"edge", P::edgeId(7)}});
  must(txn.commit());

  // Whole doubles lose their fraction (3.0 becomes 3), and 1e-7 and 1e21 are spelled out without
  // an exponent. JSON has no NaN or infinity, so both become null. Vertex and edge ids become
  // plain numbers and a symbolic value becomes a string. Vertex lines come before edge lines.
  const std::string expected =
      R"({"type":"V","id":)" + std::to_string(bare) + R"(,"label":"person","props":{}})" "\n" +
      R"({"type":"V","id":)" + std::to_string(odd) +
      R"(,"label":"a\"b\\c\td\u0001e)" "\xC3\xA9\x7F" R"(","props":{"ref":42,"half":0.5,"three":3,"tiny":0.0000001,)"
      R"("big":1000000000000000000000,"neg":-12,"nan":null,"inf":null,"none":null,"yes":true,"sym":"x+1",)"
      R"("line":"a\nb\rc\u001f"}})" "\n" +
      R"({"type":"E","id":)" + std::to_string(plain) + R"(,"out":)" + std::to_string(bare) + R"(,"in":)" +
      std::to_string(odd) + R"(,"label":"knows","props":{}})" "\n" +
      R"({"type":"E","id":)" + std::to_string(weighted) + R"(,"out":)" + std::to_string(odd) + R"(,"in":)" +
      std::to_string(bare) + R"(,"label":"rates","props":{"weight":2,"edge":7}})" "\n";
  const std::string text = exportText();
  // Vertices come in the store's key order: check both lines regardless.
  EXPECT_EQ(text, expected);
}

TEST_F(NdjsonExport, StringEscapes) {
  struct Case {
    std::string text;
    std::string_view json;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\t\t", R"("q\"b\\t\t")"},
      {std::string("\x00\x08\x0c\x1f", 4), R"("\u0000\u0008\u000c\u001f")"},
      {"\xC3\xA9\xFF\x7F", "\"\xC3\xA9\xFF\x7F\""},
      {"\n\r", R"("\n\r")"},
  };
  for (const auto& c : kCases) {
    std::string out;
    writeNdjsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST_F(NdjsonExport, AnEmptyPathWritesToStandardOutput) {
  auto txn = must(store().beginWriteTxn());
  VertexId id = test::addVertex(store(), txn, "person", {{"name", P::string("ann")}});
  must(txn.commit());

  const std::string captured = dir_ / "stdout.txt";
  // Text still buffered by the test runner must reach the real output first, or it would land in
  // the captured file.
  std::fflush(stdout);
  // Keeps a second descriptor for the real output, so it can be put back after the export.
  const int saved = ::dup(STDOUT_FILENO);
  const int target = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(target, 0);
  ::dup2(target, STDOUT_FILENO);
  ::close(target);
  // The result is held and checked after the output is restored, so a failure message does not go
  // into the captured file.
  auto exported = exportNdjson(store(), "");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(exported);
  EXPECT_EQ(fileText(captured),
            R"({"type":"V","id":)" + std::to_string(id) + R"(,"label":"person","props":{"name":"ann"}})" "\n");
  EXPECT_EQ(must(listDirectory(dir_.path())).size(), 2u);  // db and stdout.txt: no file for the empty path
}

TEST_F(NdjsonExport, AFailedExportLeavesNoFileAndKeepsTheOldOne) {
  // Six hundred records take far more than the 4096 bytes allowed below, so the export cannot
  // finish.
  test::buildGeneratedGraph(store(), 300, 300);
  const std::string path = dir_ / "out.ndjson";
  {
    // The block closes the old file before the export starts.
    auto old = must(File::open(path, O_WRONLY | O_CREAT | O_TRUNC));
    ASSERT_TRUE(old.writeAll("earlier export\n"));
  }

  // A file-size limit makes the writes fail part way.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal kills the process. When it is ignored, the write that passes the limit
  // fails with an error code instead, which the export reports as FileTooBig.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers the soft limit and leaves the hard one, because an ordinary process may raise its soft
  // limit again up to the hard one.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto exported = exportNdjson(store(), path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), Error::FileTooBig);
  // The old content is untouched although the export had begun writing, so a reader of this path
  // does not meet a half-written file.
  EXPECT_EQ(fileText(path), "earlier export\n");
  EXPECT_EQ(must(listDirectory(dir_.path())).size(), 2u);  // db and out.ndjson: no temporary left

  // A directory that does not exist: nothing is created.
  EXPECT_EQ(exportNdjson(store(), dir_ / "missing/out.ndjson").error(), Error::FileNotFound);
  // The same export without the limit replaces the old file.
  ASSERT_TRUE(exportNdjson(store(), path));
  EXPECT_NE(fileText(path), "earlier export\n");
}

}  // namespace
}  // namespace ostrel

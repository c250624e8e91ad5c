// A child process commits write transactions in a loop and reports each
// acknowledged commit through a pipe; the parent kills it with SIGKILL at a
// random moment and reopens the database. Every acknowledged transaction
// must be there, and no part of an unacknowledged one. Likewise a child
// that imports a file, killed at any moment of the load or its adjacency
// build.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "engine/documents/ndjson.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"
#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::must;

RegistrySettings settingsFor(const std::string& root) {
  RegistrySettings settings;
  settings.rootPath = root;
  settings.defaultMapSize = 256ull << 20;
  settings.layoutBOpener = openLayoutB;
  return settings;
}

// Forks a child that runs `body` with the write end of a pipe (it never
// returns); the parent gets the read end in `reports`. -1 when either
// cannot be had.
template <class Body>
pid_t startChild(Body&& body, int& reports) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (child == 0) {
    ::close(fds[0]);
    body(fds[1]);
    _exit(9);
  }
  ::close(fds[1]);
  reports = fds[0];
  return child;
}

// Each transaction: two vertices with their sequence number and an edge
// between them, so a half-applied transaction is visible.
[[noreturn]] void commitForever(const std::string& root, int reportFd) {
  auto registry = Registry::init(settingsFor(root));
  auto service = registry->openService("crash");
  if (!service) _exit(2);
  auto& graph = (*service)->graph();
  for (std::int64_t seq = 1;; ++seq) {
    auto txn = graph.beginWriteTxn();
    if (!txn) _exit(3);
    auto a = graph.addVertex(*txn, "a");
    auto b = graph.addVertex(*txn, "b");
    if (!a || !b) _exit(4);
    if (!graph.setProperty(*txn, *a, "seq", PropertyValue::integer(seq))) _exit(5);
    if (!graph.setProperty(*txn, *b, "seq", PropertyValue::integer(seq))) _exit(5);
    if (!graph.addEdge(*txn, *a, *b, "pair", {})) _exit(6);
    if (!txn->commit()) _exit(7);
    if (::write(reportFd, &seq, sizeof seq) != sizeof seq) _exit(8);
  }
}

TEST(WalCrash, EveryAcknowledgedCommitSurvivesSigkill) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    test::TempDir dir;
    int reports = -1;
    pid_t child = startChild([&](int reportFd) { commitForever(dir / "data", reportFd); }, reports);
    ASSERT_GE(child, 0);
    // Read acknowledgements until a random number of them has arrived.
    const std::int64_t killAfter = std::uniform_int_distribution<std::int64_t>(5, 120)(random);
    std::int64_t acknowledged = 0;
    while (acknowledged < killAfter) {
      std::int64_t seq;
      if (::read(reports, &seq, sizeof seq) != sizeof seq) break;
      acknowledged = seq;
    }
    ::kill(child, SIGKILL);
    // Acknowledgements already in the pipe count too.
    std::int64_t seq;
    while (::read(reports, &seq, sizeof seq) == sizeof seq) acknowledged = seq;
    ::close(reports);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
    ASSERT_GE(acknowledged, 5);

    auto registry = Registry::init(settingsFor(dir / "data"));
    auto service = must(registry->openService("crash"));
    auto& graph = service->graph();
    auto txn = must(graph.beginReadTxn());
    const std::uint64_t vertices = must(graph.vertexCount(txn));
    const std::uint64_t edges = must(graph.edgeCount(txn));
    EXPECT_EQ(vertices, 2 * edges) << "a transaction was applied in part";
    EXPECT_GE(static_cast<std::int64_t>(edges), acknowledged);
    // Sequence numbers are exactly 1..edges, each on two vertices.
    std::multiset<std::int64_t> seen;
    auto all = must(graph.allVertices(txn, nullptr));
    for (VertexId id : test::drain(all)) {
      auto value = must(graph.getVertexProperty(txn, id, "seq", std::pmr::get_default_resource()));
      ASSERT_TRUE(value.has_value());
      seen.insert(value->asInteger());
    }
    for (std::int64_t s = 1; s <= static_cast<std::int64_t>(edges); ++s) EXPECT_EQ(seen.count(s), 2u) << s;
  }
}

// An import into an empty database builds its edges' adjacency after its
// last commit. Killed at any moment (loading, building, or done), the
// database reopens with whole batches only, and every edge kept has both
// of its adjacency rows.
constexpr int kImportVertices = 12'000;
constexpr int kImportEdges = 40'000;

[[noreturn]] void importAndReport(const std::string& root, int reportFd) {
  std::string text;
  for (int i = 1; i <= kImportVertices; ++i) text += fmt::format(R"({{"type":"V","id":{},"label":"p"}})" "\n", i);
  for (int i = 0; i < kImportEdges; ++i) {
    text += fmt::format(R"({{"type":"E","out":{},"in":{},"label":"k","props":{{"weight":{}}}}})" "\n",
                        1 + i % kImportVertices, 1 + (i * 7919) % kImportVertices, i % 10);
  }
  auto registry = Registry::init(settingsFor(root));
  auto service = registry->openService("crash");
  if (!service) _exit(2);
  char started = 's';
  if (::write(reportFd, &started, 1) != 1) _exit(8);
  // One batch per commit: as many whole batches as can be.
  if (!importNdjson((*service)->graph(), text, service->get(), 1)) _exit(3);
  char done = 'd';
  if (::write(reportFd, &done, 1) != 1) _exit(8);
  _exit(0);
}

TEST(WalCrash, AnImportKilledAtAnyMomentKeepsWholeBatchesWithTheirAdjacency) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    test::TempDir dir;
    int reports = -1;
    pid_t child = startChild([&](int reportFd) { importAndReport(dir / "data", reportFd); }, reports);
    ASSERT_GE(child, 0);
    char report = 0;
    ASSERT_EQ(::read(reports, &report, 1), 1);
    // Anywhere from the first batches to after the end.
    ::usleep(std::uniform_int_distribution<int>(0, 1'500'000)(random));
    ::kill(child, SIGKILL);
    bool finished = ::read(reports, &report, 1) == 1;
    ::close(reports);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto registry = Registry::init(settingsFor(dir / "data"));
    auto service = must(registry->openService("crash"));
    auto& graph = service->graph();
    auto txn = must(graph.beginReadTxn());
    const std::uint64_t vertices = must(graph.vertexCount(txn));
    const std::uint64_t edges = must(graph.edgeCount(txn));
    if (finished) {
      EXPECT_EQ(vertices, std::uint64_t{kImportVertices});
      EXPECT_EQ(edges, std::uint64_t{kImportEdges});
    }
    EXPECT_EQ((vertices + edges) % kNdjsonImportBatch, 0u) << "a batch was kept in part";
    EXPECT_TRUE(edges == 0 || vertices == std::uint64_t{kImportVertices});
    MDB_stat links{};
    ASSERT_EQ(mdb_stat(txn.handle(), dynamic_cast<LayoutBStore&>(graph).dbi(LayoutBTable::links), &links), 0);
    EXPECT_EQ(links.ms_entries, 2 * edges);
    auto all = must(graph.allEdges(txn, nullptr));
    std::uint64_t checked = 0;
    for (const EdgeView& edge : test::drain(all)) {
      // The edge record reads the out row; the in row is its mirror.
      ASSERT_TRUE(must(graph.getEdge(txn, edge.id)).has_value());
      auto in = must(graph.inEdgeCursor(txn, edge.in, "k", nullptr));
      bool found = false;
      for (const EdgeView& back : test::drain(in)) found |= back.id == edge.id;
      ASSERT_TRUE(found) << "edge " << edge.id << " has no in row";
      if (++checked == 500) break;  // a sample is enough to see a missing half
    }
  }
}

}  // namespace
}  // namespace ostrel

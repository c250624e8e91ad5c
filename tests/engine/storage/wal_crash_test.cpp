// A child process commits write transactions in a loop and reports each
// acknowledged commit through a pipe; the parent kills it with SIGKILL at a
// random moment and reopens the database. Every acknowledged transaction
// must be there, and no part of an unacknowledged one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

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
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      commitForever(dir / "data", pipeFds[1]);
    }
    ::close(pipeFds[1]);
    // Read acknowledgements until a random number of them has arrived.
    const std::int64_t killAfter = std::uniform_int_distribution<std::int64_t>(5, 120)(random);
    std::int64_t acknowledged = 0;
    while (acknowledged < killAfter) {
      std::int64_t seq;
      if (::read(pipeFds[0], &seq, sizeof seq) != sizeof seq) break;
      acknowledged = seq;
    }
    ::kill(child, SIGKILL);
    // Acknowledgements already in the pipe count too.
    std::int64_t seq;
    while (::read(pipeFds[0], &seq, sizeof seq) == sizeof seq) acknowledged = seq;
    ::close(pipeFds[0]);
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

}  // namespace
}  // namespace ostrel

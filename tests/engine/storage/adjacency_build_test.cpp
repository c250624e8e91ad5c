// Deferred adjacency: the rows a bulk load holds back, the build that
// writes them all at once, and its completion when a load was cut off.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/system.h"
#include "engine/storage/adjacency_build.h"
#include "engine/storage/adjacency_row_sort.h"
#include "engine/storage/held_adjacency_rows.h"
#include "engine/storage/held_vertex_set.h"
#include "engine/storage/registry.h"
#include "tests/engine/storage/layout_b_fixture.h"

namespace ostrel {
namespace {

using test::errorOf;
using test::must;

using Rows = std::vector<std::pair<std::string, std::string>>;

// Every row of a table, key and value, in key order.
Rows tableRows(LayoutBStore& store, LayoutBTable table) {
  Rows rows;
  auto txn = must(store.beginReadTxn());
  LmdbCursor cursor;
  EXPECT_EQ(cursor.open(txn.handle(), store.dbi(table)), 0);
  MDB_val key{}, value{};
  for (int rc = cursor.step(key, value, MDB_FIRST); rc == 0; rc = cursor.step(key, value)) {
    rows.emplace_back(lmdbBytes(key), lmdbBytes(value));
  }
  return rows;
}

TEST(HeldAdjacencyRows, DrainInKeyOrderAcrossBlocks) {
  std::mt19937_64 random(7);
  for (std::size_t blockRows : {1u, 3u, 64u, 1000u}) {
    HeldAdjacencyRows held(blockRows);
    Rows expected;
    for (int i = 0; i < 500; ++i) {
      // Few vertices and labels, so that keys share long prefixes.
      const VertexId self = makeElementId(1 + random() % 2, 1 + random() % 5);
      const std::uint8_t direction = 1 + random() % 2;
      const std::uint16_t label = 1 + random() % 3;
      const VertexId other = random() % 3 == 0 ? random() : makeElementId(1, 1 + random() % 5);
      const std::uint64_t counter = 1 + static_cast<std::uint64_t>(i) * 0x10101 % kMaxLayoutBCounter;
      char weight[8];
      storeLittle(weight, random());
      const std::string_view value = i % 3 == 0 ? std::string_view() : std::string_view(weight, 8);
      held.add(self, direction, label, other, counter, value);
      expected.emplace_back(std::string(AdjacencyKey(self, direction, label, other, counter).view()), value);
    }
    std::sort(expected.begin(), expected.end());
    Rows drained;
    ASSERT_TRUE(held.drain([&](std::string_view key, std::string_view value) -> Result<void> {
      drained.emplace_back(key, value);
      return {};
    }));
    EXPECT_EQ(drained, expected) << "block rows " << blockRows;
    EXPECT_TRUE(held.empty());
  }
}

// The radix sort against a comparison sort of the same rows, for rows
// whose keys differ in few bytes, in many, only past a long common prefix
// (one hub's rows), across labels, and for a handful; on this thread
// alone and with helpers (which start for the many vertices' rows).
TEST(AdjacencyRowSort, SortsAsTheKeysCompare) {
  struct Case {
    std::string_view shape;
    std::size_t rows;
    std::uint64_t vertices;  // counters of the row's own vertex: 1..vertices
    std::uint16_t labels;    // of the vertices and the edges: 1..labels
  };
  constexpr Case kCases[] = {
      {"none", 0, 1, 1},       {"one", 1, 1, 1},           {"a handful", 5, 3, 1},
      {"one hub", 3000, 1, 1}, {"few vertices", 5000, 40, 2}, {"many vertices", 70000, 100000, 1},
      {"labels", 20000, 5000, 300},
  };
  std::mt19937_64 random(11);
  for (const Case& c : kCases) {
    for (std::size_t helpers : {0u, 3u}) {
      SCOPED_TRACE(testing::Message() << c.shape << ", helpers " << helpers);
      std::vector<AdjacencyRow> rows(c.rows);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const VertexId self = makeElementId(1 + random() % c.labels, 1 + random() % c.vertices);
        const VertexId other = makeElementId(1 + random() % c.labels, 1 + random() % 1000);
        char weight[8];
        storeLittle(weight, random());
        // Edge counters unique per row: keys are unique.
        rows[i].set(self, 1 + random() % 2, 1 + random() % c.labels, other, i + 1,
                    i % 2 == 0 ? std::string_view() : std::string_view(weight, 8));
      }
      std::vector<AdjacencyRow> expected = rows;
      std::sort(expected.begin(), expected.end(), adjacencyRowBefore);
      sortAdjacencyRows(rows, helpers);
      ASSERT_EQ(rows.size(), expected.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        std::array<char, kAdjacencyKeyBytes> key, wanted;
        rows[i].key(key);
        expected[i].key(wanted);
        ASSERT_EQ(key, wanted) << "row " << i;
        ASSERT_EQ(rows[i].valueView(), expected[i].valueView()) << "row " << i;
      }
    }
  }
}

TEST(HeldVertexSet, HoldsExactlyTheVerticesPutIn) {
  HeldVertexSet held;
  const VertexId first = makeElementId(3, 100), second = makeElementId(4, 102), far = makeElementId(3, 100'000);
  for (VertexId vertex : {first, second, far}) held.insert(vertex);
  struct Case {
    VertexId vertex;
    bool held;
  };
  const Case kCases[] = {
      {first, true},
      {second, true},
      {far, true},                              // past the array: in the map
      {makeElementId(4, 100), false},           // a held counter under another label
      {makeElementId(3, 101), false},           // a gap between two held counters
      {101, false},                             // label 0 on a gap's counter
      {makeElementId(0, 100), false},           // label 0 on a held counter
      {first | (std::uint64_t{1} << 63), false},  // bit 63 set
      {makeElementId(3, 99), false},            // before the array
  };
  for (const Case& c : kCases) EXPECT_EQ(held.contains(c.vertex), c.held) << std::hex << c.vertex;
  held.erase(second);
  EXPECT_FALSE(held.contains(second));
  EXPECT_TRUE(held.contains(first));
  held.erase(far);
  EXPECT_FALSE(held.contains(far));
  held.clear();
  EXPECT_FALSE(held.contains(first));
}

class DeferredAdjacencyTest : public test::LayoutBTest {
 protected:
  // Vertices and edges of several labels, with a self-loop, weights of
  // both kinds, a zero weight, a weight that is not a number, no weight,
  // and another property; written in `commits` held transactions.
  void load(LayoutBStore& store, int commits) {
    for (int round = 0; round < commits; ++round) {
      auto txn = must(store.beginWriteTxn());
      store.holdBulkWrites(txn);
      std::vector<VertexId> vertices;
      for (int i = 0; i < 30; ++i) vertices.push_back(must(store.addVertex(txn, i % 3 == 0 ? "Place" : "Person")));
      // The earlier rounds' vertices too.
      for (VertexId earlier : earlier_) vertices.push_back(earlier);
      std::mt19937 random(round);
      const PropertyValue weights[] = {PropertyValue::doubleValue(2.5), PropertyValue::integer(7),
                                       PropertyValue::doubleValue(0.0), PropertyValue::string("heavy")};
      for (int i = 0; i < 120; ++i) {
        const VertexId out = vertices[random() % vertices.size()];
        const VertexId in = i == 5 ? out : vertices[random() % vertices.size()];
        std::vector<PropertyEntry> properties;
        PropertyValue since = PropertyValue::integer(i);
        if (i % 5 != 4) properties.push_back({"weight", &weights[i % 4]});
        if (i % 2 == 0) properties.push_back({"since", &since});
        must(store.addEdge(txn, out, in, i % 4 == 0 ? "likes" : "knows", properties));
      }
      must(txn.commit());
      earlier_.insert(earlier_.end(), vertices.begin(), vertices.begin() + 30);
    }
    earlier_.clear();
  }

  std::vector<VertexId> earlier_;
};

// What a deferred load leaves, built at its end, is what writing each
// edge's rows as it comes leaves: with everything sorted in memory, and
// with runs spilled to files and merged.
TEST_F(DeferredAdjacencyTest, TheBuildWritesWhatAddEdgeWouldHave) {
  auto plain = must(LayoutBStore::open(dir_.path() + "/plain", 64ull << 20, false));
  load(*plain, 3);
  const Rows expected = tableRows(*plain, LayoutBTable::links);
  ASSERT_EQ(expected.size(), 720u);

  for (std::size_t sortRows : {kAdjacencySortRows, std::size_t{7}}) {
    SCOPED_TRACE(sortRows);
    auto deferred = must(LayoutBStore::open(dir_.path() + "/deferred" + std::to_string(sortRows), 64ull << 20, false));
    deferred->adjacencySortRows = sortRows;
    EXPECT_FALSE(must(deferred->deferredAdjacencyPending()));
    EXPECT_TRUE(must(deferred->deferAdjacency()));
    EXPECT_TRUE(must(deferred->deferredAdjacencyPending()));
    load(*deferred, 3);
    EXPECT_TRUE(tableRows(*deferred, LayoutBTable::links).empty());
    must(deferred->completeDeferredAdjacency());
    EXPECT_EQ(tableRows(*deferred, LayoutBTable::links), expected);
    EXPECT_EQ(tableRows(*deferred, LayoutBTable::edges), tableRows(*plain, LayoutBTable::edges));
    EXPECT_FALSE(must(deferred->deferredAdjacencyPending()));
    EXPECT_FALSE(isDirectory(adjacencyRunsDirectory(deferred->path())));
  }
}

TEST_F(DeferredAdjacencyTest, OnlyAStoreWithoutEdgesDefers) {
  {
    auto txn = write();
    VertexId a = must(store().addVertex(txn, "Person"));
    must(store().addEdge(txn, a, a, "knows", {}));
    must(txn.commit());
  }
  EXPECT_FALSE(must(store().deferAdjacency()));
  EXPECT_FALSE(must(store().deferredAdjacencyPending()));
  must(store().completeDeferredAdjacency());  // nothing deferred: nothing happens
  EXPECT_EQ(tableRows(store(), LayoutBTable::links).size(), 2u);
}

// While the rows are deferred, a held transaction cannot read an
// adjacency that is not there yet.
TEST_F(DeferredAdjacencyTest, AHeldTransactionCannotReadTheDeferredAdjacency) {
  ASSERT_TRUE(must(store().deferAdjacency()));
  auto txn = write();
  store().holdBulkWrites(txn);
  VertexId a = must(store().addVertex(txn, "Person"));
  must(store().addEdge(txn, a, a, "knows", {}));
  EXPECT_EQ(errorOf(store().outEdgeCursor(txn, a, "", nullptr)), Error::AdjacencyDeferred);
  txn.abort();
}

// Fills a deferring store on a 1 MiB map with self-loops until the map is
// full: the adjacency rows they lack cannot fit after them. The edges kept.
std::uint64_t fillUntilFull(LayoutBStore& store) {
  EXPECT_TRUE(must(store.deferAdjacency()));
  std::uint64_t edges = 0;
  for (bool full = false; !full;) {
    auto txn = must(store.beginWriteTxn());
    store.holdBulkWrites(txn);
    VertexId a = 0;
    for (int i = 0; i < 200 && !full; ++i) {
      if (i % 50 == 0) {
        auto added = store.addVertex(txn, "p");
        if (!added) full = true;
        else a = *added;
      }
      if (!full && !store.addEdge(txn, a, a, "k", {})) full = true;
    }
    if (full) {
      txn.abort();
    } else if (txn.commit()) {
      edges += 200;
    } else {
      full = true;
    }
  }
  return edges;
}

// A build that fails (here the map is full) keeps the mark, and the store
// refuses every transaction rather than answer without the rows; opened
// again with room, the database gets them.
TEST_F(DeferredAdjacencyTest, AFailedBuildRefusesTheStoreUntilItIsOpenedAgain) {
  const std::string path = dir_.path() + "/small";
  std::uint64_t edges = 0;
  {
    auto store = must(LayoutBStore::open(path, 1ull << 20, false));
    edges = fillUntilFull(*store);
    ASSERT_GT(edges, 0u);
    EXPECT_FALSE(store->completeDeferredAdjacency());
    EXPECT_EQ(errorOf(store->beginReadTxn()), Error::AdjacencyDeferred);
    EXPECT_EQ(errorOf(store->beginWriteTxn()), Error::AdjacencyDeferred);
  }
  auto store = must(LayoutBStore::open(path, 16ull << 20, false));
  EXPECT_TRUE(must(store->deferredAdjacencyPending()));
  must(store->completeDeferredAdjacency());
  EXPECT_EQ(tableRows(*store, LayoutBTable::links).size(), 2 * edges);
}

// An open whose build fails is not kept: opened again with room, the
// database gets its rows in the same process.
TEST_F(DeferredAdjacencyTest, AnOpenWhoseBuildFailedIsTriedAgain) {
  RegistrySettings settings;
  settings.rootPath = dir_.path() + "/data";
  settings.defaultMapSize = 1ull << 20;
  settings.layoutBOpener = openLayoutB;
  ASSERT_TRUE(makeDirectories(settings.rootPath));
  std::uint64_t edges = 0;
  {
    auto store = must(LayoutBStore::open(settings.rootPath + "/full", 1ull << 20, false));
    edges = fillUntilFull(*store);
  }
  ASSERT_GT(edges, 0u);
  auto registry = Registry::init(settings);
  EXPECT_FALSE(registry->openService("full"));
  auto service = must(registry->openService("full", 16ull << 20));
  auto& store = dynamic_cast<LayoutBStore&>(service->graph());
  EXPECT_FALSE(must(store.deferredAdjacencyPending()));
  EXPECT_EQ(tableRows(store, LayoutBTable::links).size(), 2 * edges);
}

// A load cut off before its build (the process died) leaves the mark; the
// next open of the database builds the rows before anyone reads them.
TEST_F(DeferredAdjacencyTest, TheOpenCompletesALoadThatWasCutOff) {
  RegistrySettings settings;
  settings.rootPath = dir_.path() + "/data";
  settings.defaultMapSize = 64ull << 20;
  settings.layoutBOpener = openLayoutB;
  Rows expected;
  {
    auto registry = Registry::init(settings);
    auto service = must(registry->openService("cut"));
    auto& store = dynamic_cast<LayoutBStore&>(service->graph());
    ASSERT_TRUE(must(store.deferAdjacency()));
    load(store, 2);
    EXPECT_TRUE(tableRows(store, LayoutBTable::links).empty());
    auto plain = must(LayoutBStore::open(dir_.path() + "/plain", 64ull << 20, false));
    load(*plain, 2);
    expected = tableRows(*plain, LayoutBTable::links);
  }
  auto registry = Registry::init(settings);
  auto service = must(registry->openService("cut"));
  auto& store = dynamic_cast<LayoutBStore&>(service->graph());
  EXPECT_FALSE(must(store.deferredAdjacencyPending()));
  EXPECT_EQ(tableRows(store, LayoutBTable::links), expected);
}

}  // namespace
}  // namespace ostrel

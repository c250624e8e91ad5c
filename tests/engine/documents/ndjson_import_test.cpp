/*
 * Loads NDJSON text into freshly opened graph stores and checks the resulting graph, the returned
 * counts or error, and the lines logged on the way. The fixture opens a layout B store in a
 * temporary directory and routes log output into lines_, so a test usually runs load() and then
 * reads the store back through short read transactions. Tests that loop over cases open a new
 * store for each, since vertices left by one case would change the next. Commit grouping is
 * checked by comparing whole graphs built with different numbers of batches per commit.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/documents/ndjson.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/wal_sink.h"
#include "tests/support/delegating_graph_store.h"
#include "tests/engine/documents/ndjson_graphs.h"

namespace ostrel {
namespace {

using test::must;
using P = PropertyValue;

// Every adjacency row, key and value, in key order.
std::vector<std::pair<std::string, std::string>> adjacencyRows(LayoutBStore& store) {
  std::vector<std::pair<std::string, std::string>> rows;
  // LMDB's key and value pointers are valid only while the transaction lasts, so each row is
  // copied into owned strings before txn goes out of scope.
  auto txn = must(store.beginReadTxn());
  LmdbCursor cursor;
  EXPECT_EQ(cursor.open(txn.handle(), store.dbi(LayoutBTable::links)), 0);
  MDB_val key{}, value{};
  // The first step asks for MDB_FIRST and the later ones use the default move of step(). A nonzero
  // code ends the loop, which is what LMDB gives past the last row and also at once on an empty
  // table.
  for (int rc = cursor.step(key, value, MDB_FIRST); rc == 0; rc = cursor.step(key, value)) {
    rows.emplace_back(lmdbBytes(key), lmdbBytes(value));
  }
  return rows;
}

// googletest builds a new fixture object for each test, so no test sees another's directory, store
// or log lines. The log sink is set through a free function and outlives the object unless it is
// removed, so SetUp and TearDown must stay paired.
class NdjsonImport : public testing::Test {
 protected:
  void SetUp() override {
    store_ = test::openLayoutBStore(dir_ / "db");
    // The sink captures this and appends to lines_. The line arrives as a view, so it is copied
    // into an owned string that can be compared after the import has returned.
    setLogSink([this](LogLevel, std::string_view line) { lines_.emplace_back(line); });
  }
  // Runs before the members are destroyed. Without it, the next logged line would be written into
  // a vector that no longer exists.
  void TearDown() override { setLogSink(nullptr); }

  GraphStore& store() { return *store_; }
  // Leaves the optional arguments of importNdjson at their defaults. Tests that need a given
  // number of batches per commit call importNdjson directly.
  Result<NdjsonImportCounts> load(std::string_view text) { return importNdjson(store(), text); }

  // The vertex's properties in export form, by the vertex's "name".
  std::optional<VertexId> vertexNamed(std::string_view name) {
    // Scans the vertices one by one and returns the store's own id of the first whose "name"
    // matches, or nullopt when none does. Ids written in the text are not used for lookup, because
    // the store's ids need not equal them. Tests therefore give each vertex they look up a
    // distinct name.
    auto txn = must(store().beginReadTxn());
    auto vertices = must(store().allVertices(txn, nullptr));
    VertexId id = 0;
    while (must(vertices->next(id))) {
      if (must(store().vertexPropertyEquals(txn, id, "name", name))) return id;
    }
    return std::nullopt;
  }
  std::optional<PropertyValue> property(VertexId vertex, std::string_view key) {
    // An empty optional means the vertex has no such key, which differs from a key stored with a
    // null value. The value is read into the default memory resource because callers use it after
    // this transaction has ended.
    auto txn = must(store().beginReadTxn());
    return must(store().getVertexProperty(txn, vertex, key, std::pmr::get_default_resource()));
  }
  // The first edge's properties, key by key.
  std::vector<std::pair<std::string, PropertyValue>> firstEdgeProperties() {
    // Returns the entries in the order the store yields them, and an empty vector when there is no
    // edge. Callers compare by position, so that order is part of what they check.
    std::vector<std::pair<std::string, PropertyValue>> props;
    auto txn = must(store().beginReadTxn());
    auto edges = must(store().allEdges(txn, nullptr));
    EdgeView edge;
    if (!must(edges->next(edge))) return props;
    auto entries = must(store().edgePropertyEntries(txn, edge.id, std::pmr::get_default_resource()));
    PropertyEntry entry;
    while (must(entries->next(entry))) props.emplace_back(std::string(entry.key), *entry.value);
    return props;
  }

  // Declared before store_, so it is destroyed after it: members go in reverse order, and the
  // database is closed while its directory object is still alive.
  test::TempDir dir_;
  std::unique_ptr<LayoutBStore> store_;
  std::vector<std::string> lines_;
};

TEST_F(NdjsonImport, EmptyAndBlankTextImportsNothing) {
  // Spaces, tabs, carriage returns, vertical tabs and form feeds all count as blank, so a line
  // made up of them is skipped and not reported as malformed JSON.
  for (std::string_view text : {"", "\n\n", "  \t\r\n \x0B\x0C\n"}) {
    lines_.clear();
    auto counts = load(text);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->vertices, 0u);
    EXPECT_EQ(counts->edges, 0u);
    // Even an import of nothing logs its completion line. The check for an empty vector comes
    // first because back() on one is undefined.
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), "info (admin): import complete: 0 vertices, 0 edges imported");
  }
}

TEST_F(NdjsonImport, LinesInAnyMemberOrderWithWindowsLineEnds) {
  // The first line puts "type" last and carries an unknown "extra" member with nested values,
  // which must be skipped whole. The edge names "in" before "out", and still has to run from 7
  // (ann) to 9 (bob).
  auto counts = load(
      "{\"label\":\"person\",\"props\":{\"name\":\"ann\"},\"id\":7,\"type\":\"V\",\"extra\":[1,{\"x\":2}]}\r\n"
      "\r\n"
      "  {\"type\":\"V\",\"id\":9,\"label\":\"person\",\"props\":{\"name\":\"bob\"}}  \r\n"
      "{\"in\":9,\"out\":7,\"type\":\"E\",\"label\":\"knows\",\"id\":1}\r\n");
  ASSERT_TRUE(counts) << errorName(counts.error());
  EXPECT_EQ(counts->vertices, 2u);
  EXPECT_EQ(counts->edges, 1u);
  // The canonical form names edge ends by the "name" property and holds no ids, so the expectation
  // does not depend on which ids the store hands out.
  EXPECT_EQ(test::canonicalGraph(store()),
            (std::vector<std::string>{"E knows \"ann\" -> \"bob\" {}", "V person {name:\"ann\",}",
                                      "V person {name:\"bob\",}"}));
  EXPECT_EQ(lines_.back(), "info (admin): import complete: 2 vertices, 1 edges imported");
}

TEST_F(NdjsonImport, PropertyKindsFromJson) {
  // Integers that do not fit a signed 64-bit value are kept as strings of their digits, as
  // 18446744073709551615 shows. An array or object becomes a present null. "-0" is the integer 0,
  // while "-0.0" stays a double with its sign, and 1e-400 underflows to 0.0 without an error. The
  // surrogate pair joins into one four-byte UTF-8 character.
  auto counts = load(
      R"({"type":"V","id":1,"label":"thing","props":{"name":"t","n":null,"b":true,"i":-3,"u":12,"d":2.5,)"
      R"("whole":2.0,"s":"x\ty","list":[1,2],"obj":{"a":1},"huge":18446744073709551615,"huger":123456789012345678901234,)"
      R"("z":-0,"rz":-0.0,"tiny":1e-400,"pair":"\ud83d\ude00"}})"
      "\n");
  ASSERT_TRUE(counts) << errorName(counts.error());
  auto vertex = vertexNamed("t");
  ASSERT_TRUE(vertex);
  const std::pair<std::string_view, PropertyValue> kExpected[] = {
      {"n", P::null()},
      {"b", P::boolean(true)},
      {"i", P::integer(-3)},
      {"u", P::integer(12)},
      {"d", P::doubleValue(2.5)},
      {"whole", P::doubleValue(2.0)},
      {"s", P::string("x\ty")},
      {"list", P::null()},
      {"obj", P::null()},
      {"huge", P::string("18446744073709551615")},
      {"huger", P::string("123456789012345678901234")},
      {"z", P::integer(0)},
      {"rz", P::doubleValue(-0.0)},
      {"tiny", P::doubleValue(0.0)},
      {"pair", P::string("\xF0\x9F\x98\x80")},
  };
  for (const auto& [key, value] : kExpected) {
    // ASSERT_TRUE proves that the key exists, so the null cases cannot pass merely because the
    // property was dropped.
    auto stored = property(*vertex, key);
    ASSERT_TRUE(stored) << key;
    std::string got, want;
    // Both values go through the export writer and are compared as text. The kind checks that
    // follow catch what equal text could hide, such as a number stored as an integer where a
    // double is expected, or digits stored as a string.
    writeNdjsonValue(got, *stored);
    writeNdjsonValue(want, value);
    EXPECT_EQ(got, want) << key;
    EXPECT_EQ(stored->isReal(), value.isReal()) << key;
    EXPECT_EQ(stored->hasBytes(), value.hasBytes()) << key;
  }
}

TEST_F(NdjsonImport, EdgeWeightAndTimestamp) {
  struct Case {
    std::string_view edge;
    std::vector<std::pair<std::string, PropertyValue>> props;
  };
  // Without clashes, the top-level "weight" and "timestamp" come first and the props follow. In
  // the last case both keys appear twice: the values from props win (1 over 5, 3.5 over 9), and
  // the order is that of props, with "timestamp" first.
  const Case kCases[] = {
      {R"({"type":"E","out":1,"in":2,"label":"r","weight":2})", {{"weight", P::doubleValue(2.0)}}},
      // The importer hands the integer on; layout B keeps every numeric
      // "weight" as a double, the edge's weight.
      {R"({"type":"E","out":1,"in":2,"label":"r","props":{"weight":2}})", {{"weight", P::doubleValue(2)}}},
      {R"({"type":"E","out":1,"in":2,"label":"r","weight":0.5,"timestamp":-7,"props":{"k":"v"}})",
       {{"weight", P::doubleValue(0.5)}, {"timestamp", P::longValue(-7)}, {"k", P::string("v")}}},
      {R"({"type":"E","out":1,"in":2,"label":"r","weight":9,"timestamp":5,"props":{"timestamp":1,"weight":3.5}})",
       {{"timestamp", P::integer(1)}, {"weight", P::doubleValue(3.5)}}},
  };
  for (const auto& c : kCases) {
    test::TempDir dir;
    // Each case needs an empty store, because firstEdgeProperties() reads whichever edge comes
    // first and an edge from an earlier case would be taken instead.
    store_ = test::openLayoutBStore(dir / "db");
    std::string text = R"({"type":"V","id":1,"label":"a"})" "\n" R"({"type":"V","id":2,"label":"a"})" "\n";
    // No line feed is added after the edge, so this also shows that an unterminated last line is
    // imported.
    text += c.edge;
    ASSERT_TRUE(load(text)) << c.edge;
    auto props = firstEdgeProperties();
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(props.size(), c.props.size()) << c.edge;
    for (std::size_t i = 0; i < props.size(); ++i) {
      EXPECT_EQ(props[i].first, c.props[i].first) << c.edge;
      std::string got, want;
      writeNdjsonValue(got, props[i].second);
      writeNdjsonValue(want, c.props[i].second);
      EXPECT_EQ(got, want) << c.edge << " " << props[i].first;
      EXPECT_EQ(props[i].second.isReal(), c.props[i].second.isReal()) << c.edge << " " << props[i].first;
    }
  }
}

TEST_F(NdjsonImport, TheFirstBadLineStopsTheImportWithItsNumber) {
  struct Case {
    std::string_view line;
    std::string_view reason;
  };
  // Vertex 1 already exists when the bad line is read, so edge cases use 1 for the ends that are
  // not under test and leave one flaw to report. It also makes the repeated id 1 a duplicate. Ids
  // must be positive integers written as such: 0, -4, "4" and even 4.0 are refused. A missing
  // member and one of the wrong type give different reasons.
  const Case kCases[] = {
      {R"({"type":"V","id":1,"label":)", "malformed JSON: UnexpectedEndOfInput"},
      {R"({"type":"V",,})", "malformed JSON: SyntaxError"},
      {R"({"type":"V"} {})", "malformed JSON: SyntaxError"},
      // Lines the fast reader refuses are read again by the event reader,
      // which names the error.
      {R"({"type":"V","id":4,"label":"\ud800"})", "malformed JSON: SyntaxError"},
      {"{\"type\":\"V\",\"id\":4,\"label\":\"\xff\"}", "malformed JSON: SyntaxError"},
      {R"({"type":"V","id":4,"label":"x","props":{"a":1e400}})", "malformed JSON: Overflow"},
      {R"([1,2])", "expected object"},
      {R"("V")", "expected object"},
      {R"({"id":3})", "missing type"},
      {R"({"type":1})", "type is not a string"},
      {R"({"type":"v","id":3,"label":"x"})", "unknown record type"},
      {R"({"type":"V","label":"x"})", "vertex missing id"},
      {R"({"type":"V","id":0,"label":"x"})", "invalid vertex id"},
      {R"({"type":"V","id":-4,"label":"x"})", "invalid vertex id"},
      {R"({"type":"V","id":"4","label":"x"})", "invalid vertex id"},
      {R"({"type":"V","id":4.0,"label":"x"})", "invalid vertex id"},
      {R"({"type":"V","id":4})", "vertex missing label"},
      {R"({"type":"V","id":4,"label":5})", "invalid vertex label"},
      {R"({"type":"V","id":1,"label":"x"})", "duplicate vertex id"},
      {R"({"type":"V","id":4,"label":"x","props":[1]})", "vertex props is not an object"},
      {R"({"type":"E","in":1,"label":"e"})", "edge missing out"},
      {R"({"type":"E","out":0,"in":1,"label":"e"})", "invalid edge out"},
      {R"({"type":"E","out":1,"label":"e"})", "edge missing in"},
      {R"({"type":"E","out":1,"in":"1","label":"e"})", "invalid edge in"},
      {R"({"type":"E","out":1,"in":1})", "edge missing label"},
      {R"({"type":"E","out":1,"in":1,"label":null})", "invalid edge label"},
      {R"({"type":"E","out":8,"in":1,"label":"e"})", "edge references unknown out vertex"},
      {R"({"type":"E","out":1,"in":8,"label":"e"})", "edge references unknown in vertex"},
      {R"({"type":"E","out":1,"in":1,"label":"e","weight":"2"})", "invalid edge weight"},
      {R"({"type":"E","out":1,"in":1,"label":"e","timestamp":1.5})", "invalid edge timestamp"},
      {R"({"type":"E","out":1,"in":1,"label":"e","props":"p"})", "edge props is not an object"},
  };
  for (const auto& c : kCases) {
    test::TempDir dir;
    store_ = test::openLayoutBStore(dir / "db");
    lines_.clear();
    // The blank second line is skipped but still counted, which puts the bad line at 3.
    std::string text = R"({"type":"V","id":1,"label":"x"})" "\n\n";
    text += c.line;
    // A valid vertex follows the bad line. It must not be loaded, so the import has to stop there
    // and not merely skip the line.
    text += "\n" R"({"type":"V","id":2,"label":"never"})" "\n";
    auto counts = load(text);
    ASSERT_FALSE(counts) << c.line;
    EXPECT_EQ(counts.error(), Error::MalformedImportLine) << c.line;
    ASSERT_FALSE(lines_.empty()) << c.line;
    EXPECT_EQ(lines_.back(), "warning (admin): import line 3: " + std::string(c.reason)) << c.line;
    // The batch with the bad line is aborted: nothing of this import stays.
    EXPECT_EQ(test::vertexCount(store()), 0u) << c.line;
  }
}

TEST_F(NdjsonImport, BatchesBeforeTheBadLineStay) {
  std::string text;
  for (int i = 1; i <= 2500; ++i) text += R"({"type":"V","id":)" + std::to_string(i) + R"(,"label":"n"})" "\n";
  text += R"({"type":"E","out":1,"in":99999,"label":"e"})" "\n";
  auto counts = load(text);
  ASSERT_FALSE(counts);
  EXPECT_EQ(lines_.back(), "warning (admin): import line 2501: edge references unknown in vertex");
  // Compared with the importer's own constant. The test holds as long as one whole batch, but not
  // two, fits into 2,500 elements.
  EXPECT_EQ(test::vertexCount(store()), kNdjsonImportBatch);
}

// Several batches to a commit: a failure keeps exactly the whole batches
// before it, as committing each batch on its own would, on both layouts.
TEST_F(NdjsonImport, AFailureInALaterCommitKeepsTheWholeBatchesBeforeIt) {
  // 5,000 named vertices, then edges i -> i + 1 up to element 9,500, then
  // a bad line: elements up to 8,000 (four batches) stay.
  std::string text;
  // Holds the text of exactly the elements that must survive. The copy is taken just before
  // element 8,001 is added, at i = 3001, so it has 5,000 vertices and 3,000 edges.
  std::string kept;
  for (int i = 1; i <= 5000; ++i) {
    text += R"({"type":"V","id":)" + std::to_string(i) + R"(,"label":"n","props":{"name":"v)" + std::to_string(i) +
            "\"}}\n";
  }
  for (int i = 1; i <= 4500; ++i) {
    if (5000 + i == 8001) kept = text;
    text += R"({"type":"E","out":)" + std::to_string(i) + R"(,"in":)" + std::to_string(i + 1) +
            R"(,"label":"next","props":{"step":)" + std::to_string(i) + "}}\n";
  }
  text += R"({"type":"E","out":1,"in":99999,"label":"e"})" "\n";

  using Open = std::unique_ptr<GraphStore> (*)(const std::string&);
  // The lambdas capture nothing, so they convert to the plain function pointer Open. Their return
  // type is spelled out because both must yield a GraphStore pointer, whichever layout they open.
  const std::pair<const char*, Open> kLayouts[] = {
      {"B", [](const std::string& path) -> std::unique_ptr<GraphStore> { return test::openLayoutBStore(path); }},
      {"A",
       [](const std::string& path) -> std::unique_ptr<GraphStore> {
         return must(LayoutAStore::open(path, 256ull << 20, false, std::nullopt));
       }},
  };
  for (const auto& [name, open] : kLayouts) {
    auto expected = open(dir_ / (std::string(name) + "-expected"));
    // The reference graph comes from the valid prefix alone, with one batch to a commit, so it
    // never goes through the recovery after a failure.
    ASSERT_TRUE(importNdjson(*expected, kept, nullptr, 1)) << name;
    ASSERT_EQ(test::vertexCount(*expected), 5000u) << name;
    ASSERT_EQ(test::edgeCount(*expected), 3000u) << name;
    // Three batches to a commit: the commit at 6,000 elements, then the
    // fourth batch written again after the failure; one batch to a commit;
    // every batch in the one transaction; and the default into an empty
    // database.
    for (std::uint32_t perCommit : {3u, 1u, 64u, 0u}) {
      // The layout name and the setting go into the path, so every combination starts from its own
      // empty database.
      auto grouped = open(dir_ / (std::string(name) + "-" + std::to_string(perCommit)));
      lines_.clear();
      auto counts = importNdjson(*grouped, text, nullptr, perCommit);
      ASSERT_FALSE(counts) << name << perCommit;
      EXPECT_EQ(counts.error(), Error::MalformedImportLine);
      // The bad line is 5,000 + 4,500 + 1 = 9501 for every setting. Writing batches again after
      // the failure must not change the reported number or log anything after this line.
      EXPECT_EQ(lines_.back(), "warning (admin): import line 9501: edge references unknown in vertex");
      EXPECT_EQ(test::canonicalGraph(*grouped), test::canonicalGraph(*expected)) << name << perCommit;
    }
  }
}

// The default into an empty database (larger commits, appended keys)
// stores exactly what committing batch by batch does: the same export.
TEST_F(NdjsonImport, AnEmptyDatabaseGetsTheSameGraphAsBatchByBatch) {
  std::string text;
  for (int i = 1; i <= 3000; ++i) {
    // Two labels in turn: their ids interleave with each other's key ranges.
    text += R"({"type":"V","id":)" + std::to_string(i) + R"(,"label":")" + (i % 2 == 0 ? "a" : "b") +
            R"(","props":{"name":"v)" + std::to_string(i) + R"(","age":)" + std::to_string(i % 90) + "}}\n";
  }
  for (int i = 1; i <= 6000; ++i) {
    // Both factors share no divisor with 3000, so over 6,000 edges each vertex is used twice as
    // "out" and twice as "in". For i = 1 the edge runs from 1920 to 2730. When i is a multiple of
    // 100 both ends are the same vertex, so self-loops are covered too. The largest product, 6000
    // * 104729, still fits in an int.
    text += R"({"type":"E","out":)" + std::to_string((i * 7919) % 3000 + 1) + R"(,"in":)" +
            std::to_string((i * 104729) % 3000 + 1) + R"(,"label":"knows","props":{"weight":)" +
            std::to_string(i % 10) + ".5}}\n";
  }
  auto byBatch = test::openLayoutBStore(dir_ / "by-batch");
  ASSERT_TRUE(importNdjson(*byBatch, text, nullptr, 1));
  auto byDefault = test::openLayoutBStore(dir_ / "by-default");
  ASSERT_TRUE(importNdjson(*byDefault, text));
  ASSERT_TRUE(exportNdjson(*byBatch, dir_ / "by-batch.ndjson"));
  ASSERT_TRUE(exportNdjson(*byDefault, dir_ / "by-default.ndjson"));
  // Equal bytes are a stronger check than the canonical graphs below, which leave ids out.
  EXPECT_EQ(must(readImportFile(dir_ / "by-default.ndjson")), must(readImportFile(dir_ / "by-batch.ndjson")));
  EXPECT_EQ(test::canonicalGraph(*byDefault), test::canonicalGraph(*byBatch));

  // Both built the adjacency after their last commit; a store that takes
  // each edge's rows as they come (no held writes, no deferral) ends with
  // the very same table.
  auto byEdge = test::openLayoutBStore(dir_ / "by-edge");
  test::DelegatingGraphStore plain(*byEdge);
  ASSERT_TRUE(importNdjson(plain, text, nullptr, 1));
  const auto links = adjacencyRows(*byEdge);
  // Two rows for each of the 6,000 edges, self-loops included.
  EXPECT_EQ(links.size(), 12000u);
  EXPECT_EQ(adjacencyRows(*byDefault), links);
  EXPECT_EQ(adjacencyRows(*byBatch), links);
}

// A log that refuses every record: every commit fails.
class RefusingWal final : public WalSink {
 public:
  std::uint64_t nextTransactionId() const noexcept override { return 1; }
  void setNextTransactionId(std::uint64_t) noexcept override {}
  Result<void> appendRecordPart(std::string_view) override { return {}; }
  void discardRecordParts() noexcept override {}
  // The parts are accepted and only the closing record is refused, so a commit fails at its last
  // step in the log, after the batch's data has been taken in.
  Result<std::uint64_t> appendRecord(std::uint64_t, std::uint32_t, std::string_view) override {
    return fail(Error::WriteFailed);
  }
  Result<void> removeRecord(std::uint64_t) override { return {}; }
  void afterCommit() noexcept override {}
};

// Whole batches that cannot be written again after a bad line are lost,
// and the import says so instead of naming the line alone.
TEST_F(NdjsonImport, WholeBatchesThatCannotBeWrittenAgainAreReportedLost) {
  std::string text;
  for (int i = 1; i <= 2500; ++i) text += R"({"type":"V","id":)" + std::to_string(i) + R"(,"label":"n"})" "\n";
  text += R"({"type":"E","out":1,"in":99999,"label":"e"})" "\n";
  RefusingWal wal;
  // The sink is a local object that dies before the fixture's store_, so it has to be detached
  // again before the test ends.
  store().attachWal(&wal);
  auto counts = load(text);
  store().attachWal(nullptr);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), Error::ImportBatchesLost);
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[lines_.size() - 2], "warning (admin): import line 2501: edge references unknown in vertex");
  EXPECT_EQ(lines_.back(), "error (admin): import: lines 1 to 2000 (the whole batches before line 2501) could not "
                           "be written again: " + errorLogText(Error::WriteFailed) + "; they are not in the database");
  EXPECT_EQ(test::vertexCount(store()), 0u);

  // A bad line in the group's first batch leaves nothing to write again.
  lines_.clear();
  store().attachWal(&wal);
  counts = load(R"({"type":"V","id":1,"label":"n"})" "\n" R"({"type":"X"})" "\n");
  store().attachWal(nullptr);
  EXPECT_EQ(counts.error(), Error::MalformedImportLine);
  EXPECT_EQ(lines_.back(), "warning (admin): import line 2: unknown record type");
}

// File ids far apart (each half again the one before) load like any
// others: they do not make the importer's id table grow with their size.
TEST_F(NdjsonImport, SparseFileIdsLoad) {
  std::string text;
  std::vector<std::uint64_t> ids;
  double id = 1000;
  // Gives 1000, 1501, 2252, 3378 and so on up to about 1.4e15. That is below 2^53, so the
  // conversion from double to integer loses nothing but the fraction.
  for (int i = 0; i < 70; ++i, id *= 1.5) ids.push_back(static_cast<std::uint64_t>(id) + static_cast<std::uint64_t>(i));
  for (std::uint64_t file : ids) text += R"({"type":"V","id":)" + std::to_string(file) + R"(,"label":"n"})" "\n";
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // Chains neighbours, so every file id has to be found again in the importer's table: 70
    // vertices give 69 edges.
    text += R"({"type":"E","out":)" + std::to_string(ids[i - 1]) + R"(,"in":)" + std::to_string(ids[i]) +
            R"(,"label":"next"})" "\n";
  }
  auto counts = must(load(text));
  EXPECT_EQ(counts.vertices, 70u);
  EXPECT_EQ(counts.edges, 69u);
  EXPECT_EQ(test::edgeCount(store()), 69u);
}

TEST_F(NdjsonImport, DocumentIdsAreTheNewEngineIds) {
  // Vertex "a" brings its own "_id" of "999", which must be replaced. Vertex "b" brings none and
  // must be given one. The label "plain" gets no "_id" at all.
  ASSERT_TRUE(load(R"({"type":"V","id":5,"label":"Person","props":{"_id":"999","name":"a"}})" "\n"
                   R"({"type":"V","id":6,"label":"doc:child","props":{"name":"b"}})" "\n"
                   R"({"type":"V","id":7,"label":"plain","props":{"name":"c"}})" "\n"));
  for (std::string_view name : {"a", "b"}) {
    auto vertex = vertexNamed(name);
    ASSERT_TRUE(vertex);
    auto id = property(*vertex, "_id");
    ASSERT_TRUE(id) << name;
    // The id is stored as decimal text, not as an integer, and equals the id under which the store
    // finds the vertex.
    EXPECT_EQ(id->bytes(), std::to_string(*vertex)) << name;
  }
  EXPECT_FALSE(property(*vertexNamed("c"), "_id"));
}

TEST_F(NdjsonImport, RootChunkCountsFollowContinuationsAndStopOnACycle) {
  std::string text;
  // Names each vertex "n" plus its file id, so the expectations below can find it whatever id the
  // store assigns.
  auto vertex = [&](int id, std::string_view label) {
    text += R"({"type":"V","id":)" + std::to_string(id) + R"(,"label":")" + std::string(label) +
            R"(","props":{"name":"n)" + std::to_string(id) + "\"}}\n";
  };
  auto edge = [&](int out, int in, std::string_view label) {
    text += R"({"type":"E","out":)" + std::to_string(out) + R"(,"in":)" + std::to_string(in) + R"(,"label":")" +
            std::string(label) + "\"}\n";
  };
  vertex(1, "Root");  // three hops: 4 chunks
  vertex(2, "Chunk");
  vertex(3, "Chunk");
  vertex(4, "Chunk");
  edge(1, 2, "CONTINUES");
  edge(2, 3, "CONTINUES");
  edge(3, 4, "CONTINUES");
  edge(1, 4, "MENTIONS");
  vertex(5, "Root");  // alone: 1 chunk
  vertex(6, "Root");  // a cycle back to itself: 3 chunks, and the walk ends
  vertex(7, "Chunk");
  vertex(8, "Chunk");
  edge(6, 7, "CONTINUES");
  edge(7, 8, "CONTINUES");
  edge(8, 6, "CONTINUES");
  vertex(9, "Root");  // a cycle further along: 9 -> 10 -> 11 -> 10
  vertex(10, "Chunk");
  vertex(11, "Chunk");
  edge(9, 10, "CONTINUES");
  edge(10, 11, "CONTINUES");
  edge(11, 10, "CONTINUES");
  ASSERT_TRUE(load(text));
  // The count includes the root and follows only CONTINUES, so the MENTIONS edge from 1 to 4 adds
  // nothing. The cycle behind n9 never returns to 9, so a walk that only watched for its starting
  // vertex would not end. It counts 9, 10 and 11 once each.
  const std::pair<std::string_view, std::int64_t> kExpected[] = {{"n1", 4}, {"n5", 1}, {"n6", 3}, {"n9", 3}};
  for (const auto& [name, chunks] : kExpected) {
    auto root = vertexNamed(name);
    ASSERT_TRUE(root) << name;
    auto count = property(*root, "chunk_count");
    ASSERT_TRUE(count) << name;
    EXPECT_TRUE(count->isWholeNumber()) << name;
    EXPECT_EQ(count->asInteger(), chunks) << name;
  }
  // Vertex 2 lies on a chain but is labelled Chunk, and only the Root vertices are expected to
  // carry a count.
  EXPECT_FALSE(property(*vertexNamed("n2"), "chunk_count"));
}

TEST_F(NdjsonImport, ReadImportFileRefusesATruncatedRead) {
  // A pipe yields 10 bytes where the size said 20.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The ten bytes fit in the pipe's buffer, so the write does not block. The write end is then
  // closed so that the reader meets the end of the data after them and does not wait for more.
  ASSERT_EQ(::write(fds[1], "0123456789", 10), 10);
  ::close(fds[1]);
  File readEnd(fds[0]);
  auto bytes = readImportBytes(readEnd, 20, "cut.ndjson");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), Error::ShortRead);
  EXPECT_EQ(lines_.back(),
            "error (admin): import: expected 20 bytes from 'cut.ndjson' but only read 10 -- refusing to import a "
            "truncated file");

  EXPECT_EQ(readImportFile(dir_ / "missing.ndjson").error(), Error::FileNotFound);
  const std::string path = dir_ / "whole.ndjson";
  {
    auto file = must(File::open(path, O_WRONLY | O_CREAT | O_TRUNC));
    ASSERT_TRUE(file.writeAll("{\"a\":1}\n"));
  }
  EXPECT_EQ(must(readImportFile(path)), "{\"a\":1}\n");
  // An empty file is no short read: zero bytes are expected and zero arrive, so the result is an
  // empty string and not an error.
  auto empty = must(File::open(dir_ / "empty.ndjson", O_WRONLY | O_CREAT | O_TRUNC));
  EXPECT_EQ(must(readImportFile(dir_ / "empty.ndjson")), "");
}

// The bound holds for every line, wherever in a read it ends: a long line
// followed by shorter ones in the same read is refused as well as one that
// runs on to the end.
TEST_F(NdjsonImport, ReadImportBytesRefusesEveryLineOverTheBound) {
  struct Case {
    const char* what;
    std::string text;
    std::int64_t overLine;  // 0: the file passes
  };
  // The bound passed below is 4 bytes. The line feed is not counted, but a carriage return is, so
  // "xxxx" passes with or without its feed while "xxxx\r" has 5 bytes and is refused. Line numbers
  // start at 1.
  const std::vector<Case> cases = {
      {"lines of the bound", "xxxx\nxxxx\nab", 0},
      {"a line of the bound without its feed", "ab\nxxxx", 0},
      {"a long first line that ends in the read", "xxxxx\nab\nab\n", 1},
      {"a long line between short ones", "ab\nxxxxxxx\nab\n", 2},
      {"a long last line with its feed", "ab\nab\nxxxxx\n", 3},
      {"a long last line without its feed", "ab\nab\nxxxxx", 3},
      {"a carriage return counts", "ab\nxxxx\r\nab\n", 2},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / "bound.ndjson";
    {
      auto file = must(File::open(path, O_WRONLY | O_CREAT | O_TRUNC));
      ASSERT_TRUE(file.writeAll(c.text));
    }
    auto file = must(File::open(path, O_RDONLY));
    lines_.clear();
    auto bytes = readImportBytes(file, c.text.size(), "bound.ndjson", 4);
    if (c.overLine == 0) {
      ASSERT_TRUE(bytes) << c.what;
      // A file that passes comes back unchanged, line feeds included.
      EXPECT_EQ(*bytes, c.text) << c.what;
      continue;
    }
    ASSERT_FALSE(bytes) << c.what;
    EXPECT_EQ(bytes.error(), Error::MalformedImportLine) << c.what;
    ASSERT_FALSE(lines_.empty()) << c.what;
    EXPECT_EQ(lines_.back(), "error (admin): import: line " + std::to_string(c.overLine) +
                                 " of 'bound.ndjson' is longer than 4 bytes -- refusing the file")
        << c.what;
  }
}

TEST_F(NdjsonImport, RoundTripOfTheModernGraph) {
  test::buildModernGraph(store());
  const std::string path = dir_ / "modern.ndjson";
  ASSERT_TRUE(exportNdjson(store(), path));

  auto fresh = test::openLayoutBStore(dir_ / "fresh");
  auto text = must(readImportFile(path));
  auto counts = importNdjson(*fresh, text);
  ASSERT_TRUE(counts) << errorName(counts.error());
  EXPECT_EQ(counts->vertices, 6u);
  EXPECT_EQ(counts->edges, 6u);
  EXPECT_EQ(test::vertexCount(*fresh), 6u);
  EXPECT_EQ(test::edgeCount(*fresh), 6u);
  EXPECT_EQ(test::canonicalGraph(*fresh), test::canonicalGraph(store()));

  // A second export of the copy has the same lines, ids apart.
  const std::string again = dir_ / "again.ndjson";
  ASSERT_TRUE(exportNdjson(*fresh, again));
  // Only the lengths are compared, because the copy may number its elements differently. They
  // agree as long as the ids take the same number of digits in all.
  EXPECT_EQ(must(readImportFile(again)).size(), text.size());
}

TEST_F(NdjsonImport, RoundTripOfAGeneratedGraph) {
  // 10,000 elements span five batches of 2,000, so edges have to find vertices that were loaded in
  // earlier batches.
  test::buildGeneratedGraph(store(), 4000, 6000);
  const std::string path = dir_ / "generated.ndjson";
  ASSERT_TRUE(exportNdjson(store(), path));
  auto fresh = test::openLayoutBStore(dir_ / "fresh");
  auto counts = importNdjson(*fresh, must(readImportFile(path)));
  ASSERT_TRUE(counts) << errorName(counts.error());
  EXPECT_EQ(counts->vertices, 4000u);
  EXPECT_EQ(counts->edges, 6000u);
  EXPECT_EQ(test::canonicalGraph(*fresh), test::canonicalGraph(store()));
}

}  // namespace
}  // namespace ostrel

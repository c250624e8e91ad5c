// The projection executor on a real layout-B store: sources, filters,
// walks, top_n, the terminals, sink output, limits, cancellation and the
// trace line. A watching store counts the storage calls a run makes.

#include "engine/query/projection_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/result_sink.h"
#include "engine/query/value_json.h"
#include "tests/support/buffer_frame_sink.h"
#include "tests/support/delegating_graph_store.h"
#include "tests/support/gremlin_runner.h"
#include "tests/support/modern_graph.h"

namespace ostrel {
namespace {

// Sets a flag once a scan has handed out `after` ids.
class FlaggingIterator final : public ElementIterator<VertexId> {
 public:
  // `inner` is moved in, so the wrapper owns the scan it counts. `flag` is only borrowed and must
  // outlive the iterator.
  FlaggingIterator(VertexIterator inner, std::atomic<std::uint8_t>* flag, std::uint64_t after)
      : inner_(std::move(inner)), flag_(flag), after_(after) {}
  // Passes the inner result through unchanged. The flag goes up inside the very call that returns
  // the id numbered `after`, so the reader already holds that id when it can first see the flag.
  Result<bool> next(VertexId& item) override {
    auto more = inner_->next(item);
    // Only a delivered id counts: an error or the end of the scan leaves `read_` alone. The
    // equality stores the flag once per scan, so with `after` at 3 the third id raises it and the
    // fourth does not raise it again. A value of 0 never matches, as the count is raised before it
    // is compared.
    if (more && *more && ++read_ == after_) flag_->store(1);
    return more;
  }

 private:
  VertexIterator inner_;
  std::atomic<std::uint8_t>* flag_;
  std::uint64_t after_;
  std::uint64_t read_ = 0;
};

// Counts or records each watched call, then forwards it to the wrapped store, so answers stay real
// while a test can tell which access path a run took. The counters are not reset between runs, so
// a test with several runs compares running totals.
class WatchedStore final : public test::DelegatingGraphStore {
 public:
  using DelegatingGraphStore::DelegatingGraphStore;

  Result<std::uint64_t> vertexCount(Transaction& txn) override {
    ++vertexCounts;
    return inner_.vertexCount(txn);
  }
  // Keeps the ids in the order asked, repeats included, so a test can tell a skipped id from one
  // that was asked about and not found.
  Result<bool> vertexExists(Transaction& txn, VertexId vertex) override {
    existsAsked.push_back(vertex);
    return inner_.vertexExists(txn, vertex);
  }
  Result<VertexIterator> allVertices(Transaction& txn, PagingState* paging) override {
    ++scans;
    return flagged(inner_.allVertices(txn, paging));
  }
  Result<VertexIterator> verticesWithLabel(Transaction& txn, std::string_view label, PagingState* paging) override {
    ++scans;
    return flagged(inner_.verticesWithLabel(txn, label, paging));
  }
  // Index probes are counted apart from scans and are not wrapped by `flagged`, so a run served by
  // the index does not raise the flag.
  Result<VertexIterator> findVerticesByIndex(Transaction& txn, std::string_view key, std::uint8_t predicateKind,
                                             const PropertyValue& value, const PropertyValue* upperValue,
                                             PagingState* paging) override {
    ++indexProbes;
    return inner_.findVerticesByIndex(txn, key, predicateKind, value, upperValue, paging);
  }

  int vertexCounts = 0;
  int scans = 0;
  int indexProbes = 0;
  std::vector<VertexId> existsAsked;
  // Set: scans raise this flag after `flagAfter` ids.
  std::atomic<std::uint8_t>* flag = nullptr;
  // Counted per scan, not per test: each wrapped scan starts its own count at zero.
  std::uint64_t flagAfter = 0;

 private:
  // A scan that failed to open is handed on as it is, and without a flag no wrapper is added. The
  // pointer and the threshold are copied when the scan opens, so changing them later affects only
  // scans opened after that.
  Result<VertexIterator> flagged(Result<VertexIterator> scan) {
    if (!scan || flag == nullptr) return scan;
    return VertexIterator(std::make_unique<FlaggingIterator>(std::move(*scan), flag, flagAfter));
  }
};

// A clock that moves one millisecond every time it is read.
class TickingClock final : public Clock {
 public:
  std::int64_t wallMillis() const override { return 0; }
  // Returns the count before raising it: the first reading is 0 ms, the second 1 ms. Elapsed time
  // therefore depends on the number of readings alone, which makes the timeout checks repeatable.
  // The counter is mutable because the interface reads the clock through a const method.
  std::int64_t monotonicNanos() const override { return ticks_++ * 1'000'000; }

 private:
  mutable std::int64_t ticks_ = 0;
};

// The settings a test may vary for one run. The defaults are meant to stay out of the way: no
// sink, a high row limit, no flag, the system clock and thirty seconds.
struct RunOptions {
  // Null means the rows are collected into the returned answer; otherwise they go to the sink as
  // frames and the answer is null.
  ResultSink* sink = nullptr;
  std::uint64_t rowLimit = 500000;
  std::atomic<std::uint8_t>* shutdownFlag = nullptr;
  const Clock* clock = &systemClock();
  std::uint64_t timeoutMs = 30000;
};

// What is left of a run once its transaction is gone. Failures are turned into text in `json`, so
// one string comparison covers both good answers and errors, and a mismatch prints its cause.
struct Outcome {
  std::string json;  // the answer, or "ERROR:<name>"
  std::uint64_t scanned = 0;
  // Set only when the run succeeds; after a failure it stays at the null kind.
  ValueKind kind = ValueKind::null_val;
};

class ProjectionExecutorTest : public ::testing::Test {
 protected:
  // Parses the script, then plans and runs its steps through `runSteps`. A parse failure comes
  // back as text in `json` and so fails the caller's comparison with the error's name in view.
  Outcome run(std::string_view script, const RunOptions& options = RunOptions()) {
    auto bytecode = parseTraversal(script, &arena_);
    if (!bytecode) return {std::string("parse failed: ") + std::string(errorName(bytecode.error()))};
    // The bytecode is kept until the fixture goes, since plan operators point at its instructions.
    // Holding it by unique_ptr keeps each object at one address while the vector grows.
    bytecodes_.push_back(std::make_unique<Bytecode>(std::move(*bytecode)));
    return runSteps(bytecodes_.back()->steps, options);
  }

  // Plans the steps, opens a read transaction on the watched store and runs the plan in it. Tests
  // that need steps the parser cannot produce call this directly.
  Outcome runSteps(std::span<const Instruction> steps, const RunOptions& options = RunOptions()) {
    auto plan = planTraversal(&arena_, steps, 0);
    if (!plan) return {"plan failed"};
    if (plan->rejection) return {"rejected: " + std::string(*plan->rejection)};
    auto txn = watched_.beginReadTxn();
    if (!txn) return {"no transaction"};
    ProjectionContext context;
    context.store = &watched_;
    context.txn = &*txn;
    context.clock = options.clock;
    // The start is read from the same clock the run is given, so elapsed time is a difference
    // between readings of one clock. On a fresh ticking clock this takes reading 0, and the next
    // one is already 1 ms later.
    context.startNanos = options.clock->monotonicNanos();
    context.timeoutMs = options.timeoutMs;
    context.shutdownFlag = options.shutdownFlag;
    // Derived from the store's own capabilities: reached vertices are checked for existence only
    // where the adjacency is not trusted.
    context.checkReached = !watched_.capabilities().trustedAdjacency;
    auto answer = runProjection(context, plan->operators, options.sink, options.rowLimit);
    Outcome outcome;
    // Copied before the error check, so a cancelled or timed-out run still reports how far it
    // read.
    outcome.scanned = context.scanned;
    if (!answer) {
      outcome.json = "ERROR:" + std::string(errorName(answer.error()));
      return outcome;
    }
    outcome.kind = answer->kind();
    // With a sink the rows have already left as frames, and the null answer is written here as the
    // text "null".
    auto written = writeValueJson(*answer, outcome.json);
    EXPECT_TRUE(written);
    return outcome;
  }

  // Vertices of one label in one write transaction, each with the given
  // property (none where the value is null).
  std::vector<VertexId> addVertices(std::string_view label, std::string_view key,
                                    const std::vector<PropertyValue>& values) {
    std::vector<VertexId> ids;
    // Writes go to the underlying store, not through `watched_`, so setting up data leaves the
    // counters untouched.
    GraphStore& store = gremlin_.store();
    auto txn = store.beginWriteTxn();
    EXPECT_TRUE(txn);
    for (const PropertyValue& value : values) {
      auto id = store.addVertex(*txn, label);
      EXPECT_TRUE(id);
      if (value.tag() != PropertyTag::null_val) {
        EXPECT_TRUE(store.setProperty(*txn, *id, key, value));
      }
      // Ids are returned in the order of `values`, with vertices that got no property included, so
      // `ids[i]` always belongs to `values[i]`.
      ids.push_back(*id);
    }
    EXPECT_TRUE(txn->commit());
    return ids;
  }

  test::GremlinRunner gremlin_;
  // Wraps the store owned by `gremlin_`, which therefore has to be declared first.
  WatchedStore watched_{gremlin_.store()};
  // Declared before `bytecodes_`, because members are destroyed in reverse order: the bytecodes
  // parsed into this arena must go before its memory does.
  std::pmr::monotonic_buffer_resource arena_;
  std::vector<std::unique_ptr<Bytecode>> bytecodes_;
};

// A bare count of all vertices is answered by a single `vertexCount` call. Zero scans and a
// `scanned` of 0 show that no id was pulled, on an empty graph as well as on a filled one.
TEST_F(ProjectionExecutorTest, CountsTheGraphFromTheVertexCounterWithoutAScan) {
  Outcome empty = run("g.V().count()");
  EXPECT_EQ(empty.json, "0");
  EXPECT_EQ(empty.kind, ValueKind::long_);
  EXPECT_EQ(watched_.vertexCounts, 1);
  EXPECT_EQ(watched_.scans, 0);

  addVertices("person", "age", {PropertyValue::integer(1), PropertyValue::integer(2)});
  Outcome two = run("g.V().count()");
  EXPECT_EQ(two.json, "2");
  EXPECT_EQ(two.scanned, 0u);
  EXPECT_EQ(watched_.scans, 0);
  // Any other count pulls ids.
  EXPECT_EQ(run("g.V().hasLabel('person').count()").json, "2");
  // The label count is the first run here to scan. The vertex counter stays at 2, one for each of
  // the two bare counts.
  EXPECT_EQ(watched_.scans, 1);
  EXPECT_EQ(watched_.vertexCounts, 2);
}

TEST_F(ProjectionExecutorTest, AnIdListKeepsRepeatsAndNeverAsksAboutNegativeIds) {
  auto ids = addVertices("person", "age", {PropertyValue::integer(1), PropertyValue::integer(2)});
  // The parser has no negative literals: the step list is built by hand.
  ValueList arguments(&arena_);
  // The list is ids[1], -1, ids[1] and an id beyond the two vertices added. The repeat must come
  // out twice, and the last id is asked about but yields no row.
  arguments.push_back(Value::makeLong(static_cast<std::int64_t>(ids[1])));
  arguments.push_back(Value::makeLong(-1));
  arguments.push_back(Value::makeLong(static_cast<std::int64_t>(ids[1])));
  arguments.push_back(Value::makeLong(static_cast<std::int64_t>(ids[1]) + 1000));  // no such vertex
  InstructionList steps(&arena_);
  steps.emplace_back("V", std::move(arguments));
  steps.emplace_back("id", ValueList(&arena_));
  Outcome outcome = runSteps(steps);
  EXPECT_EQ(outcome.json, "[" + std::to_string(ids[1]) + "," + std::to_string(ids[1]) + "]");
  // Four arguments lead to three existence checks: -1 is dropped before storage is asked, and the
  // repeated id is checked again each time.
  EXPECT_EQ(watched_.existsAsked, (std::vector<VertexId>{ids[1], ids[1], ids[1] + 1000}));
  EXPECT_EQ(watched_.scans, 0);
}

// Rows without the key are left out, as order().by(key) leaves them out
// on the interpreter; of equal keys the earlier arrival comes first, as on
// the interpreter, whose stable sort meets the rows in the scan's order.
TEST_F(ProjectionExecutorTest, TopNLeavesOutAbsentKeysAndPutsEarlierTiesFirst) {
  // Vertex 0 has key 5, vertex 1 has none, vertex 2 has 1 and vertex 3 has 5, which gives one tie
  // and one row to leave out.
  auto ids = addVertices("item", "k",
                         {PropertyValue::integer(5), PropertyValue::null(), PropertyValue::integer(1),
                          PropertyValue::integer(5)});
  // Writes ids as the JSON array a run would answer. The text starts with the bracket, so a size
  // above 1 means an id is already there and a comma is due.
  auto list = [](std::initializer_list<VertexId> chosen) {
    std::string text = "[";
    for (VertexId id : chosen) text += (text.size() > 1 ? "," : "") + std::to_string(id);
    return text + "]";
  };
  struct Case {
    std::string_view script;
    std::string expected;
  };
  // The full order is vertex 2, 0, 3. With limit(2) the cut falls inside the tie on 5, and vertex
  // 0 must win it over vertex 3. With limit(4) only three rows come back, as the vertex without
  // the key does not fill a place.
  const Case kCases[] = {
      {"g.V().order().by('k').limit(2).id()", list({ids[2], ids[0]})},
      {"g.V().order().by('k').limit(4).id()", list({ids[2], ids[0], ids[3]})},
      {"g.V().order().by('k').limit(1).id()", list({ids[2]})},
      {"g.V().order().by('k').limit(9).values('k')", "[1,5,5]"},
      {"g.V().order().by('k').limit(0).id()", "[]"},
      {"g.V().order().by('nothing').limit(2).id()", "[]"},
  };
  for (const Case& c : kCases) EXPECT_EQ(run(c.script).json, c.expected) << c.script;
}

// Kinds in the interpreter's order: numbers, strings, booleans.
TEST_F(ProjectionExecutorTest, TopNOrdersMixedKindsNumbersStringsBooleans) {
  // The six values are stored out of order and the limit equals their number, so nothing is cut
  // off and the answer shows the ordering alone. The integer 2 and the double 2.5 are ordered by
  // value, not grouped by width.
  addVertices("item", "k",
              {PropertyValue::string("b"), PropertyValue::doubleValue(2.5), PropertyValue::boolean(true),
               PropertyValue::integer(2), PropertyValue::string("a"), PropertyValue::boolean(false)});
  EXPECT_EQ(run("g.V().order().by('k').limit(6).values('k')").json, R"([2,2.5,"a","b",false,true])");
}

// Calls the comparison directly, which also reaches absent keys, a case that a whole run leaves
// out of its answer. True means that `a` comes before `b`.
TEST(CompareTopNRows, OrdersByKindThenValueThenEarlierArrivalFirst) {
  // Sets only the kind and the arrival number; the lambdas below fill in the one key member that
  // belongs to the kind.
  auto row = [](TopNKey::Kind kind, std::uint64_t sequence) {
    TopNRow made;
    made.key.kind = kind;
    made.sequence = sequence;
    return made;
  };
  auto integer = [&](std::int64_t value, std::uint64_t sequence) {
    TopNRow made = row(TopNKey::integer, sequence);
    made.key.integer_ = value;
    return made;
  };
  auto real = [&](double value, std::uint64_t sequence) {
    TopNRow made = row(TopNKey::real, sequence);
    made.key.real_ = value;
    return made;
  };
  auto text = [&](std::string_view value, std::uint64_t sequence) {
    TopNRow made = row(TopNKey::string, sequence);
    made.key.string_ = value;
    return made;
  };
  auto truth = [&](bool value, std::uint64_t sequence) {
    TopNRow made = row(TopNKey::boolean, sequence);
    made.key.boolean_ = value;
    return made;
  };
  struct Case {
    std::string_view what;
    TopNRow a;
    TopNRow b;
    bool before;
  };
  // The arrival number may decide only between equal keys, so several rows give the smaller key
  // the later arrival. The large integer is 2^53 + 1: converted to a double it would round to
  // 2^53, tie with the other side and win by arriving first. The expected false therefore needs an
  // exact comparison of integer and real.
  const Case kCases[] = {
      {"absent before number", row(TopNKey::absent, 0), integer(-5, 9), true},
      {"number before string", real(1e300, 0), text("", 9), true},
      {"string before boolean", text("z", 0), truth(false, 9), true},
      {"number before boolean", integer(7, 0), truth(false, 9), true},
      {"boolean before null", truth(true, 0), row(TopNKey::null_, 9), true},
      {"nulls, the earlier arrival first", row(TopNKey::null_, 0), row(TopNKey::null_, 1), true},
      {"false before true", truth(false, 9), truth(true, 0), true},
      {"integers and reals by value", integer(2, 0), real(1.5, 1), false},
      {"a large integer above its double", integer(9007199254740993, 0), real(9007199254740992.0, 1), false},
      {"equal numbers, the earlier arrival first", real(2.0, 0), integer(2, 1), true},
      {"equal numbers, the earlier arrival first, reversed", integer(2, 1), real(2.0, 0), false},
      {"NaN after every number", real(std::nan(""), 0), real(1e308, 1), false},
      {"a number before NaN", integer(7, 1), real(std::nan(""), 0), true},
      {"strings bytewise", text("b", 0), text("ab", 1), false},
      {"a prefix first", text("ab", 1), text("abc", 0), true},
      {"equal strings, the earlier arrival first", text("x", 0), text("x", 1), true},
      {"absent keys, the earlier arrival first", row(TopNKey::absent, 3), row(TopNKey::absent, 2), false},
  };
  for (const Case& c : kCases) EXPECT_EQ(compareTopNRows(c.a, c.b), c.before) << c.what;
}

TEST_F(ProjectionExecutorTest, SumsNumbersAsADoubleAndSkipsTheRest) {
  // 1 + 2.5 gives 3.5; the string adds nothing, and the vertex without the property has nothing to
  // add.
  addVertices("item", "v",
              {PropertyValue::integer(1), PropertyValue::doubleValue(2.5), PropertyValue::string("x"),
               PropertyValue::null()});
  Outcome sum = run("g.V().values('v').sum()");
  EXPECT_EQ(sum.json, "3.5");
  EXPECT_EQ(sum.kind, ValueKind::double_);
  // With no value at all the sum is still a double zero, not null or an empty answer. The kind is
  // checked separately because the JSON text alone cannot show it.
  Outcome none = run("g.V().values('nothing').sum()");
  EXPECT_EQ(none.json, "0");  // JSON writes a whole double bare
  EXPECT_EQ(none.kind, ValueKind::double_);
}

TEST_F(ProjectionExecutorTest, ProjectsIdsValuesAndValueMaps) {
  auto ids = addVertices("person", "name", {PropertyValue::string("ann"), PropertyValue::null()});
  std::string first = std::to_string(ids[0]);
  struct Case {
    std::string_view script;
    std::string expected;
  };
  // The second vertex has no name, which separates the projections: values() gives it no row,
  // while valueMap() gives it an empty map. A key that is missing is left out of the map. range(1,
  // 2) takes its lower bound in and leaves its upper bound out, so it yields just the second
  // vertex, and range(2, 1) is empty.
  const Case kCases[] = {
      {"g.V().id()", "[" + first + "," + std::to_string(ids[1]) + "]"},
      {"g.V().values('name')", R"(["ann"])"},
      {"g.V().valueMap('name')", R"([{"name":["ann"]},{}])"},
      {"g.V().valueMap()", R"([{"name":["ann"]},{}])"},
      {"g.V().valueMap('missing', 'name')", R"([{"name":["ann"]},{}])"},
      {"g.V().has('name', 'ann').id()", "[" + first + "]"},
      {"g.V().has('name', 'bob').id()", "[]"},
      {"g.V().hasLabel('person').limit(1).id()", "[" + first + "]"},
      {"g.V().range(1, 2).id()", "[" + std::to_string(ids[1]) + "]"},
      {"g.V().range(2, 1).id()", "[]"},
      {"g.V().hasLabel('robot').id()", "[]"},
      {"g.V().values('name').sum()", "0"},
  };
  for (const Case& c : kCases) EXPECT_EQ(run(c.script).json, c.expected) << c.script;
}

TEST_F(ProjectionExecutorTest, ComparesHasValuesByKind) {
  addVertices("item", "k",
              {PropertyValue::integer(5), PropertyValue::doubleValue(5.0), PropertyValue::string("5"),
               PropertyValue::boolean(true), PropertyValue::longValue(7), PropertyValue::floatValue(2.5)});
  struct Case {
    std::string_view script;
    std::string_view expected;
  };
  // Numbers match across widths: 5 finds both the integer 5 and the double 5.0, whose sum is 10,
  // and 7 finds the stored long. The string "5" matches only a string, and true only a boolean.
  // The float 2.5 equals the double 2.5 because that number is exact in both widths.
  constexpr Case kCases[] = {
      {"g.V().has('k', 5).count()", "2"},
      {"g.V().has('k', 5.0).count()", "2"},
      {"g.V().has('k', 5).values('k').sum()", "10"},
      {"g.V().has('k', '5').values('k')", R"(["5"])"},
      {"g.V().has('k', true).values('k')", "[true]"},
      {"g.V().has('k', false).values('k')", "[]"},
      {"g.V().has('k', 7).count()", "1"},
      {"g.V().has('k', 2.5).count()", "1"},
      {"g.V().has('k', 6).count()", "0"},
      {"g.V().has('other', 5).count()", "0"},
  };
  for (const Case& c : kCases) EXPECT_EQ(run(c.script).json, c.expected) << c.script;
}

TEST_F(ProjectionExecutorTest, ProbesTheIndexForAStringHasAfterTheSource) {
  auto ids = addVertices("person", "name", {PropertyValue::string("ann"), PropertyValue::string("bob")});
  // A robot with the same name shares the index entry, so the label condition must still be
  // applied to what the probe finds.
  addVertices("robot", "name", {PropertyValue::string("ann")});
  {
    // The index is registered after the vertices were written, and the transaction is committed
    // before the first run, so the probes below must find vertices older than the index.
    auto txn = gremlin_.store().beginWriteTxn();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(gremlin_.store().registerIndex(*txn, "vertex", "", "name"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(run("g.V().hasLabel('person').has('name', 'ann').id()").json, "[" + std::to_string(ids[0]) + "]");
  // One probe and no scan: the index replaces the label scan as the source of rows. The next query
  // has no label, so it counts both vertices called ann, again from a single probe.
  EXPECT_EQ(watched_.indexProbes, 1);
  EXPECT_EQ(watched_.scans, 0);
  EXPECT_EQ(run("g.V().has('name', 'ann').count()").json, "2");
  EXPECT_EQ(watched_.indexProbes, 2);
  EXPECT_EQ(watched_.scans, 0);
  // A number is compared row by row: no probe.
  EXPECT_EQ(run("g.V().has('name', 3).count()").json, "0");
  EXPECT_EQ(watched_.indexProbes, 2);
  EXPECT_EQ(watched_.scans, 1);
}

TEST_F(ProjectionExecutorTest, WalksAdjacencyAndDeduplicates) {
  GraphStore& store = gremlin_.store();
  VertexId a = gremlin_.addVertex("n", {{"name", PropertyValue::string("a")}});
  VertexId b = gremlin_.addVertex("n", {{"name", PropertyValue::string("b")}});
  VertexId c = gremlin_.addVertex("n", {{"name", PropertyValue::string("c")}});
  // The edges are a to b (x), a to c (y) and b to c (x). Each vertex thus has two neighbours, and
  // c is reached twice by out().
  gremlin_.addEdge(a, b, "x");
  gremlin_.addEdge(a, c, "y");
  gremlin_.addEdge(b, c, "x");
  (void)store;
  struct Case {
    std::string_view script;
    std::string_view expected;
  };
  // out() from all vertices yields b, c and c, hence 3, or 2 after dedup(). Their incoming edges
  // number 1, 2 and 2, so out().in() counts 5. For both().both(), three vertices have two
  // neighbours with two neighbours each, which makes 12. For b, both() lists the outgoing side
  // first: c, then a.
  constexpr Case kCases[] = {
      {"g.V().has('name', 'a').out().values('name')", R"(["b","c"])"},
      {"g.V().has('name', 'a').out('x').values('name')", R"(["b"])"},
      {"g.V().has('name', 'c').in().dedup().count()", "2"},
      {"g.V().has('name', 'b').both().values('name')", R"(["c","a"])"},
      {"g.V().out().count()", "3"},
      {"g.V().out().dedup().count()", "2"},
      {"g.V().both().both().dedup().count()", "3"},
      {"g.V().out('none').count()", "0"},
      // Counts that end in an adjacency step add up neighbour counts.
      {"g.V().out().out().count()", "1"},
      {"g.V().both().both().count()", "12"},
      {"g.V().out().in().count()", "5"},
      {"g.V().out('x').out('x').count()", "1"},
      {"g.V().has('name', 'a').out().out().count()", "1"},
      {"g.V().out().dedup().out().count()", "1"},
      {"g.V().has('name', 'a').out().both().count()", "4"},
  };
  for (const Case& c : kCases) EXPECT_EQ(run(c.script).json, c.expected) << c.script;
}

// Walks the frames a sink wrote: one body length per frame.
std::vector<std::uint32_t> frameBodies(std::string_view bytes) {
  std::vector<std::uint32_t> bodies;
  // Each frame is a 28-byte header followed by its body. Fewer than 28 bytes left cannot hold
  // another header and end the walk.
  while (bytes.size() >= 28) {
    // Goes through unsigned char because plain char may be signed, and a byte of 0x80 or more
    // would then widen with its upper bits set.
    auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    // The body length is in the last four header bytes, highest byte first: 0, 0, 1, 2 means 258.
    std::uint32_t length = (at(24) << 24) | (at(25) << 16) | (at(26) << 8) | at(27);
    bodies.push_back(length);
    bytes.remove_prefix(28 + length);
  }
  return bodies;
}

TEST_F(ProjectionExecutorTest, StreamsEveryRowAsOneFrame) {
  addVertices("person", "name", {PropertyValue::string("ann"), PropertyValue::string("bob"), PropertyValue::null()});
  struct Case {
    std::string_view script;
    std::size_t frames;
    int writes;  // values and valueMap batch their frames into one write
  };
  // There are three vertices and two names, so values() sends 2 frames and valueMap() 3, each set
  // in one write. id() writes every frame on its own, hence 3 writes. Counts and sums are one row,
  // so one frame.
  constexpr Case kCases[] = {
      {"g.V().values('name')", 2, 1},
      {"g.V().valueMap()", 3, 1},
      {"g.V().id()", 3, 3},
      {"g.V().count()", 1, 1},
      {"g.V().hasLabel('person').count()", 1, 1},
      {"g.V().values('name').sum()", 1, 1},
  };
  for (const Case& c : kCases) {
    test::BufferFrameSink writer;
    // Both thresholds start at 0, which is direct mode. A run that batches has to put them back,
    // as the checks at the end of the loop require.
    ResultSink sink(writer, 0, 0, RequestId{});
    RunOptions options;
    options.sink = &sink;
    Outcome outcome = run(c.script, options);
    // A streamed run must not also return its rows: the answer is null and the frames carry
    // everything.
    EXPECT_EQ(outcome.json, "null") << c.script;
    EXPECT_EQ(frameBodies(writer.bytesWritten).size(), c.frames) << c.script;
    EXPECT_EQ(writer.writes, c.writes) << c.script;
    // The sink is handed back in direct mode with nothing buffered.
    EXPECT_EQ(sink.byteThreshold(), 0u) << c.script;
    EXPECT_EQ(sink.frameThreshold(), 0u) << c.script;
    EXPECT_EQ(sink.pendingFrames(), 0u) << c.script;
  }
}

TEST_F(ProjectionExecutorTest, BatchesValueFramesByFrameCount) {
  // 1201 rows leave 201 frames after two full batches of 500, so the third write happens only if
  // the end of the run flushes what is pending.
  std::vector<PropertyValue> names(1201, PropertyValue::string("n"));
  addVertices("person", "name", names);
  test::BufferFrameSink writer;
  ResultSink sink(writer, 0, 0, RequestId{});
  RunOptions options;
  options.sink = &sink;
  EXPECT_EQ(run("g.V().values('name')", options).json, "null");
  EXPECT_EQ(frameBodies(writer.bytesWritten).size(), 1201u);
  // 500 frames, 500 frames, then the final flush of the last one.
  EXPECT_EQ(writer.writes, 3);
}

// A run that fails part way keeps the frames it already handed to the
// sink: they are written, not dropped with the batch, and the sink is
// handed back in direct mode.
TEST_F(ProjectionExecutorTest, AFailedRunStillSendsTheFramesItAccepted) {
  std::vector<PropertyValue> names(3000, PropertyValue::string("n"));
  addVertices("person", "name", names);
  std::atomic<std::uint8_t> flag{0};
  watched_.flag = &flag;
  // The flag goes up at id 1100. The check at id 1024 comes too early to see it, so the run goes
  // on to the next check at id 2048.
  watched_.flagAfter = 1100;
  for (std::string_view script : {"g.V().values('name')", "g.V().valueMap('name')"}) {
    // Lowered again for the second script; a flag still raised would have that run refused before
    // it read anything.
    flag.store(0);
    test::BufferFrameSink writer;
    ResultSink sink(writer, 0, 0, RequestId{});
    RunOptions options;
    options.sink = &sink;
    options.shutdownFlag = &flag;
    Outcome outcome = run(script, options);
    EXPECT_EQ(outcome.json, "ERROR:TraversalCancelled") << script;
    // The 2048th id is refused; every row before it was accepted.
    EXPECT_EQ(frameBodies(writer.bytesWritten).size(), 2047u) << script;
    EXPECT_EQ(sink.byteThreshold(), 0u) << script;
    EXPECT_EQ(sink.frameThreshold(), 0u) << script;
    EXPECT_EQ(sink.pendingFrames(), 0u) << script;
  }
}

// The sum is exact until answered: 2^53 + 1 + 1 is 2^53 + 2 (adding one
// after another in pull order would round each 1 away), as the
// interpreter's own sum answers. Vertex ids are no numbers (values() makes
// them vertices).
TEST_F(ProjectionExecutorTest, SumsExactlyAsTheInterpreter) {
  // Left to right in doubles, 2^53 + 1 rounds back to 2^53 both times and the sum would end in
  // 992. The stored vertex id 7 must not be added either, or the sum would be larger by 7.
  addVertices("item", "x",
              {PropertyValue::doubleValue(9007199254740992.0), PropertyValue::doubleValue(1.0),
               PropertyValue::doubleValue(1.0), PropertyValue::vertexId(7)});
  EXPECT_EQ(run("g.V().values('x').sum()").json, "9007199254740994");
  // The plan must still be accepted with an identity step in it, as a rejection would show up in
  // the answer, and the exact sum must not change.
  EXPECT_EQ(run("g.V().values('x').identity().sum()").json, "9007199254740994");
}

TEST_F(ProjectionExecutorTest, RefusesToCollectMoreRowsThanTheLimit) {
  addVertices("person", "name", {PropertyValue::string("a"), PropertyValue::string("b"), PropertyValue::string("c")});
  struct Case {
    std::string_view script;
    std::uint64_t limit;
    std::string_view expected;
  };
  // The limit is inclusive: three rows pass a limit of 3 and fail a limit of 2. It applies to
  // collected rows, so count() and sum() answer even at 0, since they return a single number. The
  // sum is 0 because the names are strings.
  constexpr Case kCases[] = {
      {"g.V().values('name')", 3, R"(["a","b","c"])"},
      {"g.V().values('name')", 2, "ERROR:QueryResultTooLarge"},
      {"g.V().id()", 1, "ERROR:QueryResultTooLarge"},
      {"g.V().valueMap()", 0, "ERROR:QueryResultTooLarge"},
      {"g.V().count()", 0, "3"},
      {"g.V().values('name').sum()", 0, "0"},
  };
  for (const Case& c : kCases) {
    RunOptions options;
    options.rowLimit = c.limit;
    EXPECT_EQ(run(c.script, options).json, c.expected) << c.script << " limit " << c.limit;
  }
}

TEST_F(ProjectionExecutorTest, StopsAtTheCheckAfterTheFlagOrTheTimeLimit) {
  // 4000 vertices without any property are enough for checks at ids 1024, 2048 and 3072.
  std::vector<PropertyValue> none(4000, PropertyValue::null());
  addVertices("item", "k", none);

  std::atomic<std::uint8_t> flag{0};
  RunOptions options;
  options.shutdownFlag = &flag;
  watched_.flag = &flag;
  watched_.flagAfter = 3000;
  // Counted by label so that ids are really pulled; a bare count would be answered by the vertex
  // counter without passing a check.
  Outcome cancelled = run("g.V().hasLabel('item').count()", options);
  EXPECT_EQ(cancelled.json, "ERROR:TraversalCancelled");
  // The flag goes up at id 3000, and the next check after it is at 3 * 1024 = 3072.
  EXPECT_EQ(cancelled.scanned, 3072u);

  // Set before the run: refused before anything is read.
  Outcome stopped = run("g.V().count()", options);
  EXPECT_EQ(stopped.json, "ERROR:ShuttingDown");
  EXPECT_EQ(watched_.vertexCounts, 0);

  // Turns the wrapping off for the timed runs below, whose options carry no shutdown flag either.
  watched_.flag = nullptr;
  TickingClock clock;
  RunOptions timed;
  timed.clock = &clock;
  // With no time allowed, the first check is already late, as every reading after the start is at
  // least 1 ms on. The run still reads 1024 ids, because the time is not looked at before that.
  timed.timeoutMs = 0;
  Outcome late = run("g.V().id()", timed);
  EXPECT_EQ(late.json, "ERROR:TraversalTimeout");
  EXPECT_EQ(late.scanned, 1024u);
  // The full scan passes only because the clock is read at the checks: one reading per id would
  // add up to about 4000 ms and exceed the 1000 allowed.
  timed.timeoutMs = 1000;
  EXPECT_EQ(run("g.V().hasLabel('item').count()", timed).json, "4000");
}

TEST_F(ProjectionExecutorTest, TracesValuesRunsOnOneLine) {
  addVertices("person", "name", {PropertyValue::string("ann"), PropertyValue::string("bob")});
  std::vector<std::string> lines;
  // The sink captures `lines` by reference, so it has to be removed before the test returns.
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  ::setenv("OSTRELDB_TRACE_PROJECTION", "1", 1);
  EXPECT_EQ(run("g.V().values('name')").json, R"(["ann","bob"])");
  EXPECT_EQ(run("g.V().id()").json.empty(), false);  // id runs are not traced
  ::unsetenv("OSTRELDB_TRACE_PROJECTION");
  // Runs with the variable unset again and must log nothing, which shows that the setting is
  // looked up for each run and not remembered from the first.
  EXPECT_EQ(run("g.V().values('name')").json, R"(["ann","bob"])");
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // Only the part before the timings is compared in full, since the microseconds differ from run
  // to run. For the timing fields it is enough that each name is present.
  EXPECT_TRUE(lines[0].starts_with("info: projection op=values rows=2 property_reads=2 total_us=")) << lines[0];
  for (std::string_view field : {" source_us=", " property_us=", " build_us=", " send_us=", " serialize_us=",
                                  " transport_us="}) {
    EXPECT_NE(lines[0].find(field), std::string::npos) << field;
  }
}

TEST_F(ProjectionExecutorTest, RefusesAPlanItCannotRun) {
  // A hand-made operator list with an identity stage, as no accepted plan
  // carries one.
  InstructionList steps(&arena_);
  steps.emplace_back("V", ValueList(&arena_));
  steps.emplace_back("identity", ValueList(&arena_));
  steps.emplace_back("count", ValueList(&arena_));
  // The operators point into `steps`, so they are filled in only after the last step is added; a
  // growing list could move its instructions.
  PhysicalOp ops[3];
  const PhysicalOpKind kinds[] = {PhysicalOpKind::vertices, PhysicalOpKind::identity, PhysicalOpKind::count};
  for (std::size_t index = 0; index < 3; ++index) {
    ops[index].instruction = &steps[index];
    ops[index].instructionIndex = index;
    ops[index].kind = kinds[index];
  }
  auto txn = watched_.beginReadTxn();
  ASSERT_TRUE(txn);
  ProjectionContext context;
  context.store = &watched_;
  context.txn = &*txn;
  auto answer = runProjection(context, ops, nullptr, 10);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Error::PlannerOperatorUnsupported);
  // The count operator alone, without a source before it, must be refused with the same error.
  auto lone = runProjection(context, std::span<const PhysicalOp>(ops + 2, 1), nullptr, 10);
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error(), Error::PlannerOperatorUnsupported);
}

// Int and long keep separate tags here, whereas `toPropertyValue` stores both as integer.
TEST(IndexLookupValue, KeepsEachKind) {
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_EQ(toIndexLookupValue(Value::makeInt(3))->tag(), PropertyTag::integer);
  EXPECT_EQ(toIndexLookupValue(Value::makeLong(3))->tag(), PropertyTag::long_);
  EXPECT_EQ(toIndexLookupValue(Value::makeDouble(3))->tag(), PropertyTag::double_);
  EXPECT_EQ(toIndexLookupValue(Value::makeBoolean(true))->asBoolean(), true);
  EXPECT_EQ(toIndexLookupValue(Value::makeString("abc", &arena))->bytes(), "abc");
  // Null has no lookup value, so the result is empty and not a null property.
  EXPECT_FALSE(toIndexLookupValue(Value::null()).has_value());
}

// On a store whose adjacency can name vertices that are gone (layout A),
// every vertex a walk reaches is checked; layout B's adjacency is trusted.
class ProjectionOnBothLayouts : public test::ModernGraphTest {};

// Walks from marko to his three neighbours and compares the existence checks made on each layout.
// The context is built by hand because this fixture has its own graph and transaction.
TEST_P(ProjectionOnBothLayouts, ChecksReachedVerticesOnlyWhereAdjacencyIsNotTrusted) {
  WatchedStore watched(graph());
  std::pmr::monotonic_buffer_resource arena;
  std::string script = "g.V(" + std::to_string(ids().marko) + ").out().values('name')";
  auto bytecode = parseTraversal(script, &arena);
  ASSERT_TRUE(bytecode);
  auto plan = planTraversal(&arena, bytecode->steps, 0);
  ASSERT_TRUE(plan && plan->accepted());
  auto txn = watched.beginReadTxn();
  ASSERT_TRUE(txn);
  ProjectionContext context;
  context.store = &watched;
  context.txn = &*txn;
  context.checkReached = !watched.capabilities().trustedAdjacency;
  auto answer = runProjection(context, plan->operators, nullptr, 100);
  ASSERT_TRUE(answer);
  std::string json;
  ASSERT_TRUE(writeValueJson(*answer, json));
  // Compares lengths only, so the three names may come in any order, which the layouts need not
  // share.
  EXPECT_EQ(json.size(), std::string(R"(["vadas","josh","lop"])").size()) << json;
  bool trusted = GetParam() == StorageFormat::layoutB;
  EXPECT_EQ(context.checkReached, !trusted);
  // The id list's own check, then one per reached vertex where untrusted.
  EXPECT_EQ(watched.existsAsked.size(), trusted ? 1u : 4u);
  // The starting vertex and the three reached ones count as scanned on both layouts, whether or
  // not they were checked.
  EXPECT_EQ(context.scanned, 4u);
}

// Runs the test once per storage layout, so both values of `trusted` are covered.
INSTANTIATE_TEST_SUITE_P(BothLayouts, ProjectionOnBothLayouts, test::kBothLayouts, test::layoutName);

}  // namespace
}  // namespace ostrel

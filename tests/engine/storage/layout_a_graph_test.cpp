// Layout A's graph operations: label dictionaries and counters, edges with
// their records, properties, vertices (creation, relabel, drop), and the
// faults older engines had: read failures taken for "absent", edge labels
// matched as prefixes, edges to missing vertices, vertices created twice,
// counters and weight copies left stale.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <ctime>

#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "tests/engine/storage/layout_a_fixture.h"

namespace ostrel::test {
namespace {

std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

// The key of a label index entry, 12 bytes in all. Big-endian numbers make LMDB's byte order equal
// numeric order, so entries are grouped by label and sorted by element id within each group.
std::string labelEntry(std::uint32_t label, std::uint64_t element) { return be(label) + be(element); }

// --- Label dictionaries --------------------------------------------------------------------

TEST_F(LayoutATest, LabelsIgnoreAsciiCaseAndKeepTheFirstSpelling) {
  // The first half checks the three entries one registration leaves behind: lower-case name to id,
  // id to spelling, and the counter. The second half registers the same name in other spellings
  // and expects no further writes.
  auto txn = write();
  MDB_txn* t = txn.handle();
  EXPECT_EQ(must(store().getOrRegisterLabelId(t, LayoutATable::edgeLabels, "knows")), 1u);
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, "lknows"), be<std::uint32_t>(1));
  // The counter holds the last id handed out, not the next free one: after a single registration
  // it is 1.
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, "_meta:next_label_id"), be<std::uint32_t>(1));
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, "li" + be<std::uint32_t>(1)), "knows");

  must(txn.commit());
  RecordingWal wal;
  // The log is attached after the first registration was committed and before the next transaction
  // begins, so capturedCount() starts without the writes that created the label.
  store().attachWal(&wal);
  txn = write();
  // The commit ended the earlier LMDB transaction, so the raw handle taken from it must not be
  // used again and is fetched anew.
  t = txn.handle();
  EXPECT_EQ(must(store().getOrRegisterLabelId(t, LayoutATable::edgeLabels, "knows")), 1u);
  EXPECT_EQ(must(store().getOrRegisterLabelId(t, LayoutATable::edgeLabels, "KNOWS")), 1u);
  EXPECT_EQ(must(store().getOrRegisterLabelId(t, LayoutATable::edgeLabels, "Knows")), 1u);
  EXPECT_EQ(store().capturedCount(), 0u) << "a known name writes nothing";
  EXPECT_EQ(must(store().labelNameById(t, LayoutATable::edgeLabels, 1, heap())), "knows");
  EXPECT_EQ(must(store().lookupLabelId(t, LayoutATable::edgeLabels, "kNoWs")), 1u);
  EXPECT_EQ(must(store().lookupLabelId(t, LayoutATable::edgeLabels, "likes")), std::nullopt);
  // Bytes outside A-Z compare exactly.
  EXPECT_EQ(must(store().getOrRegisterLabelId(t, LayoutATable::edgeLabels, "\xC3\x84rger")), 2u);
  // The two spellings differ only in the case of a letter outside ASCII. They are not folded
  // together, so the second gets an id of its own, 3 after 2.
  EXPECT_EQ(must(store().getOrRegisterLabelId(t, LayoutATable::edgeLabels, "\xC3\xA4rger")), 3u);
  // Id 0 is the built-in vertex label in either dictionary.
  EXPECT_EQ(must(store().labelNameById(t, LayoutATable::vertexLabels, 0, heap())), "vertex");
  EXPECT_EQ(must(store().labelNameById(t, LayoutATable::edgeLabels, 0, heap())), "vertex");
  EXPECT_EQ(store().labelNameById(t, LayoutATable::edgeLabels, 99, heap()).error(), Error::LabelNotFound);
}

TEST_F(LayoutATest, LabelIdsEndAt16777215) {
  LogCapture log;
  auto txn = write();
  MDB_txn* t = txn.handle();
  // Starts one below the limit, since the counter stores the last id given: 16777214 lets exactly
  // one more label in, with id 16777215, which is 2^24 - 1. capturedPutA hands back LMDB's return
  // code, and 0 means the put succeeded.
  ASSERT_EQ(must(store().capturedPutA(t, LayoutATable::vertexLabels, "_meta:next_label_id", be<std::uint32_t>(16777214))), 0);
  EXPECT_EQ(must(store().getOrRegisterLabelId(t, LayoutATable::vertexLabels, "last")), 16777215u);
  EXPECT_EQ(store().getOrRegisterLabelId(t, LayoutATable::vertexLabels, "one more").error(), Error::LabelIdExhausted);
  EXPECT_TRUE(log.has("warning (lmdb): label id space exhausted (16777215 labels)"));
  // The refusal must leave no dictionary entry behind, or the name would later resolve to an id
  // that was not assigned.
  EXPECT_EQ(must(store().lookupLabelId(t, LayoutATable::vertexLabels, "one more")), std::nullopt);

  // A dictionary value has to be a 4-byte id. These 3 bytes must be reported as malformed; taking
  // them for an unknown name would register the label a second time.
  ASSERT_EQ(must(store().capturedPutA(t, LayoutATable::vertexLabels, "lodd", "abc")), 0);
  EXPECT_EQ(store().getOrRegisterLabelId(t, LayoutATable::vertexLabels, "odd").error(), Error::MalformedRecord);
}

// --- Counters ---------------------------------------------------------------------------------

TEST_F(LayoutATest, CountsFollowTheLabelIndexAndFallBackToARecount) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  // The built-in label has id 0, so this vertex is listed first in the label counts below although
  // it was created last.
  VertexId c = vertex(txn, "vertex");
  edge(txn, a, b, "knows");
  edge(txn, b, c, "knows");
  EXPECT_EQ(must(store().vertexCount(txn)), 3u);
  EXPECT_EQ(must(store().edgeCount(txn)), 2u);

  // Without its counter the edge count is a recount, which the next edge
  // stores (the recount already includes that edge).
  ASSERT_EQ(must(store().capturedDeleteA(txn.handle(), LayoutATable::edgeLabels, "_meta:edge_count")), 0);
  EXPECT_EQ(must(store().edgeCount(txn)), 2u);
  // Reading the count does not store the recounted value; only a write does.
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::edgeLabels, "_meta:edge_count"));
  edge(txn, c, a, "knows");
  // The stored value is 3: the two older entries and the new one. Adding one to a recount that
  // already includes the new edge would store 4.
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, "_meta:edge_count"), be<std::uint64_t>(3));

  // Label counts in label id order; the built-in "vertex" takes part.
  auto counts = must(store().labelCounts(txn, ElementKind::vertex, heap()));
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].label, "vertex");
  EXPECT_EQ(counts[0].count, 1u);
  EXPECT_EQ(counts[1].label, "person");
  EXPECT_EQ(counts[1].count, 2u);
  auto edgeCounts = must(store().labelCounts(txn, ElementKind::edge, heap()));
  ASSERT_EQ(edgeCounts.size(), 1u);
  EXPECT_EQ(edgeCounts[0].count, 3u);
}

TEST_F(LayoutATest, CountersNeverGoBelowZero) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  EdgeId e = edge(txn, a, b, "knows");
  // Both counters are forced to 0 while one edge exists. They are unsigned, so an unchecked
  // decrement during the drop would wrap round to 2^64 - 1.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::edgeLabels, "_meta:edge_count", be<std::uint64_t>(0))), 0);
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::edgeLabels, labelCountKeyA(1), be<std::uint64_t>(0))), 0);
  ASSERT_TRUE(store().dropEdge(txn, e));
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, "_meta:edge_count"), be<std::uint64_t>(0));
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, labelCountKeyA(1)), be<std::uint64_t>(0));
  // A label whose count is 0 is left out of the list altogether.
  EXPECT_TRUE(must(store().labelCounts(txn, ElementKind::edge, heap())).empty());
}

TEST_F(LayoutATest, ARefusedCounterWriteFailsTheWrite) {
  // Puts to keys that begin with this text are refused, first for the vertex total and then for
  // the per-label counts. addVertex has to pass either failure on, as a vertex stored without its
  // count would leave the totals wrong.
  store().refusePutsForTesting(LayoutATable::vertexLabels, "_meta:vertex_count");
  auto txn = write();
  EXPECT_EQ(store().addVertex(txn, "person").error(), Error::LmdbPutFailed);
  store().refusePutsForTesting(LayoutATable::vertexLabels, "_meta:lc:");
  EXPECT_EQ(store().addVertex(txn, "person").error(), Error::LmdbPutFailed);
}

// --- LMDB read failures are errors, not "absent" ------------------------------------------------

// Fills the map until a put fails: LMDB then refuses every further read
// of the transaction (MDB_BAD_TXN).
void breakTransaction(LayoutAStore& store, Transaction& txn) {
  // Each value is 64 KiB, so a 2 MiB map has room for fewer than 32 of them and the loop ends
  // quickly.
  const std::string big(64 << 10, 'x');
  for (std::uint64_t i = 0;; ++i) {
    // The number in the key makes each put a new entry. Writing one key again and again could
    // reuse its space, and the map might not fill up.
    auto put = store.capturedPutA(txn.handle(), LayoutATable::main, "fill" + be(i), big);
    // Two kinds of failure are kept apart: a failed Result ends the helper as a test failure,
    // while a non-zero LMDB code inside a good Result is the state the caller wants. gtest's
    // ASSERT macros also require the function to return void.
    ASSERT_TRUE(put);
    if (*put != 0) return;
  }
}

TEST(LayoutAReads, AFailingReadIsAnErrorAndHandsOutNoIdAgain) {
  TempDir dir;
  // Opens a store of its own, because the map has to be small enough to fill.
  auto store = must(LayoutAStore::open(dir / "db", 2ull << 20, false, std::nullopt));
  ASSERT_TRUE(store);
  auto txn = must(store->beginWriteTxn());
  LogCapture quiet;
  breakTransaction(*store, txn);
  MDB_txn* t = txn.handle();
  // If the failed read passed for a missing entry, the label would look new and the counter unset,
  // and id 1 would be handed out a second time.
  EXPECT_EQ(store->getOrRegisterLabelId(t, LayoutATable::vertexLabels, "person").error(), Error::LmdbGetFailed);
  EXPECT_EQ(store->lookupLabelId(t, LayoutATable::vertexLabels, "person").error(), Error::LmdbGetFailed);
  EXPECT_EQ(store->addVertex(txn, "person").error(), Error::LmdbGetFailed);
  // The same hazard for vertices: a counter read as absent would start again at 1 and give a new
  // vertex the id of an existing one.
  EXPECT_EQ(store->nextVertexId(txn).error(), Error::LmdbGetFailed);
  EXPECT_EQ(store->advanceNextVertexId(txn, 5).error(), Error::LmdbGetFailed);
  EXPECT_EQ(store->addEdge(txn, 1, 2, "knows", {}).error(), Error::LmdbGetFailed);
  EXPECT_EQ(store->vertexExists(txn, 1).error(), Error::LmdbGetFailed);
  EXPECT_EQ(store->vertexCount(txn).error(), Error::LmdbGetFailed);
  EXPECT_EQ(store->getVertexProperty(txn, 1, "name", heap()).error(), Error::LmdbGetFailed);
  EXPECT_EQ(store->vertexPropertyEquals(txn, 1, "name", "x").error(), Error::LmdbGetFailed);
  // getVertexLabel reports a failed read with an error of its own, DbGetFailed, where the calls
  // above give LmdbGetFailed.
  EXPECT_EQ(store->getVertexLabel(txn, 1, heap()).error(), Error::DbGetFailed);
}

// --- Edges ----------------------------------------------------------------------------------

TEST_F(LayoutATest, AnEdgeWithoutPropertiesGetsWeightZeroTheTimeAndNoRows) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  // The edge takes its timestamp from the clock in whole seconds. Reading the clock before and
  // after gives a range that holds even if a second passes during the call.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  EdgeId e = edge(txn, a, b, "knows");
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  auto record = must(store().getEdge(txn, e));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, e);
  EXPECT_EQ(record->weight, 0.0);
  EXPECT_GE(record->timestamp, before);
  EXPECT_LE(record->timestamp, after);
  EXPECT_FALSE(record->hasProperties);

  // Each edge has two adjacency keys: false builds the one under the source, and true the one
  // under the target with the two ends swapped. The full record is stored under the first, the
  // edge id alone under the second.
  auto key = must(adjacencyKeyA(false, a, "knows", b, e));
  auto stored = rawValue(store(), txn, LayoutATable::main, key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 25u);
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::main, must(adjacencyKeyA(true, b, "knows", a, e))), be(e));
  // The label index value is 24 bytes: source, target and the bits of the weight. A weight of 0.0
  // has only zero bits, so a zero integer matches it.
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, labelEntry(1, e)),
            be(a) + be(b) + be<std::uint64_t>(0));
  // The weight can be read as a property although no row exists for it.
  auto weight = must(store().getEdgeProperty(txn, e, "weight", heap()));
  ASSERT_TRUE(weight);
  EXPECT_EQ(weight->tag(), PropertyTag::double_);
  EXPECT_EQ(weight->asReal(), 0.0);
  // The record does hold a creation time, but it is not offered as a property unless the caller
  // set one.
  EXPECT_EQ(must(store().getEdgeProperty(txn, e, "timestamp", heap())), std::nullopt);
  auto names = must(store().edgePropertyIterator(txn, e));
  EXPECT_TRUE(drainNames(names).empty());
}

TEST_F(LayoutATest, WeightAndTimestampGoIntoTheRecord) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  // PropertyEntry keeps pointers to the values, so these variables have to live until the edge has
  // been added. The integer 2 is stored as the weight 2.0.
  PropertyValue two = PropertyValue::integer(2), at = PropertyValue::longValue(42);
  const PropertyEntry properties[] = {{"weight", &two}, {"timestamp", &at}};
  EdgeId e = edge(txn, a, b, "knows", properties);
  auto record = must(store().getEdge(txn, e));
  EXPECT_EQ(record->weight, 2.0);
  EXPECT_EQ(record->timestamp, 42u);
  EXPECT_FALSE(record->hasProperties);
  // The timestamp is kept both in the record and as a row, while the weight is kept in the record
  // alone. The timestamp row does not set hasProperties.
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::main, edgePropertyKeyA(e, "timestamp")));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, edgePropertyKeyA(e, "weight")));
  EXPECT_EQ(must(store().getEdgeProperty(txn, e, "timestamp", heap()))->asInteger(), 42);
  std::string weightBits;
  appendBig(weightBits, std::bit_cast<std::uint64_t>(2.0));
  // substr(16) skips the source and target ids, 8 bytes each, and leaves the 8 bytes of the
  // weight.
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, labelEntry(1, e))->substr(16), weightBits);

  PropertyValue text = PropertyValue::string("heavy"), red = PropertyValue::string("red");
  const PropertyEntry more[] = {{"weight", &text}, {"color", &red}};
  EdgeId f = edge(txn, a, b, "knows", more);
  // Text cannot serve as a weight, so the record falls back to 0.0 and the edge is still added.
  EXPECT_EQ(must(store().getEdge(txn, f))->weight, 0.0);
  EXPECT_TRUE(must(store().getEdge(txn, f))->hasProperties);
  EXPECT_EQ(must(store().getEdgeProperty(txn, f, "color", heap()))->bytes(), "red");
}

TEST_F(LayoutATest, EdgeLabelsFitTheAdjacencyKeys) {
  // Two limits are told apart here. 64 four-byte characters are few enough to count but make 256
  // bytes, one more than the 255 that pass. 129 two-byte characters break both limits and report
  // NameTooLong, so the character count is checked first.
  std::string threeByte, fourByte, twoByte;
  for (int i = 0; i < 85; ++i) threeByte += "\xE2\x82\xAC";  // 255 bytes
  for (int i = 0; i < 64; ++i) fourByte += "\xF0\x9F\x98\x80";  // 256 bytes
  for (int i = 0; i < 129; ++i) twoByte += "\xC3\xA9";  // 258 bytes, 129 code points
  struct Case {
    std::string label;
    Error error;
  };
  const Case cases[] = {
      {threeByte, Error::None},
      {fourByte, Error::LegacyEdgeLabelTooLong},
      {twoByte, Error::NameTooLong},
      {std::string(129, 'a'), Error::NameTooLong},
      {"", Error::None},
      {"\xFF", Error::InvalidUtf8Name},
  };
  auto txn = write();
  VertexId a = vertex(txn, "person");
  for (const Case& c : cases) {
    // A loop on one vertex is enough, since both ends exist and only the label can cause a
    // refusal. The empty label is allowed.
    auto added = store().addEdge(txn, a, a, c.label, {});
    EXPECT_EQ(errorOf(added), c.error) << c.label.size();
  }
}

TEST_F(LayoutATest, EdgeIdsCountUpAndCallersIdsMoveTheCounter) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  EXPECT_EQ(edge(txn, a, b, "knows"), 1u);
  EXPECT_EQ(edge(txn, a, b, "knows"), 2u);
  // From 7, the caller's id 100 lifts the counter to 100 and the next edge gets 101. The later id
  // 50 lies below that and leaves the counter alone, so ids already used are not handed out again.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, "_meta:next_edge_id", be<std::uint64_t>(7))), 0);
  ASSERT_TRUE(store().addEdgeWithId(txn, 100, a, b, "knows", {}));
  EXPECT_EQ(edge(txn, a, b, "knows"), 101u);
  ASSERT_TRUE(store().addEdgeWithId(txn, 50, a, b, "likes", {}));
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::main, "_meta:next_edge_id"), be<std::uint64_t>(101));
  EXPECT_EQ(store().addEdgeWithId(txn, 100, a, b, "knows", {}).error(), Error::EdgeIdInUse);

  // The counter moves before the edge is checked, inside the transaction.
  EXPECT_EQ(store().addEdge(txn, a, b, std::string(600, 'x'), {}).error(), Error::NameTooLong);
  // The refused edge has used up 102, so if this transaction commits, the numbering keeps a gap
  // there.
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::main, "_meta:next_edge_id"), be<std::uint64_t>(102));
}

TEST_F(LayoutATest, AnEdgeNeedsBothEnds) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  EXPECT_EQ(store().addEdge(txn, a, 99, "knows", {}).error(), Error::EndpointNotFound);
  EXPECT_EQ(store().addEdge(txn, 99, a, "knows", {}).error(), Error::EndpointNotFound);
  EXPECT_EQ(store().addEdgeWithId(txn, 5, a, 99, "knows", {}).error(), Error::EndpointNotFound);
  // Both ends are checked before an id is taken, unlike the label, whose refusal does cost an id.
  // The caller's id 5 does not touch the counter either.
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, "_meta:next_edge_id")) << "no id was spent";
  EXPECT_EQ(must(store().edgeCount(txn)), 0u);
}

TEST_F(LayoutATest, SettingTheWeightRewritesTheRecordAndTheLabelIndexCopy) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  EdgeId e = edge(txn, a, b, "knows");
  // An older 16-byte record: the id and the weight, both big-endian.
  const std::string key = must(adjacencyKeyA(false, a, "knows", b, e));
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, key,
                                      be(e) + be(std::bit_cast<std::uint64_t>(1.5)))),
            0);
  // A 16-byte record remains readable as it is; it is converted only when something has to be
  // written to it.
  EXPECT_EQ(must(store().getEdge(txn, e))->weight, 1.5);

  ASSERT_TRUE(store().setEdgeProperty(txn, e, "weight", PropertyValue::integer(3)));
  auto record = rawValue(store(), txn, LayoutATable::main, key);
  ASSERT_EQ(record->size(), 25u);
  auto decoded = must(store().getEdge(txn, e));
  EXPECT_EQ(decoded->weight, 3.0);
  // The older record had no time to carry over, so the rewritten one gets 0 and not the current
  // time.
  EXPECT_EQ(decoded->timestamp, 0u);
  EXPECT_FALSE(decoded->hasProperties);
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, edgePropertyKeyA(e, "weight")));
  // The label scan reports the weight from the label index entry: the same.
  auto scan = must(store().edgesWithLabel(txn, "knows", nullptr));
  auto views = drain(scan);
  ASSERT_EQ(views.size(), 1u);
  // The weight is held twice, in the record and in the label index entry. Had only the record been
  // updated, this scan would still report the old value.
  EXPECT_EQ(views[0].weight, 3.0);

  // A record shorter than 16 bytes cannot take a weight.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, key, be(e) + "abc")), 0);
  EXPECT_EQ(store().setEdgeProperty(txn, e, "weight", PropertyValue::doubleValue(1)).error(), Error::MalformedRecord);
  // An edge id without an edge: nothing to write.
  EXPECT_TRUE(store().setEdgeProperty(txn, 77, "weight", PropertyValue::doubleValue(1)));
}

TEST_F(LayoutATest, OtherEdgePropertiesSetTheRecordsFlagOnce) {
  RecordingWal wal;
  store().attachWal(&wal);
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  EdgeId e = edge(txn, a, b, "knows");
  const std::string key = must(adjacencyKeyA(false, a, "knows", b, e));
  ASSERT_TRUE(store().setEdgeProperty(txn, e, "color", PropertyValue::string("red")));
  EXPECT_TRUE(must(store().getEdge(txn, e))->hasProperties);
  // Taken after the first property has set the flag, so that the next one can be checked to cost
  // exactly one write.
  const auto count = store().capturedCount();
  ASSERT_TRUE(store().setEdgeProperty(txn, e, "size", PropertyValue::integer(4)));
  EXPECT_EQ(store().capturedCount(), count + 1) << "only the row: the record already has its flag";

  // A 16-byte record is rewritten in the 25-byte form with the flag set.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, key,
                                      be(e) + be(std::bit_cast<std::uint64_t>(2.5)))),
            0);
  ASSERT_TRUE(store().setEdgeProperty(txn, e, "shape", PropertyValue::string("round")));
  auto decoded = must(store().getEdge(txn, e));
  // The conversion to the longer form must carry the old weight over; the new property concerns
  // only the flag and its own row.
  EXPECT_EQ(decoded->weight, 2.5);
  EXPECT_EQ(decoded->timestamp, 0u);
  EXPECT_TRUE(decoded->hasProperties);
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::main, key)->size(), 25u);

  // The row is written even for an edge id no edge carries.
  ASSERT_TRUE(store().setEdgeProperty(txn, 77, "color", PropertyValue::string("blue")));
  // This differs from the weight, which has no place to go without a record: an ordinary property
  // needs only the edge id to form its key.
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::main, edgePropertyKeyA(77, "color")));
}

TEST_F(LayoutATest, LabelsDifferingInCaseShareAnIdButKeysKeepTheirBytes) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  EdgeId lower = edge(txn, a, b, "knows");
  EdgeId upper = edge(txn, a, b, "KNOWS");
  // The adjacency keys contain the label bytes the caller passed, while the label index entry uses
  // the shared id 1. One id can therefore belong to keys with different spellings.
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::main, must(adjacencyKeyA(false, a, "knows", b, lower))));
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::main, must(adjacencyKeyA(false, a, "KNOWS", b, upper))));
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::edgeLabels, labelEntry(1, upper)));
  auto counts = must(store().labelCounts(txn, ElementKind::edge, heap()));
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].label, "knows");
  EXPECT_EQ(counts[0].count, 2u);
  // Both are found by id and dropped whole.
  ASSERT_TRUE(store().dropEdge(txn, upper));
  // The drop has to rebuild these keys with the spelling stored in them. Using the dictionary's
  // name for id 1, which is knows, would miss both and leave half an edge behind.
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, must(adjacencyKeyA(false, a, "KNOWS", b, upper))));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, must(adjacencyKeyA(true, b, "KNOWS", a, upper))));
  EXPECT_EQ(must(store().edgeCount(txn)), 1u);
}

// --- Edge labels select exactly ----------------------------------------------------------------

TEST_F(LayoutATest, ALabelSelectsExactlyThatLabelNotEveryLabelItBegins) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  VertexId c = vertex(txn, "person");
  // The two labels are chosen so that know is the beginning of knows. A key scan that compared
  // only the leading bytes would return both edges.
  EdgeId knows = edge(txn, a, b, "knows");
  EdgeId know = edge(txn, a, c, "know");
  edge(txn, c, a, "knows");

  auto out = must(store().outEdges(txn, a, "know"));
  EXPECT_EQ(drain(out), std::vector<VertexId>{c});
  auto in = must(store().inEdges(txn, a, "know"));
  // The only edge into this vertex is labelled knows, so any result here would be a prefix match.
  EXPECT_TRUE(drain(in).empty());
  auto cursor = must(store().outEdgeCursor(txn, a, "knows", nullptr));
  auto views = drain(cursor);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].id, knows);
  auto adjacency = must(store().adjacentEdges(txn, a, Direction::out, "know"));
  auto items = drain(adjacency);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].edge, know);

  ASSERT_TRUE(store().dropEdgesWithLabel(txn, a, "know"));
  EXPECT_EQ(must(store().getEdge(txn, know)), std::nullopt);
  EXPECT_TRUE(must(store().getEdge(txn, knows))) << "a knows edge is not a know edge";
  // Three edges were added and one dropped, so 2 remain.
  EXPECT_EQ(must(store().edgeCount(txn)), 2u);
}

TEST_F(LayoutATest, DroppingEveryOutEdgeLeavesTheInEdges) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  PropertyValue red = PropertyValue::string("red");
  const PropertyEntry properties[] = {{"color", &red}};
  EdgeId ab = edge(txn, a, b, "knows", properties);
  // This edge really is labelled with the empty string, but an empty label passed to the drop
  // selects every out-edge, whatever its label.
  EdgeId loop = edge(txn, a, a, "");
  EdgeId ba = edge(txn, b, a, "likes");
  ASSERT_TRUE(store().dropEdgesWithLabel(txn, a, ""));
  EXPECT_FALSE(must(store().getEdge(txn, ab)));
  EXPECT_FALSE(must(store().getEdge(txn, loop)));
  EXPECT_TRUE(must(store().getEdge(txn, ba)));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, edgePropertyKeyA(ab, "color")));
  // Dropping from the source must also clear the key filed under the target. If it stayed, b would
  // list an incoming edge that no longer exists.
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, must(adjacencyKeyA(true, b, "knows", a, ab))));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::edgeLabels, labelEntry(1, ab)));
  // Of three edges two are gone. The loop leaves and enters the same vertex but counts once.
  EXPECT_EQ(must(store().edgeCount(txn)), 1u);
}

TEST_F(LayoutATest, AnEdgeWithoutItsLabelIndexEntryIsStillFoundAndDropped) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  EdgeId e = edge(txn, a, b, "knows");
  ASSERT_EQ(must(store().capturedDeleteA(txn.handle(), LayoutATable::edgeLabels, labelEntry(1, e))), 0);
  EXPECT_EQ(must(store().getEdge(txn, e))->id, e) << "found by the scan of the 'e' keys";
  // Remembers the counter before the drop. The counters follow the label index, and since this
  // edge has no entry there any more, dropping it must not subtract anything.
  const auto counted = rawValue(store(), txn, LayoutATable::edgeLabels, "_meta:edge_count");
  ASSERT_TRUE(store().dropEdge(txn, e));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, must(adjacencyKeyA(false, a, "knows", b, e))));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, must(adjacencyKeyA(true, b, "knows", a, e))));
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::edgeLabels, "_meta:edge_count"), counted) << "counts unchanged";
  // A second drop finds neither an index entry nor an adjacency key and reports the edge as
  // missing.
  EXPECT_EQ(store().dropEdge(txn, e).error(), Error::EdgeNotFound);
}

TEST_F(LayoutATest, DroppingAnEdgeRemovesTheIndexRowOfItsWeight) {
  // Runs the same drop against the 25-byte record and the 16-byte one. The transaction goes out of
  // scope uncommitted with each round, which lets the next one begin; LMDB admits a single writer
  // at a time.
  for (bool olderRecord : {false, true}) {
    auto txn = write();
    VertexId a = vertex(txn, "person");
    VertexId b = vertex(txn, "person");
    PropertyValue weight = PropertyValue::doubleValue(0.75);
    const PropertyEntry properties[] = {{"weight", &weight}};
    EdgeId e = edge(txn, a, b, "knows", properties);
    ASSERT_TRUE(store().registerIndex(txn, "edge", "", "weight"));
    if (olderRecord) {
      ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, must(adjacencyKeyA(false, a, "knows", b, e)),
                                          be(e) + be(std::bit_cast<std::uint64_t>(0.75)))),
                0);
    }
    // Older engines filed edge weights in the index.
    std::string row = indexRowPrefixA("weight");
    serializeValueA(row, weight);
    row += be(e);
    // The row is put in directly, so the test does not depend on whether registerIndex files edge
    // weights.
    ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::propertyIndex, row, "\x01")), 0);
    ASSERT_TRUE(store().dropEdge(txn, e));
    // The weight has no property row that would lead the drop to this index row. It must take the
    // value from the record, in either form, and build the row's key from it.
    EXPECT_FALSE(rawValue(store(), txn, LayoutATable::propertyIndex, row)) << olderRecord;
  }
}

TEST_F(LayoutATest, AMalformedOutEdgeKeyStopsTheDropBeforeAnythingIsDeleted) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  EdgeId e = edge(txn, a, b, "knows");
  // Five bytes after the vertex id are too few for the target and edge ids, 8 bytes each, that an
  // out-edge key has to contain.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, "e" + be(a) + "short", be<std::uint64_t>(1))), 0);
  EXPECT_EQ(store().dropEdgesWithLabel(txn, a, "").error(), Error::MalformedRecorda);
  // The intact edge survives although the call was meant to remove every out-edge: the drop gives
  // up without deleting the part it could read.
  EXPECT_TRUE(must(store().getEdge(txn, e)));
}

// --- Properties -------------------------------------------------------------------------------

TEST_F(LayoutATest, WritingTheSameValueAgainWritesNothing) {
  RecordingWal wal;
  store().attachWal(&wal);
  auto txn = write();
  VertexId a = vertex(txn, "person");
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "age"));
  ASSERT_TRUE(store().setProperty(txn, a, "age", PropertyValue::integer(30)));
  const auto count = store().capturedCount();
  // An integer 30 and a long 30 count as the same stored value, so neither the property nor its
  // index row is written again.
  ASSERT_TRUE(store().setProperty(txn, a, "age", PropertyValue::longValue(30)));
  EXPECT_EQ(store().capturedCount(), count);

  // A new value moves the index row.
  ASSERT_TRUE(store().setProperty(txn, a, "age", PropertyValue::integer(31)));
  // Rebuilds the key under which an age of this vertex is filed. The value is part of the key, so
  // a change has to delete the old row and add another; leaving the old one would let a search for
  // 30 still find the vertex.
  auto rowOf = [&](std::int64_t age) {
    std::string row = indexRowPrefixA("age");
    serializeValueA(row, PropertyValue::integer(age));
    return row + be(a);
  };
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::propertyIndex, rowOf(30)));
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::propertyIndex, rowOf(31)));
  // A double is another class of value than an integer, even when equal.
  ASSERT_TRUE(store().setProperty(txn, a, "age", PropertyValue::doubleValue(31)));
  // Had 31.0 been taken as equal to 31, the write would have been skipped and the tag would still
  // be that of an integer.
  EXPECT_EQ(must(store().getVertexProperty(txn, a, "age", heap()))->tag(), PropertyTag::float_);
}

TEST_F(LayoutATest, APropertyOfAMissingVertexGetsNoIndexRow) {
  auto txn = write();
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "age"));
  ASSERT_TRUE(store().setProperty(txn, 42, "age", PropertyValue::integer(3)));
  // The property itself is written even though vertex 42 does not exist. Only the index row is
  // held back, since it would let a search by key return a vertex that is not there.
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::main, vertexPropertyKeyA(42, "age")));
  std::string row = indexRowPrefixA("age");
  serializeValueA(row, PropertyValue::integer(3));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::propertyIndex, row + be<std::uint64_t>(42)));
}

TEST_F(LayoutATest, ARefusedIndexRowFailsThePropertyWrite) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "age"));
  // The index rows built in these tests begin with this letter, so the rule blocks them all. The
  // property write must then fail as a whole, or the value would be stored but not found through
  // the index.
  store().refusePutsForTesting(LayoutATable::propertyIndex, "I");
  EXPECT_EQ(store().setProperty(txn, a, "age", PropertyValue::integer(3)).error(), Error::LmdbPutFailed);
  // Unindexed keys are not affected.
  EXPECT_TRUE(store().setProperty(txn, a, "name", PropertyValue::string("ann")));
}

TEST_F(LayoutATest, OnlyStringsEqualAText) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  struct Case {
    const char* key;
    std::string stored;
    const char* text;
    bool equal;
  };
  // The stored bytes are given directly, so the comparison is tested apart from the serializer.
  // The number 5 does not equal the text "5", raw text does equal itself, and an empty stored
  // value does not equal the empty text.
  const Case cases[] = {
      {"s", "\x01" "abc", "abc", true},
      {"header", std::string("\x01\x01\x00\x00\x00", 5) + "abc", "abc", true},
      {"long", be<std::uint64_t>(5), "5", false},
      {"double", "\x03" + be(std::bit_cast<std::uint64_t>(1.0)), "1", false},
      {"boolean", std::string("\x04\x01", 2), "true", false},
      {"symbolic", "\x1E" "x", "x", false},
      {"raw", "hello world", "hello world", true},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, vertexPropertyKeyA(a, c.key), c.stored)), 0);
    EXPECT_EQ(must(store().vertexPropertyEquals(txn, a, c.key, c.text)), c.equal) << c.key;
  }
  // A missing property gives false and no error, even when compared with the empty text.
  EXPECT_FALSE(must(store().vertexPropertyEquals(txn, a, "missing", "")));
}

TEST_F(LayoutATest, AVertexLabelIsReadFromItsBlob) {
  auto txn = write();
  VertexId a = vertex(txn, "Person");
  EXPECT_EQ(must(store().getVertexLabel(txn, a, heap())).label, "Person");
  EXPECT_EQ(must(store().findVertexLabel(txn, a, heap())), "Person");
  // The two readers differ only when the vertex is absent: getVertexLabel returns an error,
  // findVertexLabel an empty result. For a damaged record both return an error.
  EXPECT_EQ(store().getVertexLabel(txn, 99, heap()).error(), Error::NotFound);
  EXPECT_EQ(must(store().findVertexLabel(txn, 99, heap())), std::nullopt);
  // The value should be a 4-byte label id; three bytes cannot be one.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, "vb" + be<std::uint64_t>(5), "abc")), 0);
  EXPECT_EQ(store().getVertexLabel(txn, 5, heap()).error(), Error::MalformedRecord);
  EXPECT_EQ(store().findVertexLabel(txn, 5, heap()).error(), Error::MalformedRecord);
}

// --- Vertices -----------------------------------------------------------------------------------

TEST_F(LayoutATest, VertexIdsCountUpAndCanBeAdvanced) {
  auto txn = write();
  EXPECT_EQ(must(store().nextVertexId(txn)), 1u);
  EXPECT_EQ(must(store().nextVertexId(txn)), 2u);
  ASSERT_TRUE(store().advanceNextVertexId(txn, 100));
  // The id passed to advanceNextVertexId counts as used, so the next is 101. Advancing to 50
  // afterwards changes nothing, because the counter only moves up, and addVertex draws 102 from
  // the same counter.
  EXPECT_EQ(must(store().nextVertexId(txn)), 101u);
  ASSERT_TRUE(store().advanceNextVertexId(txn, 50));
  EXPECT_EQ(vertex(txn, "person"), 102u);
}

TEST_F(LayoutATest, ACallersVertexIdMustBeNewAndBelowTwoToThe63) {
  auto txn = write();
  ASSERT_TRUE(store().addVertexWithId(txn, "person", 10));
  EXPECT_EQ(store().addVertexWithId(txn, "place", 10).error(), Error::VertexIdInUse);
  // Ids with the top bit set are refused. The accepted range ends at 2^63 - 1, which the next
  // insertion uses.
  EXPECT_EQ(store().addVertexWithId(txn, "person", std::uint64_t{1} << 63).error(), Error::TopBitReserved);
  EXPECT_EQ(store().addVertexWithId(txn, "person", UINT64_MAX).error(), Error::TopBitReserved);
  ASSERT_TRUE(store().addVertexWithId(txn, "person", (std::uint64_t{1} << 63) - 1));
  // Two insertions succeeded and three were refused; the refused ones must not be counted.
  EXPECT_EQ(must(store().vertexCount(txn)), 2u);
  EXPECT_EQ(must(store().getVertexLabel(txn, 10, heap())).label, "person");
  // Label id 2 is what place would have received as the second label. An entry under it would make
  // vertex 10 appear under two labels.
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::vertexLabels, labelEntry(2, 10))) << "no second entry";
  ASSERT_TRUE(store().dropVertex(txn, (std::uint64_t{1} << 63) - 1));
}

TEST_F(LayoutATest, VertexLabelNamesAreChecked) {
  struct Case {
    std::string label;
    Error error;
  };
  std::string fiveHundredBytes;
  for (int i = 0; i < 125; ++i) fiveHundredBytes += "\xF0\x9F\x98\x80";  // 500 bytes, 125 code points
  // 125 characters of 4 bytes reach 500 bytes and pass, while 129 ASCII letters have too many
  // characters at far fewer bytes. The last case is the first byte of a two-byte character with
  // its second byte missing.
  const Case cases[] = {
      {fiveHundredBytes, Error::None},
      {std::string(129, 'a'), Error::NameTooLong},
      {std::string(501, 'a'), Error::NameTooLong},
      {"\xC3", Error::InvalidUtf8Name},
  };
  auto txn = write();
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(store().addVertex(txn, c.label)), c.error) << c.label.size();
    // Relies on the first case having just created vertex 1, so the later relabel calls have a
    // vertex to work on and fail because of the label alone.
    EXPECT_EQ(errorOf(store().relabelVertex(txn, 1, c.label)), c.error) << c.label.size();
  }
}

TEST_F(LayoutATest, RelabellingMovesAVertexBetweenLabelCounts) {
  RecordingWal wal;
  store().attachWal(&wal);
  auto txn = write();
  VertexId a = vertex(txn, "vertex");
  VertexId b = vertex(txn, "person");
  ASSERT_TRUE(store().relabelVertex(txn, a, "VERTEX"));
  ASSERT_TRUE(store().relabelVertex(txn, b, "Person"));
  // Taken after each vertex has been relabelled once to another spelling of its own label, so the
  // next two calls can be checked to add no writes.
  const auto count = store().capturedCount();
  ASSERT_TRUE(store().relabelVertex(txn, a, "Vertex"));
  ASSERT_TRUE(store().relabelVertex(txn, b, "PERSON"));
  EXPECT_EQ(store().capturedCount(), count) << "the same label writes nothing";

  ASSERT_TRUE(store().relabelVertex(txn, a, "place"));
  EXPECT_EQ(must(store().getVertexLabel(txn, a, heap())).label, "place");
  EXPECT_EQ(must(store().vertexCount(txn)), 2u);
  auto counts = must(store().labelCounts(txn, ElementKind::vertex, heap()));
  // The built-in label has lost its only vertex and drops out of the list, leaving one person and
  // one place.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].label, "person");
  EXPECT_EQ(counts[1].label, "place");

  // A vertex whose label index entry is missing gains one and is counted.
  ASSERT_EQ(must(store().capturedDeleteA(txn.handle(), LayoutATable::vertexLabels, labelEntry(1, b))), 0);
  ASSERT_TRUE(store().relabelVertex(txn, b, "place"));
  // The relabel finds no old entry to remove, so it subtracts nothing and adds one for the new
  // entry: the total goes from 2 to 3, though only two vertices exist.
  EXPECT_EQ(must(store().vertexCount(txn)), 3u);

  LogCapture log;
  EXPECT_EQ(store().relabelVertex(txn, 99, "place").error(), Error::NotFound);
  EXPECT_TRUE(log.has("error (lmdb): relabelVertex: vb: not found for id=99"));
}

TEST_F(LayoutATest, DroppingAVertexRemovesEverythingAttachedToIt) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "name"));
  ASSERT_TRUE(store().setProperty(txn, a, "name", PropertyValue::string("ann")));
  ASSERT_TRUE(store().setProperty(txn, a, "age", PropertyValue::integer(3)));
  PropertyValue red = PropertyValue::string("red");
  const PropertyEntry properties[] = {{"color", &red}};
  // Four edges cover the possible relations to the dropped vertex: one leaving it, one entering
  // it, a loop that is both, and a loop on b that must survive.
  EdgeId out = edge(txn, a, b, "knows", properties);
  EdgeId in = edge(txn, b, a, "likes");
  EdgeId loop = edge(txn, a, a, "self");
  EdgeId other = edge(txn, b, b, "self");

  LogCapture log;
  ASSERT_TRUE(store().dropVertex(txn, a));
  EXPECT_TRUE(log.has(fmt::format("info (lmdb): Successfully dropped vertex {} and all associated edges/properties", a)));
  EXPECT_FALSE(must(store().vertexExists(txn, a)));
  for (EdgeId gone : {out, in, loop}) EXPECT_FALSE(must(store().getEdge(txn, gone))) << gone;
  EXPECT_TRUE(must(store().getEdge(txn, other)));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, vertexPropertyKeyA(a, "name")));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::main, edgePropertyKeyA(out, "color")));
  // Searches through the index, so a row left behind for the dropped vertex would show up here.
  EXPECT_EQ(must(store().findVertexByKey(txn, "name", PropertyValue::string("ann"))), std::nullopt);
  EXPECT_EQ(must(store().vertexCount(txn)), 1u);
  // Four edges minus three leaves 1. The loop is reachable as an out-edge and as an in-edge but
  // must be subtracted only once.
  EXPECT_EQ(must(store().edgeCount(txn)), 1u);
  auto inOfB = must(store().inEdges(txn, b, ""));
  // Only b's own loop still enters b; the in-key of the edge that came from the dropped vertex has
  // to be gone.
  EXPECT_EQ(drain(inOfB), std::vector<VertexId>{b});
  EXPECT_EQ(store().dropVertex(txn, a).error(), Error::NotFound);
}

TEST_F(LayoutATest, DroppingAVertexWithoutItsLabelEntryLeavesTheCounts) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  vertex(txn, "person");
  ASSERT_EQ(must(store().capturedDeleteA(txn.handle(), LayoutATable::vertexLabels, labelEntry(1, a))), 0);
  ASSERT_TRUE(store().dropVertex(txn, a));
  // The vertex is gone, yet the total stays at 2, because the count goes down only when a label
  // index entry is removed.
  EXPECT_EQ(must(store().vertexCount(txn)), 2u);
  EXPECT_FALSE(must(store().vertexExists(txn, a)));
}

TEST_F(LayoutATest, AMalformedInEdgeKeyStopsTheDrop) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  // In-edge keys start with re where out-edge keys start with e. The single byte after the vertex
  // id cannot hold the other end and the edge id, so the drop cannot tell which edge to remove and
  // returns an error.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::main, "re" + be(a) + "x", be<std::uint64_t>(1))), 0);
  EXPECT_EQ(store().dropVertex(txn, a).error(), Error::MalformedRecorda);
}

}  // namespace
}  // namespace ostrel::test

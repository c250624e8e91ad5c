// Layout B's graph operations: edges and adjacency, scans, look-ups,
// counts, and deletion with everything that hangs on an element.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/endian.h"
#include "tests/engine/storage/layout_b_fixture.h"

namespace ostrel::test {
namespace {

using LayoutBGraphTest = LayoutBTest;

// Drains a cursor into text such as "1-knows->2 w3.000000". The low 16 bits of an id are enough,
// as the label id sits from bit 48 up and the counters here are small: (1 << 48) + 2 prints as 2.
// Each view is turned into text before the next call to next(), so nothing relies on it staying
// valid. On an error the test fails and the edges read so far are returned.
std::vector<std::string> viewsText(EdgeIterator& iterator) {
  std::vector<std::string> out;
  while (true) {
    auto view = iterator->next();
    if (!view) {
      ADD_FAILURE() << errorName(view.error());
      return out;
    }
    if (!*view) return out;
    const EdgeView& e = **view;
    out.push_back(std::to_string(e.out & 0xFFFF) + "-" + std::string(e.label) + "->" + std::to_string(e.in & 0xFFFF) +
                  " w" + std::to_string(e.weight));
  }
}

TEST_F(LayoutBGraphTest, AnEdgeWritesOneRowAndTwoAdjacencyKeys) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "Person"));
  VertexId b = must(store().addVertex(txn, "Person"));
  EdgeId e = must(store().addEdge(txn, a, b, "knows", {}));
  // An id is the label id shifted up by 48 bits plus a counter. The edge gets counter 1 although
  // two vertices exist, because edges count separately from vertices.
  EXPECT_EQ(e, (EdgeId{1} << 48) + 1);
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::edges).size(), 1u);
  // The key parts are vertex, direction (1 out, 2 in), label id, other end and edge counter. One
  // key starts at each end, so a walk from either vertex is a scan over one key prefix, and adding
  // or dropping an edge must touch both.
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::links),
            (std::vector<std::string>{std::string(AdjacencyKey(a, 1, 1, b, 1).view()),
                                      std::string(AdjacencyKey(b, 2, 1, a, 1).view())}));

  // An empty label means no filter.
  auto outs = must(store().outEdges(txn, a, ""));
  EXPECT_EQ(drain(outs), std::vector<VertexId>{b});
  auto ins = must(store().inEdges(txn, b, ""));
  EXPECT_EQ(drain(ins), std::vector<VertexId>{a});
  auto none = must(store().inEdges(txn, a, ""));
  EXPECT_TRUE(drain(none).empty());

  auto cursor = must(store().outEdgeCursor(txn, a, "knows", nullptr));
  auto view = must(cursor->next());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->id, e);
  EXPECT_EQ(view->out, a);
  EXPECT_EQ(view->in, b);
  EXPECT_EQ(view->label, "knows");
  EXPECT_EQ(view->weight, 0.0);
  EXPECT_EQ(view->timestamp, 0u);
  EXPECT_FALSE(view->hasProperties);
  // The end of a walk is an empty optional inside a successful result, not an error.
  EXPECT_FALSE(must(cursor->next()));

  auto adjacency = must(store().adjacentEdges(txn, b, Direction::in, ""));
  auto adjacent = drain(adjacency);
  ASSERT_EQ(adjacent.size(), 1u);
  EXPECT_EQ(adjacent[0].other, a);
  EXPECT_EQ(adjacent[0].edge, e);
  // An edge without a weight carries 0.0, whose bit pattern is 0.
  EXPECT_EQ(adjacent[0].weightBits, 0u);
}

// Adjacency walks of one transaction share cursors (a walk gives its cursor
// back for the next): walks alive at once each have their own, a write
// between walks is seen by the next one, a cursor given back to a read
// transaction's moved-from object is closed there, and the spares end with
// the transaction.
TEST_F(LayoutBGraphTest, AdjacencyWalksOfOneTransactionShareCursorsSafely) {
  auto txn = write();
  std::vector<VertexId> v;
  for (int i = 0; i < 6; ++i) v.push_back(must(store().addVertex(txn, "P")));
  // A chain of five edges, v0 to v5. The last vertex has no out-edge, so its walk is empty.
  for (int i = 0; i < 5; ++i) must(store().addEdge(txn, v[i], v[i + 1], "next", {}));
  // Nested: the outer walk stays where it is while inner ones come and go.
  std::vector<std::string> pairs;
  // Repeating the rounds makes later walks start after earlier ones have given their cursors back,
  // so reuse is exercised and not just the first opening.
  for (int round = 0; round < 3; ++round) {
    for (VertexId from : v) {
      // The outer iterator stays alive until the end of this loop body, even once drained. The
      // inner walk therefore has to get a cursor of its own.
      auto outer = must(store().outEdges(txn, from, ""));
      for (VertexId to : drain(outer)) {
        auto inner = must(store().inEdges(txn, to, "next"));
        for (VertexId back : drain(inner)) pairs.push_back(std::to_string(back - from) + ":" + std::to_string(to - v[0]));
      }
    }
  }
  // Five edges over three rounds give 15 pairs. The one in-edge of a vertex leads back to where
  // the outer walk came from, so the difference is 0 and the pairs run from "0:1" to "0:5".
  EXPECT_EQ(pairs.size(), 15u);
  EXPECT_EQ(pairs.front(), "0:1");
  EXPECT_EQ(pairs.back(), "0:5");
  // A write after the walks, then a walk that sees it.
  must(store().addEdge(txn, v[5], v[0], "next", {}));
  // The new edge closes the chain into a ring. A cursor reused from before the write must not give
  // the old, empty answer for v5.
  auto round = must(store().outEdges(txn, v[5], ""));
  EXPECT_EQ(drain(round), std::vector<VertexId>{v[0]});
  round.reset();  // walks end before their transaction does
  must(txn.commit());

  auto reader = read();
  auto walk = must(store().outEdges(reader, v[0], ""));
  // The walk was opened through the old object and has to go on after the move, since the
  // underlying transaction lives on in the new one.
  Transaction moved = std::move(reader);
  EXPECT_EQ(drain(walk), std::vector<VertexId>{v[1]});
  walk.reset();  // gives its cursor back to the moved-from object: closed there
  auto again = must(store().outEdges(moved, v[5], ""));
  EXPECT_EQ(drain(again), std::vector<VertexId>{v[0]});
  again.reset();
  moved.abort();
}

// A bulk load's held adjacency rows: written in key order before the
// commit (and logged with it), read back as soon as the adjacency is read
// inside the transaction, and gone with an aborted one.
TEST_F(LayoutBGraphTest, HeldAdjacencyRowsReachTheTableInKeyOrder) {
  RecordingWal wal;
  store().attachWal(&wal);
  auto txn = write();
  // From here on new adjacency rows wait outside the links table until the adjacency is read or
  // the transaction commits.
  store().holdBulkWrites(txn);
  VertexId a = must(store().addVertex(txn, "P"));
  VertexId b = must(store().addVertex(txn, "P"));
  VertexId c = must(store().addVertex(txn, "P"));
  const PropertyValue weight = PropertyValue::doubleValue(2.5);
  // A PropertyEntry holds a pointer to its value, so the value must outlive the addEdge call.
  const PropertyEntry weighted[] = {{"weight", &weight}};
  // The edge from c is added before the one from b although its out key sorts later. Rows written
  // in order of arrival would thus not be in key order.
  EdgeId ca = must(store().addEdge(txn, c, a, "knows", weighted));
  must(store().addEdge(txn, b, a, "knows", {}));
  // tableKeys steps an LMDB cursor over the table itself, so it shows what has been written and
  // not what is still held.
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::links).empty());
  // A read of the adjacency inside the transaction sees every edge so far.
  {
    // Asking for one vertex's edges writes out the held rows of both edges, hence 4 keys below.
    // The inner scope ends the walk before more is written.
    auto fromC = must(store().outEdges(txn, c, ""));
    EXPECT_EQ(drain(fromC), std::vector<VertexId>{a});
  }
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::links).size(), 4u);
  // An edge added after that write-out is held afresh and reaches the table with the commit. Its
  // label is the second one used, so it gets label id 2.
  must(store().addEdge(txn, a, c, "likes", {}));
  ASSERT_TRUE(txn.commit());

  auto reading = read();
  // Keys sort by vertex, then direction, label id, other end and counter. That is why a's out key
  // comes first though its edge was added last.
  EXPECT_EQ(tableKeys(store(), reading, LayoutBTable::links),
            (std::vector<std::string>{std::string(AdjacencyKey(a, 1, 2, c, 3).view()),
                                      std::string(AdjacencyKey(a, 2, 1, b, 2).view()),
                                      std::string(AdjacencyKey(a, 2, 1, c, 1).view()),
                                      std::string(AdjacencyKey(b, 1, 1, a, 2).view()),
                                      std::string(AdjacencyKey(c, 1, 1, a, 1).view()),
                                      std::string(AdjacencyKey(c, 2, 2, a, 3).view())}));
  EXPECT_EQ(must(store().getEdge(reading, ca))->weight, 2.5);
  ASSERT_EQ(wal.records.size(), 1u);
  // Three edges with two keys each. Rows written out early and rows written at the commit must
  // both be logged, and none of them twice.
  EXPECT_EQ(countEntries(wal.records[0].entries, 1, LayoutBTable::links), 6);
  reading.abort();

  auto aborted = write();
  // The aborted transaction leaves a held edge behind. If its rows leaked into the next writer,
  // the count at the end would be 10 instead of 6 + 2 = 8.
  store().holdBulkWrites(aborted);
  must(store().addEdge(aborted, b, c, "knows", {}));
  aborted.abort();
  auto after = write();
  must(store().addEdge(after, c, b, "knows", {}));
  ASSERT_TRUE(after.commit());
  auto last = read();
  EXPECT_EQ(tableKeys(store(), last, LayoutBTable::links).size(), 8u);
}

// A bulk load's transactions leave what plain ones would: the counters
// are stored (and logged) once at the commit, keys out of order are placed
// as well as appended ones, an index registered inside the transaction gets
// the rows written after it, and a vertex another writer dropped between
// two bulk transactions is looked up again.
TEST_F(LayoutBGraphTest, BulkTransactionsLeaveWhatPlainOnesWould) {
  RecordingWal wal;
  store().attachWal(&wal);
  auto txn = write();
  store().holdBulkWrites(txn);
  VertexId p1 = must(store().addVertex(txn, "P"));
  VertexId q1 = must(store().addVertex(txn, "Q"));
  VertexId p2 = must(store().addVertex(txn, "P"));  // orders before q1
  // The low byte of an id is its counter here, so p1, q1 and p2 get the values 1, 2 and 3. Setting
  // them in another order than their ids makes the property keys arrive out of order.
  for (VertexId v : {q1, p2, p1}) must(store().setProperty(txn, v, "n", PropertyValue::integer(v & 0xFF)));
  must(store().addEdge(txn, q1, p1, "knows", {}));
  must(store().addEdge(txn, p2, q1, "knows", {}));
  ASSERT_TRUE(txn.commit());
  ASSERT_EQ(wal.records.size(), 1u);
  EXPECT_EQ(countEntries(wal.records[0].entries, 1, LayoutBTable::ids), 2);  // one put per counter
  {
    auto reading = read();
    // p2 has label id 1 and counter 3, q1 label id 2 and counter 2. The label id takes the high
    // bits, so p2 sorts first although it was created later.
    EXPECT_EQ(tableKeys(store(), reading, LayoutBTable::vertices),
              (std::vector<std::string>{std::string(IdKey(p1).view()), std::string(IdKey(p2).view()),
                                        std::string(IdKey(q1).view())}));
    EXPECT_EQ(tableKeys(store(), reading, LayoutBTable::vertexProperties).size(), 3u);
    EXPECT_EQ(tableKeys(store(), reading, LayoutBTable::links).size(), 4u);
  }
  // The counters go on from where the bulk transaction left them.
  auto plain = write();
  // The mask strips the label id. The counter is shared by the vertex labels: after P, Q and P the
  // next vertex gets 4, whatever its label.
  EXPECT_EQ(must(store().addVertex(plain, "P")) & kMaxLayoutBCounter, 4u);
  // Dropping p2 in a plain transaction also removes its edge to q1. A bulk writer that still
  // remembered p2 as present would later attach an edge to nothing.
  must(store().dropVertex(plain, p2));
  ASSERT_TRUE(plain.commit());

  auto after = write();
  store().holdBulkWrites(after);
  EXPECT_EQ(store().addEdge(after, p1, p2, "knows", {}).error(), Error::EndpointNotFound);
  // Two edges were made before, and the refused one used no number, so this one gets 3.
  EXPECT_EQ(must(store().addEdge(after, p1, q1, "knows", {})) & kMaxLayoutBCounter, 3u);
  // The index is registered halfway through the bulk transaction. Both look-ups below must work:
  // 77 is written after this call, while q1's value 2 was committed long before it.
  must(store().registerIndex(after, "vertex", "", "n"));
  VertexId p5 = must(store().addVertex(after, "P"));
  must(store().setProperty(after, p5, "n", PropertyValue::integer(77)));
  ASSERT_TRUE(after.commit());
  auto reading = read();
  EXPECT_EQ(must(store().findVertexByKey(reading, "n", PropertyValue::integer(77))), p5);
  EXPECT_EQ(must(store().findVertexByKey(reading, "n", PropertyValue::integer(q1 & 0xFF))), q1);
}

TEST_F(LayoutBGraphTest, LabelFiltersAndUnknownLabels) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  VertexId b = must(store().addVertex(txn, "P"));
  VertexId c = must(store().addVertex(txn, "P"));
  must(store().addEdge(txn, a, b, "knows", {}));
  must(store().addEdge(txn, a, c, "likes", {}));
  must(store().addEdge(txn, a, b, "knows", {}));  // parallel edge: b twice
  must(store().addEdge(txn, c, a, "knows", {}));

  auto knows = must(store().outEdges(txn, a, "knows"));
  // A neighbour is returned once per edge, not once per vertex. Callers that want distinct
  // neighbours have to remove the duplicates themselves.
  EXPECT_EQ(drain(knows), (std::vector<VertexId>{b, b}));
  auto likes = must(store().outEdges(txn, a, "likes"));
  EXPECT_EQ(drain(likes), std::vector<VertexId>{c});
  auto all = must(store().outEdgeCursor(txn, a, "", nullptr));
  // Label ids follow first use, so both "knows" edges come before "likes", although the second of
  // them was added after it.
  EXPECT_EQ(viewsText(all), (std::vector<std::string>{"1-knows->2 w0.000000", "1-knows->2 w0.000000", "1-likes->3 w0.000000"}));
  auto in = must(store().inEdgeCursor(txn, a, "", nullptr));
  EXPECT_EQ(viewsText(in), (std::vector<std::string>{"3-knows->1 w0.000000"}));
  for (Direction d : {Direction::out, Direction::in}) {
    // A label no edge was given is an empty walk in both directions, not an error.
    auto never = must(store().adjacentEdges(txn, a, d, "neverUsed"));
    EXPECT_TRUE(drain(never).empty());
  }
  auto never = must(store().outEdgeCursor(txn, a, "neverUsed", nullptr));
  EXPECT_TRUE(viewsText(never).empty());
}

// The edges of one label between a vertex and one other end: a seek to
// that pair's keys gives exactly what the label's cursor gives for that
// end, in its order, as the default walk of the cursor does.
TEST_F(LayoutBGraphTest, EdgesBetweenOnePairSeekThatPairAlone) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  VertexId b = must(store().addVertex(txn, "P"));
  VertexId c = must(store().addVertex(txn, "Q"));
  // lone has an id between those of b and c but no edges. A seek for a to lone lands on the first
  // key of a to c and has to notice that this is another pair.
  VertexId lone = must(store().addVertex(txn, "P"));
  // c has another label, so its id sorts after the P vertices. These fifty keys directly follow
  // those of a to b, and a seek that ran on too far would return them.
  for (int i = 0; i < 50; ++i) must(store().addEdge(txn, a, c, "knows", {}));
  must(store().addEdge(txn, a, b, "knows", {}));
  must(store().addEdge(txn, a, b, "likes", {}));
  must(store().addEdge(txn, a, b, "knows", {}));
  must(store().addEdge(txn, b, a, "knows", {}));
  must(store().addEdge(txn, a, a, "knows", {}));
  struct Case {
    VertexId vertex;
    Direction direction;
    std::string_view label;
    VertexId other;
    std::vector<std::string> edges;
  };
  const Case kCases[] = {
      {a, Direction::out, "knows", b, {"1-knows->2 w0.000000", "1-knows->2 w0.000000"}},
      {a, Direction::out, "likes", b, {"1-likes->2 w0.000000"}},
      {a, Direction::in, "knows", b, {"2-knows->1 w0.000000"}},
      {a, Direction::out, "knows", a, {"1-knows->1 w0.000000"}},
      {b, Direction::in, "knows", a, {"1-knows->2 w0.000000", "1-knows->2 w0.000000"}},
      {a, Direction::out, "knows", lone, {}},
      {a, Direction::out, "neverUsed", b, {}},
  };
  for (const Case& c : kCases) {
    // The direction picks the end from which the pair is sought. For an in-edge the text still
    // shows the edge's own out and in ends, hence "2-knows->1" for a and b.
    auto seek = must(store().edgesBetween(txn, c.vertex, c.direction, c.label, c.other));
    EXPECT_EQ(viewsText(seek), c.edges) << c.label << " " << c.other;
    // The qualified call bypasses the override and runs the base class's walk. The same expected
    // list for both keeps the two implementations in step.
    auto walk = must(store().GraphStore::edgesBetween(txn, c.vertex, c.direction, c.label, c.other));
    EXPECT_EQ(viewsText(walk), c.edges) << c.label << " " << c.other;
  }
  auto toC = must(store().edgesBetween(txn, a, Direction::out, "knows", c));
  // A pair with many parallel edges must give them all; the seek may not stop after the first key.
  EXPECT_EQ(viewsText(toC).size(), 50u);
}

TEST_F(LayoutBGraphTest, SelfLoops) {
  auto txn = write();
  VertexId v = must(store().addVertex(txn, "P"));
  EdgeId loop = must(store().addEdge(txn, v, v, "self", {}));
  auto outs = must(store().outEdges(txn, v, ""));
  EXPECT_EQ(drain(outs), std::vector<VertexId>{v});
  auto ins = must(store().inEdges(txn, v, ""));
  EXPECT_EQ(drain(ins), std::vector<VertexId>{v});
  // The loop still has two keys: vertex, label, other end and counter are the same, and the
  // direction keeps them apart.
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::links).size(), 2u);
  // Gives the loop a property row, so that the empty table below shows a removal and not merely
  // that nothing was stored.
  must(store().setEdgeProperty(txn, loop, "weight", PropertyValue::doubleValue(1.5)));
  // The loop hangs on this vertex in both directions. It has to be removed and counted down once,
  // leaving the edge count at exactly 0.
  must(store().dropVertex(txn, v));
  EXPECT_EQ(must(store().edgeCount(txn)), 0u);
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::links).empty());
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::edgeProperties).empty());
}

TEST_F(LayoutBGraphTest, EndpointNotFoundUsesNoCounter) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  // Both ends are checked in turn: first an unknown target, then an unknown source.
  EXPECT_EQ(errorOf(store().addEdge(txn, a, a + 100, "knows", {})), Error::EndpointNotFound);
  EXPECT_EQ(errorOf(store().addEdge(txn, a + 100, a, "knows", {})), Error::EndpointNotFound);
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::ids).size() == 1u);  // only v_counter
  // Both ends exist here, so the 129-byte label is the sole cause of the refusal.
  EXPECT_EQ(errorOf(store().addEdge(txn, a, a, std::string(129, 'k'), {})), Error::NameTooLong);
  // Label id 1 and counter 1: the three refused calls used up neither an edge number nor a label
  // id.
  EXPECT_EQ(must(store().addEdge(txn, a, a, "knows", {})), (EdgeId{1} << 48) + 1);
}

TEST_F(LayoutBGraphTest, EdgesCarryPropertiesAndWeight) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  VertexId b = must(store().addVertex(txn, "P"));
  PropertyValue since = PropertyValue::integer(2020), weight = PropertyValue::integer(3);
  const PropertyEntry properties[] = {{"since", &since}, {"weight", &weight}};
  EdgeId e = must(store().addEdge(txn, a, b, "knows", properties));

  std::pmr::monotonic_buffer_resource memory;
  // The integer 3 comes back as a real: a numeric weight is kept as a floating-point value, unlike
  // "since", which is not a weight.
  EXPECT_EQ(*must(store().getEdgeProperty(txn, e, "weight", &memory)), PropertyValue::floatValue(3.0));
  auto record = must(store().getEdge(txn, e));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, e);
  EXPECT_EQ(record->weight, 3.0);
  EXPECT_EQ(record->timestamp, 0u);
  // The flag stays false although the edge has two properties, so it says nothing here about
  // whether properties exist. Ask getEdgeProperty for that.
  EXPECT_FALSE(record->hasProperties);
  // An unknown edge id is an empty optional when read, while setting a property on one, as below,
  // is EdgeNotFound.
  EXPECT_FALSE(must(store().getEdge(txn, e + 1)));

  // The adjacency views carry the weight; the edge scans keep none.
  auto out = must(store().outEdgeCursor(txn, a, "knows", nullptr));
  EXPECT_EQ(viewsText(out), std::vector<std::string>{"1-knows->2 w3.000000"});
  auto in = must(store().inEdgeCursor(txn, b, "", nullptr));
  EXPECT_EQ(viewsText(in), std::vector<std::string>{"1-knows->2 w3.000000"});
  // The edge weighs 3, yet the scan shows 0. Code that needs weights has to use the adjacency
  // cursors or getEdge.
  auto all = must(store().allEdges(txn, nullptr));
  EXPECT_EQ(viewsText(all), std::vector<std::string>{"1-knows->2 w0.000000"});
  auto labelled = must(store().edgesWithLabel(txn, "knows", nullptr));
  EXPECT_EQ(viewsText(labelled), std::vector<std::string>{"1-knows->2 w0.000000"});

  // A zero weight is copied like any other; a string weight leaves the number.
  must(store().setEdgeProperty(txn, e, "weight", PropertyValue::doubleValue(-0.0)));
  // The weight was 3 before, so reading zero shows that the new value arrived. The comparison
  // accepts either sign of zero.
  EXPECT_EQ(must(store().getEdge(txn, e))->weight, 0.0);
  must(store().setEdgeProperty(txn, e, "weight", PropertyValue::doubleValue(2.5)));
  must(store().setEdgeProperty(txn, e, "weight", PropertyValue::string("heavy")));
  // After a string weight the two places differ: the edge record keeps the last number, 2.5, while
  // the property itself reads "heavy".
  EXPECT_EQ(must(store().getEdge(txn, e))->weight, 2.5);
  EXPECT_EQ(*must(store().getEdgeProperty(txn, e, "weight", &memory)), PropertyValue::string("heavy"));
  EXPECT_EQ(errorOf(store().setEdgeProperty(txn, e + 5, "weight", PropertyValue::doubleValue(1))), Error::EdgeNotFound);
}

TEST_F(LayoutBGraphTest, ScansByLabelKeepCreationOrder) {
  auto txn = write();
  std::vector<VertexId> people;
  for (int i = 0; i < 3; ++i) {
    people.push_back(must(store().addVertex(txn, "Person")));
    // A City between the Persons gives the latter the counters 1, 3 and 5. The scan must skip
    // these gaps and still return them in creation order.
    must(store().addVertex(txn, "City"));
  }
  auto scan = must(store().verticesWithLabel(txn, "Person", nullptr));
  EXPECT_EQ(drain(scan), people);
  auto never = must(store().verticesWithLabel(txn, "Planet", nullptr));
  EXPECT_TRUE(drain(never).empty());
  auto noEdges = must(store().edgesWithLabel(txn, "knows", nullptr));
  EXPECT_TRUE(viewsText(noEdges).empty());
  auto all = must(store().allVertices(txn, nullptr));
  EXPECT_EQ(drain(all).size(), 6u);
  PagingState paging;  // layout B does not page: the scan runs to its end
  auto paged = must(store().allVertices(txn, &paging));
  EXPECT_EQ(drain(paged).size(), 6u);
  EXPECT_EQ(paging.hasMore, 0);
}

TEST_F(LayoutBGraphTest, EdgeScansNameEachEdgesLabel) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  VertexId b = must(store().addVertex(txn, "P"));
  must(store().addEdge(txn, a, b, "likes", {}));
  must(store().addEdge(txn, b, a, "knows", {}));
  must(store().addEdge(txn, a, a, "likes", {}));
  // In id order: grouped by label id, then by creation.
  auto all = must(store().allEdges(txn, nullptr));
  // "likes" was used first and has label id 1, so its edges with counters 1 and 3 come before the
  // "knows" edge with counter 2.
  EXPECT_EQ(viewsText(all), (std::vector<std::string>{"1-likes->2 w0.000000", "1-likes->1 w0.000000",
                                                      "2-knows->1 w0.000000"}));
  auto likes = must(store().edgesWithLabel(txn, "likes", nullptr));
  EXPECT_EQ(viewsText(likes).size(), 2u);
  // A vertex's adjacency is ordered by label id, then by the other end.
  auto in = must(store().inEdgeCursor(txn, a, "", nullptr));
  // Here the text starts with the other end: the loop from vertex 1 has label id 1 and precedes
  // the edge from vertex 2 with label id 2.
  EXPECT_EQ(viewsText(in), (std::vector<std::string>{"1-likes->1 w0.000000", "2-knows->1 w0.000000"}));
}

TEST_F(LayoutBGraphTest, LabelLookups) {
  auto txn = write();
  VertexId v = must(store().addVertex(txn, "Person"));
  std::pmr::monotonic_buffer_resource memory;
  EXPECT_EQ(*must(store().findVertexLabel(txn, v, &memory)), "Person");
  auto label = must(store().getVertexLabel(txn, v, &memory));
  EXPECT_EQ(label.id, v);
  EXPECT_EQ(label.label, "Person");
  must(store().dropVertex(txn, v));
  // For a missing vertex the two look-ups differ: findVertexLabel answers with an empty optional,
  // getVertexLabel with the error NotFound. Choose by whether absence is expected.
  EXPECT_FALSE(must(store().findVertexLabel(txn, v, &memory)));
  EXPECT_EQ(errorOf(store().getVertexLabel(txn, v, &memory)), Error::NotFound);
  EXPECT_FALSE(must(store().vertexExists(txn, v)));
}

// The label reader answers as getVertexLabel: a vertex read by id, gone
// when dropped; told that a vertex exists, it names the label its id
// carries without reading the vertex.
TEST_F(LayoutBGraphTest, LabelReaderAnswersAsLabelLookups) {
  auto txn = write();
  VertexId person = must(store().addVertex(txn, "Person"));
  VertexId other = must(store().addVertex(txn, "Person"));
  VertexId dog = must(store().addVertex(txn, "Dog"));
  must(store().dropVertex(txn, other));
  must(txn.commit());
  auto reading = read();
  auto reader = must(store().vertexLabelReader(reading));
  struct Case {
    // exists is the caller's word and is not checked when true, so pass it only for vertices known
    // to be there. The dropped vertex and the id that was not handed out are therefore asked with
    // false.
    VertexId vertex;
    bool exists;
    std::optional<std::string_view> label;
  };
  const Case kCases[] = {
      {person, false, "Person"}, {dog, false, "Dog"},  {other, false, std::nullopt},
      {person, true, "Person"},  {dog, true, "Dog"},   {person + 1000, false, std::nullopt},
  };
  for (const Case& c : kCases) {
    auto label = must(reader->read(c.vertex, c.exists));
    EXPECT_EQ(label, c.label) << c.vertex << (c.exists ? " said to exist" : "");
  }
}

TEST_F(LayoutBGraphTest, LabelCounts) {
  std::pmr::monotonic_buffer_resource memory;
  auto txn = write();
  EXPECT_TRUE(must(store().labelCounts(txn, ElementKind::vertex, &memory)).empty());
  VertexId p1 = must(store().addVertex(txn, "Person"));
  VertexId p2 = must(store().addVertex(txn, "Person"));
  VertexId c = must(store().addVertex(txn, "City"));
  must(store().addEdge(txn, p1, c, "livesIn", {}));
  // The lambda reads the counts anew through the open write transaction, so it can be called after
  // a change to see uncommitted results.
  auto text = [&](ElementKind kind) {
    std::vector<std::string> out;
    for (const auto& item : must(store().labelCounts(txn, kind, &memory)))
      out.push_back(std::string(item.label) + "=" + std::to_string(item.count));
    return out;
  };
  EXPECT_EQ(text(ElementKind::vertex), (std::vector<std::string>{"Person=2", "City=1"}));
  EXPECT_EQ(text(ElementKind::edge), (std::vector<std::string>{"livesIn=1"}));
  // Dropping the city also removes the edge into it. A label whose count falls to zero is left out
  // of the list and not shown as "City=0".
  must(store().dropVertex(txn, c));
  EXPECT_EQ(text(ElementKind::vertex), (std::vector<std::string>{"Person=2"}));
  EXPECT_TRUE(text(ElementKind::edge).empty());
  must(store().dropVertex(txn, p2));
  EXPECT_EQ(must(store().vertexCount(txn)), 1u);
}

TEST_F(LayoutBGraphTest, DropVertexRemovesEdgesPropertiesAndIndexRows) {
  auto txn = write();
  // Index rows are kept for registered keys (the catalog key is the registration).
  must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::name", "\x01"));
  // Writing the catalog keys directly has to come before the properties are set, since index rows
  // are made as values are written.
  must(store().capturedPut(txn, LayoutBTable::catalog, "idx:edge::since", "\x01"));
  VertexId a = must(store().addVertex(txn, "P"));
  VertexId b = must(store().addVertex(txn, "P"));
  VertexId c = must(store().addVertex(txn, "P"));
  must(store().setProperty(txn, a, "name", PropertyValue::string("Ada")));
  // "age" is not registered, so it gets a property row but no index row. That is why the vertex
  // index holds 2 rows for 3 properties.
  must(store().setProperty(txn, a, "age", PropertyValue::integer(36)));
  must(store().setProperty(txn, b, "name", PropertyValue::string("Bea")));
  PropertyValue since = PropertyValue::integer(2001);
  const PropertyEntry properties[] = {{"since", &since}};
  must(store().addEdge(txn, a, b, "knows", properties));
  must(store().addEdge(txn, c, a, "knows", properties));
  EdgeId kept = must(store().addEdge(txn, b, c, "knows", properties));
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex).size(), 2u);
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::edgeIndex).size(), 3u);

  // a has one edge out and one in, and both must go with it. What stays is b to c, with two
  // adjacency keys, one property row and one index row.
  must(store().dropVertex(txn, a));
  EXPECT_EQ(must(store().vertexCount(txn)), 2u);
  EXPECT_EQ(must(store().edgeCount(txn)), 1u);
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::links).size(), 2u);
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexProperties).size(), 1u);  // b's name
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::edgeProperties).size(), 1u);    // the kept edge's
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex).size(), 1u);
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::edgeIndex).size(), 1u);
  // The edge from c to a also had a key under c, the vertex that was not dropped. A leftover there
  // would lead a walk to a missing vertex.
  auto outs = must(store().outEdges(txn, c, ""));
  EXPECT_TRUE(drain(outs).empty());
  EXPECT_TRUE(must(store().getEdge(txn, kept)));
  // Dropping what is gone is no error.
  must(store().dropVertex(txn, a));
  // This is the first edge, a to b, which already went when a was dropped.
  must(store().dropEdge(txn, (EdgeId{1} << 48) + 1));
  // Dictionaries and counters stay.
  EXPECT_EQ(must(store().addVertex(txn, "P")), (VertexId{1} << 48) + 4);
}

TEST_F(LayoutBGraphTest, DropEdgesWithLabelRemovesTheOutEdgesOfThatLabel) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  VertexId b = must(store().addVertex(txn, "P"));
  PropertyValue since = PropertyValue::integer(1);
  const PropertyEntry properties[] = {{"since", &since}};
  must(store().addEdge(txn, a, b, "knows", properties));
  must(store().addEdge(txn, a, b, "knows", {}));
  must(store().addEdge(txn, a, b, "likes", {}));
  must(store().addEdge(txn, b, a, "knows", {}));

  // An unknown label removes nothing and is no error, so the count stays at 4.
  must(store().dropEdgesWithLabel(txn, a, "neverUsed"));
  EXPECT_EQ(must(store().edgeCount(txn)), 4u);
  // Takes both parallel edges from a to b, with and without a property. The "likes" edge and the
  // "knows" edge coming in from b remain.
  must(store().dropEdgesWithLabel(txn, a, "knows"));
  EXPECT_EQ(must(store().edgeCount(txn)), 2u);
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::edgeProperties).empty());
  auto rest = must(store().outEdgeCursor(txn, a, "", nullptr));
  EXPECT_EQ(viewsText(rest), std::vector<std::string>{"1-likes->2 w0.000000"});
  auto in = must(store().inEdges(txn, a, "knows"));
  EXPECT_EQ(drain(in), std::vector<VertexId>{b});  // in-edges stay
  must(store().dropEdgesWithLabel(txn, a, ""));     // every out-edge
  // What is left is the edge from b to a, which is an in-edge of a.
  EXPECT_EQ(must(store().edgeCount(txn)), 1u);
}

TEST_F(LayoutBGraphTest, MalformedEdgeRowsAreReported) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  EdgeId e = must(store().addEdge(txn, a, a, "knows", {}));
  // Overwrites the row under the edge's real key with five bytes, so the key still looks valid and
  // the fault shows up on reading the value.
  must(store().capturedPut(txn, LayoutBTable::edges, IdKey(e).view(), "short"));
  auto all = must(store().allEdges(txn, nullptr));
  EXPECT_EQ(errorOf(all->next()), Error::MalformedEdgeRecord);
  EXPECT_EQ(errorOf(store().getEdge(txn, e)), Error::MalformedEdgeRecord);
  // The same broken row has two error names: reads report MalformedEdgeRecord, a drop
  // CorruptEdgeData. Callers that handle corruption must expect both.
  EXPECT_EQ(errorOf(store().dropEdge(txn, e)), Error::CorruptEdgeData);
  // An adjacency key with label id 0 or counter 0 is corrupt, not an edge.
  must(store().capturedPut(txn, LayoutBTable::links, AdjacencyKey(a, 1, 0, a, 9).view(), ""));
  // Label id 0 sorts ahead of the real edge's label id 1, so the first step of an unfiltered walk
  // meets the corrupt key.
  auto cursor = must(store().adjacentEdges(txn, a, Direction::out, ""));
  EXPECT_EQ(errorOf(cursor->next()), Error::LabelIdZero);
}

}  // namespace
}  // namespace ostrel::test

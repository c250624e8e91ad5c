// Layout B's properties: round trips of every stored kind, index-row upkeep,
// the readers and iterators, and corrupt rows.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/layout_b_codec.h"
#include "tests/engine/storage/layout_b_fixture.h"

namespace ostrel::test {
namespace {

using LayoutBPropertiesTest = LayoutBTest;

// Each case gives a value as written and as read back, because some kinds do not keep their own
// identity: a long comes back as an integer, a double as a float, and an edge id stored on a
// vertex as a vertex id (78 in, vertexId(78) out). The reads use a transaction opened after the
// commit, so they see the stored rows and not state left in the writer.
TEST_F(LayoutBPropertiesTest, EveryKindRoundTrips) {
  // The last byte differs from the rest, so a value that loses its tail, or is rebuilt from its
  // first part alone, compares unequal.
  std::string longText(600, 'x');
  longText.back() = 'y';
  struct Case { std::string key; PropertyValue written; PropertyValue read; };
  const Case kCases[] = {
      {"nothing", PropertyValue::null(), PropertyValue::null()},
      {"name", PropertyValue::string("Ada"), PropertyValue::string("Ada")},
      {"empty", PropertyValue::string(""), PropertyValue::string("")},
      {"long text", PropertyValue::string(longText), PropertyValue::string(longText)},
      {"age", PropertyValue::integer(-36), PropertyValue::integer(-36)},
      {"big", PropertyValue::longValue(INT64_MIN), PropertyValue::integer(INT64_MIN)},
      {"ratio", PropertyValue::floatValue(0.25), PropertyValue::floatValue(0.25)},
      {"score", PropertyValue::doubleValue(-1e300), PropertyValue::floatValue(-1e300)},
      {"alive", PropertyValue::boolean(true), PropertyValue::boolean(true)},
      {"dead", PropertyValue::boolean(false), PropertyValue::boolean(false)},
      {"friend", PropertyValue::vertexId(77), PropertyValue::vertexId(77)},
      {"path", PropertyValue::edgeId(78), PropertyValue::vertexId(78)},
      {"claim", PropertyValue::symbolic(std::string(700, '\x01')), PropertyValue::symbolic(std::string(700, '\x01'))},
  };
  VertexId v;
  {
    auto txn = write();
    v = must(store().addVertex(txn, "Person"));
    for (const auto& c : kCases) must(store().setProperty(txn, v, c.key, c.written));
    must(txn.commit());
  }
  auto txn = read();
  std::pmr::monotonic_buffer_resource memory;
  for (const auto& c : kCases) {
    auto value = must(store().getVertexProperty(txn, v, c.key, &memory));
    // A stored null is a present value: for "nothing" the optional must be filled and hold null,
    // which keeps it apart from a key that was never set.
    ASSERT_TRUE(value) << c.key;
    EXPECT_EQ(*value, c.read) << c.key;
  }
  // -0.0 and NaN come back with their bits.
  {
    // This transaction is not committed; the two values are read back through the writer itself,
    // which sees its own pending rows.
    auto w = write();
    must(store().setProperty(w, v, "zero", PropertyValue::doubleValue(-0.0)));
    must(store().setProperty(w, v, "nan", PropertyValue::doubleValue(std::numeric_limits<double>::quiet_NaN())));
    // Equality cannot check these two: -0.0 == 0.0 holds although the sign is lost, and NaN is
    // unequal even to itself.
    EXPECT_TRUE(std::signbit(must(store().getVertexProperty(w, v, "zero", &memory))->asReal()));
    EXPECT_TRUE(std::isnan(must(store().getVertexProperty(w, v, "nan", &memory))->asReal()));
  }
}

// The single look-up on an edge turns a stored id into an edge id, while the entries iterator
// hands it on as the vertex id that was written. The entries also come in the order the keys were
// first used, "target" before "label", not by name.
TEST_F(LayoutBPropertiesTest, EdgePropertiesReadIdsAsEdgeIdsExceptInTheEntries) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  EdgeId e = must(store().addEdge(txn, a, a, "self", {}));
  must(store().setEdgeProperty(txn, e, "target", PropertyValue::vertexId(a)));
  must(store().setEdgeProperty(txn, e, "label", PropertyValue::string("loop")));
  std::pmr::monotonic_buffer_resource memory;
  EXPECT_EQ(*must(store().getEdgeProperty(txn, e, "target", &memory)), PropertyValue::edgeId(a));
  auto entries = must(store().edgePropertyEntries(txn, e, &memory));
  auto first = must(entries->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "target");
  EXPECT_EQ(*first->value, PropertyValue::vertexId(a));
  auto second = must(entries->next());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key, "label");
  EXPECT_EQ(*second->value, PropertyValue::string("loop"));
  EXPECT_FALSE(must(entries->next()));
}

// Absence is a successful, empty answer: must() accepts the result, and only the optional or the
// bool inside says that nothing was found.
TEST_F(LayoutBPropertiesTest, AbsentKeysAndWrongTypesAreNoErrors) {
  auto txn = write();
  VertexId v = must(store().addVertex(txn, "P"));
  std::pmr::monotonic_buffer_resource memory;
  EXPECT_FALSE(must(store().getVertexProperty(txn, v, "neverUsed", &memory)));
  // No edge has been added, so the vertex's id stands here for an edge id without rows.
  EXPECT_FALSE(must(store().getEdgeProperty(txn, v, "neverUsed", &memory)));
  // A reader can be made for a key no element has used; it then finds nothing, so callers need no
  // check of their own first.
  auto reader = must(store().propertyReader(txn, "neverUsed"));
  EXPECT_FALSE(must(reader->read(v, &memory)));
  must(store().setProperty(txn, v, "n", PropertyValue::integer(5)));
  must(store().setProperty(txn, v, "name", PropertyValue::string("Ada")));
  // The comparison is with stored text only: the integer 5 does not equal the bytes "5", and a
  // value of another kind answers false instead of failing.
  EXPECT_FALSE(must(store().vertexPropertyEquals(txn, v, "n", "5")));
  EXPECT_TRUE(must(store().vertexPropertyEquals(txn, v, "name", "Ada")));
  EXPECT_FALSE(must(store().vertexPropertyEquals(txn, v, "name", "ada")));
  EXPECT_FALSE(must(store().vertexPropertyEquals(txn, v, "neverUsed", "Ada")));
  // The key is known here and the vertex is not, the reverse of the look-ups of "neverUsed".
  EXPECT_FALSE(must(store().getVertexProperty(txn, v + 1, "name", &memory)));
}

// A key name is refused when it is empty, when it has 501 bytes, or when it is not valid UTF-8;
// each has its own error, so a caller can tell them apart.
TEST_F(LayoutBPropertiesTest, KeyNamesAreChecked) {
  auto txn = write();
  VertexId v = must(store().addVertex(txn, "P"));
  EXPECT_EQ(errorOf(store().setProperty(txn, v, "", PropertyValue::integer(1))), Error::EmptyPropertyKey);
  EXPECT_EQ(errorOf(store().setProperty(txn, v, std::string(501, 'k'), PropertyValue::integer(1))), Error::NameTooLong);
  // No edge has this id, yet the answer is the error about the name, so a bad name is reported
  // whether or not the element exists.
  EXPECT_EQ(errorOf(store().setEdgeProperty(txn, v, "\xff", PropertyValue::integer(1))), Error::InvalidUtf8Name);
}

// One reader serves five vertices in turn, of which 0, 2 and 4 hold "rank". A miss on 1 or 3 must
// neither return a neighbour's value nor spoil the next read.
TEST_F(LayoutBPropertiesTest, PropertyReaderReadsOneKeyOnManyVertices) {
  auto txn = write();
  std::vector<VertexId> vertices;
  for (int i = 0; i < 5; ++i) {
    vertices.push_back(must(store().addVertex(txn, "P")));
    if (i % 2 == 0) must(store().setProperty(txn, vertices.back(), "rank", PropertyValue::integer(i)));
  }
  auto reader = must(store().propertyReader(txn, "rank"));
  std::pmr::monotonic_buffer_resource memory;
  for (int i = 0; i < 5; ++i) {
    auto value = must(reader->read(vertices[i], &memory));
    if (i % 2 == 0) {
      ASSERT_TRUE(value);
      EXPECT_EQ(value->asInteger(), i);
    } else {
      EXPECT_FALSE(value);
    }
  }
}

// The readers answer as the single look-ups do, whatever the order of the
// reads: ascending with gaps wider than a few rows, descending, repeated,
// and past the last row; the edge reader reads ids as edge ids.
TEST_F(LayoutBPropertiesTest, ReadersAnswerAsLookUpsInAnyOrder) {
  auto txn = write();
  std::vector<VertexId> vertices;
  for (int i = 0; i < 40; ++i) {
    VertexId v = must(store().addVertex(txn, "P"));
    vertices.push_back(v);
    // Other keys before and after "rank", and runs of vertices without it.
    must(store().setProperty(txn, v, "a", PropertyValue::integer(-i)));
    // Vertices 0, 1, 2, 7, 8, 9, 14 and so on get the key, which leaves runs of four without it.
    if (i % 7 < 3) must(store().setProperty(txn, v, "rank", PropertyValue::integer(i)));
    // Between none and four further rows per vertex make the distance from one "rank" row to the
    // next uneven, so a reader cannot get by with a fixed step.
    for (int k = 0; k < i % 5; ++k) {
      must(store().setProperty(txn, v, "z" + std::to_string(k), PropertyValue::string("pad")));
    }
  }
  EdgeId e = must(store().addEdge(txn, vertices[0], vertices[1], "e", {}));
  must(store().setEdgeProperty(txn, e, "rank", PropertyValue::vertexId(vertices[2])));
  std::vector<VertexId> order = vertices;
  order.push_back(vertices.back() + 1);  // no such vertex: past every row
  std::vector<VertexId> descending(order.rbegin(), order.rend());
  // Mixes hits and misses with jumps both ways: 5 has no "rank" and is read twice, 30 and 2 have
  // one, 39 has none, and 0 has one again.
  std::vector<VertexId> mixed = {vertices[5], vertices[5], vertices[30], vertices[2], vertices[39], vertices[0]};
  std::pmr::monotonic_buffer_resource memory;
  for (const auto& reads : {order, descending, mixed, order}) {
    // A new reader for each sequence, so the place where one sequence ends cannot help or hide a
    // fault in the next; within a sequence the same reader answers each read.
    auto reader = must(store().propertyReader(txn, "rank"));
    for (VertexId v : reads) {
      // Both sides are optionals, so a vertex without the key must be empty in both, not merely
      // unequal to some value.
      EXPECT_EQ(must(reader->read(v, &memory)), must(store().getVertexProperty(txn, v, "rank", &memory))) << v;
    }
  }
  auto edges = must(store().edgePropertyReader(txn, "rank"));
  EXPECT_EQ(must(edges->read(e, &memory)), PropertyValue::edgeId(vertices[2]));
  EXPECT_FALSE(must(edges->read(e + 1, &memory)));
}

// The order is that of first use in the whole store, not on the vertex: v gets "a" before "b", but
// another vertex had already used "b", so v's names come as b, a.
TEST_F(LayoutBPropertiesTest, NamesComeInTheOrderKeysWereFirstUsed) {
  auto txn = write();
  VertexId first = must(store().addVertex(txn, "P"));
  VertexId v = must(store().addVertex(txn, "P"));
  must(store().setProperty(txn, first, "b", PropertyValue::integer(1)));
  must(store().setProperty(txn, v, "a", PropertyValue::integer(1)));
  must(store().setProperty(txn, v, "b", PropertyValue::integer(2)));
  auto names = must(store().vertexPropertyIterator(txn, v));
  EXPECT_EQ(drainNames(names), (std::vector<std::string>{"b", "a"}));
  // An id without a vertex gives an iterator that ends at once, not an error.
  auto none = must(store().vertexPropertyIterator(txn, v + 100));
  EXPECT_TRUE(drainNames(none).empty());
  EdgeId e = must(store().addEdge(txn, v, first, "knows", {}));
  must(store().setEdgeProperty(txn, e, "weight", PropertyValue::integer(2)));
  auto edgeNames = must(store().edgePropertyIterator(txn, e));
  EXPECT_EQ(drainNames(edgeNames), std::vector<std::string>{"weight"});
}

// Follows the single index row of one vertex through a first write, the same value again, a
// changed value, a cut value and the drop. The table's keys show the state reached, and the
// capture buffer shows which puts and deletes led there.
TEST_F(LayoutBPropertiesTest, IndexRowsFollowTheValue) {
  RecordingWal wal;
  store().attachWal(&wal);
  auto txn = write();
  // The index is registered by writing its catalog row directly, with an empty label part, which
  // covers vertices of any label. It has to precede the first setProperty, as the rows are kept up
  // by the property writes.
  must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::name", "\x01"));
  VertexId v = must(store().addVertex(txn, "Person"));
  // Builds the expected row with label id 1, key id 1 and counter 1, which hold because "Person"
  // is the first label, "name" the first key and v the first vertex. Adding another label, key or
  // vertex before them would shift these numbers.
  auto rowOf = [&](const PropertyValue& value) {
    std::array<char, kMaxIndexKeyBytes> row;
    return std::string(row.data(), buildIndexKey(1, 1, value, 1, row));
  };
  must(store().setProperty(txn, v, "name", PropertyValue::string("Ada")));
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex), std::vector<std::string>{rowOf(PropertyValue::string("Ada"))});

  // The same value again deletes nothing and puts the same row.
  std::size_t mark = store().captureBuffer().size();
  must(store().setProperty(txn, v, "name", PropertyValue::string("Ada")));
  EXPECT_EQ(countEntries(store().captureBuffer().substr(mark), 2, LayoutBTable::vertexIndex), 0);
  EXPECT_EQ(countEntries(store().captureBuffer().substr(mark), 1, LayoutBTable::vertexIndex), 1);
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex).size(), 1u);
  mark = store().captureBuffer().size();
  must(store().setProperty(txn, v, "name", PropertyValue::string("Bea")));
  // The row's key contains the value, so a changed value cannot be overwritten in place: the old
  // row needs a delete of its own, or the index would still find the vertex under "Ada".
  EXPECT_EQ(countEntries(store().captureBuffer().substr(mark), 2, LayoutBTable::vertexIndex), 1);
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex), std::vector<std::string>{rowOf(PropertyValue::string("Bea"))});

  // Unindexed keys keep no rows; a 600-byte value is indexed by its first 500 bytes.
  must(store().setProperty(txn, v, "age", PropertyValue::integer(3)));
  std::string longName(600, 'n');
  must(store().setProperty(txn, v, "name", PropertyValue::string(longName)));
  auto rows = tableKeys(store(), txn, LayoutBTable::vertexIndex);
  ASSERT_EQ(rows.size(), 1u);
  // Two bytes each for label and key ids, one kind byte with 500 bytes of text, and six bytes of
  // counter: 511 in all, which is LMDB's default limit for a key.
  EXPECT_EQ(rows[0].size(), 4u + 501u + 6u);
  EXPECT_EQ(rows[0], rowOf(PropertyValue::string(longName)));
  std::pmr::monotonic_buffer_resource memory;
  // Only the index key is cut; the property row still returns all 600 bytes.
  EXPECT_EQ(must(store().getVertexProperty(txn, v, "name", &memory))->bytes(), longName);
  // The drop has to work out the same cut key from the long value, otherwise this row would
  // outlive its vertex.
  must(store().dropVertex(txn, v));
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::vertexIndex).empty());
}

// Registration has the form idx:kind:label:key. A row for one label answers for that label alone,
// a row with an empty label answers for other labels too, and a vertex row says nothing about
// edges.
TEST_F(LayoutBPropertiesTest, IndexRegistrationIsReadFromTheCatalog) {
  auto txn = write();
  EXPECT_FALSE(must(store().isIndexRegistered(txn, "vertex", "", "name")));
  must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex:Person:name", "\x01"));
  EXPECT_TRUE(must(store().isIndexRegistered(txn, "vertex", "Person", "name")));
  EXPECT_FALSE(must(store().isIndexRegistered(txn, "vertex", "", "name")));
  must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::name", "\x01"));
  EXPECT_TRUE(must(store().isIndexRegistered(txn, "vertex", "City", "name")));
  EXPECT_FALSE(must(store().isIndexRegistered(txn, "edge", "", "name")));
  // The catalog key would take 11 + 200 + 1 + 60 = 272 bytes. Too long a name is an error and not
  // "not registered", which a caller could take for a plain absence.
  EXPECT_EQ(errorOf(store().isIndexRegistered(txn, "vertex", std::string(200, 'l'), std::string(60, 'k'))),
            Error::NoSpaceLeft);
  // Searching by a key without an index is refused, so an empty result cannot be mistaken for "no
  // such vertex".
  EXPECT_EQ(errorOf(store().findVerticesByIndex(txn, "age", 0, PropertyValue::integer(1), nullptr, nullptr)),
            Error::PropertyNotIndexed);
}

// Numbers compare by value across kinds, so integer 5 finds the double 5.0 on b. It passes over a,
// which comes first but holds the text "5"; that one is found only by text.
TEST_F(LayoutBPropertiesTest, FindVertexByKeyScansWithNumericEquality) {
  auto txn = write();
  VertexId a = must(store().addVertex(txn, "P"));
  VertexId b = must(store().addVertex(txn, "P"));
  must(store().setProperty(txn, a, "n", PropertyValue::string("5")));
  must(store().setProperty(txn, b, "n", PropertyValue::doubleValue(5.0)));
  EXPECT_EQ(must(store().findVertexByKey(txn, "n", PropertyValue::integer(5))), b);
  EXPECT_EQ(must(store().findVertexByKey(txn, "n", PropertyValue::string("5"))), a);
  EXPECT_FALSE(must(store().findVertexByKey(txn, "n", PropertyValue::integer(6))));
  EXPECT_FALSE(must(store().findVertexByKey(txn, "neverUsed", PropertyValue::integer(5))));
}

// Each way of reading a property must report the bad type byte: look-ups on both element kinds,
// the comparison, the reader, the entries and the scan.
TEST_F(LayoutBPropertiesTest, AnUnknownTypeByteIsMalformedNeverAValue) {
  auto txn = write();
  must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::name", "\x01"));
  VertexId v = must(store().addVertex(txn, "P"));
  must(store().setProperty(txn, v, "name", PropertyValue::string("Ada")));
  EdgeId e = must(store().addEdge(txn, v, v, "self", {}));
  must(store().setEdgeProperty(txn, e, "bad", PropertyValue::integer(1)));
  // Corrupt both rows in place: type byte 9 is written by nobody.
  must(store().capturedPut(txn, LayoutBTable::vertexProperties, PropertyRowKey(v, 1).view(), "\x09garbage!"));
  must(store().capturedPut(txn, LayoutBTable::edgeProperties, PropertyRowKey(e, 1).view(), "\x09garbage!"));

  std::pmr::monotonic_buffer_resource memory;
  EXPECT_EQ(errorOf(store().getVertexProperty(txn, v, "name", &memory)), Error::MalformedValue);
  EXPECT_EQ(errorOf(store().getEdgeProperty(txn, e, "bad", &memory)), Error::MalformedValue);
  // The text asked for equals the bytes behind the type byte, so a comparison that skipped the
  // type check would answer true here.
  EXPECT_EQ(errorOf(store().vertexPropertyEquals(txn, v, "name", "garbage!")), Error::MalformedValue);
  auto reader = must(store().propertyReader(txn, "name"));
  EXPECT_EQ(errorOf(reader->read(v, &memory)), Error::MalformedValue);
  // Opening the iterator succeeds; the row is decoded only when next() reaches it, so that is
  // where the error shows.
  auto entries = must(store().edgePropertyEntries(txn, e, &memory));
  EXPECT_EQ(errorOf(entries->next()), Error::MalformedValue);
  // The scan stops at the malformed row and does not pass over it, since skipping would turn a
  // damaged value into "not found".
  EXPECT_EQ(errorOf(store().findVertexByKey(txn, "name", PropertyValue::string("Ada"))), Error::MalformedValue);

  // Overwriting a corrupt value repairs it; deleting the element removes it.
  must(store().setProperty(txn, v, "name", PropertyValue::string("Bea")));
  EXPECT_EQ(*must(store().getVertexProperty(txn, v, "name", &memory)), PropertyValue::string("Bea"));
  must(store().dropVertex(txn, v));
  // The edge is a loop on v, so dropping the vertex takes the edge and its corrupt property row
  // along.
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::edgeProperties).empty());
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::vertexProperties).empty());
}

// A write transaction that has hit a full map refuses every further LMDB
// call; iterators opened before must report that, not a quiet end.
// The value of both adjacency rows of an edge: "" when empty, "copy N" for
// an unmarked weight, "own N" for one marked as the property's own.
std::optional<std::string_view> rowOf(LayoutBStore& store, Transaction& txn, LayoutBTable table,
                                      std::string_view key) {
  MDB_val k = lmdbValue(key), v{};
  // A missing row and a failed read both give nullopt. The view returned points into LMDB's own
  // memory and holds only until the next write in this transaction or its end.
  if (mdb_get(txn.handle(), store.dbi(table), &k, &v) != 0) return std::nullopt;
  return lmdbBytes(v);
}

// Reads the raw rows instead of going through the adjacency views: the edge row gives the two
// ends, the ends give both adjacency keys, and both values must agree. If they differ, the text
// shows them as "out | in", which matches no expected string.
std::string adjacencyWeight(LayoutBStore& store, Transaction& txn, EdgeId edge) {
  auto ends = rowOf(store, txn, LayoutBTable::edges, IdKey(edge).view());
  if (!ends || ends->size() != 16) return "no edge";
  const VertexId out = loadBig<std::uint64_t>(ends->data());
  const VertexId in = loadBig<std::uint64_t>(ends->data() + 8);
  std::string sides[2];
  // The same edge is stored under each end, with the direction and the opposite vertex swapped. On
  // a loop, where out equals in, the direction alone keeps the two keys apart.
  const AdjacencyKey keys[] = {AdjacencyKey(out, kAdjacencyOut, labelIdOf(edge), in, counterOf(edge)),
                               AdjacencyKey(in, kAdjacencyIn, labelIdOf(edge), out, counterOf(edge))};
  for (int side = 0; side < 2; ++side) {
    auto value = rowOf(store, txn, LayoutBTable::links, keys[side].view());
    if (!value) return "no row";
    if (value->empty()) continue;
    const double weight = std::bit_cast<double>(loadLittle<std::uint64_t>(value->data()));
    if (value->size() == 8) {
      // std::to_string prints six decimals, so 2.5 becomes "copy 2.500000"; the expected strings
      // in the tests are written that way.
      sides[side] = "copy " + std::to_string(weight);
    } else if (value->size() == 9 && (*value)[8] == 1) {
      sides[side] = "own " + std::to_string(weight);
    } else {
      sides[side] = "bad size " + std::to_string(value->size());
    }
  }
  if (sides[0] != sides[1]) return sides[0] + " | " + sides[1];
  return sides[0];
}

// The adjacency copy of the weight is marked exactly where the write that
// made it left the property row that same real number.
TEST_F(LayoutBPropertiesTest, AdjacencyWeightIsMarkedOnlyWhenThePropertyRowHoldsIt) {
  // The entries below hold pointers to these values, so they must live as long as the table of
  // cases.
  const PropertyValue real = PropertyValue::doubleValue(2.5), whole = PropertyValue::integer(3),
                      zero = PropertyValue::doubleValue(0.0), text = PropertyValue::string("heavy");
  using Entries = std::vector<PropertyEntry>;
  using Then = std::function<void(LayoutBStore&, Transaction&, EdgeId)>;
  auto setWeight = [](PropertyValue value) -> Then {
    // The value is captured by copy because the argument is gone by the time the case runs.
    return [value](LayoutBStore& s, Transaction& t, EdgeId e) { must(s.setEdgeProperty(t, e, "weight", value)); };
  };
  // The edge is added with `added`, then `then` runs if there is one, and `expected` is what
  // adjacencyWeight must report.
  struct Case {
    std::string_view write;
    Entries added;
    Then then;
    std::string_view expected;
  };
  // The last write to "weight" decides. A number followed by text keeps the copy 2.5 but without
  // the mark, as the property row now holds text; text followed by a number is marked. Zero is a
  // weight like any other, "own 0.000000", and differs from the empty value of an edge that has
  // none.
  const Case kCases[] = {
      {"add a real", {{"weight", &real}}, nullptr, "own 2.500000"},
      {"add a whole number", {{"weight", &whole}}, nullptr, "own 3.000000"},
      {"add zero", {{"weight", &zero}}, nullptr, "own 0.000000"},
      {"add text", {{"weight", &text}}, nullptr, ""},
      {"add no weight", {}, nullptr, ""},
      {"add a number, then text", {{"weight", &real}, {"weight", &text}}, nullptr, "copy 2.500000"},
      {"add text, then a number", {{"weight", &text}, {"weight", &real}}, nullptr, "own 2.500000"},
      {"add two numbers", {{"weight", &real}, {"weight", &whole}}, nullptr, "own 3.000000"},
      {"set a number", {}, setWeight(PropertyValue::integer(4)), "own 4.000000"},
      {"set text over a number", {{"weight", &real}}, setWeight(PropertyValue::string("x")), "copy 2.500000"},
      {"set a number over text", {{"weight", &text}}, setWeight(PropertyValue::doubleValue(-1.5)), "own -1.500000"},
      {"remove", {{"weight", &real}},
       [](LayoutBStore& s, Transaction& t, EdgeId e) { must(s.removeProperty(t, ElementKind::edge, e, "weight")); }, ""},
      {"set another key", {{"weight", &real}},
       [](LayoutBStore& s, Transaction& t, EdgeId e) { must(s.setEdgeProperty(t, e, "since", PropertyValue::integer(1))); },
       "own 2.500000"},
  };
  auto txn = write();
  const VertexId a = must(store().addVertex(txn, "P"));
  const VertexId b = must(store().addVertex(txn, "P"));
  for (const Case& c : kCases) {
    // The edges run in parallel between the same vertices under one label; the counter in each
    // edge's id keeps their adjacency rows apart.
    const EdgeId e = must(store().addEdge(txn, a, b, "knows", c.added));
    if (c.then) c.then(store(), txn, e);
    EXPECT_EQ(adjacencyWeight(store(), txn, e), c.expected) << c.write;
  }
  // The marked copy is what the adjacency views hand on, flagged (the
  // cursor closed before the commit, which frees it).
  {
    auto views = must(store().outEdgeCursor(txn, a, "knows", nullptr));
    EdgeView view;
    std::size_t flagged = 0;
    while (must(views->next(view))) flagged += view.weightIsProperty ? 1 : 0;
    // Of the thirteen edges eight expect "own", two "copy" and three nothing. A new case above
    // that expects "own" raises this number.
    EXPECT_EQ(flagged, 8u);
  }
  must(txn.commit());
}

// The build after a bulk load marks a real weight row's copy; a whole
// number (left so by another writer) is copied unmarked, text not at all.
TEST_F(LayoutBPropertiesTest, AdjacencyBuildMarksOnlyRealWeights) {
  struct Case {
    std::string_view row;
    PropertyValue stored;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"real", PropertyValue::doubleValue(2.5), "own 2.500000"},
      {"whole", PropertyValue::integer(7), "copy 7.000000"},
      {"text", PropertyValue::string("heavy"), ""},
  };
  // Deferral has to be in force before the edges are added, so that their adjacency rows are left
  // to the build at the end.
  ASSERT_TRUE(must(store().deferAdjacency()));
  std::vector<EdgeId> edges;
  {
    auto txn = write();
    store().holdBulkWrites(txn);
    const VertexId a = must(store().addVertex(txn, "P"));
    // Gives each edge a property row and enters "weight" in the dictionary. No case expects 1.0,
    // so a weight taken from this value and not from the replaced row would show.
    const PropertyValue placeholder = PropertyValue::doubleValue(1.0);
    const PropertyEntry weighted[] = {{"weight", &placeholder}};
    for (std::size_t i = 0; i < std::size(kCases); ++i) edges.push_back(must(store().addEdge(txn, a, a, "knows", weighted)));
    // The look-up must follow the edges, whose weights create the dictionary entry; before them
    // the optional would be empty.
    const std::uint16_t weightKey = *must(store().findDictionaryId(txn, LayoutBTable::edgeKeys, "weight"));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      std::array<char, 64> bytes;
      const std::size_t size = must(encodeStoredValue(kCases[i].stored, bytes));
      // Written as a raw row, since setEdgeProperty would go through the store's own handling of
      // weights, and the case needs the integer to stay as encoded.
      must(store().capturedPut(txn, LayoutBTable::edgeProperties, PropertyRowKey(edges[i], weightKey).view(),
                               {bytes.data(), size}));
    }
    must(txn.commit());
  }
  must(store().completeDeferredAdjacency());
  // Opened only after the build, because an LMDB read transaction keeps seeing the state from when
  // it began.
  auto txn = read();
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(adjacencyWeight(store(), txn, edges[i]), kCases[i].expected) << kCases[i].row;
  }
}

// Five iterators are each moved one step, the transaction is then made to fail, and the second
// step must be an error. There are two vertices, two edges and two properties, so each iterator
// still has a row to give and a quiet end would lose data.
TEST(LayoutBCursorFailures, AFailingStepIsAnErrorNotTheEnd) {
  TempDir dir;
  // The map is kept at 1 MiB so that it fills quickly: fewer than 132 values of 8000 bytes fit.
  auto store = must(LayoutBStore::open(dir.path() + "/db", 1ull << 20, false));
  ASSERT_TRUE(store);
  auto txn = must(store->beginWriteTxn());
  VertexId a = must(store->addVertex(txn, "P"));
  VertexId b = must(store->addVertex(txn, "P"));
  must(store->addEdge(txn, a, b, "knows", {}));
  must(store->addEdge(txn, a, b, "knows", {}));
  must(store->setProperty(txn, a, "x", PropertyValue::integer(1)));
  must(store->setProperty(txn, a, "y", PropertyValue::integer(2)));

  auto vertices = must(store->allVertices(txn, nullptr));
  auto labelled = must(store->verticesWithLabel(txn, "P", nullptr));
  auto edges = must(store->allEdges(txn, nullptr));
  auto adjacency = must(store->outEdges(txn, a, ""));
  auto names = must(store->vertexPropertyIterator(txn, a));
  ASSERT_TRUE(must(vertices->next()));
  ASSERT_TRUE(must(labelled->next()));
  ASSERT_TRUE(must(edges->next()));
  ASSERT_TRUE(must(adjacency->next()));
  ASSERT_TRUE(must(names->next()));

  std::string big(8000, 'z');
  Result<void> put;
  // A default result counts as success, so the loop starts, and it ends at the first put that
  // fails. The rows are mere filler under bare ids and are not committed.
  for (std::uint64_t i = 0; put; ++i) put = store->capturedPut(txn, LayoutBTable::vertexProperties, IdKey(i).view(), big);
  ASSERT_EQ(put.error(), Error::LmdbPutFailed);

  EXPECT_EQ(errorOf(vertices->next()), Error::LmdbCursorFailed);
  EXPECT_EQ(errorOf(labelled->next()), Error::LmdbCursorFailed);
  EXPECT_EQ(errorOf(edges->next()), Error::LmdbCursorFailed);
  EXPECT_EQ(errorOf(adjacency->next()), Error::LmdbCursorFailed);
  EXPECT_EQ(errorOf(names->next()), Error::LmdbCursorFailed);
  // Look-ups that used to read a failure as "no such label" report it.
  EXPECT_EQ(errorOf(store->adjacentEdges(txn, a, Direction::out, "knows")), Error::LmdbGetFailed);
  std::pmr::monotonic_buffer_resource memory;
  // This call needs a cursor of its own, and in the failed transaction opening one is already
  // refused.
  EXPECT_EQ(errorOf(store->labelCounts(txn, ElementKind::vertex, &memory)), Error::LmdbCursorOpenFailed);
  EXPECT_EQ(errorOf(store->dropVertex(txn, a)), Error::LmdbGetFailed);
}

}  // namespace
}  // namespace ostrel::test

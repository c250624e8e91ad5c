/*
 * Pins down the GraphBinary bytes the server writes and reads, and the WebSocket frames that carry
 * its answers. Expected bytes are put together from small helpers, where the fq forms start with a
 * type code and a null flag and the bare forms do not. Writer tests compare whole encodings, first
 * without a store and then with one, whose stored edge properties replace those in the value.
 * Response tests collect frames in a BufferFrameSink and check batching, headers and failures.
 * Reader tests go the other way, from hand-built bytes to values or to a particular error.
 */
#include "engine/server/graphbinary.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "tests/support/buffer_frame_sink.h"
#include "tests/support/modern_graph.h"
#include "tests/support/symbolic_terms.h"

namespace ostrel {
namespace {

using namespace std::string_literals;

std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

std::string u32(std::uint32_t number) {
  std::string out;
  appendBig(out, number);
  return out;
}

std::string u64(std::uint64_t number) {
  std::string out;
  appendBig(out, number);
  return out;
}

// A four-byte length and the text, with no type code: used for labels, names and keys whose type
// is fixed by their position.
std::string bare(std::string_view text) { return u32(static_cast<std::uint32_t>(text.size())) + std::string(text); }
std::string fqString(std::string_view text) { return "\x03\x00"s + bare(text); }
std::string fqLong(std::uint64_t number) { return "\x02\x00"s + u64(number); }
// The null value: code FE with the flag byte 01, and nothing after it.
const std::string kNull = "\xFE\x01"s;

std::string written(const Value& value) {
  std::string out;
  auto result = writeGraphBinaryValue(out, value);
  // The streamed text is evaluated only if the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(result) << errorName(result.error());
  return out;
}

ValueList listOf(std::initializer_list<std::int64_t> numbers) {
  ValueList items(heap());
  for (std::int64_t number : numbers) items.push_back(Value::makeLong(number));
  return items;
}

// make builds the value when its case runs, and bytes is the complete encoding expected for it,
// not a prefix.
struct WriteCase {
  std::string_view name;
  std::function<Value()> make;
  std::string bytes;
};

TEST(GraphBinaryWriter, ValueKinds) {
  // Most encodings open with the type code and flag 00: int -2 is 01 00 and FF FF FF FE, and
  // double 1.5 is 07 00 and 3F F8 with six zero bytes. A symbolic term has no code of its own here
  // and goes out as a fixed string.
  const WriteCase cases[] = {
      {"int", [] { return Value::makeInt(-2); }, "\x01\x00\xFF\xFF\xFF\xFE"s},
      {"long", [] { return Value::makeLong(5); }, fqLong(5)},
      {"double", [] { return Value::makeDouble(1.5); }, "\x07\x00\x3F\xF8\x00\x00\x00\x00\x00\x00"s},
      {"boolean", [] { return Value::makeBoolean(true); }, "\x27\x00\x01"s},
      {"string", [] { return Value::makeString("ab", heap()); }, fqString("ab")},
      {"null", [] { return Value::null(); }, kNull},
      {"symbolic", [] { return Value::makeSymbolic(test::integerTerm(3)); }, fqString("(SymbolicExpr)")},
      {"uuid",
       [] {
         // The bytes 0 to 15 show that a UUID goes out in array order and without a length in
         // front.
         Uuid uuid;
         for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(i);
         return Value::makeUuid(uuid, heap());
       },
       "\x0C\x00"s + "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"s},
      {"list", [] { return Value::makeList(listOf({1})); }, "\x09\x00"s + u32(1) + fqLong(1)},
      {"set", [] { return Value::makeSet(listOf({1, 2})); }, "\x0B\x00"s + u32(2) + fqLong(1) + fqLong(2)},
      {"map",
       [] {
         // Insertion order is kept: "b" is written before "a".
         ValueMap map(heap());
         map.put("b", Value::makeLong(1));
         map.put("a", Value::null());
         return Value::makeMap(std::move(map));
       },
       "\x0A\x00"s + u32(2) + fqString("b") + fqLong(1) + fqString("a") + kNull},
      {"vertex without properties", [] { return Value::makeVertex(7, "person", heap()); },
       "\x11\x00"s + fqLong(7) + bare("person") + "\x09\x00"s + u32(0)},
      // A vertex property's id: the vertex's id and the key.
      {"vertex with a property",
       [] {
         // The property is an entry in a list with code 12. Its id is the string "1:name", and two
         // nulls close it.
         VertexValue vertex(heap());
         vertex.id = 1;
         vertex.label = ByteString("v", heap());
         vertex.properties.put("name", Value::makeString("x", heap()));
         return Value::makeVertex(std::move(vertex));
       },
       "\x11\x00"s + fqLong(1) + bare("v") + "\x09\x00"s + u32(1) + "\x12\x00"s + fqString("1:name") +
           bare("name") + fqString("x") + kNull + kNull},
      // Without a store: the edge value's own properties, nothing in front
      // of them; an absent end label is the empty String.
      {"edge without an in-vertex label",
       [] {
         // The weight 0.5 and the timestamp 9 are set but absent from the expected bytes: the list
         // counts 1, for "since" alone. The in-vertex comes first with an empty label, then the
         // out-vertex with "person".
         EdgeValue edge(heap());
         edge.id = 3;
         edge.label = ByteString("knows", heap());
         edge.inV = 2;
         edge.outV = 1;
         edge.outVLabel = OptionalByteString("person", heap());
         edge.weight = 0.5;
         edge.timestamp = 9;
         edge.properties.put("since", Value::makeLong(2010));
         return Value::makeEdge(std::move(edge));
       },
       "\x0D\x00"s + fqLong(3) + bare("knows") + fqLong(2) + bare("") + fqLong(1) + bare("person") + kNull +
           "\x09\x00"s + u32(1) + "\x0F\x00"s + bare("since") + fqLong(2010) + kNull},
      {"vertex property",
       [] {
         // With a vertex as owner the property gets code 12 and an id made from elementId and the
         // key, "4:age".
         VertexPropertyValue property;
         property.key = ByteString("age", heap());
         property.value = Value::makeInt(1);
         property.elementId = 4;
         property.owner = Value::makeVertex(4, "person", heap());
         return Value::makeVertexProperty(std::move(property), heap());
       },
       "\x12\x00"s + fqString("4:age") + bare("age") + "\x01\x00\x00\x00\x00\x01"s + kNull + kNull},
      {"property of an edge",
       [] {
         // With an edge as owner the same value type is written with code 0F, and neither its id
         // nor elementId 3 appears.
         VertexPropertyValue property;
         property.key = ByteString("weight", heap());
         property.value = Value::makeDouble(0.5);
         property.elementId = 3;
         property.owner = Value::makeEdge(EdgeValue(heap()));
         return Value::makeVertexProperty(std::move(property), heap());
       },
       "\x0F\x00"s + bare("weight") + "\x07\x00\x3F\xE0\x00\x00\x00\x00\x00\x00"s + kNull},
      // The script literal null arrives as a bare name.
      {"null literal",
       [] {
         // A predicate named "null" without arguments is written as the null value, not with the
         // predicate code.
         PredicateValue predicate(heap());
         predicate.name = ByteString("null", heap());
         return Value::makePredicate(std::move(predicate));
       },
       kNull},
      {"element map",
       [] {
         // Keys that stand for tokens change type: t.id and t.label become code 20 with the names
         // "id" and "label", and IN becomes code 18. Inside the end map the plain keys "id" and
         // "label" become tokens too, while "since" stays a string.
         ValueMap end(heap());
         end.put("id", Value::makeLong(2));
         end.put("label", Value::makeString("person", heap()));
         ValueMap map(heap());
         map.put("t.id", Value::makeLong(3));
         map.put("t.label", Value::makeString("knows", heap()));
         map.put("IN", Value::makeMap(std::move(end)));
         map.put("since", Value::makeLong(2010));
         return Value::makeMap(std::move(map));
       },
       "\x0A\x00"s + u32(4) + "\x20\x00"s + fqString("id") + fqLong(3) + "\x20\x00"s + fqString("label") +
           fqString("knows") + "\x18\x00"s + fqString("IN") + "\x0A\x00"s + u32(2) + "\x20\x00"s + fqString("id") +
           fqLong(2) + "\x20\x00"s + fqString("label") + fqString("person") + fqString("since") + fqLong(2010)},
      {"map whose keys only look like tokens",
       [] {
         // The same key names stay strings here, t.id included. This map does not open with t.id
         // and t.label as the one above does, so a user's own map is not rewritten because of a
         // single familiar key.
         ValueMap end(heap());
         end.put("id", Value::makeLong(2));
         ValueMap map(heap());
         map.put("IN", Value::makeMap(std::move(end)));
         map.put("t.id", Value::makeLong(3));
         return Value::makeMap(std::move(map));
       },
       "\x0A\x00"s + u32(2) + fqString("IN") + "\x0A\x00"s + u32(1) + fqString("id") + fqLong(2) + fqString("t.id") +
           fqLong(3)},
      {"path with fewer label sets than objects",
       [] {
         // Readers pair label sets with objects by position, so the label list is filled up with
         // empty sets: one set given for three objects is written as {a}, {} and {}.
         PathValue path(heap());
         path.objects = listOf({1, 2, 3});
         LabelSet labels(heap());
         labels.emplace_back("a", heap());
         path.labels.push_back(std::move(labels));
         return Value::makePath(std::move(path));
       },
       "\x0E\x00"s + "\x09\x00"s + u32(3) + "\x0B\x00"s + u32(1) + fqString("a") + "\x0B\x00"s + u32(0) +
           "\x0B\x00"s + u32(0) + "\x09\x00"s + u32(3) + fqLong(1) + fqLong(2) + fqLong(3)},
      {"traverser", [] { return Value::makeTraverser(TraverserValue{4, Value::makeLong(1)}, heap()); },
       "\x21\x00"s + u64(4) + fqLong(1)},
      // The published BulkSet and P codes, which drivers read.
      {"bulk set",
       [] {
         // Each entry is the item with its type and then the count as eight bare bytes. Unlike a
         // repeated list, the item appears once however large the count is.
         BulkSetValue entries(heap());
         entries.push_back(BulkSetEntry{Value::makeString("x", heap()), 3});
         return Value::makeBulkSet(std::move(entries));
       },
       "\x2A\x00"s + u32(1) + fqString("x") + u64(3)},
      {"predicate",
       [] {
         // The name is bare, a four-byte argument count follows, and the arguments carry their
         // types.
         PredicateValue predicate(heap());
         predicate.name = ByteString("gt", heap());
         predicate.arguments.push_back(Value::makeLong(5));
         return Value::makePredicate(std::move(predicate));
       },
       "\x1E\x00"s + bare("gt") + u32(1) + fqLong(5)},
  };
  for (const WriteCase& test : cases) {
    EXPECT_EQ(written(test.make()), test.bytes) << test.name;
  }
}

TEST(GraphBinaryWriter, BytecodeCannotBeWritten) {
  // The bytecode sits inside a list, so the error has to travel up from a nested value.
  ValueList items(heap());
  items.push_back(Value::makeBytecode(Bytecode(heap())));
  std::string out;
  EXPECT_EQ(writeGraphBinaryValue(out, Value::makeList(std::move(items))).error(), Error::UnsupportedInstruction);

  test::BufferFrameSink sink;
  ValueList result(heap());
  result.push_back(Value::makeBytecode(Bytecode(heap())));
  EXPECT_EQ(sendGremlinResult(sink, RequestId{}, Value::makeList(std::move(result))).error(),
            Error::UnsupportedInstruction);
  // The value fails before anything reaches the sink, so the client never receives part of a
  // frame.
  EXPECT_EQ(sink.writes, 0);
}

// The parameter is the storage format; the tests of this fixture run once for each layout.
class GraphBinaryEdges : public test::ModernGraphTest {};

// The double's bits are taken as a 64-bit integer, so the helper that writes big-endian integers
// serves for doubles too.
std::string fqDouble(double number) { return "\x07\x00"s + u64(std::bit_cast<std::uint64_t>(number)); }
std::string property(std::string_view key, const std::string& value) {
  return "\x0F\x00"s + bare(key) + value + kNull;
}

// With the store: the stored properties only, as Properties, and the end
// labels looked up. Layout A keeps weight and timestamp in the edge's
// record: they go in front, each only when no property of that name is
// stored.
TEST_P(GraphBinaryEdges, CarryTheirStoredPropertiesAndEndLabels) {
  GraphStore& store = graph();
  const EdgeId id = ids().markoKnowsVadas;
  EdgeId stamped = 0;
  {
    // Both changes are committed before the read transaction begins, so that it sees them.
    auto write = store.beginWriteTxn();
    ASSERT_TRUE(write);
    ASSERT_TRUE(store.setEdgeProperty(*write, id, "since", PropertyValue::integer(2010)));
    const PropertyValue stamp = PropertyValue::integer(77);
    // This edge gets a stored "timestamp" and no weight. It covers the case where a stored
    // property has the name of a field that the edge's record also keeps.
    const PropertyEntry entries[] = {{"timestamp", &stamp}};
    auto added = store.addEdge(*write, ids().peter, ids().josh, "knows", entries);
    ASSERT_TRUE(added);
    stamped = *added;
    ASSERT_TRUE(store.commitTxn(*write));
  }
  auto transaction = store.beginReadTxn();
  ASSERT_TRUE(transaction);
  auto record = store.getEdge(*transaction, id);
  ASSERT_TRUE(record);
  // Ties the writer to the read transaction, through which it looks up properties and end labels.
  GraphBinaryStoreContext context{store, *transaction, heap()};
  // Builds an edge value with no end labels and with a weight and timestamp that differ from the
  // stored ones, so bytes that came from the value would show up in the comparison.
  auto writeEdge = [&](EdgeId edgeId, VertexId in, VertexId out) {
    EdgeValue edge(heap());
    edge.id = edgeId;
    edge.label = ByteString("knows", heap());
    edge.inV = in;
    edge.outV = out;
    edge.weight = 9.0;  // what the value carries is not what is stored
    edge.timestamp = 9;
    std::string out_;
    EXPECT_TRUE(writeGraphBinaryValue(out_, Value::makeEdge(std::move(edge)), &context));
    return out_;
  };
  const std::string withStore = writeEdge(id, ids().vadas, ids().marko);
  const std::string stampedBytes = writeEdge(stamped, ids().josh, ids().peter);
  // The transaction ends only after both edges are written, because the context refers to it.
  store.abortTxn(*transaction);

  // "person" appears for both ends although the value carries no end labels: they come from the
  // store. The list count is left off the end because it differs between the layouts.
  const std::string head = "\x0D\x00"s + fqLong(id) + bare("knows") + fqLong(ids().vadas) + bare("person") +
                           fqLong(ids().marko) + bare("person") + kNull + "\x09\x00"s;
  if (GetParam() == StorageFormat::layoutA) {
    // A successful lookup can still hold no record, so this is checked apart from the call's own
    // result before the timestamp is read.
    ASSERT_TRUE(*record);
    // Three properties: weight and timestamp from the edge's record, then the stored "since".
    EXPECT_EQ(withStore, head + u32(3) + property("weight", fqDouble(0.5)) +
                             property("timestamp", fqLong((*record)->timestamp)) + property("since", fqLong(2010)));
    // A stored "timestamp" is written once, from its row.
    const std::string stampedList = stampedBytes.substr(stampedBytes.find(kNull + "\x09\x00"s) + 4);
    // The offset of 4 skips the two bytes of the null and the two of the list header, so the text
    // starts at the count. It is 2: the record's weight and the stored timestamp of 77. A count of
    // 3 would mean the timestamp was written twice.
    EXPECT_EQ(stampedList.substr(0, 4), u32(2));
    EXPECT_NE(stampedList.find(property("timestamp", fqLong(77))), std::string::npos);
  } else {
    // In this layout nothing is added in front: weight is itself a stored property, and no
    // timestamp appears because none was stored on this edge.
    EXPECT_EQ(withStore, head + u32(2) + property("weight", fqDouble(0.5)) + property("since", fqLong(2010)));
    // The edge was added with a timestamp alone, so that is its whole list; no default weight is
    // made up.
    EXPECT_EQ(stampedBytes.substr(stampedBytes.find(kNull + "\x09\x00"s) + 4),
              u32(1) + property("timestamp", fqLong(77)));
  }
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, GraphBinaryEdges, test::kBothLayouts, test::layoutName);

// The messages of one batched answer: status, then the result List's count.
std::vector<std::pair<std::uint32_t, std::uint32_t>> batches(const std::string& bytes) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The second byte of a frame holds the length itself up to 125; 126 means that two big-endian
    // bytes follow. The largest batch here has 64 longs of 10 bytes after 37 bytes of message
    // head, 677 in all, so the eight-byte form does not occur.
    std::size_t length = static_cast<std::uint8_t>(bytes[at + 1]);
    std::size_t header = 2;
    if (length == 126) {
      length = loadBig<std::uint16_t>(bytes.data() + at + 2);
      header = 4;
    }
    const std::string message = bytes.substr(at + header, length);
    // version, id flag and id, status, no message, no attributes, no meta.
    const std::uint32_t status = loadBig<std::uint32_t>(message.data() + 18);
    // Two bytes and a sixteen-byte id put the status at 18. From 22 on come one byte for the
    // absent message and two zero counts, 9 bytes; the list header follows at 31 and its count at
    // 33.
    EXPECT_EQ(message.substr(22, 9), "\x01"s + u32(0) + u32(0));
    EXPECT_EQ(message.substr(31, 2), "\x09\x00"s);
    out.emplace_back(status, loadBig<std::uint32_t>(message.data() + 33));
    at += header + length;
  }
  return out;
}

TEST(GremlinResponse, ResultsInBatches) {
  ValueList items(heap());
  // 130 items split into 64 + 64 + 2, which leaves a short batch at the end.
  for (int i = 0; i < 130; ++i) items.push_back(Value::makeLong(i));
  using Batches = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::size_t size;
    std::size_t batchSize;
    Batches expected;
  };
  // Each batch but the last has status 206 and the last has 200. With 128 items the second full
  // batch is itself the last, so no empty message follows it. A batch size of 0 acts as 64, and an
  // empty result still gets one message with an empty list.
  const Case cases[] = {
      {130, 64, {{206, 64}, {206, 64}, {200, 2}}},
      {128, 64, {{206, 64}, {200, 64}}},
      {130, 0, {{206, 64}, {206, 64}, {200, 2}}},
      {3, 1000, {{200, 3}}},
      {0, 64, {{200, 0}}},
  };
  for (const Case& test : cases) {
    test::BufferFrameSink sink;
    ASSERT_TRUE(sendGremlinResults(sink, RequestId{}, std::span(items).first(test.size), test.batchSize, false));
    EXPECT_EQ(batches(sink.bytesWritten), test.expected) << test.size << "/" << test.batchSize;
  }
  // Every item of the last batch in order; as traversers of bulk 1.
  test::BufferFrameSink sink;
  // Starting at item 126 leaves four items in two batches, so the last one holds 128 and 129. As
  // traversers they carry code 21 and an eight-byte bulk of 1 in front of each value.
  ASSERT_TRUE(sendGremlinResults(sink, RequestId{}, std::span(items).subspan(126), 2, true));
  EXPECT_TRUE(sink.bytesWritten.ends_with("\x09\x00"s + u32(2) + "\x21\x00"s + u64(1) + fqLong(128) + "\x21\x00"s +
                                          u64(1) + fqLong(129)));
  // A batch that cannot be written stops the answer after the batches before it.
  items[70] = Value::makeBytecode(Bytecode(heap()));
  test::BufferFrameSink stopped;
  // Item 70 lies in the second batch, items 64 to 127. The first batch has already gone out with
  // 206, and nothing of the second reaches the sink, not even the items before 70.
  EXPECT_EQ(sendGremlinResults(stopped, RequestId{}, items, 64, false).error(), Error::UnsupportedInstruction);
  EXPECT_EQ(batches(stopped.bytesWritten), (Batches{{206, 64}}));
}

// The payload after the 0x82 header of one message.
std::string payloadOf(const std::string& frame, std::size_t headerBytes) { return frame.substr(headerBytes); }

TEST(GremlinResponse, SaslSuccessAndChallengeBytes) {
  test::BufferFrameSink sink;
  RequestId id{};
  // Only the first byte is set, so an id written in reverse or at the wrong offset would not
  // match.
  id[0] = 0xAB;
  ASSERT_TRUE(writeSaslSuccess(sink, id, "user", 3));
  const std::string idBytes = "\xAB"s + std::string(15, '\0');
  // After the id come status 200, a 01 for the absent message, two attributes with typed keys and
  // values, an empty meta map and a null result.
  const std::string message = "\x81\x00"s + idBytes + u32(200) + "\x01"s + u32(2) + fqString("acl_role") +
                              fqString("user") + fqString("capabilities_mask") + "\x01\x00"s + u32(3) + u32(0) +
                              kNull;
  // The message is 86 bytes, below 126, so its length fits in the one byte after 0x82.
  EXPECT_EQ(sink.bytesWritten, "\x82"s + static_cast<char>(message.size()) + message);
  EXPECT_EQ(sink.flushes, 1);

  test::BufferFrameSink refused;
  // Here a status message is present: its flag is 00 and the text follows without a type code.
  ASSERT_TRUE(writeGremlinResponse(refused, id, 401, "Unauthorized", {}));
  EXPECT_EQ(payloadOf(refused.bytesWritten, 2),
            "\x81\x00"s + idBytes + u32(401) + "\x00"s + bare("Unauthorized") + u32(0) + u32(0) + kNull);
}

TEST(GremlinResponse, OnlyIntAndStringAttributes) {
  test::BufferFrameSink sink;
  const Value number = Value::makeDouble(1.0);
  const StatusAttribute attributes[] = {{"x", number}};
  EXPECT_EQ(writeGremlinResponse(sink, RequestId{}, 200, std::nullopt, attributes).error(),
            Error::UnsupportedStatusAttributeType);
  // The attribute is refused before any byte is written, so no frame is left half sent.
  EXPECT_EQ(sink.writes, 0);
}

TEST(GremlinResponse, FrameHeaderForms) {
  // A result String of n bytes makes a message of 37 + n bytes.
  struct Case {
    std::size_t messageBytes;
    std::string header;
  };
  // The cases sit on both sides of each change of form: 125 is the last length held in the second
  // byte, 126 the first with marker 7E and two bytes, 65535 the last of those, and 65536 the first
  // with marker 7F and eight bytes.
  const Case cases[] = {
      {125, "\x82\x7D"s},
      {126, "\x82\x7E\x00\x7E"s},
      {65535, "\x82\x7E\xFF\xFF"s},
      {65536, "\x82\x7F"s + u64(65536)},
  };
  for (const Case& test : cases) {
    test::BufferFrameSink sink;
    // Takes off the 37 bytes around the text, so a 125-byte message has a string of 88 characters.
    const Value text = Value::makeString(std::string(test.messageBytes - 37, 'x'), heap());
    ASSERT_TRUE(sendGremlinResult(sink, RequestId{}, text));
    EXPECT_EQ(sink.bytesWritten.substr(0, test.header.size()), test.header) << test.messageBytes;
    // The total size shows that the header has no bytes beyond the expected ones and that the
    // message is complete.
    EXPECT_EQ(sink.bytesWritten.size(), test.header.size() + test.messageBytes);
  }
}

Result<Value> read(const std::string& bytes) {
  GraphBinaryReader reader(bytes);
  return readGraphBinaryValue(reader, heap());
}

// Wraps a null in depth lists of one element each.
std::string nestedLists(std::size_t depth) {
  std::string bytes;
  for (std::size_t i = 0; i < depth; ++i) bytes += "\x09\x00"s + u32(1);
  return bytes + kNull;
}

struct ReadFailure {
  std::string_view name;
  std::string bytes;
  Error error;
};

TEST(GraphBinaryReader, Refusals) {
  // 64 lists of 1024 booleans hold 65,536 leaf values. No list is longer than the 1024 elements a
  // list may have, so only the total over the whole message can refuse it.
  std::string wide = "\x09\x00"s + u32(64);
  for (int i = 0; i < 64; ++i) {
    wide += "\x09\x00"s + u32(1024);
    for (int j = 0; j < 1024; ++j) wide += "\x27\x00\x01"s;
  }
  // Bytecodes of 1024 steps and 1024 sources without arguments: the
  // instructions alone pass the values a message may hold.
  auto emptyInstructions = [](std::uint32_t count) {
    // Each instruction is an empty name and an argument count of 0, eight bytes in all, and holds
    // no values of its own.
    std::string bytes = u32(count);
    for (std::uint32_t i = 0; i < count; ++i) bytes += u32(0) + u32(0);
    return bytes;
  };
  const std::string bigBytecode = "\x15\x00"s + emptyInstructions(1024) + emptyInstructions(1024);
  // 64 bytecodes of 2048 instructions make 131,072, while each step and source count stays at
  // 1024.
  std::string manyInstructions = "\x09\x00"s + u32(64);
  for (int i = 0; i < 64; ++i) manyInstructions += bigBytecode;
  // One step "V" with 65 null arguments and no sources; all the announced bytes are there, so the
  // refusal comes from the count and not from the end of the input.
  std::string manyArguments = "\x15\x00"s + u32(1) + bare("V") + u32(65);
  for (int i = 0; i < 65; ++i) manyArguments += kNull;
  manyArguments += u32(0);
  // The expected error depends on the cause: EndOfStream when the bytes run out, MalformedRequest
  // for a count, size or field that breaks a bound, InvalidType where a list was required, and
  // UnsupportedType for a code the reader does not take. A traverser is among the last, although
  // the writer produces it.
  const ReadFailure cases[] = {
      {"nothing", "", Error::EndOfStream},
      {"cut long", "\x02\x00\x01"s, Error::EndOfStream},
      {"cut string", "\x03\x00"s + u32(3) + "ab", Error::EndOfStream},
      {"list of 1025", "\x09\x00"s + u32(1025), Error::MalformedRequest},
      {"negative count", "\x0B\x00"s + u32(0xFFFFFFFF), Error::MalformedRequest},
      {"string length with the top bit", "\x03\x00"s + u32(0x80000000), Error::MalformedRequest},
      {"map with an int key", "\x0A\x00"s + u32(1) + "\x01\x00"s + u32(1) + kNull, Error::MalformedRequest},
      {"path objects not a list", "\x0E\x00\x09\x00"s + u32(0) + fqLong(1), Error::InvalidType},
      {"P name of 257 bytes", "\x1E\x00"s + bare(std::string(257, 'p')) + u32(0), Error::MalformedRequest},
      {"step with 65 arguments", manyArguments, Error::MalformedRequest},
      {"vertex with a string id", "\x11\x00"s + fqString("1") + bare("v") + kNull, Error::MalformedRequest},
      {"vertex with a list of properties", "\x11\x00"s + fqLong(1) + bare("v") + "\x09\x00"s + u32(0),
       Error::MalformedRequest},
      {"unrecognized code", "\x06\x00"s, Error::UnsupportedType},
      {"traverser", "\x21\x00"s + u64(1) + fqLong(1), Error::UnsupportedType},
      {"nesting beyond the bound", nestedLists(kMaxGraphBinaryDepth + 1), Error::MalformedRequest},
      {"more values than a message may hold", wide, Error::MalformedRequest},
      {"more instructions than a message may hold", manyInstructions, Error::MalformedRequest},
      {"more steps than bytes", "\x15\x00"s + u32(1024) + u32(0) + u32(0), Error::EndOfStream},
  };
  for (const ReadFailure& test : cases) {
    auto value = read(test.bytes);
    // Fatal, because error() below may only be asked of a failed result.
    ASSERT_FALSE(value) << test.name;
    EXPECT_EQ(value.error(), test.error) << test.name << ": " << errorName(value.error());
  }
  // Together with the refusal of kMaxGraphBinaryDepth + 1 above, this keeps the bound from being
  // set too low.
  EXPECT_TRUE(read(nestedLists(kMaxGraphBinaryDepth - 1))) << "nesting within the bound";
  std::string someInstructions = "\x09\x00"s + u32(16);
  // 16 bytecodes of 2048 instructions make 32,768, which is accepted, against the 131,072 refused
  // above.
  for (int i = 0; i < 16; ++i) someInstructions += bigBytecode;
  EXPECT_TRUE(read(someInstructions)) << "instructions within the bound";
}

TEST(GraphBinaryReader, Values) {
  // Code FE reads as null with flag 00 too, and the next line shows that another type with flag 01
  // is null without any content.
  EXPECT_TRUE(read("\xFE\x00"s)->isNull());
  EXPECT_TRUE(read("\x03\x01"s)->isNull());
  EXPECT_EQ(read("\x01\x00"s + u32(0xFFFFFFFF))->asInt(), -1);
  // Code 04 is read as eight bytes into a long, as code 02 is.
  EXPECT_EQ(read("\x04\x00"s + u64(77))->asLong(), 77);
  // Code 08 is a four-byte float: 3F C0 00 00 is 1.5 and is widened to a double.
  EXPECT_EQ(read("\x08\x00\x3F\xC0\x00\x00"s)->asDouble(), 1.5);
  // The byte 05 counts as true, so the reader does not insist on 01.
  EXPECT_TRUE(read("\x27\x00\x05"s)->asBoolean());
  EXPECT_EQ(read(fqString(""))->asString(), "");

  std::string full = "\x09\x00"s + u32(1024);
  // Exactly 1024 elements are accepted; 1025 are refused in the test above.
  for (int i = 0; i < 1024; ++i) full += kNull;
  EXPECT_EQ(read(full)->items().size(), 1024u);

  // A repeated key keeps its first position and takes the later value.
  auto map = read("\x0A\x00"s + u32(3) + fqString("a") + fqLong(1) + fqString("b") + fqLong(2) + fqString("a") +
                  fqLong(3));
  ASSERT_TRUE(map);
  // Three entries with the keys a, b, a leave two: "a" stays first and holds 3.
  ASSERT_EQ(map->map().size(), 2u);
  EXPECT_EQ(map->map()[0].keyText(), "a");
  EXPECT_EQ(map->map()[0].value().asLong(), 3);

  // Enums travel as their names; 0x17 is the Column enum.
  for (const char code : {'\x16', '\x17', '\x18', '\x1A', '\x1F', '\x20', '\x2E'}) {
    // The braces build a two-character string of the code and flag 00. The enum's own type is lost
    // in reading, as the result is a plain string.
    auto name = read(std::string{code, '\0'} + fqString("keys"));
    ASSERT_TRUE(name) << int(code);
    EXPECT_EQ(name->asString(), "keys");
  }

  auto bulk = read("\x2A\x00"s + u32(1) + fqString("x") + u64(2));
  ASSERT_TRUE(bulk);
  ASSERT_EQ(bulk->bulkSet().size(), 1u);
  // The count stays with its entry; the item is not repeated in the value.
  EXPECT_EQ(bulk->bulkSet()[0].count, 2u);

  // Code 28 is read into the same predicate value as code 1E, which the bytecode test below uses.
  auto predicate = read("\x28\x00"s + bare("containing") + u32(1) + fqString("ar"));
  ASSERT_TRUE(predicate);
  EXPECT_EQ(predicate->predicate().name, "containing");
  EXPECT_EQ(predicate->predicate().arguments[0].asString(), "ar");

  // The in-vertex id is sent as an int and the out-vertex id as a long; both are accepted. The
  // properties come as a map, whose "weight" entry, an int here, sets the edge's weight field as a
  // double. No timestamp is sent, so that field stays 0.
  auto edge = read("\x0D\x00"s + fqLong(3) + bare("knows") + "\x01\x00"s + u32(2) + bare("") + fqLong(1) + bare("p") +
                   kNull + "\x0A\x00"s + u32(1) + fqString("weight") + "\x01\x00"s + u32(2));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->edge().inV, 2u);
  EXPECT_EQ(edge->edge().weight, 2.0);
  EXPECT_EQ(edge->edge().timestamp, 0u);
}

TEST(GraphBinaryReader, Bytecode) {
  // g.V().has('age', P.gt(30)).where(__.out('knows'))
  const std::string nested = "\x15\x00"s + u32(1) + bare("out") + u32(1) + fqString("knows") + u32(0);
  // Code 15 is followed by the step count and the steps, then by the source count and the sources.
  // Names are bare and arguments are typed, so the predicate and the inner bytecode are complete
  // values in argument position.
  const std::string bytes = "\x15\x00"s + u32(3) + bare("V") + u32(0) + bare("has") + u32(2) + fqString("age") +
                            "\x1E\x00"s + bare("gt") + u32(1) + "\x01\x00"s + u32(30) + bare("where") + u32(1) +
                            nested + u32(1) + bare("withSideEffect") + u32(2) + fqString("a") + fqLong(1);
  auto value = read(bytes);
  ASSERT_TRUE(value) << errorName(value.error());
  // A reference into value, which has to outlive the checks below.
  const Bytecode& bytecode = value->bytecode();
  ASSERT_EQ(bytecode.steps.size(), 3u);
  EXPECT_EQ(bytecode.steps[0].name, "V");
  EXPECT_EQ(bytecode.steps[1].arguments[1].predicate().name, "gt");
  EXPECT_EQ(bytecode.steps[2].arguments[0].bytecode().steps[0].name, "out");
  // The inner traversal stays an ordinary argument of "where"; reading does not fill the step's
  // nested field.
  EXPECT_TRUE(bytecode.steps[2].nested.empty());
  ASSERT_EQ(bytecode.sources.size(), 1u);
  EXPECT_EQ(bytecode.sources[0].name, "withSideEffect");

  // The list form: [[name, arguments...]...] twice.
  const std::string lists = "\x10\x00"s + "\x09\x00"s + u32(1) + "\x09\x00"s + u32(2) + fqString("limit") +
                            fqLong(2) + "\x09\x00"s + u32(0);
  // Code 10 carries the same content as two lists of lists, steps and then sources, and reads into
  // the same Bytecode: "limit" becomes the step's name and the long its first argument.
  auto fromLists = read(lists);
  ASSERT_TRUE(fromLists) << errorName(fromLists.error());
  EXPECT_EQ(fromLists->bytecode().steps[0].name, "limit");
  EXPECT_EQ(fromLists->bytecode().steps[0].arguments[0].asLong(), 2);
  // A step that is a long instead of a list is refused, even though the outer list itself is well
  // formed.
  EXPECT_EQ(read("\x10\x00"s + "\x09\x00"s + u32(1) + fqLong(1) + "\x09\x00"s + u32(0)).error(), Error::InvalidType);
}

}  // namespace
}  // namespace ostrel

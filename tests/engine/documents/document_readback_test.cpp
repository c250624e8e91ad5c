/*
 * Checks what comes back when documents are retrieved, listed or deleted, in each storage layout.
 * Ordinary documents are put in by store commands; raw graph writes build special shapes such as
 * cycles, markers without edges and over-deep chains. Nested objects are vertices of their own,
 * and a marker text like object:address on the parent names the label of the edge to the child, so
 * a raw link needs both. Reads and deletes then go through command text, and vertex and edge
 * counts show what is left.
 */
#include "engine/documents/document_readback.h"

#include <gtest/gtest.h>

#include "engine/documents/document_id.h"
#include "tests/engine/documents/document_fixture.h"

namespace ostrel {
namespace {

using test::DocumentTest;

Json parse(std::string_view text) { return test::parseJson(text); }

class DocumentReadbackTest : public DocumentTest {
 protected:
  // Gives the id in the form that commands take in the current layout, for vertices that no store
  // reply has named.
  Json idOf(VertexId vertex) {
    auto id = documentIdJson(graph(), vertex);
    EXPECT_TRUE(id);
    return id.value_or(Json());
  }

  // Writes outside the document layer, in one transaction.
  struct RawWriter {
    GraphStore& graph;
    // Stays open until commit; the fixture's reading helpers open transactions of their own, so
    // tests commit before they read back.
    Transaction txn;
    VertexId vertex(std::string_view label) { return graph.addVertex(txn, label).value(); }
    // ASSERT_TRUE leaves only this function: a failed write is reported, but the calling test goes
    // on.
    void set(VertexId vertex, std::string_view key, const PropertyValue& value) {
      ASSERT_TRUE(graph.setProperty(txn, vertex, key, value));
    }
    EdgeId link(VertexId from, VertexId to, std::string_view label, std::string_view type,
                std::optional<std::int64_t> seq = std::nullopt) {
      PropertyValue typeValue = PropertyValue::string(type);
      PropertyValue seqValue = PropertyValue::integer(seq.value_or(0));
      // The entries point at typeValue and seqValue, so both must live until addEdge returns.
      // Without a seq the edge gets no such property at all, which is not the same as storing 0.
      std::vector<PropertyEntry> properties = {{"type", &typeValue}};
      if (seq) properties.push_back({"seq", &seqValue});
      return graph.addEdge(txn, from, to, label, properties).value();
    }
    void commit() { ASSERT_TRUE(txn.commit()); }
  };
  RawWriter raw() { return RawWriter{graph(), graph().beginWriteTxn().value()}; }

  Error retrieveError(const Json& id) {
    Json command = {{"op", "retrieve"}, {"id", id}};
    return error(jsonText(command));
  }
  Error deleteError(const Json& id) {
    Json command = {{"op", "delete"}, {"id", id}};
    return error(jsonText(command));
  }
  void remove(const Json& id) {
    Json command = {{"op", "delete"}, {"id", id}};
    EXPECT_EQ(ok(jsonText(command)), "Vertex deleted");
  }
};

TEST_P(DocumentReadbackTest, ListingShowsChildrenAsReferences) {
  // The pet's _key names tag as its key member, so its reference carries tag with the value 7. The
  // address has no _key and falls back to _id.
  Json id = store(parse(R"({"name":"Ada","address":{"city":"Paris"},"pets":[{"_key":"tag","tag":7,"kind":"cat"}]})"));
  const VertexId person = vertexOf(id);
  const VertexId address = edgesOf(person, "object:address").at(0).target;
  const VertexId pet = edgesOf(person, "array:pets").at(0).target;

  Json listed = ok(R"({"op":"ls","label":"Person"})");
  ASSERT_EQ(listed.size(), 1u);
  Json addressReference = {{"_class", "Person:address"}, {"_key", "_id"}, {"_id", readId(address)}};
  Json petReference = {{"_class", "Person:pets"}, {"_key", "tag"}, {"_id", readId(pet)}, {"tag", 7}};
  if (layoutB()) {
    addressReference["_label"] = "Person:address";
    petReference["_label"] = "Person:pets";
  }
  EXPECT_EQ(jsonText(listed[0]["address"]), jsonText(addressReference));
  EXPECT_EQ(jsonText(listed[0]["pets"]), jsonText(Json::array({petReference})));

  // Without a label every vertex is listed, children included.
  EXPECT_EQ(ok(R"({"op":"ls"})").size(), 3u);
  EXPECT_EQ(jsonText(ok(R"({"op":"ls","label":"Nobody"})")), "[]");
}

TEST_P(DocumentReadbackTest, ArrayItemsFollowSeqThenEdgeOrder) {
  Json id = store(parse(R"({"items":[{"t":1},{"t":2},{"t":3}]})"));
  const VertexId parent = vertexOf(id);
  auto edges = edgesOf(parent, "array:items");
  ASSERT_EQ(edges.size(), 3u);
  {
    auto txn = graph().beginWriteTxn();
    // Until now the edges lead to t 1, 2 and 3 in that order, so these values make the read order
    // differ from the edge order.
    ASSERT_TRUE(graph().setEdgeProperty(*txn, edges[0].id, "seq", PropertyValue::integer(5)));
    ASSERT_TRUE(graph().setEdgeProperty(*txn, edges[1].id, "seq", PropertyValue::integer(-1)));
    ASSERT_TRUE(graph().setEdgeProperty(*txn, edges[2].id, "seq", PropertyValue::string("not a number")));
    ASSERT_TRUE(txn->commit());
  }
  // seq -1, then the edge without an integer seq (0), then seq 5.
  Json items = retrieve(id)["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["t"], 2);
  EXPECT_EQ(items[1]["t"], 3);
  EXPECT_EQ(items[2]["t"], 1);

  {
    auto txn = graph().beginWriteTxn();
    // With seq 1 on every edge, only edge order separates the items, which brings back 1, 2, 3.
    for (const auto& edge : edges) ASSERT_TRUE(graph().setEdgeProperty(*txn, edge.id, "seq", PropertyValue::integer(1)));
    ASSERT_TRUE(txn->commit());
  }
  items = retrieve(id)["items"];
  EXPECT_EQ(items[0]["t"], 1);
  EXPECT_EQ(items[1]["t"], 2);
  EXPECT_EQ(items[2]["t"], 3);
}

TEST_P(DocumentReadbackTest, MarkerTextsWithoutTheirEdges) {
  auto writer = raw();
  VertexId vertex = writer.vertex("Plain");
  // With no edge to follow, an object marker drops its member, while an array marker reads as an
  // empty list.
  writer.set(vertex, "gone", PropertyValue::string("object:gone"));
  writer.set(vertex, "none", PropertyValue::string("array:none"));
  writer.set(vertex, "list", PropertyValue::string(R"(primitive-array:[1,"a",null])"));
  // Text after the prefix that does not parse, or a marker word without its colon, is given back
  // as the plain string.
  writer.set(vertex, "broken", PropertyValue::string("primitive-array:[1,"));
  writer.set(vertex, "short", PropertyValue::string("object"));
  writer.set(vertex, "term", PropertyValue::symbolic("x"));
  writer.set(vertex, "id", PropertyValue::vertexId(42));
  writer.set(vertex, "real", PropertyValue::doubleValue(2.0));
  writer.commit();

  Json read = retrieve(idOf(vertex));
  EXPECT_FALSE(read.contains("gone"));
  EXPECT_EQ(jsonText(read["none"]), "[]");
  EXPECT_EQ(jsonText(read["list"]), R"([1,"a",null])");
  EXPECT_EQ(read["broken"], "primitive-array:[1,");
  EXPECT_EQ(read["short"], "object");
  EXPECT_EQ(read["term"], "(SymbolicExpr)");
  EXPECT_EQ(read["id"], 42);
  EXPECT_EQ(jsonText(read["real"]), "2.0");
  if (layoutB()) {
    // No stored "_id" to replace: the id members come last, in order.
    EXPECT_EQ(jsonText(read), jsonText(read).substr(0, jsonText(read).find(",\"_label\"")) +
                                  R"(,"_label":"Plain","_id":)" + std::to_string(vertex & ((1ull << 48) - 1)) + "}");
  }
}

TEST_P(DocumentReadbackTest, AnIdThatNamesNoVertexIsNotFoundInEveryLayout) {
  Json id = store(parse(R"({"name":"Ada"})"));
  // A layout B id is an object of label and counter, a layout A id a bare number. A zero, a
  // missing label or the wrong JSON type gets its own error; only a well-formed id can end as not
  // found.
  if (layoutB()) {
    EXPECT_EQ(retrieveError(parse(R"({"_label":"Person","_id":999})")), Error::DocumentVertexNotFound);
    EXPECT_EQ(retrieveError(parse(R"({"_label":"Nobody","_id":1})")), Error::UnknownDocumentLabel);
    EXPECT_EQ(retrieveError(parse(R"({"_label":"Person","_id":0})")), Error::InvalidDocumentCounter);
    EXPECT_EQ(retrieveError(parse(R"({"_id":1})")), Error::MissingDocumentLabel);
    EXPECT_EQ(retrieveError(Json(1)), Error::InvalidDocumentId);
  } else {
    EXPECT_EQ(retrieveError(Json(999999)), Error::DocumentVertexNotFound);
    EXPECT_EQ(retrieveError(Json(0)), Error::InvalidDocumentId);
    EXPECT_EQ(retrieveError(Json("1")), Error::InvalidDocumentId);
  }
  EXPECT_EQ(deleteError(layoutB() ? parse(R"({"_label":"Person","_id":999})") : Json(999999)),
            Error::DocumentVertexNotFound);
  EXPECT_EQ(vertexCount(), 1u);
}

TEST_P(DocumentReadbackTest, DeletingRemovesOwnedChildrenAndKeepsRelatedDocuments) {
  Json id = store(parse(R"({"name":"Ada","address":{"city":"Paris","geo":{"lat":1}},)"
                        R"("jobs":[{"title":"A","tasks":[{"t":1}]},{"_class":"Company","title":"B"}]})"));
  // Ada, address, geo, job A, its task and Company make six. The _class gives the second job a
  // label of its own instead of Person:jobs, so it counts as related, not owned.
  EXPECT_EQ(vertexCount(), 6u);
  const VertexId company = edgesOf(vertexOf(id), "array:jobs").at(1).target;
  remove(id);
  EXPECT_EQ(vertexCount(), 1u);
  EXPECT_EQ(edgeCount(), 0u);
  EXPECT_EQ(labelOf(company), "Company");
  EXPECT_EQ(retrieveError(id), Error::DocumentVertexNotFound);
}

TEST_P(DocumentReadbackTest, DeletingAnyVertexByItsId) {
  VertexId plain = addPlainVertex("Plain");
  remove(idOf(plain));
  EXPECT_EQ(vertexCount(), 0u);
}

TEST_P(DocumentReadbackTest, AChildOfItsOwnClassStaysButLosesWhatItOwns) {
  auto writer = raw();
  VertexId parent = writer.vertex("Doc");
  VertexId own = writer.vertex("Standalone");  // no ":" in its label
  VertexId grandchild = writer.vertex("Standalone:part");
  writer.set(parent, "m", PropertyValue::string("object:m"));
  writer.link(parent, own, "object:m", "child");
  writer.set(own, "p", PropertyValue::string("array:p"));
  writer.link(own, grandchild, "array:p", "child", 1);
  writer.commit();

  // Ownership follows the label, not the edge type: own is linked as child yet stays, while its
  // part, labelled Standalone:part, goes.
  remove(idOf(parent));
  EXPECT_EQ(labelOf(own), "Standalone");
  EXPECT_EQ(labelOf(grandchild), "<none>");
  EXPECT_EQ(labelOf(parent), "<none>");
}

TEST_P(DocumentReadbackTest, ADocumentLinkedToItselfReadsAndDeletes) {
  Json id = store(parse(R"({"name":"loop"})"));
  const VertexId vertex = vertexOf(id);
  // The nested object names its own parent by "_id": the store links the
  // document to itself.
  Json command = {{"op", "store"}, {"id", id}, {"entity", {{"self", {{"_id", std::to_string(vertex)}}}}}};
  ok(jsonText(command));
  ASSERT_EQ(edgesOf(vertex, "object:self").size(), 1u);
  EXPECT_EQ(edgesOf(vertex, "object:self")[0].target, vertex);

  Json read = retrieve(id);
  // The document is already being read when its own edge is met, so the member holds a reference
  // instead of a second full copy.
  Json reference = {{"_class", "Person"}, {"_key", "_id"}, {"_id", readId(vertex)}};
  if (layoutB()) reference["_label"] = "Person";
  EXPECT_EQ(jsonText(read["self"]), jsonText(reference));
  // The second store named only self, and name is still there: members left out keep their value.
  EXPECT_EQ(read["name"], "loop");

  remove(id);
  EXPECT_EQ(vertexCount(), 0u);
}

TEST_P(DocumentReadbackTest, CyclesAndSharedChildrenAreVisitedOnce) {
  auto writer = raw();
  VertexId a = writer.vertex("A");
  VertexId b = writer.vertex("A:x");
  VertexId shared = writer.vertex("A:s");
  writer.set(a, "x", PropertyValue::string("object:x"));
  writer.link(a, b, "object:x", "child");
  writer.set(b, "y", PropertyValue::string("object:y"));
  writer.link(b, a, "object:y", "child");  // back to the root
  writer.set(a, "s", PropertyValue::string("array:s"));
  writer.link(a, shared, "array:s", "child", 1);
  writer.set(b, "s", PropertyValue::string("array:s"));
  writer.link(b, shared, "array:s", "child", 1);
  writer.set(shared, "v", PropertyValue::integer(1));
  writer.commit();

  Json read = retrieve(idOf(a));
  // b in full; a met again as its reference; the shared child in full once.
  EXPECT_EQ(read["x"]["y"].contains("_key"), true);
  EXPECT_FALSE(read["x"]["y"].contains("x"));
  // Which parent reaches the shared child first is left open; v marks the full copy, and exactly
  // one of the two places may have it.
  const bool sharedFirstUnderB = read["x"]["s"][0].contains("v");
  EXPECT_NE(sharedFirstUnderB, read["s"][0].contains("v"));

  remove(idOf(a));
  EXPECT_EQ(vertexCount(), 0u);
}

TEST_P(DocumentReadbackTest, ChainsDeeperThanTheLimitFailByName) {
  auto writer = raw();
  VertexId root = writer.vertex("Chain");
  VertexId previous = root;
  // Runs kMaxDocumentDepth + 2 times: with a limit of 3, i would go from 0 to 4 and hang five
  // vertices below the root, past the limit.
  for (std::size_t i = 0; i <= kMaxDocumentDepth + 1; ++i) {
    VertexId next = writer.vertex("Chain:n");
    writer.set(previous, "n", PropertyValue::string("object:n"));
    writer.link(previous, next, "object:n", "child");
    previous = next;
  }
  writer.commit();
  const std::uint64_t vertices = vertexCount();

  EXPECT_EQ(retrieveError(idOf(root)), Error::NestingTooDeep);
  EXPECT_EQ(deleteError(idOf(root)), Error::NestingTooDeep);
  // The failed delete must leave the whole chain in place, not just the part beyond the limit.
  EXPECT_EQ(vertexCount(), vertices);
  // Listed as references, the chain reads.
  EXPECT_EQ(ok(R"({"op":"ls","label":"Chain"})").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DocumentReadbackTest, ::testing::ValuesIn(test::kDocumentLayouts), test::layoutName);

}  // namespace
}  // namespace ostrel

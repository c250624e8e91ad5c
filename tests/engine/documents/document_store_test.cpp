/*
 * Stores JSON documents through commands and checks them from two sides: as vertices, edges and
 * properties in the graph, and as JSON read back by id. A nested object or an array of objects
 * becomes further vertices linked by edges, while the parent holds a marker text under the
 * member's name. Later tests update, replace or refuse documents and compare vertex counts before
 * and after, so a leftover or missing child shows up as a wrong count. Each test runs once per
 * layout, and layoutB() selects the few expectations that differ.
 */
#include "engine/documents/document_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/documents/document_id.h"
#include "engine/documents/document_readback.h"
#include "tests/engine/documents/document_fixture.h"

namespace ostrel {
namespace {

using test::DocumentTest;

// Member order aside: the same members with the same values.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(jsonText(value)); }

Json parse(std::string_view text) { return test::parseJson(text); }

// Holds one of each shape the store treats differently: scalars, an array of scalars, a nested
// object, and an array of objects in which one item names its own "_class". Only the nested object
// and the two array items become vertices of their own, so with the document itself that makes 4
// vertices and 3 edges.
constexpr std::string_view kWorkedExample =
    R"({"name":"Ada","age":36,"tags":["x","y"],"address":{"city":"Paris"},)"
    R"("jobs":[{"title":"A"},{"_class":"Company","title":"B"}]})";

class DocumentStoreTest : public DocumentTest {
 protected:
  // The identity members a read adds to a stored object.
  Json withIdentity(Json object, VertexId vertex, std::string_view classValue, std::string_view label) {
    // The order of these assignments does not matter, because the result is compared through
    // unordered().
    object["_id"] = readId(vertex);
    object["_class"] = std::string(classValue);
    object["_key"] = "_id";
    // This is the time the tests expect before the clock is moved. "updatedOn" counts whole
    // seconds: after advanceMillis(5'000) another test expects 1'700'000'005.
    object["updatedOn"] = 1'700'000'000;
    // Only layout B returns the label as a member. In layout A the label argument has no effect,
    // so a wrong one would go unnoticed there.
    if (layoutB()) object["_label"] = std::string(label);
    return object;
  }
};

TEST_P(DocumentStoreTest, WorkedExampleTakesItsShapeInTheGraph) {
  Json id = store(parse(kWorkedExample), "Person");
  // The text of the id is pinned for layout B alone; the rest of the test reaches the vertex
  // through vertexOf(), which serves both layouts.
  if (layoutB()) {
    EXPECT_EQ(jsonText(id), R"({"_label":"Person","_id":1})");
  }
  // The person, the address and the two jobs make 4 vertices; one address edge and two job edges
  // make 3.
  EXPECT_EQ(vertexCount(), 4u);
  EXPECT_EQ(edgeCount(), 3u);
  const VertexId person = vertexOf(id);

  EXPECT_EQ(labelOf(person), "Person");
  EXPECT_EQ(stringProperty(person, "name"), "Ada");
  auto age = property(person, "age");
  // This must stop the test when the property is absent, since the next lines dereference age.
  ASSERT_TRUE(age);
  EXPECT_TRUE(age->isWholeNumber());
  EXPECT_EQ(age->asInteger(), 36);
  // An array of scalars gets no vertices. Its JSON text is kept in the property itself, after a
  // prefix that tells it apart from an ordinary string.
  EXPECT_EQ(stringProperty(person, "tags"), R"(primitive-array:["x","y"])");
  // For a nested object the property holds just a marker, "object:" plus the member name. The same
  // text is what edgesOf() takes further down to find the linked vertex.
  EXPECT_EQ(stringProperty(person, "address"), "object:address");
  EXPECT_EQ(stringProperty(person, "jobs"), "array:jobs");
  EXPECT_EQ(stringProperty(person, "_id"), std::to_string(person));
  EXPECT_EQ(stringProperty(person, "_class"), "Person");
  EXPECT_EQ(stringProperty(person, "_key"), "_id");
  EXPECT_EQ(property(person, "updatedOn")->asInteger(), 1'700'000'000);

  auto address = edgesOf(person, "object:address");
  ASSERT_EQ(address.size(), 1u);
  EXPECT_EQ(address[0].type, "child");
  // A child without its own "_class" takes the parent's label, a colon and the member name, here
  // "Person" and "address". Its "_class" property gets the same text.
  EXPECT_EQ(labelOf(address[0].target), "Person:address");
  EXPECT_EQ(stringProperty(address[0].target, "city"), "Paris");
  EXPECT_EQ(stringProperty(address[0].target, "_class"), "Person:address");
  EXPECT_EQ(stringProperty(address[0].target, "_key"), "_id");

  auto jobs = edgesOf(person, "array:jobs");
  // The size is asserted, not just expected, because jobs[0] and jobs[1] are indexed below.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].type, "child");
  // Array positions start at 1, so the first job has seq 1 and the second has seq 2.
  EXPECT_EQ(jobs[0].seq, 1);
  EXPECT_EQ(jobs[0].key, "jobs");
  EXPECT_EQ(labelOf(jobs[0].target), "Person:jobs");
  EXPECT_EQ(stringProperty(jobs[0].target, "_class"), "Person:jobs");
  // The second item names "_class":"Company", so it is stored under that label and linked by
  // "relate" instead of "child". The edge type matters later: replacing the array removes "child"
  // items but leaves "relate" ones.
  EXPECT_EQ(jobs[1].type, "relate");
  EXPECT_EQ(jobs[1].seq, 2);
  EXPECT_EQ(labelOf(jobs[1].target), "Company");
  EXPECT_EQ(stringProperty(jobs[1].target, "_class"), "Company");

  // The first store into an empty database registered the implicit indexes.
  EXPECT_TRUE(indexRegistered("_id"));
  EXPECT_TRUE(indexRegistered("_class"));
}

TEST_P(DocumentStoreTest, WorkedExampleReadsBackInlineExactly) {
  Json id = store(parse(kWorkedExample), "Person");
  const VertexId person = vertexOf(id);
  auto address = edgesOf(person, "object:address");
  auto jobs = edgesOf(person, "array:jobs");
  ASSERT_EQ(address.size(), 1u);
  ASSERT_EQ(jobs.size(), 2u);

  // The markers for "address" and "jobs" must not show up in a read. Both members are filled in
  // below with the full child objects, each with the identity of its own vertex.
  Json expected = parse(R"({"name":"Ada","age":36,"tags":["x","y"]})");
  expected["address"] =
      withIdentity(parse(R"({"city":"Paris"})"), address[0].target, "Person:address", "Person:address");
  expected["jobs"] = Json::array({withIdentity(parse(R"({"title":"A"})"), jobs[0].target, "Person:jobs", "Person:jobs"),
                                  withIdentity(parse(R"({"title":"B"})"), jobs[1].target, "Company", "Company")});
  // The root gets its identity members last, around the children that already carry theirs.
  expected = withIdentity(expected, person, "Person", "Person");

  Json read = retrieve(id);
  // Content is compared without regard to order, since the two layouts return members in different
  // orders. The order itself is checked separately below.
  EXPECT_EQ(unordered(read), unordered(expected)) << jsonText(read);

  std::vector<std::string> order;
  for (const auto& [name, value] : read.items()) order.push_back(name);
  if (layoutB()) {
    // Layout B keeps a vertex's properties in the order their keys were
    // first used in the database; the id members come last.
    EXPECT_EQ(order, (std::vector<std::string>{"name", "age", "tags", "_id", "_class", "_key", "updatedOn", "address",
                                               "jobs", "_label"}));
  } else {
    // Layout A keeps a vertex's properties in the byte order of their
    // names and adds no id members: "_id" is the stored decimal text.
    EXPECT_EQ(order, (std::vector<std::string>{"_class", "_id", "_key", "address", "age", "jobs", "name", "tags",
                                               "updatedOn"}));
  }
}

TEST_P(DocumentStoreTest, UpdatesMergeAndKeepClassAndKey) {
  // The document names the class "Mathematician" but its vertex is still labelled "Person", as the
  // end of the test checks. At the top level, class and label are separate values.
  Json id = store(parse(R"({"name":"Ada","email":"ada@x","_class":"Mathematician"})"));
  const VertexId vertex = vertexOf(id);
  // Moving the clock by 5,000 ms makes the update's "updatedOn" differ from the first store's by
  // exactly 5 seconds.
  clock_.advanceMillis(5'000);
  // The update leaves out "name" and "email" and tries to change "_class" and "_key". The first
  // two must survive the merge, and the last two must keep their first values.
  Json command = {{"op", "store"}, {"id", id}, {"entity", parse(R"({"age":37,"_class":"Other","_key":"age"})")}};
  EXPECT_EQ(jsonText(ok(jsonText(command))), jsonText(id));

  Json read = retrieve(id);
  EXPECT_EQ(read["name"], "Ada");
  EXPECT_EQ(read["email"], "ada@x");
  EXPECT_EQ(read["age"], 37);
  EXPECT_EQ(read["_class"], "Mathematician");
  EXPECT_EQ(read["_key"], "_id");
  EXPECT_EQ(read["updatedOn"], 1'700'000'005);
  EXPECT_EQ(vertexCount(), 1u);
  EXPECT_EQ(labelOf(vertex), "Person");
}

// "_key" names the member whose value identifies the document. The second store carries no id, yet
// its email "ada@x" leads to the vertex of the first store, so the reply is the same id and the
// count stays at 1.
TEST_P(DocumentStoreTest, TheKeyMemberNamesTheDocumentToUpdate) {
  Json first = store(parse(R"({"_key":"email","email":"ada@x","name":"Ada"})"));
  // The first store registers an index for the key member it was given, not just for the implicit
  // "_id" and "_class".
  EXPECT_TRUE(indexRegistered("email"));
  Json second = store(parse(R"({"_key":"email","email":"ada@x","name":"Ada L."})"));
  EXPECT_EQ(jsonText(first), jsonText(second));
  EXPECT_EQ(vertexCount(), 1u);
  EXPECT_EQ(retrieve(first)["name"], "Ada L.");
  EXPECT_EQ(retrieve(first)["_key"], "email");
}

TEST_P(DocumentStoreTest, AnIntegerIdNamingNoVertexCreatesOne) {
  if (layoutB()) GTEST_SKIP() << "an \"_id\" in layout B is a document id object";
  Json id = store(parse(R"({"_id":999999,"name":"x"})"));
  const VertexId vertex = vertexOf(id);
  // The number 999999 is not adopted as the new vertex's id. The store creates a vertex with an id
  // of its own and writes that id into "_id", replacing the requested value.
  EXPECT_NE(vertex, 999999u);
  EXPECT_EQ(stringProperty(vertex, "_id"), std::to_string(vertex));
}

TEST_P(DocumentStoreTest, ArrayItemsAreReconciledOnUpdate) {
  Json id = store(parse(R"({"items":[{"_key":"k","k":"a"},{"_key":"k","k":"b"},{"_key":"k","k":"c"}]})"));
  const VertexId parent = vertexOf(id);
  auto before = edgesOf(parent, "array:items");
  ASSERT_EQ(before.size(), 3u);
  // This is 4, the parent and its three items. One item removed and one added bring the update
  // back to the same number.
  const std::uint64_t vertices = vertexCount();

  // Reordered, one dropped, one new: matched children keep their vertex
  // and edge and take their new position; the dropped owned child goes.
  Json command = {{"op", "store"}, {"id", id},
                  {"entity", parse(R"({"items":[{"_key":"k","k":"c"},{"_key":"k","k":"a","v":1},{"_key":"k","k":"d"}]})")}};
  ok(jsonText(command));
  EXPECT_EQ(vertexCount(), vertices);  // b removed, d added
  auto after = edgesOf(parent, "array:items");
  ASSERT_EQ(after.size(), 3u);
  // Positions are compared by key, not by index, because edgesOf() does not list the edges by seq
  // here: "a" still comes first in the list although its seq is now 2.
  std::map<std::string, std::int64_t> seqByKey;
  for (const auto& edge : after) seqByKey[stringProperty(edge.target, "k")] = edge.seq;
  EXPECT_EQ(seqByKey, (std::map<std::string, std::int64_t>{{"c", 1}, {"a", 2}, {"d", 3}}));
  EXPECT_EQ(after[0].target, before[0].target);  // a kept its vertex
  // The command named no label: the new item is still named after the
  // document it belongs to.
  for (const auto& edge : after) EXPECT_EQ(labelOf(edge.target), "Person:items");

  Json read = retrieve(id);
  ASSERT_EQ(read["items"].size(), 3u);
  // The read, unlike edgesOf(), returns the items by position, so the new order c, a, d is visible
  // to a client.
  EXPECT_EQ(read["items"][0]["k"], "c");
  EXPECT_EQ(read["items"][1]["k"], "a");
  // The matched item was merged in place: "v" was added to the vertex that already held "k":"a".
  EXPECT_EQ(read["items"][1]["v"], 1);
  EXPECT_EQ(read["items"][2]["k"], "d");
}

TEST_P(DocumentStoreTest, ADocumentFoundByItsKeyIsUpdatedUnderItsOwnLabel) {
  Json id = store(parse(R"({"_key":"email","email":"ada@x","jobs":[{"title":"A"}],"address":{"city":"Paris"}})"));
  const VertexId person = vertexOf(id);
  EXPECT_EQ(vertexCount(), 3u);

  // No label given: the store would choose "vertex", but the document it
  // finds is a Person, so its children keep being Person's.
  Json update = parse(R"({"_key":"email","email":"ada@x","jobs":[{"title":"B"}],"address":{"city":"Lyon"}})");
  Json command = {{"op", "store"}, {"entity", update}};
  EXPECT_EQ(jsonText(ok(jsonText(command))), jsonText(id));
  // The count is unchanged because each old child was removed as its replacement was added. The
  // new job and address name no key or id that would match them to the old ones.
  EXPECT_EQ(vertexCount(), 3u);
  auto jobs = edgesOf(person, "array:jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(labelOf(jobs[0].target), "Person:jobs");
  EXPECT_EQ(stringProperty(jobs[0].target, "title"), "B");
  auto address = edgesOf(person, "object:address");
  ASSERT_EQ(address.size(), 1u);
  EXPECT_EQ(labelOf(address[0].target), "Person:address");
  EXPECT_EQ(labelOf(person), "Person");
}

TEST_P(DocumentStoreTest, ReplacingArraysRemovesOwnedChildrenOnly) {
  Json id = store(parse(R"({"jobs":[{"title":"A"},{"_class":"Company","title":"B"}]})"));
  const VertexId parent = vertexOf(id);
  // These are the parent, the owned job "A" and the related Company document.
  EXPECT_EQ(vertexCount(), 3u);

  // An empty array drops the owned child; the related document and its
  // edge stay.
  Json empty = {{"op", "store"}, {"id", id}, {"entity", parse(R"({"jobs":[]})")}};
  ok(jsonText(empty));
  EXPECT_EQ(vertexCount(), 2u);
  auto left = edgesOf(parent, "array:jobs");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(labelOf(left[0].target), "Company");
  // The marker stays even though the update sent an empty array, as the Company edge still hangs
  // on it.
  EXPECT_EQ(stringProperty(parent, "jobs"), "array:jobs");

  // Scalars replace objects: owned children go, the property takes the array.
  Json objects = {{"op", "store"}, {"id", id}, {"entity", parse(R"({"jobs":[{"title":"C"}]})")}};
  ok(jsonText(objects));
  // The new job "C" joins the parent and the Company document that the empty array left in place.
  EXPECT_EQ(vertexCount(), 3u);
  Json scalars = {{"op", "store"}, {"id", id}, {"entity", parse(R"({"jobs":[1,"two",null,true,2.5]})")}};
  ok(jsonText(scalars));
  // Job "C" is removed with the switch to scalars, while the Company vertex is still there. The
  // read below must therefore take the array from the property and not show the related document.
  EXPECT_EQ(vertexCount(), 2u);
  EXPECT_EQ(stringProperty(parent, "jobs"), R"(primitive-array:[1,"two",null,true,2.5])");
  EXPECT_EQ(jsonText(retrieve(id)["jobs"]), R"([1,"two",null,true,2.5])");

  // Objects replace scalars: the marker overwrites the property.
  ok(jsonText(objects));
  EXPECT_EQ(stringProperty(parent, "jobs"), "array:jobs");
}

TEST_P(DocumentStoreTest, ReplacingAnObjectLinksTheNewChildAndRemovesTheOwnedOne) {
  Json id = store(parse(R"({"address":{"city":"Paris"}})"));
  const VertexId parent = vertexOf(id);
  Json command = {{"op", "store"}, {"id", id}, {"entity", parse(R"({"address":{"city":"Lyon"}})")}};
  ok(jsonText(command));
  // The parent and the new address remain. Without the removal of the old "Paris" vertex the count
  // would be 3.
  EXPECT_EQ(vertexCount(), 2u);
  ASSERT_EQ(edgesOf(parent, "object:address").size(), 1u);
  EXPECT_EQ(retrieve(id)["address"]["city"], "Lyon");

  // An object naming the linked child by its "_id" updates it in place.
  const VertexId child = edgesOf(parent, "object:address")[0].target;
  Json same = {{"op", "store"},
               {"id", id},
               {"entity", {{"address", {{"_id", std::to_string(child)}, {"zip", "69000"}}}}}};
  ok(jsonText(same));
  auto edges = edgesOf(parent, "object:address");
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].target, child);
  // "city" was not in the update, so finding it again proves that the linked child was merged and
  // not replaced.
  EXPECT_EQ(retrieve(id)["address"]["city"], "Lyon");
  EXPECT_EQ(retrieve(id)["address"]["zip"], "69000");
}

TEST_P(DocumentStoreTest, BadContentStoresNothing) {
  // A 3-byte character 85 times: a valid 255-byte name whose marker or
  // child label no longer fits.
  std::string longName;
  for (int i = 0; i < 85; ++i) longName += "\xE2\x82\xAC";
  // One more character makes 258 bytes, so the label is already over 255 before any child name is
  // added to it.
  std::string longLabel = longName + "\xE2\x82\xAC";

  struct Case {
    std::string label;
    Json entity;
    Error error;
  };
  // Several cases put a valid "a":1 ahead of the bad member, so a store that wrote as it went
  // would leave something behind. The integer -9223372036854775809 is one below the smallest
  // signed 64-bit value. With the long label, a nested object and an array of objects answer
  // different errors, so the last two rows are not interchangeable.
  const Case kCases[] = {
      {"Person", parse(R"({"a":1,"m":[1,{"b":2}]})"), Error::MixedArrayItems},
      {"Person", parse(R"({"a":1,"m":[{"b":2},3]})"), Error::MixedArrayItems},
      {"Person", parse(R"({"a":1,"m":[[1]]})"), Error::MixedArrayItems},
      {"Person", parse(R"({"a":1,"big":123456789012345678901234567890})"), Error::Overflow},
      {"Person", parse(R"({"child":{"big":-9223372036854775809}})"), Error::Overflow},
      {"Person", {{"a", 1}, {longName, {{"b", 2}}}}, Error::LabelTooLong},
      {"Person", {{"a", 1}, {longName, Json::array({{{"b", 2}}})}}, Error::LabelTooLong},
      {longLabel, {{"a", 1}, {"o", {{"b", 2}}}}, Error::LabelTooLong},
      {longLabel, {{"a", 1}, {"o", Json::array({{{"b", 2}}})}}, Error::NoSpaceLeft},
  };
  for (const auto& c : kCases) {
    Json command = {{"op", "store"}, {"label", c.label}, {"entity", c.entity}};
    EXPECT_EQ(error(jsonText(command)), c.error) << jsonText(c.entity);
    // Checked after each case, this also guarantees that the next one starts from an empty
    // database.
    EXPECT_EQ(vertexCount(), 0u);
    EXPECT_EQ(edgeCount(), 0u);
  }

  // A long name is fine where no label or marker is built from it; and a
  // too-large integer inside an array of scalars keeps its text.
  std::string longKey;
  // The key is 240 bytes long. Its value is an array of scalars, whose property text is built from
  // the items and not from the name.
  for (int i = 0; i < 80; ++i) longKey += "\xE2\x82\xAC";
  Json fine = {{"a", Json::array({1, 2})}, {longKey, Json::array({1})}};
  fine["n"] = parse("[12345678901234567890123]");
  Json id = store(fine);
  EXPECT_EQ(jsonText(retrieve(id)["n"]), "[12345678901234567890123]");
}

// Children nested `levels` deep. Array items with a "_class" keep their
// label short at every level (nested objects would lengthen it by ":n" each).
Json nestedDocument(std::size_t levels) {
  Json document = parse(R"({"_class":"Level","leaf":true})");
  // Each round moves the document so far into the "n" array of a new one, so `levels` counts the
  // levels below the root: 2 gives root, item, leaf, which is 3 vertices.
  for (std::size_t i = 0; i < levels; ++i) document = Json{{"_class", "Level"}, {"n", Json::array({std::move(document)})}};
  return document;
}

TEST_P(DocumentStoreTest, NestingIsCappedOnStore) {
  Json deepest = store(nestedDocument(kMaxDocumentDepth));
  // The root does not count towards the depth, so a document at the limit has one vertex more than
  // the limit.
  EXPECT_EQ(vertexCount(), kMaxDocumentDepth + 1);
  Json read = retrieve(deepest);
  const Json* level = &read;
  for (std::size_t i = 0; i < kMaxDocumentDepth; ++i) level = &(*level)["n"][0];
  EXPECT_EQ((*level)["leaf"], true);

  Json command = {{"op", "store"}, {"label", "Deep"}, {"entity", nestedDocument(kMaxDocumentDepth + 1)}};
  EXPECT_EQ(error(jsonText(command)), Error::NestingTooDeep);
  // The refused document had one level too many, and none of its upper levels were kept.
  EXPECT_EQ(vertexCount(), kMaxDocumentDepth + 1);

  // Nested objects lengthen the child label at each level, and fail by name
  // once it is longer than a label may be.
  Json objects = parse(R"({"leaf":true})");
  // Each wrap appends ":n" to the child label, so the tenth level would be "Deep" plus 20 bytes
  // and the hundredth "Deep" plus 200.
  for (int i = 0; i < 100; ++i) objects = Json{{"n", std::move(objects)}};
  command = {{"op", "store"}, {"label", "Deep"}, {"entity", objects}};
  EXPECT_EQ(error(jsonText(command)), Error::NameTooLong);
  EXPECT_EQ(vertexCount(), kMaxDocumentDepth + 1);
}

TEST_P(DocumentStoreTest, ATenThousandDeepDocumentAnswersAnErrorAndStoresNothing) {
  // The command is put together as text, so the test itself needs no JSON tree of that depth.
  std::string command = R"({"op":"store","label":"Deep","entity":)";
  for (int i = 0; i < 10000; ++i) command += R"({"n":)";
  command += "1";
  for (int i = 0; i < 10000; ++i) command += "}";
  command += "}";
  EXPECT_EQ(error(command), Error::NestingTooDeep);
  EXPECT_EQ(vertexCount(), 0u);
  std::string line = reply(command);
  // This error has no explanatory text of its own, so the message repeats the code.
  EXPECT_EQ(line, "{\"status\":\"error\",\"code\":\"NestingTooDeep\",\"message\":\"NestingTooDeep\"}\n");
}

TEST_P(DocumentStoreTest, ImplicitIndexesAreNeededOnAPopulatedDatabase) {
  // One vertex that did not come from a document store is enough to make the database count as
  // populated. On an empty one the store would register the "_id" and "_class" indexes itself.
  addPlainVertex("Plain");
  Json command = {{"op", "store"}, {"label", "Person"}, {"entity", parse(R"({"name":"Ada"})")}};
  EXPECT_EQ(error(jsonText(command)), Error::ImplicitIndexBackfillRequired);
  EXPECT_EQ(vertexCount(), 1u);
  EXPECT_FALSE(indexRegistered("_id"));
  EXPECT_EQ(reply(jsonText(command)),
            R"({"status":"error","code":"ImplicitIndexBackfillRequired","message":"ImplicitIndexBackfillRequired: )"
            R"(document key index is missing on a populated database. Stop the server and run ostreldb-admin )"
            "reindex-all or create-index before storing documents.\"}\n");

  // With the indexes in place the store goes through.
  for (const char* key : {"_id", "_class"}) {
    // Backfill has to be allowed because the plain vertex already exists.
    Json registration = {{"op", "register_index"}, {"property_key", key}, {"allow_backfill", true}};
    EXPECT_EQ(ok(jsonText(registration)), "Index registered");
  }
  store(parse(R"({"name":"Ada"})"));
  EXPECT_EQ(vertexCount(), 2u);
}

TEST_P(DocumentStoreTest, AFailedBatchStoresNoItem) {
  // The first two entities are valid and the third lacks the "email" member that the command names
  // as key. The count of 0 shows that the batch is stored as a whole or not at all.
  Json command = {{"op", "store_many"},
                  {"label", "Person"},
                  {"key", "email"},
                  {"entities", parse(R"([{"email":"a"},{"email":"b"},{"name":"no key"}])")}};
  EXPECT_EQ(error(jsonText(command)), Error::MissingKeyField);
  EXPECT_EQ(vertexCount(), 0u);
  // A key that is present but null is a different error from a missing one, and an array is
  // refused in the same way as null.
  command["entities"] = parse(R"([{"email":"a"},{"email":null}])");
  EXPECT_EQ(error(jsonText(command)), Error::UnsupportedKeyValueType);
  command["entities"] = parse(R"([{"email":"a"},{"email":[1]}])");
  EXPECT_EQ(error(jsonText(command)), Error::UnsupportedKeyValueType);
  EXPECT_EQ(vertexCount(), 0u);
}

TEST_P(DocumentStoreTest, StandbyAndPolicyRefuseWrites) {
  // A standby registry opens its databases read-only.
  RegistrySettings settings = registry_->settings();
  // The standby gets a root path of its own, apart from the databases of the fixture's registry.
  settings.rootPath = dir_ / "standby";
  settings.standby = true;
  auto standby = Registry::init(settings);
  auto service = standby->openService("docs");
  // Opening the database works on a standby; it is the two writes below that are refused.
  ASSERT_TRUE(service);
  EXPECT_EQ(storeDocument(**service, true, "Person", parse(R"({"a":1})")).error(), Error::StandbyReadOnly);
  EXPECT_EQ(storeDocuments(**service, std::nullopt, std::nullopt, parse(R"([{"a":1}])")).error(),
            Error::StandbyReadOnly);
}

// The TEST_P bodies run only through this instantiation, once for each entry of kDocumentLayouts.
INSTANTIATE_TEST_SUITE_P(Layouts, DocumentStoreTest, ::testing::ValuesIn(test::kDocumentLayouts), test::layoutName);

}  // namespace
}  // namespace ostrel

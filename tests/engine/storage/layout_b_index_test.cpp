// Layout B's property indexes: registration, lookups through the index, the
// key lookup, and the bulk build with its run files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_index_build.h"
#include "engine/storage/registry.h"
#include "tests/engine/storage/layout_b_fixture.h"

namespace ostrel::test {
namespace {

// PredicateKind codes.
enum Kind : std::uint8_t {
  // The numbering runs on from eq = 0, so between is 10, startingWith is 11 and notOp is 19. The
  // tests hand these to the store as raw bytes, so inserting or reordering a name would silently
  // change the predicate each case asks for.
  eq = 0, neq, gt, gte, lt, lte, within, without, inside, outside, between, startingWith, endingWith,
  containing, notStartingWith, notEndingWith, notContaining, andOp, orOp, notOp,
};

// A double holds every integer up to 2^53 exactly, but 2^53 + 1 rounds back to 2^53. The two
// integers therefore share one double and can be told apart only by their exact integer values.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

PropertyValue str(std::string_view text) { return PropertyValue::string(text); }

class LayoutBIndexTest : public LayoutBTest {
 protected:
  // Stores the value under the key "v" and records the vertex's name for later checks. The name
  // lives in the fixture, not in the transaction, so it stays even when the transaction is not
  // committed.
  VertexId add(Transaction& txn, const std::string& name, const PropertyValue& value,
               std::string_view label = "Person") {
    VertexId v = must(store().addVertex(txn, label));
    must(store().setProperty(txn, v, "v", value));
    names_[v] = name;
    return v;
  }

  // The names of the vertices a lookup returns, or the lookup's error.
  Result<std::set<std::string>> lookup(Transaction& txn, std::uint8_t kind, const PropertyValue& value,
                                       const PropertyValue* upper = nullptr, std::string_view key = "v") {
    // A null upper is passed on as it is, so a range predicate can be tried without its second
    // bound.
    auto found = store().findVerticesByIndex(txn, key, kind, value, upper, nullptr);
    if (!found) return fail(found.error());
    std::set<std::string> names;
    // An id that add() did not record shows up as "?" and its number, so an unexpected vertex
    // makes the comparison fail visibly. The count comes first because names_[v] alone would
    // insert an empty name. The set hides order and duplicates, which is why the ordering test
    // drains the result itself.
    for (VertexId v : drain(*found)) names.insert(names_.count(v) ? names_[v] : "?" + std::to_string(v));
    return names;
  }

  std::map<VertexId, std::string> names_;
};

// --- Lookups -----------------------------------------------------------------------

class LayoutBIndexLookupTest : public LayoutBIndexTest {
 protected:
  // Commits one fixed set of vertices that the lookup tests share. Person, City and Town are first
  // used in that order, which gives them label ids 1, 2 and 3. Equal or neighbouring values are
  // spread over labels, so a range lookup has to collect matches from several labels.
  void SetUp() override {
    LayoutBIndexTest::SetUp();
    auto txn = write();
    // Registering before any value exists means the index rows come from setProperty's upkeep, one
    // by one, and not from a bulk build.
    must(store().registerIndex(txn, "vertex", "", "v"));
    add(txn, "int5", PropertyValue::integer(5));
    add(txn, "long5", PropertyValue::longValue(5), "City");
    add(txn, "double5", PropertyValue::doubleValue(5.0));
    add(txn, "negzero", PropertyValue::doubleValue(-0.0), "City");
    add(txn, "int3", PropertyValue::integer(3));
    add(txn, "int7", PropertyValue::integer(7), "Town");
    add(txn, "big0", PropertyValue::integer(kTwo53));
    add(txn, "big1", PropertyValue::integer(kTwo53 + 1), "City");  // same double as big0
    add(txn, "ab", str("ab"));
    add(txn, "abc", str("abc"), "City");
    add(txn, "b", str("b"));
    // It has the same text as "ab" but another value type. The equality cases expect each of the
    // two to be found without the other.
    add(txn, "symab", PropertyValue::symbolic("ab"));
    add(txn, "x600", str(std::string(600, 'x')));
    // Agrees with x600 in its first 500 bytes and differs only after them, so an index key that
    // kept just a prefix of that length could not separate the two.
    add(txn, "y600", str(std::string(500, 'x') + std::string(100, 'y')), "Town");
    add(txn, "true", PropertyValue::boolean(true));
    add(txn, "null", PropertyValue::null());
    // NaN equals nothing, itself included, so this vertex must stay out of the equality and
    // numeric range results although it holds a value for the key.
    add(txn, "nan", PropertyValue::doubleValue(std::nan("")));
    must(store().addVertex(txn, "Empty"));  // a label without rows for the key
    must(txn.commit());
  }
};

// Runs a table of lookups against the shared data, each with the complete set of names it must
// return, so both a missing and an extra vertex fail.
TEST_F(LayoutBIndexLookupTest, EachPredicateFindsExactlyItsValues) {
  using Names = std::set<std::string>;
  const std::string x500(500, 'x'), x550(550, 'x'), x600(600, 'x');
  const std::string y600 = x500 + std::string(100, 'y');
  struct Case {
    const char* what;
    std::uint8_t kind;
    PropertyValue value;
    std::optional<PropertyValue> upper;
    Names expected;
  };
  // Integer, long and double 5 count as one value, whichever of the three types the query uses.
  const Names fives = {"int5", "long5", "double5"};
  // Ranges stay within the kind of value asked for: gt 5 returns no strings, and gt "ab" no
  // numbers. The cases near 2^53 need exact comparison. Inside 2^53 - 1 and 2^53 + 1 must return
  // big0, although the upper bound rounds to the same double as big0, so comparing doubles alone
  // would exclude it.
  const std::vector<Case> cases = {
      {"eq integer 5", eq, PropertyValue::integer(5), {}, fives},
      {"eq long 5", eq, PropertyValue::longValue(5), {}, fives},
      {"eq double 5.0", eq, PropertyValue::doubleValue(5.0), {}, fives},
      {"high bits of the kind are ignored", eq | 0x20, PropertyValue::integer(5), {}, fives},
      {"eq +0.0 finds -0.0", eq, PropertyValue::doubleValue(0.0), {}, {"negzero"}},
      {"eq -0.0", eq, PropertyValue::doubleValue(-0.0), {}, {"negzero"}},
      {"gt 5", gt, PropertyValue::integer(5), {}, {"int7", "big0", "big1"}},
      {"gte 5", gte, PropertyValue::integer(5), {}, {"int5", "long5", "double5", "int7", "big0", "big1"}},
      {"lt 5", lt, PropertyValue::integer(5), {}, {"negzero", "int3"}},
      {"lte 5", lte, PropertyValue::doubleValue(5.0), {}, {"negzero", "int3", "int5", "long5", "double5"}},
      {"inside excludes both bounds", inside, PropertyValue::integer(3), PropertyValue::integer(7), fives},
      {"between includes the lower bound only", between, PropertyValue::integer(3), PropertyValue::integer(7),
       {"int3", "int5", "long5", "double5"}},
      {"between up to 5", between, PropertyValue::integer(3), PropertyValue::doubleValue(5.0), {"int3"}},
      {"inside without an upper bound", inside, PropertyValue::integer(3), {}, {}},
      {"between without an upper bound", between, PropertyValue::integer(3), {}, {}},
      {"eq above 2^53", eq, PropertyValue::integer(kTwo53 + 1), {}, {"big1"}},
      {"eq 2^53", eq, PropertyValue::integer(kTwo53), {}, {"big0"}},
      {"gt the smaller of two shared forms", gt, PropertyValue::integer(kTwo53), {}, {"big1"}},
      {"lt the larger of two shared forms", lt, PropertyValue::integer(kTwo53 + 1), {},
       {"negzero", "int3", "int5", "long5", "double5", "int7", "big0"}},
      {"inside two shared forms", inside, PropertyValue::integer(kTwo53 - 1), PropertyValue::integer(kTwo53 + 1),
       {"big0"}},
      {"startingWith ab", startingWith, str("ab"), {}, {"ab", "abc"}},
      {"startingWith the empty string", startingWith, str(""), {}, {"ab", "abc", "b", "x600", "y600"}},
      {"startingWith a number", startingWith, PropertyValue::integer(5), {}, {}},
      {"eq ab", eq, str("ab"), {}, {"ab"}},
      {"gt ab", gt, str("ab"), {}, {"abc", "b", "x600", "y600"}},
      {"lt b", lt, str("b"), {}, {"ab", "abc"}},
      {"eq a 600-byte string", eq, str(x600), {}, {"x600"}},
      {"eq another 600-byte string, same first 500", eq, str(y600), {}, {"y600"}},
      {"eq the shared 500 bytes alone", eq, str(x500), {}, {}},
      {"gt a 600-byte string", gt, str(x600), {}, {"y600"}},
      {"lt a 600-byte string", lt, str(y600), {}, {"ab", "abc", "b", "x600"}},
      {"gte a 600-byte string", gte, str(x600), {}, {"x600", "y600"}},
      {"between two 600-byte strings", between, str(x600), str(y600), {"x600"}},
      {"startingWith 550 bytes", startingWith, str(x550), {}, {"x600"}},
      {"startingWith the shared 500 bytes", startingWith, str(x500), {}, {"x600", "y600"}},
      {"eq true", eq, PropertyValue::boolean(true), {}, {"true"}},
      {"eq null", eq, PropertyValue::null(), {}, {"null"}},
      {"eq NaN", eq, PropertyValue::doubleValue(std::nan("")), {}, {}},
      {"eq symbolic", eq, PropertyValue::symbolic("ab"), {}, {"symab"}},
      {"eq a value nobody holds", eq, str("zzz"), {}, {}},
  };
  auto txn = read();
  for (const Case& c : cases) {
    // The pointer refers to the bound stored in the case itself, which outlives the call; a case
    // without a bound passes null.
    auto found = lookup(txn, c.kind, c.value, c.upper ? &*c.upper : nullptr);
    // An error ends the test, because there is no set to read after it. A wrong set is only
    // recorded, so the remaining cases still run.
    ASSERT_TRUE(found) << c.what << ": " << errorName(found.error());
    EXPECT_EQ(*found, c.expected) << c.what;
  }
}

// A refusal is an error and not an empty result, so a caller can tell "cannot be answered here"
// from "nothing matches". The operand 5 is present in the index, so the refusal has to come from
// the kind. Codes 20 and 31 lie past notOp, yet fit in the low five bits, so masking does not turn
// them into a valid kind.
TEST_F(LayoutBIndexLookupTest, PredicatesTheWalkCannotServeAreRefused) {
  auto txn = read();
  for (std::uint8_t kind : std::initializer_list<std::uint8_t>{neq, within, without, outside, endingWith, containing, notStartingWith, notEndingWith,
                            notContaining, andOp, orOp, notOp, std::uint8_t{20}, std::uint8_t{31}}) {
    EXPECT_EQ(errorOf(lookup(txn, kind, PropertyValue::integer(5))), Error::PropertyNotIndexed) << int(kind);
  }
}

// Collects into a vector because the set that lookup() returns would re-sort the names.
TEST_F(LayoutBIndexLookupTest, ResultsComeInLabelThenValueOrder) {
  auto txn = read();
  const PropertyValue three = PropertyValue::integer(3);
  auto found = must(store().findVerticesByIndex(txn, "v", gte, three, nullptr, nullptr));
  std::vector<std::string> order;
  // Within Person, int5 and double5 tie at 5 and come out in the order they were added. Later,
  // long5 follows big0 although 5 is smaller than 2^53, because the label outranks the value.
  for (VertexId v : drain(found)) order.push_back(names_[v]);
  // Person (label 1), then City (2), then Town (3); by value within a label.
  EXPECT_EQ(order, (std::vector<std::string>{"int3", "int5", "double5", "big0", "long5", "big1", "int7"}));
}

// An index row is a candidate and not yet an answer: the lookup must compare it with the vertex's
// stored property before returning it.
TEST_F(LayoutBIndexLookupTest, StaleIndexRowsAreNeverAnswered) {
  VertexId int5 = 0;
  // The fixture maps ids to names, so finding an id by its name takes a scan.
  for (const auto& [v, name] : names_) if (name == "int5") int5 = v;
  auto txn = write();
  auto keyId = *must(store().findDictionaryId(txn, LayoutBTable::vertexKeys, "v"));
  // A row of a vertex that does not exist, and a property changed behind the
  // index's back (its old row stays, no row for the new value).
  std::array<char, kMaxIndexKeyBytes> row;
  // Builds the key that a Person vertex with counter 999 and value 5 would have.
  std::size_t n = buildIndexKey(1, keyId, PropertyValue::integer(5), 999, row);
  must(store().capturedPut(txn, LayoutBTable::vertexIndex, {row.data(), n}, {}));
  std::array<char, 9> six;
  std::size_t sixSize = must(encodeStoredValue(PropertyValue::integer(6), six));
  // Writing the property row directly skips index upkeep: int5 now stores 6 while its index row
  // still says 5.
  must(store().capturedPut(txn, LayoutBTable::vertexProperties, PropertyRowKey(int5, keyId).view(),
                           {six.data(), sixSize}));
  // Of the four candidate rows for 5, the one for 999 has no vertex and the one for int5 no longer
  // matches its stored value, which leaves two.
  EXPECT_EQ(must(lookup(txn, eq, PropertyValue::integer(5))), (std::set<std::string>{"long5", "double5"}));
  // The lookup starts from index rows and does not fall back to scanning properties, so the
  // changed value is not found without a row of its own.
  EXPECT_EQ(must(lookup(txn, eq, PropertyValue::integer(6))), std::set<std::string>{});
}

// Separates two ways of having no rows: a registered key without values gives an empty result,
// while a key that is not registered for vertices gives an error.
TEST_F(LayoutBIndexTest, RegisteredButNeverWrittenIsEmptyAndUnregisteredIsRefused) {
  auto txn = write();
  must(store().registerIndex(txn, "vertex", "", "age"));
  EXPECT_EQ(must(lookup(txn, eq, PropertyValue::integer(1), nullptr, "age")), std::set<std::string>{});
  EXPECT_EQ(errorOf(lookup(txn, eq, PropertyValue::integer(1), nullptr, "height")), Error::PropertyNotIndexed);
  // An edge index serves no vertex lookup.
  must(store().registerIndex(txn, "edge", "", "since"));
  EXPECT_EQ(errorOf(lookup(txn, eq, PropertyValue::integer(1), nullptr, "since")), Error::PropertyNotIndexed);
}

// The same cases run first without an index and then with one, so both paths have to agree, even
// on which vertex wins when several match.
TEST_F(LayoutBIndexTest, FindVertexByKeyGivesOneAnswerWithAndWithoutAnIndex) {
  {
    auto txn = write();
    add(txn, "ada", str("Ada"));
    add(txn, "five", PropertyValue::integer(5), "City");
    // Added after "five" but under the label with the lower id. A scan that returned the oldest
    // match would answer "five", while index order puts this one first.
    add(txn, "five again", PropertyValue::doubleValue(5.0));
    add(txn, "big", PropertyValue::integer(kTwo53 + 1));
    must(txn.commit());
  }
  struct Case {
    PropertyValue value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {str("Ada"), "ada"},
      {str("ada"), std::nullopt},
      {PropertyValue::longValue(5), "five again"},  // Person (label 1) sorts before City
      {PropertyValue::doubleValue(5.0), "five again"},
      {PropertyValue::integer(6), std::nullopt},
      {PropertyValue::integer(kTwo53 + 1), "big"},
      {PropertyValue::doubleValue(static_cast<double>(kTwo53)), std::nullopt},  // 2^53 + 1 rounds to it
  };
  // Holds the expectations for both passes; the argument names the path under test in failure
  // messages.
  auto check = [&](const char* how) {
    auto txn = read();
    for (const Case& c : cases) {
      auto found = must(store().findVertexByKey(txn, "v", c.value));
      std::optional<std::string> name;
      // An empty result leaves the name unset, so "no match" compares equal to nullopt in the
      // table.
      if (found) name = names_[*found];
      EXPECT_EQ(name, c.expected) << how;
    }
    // A key that no vertex uses is a plain miss: must() would reject an error here.
    EXPECT_EQ(must(store().findVertexByKey(txn, "unknown", str("Ada"))), std::nullopt) << how;
  };
  check("full scan");
  {
    auto txn = write();
    // The data is already committed, so these index rows come from the bulk build over existing
    // properties.
    must(store().registerIndex(txn, "vertex", "", "v"));
    must(txn.commit());
  }
  check("index");
}

// --- Registration -----------------------------------------------------------------

TEST_F(LayoutBIndexTest, RegistrationWritesBothCatalogKeysAndBuildsOnce) {
  auto txn = write();
  add(txn, "ada", str("Ada"));
  must(store().registerIndex(txn, "vertex", "Person", "v"));
  std::vector<std::string> catalog = tableKeys(store(), txn, LayoutBTable::catalog);
  EXPECT_TRUE(std::count(catalog.begin(), catalog.end(), "idx:vertex:Person:v"));
  EXPECT_TRUE(std::count(catalog.begin(), catalog.end(), "idx:vertex::v"));
  // City was not named in any registration, yet it counts as registered once the key has its entry
  // without a label.
  EXPECT_TRUE(must(store().isIndexRegistered(txn, "vertex", "City", "v")));
  // Asserted, because the later count of two means one real row plus the marker only if the table
  // starts with exactly one.
  ASSERT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex).size(), 1u);

  // Registering the key again, for any label, builds nothing: a row only a
  // rebuild would remove survives.
  must(store().capturedPut(txn, LayoutBTable::vertexIndex, "marker row", {}));
  must(store().registerIndex(txn, "vertex", "Person", "v"));
  must(store().registerIndex(txn, "vertex", "City", "v"));
  must(store().registerIndex(txn, "vertex", "", "v"));
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex).size(), 2u);
  catalog = tableKeys(store(), txn, LayoutBTable::catalog);
  // Skipping the build does not skip the catalog: the new label still gets its own entry.
  EXPECT_TRUE(std::count(catalog.begin(), catalog.end(), "idx:vertex:City:v"));
}

// Walks the refusals for element type, name length and encoding, then checks the longest key that
// is accepted.
TEST_F(LayoutBIndexTest, RegistrationChecksTypeNamesAndKeyLength) {
  auto txn = write();
  struct Case {
    std::string type, label, key;
    Error error;
  };
  // Type names are case-sensitive. "\xC3" opens a two-byte sequence that does not follow, and
  // "\xFF" cannot occur in UTF-8. In the last case both names are within the limit, but the
  // catalog key is "idx:edge:" (9 bytes) + 120 + ":" + 128 = 258 bytes, which is over 256.
  const Case kCases[] = {
      {"node", "", "v", Error::InvalidElementType},
      {"Vertex", "", "v", Error::InvalidElementType},
      {"vertex", "", std::string(501, 'k'), Error::NameTooLong},
      {"vertex", "", std::string(129, 'k'), Error::NameTooLong},           // 129 characters, 129 bytes
      {"vertex", "", "\xC3", Error::InvalidUtf8Name},
      {"vertex", std::string(129, 'l'), "v", Error::NameTooLong},
      {"vertex", "\xFF", "v", Error::InvalidUtf8Name},
      {"edge", std::string(120, 'l'), std::string(128, 'k'), Error::NoSpaceLeft},  // catalog key past 256 bytes
  };
  for (const Case& c : kCases) {
    // Only the key's size is printed, since the keys are very long or not valid text.
    EXPECT_EQ(errorOf(store().registerIndex(txn, c.type, c.label, c.key)), c.error) << c.type << "/" << c.key.size();
  }
  // 129 two-byte characters: under 500 bytes, still too long.
  std::string twoByte;
  // Comes to 258 bytes but 129 characters, so the limit of 128 must count characters.
  for (int i = 0; i < 129; ++i) twoByte += "\xC3\xA9";
  EXPECT_EQ(errorOf(store().registerIndex(txn, "vertex", "", twoByte)), Error::NameTooLong);
  // The limit is inclusive, and the transaction is still usable after the refusals above.
  must(store().registerIndex(txn, "vertex", "", std::string(128, 'k')));
}

// The built rows can be derived from the properties, so the log needs only the two catalog
// entries; whoever replays them runs the build again.
TEST_F(LayoutBIndexTest, TheLogCarriesTheRegistrationButNotTheBuiltRows) {
  RecordingWal wal;
  store().attachWal(&wal);
  auto txn = write();
  add(txn, "ada", str("Ada"));
  // Marks where the registration's entries begin, so those for adding the vertex are not counted.
  std::size_t mark = store().captureBuffer().size();
  must(store().registerIndex(txn, "vertex", "Person", "v"));
  std::string_view registration = store().captureBuffer().substr(mark);
  EXPECT_EQ(countEntries(registration, 1, LayoutBTable::catalog), 2);
  EXPECT_EQ(countEntries(registration, 1, LayoutBTable::vertexIndex), 0);
  // Shows that the build did write its row, so the zero above means "not logged" and not "not
  // built".
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex).size(), 1u);
  must(txn.commit());
  // The recorder is a local of this test, so the store must let go of its pointer before the test
  // returns.
  store().attachWal(nullptr);
}


// --- The bulk build ------------------------------------------------------------------

// The same graph, written the same way into any store: three labels, values
// of every kind (long strings included), overwritten values, dropped
// vertices, and edges with an indexed key.
void populate(LayoutBStore& store, Transaction& txn) {
  const char* labels[] = {"Person", "City", "Town"};
  std::vector<VertexId> vertices;
  for (int i = 0; i < 60; ++i) {
    VertexId v = must(store.addVertex(txn, labels[i % 3]));
    PropertyValue value;
    // The values repeat on purpose. Case 0 yields only 0 or 5, and case 1 has seven possible
    // strings, so many index rows differ in label or id alone. Case 3 strings share 520 bytes and
    // differ in the number at their end. In the default case, i = 9 gives true and i = 4 gives
    // null.
    switch (i % 5) {
      case 0: value = PropertyValue::integer(i % 10); break;
      case 1: value = PropertyValue::string("s" + std::to_string(i % 7)); break;
      case 2: value = PropertyValue::doubleValue(i * 0.5); break;
      case 3: value = PropertyValue::string(std::string(520, 'p') + std::to_string(i)); break;
      default: value = i % 2 ? PropertyValue::boolean(true) : PropertyValue::null(); break;
    }
    must(store.setProperty(txn, v, "v", value));
    // A second key without an index gives the build property rows that it must read and leave out.
    must(store.setProperty(txn, v, "other", PropertyValue::integer(i)));
    // Replaces the value just written: vertex 0 goes from 0 to 100. Row-by-row upkeep has to
    // remove the old index row, or the two stores would differ.
    if (i % 4 == 0) must(store.setProperty(txn, v, "v", PropertyValue::integer(100 - i)));
    vertices.push_back(v);
  }
  for (int i = 1; i < 60; ++i) {
    PropertyValue w = PropertyValue::integer(i % 6);
    // The entry points at w, so w must live until addEdge has returned.
    PropertyEntry entries[] = {{"w", &w}};
    must(store.addEdge(txn, vertices[i - 1], vertices[i], i % 2 ? "knows" : "likes", entries));
  }
  // Drops 7 of the 60 vertices, starting with 0, 9 and 18, after everything is written, so upkeep
  // also has to delete index rows.
  for (int i = 0; i < 60; i += 9) must(store.dropVertex(txn, vertices[i]));
}

std::unique_ptr<LayoutBStore> openStore(const std::string& path) {
  return must(LayoutBStore::open(path, 64ull << 20, false));
}

// One store registers its indexes first and maintains them with each write. The other writes first
// and builds afterwards. Both must end with identical index keys.
TEST_F(LayoutBIndexTest, BulkBuildOverManyRunsEqualsRowByRowUpkeep) {
  auto upkept = openStore(dir_ / "upkept");
  {
    auto txn = must(upkept->beginWriteTxn());
    must(upkept->registerIndex(txn, "vertex", "", "v"));
    must(upkept->registerIndex(txn, "edge", "", "w"));
    populate(*upkept, txn);
    must(txn.commit());
  }
  // More than 20 rows against a limit of 7 forces the build to sort through several run files and
  // merge them.
  store().indexRunLimit = 7;
  {
    auto txn = write();
    populate(store(), txn);
    // The labels differ from those in the first store on purpose: a registration for one label
    // must build the same rows as one without a label.
    must(store().registerIndex(txn, "vertex", "Person", "v"));
    must(store().registerIndex(txn, "edge", "knows", "w"));
    must(txn.commit());
  }
  EXPECT_FALSE(pathExists(indexRunsDirectory(store().path(), ElementKind::vertex)));
  EXPECT_FALSE(pathExists(indexRunsDirectory(store().path(), ElementKind::edge)));
  auto built = read();
  auto expected = must(upkept->beginReadTxn());
  for (LayoutBTable table : {LayoutBTable::vertexIndex, LayoutBTable::edgeIndex}) {
    auto rows = tableKeys(store(), built, table);
    // Guards the comparison below, which two empty tables would also pass.
    EXPECT_GT(rows.size(), 20u);
    EXPECT_EQ(rows, tableKeys(*upkept, expected, table)) << layoutBTableName(table);
  }
}

// Five rows fit the limit of 5 and create no file. Six give runs of 5 and 1, and eleven give 5, 5
// and 1: once a build has spilled, the remainder becomes a run file too.
TEST_F(LayoutBIndexTest, RunsSpillOnlyPastTheLimit) {
  struct Case {
    int rows;
    std::uint64_t runFiles;
  };
  for (Case c : {Case{5, 0}, Case{6, 2}, Case{11, 3}}) {
    SCOPED_TRACE(c.rows);
    open();
    // Set again for each case, since open() has just replaced the state that the previous case
    // used.
    store().indexRunLimit = 5;
    auto txn = write();
    for (int i = 0; i < c.rows; ++i) {
      VertexId v = must(store().addVertex(txn, "Person"));
      // With five rows the values run 5, 4, 3, 2, 1 while the ids rise, so scan order is the
      // reverse of index order and a build that did not sort would be noticed.
      must(store().setProperty(txn, v, "v", PropertyValue::integer(c.rows - i)));  // out of id order
    }
    // Writes the catalog entry by hand: registerIndex would run the build itself, and its
    // statistics could not be read here.
    must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::v", "\x01"));
    IndexBuildStats stats;
    EXPECT_EQ(must(createIndex(store(), txn.handle(), ElementKind::vertex, &stats)), std::uint64_t(c.rows));
    EXPECT_EQ(stats.runFiles, c.runFiles);
    EXPECT_EQ(stats.queued, std::uint64_t(c.rows));
    EXPECT_EQ(stats.written, std::uint64_t(c.rows));
    EXPECT_EQ(stats.scanned, std::uint64_t(c.rows));
    // Bytes are reported exactly when files were written.
    EXPECT_EQ(stats.runFileBytes == 0, c.runFiles == 0);
    auto rows = tableKeys(store(), txn, LayoutBTable::vertexIndex);
    EXPECT_EQ(rows.size(), std::size_t(c.rows));
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    EXPECT_FALSE(pathExists(indexRunsDirectory(store().path(), ElementKind::vertex)));
  }
}

// Leaves three property rows of which one is fit for the index, and compares the whole table with
// that one expected key.
TEST_F(LayoutBIndexTest, TheBuildIndexesLiveElementsWithValuesOnly) {
  auto txn = write();
  VertexId kept = must(store().addVertex(txn, "Person"));
  VertexId gone = must(store().addVertex(txn, "City"));
  VertexId empty = must(store().addVertex(txn, "Person"));
  must(store().setProperty(txn, kept, "v", PropertyValue::integer(1)));
  must(store().setProperty(txn, gone, "v", PropertyValue::integer(2)));
  must(store().setProperty(txn, empty, "v", PropertyValue::integer(3)));
  auto keyId = *must(store().findDictionaryId(txn, LayoutBTable::vertexKeys, "v"));
  // The element row vanishes but its property stays; a property row is empty.
  must(store().capturedDelete(txn, LayoutBTable::vertices, IdKey(gone).view()));
  must(store().capturedPut(txn, LayoutBTable::vertexProperties, PropertyRowKey(empty, keyId).view(), {}));
  // A label-specific registration still indexes every label.
  must(store().registerIndex(txn, "vertex", "City", "v"));
  std::array<char, kMaxIndexKeyBytes> row;
  // The key holds the vertex's counter, taken from the id by counterOf, and not the id itself.
  // Label 1 is Person, although the registration below names City.
  std::size_t n = buildIndexKey(1, keyId, PropertyValue::integer(1), counterOf(kept), row);
  // The explicit length matters because a binary key may contain zero bytes.
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex), std::vector<std::string>{std::string(row.data(), n)});
}

TEST_F(LayoutBIndexTest, ASecondIndexRebuildsTheRowsOfTheFirst) {
  auto txn = write();
  VertexId v = must(store().addVertex(txn, "Person"));
  must(store().setProperty(txn, v, "a", PropertyValue::integer(1)));
  must(store().setProperty(txn, v, "b", PropertyValue::integer(2)));
  must(store().registerIndex(txn, "vertex", "", "a"));
  // Removes the row for "a" behind the store's back. It can return only if registering "b"
  // rebuilds the rows of every vertex index; a build limited to "b" would leave one row instead of
  // two.
  must(store().capturedDelete(txn, LayoutBTable::vertexIndex, tableKeys(store(), txn, LayoutBTable::vertexIndex)[0]));
  must(store().registerIndex(txn, "vertex", "", "b"));
  EXPECT_EQ(tableKeys(store(), txn, LayoutBTable::vertexIndex).size(), 2u);
}

// With nothing to index, a build still clears old rows, reports 0 and succeeds.
TEST_F(LayoutBIndexTest, AKindWithoutIndexesIsEmptiedWithoutTouchingTheDisk) {
  auto txn = write();
  must(store().capturedPut(txn, LayoutBTable::vertexIndex, "leftover", {}));
  // A link where the runs directory would go shows the build never goes there.
  std::string runs = indexRunsDirectory(store().path(), ElementKind::vertex);
  // The link's target does not exist, so any use of the runs path would either fail the build or
  // create "nowhere", which the end of the test rules out.
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), runs.c_str()), 0);
  EXPECT_EQ(must(createIndex(store(), txn.handle(), ElementKind::vertex)), 0u);
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::vertexIndex).empty());
  // Registered keys that were never written as properties: the same.
  must(store().capturedPut(txn, LayoutBTable::vertexIndex, "leftover", {}));
  // Here the catalog names an index, but the property key has not been written yet, so there is
  // nothing to look for.
  must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::never", "\x01"));
  EXPECT_EQ(must(createIndex(store(), txn.handle(), ElementKind::vertex)), 0u);
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::vertexIndex).empty());
  // A build that fits in memory needs no runs directory either.
  VertexId v = must(store().addVertex(txn, "Person"));
  must(store().setProperty(txn, v, "never", PropertyValue::integer(1)));
  EXPECT_EQ(must(createIndex(store(), txn.handle(), ElementKind::vertex)), 1u);
  EXPECT_FALSE(pathExists(dir_ / "nowhere"));
}

// Checks two failures of a spilling build: bad data halfway through, and a runs path that is
// already taken.
TEST_F(LayoutBIndexTest, AFailedBuildLeavesNoRunFilesBehind) {
  // With seven rows, two per run, spilling starts long before the last row is read.
  store().indexRunLimit = 2;
  std::string runs = indexRunsDirectory(store().path(), ElementKind::vertex);
  {
    auto txn = write();
    VertexId last = 0;
    for (int i = 0; i < 7; ++i) {
      last = must(store().addVertex(txn, "Person"));
      must(store().setProperty(txn, last, "v", PropertyValue::integer(i)));
    }
    // The last row holds a type byte no writer produces: the build fails
    // after it has spilled runs.
    auto keyId = *must(store().findDictionaryId(txn, LayoutBTable::vertexKeys, "v"));
    // The last vertex has the highest id, so its property row sorts last and the earlier rows have
    // already gone into runs.
    must(store().capturedPut(txn, LayoutBTable::vertexProperties, PropertyRowKey(last, keyId).view(), "\x09"));
    EXPECT_EQ(errorOf(store().registerIndex(txn, "vertex", "", "v")), Error::MalformedValue);
  }
  EXPECT_FALSE(pathExists(runs));

  // A link placed where the runs directory goes is neither followed nor
  // replaced: the build that needs it fails and the link's target is intact.
  std::string elsewhere = dir_ / "elsewhere";
  must(makeDirectories(elsewhere));
  ASSERT_EQ(::symlink(elsewhere.c_str(), runs.c_str()), 0);
  auto txn = write();
  for (int i = 0; i < 7; ++i) {
    VertexId v = must(store().addVertex(txn, "Person"));
    must(store().setProperty(txn, v, "v", PropertyValue::integer(i)));
  }
  // The limit of 2 still applies, so these seven rows need the runs directory and the build cannot
  // avoid the link.
  EXPECT_EQ(errorOf(store().registerIndex(txn, "vertex", "", "v")), Error::PathAlreadyExists);
  EXPECT_TRUE(must(listDirectory(elsewhere)).empty());
  struct stat st{};
  // lstat describes the link itself, whereas stat would follow it and report the directory behind
  // it.
  ASSERT_EQ(::lstat(runs.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(LayoutBIndexTest, ProgressIsLoggedOnlyWhenAsked) {
  std::vector<std::string> lines;
  // The sink writes into a local vector, so it is reset to null before the test ends.
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  auto txn = write();
  add(txn, "ada", str("Ada"));
  must(store().registerIndex(txn, "vertex", "", "v"));
  EXPECT_TRUE(lines.empty());
  store().indexBuildProgress = true;
  // No vertex has "name", but the build covers every vertex index, so the log still counts the one
  // row for "v".
  must(store().registerIndex(txn, "vertex", "", "name"));
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info (lmdb_b): create-index: sorting 1 index rows after 1 property rows");
  EXPECT_EQ(lines[1], "info (lmdb_b): create-index: vertex complete, scanned 1, wrote 1, elapsed 0s");
}

// Logs three commits: data, registrations, then new values for the indexed key. Replaying them in
// order must yield the same index keys as in the original store.
TEST_F(LayoutBIndexTest, LogReplayOfARegistrationRebuildsTheIndex) {
  RecordingWal wal;
  store().attachWal(&wal);
  {
    auto txn = write();
    populate(store(), txn);
    must(txn.commit());
  }
  store().indexRunLimit = 5;
  {
    auto txn = write();
    must(store().registerIndex(txn, "vertex", "", "v"));
    must(store().registerIndex(txn, "edge", "", "w"));
    must(txn.commit());
  }
  {
    auto txn = write();
    std::vector<VertexId> all;
    {
      auto vertices = must(store().allVertices(txn, nullptr));
      all = drain(vertices);
    }
    // These index changes come after the build. They fit the replayed store only if it has rebuilt
    // its index by the time it reaches this record.
    for (VertexId v : all) must(store().setProperty(txn, v, "v", PropertyValue::integer(7)));
    must(txn.commit());
  }
  store().attachWal(nullptr);

  auto replayed = openStore(dir_ / "replayed");
  replayed->indexRunLimit = 5;
  // Commit order matters: the registration must find the properties of the first record, and the
  // last record must find the built index.
  for (const auto& record : wal.records) {
    must(replayed->applyWalRecord(WalRecordView{record.transactionId, record.entries, record.count}));
  }
  auto original = read();
  auto copy = must(replayed->beginReadTxn());
  for (LayoutBTable table : {LayoutBTable::vertexIndex, LayoutBTable::edgeIndex}) {
    auto rows = tableKeys(*replayed, copy, table);
    // Rules out a match between two empty tables.
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(rows, tableKeys(store(), original, table)) << layoutBTableName(table);
  }
}

// --- Through the database service ----------------------------------------------------

TEST(LayoutBIndexService, BackfillNeedsPermissionAndThenServesLookups) {
  TempDir dir;
  RegistrySettings settings;
  settings.rootPath = dir / "data";
  settings.defaultMapSize = 64ull << 20;
  settings.layoutBOpener = openLayoutB;
  auto registry = Registry::init(settings);
  auto service = must(registry->openService("db"));
  auto& graph = service->graph();
  // An empty database needs no permission.
  must(service->registerIndex("vertex", "", "email", false));
  VertexId ada = 0;
  {
    auto txn = must(graph.beginWriteTxn());
    ada = must(graph.addVertex(txn, "person"));
    must(graph.setProperty(txn, ada, "name", PropertyValue::string("Ada")));
    must(txn.commit());
  }
  // One vertex is enough to require permission. The label and key match real data here, so a
  // backfill would have work to do.
  EXPECT_EQ(service->registerIndex("vertex", "person", "name", false).error(), Error::IndexBackfillRequired);
  {
    auto txn = must(graph.beginReadTxn());
    // The refusal must leave nothing behind: a catalog entry without built rows would make lookups
    // miss Ada.
    EXPECT_FALSE(must(graph.isIndexRegistered(txn, "vertex", "person", "name")));
  }
  must(service->registerIndex("vertex", "person", "name", true));
  // Already registered: passes without permission.
  must(service->registerIndex("vertex", "", "name", false));
  // Begun after the registration, so that its snapshot includes the built index.
  auto txn = must(graph.beginReadTxn());
  const PropertyValue name = PropertyValue::string("Ada");
  auto found = must(graph.findVerticesByIndex(txn, "name", eq, name, nullptr, nullptr));
  EXPECT_EQ(drain(found), std::vector<VertexId>{ada});
  EXPECT_EQ(must(graph.findVertexByKey(txn, "name", PropertyValue::string("Ada"))), std::optional<VertexId>(ada));
}

}  // namespace
}  // namespace ostrel::test

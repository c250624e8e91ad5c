// Layout A's value forms and property index: registration and backfill,
// index upkeep, look-ups by predicate, paging that resumes where the last
// page stopped, stale rows, long values, and un-indexed look-ups.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <set>

#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/scan_bookmark.h"
#include "tests/engine/storage/layout_a_fixture.h"

namespace ostrel::test {
namespace {

// Checks how property values turn into bytes, then runs index upkeep and look-ups against a real
// store. The codec tests need no store; the fixture tests write vertices in one transaction,
// inspect raw table rows and query through that same transaction. An index row is a key prefix,
// the value's index form and the big-endian vertex id, so byte order gives value order, with ties
// settled by id. When the index cannot serve findVertexByKey, it scans the vertices under a row
// cap. That cap is kept for the whole process, so a test that changes it has to put the default
// back.
std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

// Gives the bytes kept with the vertex itself. They differ from the index form for whole numbers:
// integer 5 is eight bare bytes here, but nine bytes with a leading 0x02 in the index.
std::string storedForm(const PropertyValue& value) {
  std::string out;
  encodeStoredValueA(out, value);
  return out;
}
std::string indexForm(const PropertyValue& value) {
  std::string out;
  serializeValueA(out, value);
  return out;
}

// --- Value forms ------------------------------------------------------------------------------

TEST(LayoutACodec, StoredFormsReadBackByTheirFirstByteAndLength) {
  struct Case {
    std::string bytes;
    PropertyValue value;
  };
  // The tag byte is looked at before the length. 0x04 counts as a boolean tag only when 0x00 or
  // 0x01 follows, so 04 02 stays a two-byte string; with no tag, one byte reads as a boolean,
  // eight as an integer, and "hello" as plain text. Forms holding a zero byte need an explicit
  // length, because a C string would end there, and "\x01" "abc" is split so that the hex escape
  // does not swallow the letters.
  const Case cases[] = {
      {"", PropertyValue::null()},
      {"\x01", PropertyValue::string("")},
      {"\x01" "abc", PropertyValue::string("abc")},
      {std::string("\x04\x00", 2), PropertyValue::boolean(false)},
      {"\x04\x01", PropertyValue::boolean(true)},
      {"\x04\x02", PropertyValue::string("\x04\x02")},
      {"\x1E" "t", PropertyValue::symbolic("t")},
      {"\x03" + be(std::bit_cast<std::uint64_t>(2.5)), PropertyValue::floatValue(2.5)},
      {std::string(1, '\0'), PropertyValue::boolean(false)},
      {"\x07", PropertyValue::boolean(true)},
      {be<std::uint64_t>(42), PropertyValue::integer(42)},
      {be<std::int64_t>(-1), PropertyValue::integer(-1)},
      // The known ambiguity: a whole number whose first byte is 0x01 reads as a string.
      {be<std::uint64_t>(std::uint64_t{1} << 56), PropertyValue::string(be<std::uint64_t>(std::uint64_t{1} << 56).substr(1))},
      {"hello", PropertyValue::string("hello")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeStoredValueA(c.bytes, heap()), c.value) << hexOf(c.bytes);
  }
  // Writing loses the exact kind: a long and a vertex id both become the eight bytes that read
  // back as an integer, and a double gets the 0x03 tag that reads back as a float.
  EXPECT_EQ(storedForm(PropertyValue::longValue(5)), be<std::uint64_t>(5));
  EXPECT_EQ(storedForm(PropertyValue::vertexId(5)), be<std::uint64_t>(5));
  EXPECT_EQ(storedForm(PropertyValue::doubleValue(2.5)), "\x03" + be(std::bit_cast<std::uint64_t>(2.5)));
  EXPECT_EQ(storedForm(PropertyValue::null()), "");
}

TEST(LayoutACodec, NumbersShareOneSortableIndexForm) {
  EXPECT_EQ(indexForm(PropertyValue::integer(5)), indexForm(PropertyValue::longValue(5)));
  EXPECT_EQ(indexForm(PropertyValue::integer(5)), indexForm(PropertyValue::doubleValue(5.0)));
  // The two zeros have different bit patterns, so the index form must fold them together.
  // Otherwise an equality look-up for 0 would miss rows written for -0.0.
  EXPECT_EQ(indexForm(PropertyValue::doubleValue(-0.0)), indexForm(PropertyValue::doubleValue(0.0)));
  EXPECT_EQ(indexForm(PropertyValue::integer(5)).size(), 9u);
  EXPECT_EQ(indexForm(PropertyValue::integer(5))[0], '\x02');
  // Raw IEEE bits would fail this loop: the sign bit would put negatives after positives, and -2
  // would sort after -1.5. Range look-ups depend on byte order matching numeric order, so each
  // neighbouring pair is compared as plain bytes.
  const double ordered[] = {-1e300, -2, -1.5, -0.25, 0, 0.25, 1, 10, 1e300};
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(indexForm(PropertyValue::doubleValue(ordered[i - 1])), indexForm(PropertyValue::doubleValue(ordered[i])))
        << ordered[i];
  }
  EXPECT_EQ(indexForm(PropertyValue::string("ab")), "\x01" "ab");
  EXPECT_EQ(indexForm(PropertyValue::boolean(true)), "\x04\x01");
}

TEST(LayoutACodec, ValuesPrintAsTheLogLinesShowThem) {
  // Strings print as a list of decimal byte values, so 'a' and 'b' appear as 97 and 98 and not as
  // text.
  EXPECT_EQ(describePropertyValueA(PropertyValue::string("ab")), ".{ .string = { 97, 98 } }");
  EXPECT_EQ(describePropertyValueA(PropertyValue::integer(-5)), ".{ .integer = -5 }");
  EXPECT_EQ(describePropertyValueA(PropertyValue::doubleValue(2.5)), ".{ .double = 2.5 }");
  EXPECT_EQ(describePropertyValueA(PropertyValue::boolean(true)), ".{ .boolean = true }");
  EXPECT_EQ(describePropertyValueA(PropertyValue::null()), ".{ .null_val = void }");
}

TEST(LayoutACodec, EqualityKeepsItsClasses) {
  EXPECT_TRUE(propertyValuesEqualA(PropertyValue::integer(3), PropertyValue::longValue(3)));
  // Equality is stricter than the index here. Integer 3 and double 3 share one index form, so an
  // index look-up finds either, while this comparison, and a scan, keeps them apart.
  EXPECT_FALSE(propertyValuesEqualA(PropertyValue::integer(3), PropertyValue::doubleValue(3)));
  EXPECT_TRUE(propertyValuesEqualA(PropertyValue::floatValue(-0.0), PropertyValue::doubleValue(0.0)));
  EXPECT_FALSE(propertyValuesEqualA(PropertyValue::doubleValue(NAN), PropertyValue::doubleValue(NAN)));
  EXPECT_TRUE(propertyValuesEqualA(PropertyValue::vertexId(4), PropertyValue::edgeId(4)));
  EXPECT_FALSE(propertyValuesEqualA(PropertyValue::string("x"), PropertyValue::symbolic("x")));
  EXPECT_TRUE(propertyValuesEqualA(PropertyValue::null(), PropertyValue::null()));
}

// --- Registration and upkeep ---------------------------------------------------------------

class LayoutAIndexTest : public LayoutATest {
 protected:
  // Builds the expected row key by hand, so tests can look for one exact row in the raw table. The
  // id comes last and makes rows with equal values distinct.
  std::string row(std::string_view key, const PropertyValue& value, VertexId vertex) {
    return indexRowPrefixA(key) + indexForm(value) + be(vertex);
  }
  // Collects the ids in the order the walk yields them. An error records a test failure before the
  // empty list is returned, so a case that expects no vertices cannot pass because the look-up
  // failed.
  std::vector<VertexId> lookup(Transaction& txn, std::string_view key, std::uint8_t kind, const PropertyValue& value,
                               const PropertyValue* upper = nullptr, PagingState* paging = nullptr) {
    auto found = store().findVerticesByIndex(txn, key, kind, value, upper, paging);
    if (!found) {
      ADD_FAILURE() << errorName(found.error());
      return {};
    }
    return drain(*found);
  }
};

TEST_F(LayoutAIndexTest, RegisteringAVertexIndexFillsItFromTheVertices) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  // This vertex has no "age", so the backfill has to pass over it and report two entries for three
  // vertices.
  vertex(txn, "person");
  ASSERT_TRUE(store().setProperty(txn, a, "age", PropertyValue::integer(30)));
  ASSERT_TRUE(store().setProperty(txn, b, "age", PropertyValue::integer(7)));
  EXPECT_FALSE(must(store().isIndexRegistered(txn, "vertex", "", "age")));
  {
    LogCapture log;
    ASSERT_TRUE(store().registerIndex(txn, "vertex", "person", "age"));
    EXPECT_TRUE(log.has("info (lmdb): registerIndex: 'age' registered and backfilled (2 entries)"));
  }
  // The index was registered under "person" but also answers for another label: the vertex or edge
  // kind and the key decide, and the label does not.
  EXPECT_TRUE(must(store().isIndexRegistered(txn, "vertex", "anything", "age")));
  EXPECT_FALSE(must(store().isIndexRegistered(txn, "edge", "", "age")));
  // The registration row starts with 0x00 for vertices, then FF FF, then the key. The length 3 is
  // given because the leading zero byte would otherwise end the literal at once.
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::indexedProperties, std::string("\x00\xFF\xFF", 3) + "age"), "\x01");
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::propertyIndex, row("age", PropertyValue::integer(30), a)));
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::propertyIndex, row("age", PropertyValue::integer(7), b)));
  EXPECT_TRUE(store().indexRegistry().contains("age"));
  // Registering again does nothing at all.
  LogCapture log;
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "age"));
  EXPECT_TRUE(log.lines.empty());
  // Running the backfill again clears and writes the same rows.
  EXPECT_EQ(must(store().registerAndBackfillA(txn.handle(), "age")), 2u);
  // Kind 3 is "greater or equal". b comes first because its 7 sorts before a's 30, although a was
  // created earlier.
  EXPECT_EQ(lookup(txn, "age", 3, PropertyValue::integer(0)), (std::vector<VertexId>{b, a}));
}

TEST_F(LayoutAIndexTest, AnEdgeIndexIsRegisteredWithoutRows) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  // The entry below holds a pointer to this value, so it has to stay alive until the edge has been
  // written.
  PropertyValue heavy = PropertyValue::doubleValue(9);
  const PropertyEntry properties[] = {{"weight", &heavy}};
  edge(txn, a, a, "self", properties);
  ASSERT_TRUE(store().registerIndex(txn, "edge", "", "weight"));
  EXPECT_EQ(rawValue(store(), txn, LayoutATable::indexedProperties, std::string("\x01\xFF\xFF", 3) + "weight"), "\x01");
  EXPECT_TRUE(must(store().isIndexRegistered(txn, "edge", "", "weight")));
  LmdbCursor rows;
  ASSERT_EQ(rows.open(txn.handle(), store().dbi(LayoutATable::propertyIndex)), 0);
  MDB_val key{}, value{};
  // The edge already has a "weight", yet the first step through the property index finds nothing:
  // registering an edge index records the registration (leading byte 0x01) and backfills no rows.
  EXPECT_EQ(rows.step(key, value, MDB_FIRST), MDB_NOTFOUND);
  EXPECT_EQ(store().registerIndex(txn, "vertex", "", std::string(501, 'k')).error(), Error::NameTooLong);
  // The byte 0xFF cannot occur in UTF-8. It is passed as the label, so the label is checked as
  // well as the key.
  EXPECT_EQ(store().registerIndex(txn, "vertex", "\xFF", "k").error(), Error::InvalidUtf8Name);
}

TEST_F(LayoutAIndexTest, AValueTooLongForTheIndexIsStoredAndStillFound) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  VertexId b = vertex(txn, "person");
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "name"));
  // The limit applies to the index form, which adds a tag byte: 255 characters make 256 bytes and
  // fit, while 256 characters make 257 and are left out of the index. The property itself is
  // stored in both cases.
  const PropertyValue fits = PropertyValue::string(std::string(255, 'a'));
  const PropertyValue tooLong = PropertyValue::string(std::string(256, 'b'));
  ASSERT_TRUE(store().setProperty(txn, a, "name", fits));
  LogCapture log;
  ASSERT_TRUE(store().setProperty(txn, b, "name", tooLong));
  EXPECT_TRUE(log.has("warning (lmdb): updateIndex: value too long (257 bytes) for key name, index entry skipped"));
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::propertyIndex, row("name", fits, a)));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::propertyIndex, row("name", tooLong, b)));
  EXPECT_EQ(must(store().getVertexProperty(txn, b, "name", heap())), tooLong);
  // A look-up with a value that has no rows scans instead.
  EXPECT_EQ(must(store().findVertexByKey(txn, "name", tooLong)), VertexId{b});
  EXPECT_EQ(lookup(txn, "name", 0, tooLong), std::vector<VertexId>{b});
  EXPECT_EQ(must(store().findVertexByKey(txn, "name", fits)), VertexId{a});
  // Kind 11 is "starting with". The prefix is 257 bytes long and b's value is only its first 256,
  // so nothing can match.
  EXPECT_EQ(lookup(txn, "name", 11, PropertyValue::string(std::string(256, 'b') + "c")), std::vector<VertexId>{});
}

TEST_F(LayoutAIndexTest, ARowPastLmdbsKeyLimitIsSkippedAndTheLookupScans) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  std::string key;
  // The name itself is accepted at 300 bytes, and the value's 251-byte index form is under the
  // value limit. The row is therefore refused only when LMDB is asked to store 562 bytes, and
  // setProperty must still succeed.
  for (int i = 0; i < 100; ++i) key += "\xE2\x82\xAC";  // 300 bytes, 100 code points
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", key));
  const PropertyValue value = PropertyValue::string(std::string(250, 'v'));  // 3 + 300 + 251 + 8 > 511
  LogCapture log;
  ASSERT_TRUE(store().setProperty(txn, a, key, value));
  EXPECT_TRUE(log.hasPrefix("warning (lmdb): updateIndex: mdb_put failed for key " + key + " (value length=251)"));
  EXPECT_EQ(must(store().findVertexByKey(txn, key, value)), VertexId{a});
}

TEST_F(LayoutAIndexTest, RemovingAnEmptyStringAlsoRemovesTheRowOfTrue) {
  auto txn = write();
  VertexId a = vertex(txn, "person");
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "flag"));
  // The row for true is planted directly in the index table, because the property never holds true
  // in this test. It carries the same key and vertex as the row for the empty string.
  ASSERT_EQ(must(store().capturedPutA(txn.handle(), LayoutATable::propertyIndex,
                                      row("flag", PropertyValue::boolean(true), a), "\x01")),
            0);
  ASSERT_TRUE(store().setProperty(txn, a, "flag", PropertyValue::string("")));
  // Replacing the empty string triggers the removal of its old row. The planted row for true goes
  // with it, and the new row for 1 must remain.
  ASSERT_TRUE(store().setProperty(txn, a, "flag", PropertyValue::integer(1)));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::propertyIndex, row("flag", PropertyValue::string(""), a)));
  EXPECT_FALSE(rawValue(store(), txn, LayoutATable::propertyIndex, row("flag", PropertyValue::boolean(true), a)));
  EXPECT_TRUE(rawValue(store(), txn, LayoutATable::propertyIndex, row("flag", PropertyValue::integer(1), a)));
}

// --- Look-ups --------------------------------------------------------------------------------

TEST_F(LayoutAIndexTest, PredicatesWalkTheRowsOfOneKey) {
  auto txn = write();
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "n"));
  std::vector<VertexId> ids;
  // The value 3 appears three times, so ids[2] to ids[4] have rows that differ only in their
  // vertex id and must come back in id order.
  for (int n : {1, 2, 3, 3, 3, 4, 5}) {
    VertexId v = vertex(txn, "thing");
    ASSERT_TRUE(store().setProperty(txn, v, "n", PropertyValue::integer(n)));
    ids.push_back(v);
  }
  // Strings under the same key test the type boundary. Their tag 0x01 sorts before the numbers'
  // 0x02, so a walk upwards from "a" has to stop before it reaches the number rows, and "less than
  // 3" must not take in the strings.
  VertexId text = vertex(txn, "thing");
  ASSERT_TRUE(store().setProperty(txn, text, "n", PropertyValue::string("ann")));
  VertexId other = vertex(txn, "thing");
  ASSERT_TRUE(store().setProperty(txn, other, "n", PropertyValue::string("bob")));
  const auto three = PropertyValue::integer(3), two = PropertyValue::integer(2), four = PropertyValue::longValue(4);
  // The kind is the raw predicate code, and upper is set only for the two-bound predicates. With
  // bounds 2 and 4, kind 10 keeps 2, 3, 3, 3 and kind 8 keeps just the threes. In the last case 32
  // sets only the sixth bit, so the low five bits still give 0, equality.
  struct Case {
    const char* name;
    std::uint8_t kind;
    PropertyValue value;
    const PropertyValue* upper;
    std::vector<VertexId> expected;
  };
  const Case cases[] = {
      {"eq", 0, three, nullptr, {ids[2], ids[3], ids[4]}},
      {"eq across number kinds", 0, PropertyValue::doubleValue(3.0), nullptr, {ids[2], ids[3], ids[4]}},
      {"gt passes over the lower value", 2, three, nullptr, {ids[5], ids[6]}},
      {"gte", 3, three, nullptr, {ids[2], ids[3], ids[4], ids[5], ids[6]}},
      {"lt", 4, three, nullptr, {ids[0], ids[1]}},
      {"lte", 5, three, nullptr, {ids[0], ids[1], ids[2], ids[3], ids[4]}},
      {"between keeps the lower and drops the upper", 10, two, &four, {ids[1], ids[2], ids[3], ids[4]}},
      {"inside drops both", 8, two, &four, {ids[2], ids[3], ids[4]}},
      {"startingWith", 11, PropertyValue::string("a"), nullptr, {text}},
      {"gt over strings stays with strings", 2, PropertyValue::string("a"), nullptr, {text, other}},
      {"neq yields nothing", 1, three, nullptr, {}},
      {"within yields nothing", 6, three, nullptr, {}},
      {"only the low five bits count", 32 + 0, three, nullptr, {ids[2], ids[3], ids[4]}},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(txn, "n", c.kind, c.value, c.upper), c.expected) << c.name;
  EXPECT_EQ(must(store().findVertexByKey(txn, "n", three)), VertexId{ids[2]});
  // A key without an index is an error in findVerticesByIndex, whereas findVertexByKey falls back
  // to a scan.
  EXPECT_EQ(store().findVerticesByIndex(txn, "m", 0, three, nullptr, nullptr).error(), Error::PropertyNotIndexed);
}

TEST_F(LayoutAIndexTest, StaleRowsAreSkippedCountedAndReported) {
  auto txn = write();
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "n"));
  std::vector<VertexId> ids;
  for (int i = 0; i < 3; ++i) {
    VertexId v = vertex(txn, "thing");
    ASSERT_TRUE(store().setProperty(txn, v, "n", PropertyValue::integer(1)));
    ids.push_back(v);
  }
  // Deleting the vertex blob straight from the main table bypasses index upkeep, so its index row
  // stays behind and points at nothing.
  ASSERT_EQ(must(store().capturedDeleteA(txn.handle(), LayoutATable::main, VertexBlobKeyA(ids[1]).view())), 0);
  LogCapture log;
  EXPECT_EQ(lookup(txn, "n", 0, PropertyValue::integer(1)), (std::vector<VertexId>{ids[0], ids[2]}));
  EXPECT_TRUE(log.has(
      "error (lmdb): property index 'n': 1 entries point at vertices that no longer exist and were skipped. The "
      "index is out of step with the data, which is an engine bug: please report it (ostreldb-admin check counts "
      "them)."));
}

// Pages of the index walk: 4999 rows each, the 5000th saved and yielded
// first on the next page, so every row comes exactly once.
void expectIndexPagesCoverEveryRow(LayoutAStore& store, Transaction& txn, std::string_view key,
                                   const PropertyValue& lower, const std::vector<VertexId>& expected) {
  PagingState paging;
  // The bare prefix sorts before every row of this key, since each row extends it, so resuming
  // from it starts at the first row.
  saveScanBookmark(paging, indexRowPrefixA(key));  // a bookmark before the first row starts paging
  paging.hasMore = 0;
  std::vector<VertexId> seen;
  std::vector<std::size_t> pages;
  // The upper bound ends the test if paging never reports its end. The flag is cleared before each
  // call and read after the drain, so a non-zero value comes from the current page.
  for (int page = 0; page < 10; ++page) {
    paging.hasMore = 0;
    auto found = must(store.findVerticesByIndex(txn, key, 3, lower, nullptr, &paging));
    auto items = drain(found);
    pages.push_back(items.size());
    seen.insert(seen.end(), items.begin(), items.end());
    if (paging.hasMore == 0) break;
  }
  // Rounds up to whole pages: 12000 rows give 16998 / 4999 = 3 pages (4999, 4999, 2002), and 6000
  // rows give 2 (4999, 1001).
  ASSERT_EQ(pages.size(), (expected.size() + 4998) / 4999);
  for (std::size_t i = 0; i + 1 < pages.size(); ++i) EXPECT_EQ(pages[i], 4999u);
  // Comparing the whole sequence catches a row repeated or lost at a page boundary, as well as a
  // wrong order.
  EXPECT_EQ(seen, expected);
}

TEST_F(LayoutAIndexTest, AnIndexScanResumesWhereItsLastPageStopped) {
  auto txn = write();
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "n"));
  std::vector<VertexId> ids;
  for (int i = 0; i < 12000; ++i) {
    VertexId v = vertex(txn, "thing");
    ASSERT_TRUE(store().setProperty(txn, v, "n", PropertyValue::integer(i)));
    ids.push_back(v);
  }
  // Values rise with creation, so index order equals the order of ids, and the lower bound 0 with
  // "greater or equal" takes in all the rows.
  expectIndexPagesCoverEveryRow(store(), txn, "n", PropertyValue::integer(0), ids);
}

TEST_F(LayoutAIndexTest, RowsLongerThanTheBookmarkResumeExactly) {
  // 6000 rows of 123 bytes that share their first 115: only the vertex id
  // tells them apart.
  auto txn = write();
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "description"));
  // The shared part is the 3-byte prefix head, the 11-byte key, the tag and these 100 characters.
  // A resume that relied on those 115 bytes alone could not tell where in the 6000 rows the last
  // page ended.
  const PropertyValue same = PropertyValue::string(std::string(100, 'd'));
  std::vector<VertexId> ids;
  for (int i = 0; i < 6000; ++i) {
    VertexId v = vertex(txn, "thing");
    ASSERT_TRUE(store().setProperty(txn, v, "description", same));
    ids.push_back(v);
  }
  expectIndexPagesCoverEveryRow(store(), txn, "description", same, ids);
}

// --- Un-indexed look-ups ---------------------------------------------------------------------

class ScanCap {
 public:
  // The variable has to be set before the reload, because the cap is kept between calls and a
  // changed setting has no effect by itself.
  explicit ScanCap(const char* value) {
    ::setenv("OSTRELDB_MAX_SCAN_ROWS", value, 1);
    reloadUnindexedScanCapForTesting();
  }
  // Returns to the default by unsetting the variable, even when a test stops early at a failed
  // ASSERT. A value set before the test is not restored.
  ~ScanCap() {
    ::unsetenv("OSTRELDB_MAX_SCAN_ROWS");
    reloadUnindexedScanCapForTesting();
  }
};

TEST_F(LayoutAIndexTest, AnUnindexedLookupScansWithinItsBudget) {
  // The space and newline around the number must be ignored when the setting is parsed.
  ScanCap cap(" 3\n");
  EXPECT_EQ(unindexedScanCap(), 3u);
  auto txn = write();
  for (int i = 0; i < 3; ++i) {
    VertexId v = vertex(txn, "thing");
    ASSERT_TRUE(store().setProperty(txn, v, "name", PropertyValue::string("other")));
  }
  LogCapture log;
  // Three vertices under a cap of three: the scan may read exactly that many rows and still report
  // a true "not found".
  EXPECT_EQ(must(store().findVertexByKey(txn, "name", PropertyValue::string("ann"))), std::nullopt);
  EXPECT_EQ(must(store().findVertexByKey(txn, "name", PropertyValue::string("other"))), VertexId{1});
  EXPECT_EQ(log.count("warning (lmdb): lookup by 'name' has no index -- scanning every vertex (correct, but slow). "
                      "Register an index on 'name'. (Logged once per key.)"),
            1);
  // An integer never matches a double in a scan.
  ASSERT_TRUE(store().setProperty(txn, 2, "age", PropertyValue::doubleValue(5)));
  EXPECT_EQ(must(store().findVertexByKey(txn, "age", PropertyValue::integer(5))), std::nullopt);
  EXPECT_EQ(must(store().findVertexByKey(txn, "age", PropertyValue::doubleValue(5))), VertexId{2});

  // The fourth vertex has no "name" but still uses up budget, since the cap counts rows read and
  // not values compared. The look-up then returns an error and not an empty result, because an
  // aborted scan cannot prove absence.
  vertex(txn, "thing");
  EXPECT_EQ(store().findVertexByKey(txn, "name", PropertyValue::string("ann")).error(),
            Error::UnindexedScanBudgetExceeded);
  EXPECT_TRUE(log.has("error (lmdb): findVertexByKey: 'name' un-indexed scan hit the 3-row cap -- aborting this "
                      "lookup. Register an index on this property."));
}

TEST_F(LayoutAIndexTest, TheScanForATooLongValueKeepsTheBudgetToo) {
  // The key is indexed, but a 300-character value has no rows, so the look-up scans. The third
  // vertex exceeds the cap of 2, although none of them has a "name".
  ScanCap cap("2");
  auto txn = write();
  ASSERT_TRUE(store().registerIndex(txn, "vertex", "", "name"));
  for (int i = 0; i < 3; ++i) vertex(txn, "thing");
  EXPECT_EQ(store().findVertexByKey(txn, "name", PropertyValue::string(std::string(300, 'x'))).error(),
            Error::UnindexedScanBudgetExceeded);
}

TEST(LayoutAScanCap, ReadsItsSettingOnceWithADefault) {
  ::unsetenv("OSTRELDB_MAX_SCAN_ROWS");
  reloadUnindexedScanCapForTesting();
  EXPECT_EQ(unindexedScanCap(), 2'000'000u);
  ::setenv("OSTRELDB_MAX_SCAN_ROWS", "1_000", 1);
  // The new setting is already in place but the earlier value still holds; only the reload below
  // makes it count. Then "1_000" reads as 1000, with the underscore as a digit separator, and
  // "lots", which is no number, falls back to the default.
  EXPECT_EQ(unindexedScanCap(), 2'000'000u) << "kept for the process";
  reloadUnindexedScanCapForTesting();
  EXPECT_EQ(unindexedScanCap(), 1000u);
  ::setenv("OSTRELDB_MAX_SCAN_ROWS", "lots", 1);
  reloadUnindexedScanCapForTesting();
  {
    LogCapture quiet;
    EXPECT_EQ(unindexedScanCap(), 2'000'000u);
  }
  ::unsetenv("OSTRELDB_MAX_SCAN_ROWS");
  // Reloading after the unset keeps the setting from leaking into later tests in the same process.
  reloadUnindexedScanCapForTesting();
}

}  // namespace
}  // namespace ostrel::test

// Databases as older engines left them, written byte by byte outside the
// store: format detection, the open-time checks (label ids, edge keys,
// per-label counts, the manifest) and the one-time index format upgrade.
#include <gtest/gtest.h>

#include <cstring>

#include <unistd.h>

#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/registry.h"
#include "tests/engine/storage/layout_a_fixture.h"

namespace ostrel::test {
namespace {

// 64 << 20 is 67,108,864 bytes. openAt passes this size for each database; the ones here hold only
// a handful of short entries, so no test in the file comes near the limit.
constexpr std::uint64_t kMapSize = 64ull << 20;

// The markers a database written by the current older engine carries.
std::vector<RawEntry> currentMarkers() {
  // Tests append entries to this list to get past the label and edge key checks and reach a later
  // one. Because both label_counts markers are present, a database built from it does not exercise
  // the building of per-label counts; the test for that writes its own shorter list.
  return {
      {"vertex_labels", "_meta:label_format", "u32"},
      {"edge_labels", "_meta:label_format", "u32"},
      {"edge_labels", "_meta:edge_key_format", "id"},
      {"vertex_labels", "_meta:label_counts", "1"},
      {"edge_labels", "_meta:label_counts", "1"},
  };
}

// The left operand is taken by value, so the temporary from currentMarkers() can be extended and
// returned. Entries of b follow those of a, and a key present in both stays in the list twice.
std::vector<RawEntry> operator+(std::vector<RawEntry> a, const std::vector<RawEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fields sit at offsets 0, 4, 8, 10 and 12 in the byte order of the host, because memcpy
// copies them as they lie in memory. That differs from the keys and counters in these tests, which
// be() writes big-endian.
std::string manifestBytes(std::uint32_t schema, std::uint32_t pageSize, std::uint16_t major, std::uint16_t minor,
                          std::uint16_t patch) {
  // 4 + 4 + 2 + 2 + 2 makes 14 bytes with no padding. Copying a struct with the same fields would
  // usually give 16, so each field is placed by hand.
  std::string bytes(14, '\0');
  std::memcpy(bytes.data(), &schema, 4);
  std::memcpy(bytes.data() + 4, &pageSize, 4);
  std::memcpy(bytes.data() + 8, &major, 2);
  std::memcpy(bytes.data() + 10, &minor, 2);
  std::memcpy(bytes.data() + 12, &patch, 2);
  return bytes;
}

// The Result is handed back unopened, so a refusal test can read its error, while tests that
// expect success wrap the call in must().
Result<std::unique_ptr<LayoutAStore>> openAt(const std::string& path) {
  return LayoutAStore::open(path, kMapSize, false, std::nullopt);
}

// --- Detection ------------------------------------------------------------------------------

struct DetectionCase {
  const char* name;
  std::vector<RawEntry> entries;
  // Compared only in rows whose error is None; the rows that expect a refusal leave it as nullopt.
  std::optional<StorageFormat> format;
  Error error;
};

TEST(StorageFormatDetection, ReadsTheMarkersOfEitherLayout) {
  // One marker is enough to decide a layout. The row with layout_x beside edge labels fixes the
  // precedence: the edge labels alone would give layoutA, yet the unknown marker in the main
  // database makes detection fail.
  const DetectionCase cases[] = {
      {"edge labels without their key format", {{"edge_labels", "_meta:label_format", "u32"}}, StorageFormat::layoutA,
       Error::None},
      {"edge labels with the current key format", {{"edge_labels", "_meta:edge_key_format", "id"}},
       StorageFormat::layoutA, Error::None},
      {"edge labels with another key format", {{"edge_labels", "_meta:edge_key_format", "name"}}, std::nullopt,
       Error::StorageFormatUnknown},
      {"a layout-B main database", {{"", "_meta:storage_format", "layout_b_v3"}}, StorageFormat::layoutB, Error::None},
      {"an unknown main-database marker beside edge labels",
       {{"", "_meta:storage_format", "layout_x"}, {"edge_labels", "_meta:edge_key_format", "id"}}, std::nullopt,
       Error::StorageFormatUnknown},
      {"a layout-B catalog", {{"b_catalog", "meta:storage_format", "layout_b_v3"}}, StorageFormat::layoutB,
       Error::None},
      {"an older catalog", {{"catalog", "_meta:storage_format", "layout_b_v3"}}, StorageFormat::layoutB, Error::None},
      {"neither catalogs nor edge labels", {{"something", "k", "v"}}, std::nullopt, Error::StorageFormatUnknown},
  };
  TempDir dir;
  int n = 0;
  for (const DetectionCase& c : cases) {
    // Each case gets its own directory (db0, db1 and so on), so markers written for one row cannot
    // influence the detection of the next.
    const std::string path = dir / fmt::format("db{}", n++);
    writeRawEnvironment(path, c.entries);
    auto detected = detectStorageFormat(path);
    if (c.error != Error::None) {
      ASSERT_FALSE(detected) << c.name;
      EXPECT_EQ(detected.error(), c.error) << c.name;
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so error() is not
      // called on a successful result.
      ASSERT_TRUE(detected) << c.name << ": " << errorName(detected.error());
      EXPECT_EQ(*detected, c.format) << c.name;
    }
  }
  // No data.mdb: no database yet, and nothing is created.
  EXPECT_EQ(must(detectStorageFormat(dir / "none")), std::nullopt);
  EXPECT_FALSE(pathExists(dir / "none"));
}

// --- Open-time checks -----------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::vector<RawEntry> entries;
  Error error;
  const char* logLine;  // or null
};

TEST(LayoutAFormatChecks, RefuseDatabasesThisEngineCannotRead) {
  // RefusalCase stores a bare char pointer. This string and the next must therefore outlive the
  // table and stay unchanged once c_str() has been taken.
  const std::string oldLabels =
      "warning (lmdb): this database uses the old single-byte label ids; export it with the version that wrote it "
      "and import it into a new database with this one";
  const std::string oldEdges =
      "warning (lmdb): this database has edges stored by an earlier version (2.7.x or older); export it with the "
      "version that wrote it and import it into a new database with this one";
  // Each row passes the checks that come before the one it targets. The label index row, for
  // example, sets both label formats to u32, then adds a 12-byte key (a 4-byte label id and an
  // 8-byte edge id) with no edge key format beside it. The manifest rows start from
  // currentMarkers(), so only the manifest is left to object to: 10 bytes where 14 are needed, or
  // schema 2 where this engine has 1.
  const RefusalCase cases[] = {
      {"labels without a format marker", {{"vertex_labels", "lperson", std::string("\x01", 1)}},
       Error::LabelFormatTooOld, oldLabels.c_str()},
      {"another label format", {{"edge_labels", "_meta:label_format", "u16"}}, Error::LabelFormatUnsupported, nullptr},
      {"label index entries without an edge key format",
       {{"vertex_labels", "_meta:label_format", "u32"},
        {"edge_labels", "_meta:label_format", "u32"},
        {"edge_labels", be<std::uint32_t>(1) + be<std::uint64_t>(1), std::string(24, '\0')}},
       Error::EdgeKeyFormatTooOld, oldEdges.c_str()},
      {"another edge key format",
       {{"edge_labels", "_meta:label_format", "u32"}, {"edge_labels", "_meta:edge_key_format", "name"}},
       Error::EdgeKeyFormatUnsupported, nullptr},
      {"a short manifest", currentMarkers() + std::vector<RawEntry>{{"", "_sys:manifest", std::string(10, '\x01')}},
       Error::ManifestCorrupt, "error (manifest): manifest is too short (10 bytes), database may be corrupt"},
      {"another schema", currentMarkers() + std::vector<RawEntry>{{"", "_sys:manifest", manifestBytes(2, 4096, 0, 9, 24)}},
       Error::SchemaVersionMismatch,
       "error (manifest): schema version mismatch: on-disk=2 binary=1 \u2014 migrate or wipe the data directory"},
  };
  TempDir dir;
  int n = 0;
  for (const RefusalCase& c : cases) {
    const std::string path = dir / fmt::format("db{}", n++);
    writeRawEnvironment(path, c.entries);
    // The capture has to exist before the open, since the expected line is logged during it. A new
    // one per case keeps an earlier case's message from satisfying a later check.
    LogCapture log;
    auto opened = openAt(path);
    ASSERT_FALSE(opened) << c.name;
    // Comparing names instead of enum values makes a failing case print the two errors as text.
    EXPECT_EQ(errorName(opened.error()), errorName(c.error)) << c.name;
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.has(c.logLine)) << c.name;
    }
  }
}

TEST(LayoutAFormatChecks, ARefusedOpenWritesNothing) {
  TempDir dir;
  writeRawEnvironment(dir / "db", {{"vertex_labels", "lperson", std::string("\x01", 1)}});
  ASSERT_EQ(openAt(dir / "db").error(), Error::LabelFormatTooOld);
  auto entries = dumpDatabase(dir / "db", "vertex_labels");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, hexOf("lperson"));
  // LMDB records each named database as an entry in the main database. A refused open that had
  // created edge_labels, or stored a manifest, would raise this number above 1.
  EXPECT_EQ(dumpDatabase(dir / "db", "").size(), 1u) << "only the vertex_labels entry of the main database";
}

TEST(LayoutAFormatChecks, AChangedPageSizeOrLmdbVersionOnlyWarns) {
  TempDir dir;
  // The stored page size and version must differ from those of the host and its LMDB, or no
  // warning is due. The suffix makes the value 18 bytes long, which shows that bytes after the
  // first 14 are accepted, and gives the last check something to lose if the manifest were written
  // again.
  const std::string stored = manifestBytes(1, 8192, 0, 9, 1) + "more";
  writeRawEnvironment(dir / "db", currentMarkers() + std::vector<RawEntry>{{"", "_sys:manifest", stored}});
  LogCapture log;
  auto store = must(openAt(dir / "db"));
  ASSERT_TRUE(store);
  int major = 0, minor = 0, patch = 0;
  // The expected message takes its version from the linked library, so the test does not depend on
  // one LMDB release.
  mdb_version(&major, &minor, &patch);
  EXPECT_TRUE(log.has(fmt::format("warning (manifest): page_size changed: manifest=8192 env={}", ::sysconf(_SC_PAGESIZE))));
  EXPECT_TRUE(log.has(fmt::format("warning (manifest): LMDB version changed: manifest=0.9.1 binary={}.{}.{}", major,
                                  minor, patch)));
  // The store reports the page size it read from disk, not the one of the running system.
  EXPECT_EQ(store->manifest().pageSize, 8192u);
  auto txn = must(store->beginReadTxn());
  EXPECT_EQ(rawValue(*store, txn, LayoutATable::main, "_sys:manifest"), stored) << "never rewritten";
}

TEST(LayoutAFormatChecks, PerLabelCountsAreBuiltOnce) {
  TempDir dir;
  // Builds a label index key: 4 bytes of label id, then 8 bytes of vertex id.
  auto entry = [](std::uint32_t label, std::uint64_t vertex) { return be(label) + be(vertex); };
  // Both label_counts markers are left out, which is what makes the open count the entries itself.
  // Vertices 1 and 2 carry label 1 and vertex 3 carries label 2, so the counts must come out as 2
  // and 1. The l keys hold lower-case names, while the li keys keep the spelling that labelCounts
  // returns.
  writeRawEnvironment(dir / "db", {
                                      {"vertex_labels", "_meta:label_format", "u32"},
                                      {"edge_labels", "_meta:label_format", "u32"},
                                      {"edge_labels", "_meta:edge_key_format", "id"},
                                      {"vertex_labels", "lperson", be<std::uint32_t>(1)},
                                      {"vertex_labels", "lplace", be<std::uint32_t>(2)},
                                      {"vertex_labels", "li" + be<std::uint32_t>(1), "Person"},
                                      {"vertex_labels", "li" + be<std::uint32_t>(2), "place"},
                                      {"vertex_labels", "_meta:next_label_id", be<std::uint32_t>(2)},
                                      {"vertex_labels", entry(1, 1), be<std::uint32_t>(1)},
                                      {"vertex_labels", entry(1, 2), be<std::uint32_t>(1)},
                                      {"vertex_labels", entry(2, 3), be<std::uint32_t>(2)},
                                      {"", "vb" + be<std::uint64_t>(1), be<std::uint32_t>(1)},
                                      {"", "vb" + be<std::uint64_t>(2), be<std::uint32_t>(1)},
                                      {"", "vb" + be<std::uint64_t>(3), be<std::uint32_t>(2)},
                                  });
  auto store = must(openAt(dir / "db"));
  ASSERT_TRUE(store);
  auto txn = must(store->beginReadTxn());
  EXPECT_EQ(rawValue(*store, txn, LayoutATable::vertexLabels, "_meta:label_counts"), "1");
  EXPECT_EQ(rawValue(*store, txn, LayoutATable::vertexLabels, labelCountKeyA(1)), be<std::uint64_t>(2));
  EXPECT_EQ(rawValue(*store, txn, LayoutATable::vertexLabels, labelCountKeyA(2)), be<std::uint64_t>(1));
  auto counts = must(store->labelCounts(txn, ElementKind::vertex, std::pmr::get_default_resource()));
  // A fatal check, because the lines after it index the result and would read past its end if a
  // label were missing.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].label, "Person");
  EXPECT_EQ(counts[0].count, 2u);
  EXPECT_EQ(counts[1].label, "place");
  EXPECT_EQ(counts[1].count, 1u);
  // No counter yet: the count is the number of label index entries.
  EXPECT_EQ(must(store->vertexCount(txn)), 3u);
}

// --- Index format upgrade -----------------------------------------------------------------

TEST(LayoutAFormatChecks, IndexesInTheOlderFormAreRebuiltOnce) {
  // Two indexes are planted: name, whose string rows have the same bytes in both forms, and age,
  // whose number rows do not. The first open must therefore rebuild age alone, and the second must
  // find nothing to do.
  TempDir dir;
  // Lays out an index row as the letter I, a 2-byte key length, the key, the value bytes and the
  // vertex id. The older row for age 7 of vertex 2 is 1 + 2 + 3 + 8 + 8 = 22 bytes.
  auto row = [](std::string_view key, std::string_view value, std::uint64_t vertex) {
    std::string r = "I" + be(static_cast<std::uint16_t>(key.size())) + std::string(key);
    return r + std::string(value) + be(vertex);
  };
  // Literals such as "\x01" "ann" are split because a hex escape takes in every hex digit that
  // follows, so an unsplit one would swallow the a. Prefixes that hold a zero byte are built with
  // an explicit length, since a plain C string would end there.
  writeRawEnvironment(dir / "db", currentMarkers() + std::vector<RawEntry>{
      {"", "vb" + be<std::uint64_t>(1), be<std::uint32_t>(0)},
      {"", "vb" + be<std::uint64_t>(2), be<std::uint32_t>(0)},
      {"", "v" + be<std::uint64_t>(1) + "name", "\x01" "ann"},
      {"", "v" + be<std::uint64_t>(2) + "name", "\x01" "bea"},
      {"", "v" + be<std::uint64_t>(1) + "age", be<std::uint64_t>(30)},
      {"", "v" + be<std::uint64_t>(2) + "age", be<std::uint64_t>(7)},
      {"indexed_properties", std::string("\x00\xFF\xFF", 3) + "name", "\x01"},
      {"indexed_properties", std::string("\x00\xFF\xFF", 3) + "age", "\x01"},
      {"property_index", row("name", "\x01" "ann", 1), "\x01"},
      {"property_index", row("name", "\x01" "bea", 2), "\x01"},
      // Numbers in the older form: the stored bytes, no sortable form.
      {"property_index", row("age", be<std::uint64_t>(7), 2), "\x01"},
      {"property_index", row("age", be<std::uint64_t>(30), 1), "\x01"},
  });
  {
    // The block ends the read transaction and closes the store before the database is opened
    // again; LMDB does not allow one process to have the same environment open twice.
    LogCapture log;
    auto store = must(openAt(dir / "db"));
    ASSERT_TRUE(store);
    EXPECT_TRUE(log.has("info (lmdb): index format upgrade: rebuilt 'age' (2 entries)"));
    EXPECT_TRUE(log.has("info (lmdb): index format upgraded to v2 (1 of 2 vertex index(es) rebuilt)"));
    EXPECT_FALSE(log.hasPrefix("info (lmdb): index format upgrade: rebuilt 'name'"));
    auto txn = must(store->beginReadTxn());
    // serializeValueA yields the current form of each number. The checks that follow want the rows
    // in that form present, the older row for 7 gone and the string row untouched.
    std::string seven, thirty;
    serializeValueA(seven, PropertyValue::integer(7));
    serializeValueA(thirty, PropertyValue::integer(30));
    EXPECT_TRUE(rawValue(*store, txn, LayoutATable::propertyIndex, row("age", seven, 2)));
    EXPECT_TRUE(rawValue(*store, txn, LayoutATable::propertyIndex, row("age", thirty, 1)));
    EXPECT_FALSE(rawValue(*store, txn, LayoutATable::propertyIndex, row("age", be<std::uint64_t>(7), 2)));
    EXPECT_TRUE(rawValue(*store, txn, LayoutATable::propertyIndex, row("name", "\x01" "ann", 1)));
    // Goes through the lookup itself, so it shows that a search for 30 builds the same bytes as
    // the rebuild wrote.
    auto found = must(store->findVertexByKey(txn, "age", PropertyValue::integer(30)));
    EXPECT_EQ(found, VertexId{1});
  }
  LogCapture log;
  ASSERT_TRUE(openAt(dir / "db"));
  // This prefix covers the line for a single rebuilt index as well as the closing summary, so a
  // partial second upgrade would be noticed too.
  EXPECT_FALSE(log.hasPrefix("info (lmdb): index format"));
}

}  // namespace
}  // namespace ostrel::test

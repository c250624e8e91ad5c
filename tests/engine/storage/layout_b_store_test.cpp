// The layout-B environment: ids, dictionaries, counters, document ids,
// transactions, capture for the write-ahead log and the backend listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/wal.h"
#include "tests/engine/storage/layout_b_fixture.h"

namespace ostrel::test {
namespace {

// A vertex id holds the label id from bit 48 upwards and a counter in the bits below. kOne is
// label 1 with counter 0, so kOne + 1 is the first vertex of a database whose first label is the
// vertex's own.
constexpr VertexId kOne = VertexId{1} << 48;

using LayoutBStoreTest = LayoutBTest;

// The label half of an id depends on the name, the counter half only on how many vertices came
// before. Person, City, Person therefore give (1, 1), (2, 2), (1, 3), with no separate count per
// label.
TEST_F(LayoutBStoreTest, VertexIdsCarryTheLabelAndOneSharedCounter) {
  auto txn = write();
  EXPECT_EQ(must(store().addVertex(txn, "Person")), kOne + 1);
  EXPECT_EQ(must(store().addVertex(txn, "City")), (VertexId{2} << 48) + 2);
  EXPECT_EQ(must(store().addVertex(txn, "Person")), kOne + 3);
  EXPECT_EQ(must(store().vertexCount(txn)), 3u);
  must(txn.commit());

  // The ids, the dictionary and the counter survive a reopen.
  open();
  // City finds its stored id 2 again while the counter goes on from 3 to 4. Robot is new, so it
  // takes label id 3 and counter 5.
  auto again = write();
  EXPECT_EQ(must(store().addVertex(again, "City")), (VertexId{2} << 48) + 4);
  EXPECT_EQ(must(store().addVertex(again, "Robot")), (VertexId{3} << 48) + 5);
  EXPECT_TRUE(must(store().vertexExists(again, kOne + 1)));
}

TEST_F(LayoutBStoreTest, AnAbortedTransactionGivesNothingOut) {
  {
    auto txn = write();
    must(store().addVertex(txn, "Person"));
    // Destroyed without commit: aborted.
  }
  // City gets label id 1 and counter 1, the very values the aborted Person had used. The
  // dictionary entry and the counter are rolled back together with the vertex row.
  auto txn = write();
  EXPECT_EQ(must(store().addVertex(txn, "City")), kOne + 1);
}

// The limit is 128 bytes: 128 passes and 129 fails. The byte 0xc3 opens a two-byte UTF-8 sequence,
// so on its own it is incomplete.
TEST_F(LayoutBStoreTest, LabelNamesAreChecked) {
  struct Case { std::string label; Error error; };
  const Case kCases[] = {
      {"", Error::EmptyLabel},  // no vertex carries an empty label
      {std::string(129, 'x'), Error::NameTooLong},
      {std::string(501, 'x'), Error::NameTooLong},
      {"\xc3", Error::InvalidUtf8Name},
      {std::string(128, 'x'), Error::None},
  };
  for (const auto& c : kCases) {
    // A fresh transaction per case is dropped uncommitted at the end of the pass, so the one
    // accepted label leaves nothing behind for other cases.
    auto txn = write();
    EXPECT_EQ(errorOf(store().addVertex(txn, c.label)), c.error) << c.label.size();
  }
}

// No element carries an empty name: a write of one is refused by what was
// empty, a look-up of one finds nothing (LMDB would refuse either).
TEST_F(LayoutBStoreTest, EmptyNamesAreRefusedAndNeverFound) {
  auto txn = write();
  const VertexId v = must(store().addVertex(txn, "P"));
  const PropertyValue one = PropertyValue::integer(1);
  const PropertyEntry emptyKey[] = {{"", &one}};
  EXPECT_EQ(errorOf(store().addEdge(txn, v, v, "", {})), Error::EmptyLabel);
  EXPECT_EQ(errorOf(store().addEdge(txn, v, v, "r", emptyKey)), Error::EmptyPropertyKey);
  // No edge exists here and a vertex id is passed in place of an edge id, yet the answer is the
  // empty key and not a missing edge.
  EXPECT_EQ(errorOf(store().setEdgeProperty(txn, v, "", one)), Error::EmptyPropertyKey);
  struct Case {
    LayoutBTable dictionary;
    Error error;
  };
  constexpr Case kCases[] = {
      {LayoutBTable::vertexLabels, Error::EmptyLabel},
      {LayoutBTable::edgeLabels, Error::EmptyLabel},
      {LayoutBTable::vertexKeys, Error::EmptyPropertyKey},
      {LayoutBTable::edgeKeys, Error::EmptyPropertyKey},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(errorOf(store().getOrAddDictionaryId(txn, c.dictionary, "")), c.error);
    EXPECT_EQ(must(store().findDictionaryId(txn, c.dictionary, "")), std::nullopt);
  }
  // The transaction stays usable after a refusal, and the refused edges left no trace in the
  // counts: one vertex from "P", no edges.
  EXPECT_EQ(must(store().vertexCount(txn)), 1u);
  EXPECT_EQ(must(store().edgeCount(txn)), 0u);
}

TEST_F(LayoutBStoreTest, TheDictionaryStopsAtTheLastId) {
  auto txn = write();
  // A new database has no "next_id" yet.
  EXPECT_TRUE(tableKeys(store(), txn, LayoutBTable::vertexLabels).empty());
  // Ids run from 1 to 32767, which is 2^15 - 1, so the highest label id shifted by 48 still stays
  // below 2^63.
  for (int i = 1; i <= 32767; ++i) {
    auto id = store().getOrAddDictionaryId(txn, LayoutBTable::vertexLabels, "L" + std::to_string(i));
    // ASSERT leaves the test at the first failure, so the next line never dereferences a result
    // that holds an error.
    ASSERT_TRUE(id) << i;
    ASSERT_EQ(*id, i);
  }
  EXPECT_EQ(errorOf(store().addVertex(txn, "L32768")), Error::LabelLimitReached);
  // A full dictionary still resolves names it already has. The refused L32768 used up no counter
  // value either, since this vertex gets 1.
  EXPECT_EQ(must(store().addVertex(txn, "L32767")), (VertexId{32767} << 48) + 1);
  // Other dictionaries count their own ids.
  EXPECT_EQ(must(store().getOrAddDictionaryId(txn, LayoutBTable::edgeLabels, "knows")), 1);
}

TEST_F(LayoutBStoreTest, LabelsAreFinalAndIdsAreTheStoresOwn) {
  auto txn = write();
  VertexId v = must(store().addVertex(txn, "Person"));
  // Relabelling is refused even when the new label equals the old one, because the label is part
  // of the id itself.
  EXPECT_EQ(errorOf(store().relabelVertex(txn, v, "Person")), Error::LabelsAreFinal);
  EXPECT_EQ(errorOf(store().relabelVertex(txn, v, "City")), Error::LabelsAreFinal);
  EXPECT_EQ(errorOf(store().addVertexWithId(txn, "Person", kOne + 9)), Error::UserSuppliedIdsUnsupported);
  EXPECT_EQ(errorOf(store().nextVertexId(txn)), Error::UserSuppliedIdsUnsupported);
  EXPECT_EQ(errorOf(store().addEdgeWithId(txn, 1, v, v, "knows", {})), Error::UserSuppliedIdsUnsupported);
  // Unlike the calls above that take or hand out an id, these two report success, so callers
  // written for another layout can go on.
  EXPECT_TRUE(store().advanceNextVertexId(txn, 1000));
  EXPECT_TRUE(store().reloadEnv());
  EXPECT_EQ(store().storageFormat(), StorageFormat::layoutB);
  EXPECT_EQ(store().capabilities(), (StoreCapabilities{true, true, true, true, true, false}));
  EXPECT_EQ(store().path(), dir_.path() + "/db");
  // graph() returns the store itself seen as a GraphStore, not a wrapper, hence the comparison by
  // address.
  EXPECT_EQ(&store().graph(), static_cast<GraphStore*>(&store()));
  EXPECT_FALSE(store().mcpWriteExclusive());
}

TEST_F(LayoutBStoreTest, ResolveDocumentId) {
  auto txn = write();
  VertexId person = must(store().addVertex(txn, "Person"));
  VertexId city = must(store().addVertex(txn, "City"));
  // A document id is a label name plus the counter half of a vertex id. As the counter is shared
  // between labels, the only City is number 2, not 1.
  EXPECT_EQ(must(store().resolveDocumentId(txn, "Person", 1)), person);
  EXPECT_EQ(must(store().resolveDocumentId(txn, "City", 2)), city);
  // Valid counters are 1 to 2^48 - 1. Zero is never given out, and 2^48 would spill into the label
  // bits.
  EXPECT_EQ(errorOf(store().resolveDocumentId(txn, "Person", 0)), Error::InvalidDocumentCounter);
  EXPECT_EQ(errorOf(store().resolveDocumentId(txn, "Person", 1ull << 48)), Error::InvalidDocumentCounter);
  EXPECT_EQ(errorOf(store().resolveDocumentId(txn, "Planet", 1)), Error::UnknownDocumentLabel);
  // Counter 2 does exist, but under City. Label and counter have to match together for the vertex
  // to be found.
  EXPECT_EQ(errorOf(store().resolveDocumentId(txn, "Person", 2)), Error::DocumentVertexNotFound);
}

TEST_F(LayoutBStoreTest, FormatMarksAreWrittenOnOpen) {
  auto txn = read();
  MDB_dbi main = 0;
  // A null name opens LMDB's unnamed main database, where this mark is kept apart from the ones in
  // the catalog table.
  ASSERT_EQ(mdb_dbi_open(txn.handle(), nullptr, 0, &main), 0);
  MDB_val key = lmdbValue("_meta:storage_format"), value{};
  ASSERT_EQ(mdb_get(txn.handle(), main, &key, &value), 0);
  EXPECT_EQ(lmdbBytes(value), "layout_b_v3");
  auto keys = tableKeys(store(), txn, LayoutBTable::catalog);
  // LMDB returns keys in byte order, so "format" comes before "version" whichever was written
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"meta:storage_format", "meta:storage_version"}));
}

TEST_F(LayoutBStoreTest, TransactionsEndExactlyOnce) {
  auto txn = write();
  must(store().addVertex(txn, "Person"));
  must(txn.commit());
  EXPECT_FALSE(txn.active());
  // A finished transaction reports an error on a second commit, whereas an abort after the commit
  // is a quiet no-op.
  EXPECT_EQ(errorOf(txn.commit()), Error::InvalidArgument);
  txn.abort();  // nothing left to end

  auto reader = read();
  EXPECT_TRUE(reader.readOnly());
  EXPECT_EQ(must(store().vertexCount(reader)), 1u);
  // A write in a read-only transaction fails and changes nothing.
  EXPECT_EQ(errorOf(store().addVertex(reader, "City")), Error::LmdbPutFailed);
}

TEST_F(LayoutBStoreTest, AFullReaderTableRefusesAnotherReader) {
  std::vector<Transaction> readers;
  // LMDB allows 126 readers by default. The vector keeps the transactions alive, and each live one
  // holds a slot in the reader table.
  for (int i = 0; i < 126; ++i) readers.push_back(read());
  EXPECT_EQ(errorOf(store().beginReadTxn()), Error::LmdbTxnBeginFailed);
  // Destroying one transaction gives its slot back, which the next line needs in order to begin.
  readers.pop_back();
  EXPECT_TRUE(store().beginReadTxn());
}

TEST_F(LayoutBStoreTest, CopyAndClose) {
  {
    auto txn = write();
    must(store().addVertex(txn, "Person"));
    must(txn.commit());
  }
  EXPECT_EQ(errorOf(store().copyEnv(dir_.path() + "/missing/deeper")), Error::LmdbCopyFailed);
  // The copy does not create its target directory, as the failed call above shows, so it has to be
  // made first.
  ASSERT_TRUE(makeDirectories(dir_.path() + "/copy"));
  must(store().copyEnv(dir_.path() + "/copy"));
  {
    // Opened with 0 as the second argument, the copy comes up with a map of 1 GiB. The inner block
    // ends the reader before the copy it belongs to, as locals are destroyed in reverse order.
    auto copy = must(LayoutBStore::open(dir_.path() + "/copy", 0, false));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->mapSize(), 1ull << 30);
    auto txn = must(copy->beginReadTxn());
    EXPECT_TRUE(must(copy->vertexExists(txn, kOne + 1)));
  }
  // LMDB permits a new map size only while the process has no transaction open in the environment.
  // The blocks above have ended theirs by now.
  must(store().setMapSize(128ull << 20));
  EXPECT_EQ(store().mapSize(), 128ull << 20);
  store().closeEnv();
  // After closeEnv the store object still answers, and both kinds of transaction are refused with
  // EnvClosed instead of reaching LMDB.
  EXPECT_EQ(errorOf(store().beginReadTxn()), Error::EnvClosed);
  EXPECT_EQ(errorOf(store().beginWriteTxn()), Error::EnvClosed);
  store().closeEnv();  // twice is harmless
}

TEST_F(LayoutBStoreTest, OpeningNeedsTheParentOfAnAbsolutePath) {
  auto opened = LayoutBStore::open(dir_.path() + "/no/such/parent", 0, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::FileNotFound);
  // A backend opened through the registry's opener is the same store.
  auto backend = openLayoutB(dir_.path() + "/other", 0, true, 4096);
  ASSERT_TRUE(backend) << errorName(backend.error());
  EXPECT_EQ((*backend)->graph().storageFormat(), StorageFormat::layoutB);
}

// --- Capture -----------------------------------------------------------------

TEST_F(LayoutBStoreTest, CapturedWritesReachTheLogAndReservedKeysDoNot) {
  RecordingWal wal;
  // The log is attached before the transaction begins, because capture is settled at the begin.
  // The store gets a plain pointer and the test keeps ownership.
  store().attachWal(&wal);
  auto txn = write();
  must(store().addVertex(txn, "Person"));
  // Dictionary: next_id, name, reverse name; counter; vertex row.
  EXPECT_EQ(store().capturedCount(), 5u);

  // The prefixes "user:", "meta:" and "_meta:" keep a catalog key out of the log. The colon
  // belongs to the prefix, so "user" and "_meta" alone are recorded.
  struct Case { std::string key; bool recorded; };
  const Case kCases[] = {
      {"user:ada", false}, {"meta:anything", false}, {"_meta:wal_applied", false},
      {"idx:vertex::name", true}, {"user", true}, {"_meta", true}, {"met", true},
  };
  for (const auto& c : kCases) {
    std::uint32_t before = store().capturedCount();
    must(store().capturedPut(txn, LayoutBTable::catalog, c.key, "\x01"));
    EXPECT_EQ(store().capturedCount() - before, c.recorded ? 1u : 0u) << c.key;
    before = store().capturedCount();
    // The delete finds its key for reserved names as well, which shows that the put did write the
    // row and only the log entry was left out.
    EXPECT_TRUE(must(store().capturedDelete(txn, LayoutBTable::catalog, c.key)));
    EXPECT_EQ(store().capturedCount() - before, c.recorded ? 1u : 0u) << c.key;
  }
  // Deleting a key that is not there records nothing.
  std::uint32_t before = store().capturedCount();
  EXPECT_FALSE(must(store().capturedDelete(txn, LayoutBTable::vertices, IdKey(kOne + 77).view())));
  EXPECT_EQ(store().capturedCount(), before);
  // Any key of the other twelve tables is recorded.
  must(store().capturedPut(txn, LayoutBTable::vertexIndex, "row", ""));
  EXPECT_EQ(store().capturedCount(), before + 1);

  // The entry bytes: op, table index, u32 LE key length, key, u32 LE value length, value.
  std::string_view buffer = store().captureBuffer();
  // The first entry puts "next_id", 7 bytes long, with the two value bytes 0 and 1. The explicit
  // lengths are needed because a plain literal would be cut at its first zero byte.
  std::string expected = std::string("\x01\x02", 2) + std::string("\x07\0\0\0", 4) + "next_id" +
                         std::string("\x02\0\0\0", 4) + std::string("\0\x01", 2);
  EXPECT_EQ(buffer.substr(0, expected.size()), expected);
  // A delete is op 2, here on table 0x0d, which is 13. The key length 0x10 is 16, the size of
  // "idx:vertex::name".
  std::string deleteEntry = std::string("\x02\x0d", 2) + std::string("\x10\0\0\0", 4) + "idx:vertex::name";
  EXPECT_NE(buffer.find(deleteEntry), std::string_view::npos);

  // The count is taken before the commit, while the capture is still open, to compare it with the
  // count in the finished record.
  std::uint32_t count = store().capturedCount();
  must(txn.commit());
  ASSERT_EQ(wal.records.size(), 1u);
  EXPECT_EQ(wal.records[0].transactionId, 1u);
  EXPECT_EQ(wal.records[0].count, count);
  EXPECT_EQ(wal.next, 2u);
  EXPECT_EQ(wal.commits, 1);
  // The commit stores the record's number in the database as well, so data and log can be matched
  // up later.
  EXPECT_EQ(must(store().walApplied()), 1u);
}

TEST_F(LayoutBStoreTest, CapturedCommitNumbersRecordsAndSkipsEmptyOnes) {
  RecordingWal wal;
  wal.next = 10;
  store().attachWal(&wal);
  {
    auto txn = write();
    must(store().addVertex(txn, "Person"));
    must(txn.commit());
  }
  EXPECT_EQ(wal.records.back().transactionId, 10u);
  {
    auto txn = write();  // writes nothing: no record, the mark stays
    must(txn.commit());
  }
  EXPECT_EQ(wal.records.size(), 1u);
  EXPECT_EQ(must(store().walApplied()), 10u);
  {
    // The number follows whichever is further on, the log's own next number or the stored mark.
    // With 0 against a mark of 10, the record becomes 11.
    wal.next = 0;  // the stored mark still orders the next record after it
    auto txn = write();
    must(store().addVertex(txn, "Person"));
    must(txn.commit());
  }
  EXPECT_EQ(wal.records.back().transactionId, 11u);
  EXPECT_EQ(must(store().walApplied()), 11u);
}

// A transaction that writes more than the capture buffer keeps hands its
// entries to the log as it goes; the record is whole at the commit, and an
// abort takes back what was handed over.
TEST_F(LayoutBStoreTest, ALargeTransactionStreamsItsEntriesIntoOneRecord) {
  RecordingWal wal;
  store().attachWal(&wal);
  const std::string text(40, 'x');
  auto fill = [&](Transaction& txn) {
    // The text alone comes to 30,000 times 40 bytes, or 1,200,000, which already exceeds 1 MiB
    // (1,048,576) before keys and entry headers are added.
    for (int i = 0; i < 30'000; ++i) {
      VertexId vertex = must(store().addVertex(txn, "Person"));
      must(store().setProperty(txn, vertex, "note", PropertyValue::string(text)));
    }
  };
  {
    auto txn = write();
    fill(txn);
    // More than 1 MiB has gone to the log before the commit, while the store itself holds less
    // than that.
    EXPECT_GT(wal.parts.size(), 1u << 20);
    EXPECT_LT(store().captureBuffer().size(), 1u << 20);
    const std::uint32_t count = store().capturedCount();
    must(txn.commit());
    ASSERT_EQ(wal.records.size(), 1u);
    EXPECT_TRUE(wal.parts.empty());
    EXPECT_EQ(wal.records[0].count, count);
    // Decoding shows that the parts join without a gap: an entry split or lost at a hand-over
    // would break the length fields or the count.
    auto entries = must(decodeWalEntries(WalRecord{1, count, wal.records[0].entries}, 1, 13));
    EXPECT_EQ(entries.size(), count);
  }
  {
    auto txn = write();
    fill(txn);
    EXPECT_FALSE(wal.parts.empty());
    txn.abort();
    EXPECT_TRUE(wal.parts.empty());
    // The abort clears only the parts of the running transaction. The record committed before it
    // stays.
    EXPECT_EQ(wal.records.size(), 1u);
  }
}

TEST_F(LayoutBStoreTest, AFailedAppendCommitsNothing) {
  RecordingWal wal;
  wal.failAppend = true;
  store().attachWal(&wal);
  auto txn = write();
  must(store().addVertex(txn, "Person"));
  // The log is appended before LMDB commits, since an LMDB commit could not be taken back. A
  // failed append thus ends the transaction with neither the vertex nor the applied mark stored.
  EXPECT_EQ(errorOf(txn.commit()), Error::WriteFailed);
  EXPECT_FALSE(txn.active());
  auto reader = read();
  EXPECT_EQ(must(store().vertexCount(reader)), 0u);
  EXPECT_EQ(must(store().walApplied()), 0u);
}

TEST_F(LayoutBStoreTest, OnlyTheCapturedTransactionIsRecorded) {
  RecordingWal wal;
  auto before = write();  // begun before the log was attached
  store().attachWal(&wal);
  // Attaching a log does not reach back into a running transaction, so this write adds no entry
  // and its commit makes no record.
  must(store().addVertex(before, "Person"));
  EXPECT_EQ(store().capturedCount(), 0u);
  must(before.commit());
  EXPECT_TRUE(wal.records.empty());

  auto captured = write();
  must(store().addVertex(captured, "Person"));
  captured.abort();  // an abort drops the capture
  // A null pointer detaches the log. Transactions begun from here on commit without capture.
  store().attachWal(nullptr);
  auto after = write();
  must(store().addVertex(after, "Person"));
  must(after.commit());
  EXPECT_TRUE(wal.records.empty());
}

// --- Backend -------------------------------------------------------------------

TEST_F(LayoutBStoreTest, ListingsReadTheDictionaryAndTheCatalog) {
  // The listings allocate from this resource, so it is declared first and outlives every result
  // read below.
  std::pmr::monotonic_buffer_resource memory;
  EXPECT_TRUE(must(store().listVertexLabels(&memory)).empty());
  EXPECT_TRUE(must(store().listIndexes(&memory)).empty());
  EXPECT_FALSE(store().hasUsers());
  {
    auto txn = write();
    VertexId gone = must(store().addVertex(txn, "Person"));
    must(store().addVertex(txn, "City"));
    // Dropping the only Person vertex leaves its label in the dictionary, which is what the label
    // listing reads.
    must(store().dropVertex(txn, gone));
    // The parts after "idx:" are element type, label and property key, and the label may be empty.
    // "idx:broken" lacks those parts and is skipped by the listing without an error.
    must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex:Person:name", "\x01"));
    must(store().capturedPut(txn, LayoutBTable::catalog, "idx:vertex::name", "\x01"));
    must(store().capturedPut(txn, LayoutBTable::catalog, "idx:edge::weight", "\x01"));
    must(store().capturedPut(txn, LayoutBTable::catalog, "idx:broken", "\x01"));
    must(store().capturedPut(txn, LayoutBTable::catalog, "user:ada", "record"));
    must(txn.commit());
  }
  // Every label ever assigned, in id order, whether or not a vertex carries it.
  auto labels = must(store().listVertexLabels(&memory));
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.end()), (std::vector<std::string>{"Person", "City"}));
  EXPECT_EQ(must(store().listLabels(&memory)).size(), 2u);
  auto indexes = must(store().listIndexes(&memory));
  std::vector<std::string> listed;
  for (const auto& index : indexes) listed.push_back(std::string(index.elementType) + "/" + std::string(index.key));
  // The order is that of the catalog keys, so "edge" comes first. "vertex/name" appears twice
  // because the entry for Person and the one without a label differ only in the label, which is
  // not printed here.
  EXPECT_EQ(listed, (std::vector<std::string>{"edge/weight", "vertex/name", "vertex/name"}));
  EXPECT_TRUE(store().hasUsers());
}

TEST_F(LayoutBStoreTest, ReaderCheckIsQuietWhenItSucceeds) {
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  store().readerCheck();
  // The sink refers to the local vector, so it has to be reset before that vector goes out of
  // scope.
  setLogSink(nullptr);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace ostrel::test

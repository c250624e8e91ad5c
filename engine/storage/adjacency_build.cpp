#include "engine/storage/adjacency_build.h"

#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/held_adjacency_rows.h"
#include "engine/storage/index_run_file.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr std::string_view kScope = "lmdb_b";

// The rows in key order: sorted blocks in memory, spilled as run files once
// they reach the sort limit. Owns the runs directory and its files: the
// destructor removes both, whatever happened.
class AdjacencySorter {
 public:
  AdjacencySorter(std::string runsDirectory, std::size_t sortRows)
      : runsDirectory_(std::move(runsDirectory)), sortRows_(std::max<std::size_t>(sortRows, 1)) {}

  // Sizes the sort for `rows` rows in all: the rows held in memory go into
  // one block of at most the sort limit, sorted whole and handed on in turn
  // (no merge of blocks). Before the first addEdge.
  void expect(std::uint64_t rows) { rows_ = HeldAdjacencyRows(std::clamp<std::uint64_t>(rows, 1, sortRows_)); }
  AdjacencySorter(const AdjacencySorter&) = delete;
  AdjacencySorter& operator=(const AdjacencySorter&) = delete;

  ~AdjacencySorter() {
    if (!directoryMade_) return;
    for (const std::string& path : runPaths_) (void)::unlink(path.c_str());
    if (auto removed = removeTree(runsDirectory_); !removed) {
      logWarning(kScope, "adjacency build: could not remove '{}': {}", runsDirectory_,
                 errorLogText(removed.error()));
    }
  }

  // The two rows of one edge.
  Result<void> addEdge(std::uint64_t edge, VertexId out, VertexId in, std::string_view weight) {
    if (rows_.size() + 2 > sortRows_) {
      if (auto spilled = spill(); !spilled) return spilled;
    }
    const std::uint16_t label = labelIdOf(edge);
    const std::uint64_t counter = counterOf(edge);
    try {
      rows_.add(out, kAdjacencyOut, label, in, counter, weight);
      rows_.add(in, kAdjacencyIn, label, out, counter, weight);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    return {};
  }

  // Hands every row to write(key, value) in key order.
  template <class Write>
  Result<void> drain(Write&& write) {
    if (runPaths_.empty()) return rows_.drain(write);
    if (!rows_.empty()) {
      if (auto spilled = spill(); !spilled) return spilled;
    }
    RunMerger merger;
    if (auto opened = merger.open(runPaths_); !opened) return opened;
    while (RunFileReader* reader = merger.smallest()) {
      std::string_view record = reader->key();
      if (record.size() < kAdjacencyKeyBytes) return fail(Error::MalformedRecord);
      if (auto put = write(record.substr(0, kAdjacencyKeyBytes), record.substr(kAdjacencyKeyBytes)); !put) return put;
      if (auto advanced = merger.advance(reader); !advanced) return advanced;
    }
    return {};
  }

  std::size_t runFiles() const noexcept { return runPaths_.size(); }

 private:
  // Writes the rows held in memory as the next run: each record is the key
  // and the value side by side (keys are unique, so records sort as keys).
  Result<void> spill() {
    if (!directoryMade_) {
      if (auto made = createRunsDirectory(runsDirectory_); !made) return made;
      directoryMade_ = true;
    }
    std::string path = runsDirectory_ + "/adjacency_run_" + std::to_string(runPaths_.size()) + ".bin";
    auto writer = RunFileWriter::create(path);
    if (!writer) return fail(writer.error());
    runPaths_.push_back(path);  // owned from here: removed by the destructor
    std::array<char, kAdjacencyKeyBytes + 8> record;
    auto written = rows_.drain([&](std::string_view key, std::string_view value) {
      std::memcpy(record.data(), key.data(), key.size());
      if (!value.empty()) std::memcpy(record.data() + key.size(), value.data(), value.size());
      return writer->append(std::string_view(record.data(), key.size() + value.size()));
    });
    if (!written) return written;
    return writer->finish();
  }

  std::string runsDirectory_;
  std::size_t sortRows_;
  HeldAdjacencyRows rows_;
  std::vector<std::string> runPaths_;
  bool directoryMade_ = false;
};

// A transaction that is aborted unless it was committed.
struct TxnGuard {
  MDB_txn* txn = nullptr;
  ~TxnGuard() {
    if (txn != nullptr) mdb_txn_abort(txn);
  }
};

// Reads every edge row (and its weight) into the sorter, in one read
// transaction.
Result<std::uint64_t> readEdges(LayoutBStore& store, AdjacencySorter& sorter) {
  TxnGuard read;
  if (mdb_txn_begin(store.env(), nullptr, MDB_RDONLY, &read.txn) != 0) {
    read.txn = nullptr;
    return fail(Error::LmdbTxnBeginFailed);
  }
  MDB_stat edgeTable{};
  if (mdb_stat(read.txn, store.dbi(LayoutBTable::edges), &edgeTable) != 0) return fail(Error::LmdbStatFailed);
  sorter.expect(2 * static_cast<std::uint64_t>(edgeTable.ms_entries));
  std::optional<std::uint16_t> weightKey;
  {
    MDB_val name = lmdbValue("weight"), id{};
    int rc = mdb_get(read.txn, store.dbi(LayoutBTable::edgeKeys), &name, &id);
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbGetFailed);
    if (rc == 0 && id.mv_size >= 2) weightKey = loadBig<std::uint16_t>(id.mv_data);
  }
  LmdbCursor edges, properties;
  if (edges.open(read.txn, store.dbi(LayoutBTable::edges)) != 0 ||
      properties.open(read.txn, store.dbi(LayoutBTable::edgeProperties)) != 0) {
    return fail(Error::LmdbCursorOpenFailed);
  }
  MDB_val key{}, value{}, propertyKey{}, propertyValue{};
  int propertyRc = weightKey ? properties.step(propertyKey, propertyValue, MDB_FIRST) : MDB_NOTFOUND;
  std::uint64_t count = 0;
  int rc = edges.step(key, value, MDB_FIRST);
  // Hot path: once per edge. The property rows are walked alongside, in
  // the same (edge id) order.
  for (; rc == 0; rc = edges.step(key, value)) {
    if (key.mv_size != 8 || value.mv_size != 16) return fail(Error::MalformedEdgeRecord);
    const std::uint64_t edge = loadBig<std::uint64_t>(key.mv_data);
    const VertexId out = loadBig<std::uint64_t>(value.mv_data);
    const VertexId in = loadBig<std::uint64_t>(static_cast<const char*>(value.mv_data) + 8);
    char weightBytes[8];
    std::string_view weight;
    if (weightKey) {
      const PropertyRowKey wanted(edge, *weightKey);
      while (propertyRc == 0 && keyBefore(lmdbBytes(propertyKey), wanted.view())) {
        propertyRc = properties.step(propertyKey, propertyValue);
      }
      if (propertyRc != 0 && propertyRc != MDB_NOTFOUND) return fail(Error::LmdbCursorGetFailed);
      if (propertyRc == 0 && lmdbBytes(propertyKey) == wanted.view()) {
        const std::string_view stored = lmdbBytes(propertyValue);
        std::optional<double> number = storedRealNumber(stored);
        if (!number) {
          if (auto whole = storedWholeNumber(stored)) number = static_cast<double>(*whole);
        }
        if (number) {
          storeLittle(weightBytes, std::bit_cast<std::uint64_t>(*number));
          weight = std::string_view(weightBytes, sizeof weightBytes);
        }
      }
    }
    if (auto added = sorter.addEdge(edge, out, in, weight); !added) return fail(added.error());
    ++count;
  }
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorGetFailed);
  return count;
}

// Empties the adjacency table and appends rows in key order, committing
// every kAdjacencyRowsPerCommit rows.
class ChunkedAppender {
 public:
  explicit ChunkedAppender(LayoutBStore& store) : store_(store) {}

  Result<void> begin(bool empty) {
    if (mdb_txn_begin(store_.env(), nullptr, 0, &guard_.txn) != 0) {
      guard_.txn = nullptr;
      return fail(Error::LmdbTxnBeginFailed);
    }
    if (empty && mdb_drop(guard_.txn, store_.dbi(LayoutBTable::links), 0) != 0) return fail(Error::LmdbDropFailed);
    if (cursor_.open(guard_.txn, store_.dbi(LayoutBTable::links)) != 0) return fail(Error::LmdbCursorOpenFailed);
    return {};
  }

  Result<void> append(std::string_view key, std::string_view value) {
    MDB_val k = lmdbValue(key), v = lmdbValue(value);
    if (mdb_cursor_put(cursor_.get(), &k, &v, MDB_APPEND) != 0) return fail(Error::LmdbPutFailed);
    ++rows_;
    if (rows_ % kAdjacencyRowsPerCommit != 0) return {};
    if (auto committed = commit(); !committed) return committed;
    return begin(false);
  }

  // Removes the deferral mark and commits the last rows with it.
  Result<void> finish() {
    MDB_val mark = lmdbValue(kAdjacencyDeferredKey);
    int rc = mdb_del(guard_.txn, store_.dbi(LayoutBTable::catalog), &mark, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbDelFailed);
    return commit();
  }

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t commits() const noexcept { return commits_; }

 private:
  Result<void> commit() {
    cursor_ = LmdbCursor();
    if (mdb_txn_commit(std::exchange(guard_.txn, nullptr)) != 0) return fail(Error::LmdbTxnCommitFailed);
    ++commits_;
    return {};
  }

  LayoutBStore& store_;
  TxnGuard guard_;
  LmdbCursor cursor_;
  std::uint64_t rows_ = 0;
  std::uint64_t commits_ = 0;
};

}  // namespace

std::string adjacencyRunsDirectory(std::string_view storePath) {
  std::string path(storePath);
  path.append("_adjacency_runs");
  return path;
}

Result<AdjacencyBuildStats> buildAdjacency(LayoutBStore& store, std::size_t sortRows) {
  if (store.env() == nullptr) return fail(Error::EnvClosed);
  AdjacencySorter sorter(adjacencyRunsDirectory(store.path()), sortRows);
  AdjacencyBuildStats stats;
  auto edges = readEdges(store, sorter);
  if (!edges) return fail(edges.error());
  stats.edges = *edges;

  ChunkedAppender appender(store);
  if (auto begun = appender.begin(true); !begun) return fail(begun.error());
  auto written = sorter.drain([&](std::string_view key, std::string_view value) { return appender.append(key, value); });
  if (!written) return fail(written.error());
  if (auto finished = appender.finish(); !finished) return fail(finished.error());
  stats.rows = appender.rows();
  stats.runFiles = sorter.runFiles();
  stats.commits = appender.commits();
  return stats;
}

}  // namespace ostrel

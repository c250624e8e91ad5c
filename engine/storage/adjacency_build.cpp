#include "engine/storage/adjacency_build.h"

#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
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

// The rows in key order: sorted in memory, spilled as run files once they
// reach the sort limit. Beyond the limit the memory is cut in two halves:
// while one half is sorted and spilled on a thread of its own, the next
// rows go into the other. Owns the runs directory and its files: the
// destructor waits for a spill under way and removes both, whatever
// happened.
class AdjacencySorter {
 public:
  AdjacencySorter(std::string runsDirectory, std::size_t sortRows)
      : runsDirectory_(std::move(runsDirectory)), sortRows_(std::max<std::size_t>(sortRows, 1)), capacity_(sortRows_) {}
  AdjacencySorter(const AdjacencySorter&) = delete;
  AdjacencySorter& operator=(const AdjacencySorter&) = delete;

  ~AdjacencySorter() {
    (void)finishSpill();
    if (!directoryMade_) return;
    for (const std::string& path : runPaths_) (void)::unlink(path.c_str());
    if (auto removed = removeTree(runsDirectory_); !removed) {
      logWarning(kScope, "adjacency build: could not remove '{}': {}", runsDirectory_,
                 errorLogText(removed.error()));
    }
  }

  // Sizes the sort for `rows` rows in all: rows within the limit go into
  // one block, sorted whole and handed on in turn (no merge of blocks);
  // more are held in two halves. Before the first addEdge.
  void expect(std::uint64_t rows) {
    if (rows <= sortRows_) {
      filling_ = HeldAdjacencyRows(std::max<std::uint64_t>(rows, 1));
      return;
    }
    // An edge's two rows always fit in a half.
    capacity_ = std::max<std::size_t>(sortRows_ / 2, 2);
    filling_ = HeldAdjacencyRows(capacity_);
    spilling_ = HeldAdjacencyRows(capacity_);
    halves_ = true;
  }

  // The two rows of one edge.
  Result<void> addEdge(std::uint64_t edge, VertexId out, VertexId in, std::string_view weight) {
    if (filling_.size() + 2 > capacity_) {
      if (auto spilled = spillFilled(); !spilled) return spilled;
    }
    const std::uint16_t label = labelIdOf(edge);
    const std::uint64_t counter = counterOf(edge);
    try {
      filling_.add(out, kAdjacencyOut, label, in, counter, weight);
      filling_.add(in, kAdjacencyIn, label, out, counter, weight);
    } catch (const std::bad_alloc&) {
      return fail(Error::OutOfMemory);
    }
    return {};
  }

  // Hands every row to write(key, value) in key order.
  template <class Write>
  Result<void> drain(Write&& write) {
    if (auto finished = finishSpill(); !finished) return finished;
    if (runPaths_.empty()) return filling_.drain(write);
    if (!filling_.empty()) {
      auto writer = createRun();
      if (!writer) return fail(writer.error());
      if (auto spilled = spill(filling_, *writer); !spilled) return spilled;
    }
    return mergeRuns(write);
  }

  std::size_t runFiles() const noexcept { return runPaths_.size(); }

 private:
  // The key of a run's current record, as words that compare as its bytes,
  // and the run it is in.
  struct RunHead {
    std::uint64_t words[3];
    std::uint8_t last;
    std::uint32_t run;
  };
  static bool headAfter(const RunHead& a, const RunHead& b) noexcept {
    if (a.words[0] != b.words[0]) return a.words[0] > b.words[0];
    if (a.words[1] != b.words[1]) return a.words[1] > b.words[1];
    if (a.words[2] != b.words[2]) return a.words[2] > b.words[2];
    if (a.last != b.last) return a.last > b.last;
    return a.run > b.run;  // the earlier run first
  }

  // Merges the runs into write(key, value). Every run holds each vertex's
  // rows, so the runs' current keys mostly share their first bytes: they
  // are kept whole as words in a heap rather than compared byte by byte.
  template <class Write>
  Result<void> mergeRuns(Write&& write) {
    std::vector<RunFileReader> readers;
    std::vector<RunHead> heap;
    readers.reserve(runPaths_.size());
    heap.reserve(runPaths_.size());
    // Reads the run's next record into a head on the heap; false at its end.
    auto next = [&](std::uint32_t run) -> Result<bool> {
      auto more = readers[run].next();
      if (!more || !*more) return more;
      const std::string_view record = readers[run].key();
      if (record.size() < kAdjacencyKeyBytes) return fail(Error::MalformedRecord);
      RunHead head{{loadBig<std::uint64_t>(record.data()), loadBig<std::uint64_t>(record.data() + 8),
                    loadBig<std::uint64_t>(record.data() + 16)},
                   static_cast<std::uint8_t>(record[24]), run};
      heap.push_back(head);
      std::push_heap(heap.begin(), heap.end(), headAfter);
      return true;
    };
    for (const std::string& path : runPaths_) {
      auto reader = RunFileReader::open(path);
      if (!reader) return fail(reader.error());
      readers.push_back(std::move(*reader));
      if (auto first = next(static_cast<std::uint32_t>(readers.size() - 1)); !first) return fail(first.error());
    }
    // Hot path: once per row of a large build.
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), headAfter);
      const std::uint32_t run = heap.back().run;
      heap.pop_back();
      const std::string_view record = readers[run].key();
      if (auto put = write(record.substr(0, kAdjacencyKeyBytes), record.substr(kAdjacencyKeyBytes)); !put) return put;
      if (auto more = next(run); !more) return fail(more.error());
    }
    return {};
  }

  // Spills the rows being filled: with two halves, on a thread of its own
  // (after the spill before it is done) while the other half fills; else,
  // or when no thread can be had, here.
  Result<void> spillFilled() {
    if (auto finished = finishSpill(); !finished) return finished;
    auto writer = createRun();
    if (!writer) return fail(writer.error());
    if (!halves_) return spill(filling_, *writer);
    std::swap(filling_, spilling_);
    // The writer stays here until the thread runs: a thread that cannot be
    // started (no thread, no memory for one) leaves it whole, and the half
    // is spilled here instead.
    spillWriter_.emplace(std::move(*writer));
    try {
      spiller_ = std::thread([this] {
        if (auto spilled = spill(spilling_, *spillWriter_); !spilled) spillFailure_ = spilled.error();
      });
    } catch (const std::system_error&) {
      return spillHere();
    } catch (const std::bad_alloc&) {
      return spillHere();
    }
    return {};
  }

  // Spills the half a thread could not be started for, with its writer.
  Result<void> spillHere() noexcept {
    auto spilled = spill(spilling_, *spillWriter_);
    spillWriter_.reset();
    return spilled;
  }

  // Waits for the spill under way, if any, and gives its outcome.
  Result<void> finishSpill() noexcept {
    if (!spiller_.joinable()) return {};
    spiller_.join();
    spillWriter_.reset();
    if (spillFailure_ == Error::None) return {};
    return fail(std::exchange(spillFailure_, Error::None));
  }

  // Creates the next run file (and the directory before the first).
  Result<RunFileWriter> createRun() {
    if (!directoryMade_) {
      if (auto made = createRunsDirectory(runsDirectory_); !made) return fail(made.error());
      directoryMade_ = true;
    }
    std::string path = runsDirectory_ + "/adjacency_run_" + std::to_string(runPaths_.size()) + ".bin";
    auto writer = RunFileWriter::create(path);
    if (!writer) return fail(writer.error());
    runPaths_.push_back(std::move(path));  // owned from here: removed by the destructor
    return writer;
  }

  // Writes `rows` as a run: each record is the key and the value side by
  // side (keys are unique, so records sort as keys).
  static Result<void> spill(HeldAdjacencyRows& rows, RunFileWriter& writer) noexcept {
    try {
      std::array<char, kAdjacencyKeyBytes + kAdjacencyMarkedWeightBytes> record;
      auto written = rows.drain([&](std::string_view key, std::string_view value) {
        std::memcpy(record.data(), key.data(), key.size());
        if (!value.empty()) std::memcpy(record.data() + key.size(), value.data(), value.size());
        return writer.append(std::string_view(record.data(), key.size() + value.size()));
      });
      if (!written) return written;
      return writer.finish();
    } catch (const std::bad_alloc&) {
      rows.clear();
      return fail(Error::OutOfMemory);
    }
  }

  std::string runsDirectory_;
  std::size_t sortRows_;
  std::size_t capacity_;  // rows held in memory before a spill
  bool halves_ = false;
  HeldAdjacencyRows filling_;
  HeldAdjacencyRows spilling_;  // with halves: the half a spill works on
  std::optional<RunFileWriter> spillWriter_;  // the run spiller_ writes
  std::thread spiller_;
  Error spillFailure_ = Error::None;  // how the last spill on spiller_ failed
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
    std::optional<AdjacencyWeightValue> copy;
    if (weightKey) {
      const PropertyRowKey wanted(edge, *weightKey);
      while (propertyRc == 0 && keyBefore(lmdbBytes(propertyKey), wanted.view())) {
        propertyRc = properties.step(propertyKey, propertyValue);
      }
      if (propertyRc != 0 && propertyRc != MDB_NOTFOUND) return fail(Error::LmdbCursorGetFailed);
      if (propertyRc == 0 && lmdbBytes(propertyKey) == wanted.view()) {
        const std::string_view stored = lmdbBytes(propertyValue);
        // A real is the copy exactly, and marked so; a whole number is
        // copied as a double the property row does not hold.
        if (std::optional<double> real = storedRealNumber(stored)) {
          copy.emplace(*real, true);
        } else if (std::optional<std::int64_t> whole = storedWholeNumber(stored)) {
          copy.emplace(static_cast<double>(*whole), false);
        }
      }
    }
    const std::string_view weight = copy ? copy->view() : std::string_view{};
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

// The build itself; buildAdjacency turns running out of memory into an error.
Result<AdjacencyBuildStats> buildAdjacencyRows(LayoutBStore& store, std::size_t sortRows) {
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

}  // namespace

std::string adjacencyRunsDirectory(std::string_view storePath) {
  std::string path(storePath);
  path.append("_adjacency_runs");
  return path;
}

Result<AdjacencyBuildStats> buildAdjacency(LayoutBStore& store, std::size_t sortRows) {
  if (store.env() == nullptr) return fail(Error::EnvClosed);
  // Memory the build cannot have (a run's read buffer, a path) fails the
  // build like any other error: the mark stays and the store refuses
  // transactions until the rows are built.
  try {
    return buildAdjacencyRows(store, sortRows);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel

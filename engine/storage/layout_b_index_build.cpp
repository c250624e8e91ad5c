#include "engine/storage/layout_b_index_build.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/index_run_file.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr std::string_view kScope = "lmdb_b";
constexpr std::uint64_t kProgressEvery = 100'000;

struct KindTables {
  LayoutBTable dictionary;
  LayoutBTable elements;
  LayoutBTable rows;
  LayoutBTable index;
  std::string_view name;
};

constexpr KindTables tablesOf(ElementKind kind) noexcept {
  return kind == ElementKind::vertex ? KindTables{LayoutBTable::vertexKeys, LayoutBTable::vertices,
                                                  LayoutBTable::vertexProperties, LayoutBTable::vertexIndex, "vertex"}
                                     : KindTables{LayoutBTable::edgeKeys, LayoutBTable::edges,
                                                  LayoutBTable::edgeProperties, LayoutBTable::edgeIndex, "edge"};
}

// One buffered key: where it sits in the key bytes, and its length.
struct KeyRef {
  std::uint32_t offset;
  std::uint16_t length;
};

std::uint64_t secondsSince(std::int64_t startNanos) {
  return static_cast<std::uint64_t>((systemClock().monotonicNanos() - startNanos) / 1'000'000'000);
}

// Buffers index keys back to back and spills them as sorted run files once
// the run limit is reached. Owns the runs directory and its files: the
// destructor removes both, whatever happened.
class IndexRunBuilder {
 public:
  IndexRunBuilder(std::string runsDirectory, std::size_t runLimit)
      : runsDirectory_(std::move(runsDirectory)), runLimit_(std::max<std::size_t>(runLimit, 1)) {}
  IndexRunBuilder(const IndexRunBuilder&) = delete;
  IndexRunBuilder& operator=(const IndexRunBuilder&) = delete;

  ~IndexRunBuilder() {
    if (!directoryMade_) return;
    for (const std::string& path : runPaths_) (void)::unlink(path.c_str());
    if (auto removed = removeTree(runsDirectory_); !removed) {
      logWarning(kScope, "create-index: could not remove '{}': {}", runsDirectory_, errorLogText(removed.error()));
    }
  }

  // True when the next key must go to a new run first. Offsets are 32-bit,
  // which the run limit keeps far away from at its default.
  bool full() const noexcept {
    return refs_.size() >= runLimit_ ||
           keys_.size() + kMaxIndexKeyBytes > std::numeric_limits<std::uint32_t>::max();
  }

  // Hot path: one append per index row.
  void add(std::string_view key) {
    refs_.push_back(KeyRef{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint16_t>(key.size())});
    keys_.append(key);
    peakBytes_ = std::max<std::uint64_t>(peakBytes_, keys_.capacity() + refs_.capacity() * sizeof(KeyRef));
  }

  std::size_t size() const noexcept { return refs_.size(); }
  std::string_view key(std::size_t i) const noexcept {
    return std::string_view(keys_.data() + refs_[i].offset, refs_[i].length);
  }

  void sort() {
    std::sort(refs_.begin(), refs_.end(), [this](const KeyRef& a, const KeyRef& b) {
      return keyBefore({keys_.data() + a.offset, a.length}, {keys_.data() + b.offset, b.length});
    });
  }

  // Sorts the buffered keys, writes them as the next run file and empties
  // the buffer (keeping its capacity). The directory is made with the first
  // run, so a build that fits in memory never touches the disk.
  Result<void> spill() {
    if (!directoryMade_) {
      if (auto made = createRunsDirectory(runsDirectory_); !made) return made;
      directoryMade_ = true;
    }
    sort();
    std::string path = runsDirectory_ + "/idx_run_" + std::to_string(runCounter_++) + ".bin";
    auto writer = RunFileWriter::create(path);
    if (!writer) return fail(writer.error());
    runPaths_.push_back(path);  // owned from here: removed by the destructor
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      if (auto appended = writer->append(key(i)); !appended) return appended;
    }
    if (auto finished = writer->finish(); !finished) return finished;
    runBytes_ += writer->bytesWritten();
    keys_.clear();
    refs_.clear();
    return {};
  }

  const std::vector<std::string>& runPaths() const noexcept { return runPaths_; }
  std::uint64_t runBytes() const noexcept { return runBytes_; }
  std::uint64_t peakBytes() const noexcept { return peakBytes_; }

 private:
  std::string runsDirectory_;
  std::size_t runLimit_;
  std::string keys_;
  std::vector<KeyRef> refs_;
  std::vector<std::string> runPaths_;
  std::uint64_t runCounter_ = 0;
  std::uint64_t runBytes_ = 0;
  std::uint64_t peakBytes_ = 0;
  bool directoryMade_ = false;
};

void logCreateIndexComplete(std::string_view kindName, std::uint64_t scanned, std::uint64_t written,
                            std::uint64_t seconds) {
  logInfo(kScope, "create-index: {} complete, scanned {}, wrote {}, elapsed {}s", kindName, scanned, written,
          seconds);
}

// Empties an index table inside the transaction.
Result<void> emptyTable(MDB_txn* txn, MDB_dbi table) {
  if (mdb_drop(txn, table, 0) != 0) return fail(Error::LmdbDropFailed);
  return {};
}

// Appends one key with an empty value. Keys come in ascending order, so the
// append fills pages without searching; should it be refused, a plain put
// places the key all the same.
Result<void> appendIndexRow(MDB_cursor* cursor, std::string_view key) {
  MDB_val k = lmdbValue(key), v{0, nullptr};
  if (mdb_cursor_put(cursor, &k, &v, MDB_APPEND) == 0) return {};
  k = lmdbValue(key);
  v = MDB_val{0, nullptr};
  if (mdb_cursor_put(cursor, &k, &v, 0) == 0) return {};
  return fail(Error::LmdbPutFailed);
}

}  // namespace

std::string indexRunsDirectory(std::string_view storePath, ElementKind kind) {
  std::string path(storePath);
  path.append("_").append(tablesOf(kind).name).append("_reindex_runs");
  return path;
}

Result<std::uint64_t> createIndex(LayoutBStore& store, MDB_txn* txn, ElementKind kind, IndexBuildStats* stats) {
  const KindTables tables = tablesOf(kind);
  const MDB_dbi indexTable = store.dbi(tables.index);
  const bool progress = store.indexBuildProgress;

  // The property key ids registered for the kind. A key registered for
  // several labels is listed several times; the set keeps one.
  std::pmr::monotonic_buffer_resource listing;
  auto definitions = scanIndexDefinitions(&listing, txn, store.dbi(LayoutBTable::catalog));
  if (!definitions) return fail(definitions.error());
  std::bitset<std::size_t{kMaxLayoutBNameId} + 1> indexed;
  for (const IndexDef& definition : *definitions) {
    if (definition.elementType != tables.name) continue;
    MDB_val k = lmdbValue(definition.key), v{};
    int rc = mdb_get(txn, store.dbi(tables.dictionary), &k, &v);
    if (rc == MDB_NOTFOUND || (rc == 0 && v.mv_size < 2)) continue;  // never written as a property
    if (rc != 0) return fail(Error::LmdbGetFailed);
    std::uint16_t keyId = loadBig<std::uint16_t>(v.mv_data);
    if (keyId <= kMaxLayoutBNameId) indexed.set(keyId);
  }
  if (indexed.none()) {
    if (auto emptied = emptyTable(txn, indexTable); !emptied) return fail(emptied.error());
    if (stats) *stats = IndexBuildStats{};
    return 0;
  }

  IndexRunBuilder builder(indexRunsDirectory(store.path(), kind), store.indexRunLimit);
  IndexBuildStats counts;
  const std::int64_t start = systemClock().monotonicNanos();

  // Scan: one pass over the property rows in key order, so the rows of one
  // element are adjacent and its existence is read once.
  {
    LmdbCursor rows;
    if (rows.open(txn, store.dbi(tables.rows)) != 0) return fail(Error::LmdbCursorOpenFailed);
    const MDB_dbi elements = store.dbi(tables.elements);
    std::array<char, 1024> arenaBytes;
    std::pmr::monotonic_buffer_resource arena(arenaBytes.data(), arenaBytes.size());
    std::array<char, kMaxIndexKeyBytes> indexKey;
    std::uint64_t lastElement = 0;
    bool lastExists = false;
    bool haveLast = false;
    MDB_val key{}, value{};
    int rc = rows.step(key, value, MDB_FIRST);
    // Hot path: once per property row of the kind.
    for (; rc == 0; rc = rows.step(key, value)) {
      ++counts.scanned;
      if (progress && counts.scanned % kProgressEvery == 0) {
        logInfo(kScope, "create-index: {} scanned {} property rows, queued {} index rows, elapsed {}s", tables.name,
                counts.scanned, counts.queued, secondsSince(start));
      }
      std::string_view k = lmdbBytes(key);
      if (k.size() < kPropertyRowKeyBytes) continue;
      std::uint16_t keyId = loadBig<std::uint16_t>(k.data() + 8);
      if (keyId > kMaxLayoutBNameId || !indexed.test(keyId)) continue;
      std::uint64_t element = loadBig<std::uint64_t>(k.data());
      if (!haveLast || element != lastElement) {
        IdKey id(element);
        MDB_val idKey = lmdbValue(id.view()), row{};
        int found = mdb_get(txn, elements, &idKey, &row);
        if (found != 0 && found != MDB_NOTFOUND) return fail(Error::LmdbGetFailed);
        lastElement = element;
        lastExists = found == 0;
        haveLast = true;
      }
      if (!lastExists || value.mv_size == 0) continue;
      arena.release();
      auto decoded = decodeIndexValue(lmdbBytes(value), &arena);
      if (!decoded) return fail(decoded.error());
      if (!*decoded) continue;
      std::size_t size = buildIndexKey(labelIdOf(element), keyId, **decoded, counterOf(element), indexKey);
      decoded->reset();
      if (builder.full()) {
        if (auto spilled = builder.spill(); !spilled) return fail(spilled.error());
      }
      builder.add({indexKey.data(), size});
      ++counts.queued;
    }
    // A failing cursor must not pass for the end of the rows: the index
    // would silently miss the rest.
    if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorGetFailed);
  }
  if (progress) {
    logInfo(kScope, "create-index: sorting {} index rows after {} property rows", counts.queued, counts.scanned);
  }

  if (auto emptied = emptyTable(txn, indexTable); !emptied) return fail(emptied.error());
  LmdbCursor out;
  if (out.open(txn, indexTable) != 0) return fail(Error::LmdbCursorOpenFailed);
  auto wrote = [&](std::string_view key) -> Result<void> {
    if (auto put = appendIndexRow(out.get(), key); !put) return put;
    ++counts.written;
    if (progress && counts.written % kProgressEvery == 0) {
      logInfo(kScope, "create-index: {} wrote {} index rows, elapsed {}s", tables.name, counts.written,
              secondsSince(start));
    }
    return {};
  };

  if (builder.runPaths().empty()) {
    builder.sort();
    for (std::size_t i = 0; i < builder.size(); ++i) {
      if (auto put = wrote(builder.key(i)); !put) return fail(put.error());
    }
  } else {
    if (builder.size() > 0) {
      if (auto spilled = builder.spill(); !spilled) return fail(spilled.error());
    }
    RunMerger merger;
    if (auto opened = merger.open(builder.runPaths()); !opened) return fail(opened.error());
    while (RunFileReader* reader = merger.smallest()) {
      if (auto put = wrote(reader->key()); !put) return fail(put.error());
      if (auto advanced = merger.advance(reader); !advanced) return fail(advanced.error());
    }
  }
  if (progress) logCreateIndexComplete(tables.name, counts.scanned, counts.written, secondsSince(start));

  counts.runFiles = builder.runPaths().size();
  counts.runFileBytes = builder.runBytes();
  counts.peakBufferBytes = builder.peakBytes();
  if (stats) *stats = counts;
  return counts.queued;
}

Result<void> rebuildLayoutBIndexes(LayoutBStore& store, MDB_txn* txn, ElementKind kind) {
  auto built = createIndex(store, txn, kind);
  if (!built) return fail(built.error());
  return {};
}

}  // namespace ostrel

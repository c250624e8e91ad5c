// Layout A's vertices: creation with an engine-chosen or a caller's id,
// the vertex id counter, relabelling, dropping a vertex with everything
// attached, index registration, look-ups by property (through the index or
// a bounded scan) and the adjacency cursor.
#include <bit>
#include <cstring>
#include <memory_resource>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/names.h"
#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"
#include "engine/storage/scan_bookmark.h"

namespace ostrel {
namespace {

// 2^63: addVertexWithId refuses this id and everything above it, so the highest id a caller can
// choose is 9223372036854775807.
constexpr std::uint64_t kFirstReservedVertexId = std::uint64_t{1} << 63;
// The longest property key findVerticesByIndex accepts; a key of exactly this many bytes passes.
constexpr std::size_t kMaxIndexedKeyBytes = 65535;

// The predicate kinds of an index look-up (the low five bits of the code).
enum IndexKind : std::uint8_t {
  // The numbering has gaps: codes not listed here, such as 1 or 9, are turned away by
  // indexKindYieldsRows.
  kEq = 0,
  kGt = 2,
  kGte = 3,
  kLt = 4,
  kLte = 5,
  kInside = 8,
  kBetween = 10,
  kStartingWith = 11,
};

// A new predicate kind must be added here as well as to IndexPredicate::test, or look-ups with it
// come back empty.
bool indexKindYieldsRows(std::uint8_t kind) noexcept {
  switch (kind) {
    case kEq: case kGt: case kGte: case kLt: case kLte: case kInside: case kBetween: case kStartingWith: return true;
    default: return false;
  }
}

// skip passes over one row and goes on, stop ends an index walk. LayoutAIndexScan treats both as
// no match.
enum class RowVerdict { yield, skip, stop };

// One index look-up over the rows of one key: where the walk starts and
// what each row passes. Rows sort by index form, then element id, so the
// first row that fails ends the walk.
struct IndexPredicate {
  std::uint8_t kind = kEq;
  std::string prefix;  // row prefix of the key
  std::string lower;   // prefix + index form of the (lower) value
  // Set only for kInside and kBetween when the caller gives an upper value; left empty, the range
  // has no upper end.
  std::optional<std::string> upper;  // prefix + index form of the upper value
  // The type byte of the value looked up, which follows the prefix in a row. When set, range kinds
  // keep to values of that type; when empty, the type is not checked.
  std::optional<std::uint8_t> typeByte;

  // The lower-than kinds begin at the first row of the key, or of the type, and run up to the
  // value. The others begin at the value itself: for greater than 10 the seek lands on the rows
  // for 10, which test then skips.
  std::string start() const {
    if (kind == kLt || kind == kLte) return typeByte ? prefix + static_cast<char>(*typeByte) : prefix;
    return lower;
  }

  // `row` is a whole row key: prefix, index form, element id.
  RowVerdict test(std::string_view row) const noexcept {
    // The last eight bytes of a row are the element id, so anything shorter cannot be a row, and
    // the subtraction below would wrap around.
    if (row.size() < 8) return RowVerdict::stop;
    const std::string_view valuePart = row.substr(0, row.size() - 8);
    auto sameType = [&] {
      if (!typeByte) return true;
      return valuePart.size() > prefix.size() && static_cast<std::uint8_t>(valuePart[prefix.size()]) == *typeByte;
    };
    switch (kind) {
      // The id is left out of the comparison, so every vertex that shares the value matches.
      case kEq: return valuePart == lower ? RowVerdict::yield : RowVerdict::stop;
      case kStartingWith: return row.starts_with(lower) ? RowVerdict::yield : RowVerdict::stop;
      case kLt:
      case kLte: {
        // The prefix check matters because the cursor runs straight on into the rows of the next
        // key.
        if (!row.starts_with(prefix) || !sameType()) return RowVerdict::stop;
        bool inRange = kind == kLt ? valuePart < lower : valuePart <= lower;
        return inRange ? RowVerdict::yield : RowVerdict::stop;
      }
      // A row is a value form followed by eight id bytes, so a row whose value equals the upper
      // one is longer and sorts after it. Comparing whole rows with a plain less-than therefore
      // leaves the upper value out.
      case kInside:
      case kBetween:
        // Both exclude the upper value.
        if (upper && !(row < *upper)) return RowVerdict::stop;
        // Below the upper value, the lower end is checked as for kGt and kGte.
        [[fallthrough]];
      case kGt:
      case kGte:
        if (!row.starts_with(prefix) || !sameType()) return RowVerdict::stop;
        // Rows equal to the lower value come first in the walk, so they are skipped rather than
        // ending it: with values 5, 5 and 7, greater than 5 gives skip, skip, yield. kInside
        // leaves the lower value out in the same way, while kBetween keeps it.
        if ((kind == kGt || kind == kInside) && valuePart == lower) return RowVerdict::skip;
        return RowVerdict::yield;
      default: return RowVerdict::stop;
    }
  }
};

}  // namespace

// --- Index look-ups ---------------------------------------------------------------------

namespace {

// Walks the index rows of one key from the predicate's start (or from a
// saved bookmark) and yields the vertex of each row that passes, after
// checking that the vertex still exists. A resumed scan pages: a page ends
// at its 5000th row, which is saved as the bookmark without being yielded,
// and is the first row the next page considers.
class LayoutAIndexIterator final : public ElementIterator<VertexId> {
 public:
  // Holds the store by reference and the transaction as a bare pointer, so both must outlive the
  // iterator. The paging state may be null, as when findVertexByKey asks for a single vertex.
  LayoutAIndexIterator(LayoutAStore& store, MDB_txn* txn, std::string key, IndexPredicate predicate,
                       PagingState* paging)
      : store_(store), txn_(txn), key_(std::move(key)), predicate_(std::move(predicate)), pages_(paging) {}

  // Stale rows are counted during the walk and reported once here, so a badly damaged index gives
  // one log line per look-up, not one per row.
  ~LayoutAIndexIterator() override {
    if (stale_ != 0) {
      logError("lmdb",
               "property index '{}': {} entries point at vertices that no longer exist and were skipped. The index is "
               "out of step with the data, which is an engine bug: please report it (ostreldb-admin check counts "
               "them).",
               key_, stale_);
    }
  }

  // Kept out of the constructor so that a failure can be returned; it must succeed before the
  // first next.
  Result<void> open() {
    if (cursor_.open(txn_, store_.dbi(LayoutATable::propertyIndex)) != 0) return fail(Error::LmdbCursorOpenFailed);
    return {};
  }

  Result<bool> next(VertexId& vertex) override {
    MDB_val row{}, value{};
    int rc;
    // Once the walk has ended, further calls answer false without moving the cursor again.
    if (finished_) return false;
    if (!started_) {
      started_ = true;
      // Both seeks only position the cursor. The row they land on goes through the same loop
      // below, so the bookmarked row is tested again like any other.
      rc = pages_.resuming() ? seekScanBookmark(cursor_, pages_.bookmark(), row, value).rc
                             : cursor_.seek(predicate_.start(), row, value);
    } else {
      rc = cursor_.step(row, value);
    }
    // The step sits in the loop header, so each continue below moves on to the next row, and its
    // result is checked at the top.
    for (;; rc = cursor_.step(row, value)) {
      if (rc == MDB_NOTFOUND) return finish();
      if (rc != 0) return fail(Error::LmdbCursorFailed);
      const std::string_view r = lmdbBytes(row);
      RowVerdict verdict = predicate_.test(r);
      if (verdict == RowVerdict::stop) return finish();
      if (verdict == RowVerdict::skip) continue;
      // Counted after the verdict and before the existence check: rows skipped as equal to the
      // lower bound do not use up the page, but stale rows do.
      if (pages_.countEndsPage(r)) return finish();
      // The element id is the last eight bytes of the row, big-endian.
      const VertexId id = loadBig<std::uint64_t>(r.data() + r.size() - 8);
      auto blob = store_.get(txn_, LayoutATable::main, VertexBlobKeyA(id).view());
      if (!blob) return fail(blob.error());
      if (!*blob) {
        // The counter stops at its maximum instead of wrapping to zero, which would silence the
        // report in the destructor.
        if (stale_ != UINT32_MAX) ++stale_;
        continue;
      }
      vertex = id;
      return true;
    }
  }

 private:
  // Marks the walk as ended for good and returns false, so next can hand it straight back.
  bool finish() {
    finished_ = true;
    return false;
  }

  LayoutAStore& store_;
  MDB_txn* txn_;
  std::string key_;
  IndexPredicate predicate_;
  PageCounter pages_;
  LmdbCursor cursor_;
  std::uint32_t stale_ = 0;
  bool started_ = false;
  bool finished_ = false;
};


// The same look-up without the index, for a value whose index form is too
// long to have rows: every vertex's value of the key is put in index form
// and tested as its row would be. Bounded by the un-indexed scan cap; pages
// like the index walk (by vertex blob key).
class LayoutAIndexScan final : public ElementIterator<VertexId> {
 public:
  // The cap is read once here, so one scan keeps the same limit to its end.
  LayoutAIndexScan(LayoutAStore& store, MDB_txn* txn, std::string key, IndexPredicate predicate, PagingState* paging)
      : store_(store), txn_(txn), key_(std::move(key)), predicate_(std::move(predicate)), pages_(paging),
        cap_(unindexedScanCap()) {}

  Result<void> open() {
    if (cursor_.open(txn_, store_.dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
    return {};
  }

  Result<bool> next(VertexId& vertex) override {
    MDB_val blob{}, value{};
    int rc;
    if (finished_) return false;
    if (!started_) {
      started_ = true;
      rc = pages_.resuming() ? seekScanBookmark(cursor_, pages_.bookmark(), blob, value).rc
                             : cursor_.seek(kVertexBlobPrefixA, blob, value);
    } else {
      rc = cursor_.step(blob, value);
    }
    // Declared outside the loop so that its buffer is reused from vertex to vertex.
    std::string row;
    for (;; rc = cursor_.step(blob, value)) {
      if (rc == MDB_NOTFOUND) return finish();
      if (rc != 0) return fail(Error::LmdbCursorFailed);
      const std::string_view k = lmdbBytes(blob);
      // A vertex blob key is a two-byte prefix and an eight-byte id, ten bytes in all. The main
      // table holds other kinds of keys too, so the first key without the prefix marks the end of
      // the vertices.
      if (k.size() < 10 || !k.starts_with(kVertexBlobPrefixA)) return finish();
      // Zero means no cap. With a cap of 3, three vertices are examined and meeting a fourth is an
      // error; a store of exactly three ends normally. The count starts from zero in each
      // iterator.
      if (cap_ != 0 && examined_ >= cap_) {
        logError("lmdb",
                 "findVertexByKey: '{}' un-indexed scan hit the {}-row cap -- aborting this lookup. Register an index "
                 "on this property.",
                 key_, cap_);
        return fail(Error::UnindexedScanBudgetExceeded);
      }
      ++examined_;
      const VertexId id = loadBig<std::uint64_t>(k.data() + 2);
      // Frees what the previous vertex's property used, so memory stays bounded over a long scan.
      // A property read into scratch_ must not be kept past this point.
      scratch_.release();
      auto property = store_.readVertexProperty(txn_, id, key_, &scratch_);
      if (!property) return fail(property.error());
      // A vertex without the property would have no index row either.
      if (!*property) continue;
      // Prefix, value form and big-endian id are joined exactly as in an index row, so
      // IndexPredicate::test gives the same verdict here as on the index.
      row.assign(predicate_.prefix);
      serializeValueA(row, **property);
      appendBig(row, id);
      // Vertices arrive in key order, not in order of value, so even a stop verdict says nothing
      // about the next one and the scan must go on.
      if (predicate_.test(row) != RowVerdict::yield) continue;
      // The bookmark is the vertex blob key, not the row built above, because that is what this
      // cursor seeks when the scan resumes. Only matching vertices count towards the page.
      if (pages_.countEndsPage(k)) return finish();
      vertex = id;
      return true;
    }
  }

 private:
  bool finish() {
    finished_ = true;
    return false;
  }

  LayoutAStore& store_;
  MDB_txn* txn_;
  std::string key_;
  IndexPredicate predicate_;
  PageCounter pages_;
  std::uint64_t cap_;
  std::uint64_t examined_ = 0;
  LmdbCursor cursor_;
  std::pmr::monotonic_buffer_resource scratch_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

// Returns an iterator that reads through the given transaction as it is advanced, so it must be
// finished with before that transaction ends. Errors met during the walk come from next, not from
// this call.
Result<VertexIterator> LayoutAStore::findVerticesByIndex(Transaction& txn, std::string_view key,
                                                         std::uint8_t predicateKind, const PropertyValue& value,
                                                         const PropertyValue* upperValue, PagingState* paging) {
  auto registered = isIndexRegisteredA(txn.handle(), ElementKind::vertex, key);
  if (!registered) return fail(registered.error());
  // findVertexByKey relies on this exact error to switch to its own scan. It is checked before the
  // key length, so an over-long key that is not registered also ends here.
  if (!*registered) return fail(Error::PropertyNotIndexed);
  if (key.size() > kMaxIndexedKeyBytes) return fail(Error::KeyTooLong);

  IndexPredicate predicate;
  // Only the low five bits choose the kind: a code of 35 becomes 3, which is kGte.
  predicate.kind = predicateKind & 0x1F;
  // An unknown kind is answered with no rows, not with an error.
  if (!indexKindYieldsRows(predicate.kind)) return makeEmptyIterator<VertexId>();
  predicate.prefix = indexRowPrefixA(key);
  predicate.lower = predicate.prefix;
  serializeValueA(predicate.lower, value);
  // Takes the size of the value form alone, so the prefix is subtracted again.
  bool fits = indexRowFits(key, predicate.lower.size() - predicate.prefix.size());
  predicate.typeByte = indexTypeByteA(value);
  // The other kinds ignore an upper value, even if one is passed.
  if (upperValue != nullptr && (predicate.kind == kInside || predicate.kind == kBetween)) {
    predicate.upper = predicate.prefix;
    serializeValueA(*predicate.upper, *upperValue);
    // Either bound being too long is enough to leave the index; an upper bound that fits does not
    // undo a lower one that does not.
    fits = fits && indexRowFits(key, predicate.upper->size() - predicate.prefix.size());
  }

  // The walk compares against forms that the index can hold. A bound beyond that size is looked
  // for in the stored properties themselves.
  if (!fits) {
    auto scan = std::make_unique<LayoutAIndexScan>(*this, txn.handle(), std::string(key), std::move(predicate), paging);
    if (auto opened = scan->open(); !opened) return fail(opened.error());
    return VertexIterator(std::move(scan));
  }
  auto walk = std::make_unique<LayoutAIndexIterator>(*this, txn.handle(), std::string(key), std::move(predicate), paging);
  if (auto opened = walk->open(); !opened) return fail(opened.error());
  return VertexIterator(std::move(walk));
}

// The lock covers both the check and the insert, so two threads meeting the same key at once still
// log a single warning.
void LayoutAStore::warnUnindexedOnce(std::string_view key) {
  std::lock_guard locked(warnedMutex_);
  if (warnedKeys_.contains(key)) return;
  warnedKeys_.emplace(key);
  logWarning("lmdb",
             "lookup by '{}' has no index -- scanning every vertex (correct, but slow). Register an index on '{}'. "
             "(Logged once per key.)",
             key, key);
}

// Looks for one vertex whose value equals the given one and stops at the first match in blob key
// order. Values are compared directly by propertyValuesEqualA, without building index forms,
// unlike LayoutAIndexScan.
Result<std::optional<VertexId>> LayoutAStore::scanForVertexByKey(MDB_txn* txn, std::string_view key,
                                                                 const PropertyValue& value) {
  const std::uint64_t cap = unindexedScanCap();
  LmdbCursor cursor;
  if (cursor.open(txn, dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
  std::pmr::monotonic_buffer_resource scratch;
  std::uint64_t examined = 0;
  MDB_val blob{}, unused{};
  int rc = cursor.seek(kVertexBlobPrefixA, blob, unused);
  for (; rc == 0; rc = cursor.step(blob, unused)) {
    const std::string_view k = lmdbBytes(blob);
    // The first key outside the vertex blobs ends the search with no match.
    if (k.size() < 10 || !k.starts_with(kVertexBlobPrefixA)) return std::nullopt;
    // Checked before the vertex is read, so exactly cap vertices can be examined; zero turns the
    // limit off.
    if (cap != 0 && examined >= cap) {
      logError("lmdb",
               "findVertexByKey: '{}' un-indexed scan hit the {}-row cap -- aborting this lookup. Register an index "
               "on this property.",
               key, cap);
      return fail(Error::UnindexedScanBudgetExceeded);
    }
    ++examined;
    const VertexId id = loadBig<std::uint64_t>(k.data() + 2);
    // Reuses the scratch memory; the property of the vertex before is no longer needed.
    scratch.release();
    auto property = readVertexProperty(txn, id, key, &scratch);
    if (!property) return fail(property.error());
    if (*property && propertyValuesEqualA(**property, value)) return id;
  }
  // The loop also ends on a cursor failure. Only MDB_NOTFOUND means the table was read to its end,
  // so anything else must not pass for no match.
  if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return std::nullopt;
}

// Tries the index first and falls back to a full scan only when the key has none. If several
// vertices share the value, the first one met is returned.
Result<std::optional<VertexId>> LayoutAStore::findVertexByKey(Transaction& txn, std::string_view key,
                                                              const PropertyValue& value) {
  // Without a paging state, since a single row is wanted.
  auto found = findVerticesByIndex(txn, key, kEq, value, nullptr, nullptr);
  if (found) {
    VertexId vertex = 0;
    auto more = (*found)->next(vertex);
    if (!more) return fail(more.error());
    if (!*more) return std::nullopt;
    return vertex;
  }
  // Other errors are real failures, and scanning in their place would hide them.
  if (found.error() != Error::PropertyNotIndexed) return fail(found.error());
  warnUnindexedOnce(key);
  return scanForVertexByKey(txn.handle(), key, value);
}

// The label argument is ignored, because registration is by element kind and key. Any element type
// other than "edge" counts as a vertex.
Result<bool> LayoutAStore::isIndexRegistered(Transaction& txn, std::string_view elementType, std::string_view,
                                             std::string_view key) {
  return isIndexRegisteredA(txn.handle(), elementType == "edge" ? ElementKind::edge : ElementKind::vertex, key);
}

Result<void> LayoutAStore::registerIndex(Transaction& txn, std::string_view elementType, std::string_view label,
                                         std::string_view key) {
  // The label is optional and only checked for form; it does not narrow the index, which covers
  // the key under every label.
  if (!label.empty()) {
    if (auto checked = checkName(label); !checked) return checked;
  }
  if (auto checked = checkName(key); !checked) return checked;
  const bool edge = elementType == "edge";
  auto registered = isIndexRegisteredA(txn.handle(), edge ? ElementKind::edge : ElementKind::vertex, key);
  if (!registered) return fail(registered.error());
  // Registering twice is harmless: the second call succeeds without another backfill.
  if (*registered) return {};
  if (edge) return registerIndexA(txn.handle(), 1, key);
  // Vertices that already exist need rows too, because from now on findVertexByKey trusts the
  // index for this key and no longer scans.
  auto count = registerAndBackfillA(txn.handle(), key);
  if (!count) return fail(count.error());
  logInfo("lmdb", "registerIndex: '{}' registered and backfilled ({} entries)", key, *count);
  return {};
}

// --- Creation and the id counter ---------------------------------------------------------

Result<void> LayoutAStore::createVertex(MDB_txn* txn, std::string_view label, VertexId id) {
  // Writes the two records that make a vertex, its blob and its label index entry, in the caller's
  // transaction. It does not look whether the id is taken; that is up to the caller.
  if (auto checked = checkName(label); !checked) return checked;
  // Built-in labels are stored as id 0 and are not registered.
  std::uint32_t labelId = 0;
  if (!isBuiltInVertexLabelA(label)) {
    auto registered = getOrRegisterLabelId(txn, LayoutATable::vertexLabels, label);
    if (!registered) return fail(registered.error());
    labelId = *registered;
  }
  char labelBytes[4];
  // The same four big-endian bytes become the value of both records. relabelVertex and dropVertex
  // refuse a blob of any other size.
  storeBig(labelBytes, labelId);
  const std::string_view labelView(labelBytes, 4);
  const VertexBlobKeyA blobKey(id);
  auto put = capturedPutA(txn, LayoutATable::main, blobKey.view(), labelView);
  // Failure comes on two levels: the Result itself, and inside it the LMDB code, where zero is
  // success. Both have to be checked.
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store vertex blob: key={}, value={}", describeLmdbValueA(blobKey.view()),
             describeLmdbValueA(labelView));
    return fail(Error::LmdbPutFailed);
  }
  // Without this entry the vertex would exist but be missing from its label's index.
  auto filed = addLabelIndexEntry(txn, LayoutATable::vertexLabels, labelId, id, labelView);
  if (!filed) return fail(filed.error());
  if (*filed != 0) {
    auto entryKey = labelIndexKeyA(labelId, id);
    logError("lmdb", "Failed to store vertex label: key={}, value={}",
             describeLmdbValueA({entryKey.data(), entryKey.size()}), describeLmdbValueA(labelView));
    return fail(Error::LmdbPutFailed);
  }
  return {};
}

// The id is taken and the vertex written in the same transaction. No check for an id in use is
// made here; the counter is relied on for that.
Result<VertexId> LayoutAStore::addVertex(Transaction& txn, std::string_view label) {
  auto id = takeNextId(txn.handle(), kNextVertexIdKeyA);
  if (!id) return fail(id.error());
  if (auto created = createVertex(txn.handle(), label, *id); !created) return fail(created.error());
  return *id;
}

// A vertex written over an existing one would be counted twice and keep a
// stale label index entry, so an id in use is refused.
Result<void> LayoutAStore::addVertexWithId(Transaction& txn, std::string_view label, VertexId id) {
  // createVertex checks the name again; checking it first means a bad label is reported before any
  // problem with the id.
  if (auto checked = checkName(label); !checked) return checked;
  if (id >= kFirstReservedVertexId) return fail(Error::TopBitReserved);
  // The blob is what marks a vertex as existing, so its presence alone decides whether the id is
  // in use.
  auto blob = get(txn.handle(), LayoutATable::main, VertexBlobKeyA(id).view());
  if (!blob) return fail(blob.error());
  if (*blob) return fail(Error::VertexIdInUse);
  // The id counter is not moved here; advanceNextVertexId is the separate call for that.
  return createVertex(txn.handle(), label, id);
}

// Draws from the same counter as addVertex, so ids given out by either come from one sequence.
Result<std::uint64_t> LayoutAStore::nextVertexId(Transaction& txn) {
  return takeNextId(txn.handle(), kNextVertexIdKeyA);
}

Result<void> LayoutAStore::advanceNextVertexId(Transaction& txn, std::uint64_t atLeast) {
  return advanceIdCounter(txn.handle(), kNextVertexIdKeyA, atLeast);
}

// --- Relabel and drop ---------------------------------------------------------------------

Result<void> LayoutAStore::relabelVertex(Transaction& txn, VertexId vertex, std::string_view label) {
  // Changes the label in three writes: the old label index entry goes, the new one is added and
  // the blob is overwritten. A failure part way undoes nothing, so after an error the caller must
  // abort the transaction.
  if (auto checked = checkName(label); !checked) return checked;
  MDB_txn* handle = txn.handle();
  const VertexBlobKeyA blobKey(vertex);
  MDB_val k = lmdbValue(blobKey.view()), v{};
  int rc = mdb_get(handle, dbi(LayoutATable::main), &k, &v);
  if (rc == MDB_NOTFOUND) {
    logError("lmdb", "relabelVertex: vb: not found for id={}", vertex);
    return fail(Error::NotFound);
  }
  if (rc != 0) {
    logError("lmdb", "relabelVertex: mdb_get failed rc={} for id={}", rc, vertex);
    return fail(Error::DbGetFailed);
  }
  // The blob is exactly one four-byte label id; reading any other size as one would give a wrong
  // label or run past its end.
  if (v.mv_size != 4) {
    logError("lmdb", "relabelVertex: malformed vb: blob for id={} size={}", vertex, v.mv_size);
    return fail(Error::MalformedRecord);
  }
  // Decoded now because v points into LMDB's memory, which is no longer valid after the next
  // write, and registering a label may write.
  const std::uint32_t oldLabel = loadBig<std::uint32_t>(v.mv_data);

  std::uint32_t newLabel = 0;
  if (!isBuiltInVertexLabelA(label)) {
    auto registered = getOrRegisterLabelId(handle, LayoutATable::vertexLabels, label);
    if (!registered) {
      logError("lmdb", "relabelVertex: getOrRegisterLabelId failed: {}", errorName(registered.error()));
      return fail(registered.error());
    }
    newLabel = *registered;
  }
  // With equal ids there is nothing to move, so no record is touched.
  if (newLabel == oldLabel) return {};

  // The entry is found by the old label id. Left in place, it would list the vertex under both
  // labels.
  if (auto deleted = deleteLabelIndexEntry(handle, LayoutATable::vertexLabels, oldLabel, vertex); !deleted) {
    logError("lmdb", "relabelVertex: deleteLabelIndexEntry failed: {}", errorName(deleted.error()));
    return deleted;
  }
  char labelBytes[4];
  storeBig(labelBytes, newLabel);
  const std::string_view labelView(labelBytes, 4);
  auto filed = addLabelIndexEntry(handle, LayoutATable::vertexLabels, newLabel, vertex, labelView);
  if (!filed) return fail(filed.error());
  if (*filed != 0) {
    logError("lmdb", "relabelVertex: mdb_put vertex_label_dbi failed rc={}", *filed);
    return fail(Error::LmdbPutFailed);
  }
  // The blob must name the same label as the index entry, since the next relabel or drop uses it
  // to find that entry.
  auto put = capturedPutA(handle, LayoutATable::main, blobKey.view(), labelView);
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "relabelVertex: mdb_put vb: failed rc={}", *put);
    return fail(Error::LmdbPutFailed);
  }
  return {};
}

// Removes the vertex in this order: label index entry, property index rows, out-edges, in-edges,
// property rows and finally the blob. An error part way leaves the earlier deletions in the
// transaction, so the caller must abort it.
Result<void> LayoutAStore::dropVertex(Transaction& txn, VertexId vertex) {
  MDB_txn* handle = txn.handle();
  const VertexBlobKeyA blobKey(vertex);
  MDB_val k = lmdbValue(blobKey.view()), v{};
  int rc = mdb_get(handle, dbi(LayoutATable::main), &k, &v);
  if (rc == MDB_NOTFOUND) return fail(Error::NotFound);
  if (rc != 0) return fail(Error::DbGetFailed);
  if (v.mv_size != 4) return fail(Error::MalformedRecord);
  // Read out before the first delete, after which v may no longer be used.
  const std::uint32_t labelId = loadBig<std::uint32_t>(v.mv_data);

  // Everything is collected before anything is deleted, so no cursor walks
  // over keys being deleted.
  const std::string rowPrefix = vertexPropertyKeyA(vertex);
  // Backs the decoded values, and is declared before them so that it is destroyed after them.
  std::pmr::unsynchronized_pool_resource scratch;
  std::vector<std::pair<std::string, PropertyValue>> properties;
  {
    // The inner scope ends this cursor before the deletions below begin.
    LmdbCursor cursor;
    if (cursor.open(handle, dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
    MDB_val key{}, value{};
    for (rc = cursor.seek(rowPrefix, key, value); rc == 0; rc = cursor.step(key, value)) {
      std::string_view row = lmdbBytes(key);
      if (!row.starts_with(rowPrefix)) break;
      // What follows the prefix in the key is the property name. The value is kept as well,
      // because its index row can only be found from it.
      properties.emplace_back(std::string(row.substr(rowPrefix.size())), decodeStoredValueA(lmdbBytes(value), &scratch));
    }
    // Leaving the loop by break keeps rc at zero, so only a true cursor failure is caught here.
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }

  if (auto deleted = deleteLabelIndexEntry(handle, LayoutATable::vertexLabels, labelId, vertex); !deleted) {
    return deleted;
  }
  for (const auto& [name, value] : properties) {
    auto indexed = isIndexRegisteredA(handle, ElementKind::vertex, name);
    if (!indexed) return fail(indexed.error());
    // A key without a registered index has no rows to remove.
    if (!*indexed) continue;
    // The final false asks for the row to be taken out, not added.
    if (auto removed = updateIndex(handle, vertex, name, value, false); !removed) return removed;
  }

  // Out-edges go first, with an empty label standing for all labels. In-edges are read only
  // afterwards, so an edge from the vertex to itself that is removed here is not collected a
  // second time.
  if (auto dropped = dropEdgesWithLabel(txn, vertex, {}); !dropped) return dropped;

  struct InEdge {
    EdgeId edge;
    VertexId source;
    std::string label;
  };
  std::vector<InEdge> inEdges;
  {
    // The reverse adjacency keys of this vertex, again with no label so that every label is
    // covered.
    const std::string prefix = adjacencyPrefixA(true, vertex, {});
    LmdbCursor cursor;
    if (cursor.open(handle, dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
    MDB_val key{}, value{};
    for (rc = cursor.seek(prefix, key, value); rc == 0; rc = cursor.step(key, value)) {
      std::string_view reverseKey = lmdbBytes(key);
      if (!reverseKey.starts_with(prefix)) break;
      auto parts = parseAdjacencyKeyA(reverseKey, true);
      if (!parts) return fail(Error::MalformedRecorda);
      // The label is copied, since the key it points into does not survive the deletions that
      // follow.
      inEdges.push_back(InEdge{parts->edge, parts->second, std::string(parts->label)});
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }
  // Seen from here the other vertex is the source and the dropped one the target, so they are
  // passed in that order.
  for (const InEdge& edge : inEdges) {
    if (auto deleted = deleteEdge(handle, edge.edge, edge.source, vertex, edge.label); !deleted) return deleted;
  }

  {
    LmdbCursor cursor;
    if (cursor.open(handle, dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
    MDB_val key{}, value{};
    rc = cursor.seek(rowPrefix, key, value);
    // Here rows are deleted under the cursor itself, which LMDB allows: after the delete, the step
    // lands on the row that followed. The prefix is checked before each delete, so the next
    // vertex's properties are not touched.
    while (rc == 0 && lmdbBytes(key).starts_with(rowPrefix)) {
      auto deleted = capturedCursorDeleteA(handle, LayoutATable::main, cursor.get());
      if (!deleted) return fail(deleted.error());
      if (*deleted != 0) return fail(Error::LmdbCursorDelFailed);
      rc = cursor.step(key, value);
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }

  auto deleted = capturedDeleteA(handle, LayoutATable::main, blobKey.view());
  if (!deleted) return fail(deleted.error());
  // A blob that is already gone counts as deleted.
  if (*deleted != 0 && *deleted != MDB_NOTFOUND) return fail(Error::LmdbDelFailed);
  logInfo("lmdb", "Successfully dropped vertex {} and all associated edges/properties", vertex);
  return {};
}

// Turns a missing vertex into an empty optional, so callers can ask about an id without treating
// its absence as an error; other failures are passed on.
Result<std::optional<std::pmr::string>> LayoutAStore::findVertexLabel(Transaction& txn, VertexId vertex,
                                                                      std::pmr::memory_resource* memory) {
  auto label = getVertexLabel(txn, vertex, memory);
  if (!label) {
    if (label.error() == Error::NotFound) return std::nullopt;
    return fail(label.error());
  }
  return std::move(label->label);
}

// --- Adjacency ------------------------------------------------------------------------------

namespace {

// The edges at one end of a vertex as adjacency items. Out-edges carry the
// weight of their record (read by the edge scan); in-edges read the record
// through the 'e' key their "re" key names.
class LayoutAAdjacencyCursor final : public ElementIterator<AdjacentEdge> {
 public:
  // The direction must be the one the edge iterator was made for, as adjacentEdges ensures; it
  // decides which end is reported as the other vertex.
  LayoutAAdjacencyCursor(LayoutAStore& store, MDB_txn* txn, EdgeIterator edges, VertexId vertex, Direction direction)
      : store_(store), txn_(txn), edges_(std::move(edges)), vertex_(vertex), direction_(direction) {}

  // Hot path: one cursor step per edge (and one point read per in-edge).
  Result<bool> next(AdjacentEdge& item) override {
    EdgeView view;
    auto more = edges_->next(view);
    // Passes both the end of the edges and an error through unchanged, leaving the item untouched.
    if (!more || !*more) return more;
    item.edge = view.id;
    if (direction_ == Direction::out) {
      item.other = view.in;
      // The bits of the weight are carried over as they are, with no numeric conversion; bit_cast
      // compiles only if the weight is eight bytes wide.
      item.weightBits = std::bit_cast<std::uint64_t>(view.weight);
      return true;
    }
    item.other = view.out;
    std::optional<EdgeRecord> record;
    // Rebuilds the forward key of the edge. For an edge from 7 to 9 met at vertex 9, view.out is 7
    // and vertex_ is 9, so the key is that of 7 to 9.
    auto key = buildAdjacencyKeyA(keyBuffer_, false, view.out, view.label, vertex_, view.id);
    if (key) {
      auto found = store_.get(txn_, LayoutATable::main, *key);
      if (!found) return fail(found.error());
      if (*found) record = decodeEdgeRecordA(**found);
    }
    // Reached when the key could not be built or gave no record; the edge id alone is then used to
    // find it.
    if (!record) {
      auto found = store_.getEdgeRecord(txn_, view.id);
      if (!found) return fail(found.error());
      if (*found) record = decodeEdgeRecordA(**found);
    }
    // An edge that is listed but has no record in either place is reported as an error, not
    // skipped or given a made-up weight.
    if (!record) return fail(Error::CorruptEdge);
    item.weightBits = std::bit_cast<std::uint64_t>(record->weight);
    return true;
  }

 private:
  LayoutAStore& store_;
  MDB_txn* txn_;
  EdgeIterator edges_;
  VertexId vertex_;
  Direction direction_;
  // Working space for the forward key, kept as a member so that it serves every in-edge in turn.
  AdjacencyKeyBufferA keyBuffer_;
};

}  // namespace

// Wraps the ordinary edge cursor for the chosen end. The result keeps reading through the
// transaction, so it must not be used after that has ended.
Result<AdjacencyCursor> LayoutAStore::adjacentEdges(Transaction& txn, VertexId vertex, Direction direction,
                                                    std::string_view label) {
  auto edges = direction == Direction::out ? outEdgeCursor(txn, vertex, label, nullptr)
                                           : inEdgeCursor(txn, vertex, label, nullptr);
  if (!edges) return fail(edges.error());
  return AdjacencyCursor(
      std::make_unique<LayoutAAdjacencyCursor>(*this, txn.handle(), std::move(*edges), vertex, direction));
}

}  // namespace ostrel

// Layout A's property index: registrations in "indexed_properties", one
// row per (key, value, element) in "property_index", the upkeep that the
// property writers call, registration with backfill, and the one-time
// upgrade of indexes written in an older index form.
//
// A value whose index form is over 256 bytes (or whose row would pass
// LMDB's key limit) gets no row, as older engines stored it; look-ups with
// such a value scan instead of trusting the index (layout_a_vertices.cpp).
// Every other failure to write a row fails the write, so rows are never
// silently missing.
#include <memory_resource>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/storage/layout_a_codec.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/layout_a_store.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr std::size_t kMaxIndexedKeyBytes = 65535;
// 13 is the 0xFF byte plus the 12 characters of the name. The leading 0xFF keeps this row apart
// from vertex registrations, which begin with 0 in the same database.
constexpr std::string_view kIndexFormatKey("\xFF" "index_format", 13);
constexpr std::uint8_t kIndexFormatVersion = 2;

}  // namespace

bool LayoutAStore::indexRowFits(std::string_view key, std::size_t encodingBytes) const noexcept {
  if (encodingBytes > kMaxIndexFormBytesA) return false;
  // Counts 3 bytes beside the key name, the name, the value's index form and the 8-byte element
  // id. For a 4-byte name and a 10-byte form that is 3 + 4 + 10 + 8 = 25. Under a 511-byte limit,
  // a 256-byte form leaves room for a name of at most 244 bytes.
  const std::size_t rowBytes = 3 + key.size() + encodingBytes + 8;
  return rowBytes <= maxKeyBytes_;
}

Result<std::optional<PropertyValue>> LayoutAStore::readVertexProperty(MDB_txn* txn, VertexId vertex,
                                                                      std::string_view key,
                                                                      std::pmr::memory_resource* memory) {
  // A missing row yields an empty optional, not an error. Taking the raw transaction handle lets
  // the backfill below use this inside a write transaction that is already open.
  auto row = get(txn, LayoutATable::main, vertexPropertyKeyA(vertex, key));
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return decodeStoredValueA(**row, memory);
}

Result<std::optional<PropertyValue>> LayoutAStore::getVertexProperty(Transaction& txn, VertexId vertex,
                                                                     std::string_view key,
                                                                     std::pmr::memory_resource* memory) {
  return readVertexProperty(txn.handle(), vertex, key, memory);
}

Result<void> LayoutAStore::registerIndexA(MDB_txn* txn, std::uint8_t elementType, std::string_view key) {
  const std::string registration = indexRegistrationKeyA(elementType, key);
  // Two layers can fail here: `put` itself carries an error of the captured write, and `*put`
  // holds the LMDB return code. The other captured calls in this file are checked the same way.
  auto put = capturedPutA(txn, LayoutATable::indexedProperties, registration, "\x01");
  if (!put) return fail(put.error());
  if (*put != 0) {
    logError("lmdb", "Failed to store indexed property: key={}, value={}", describeLmdbValueA(registration),
             describeLmdbValueA("\x01"));
    return fail(Error::LmdbPutFailed);
  }
  // The registry is in memory, outside the LMDB transaction. Running out of memory here is logged
  // and not returned, because the stored row already records the registration.
  try {
    indexRegistry_.add(key);
  } catch (const std::bad_alloc&) {
    logWarning("lmdb", "registerIndex: in-memory registry insert failed for key {}: {}", key,
               errorName(Error::OutOfMemory));
  }
  return {};
}

// Builds a vertex index from nothing: registers the key, deletes its existing rows, then adds a
// row for each vertex that has the property. Clearing first matters because a row in an older form
// has a different key, so the new row would not overwrite it.
Result<std::uint64_t> LayoutAStore::registerAndBackfillA(MDB_txn* txn, std::string_view key) {
  if (auto registered = registerIndexA(txn, 0, key); !registered) return fail(registered.error());
  if (key.size() > kMaxIndexedKeyBytes) return fail(Error::KeyTooLong);

  const std::string prefix = indexRowPrefixA(key);
  {
    LmdbCursor rows;
    if (rows.open(txn, dbi(LayoutATable::propertyIndex)) != 0) return fail(Error::LmdbCursorOpenFailed);
    MDB_val row{}, value{};
    int rc = rows.seek(prefix, row, value);
    while (rc == 0 && lmdbBytes(row).starts_with(prefix)) {
      auto deleted = capturedCursorDeleteA(txn, LayoutATable::propertyIndex, rows.get());
      if (!deleted) return fail(deleted.error());
      if (*deleted != 0) return fail(Error::LmdbPutFailed);
      // Seeking the prefix again makes the loop independent of where the delete leaves the cursor.
      // Three rows take three deletes and four seeks, the last finding nothing under the prefix.
      rc = rows.seek(prefix, row, value);
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }

  std::uint64_t count = 0;
  LmdbCursor vertices;
  if (vertices.open(txn, dbi(LayoutATable::main)) != 0) return fail(Error::LmdbCursorOpenFailed);
  // The pool lets each decoded value reuse memory released by the one before, instead of going to
  // the heap for every vertex.
  std::pmr::unsynchronized_pool_resource scratch;
  MDB_val blob{}, value{};
  int rc = vertices.seek(kVertexBlobPrefixA, blob, value);
  for (; rc == 0; rc = vertices.step(blob, value)) {
    std::string_view k = lmdbBytes(blob);
    // A vertex key is the 2-byte prefix plus an 8-byte id, so 10 bytes is the least that can be
    // read. The first key of another kind ends the scan.
    if (k.size() <= 9 || !k.starts_with(kVertexBlobPrefixA)) break;
    const VertexId vertex = loadBig<std::uint64_t>(k.data() + 2);
    auto property = readVertexProperty(txn, vertex, key, &scratch);
    if (!property) return fail(property.error());
    if (!*property) continue;
    if (auto added = updateIndex(txn, vertex, key, **property, true); !added) return fail(added.error());
    // Counts vertices that have the property, including those whose value was too long to get a
    // row, so the total can exceed the number of rows.
    ++count;
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  return count;
}

// Adds or removes one row. Add and remove build the key identically, so a removal must be given
// the exact value that was indexed, not the new one.
Result<void> LayoutAStore::updateIndex(MDB_txn* txn, std::uint64_t element, std::string_view key,
                                       const PropertyValue& value, bool add) {
  if (key.size() > kMaxIndexedKeyBytes) return fail(Error::KeyTooLong);
  std::string row = indexRowPrefixA(key);
  const std::size_t prefixBytes = row.size();
  try {
    serializeValueA(row, value);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // The form's length is known only after serializing, hence the difference from the prefix
  // length.
  const std::size_t encodingBytes = row.size() - prefixBytes;
  if (encodingBytes > kMaxIndexFormBytesA) {
    if (add) {
      logWarning("lmdb", "updateIndex: value too long ({} bytes) for key {}, index entry skipped", encodingBytes, key);
    }
    // Skipping is a success, so the property write goes on. A removal skips quietly, since no row
    // was stored for such a value.
    return {};
  }
  // Decided by arithmetic before LMDB is called, so an oversized key does not come back as a put
  // error and fail the whole write.
  if (!indexRowFits(key, encodingBytes)) {
    if (add) {
      logWarning("lmdb", "updateIndex: mdb_put failed for key {} (value length={}), index entry skipped", key,
                 encodingBytes);
    }
    return {};
  }
  // The id comes last and big-endian, so elements sharing a value get separate rows, sorted by id
  // within that value.
  appendBig(row, element);

  if (add) {
    auto put = capturedPutA(txn, LayoutATable::propertyIndex, row, "\x01");
    if (!put) return fail(put.error());
    if (*put != 0) return fail(Error::LmdbPutFailed);
    return {};
  }
  auto deleted = capturedDeleteA(txn, LayoutATable::propertyIndex, row);
  if (!deleted) return fail(deleted.error());
  // A row that is already absent counts as removed.
  if (*deleted != 0 && *deleted != MDB_NOTFOUND) return fail(Error::LmdbDelFailed);
  // Older writers filed an empty string under the form of boolean true.
  if (value.tag() == PropertyTag::string && value.bytes().empty()) {
    // Recurses once, as a boolean does not meet the string test. When a property changes from an
    // empty string to true, the old value must be removed before the new one is added, or this
    // call would delete the new row.
    return updateIndex(txn, element, key, PropertyValue::boolean(true), false);
  }
  return {};
}

// Rebuilds, once per database, the vertex indexes whose rows may be in
// the older index form (numbers without their sortable 0x02 form).
Result<void> LayoutAStore::upgradeIndexFormat(MDB_txn* txn) {
  auto marker = get(txn, LayoutATable::indexedProperties, kIndexFormatKey);
  if (!marker) return fail(marker.error());
  // A marker that is missing, not one byte long, or at most 1 leads to the upgrade.
  if (*marker && (*marker)->size() == 1 && static_cast<std::uint8_t>((**marker)[0]) > 1) return {};

  // The names are copied out first, because rebuilding writes to this same database and would
  // invalidate views into it.
  std::vector<std::string> keys;
  {
    LmdbCursor cursor;
    if (cursor.open(txn, dbi(LayoutATable::indexedProperties)) != 0) return fail(Error::LmdbCursorOpenFailed);
    MDB_val key{}, value{};
    int rc = cursor.step(key, value, MDB_FIRST);
    for (; rc == 0; rc = cursor.step(key, value)) {
      std::string_view k = lmdbBytes(key);
      // Byte 0 is the element type, 0 for vertices, and the property name starts at offset 3.
      // Requiring 4 bytes drops empty names.
      if (k.size() >= 4 && k[0] == 0) keys.emplace_back(k.substr(3));
    }
    if (rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }

  std::size_t rebuilt = 0;
  for (const std::string& key : keys) {
    if (key.size() > kMaxIndexedKeyBytes) return fail(Error::KeyTooLong);
    const std::string prefix = indexRowPrefixA(key);
    bool rebuild = false;
    {
      LmdbCursor rows;
      if (rows.open(txn, dbi(LayoutATable::propertyIndex)) != 0) return fail(Error::LmdbCursorOpenFailed);
      MDB_val row{}, value{};
      auto holdsValue = [&](int rc) {
        std::string_view r = lmdbBytes(row);
        // Beyond the prefix and the 8-byte element id there must be at least one byte of index
        // form, or there is no form byte to examine.
        return rc == 0 && r.starts_with(prefix) && r.size() > prefix.size() + 8;
      };
      int rc = rows.seek(prefix, row, value);
      // Two seeks replace a walk over all rows. A first row that is not a string forces a rebuild;
      // otherwise a row at or after the number byte does. An index with no rows, or with just
      // string rows sorting before that byte, is kept.
      if (holdsValue(rc) && static_cast<std::uint8_t>(lmdbBytes(row)[prefix.size()]) != kStringByteA) {
        rebuild = true;
      } else {
        rc = rows.seek(prefix + static_cast<char>(kNumberIndexByteA), row, value);
        rebuild = holdsValue(rc);
      }
    }
    if (!rebuild) continue;
    auto count = registerAndBackfillA(txn, key);
    if (!count) return fail(count.error());
    logInfo("lmdb", "index format upgrade: rebuilt '{}' ({} entries)", key, *count);
    ++rebuilt;
  }

  // The marker is written after the last rebuild, so a failure on the way returns without it and
  // the upgrade is not recorded as done.
  const char version = static_cast<char>(kIndexFormatVersion);
  auto put = capturedPutA(txn, LayoutATable::indexedProperties, kIndexFormatKey, {&version, 1});
  if (!put) return fail(put.error());
  if (*put != 0) return fail(Error::LmdbPutFailed);
  logInfo("lmdb", "index format upgraded to v{} ({} of {} vertex index(es) rebuilt)", kIndexFormatVersion, rebuilt,
          keys.size());
  return {};
}

}  // namespace ostrel

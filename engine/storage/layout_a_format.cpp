/*
 * Decides whether a layout-A database can be opened, by reading marker rows kept among its own
 * data. The label, edge-key and manifest checks share one path: a stored marker is compared with
 * the supported value, and a missing one is written once the data shows no older form. The puts
 * stay in the caller's transaction, so a failure leaves earlier ones pending until that
 * transaction is aborted. checkLabelFormat must run before checkEdgeKeyFormat and
 * backfillLabelCounts on the same database, because their rows would make an unmarked empty
 * database look old.
 */
#include "engine/storage/layout_a_format.h"

#include <cstring>
#include <map>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/storage/layout_a_keys.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr std::string_view kLabelFormatKey = "_meta:label_format";
constexpr std::string_view kLabelFormat = "u32";
constexpr std::string_view kEdgeKeyFormatKey = "_meta:edge_key_format";
constexpr std::string_view kEdgeKeyFormat = "id";
constexpr std::string_view kLabelCountsKey = "_meta:label_counts";
constexpr std::string_view kManifestKey = "_sys:manifest";
constexpr std::string_view kAccessPolicyKey = "_meta:access_policy";
constexpr std::string_view kWriteExclusive = "mcp_write_exclusive";

// The value under `key`: none for MDB_NOTFOUND, LmdbGetFailed otherwise.
Result<std::optional<std::string_view>> lookup(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  // On success the view points into LMDB's own memory, so it is valid until the next write in this
  // transaction or its end. Copy the bytes if they must outlive that.
  MDB_val k = lmdbValue(key), v{};
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return fail(Error::LmdbGetFailed);
  return lmdbBytes(v);
}

Result<void> put(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view value, unsigned flags,
                 Error error) {
  // The LMDB code is dropped in favour of `error`, so each caller chooses what its failure means.
  MDB_val k = lmdbValue(key), v = lmdbValue(value);
  if (mdb_put(txn, dbi, &k, &v, flags) != 0) return fail(error);
  return {};
}

// The first key of the database at or after the one-byte key 0x00 (the
// first label index entry, when there is one); none when the database is
// empty there.
Result<std::optional<std::string_view>> firstKey(MDB_txn* txn, MDB_dbi dbi) {
  LmdbCursor cursor;
  if (cursor.open(txn, dbi) != 0) return fail(Error::LmdbCursorOpenFailed);
  MDB_val key{}, value{};
  // The explicit length 1 matters: built from the bare literal, the view would stop at the NUL and
  // be empty.
  int rc = cursor.seek(std::string_view("\0", 1), key, value);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return fail(Error::LmdbCursorFailed);
  return lmdbBytes(key);
}

// A present marker settles the matter alone. Without one, a single key of whatever kind is enough
// to refuse the database, since data with no marker is taken as the old form; an empty database
// gets the marker.
Result<void> checkOneLabelFormat(MDB_txn* txn, MDB_dbi labels) {
  auto marker = lookup(txn, labels, kLabelFormatKey);
  if (!marker) return fail(marker.error());
  if (*marker) {
    if (**marker != kLabelFormat) return fail(Error::LabelFormatUnsupported);
    return {};
  }
  auto first = firstKey(txn, labels);
  if (!first) return fail(first.error());
  if (*first) {
    logWarning("lmdb",
               "this database uses the old single-byte label ids; export it with the version that wrote it and "
               "import it into a new database with this one");
    return fail(Error::LabelFormatTooOld);
  }
  return put(txn, labels, kLabelFormatKey, kLabelFormat, 0, Error::LmdbPutFailed);
}

}  // namespace

Result<void> checkLabelFormat(MDB_txn* txn, MDB_dbi vertexLabels, MDB_dbi edgeLabels) {
  if (auto checked = checkOneLabelFormat(txn, vertexLabels); !checked) return checked;
  return checkOneLabelFormat(txn, edgeLabels);
}

Result<void> checkEdgeKeyFormat(MDB_txn* txn, MDB_dbi edgeLabels) {
  auto marker = lookup(txn, edgeLabels, kEdgeKeyFormatKey);
  if (!marker) return fail(marker.error());
  if (*marker) {
    if (**marker != kEdgeKeyFormat) return fail(Error::EdgeKeyFormatUnsupported);
    return {};
  }
  auto first = firstKey(txn, edgeLabels);
  if (!first) return fail(first.error());
  // Label index keys start with a big-endian 32-bit id, so id 1 begins 00 00 00 01, while "_meta:"
  // rows begin with 0x5F and sort later. Testing the first byte therefore finds label entries
  // without mistaking the label format marker for one.
  if (*first && !(*first)->empty() && (**first)[0] == '\0') {
    logWarning("lmdb",
               "this database has edges stored by an earlier version (2.7.x or older); export it with the version "
               "that wrote it and import it into a new database with this one");
    return fail(Error::EdgeKeyFormatTooOld);
  }
  return put(txn, edgeLabels, kEdgeKeyFormatKey, kEdgeKeyFormat, 0, Error::LmdbPutFailed);
}

// Rebuilds the counts from the label index itself. The marker's presence ends the work whatever
// its value, so later opens skip the scan.
Result<void> backfillLabelCounts(MDB_txn* txn, MDB_dbi labels) {
  auto marker = lookup(txn, labels, kLabelCountsKey);
  if (!marker) return fail(marker.error());
  if (*marker) return {};

  // Totals are gathered in memory and stored after the cursor's scope closes, so the puts do not
  // change the database under a running scan.
  std::map<std::uint32_t, std::uint64_t> counts;
  {
    LmdbCursor cursor;
    if (cursor.open(txn, labels) != 0) return fail(Error::LmdbCursorOpenFailed);
    MDB_val key{}, value{};
    int rc = cursor.seek(std::string_view("\0", 1), key, value);
    for (; rc == 0; rc = cursor.step(key, value)) {
      std::string_view k = lmdbBytes(key);
      if (k.empty() || k[0] != '\0') break;
      // Three 12-byte keys that begin 00 00 00 05 give counts[5] = 3. Keys of another length in
      // this range are passed over.
      if (k.size() == kLabelIndexKeyBytesA) ++counts[loadBig<std::uint32_t>(k.data())];
    }
    // A break at the first key outside the range leaves rc at 0, and running off the end gives
    // MDB_NOTFOUND; both are normal ends.
    if (rc != 0 && rc != MDB_NOTFOUND) return fail(Error::LmdbCursorFailed);
  }
  for (const auto& [labelId, count] : counts) {
    char bytes[8];
    storeBig(bytes, count);
    if (auto stored = put(txn, labels, labelCountKeyA(labelId), {bytes, 8}, 0, Error::LmdbPutFailed); !stored) {
      return stored;
    }
  }
  // Written even when no entry was found, so an empty database is marked as counted too.
  return put(txn, labels, kLabelCountsKey, "1", 0, Error::LmdbPutFailed);
}

Result<LayoutAManifest> checkManifest(MDB_env* env, MDB_txn* txn, MDB_dbi main) {
  int major = 0, minor = 0, patch = 0;
  mdb_version(&major, &minor, &patch);
  MDB_stat stat{};
  if (mdb_env_stat(env, &stat) != 0) return fail(Error::LmdbStatFailed);
  // mdb_version reports plain ints; the clamp to 0 keeps a negative one from wrapping when
  // narrowed to 16 bits.
  LayoutAManifest current{kManifestSchemaVersion, stat.ms_psize, static_cast<std::uint16_t>(std::max(major, 0)),
                          static_cast<std::uint16_t>(std::max(minor, 0)),
                          static_cast<std::uint16_t>(std::max(patch, 0))};

  auto stored = lookup(txn, main, kManifestKey);
  if (!stored) return fail(stored.error());
  if (!*stored) {
    // Fields are copied one by one to offsets 0, 4, 8, 10 and 12, which makes 4 + 4 + 2 + 2 + 2 =
    // 14 bytes and keeps struct padding out of the stored form. The reading side below must use
    // the same offsets.
    char bytes[kManifestBytes];
    std::memcpy(bytes, &current.schemaVersion, 4);
    std::memcpy(bytes + 4, &current.pageSize, 4);
    std::memcpy(bytes + 8, &current.lmdbMajor, 2);
    std::memcpy(bytes + 10, &current.lmdbMinor, 2);
    std::memcpy(bytes + 12, &current.lmdbPatch, 2);
    // With MDB_NOOVERWRITE an existing manifest is left intact and the put fails, which surfaces
    // as ManifestWriteFailed.
    if (auto written = put(txn, main, kManifestKey, {bytes, sizeof bytes}, MDB_NOOVERWRITE, Error::ManifestWriteFailed);
        !written) {
      return fail(written.error());
    }
    logInfo("manifest", "manifest: schema_version={} page_size={} lmdb={}.{}.{}", current.schemaVersion,
            current.pageSize, current.lmdbMajor, current.lmdbMinor, current.lmdbPatch);
    return current;
  }

  std::string_view bytes = **stored;
  // Only a short value is refused; bytes past the 14th are ignored.
  if (bytes.size() < kManifestBytes) {
    logError("manifest", "manifest is too short ({} bytes), database may be corrupt", bytes.size());
    return fail(Error::ManifestCorrupt);
  }
  LayoutAManifest manifest;
  std::memcpy(&manifest.schemaVersion, bytes.data(), 4);
  std::memcpy(&manifest.pageSize, bytes.data() + 4, 4);
  std::memcpy(&manifest.lmdbMajor, bytes.data() + 8, 2);
  std::memcpy(&manifest.lmdbMinor, bytes.data() + 10, 2);
  std::memcpy(&manifest.lmdbPatch, bytes.data() + 12, 2);
  if (manifest.schemaVersion != kManifestSchemaVersion) {
    logError("manifest", "schema version mismatch: on-disk={} binary={} \u2014 migrate or wipe the data directory",
             manifest.schemaVersion, kManifestSchemaVersion);
    return fail(Error::SchemaVersionMismatch);
  }
  // The stored row is not updated after a mismatch, so this warning and the next one return at
  // each open. The caller also receives the stored values, not the current ones.
  if (manifest.pageSize != current.pageSize) {
    logWarning("manifest", "page_size changed: manifest={} env={}", manifest.pageSize, current.pageSize);
  }
  if (manifest.lmdbMajor != current.lmdbMajor || manifest.lmdbMinor != current.lmdbMinor ||
      manifest.lmdbPatch != current.lmdbPatch) {
    logWarning("manifest", "LMDB version changed: manifest={}.{}.{} binary={}.{}.{}", manifest.lmdbMajor,
               manifest.lmdbMinor, manifest.lmdbPatch, current.lmdbMajor, current.lmdbMinor, current.lmdbPatch);
  }
  return manifest;
}

bool readAccessPolicy(MDB_txn* txn, MDB_dbi main) noexcept {
  // The comparison is byte for byte: a missing row, an LMDB error or a value with one extra
  // trailing byte reads as false.
  MDB_val k = lmdbValue(kAccessPolicyKey), v{};
  return mdb_get(txn, main, &k, &v) == 0 && lmdbBytes(v) == kWriteExclusive;
}

}  // namespace ostrel

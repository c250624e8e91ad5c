// Which layout a database directory holds, read from the markers inside its
// LMDB environment without changing anything.
#include <fcntl.h>
#include <lmdb.h>

#include <string_view>

#include "engine/base/system.h"
#include "engine/storage/registry.h"

namespace ostrel {
namespace {

constexpr std::string_view kLayoutBMarker = "layout_b_v3";

// Closes whatever of the probe was opened, on every path.
struct Probe {
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  // The transaction ends before its environment closes, as LMDB requires.
  ~Probe() {
    if (txn) mdb_txn_abort(txn);
    if (env) mdb_env_close(env);
  }

  // Any failure reads as an absent marker, so this suits only lookups where the two may be treated
  // alike. The view points into LMDB's memory and is valid only while the transaction is open.
  std::optional<std::string_view> get(MDB_dbi dbi, std::string_view key) const {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{};
    if (mdb_get(txn, dbi, &k, &v) != 0) return std::nullopt;
    return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
  }

  // A null name opens the unnamed main table. Without the create flag, a missing table gives none
  // instead of being made.
  std::optional<MDB_dbi> open(const char* name) const {
    MDB_dbi dbi;
    if (mdb_dbi_open(txn, name, 0, &dbi) != 0) return std::nullopt;
    return dbi;
  }

  bool catalogSaysLayoutB(const char* name) const {
    auto dbi = open(name);
    if (!dbi) return false;
    return get(*dbi, "meta:storage_format") == kLayoutBMarker ||
           get(*dbi, "_meta:storage_format") == kLayoutBMarker;
  }
};

}  // namespace

Result<std::optional<StorageFormat>> detectStorageFormat(const std::string& directory) {
  {
    // Looking for the data file first tells a directory without a database, which is a successful
    // empty result, from an environment that fails to open.
    auto data = File::open(directory + "/data.mdb", O_RDONLY);
    if (!data) {
      if (data.error() == Error::FileNotFound) return std::optional<StorageFormat>{};
      return fail(data.error());
    }
  }
  Probe probe;
  if (mdb_env_create(&probe.env) != 0) {
    probe.env = nullptr;
    return fail(Error::LmdbEnvCreateFailed);
  }
  // Named tables can be opened only if this is set, and it must come before the environment is
  // opened.
  if (mdb_env_set_maxdbs(probe.env, 16) != 0) return fail(Error::LmdbEnvSetMaxdbsFailed);
  if (mdb_env_open(probe.env, directory.c_str(), MDB_RDONLY | MDB_NOTLS, 0664) != 0) {
    return fail(Error::LmdbEnvOpenFailed);
  }
  if (mdb_txn_begin(probe.env, nullptr, MDB_RDONLY, &probe.txn) != 0) {
    probe.txn = nullptr;
    return fail(Error::LmdbTxnBeginFailed);
  }
  if (auto main = probe.open(nullptr)) {
    // A marker in the main table settles the matter: an unknown value is an error even if a
    // catalog table would say layout B.
    if (auto marker = probe.get(*main, "_meta:storage_format")) {
      if (*marker == kLayoutBMarker) return std::optional{StorageFormat::layoutB};
      return fail(Error::StorageFormatUnknown);
    }
  }
  if (probe.catalogSaysLayoutB("b_catalog") || probe.catalogSaysLayoutB("catalog")) {
    return std::optional{StorageFormat::layoutB};
  }
  auto edgeLabels = probe.open("edge_labels");
  if (!edgeLabels) return fail(Error::StorageFormatUnknown);
  std::string_view key = "_meta:edge_key_format";
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{};
  // Calls LMDB directly because the return code matters here: through get(), a failed read would
  // look like a missing marker and be reported as layout A. With the table present, a missing
  // marker or the value "id" means layout A, and any other value is refused.
  int rc = mdb_get(probe.txn, *edgeLabels, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional{StorageFormat::layoutA};
  if (rc != 0) return fail(Error::LmdbGetFailed);
  if (std::string_view(static_cast<const char*>(v.mv_data), v.mv_size) == "id") {
    return std::optional{StorageFormat::layoutA};
  }
  return fail(Error::StorageFormatUnknown);
}

}  // namespace ostrel
